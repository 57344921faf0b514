// The legacy repair with the real Codex command-line tool (npm @openai/codex
// in tests/peers-codex) and a loopback HTTPS relay: a conversation Codex
// recorded, marked with the older provider "openai" as the earlier relay
// set-up left it, is repaired; Codex then loads the repaired config.toml,
// and with the `custom` provider selected through its config override it
// resumes that conversation through the relay with the verified key.
#include <gtest/gtest.h>

#include "legacy_home.h"
#include "migrate/legacy_repair/repair.h"
#include "platform/process_source.h"
#include "support/codex_peer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace lr = kovra_migrate::legacy_repair;
using kovra_test::HttpRequest;

constexpr const char* kKey = "sk-legacy-loopback-0123456789";

TEST(LegacyRepairWithCodexCli, RepairedConversationResumesThroughTheAlias) {
  const std::optional<std::string> cli = kovra_test::codex_cli();
  ASSERT_TRUE(cli) << "the Codex CLI is not installed: run scripts/setup.sh";
  const kovra_test::TestChain chain = kovra_test::make_test_chain();
  kovra_test::ResponsesRelay relay(chain.server);
  const std::string base = relay.base();

  kovra_test::TempDir dir;
  const fs::path home = fs::canonical(dir.path()) / "codex";
  fs::create_directories(home);
  fs::create_directories(dir / "user");
  kovra_test::write_file(dir / "ca.pem", chain.ca_pem);
  const kovra_test::CodexRunner codex{*cli, home, dir / "user", kovra_test::codex_ca_env(dir / "ca.pem")};
  kovra_test::write_file(home / "config.toml",
                         "model = \"gpt-test\"\nmodel_provider = \"kovra\"\n\n[model_providers.kovra]\n"
                         "name = \"Kovra\"\nbase_url = \"" + base + "/v1\"\nwire_api = \"responses\"\n"
                         "requires_openai_auth = false\nexperimental_bearer_token = \"" + kKey + "\"\n");
  auto first = codex({"exec", "--skip-git-repo-check", "REMEMBER-THE-WORD-ZEBRA"});
  ASSERT_EQ(first.exit_code, 0) << first.err;

  // Mark the conversation as the older set-up left it.
  std::vector<fs::path> sessions;
  for (const auto& e : fs::recursive_directory_iterator(home / "sessions")) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") sessions.push_back(e.path());
  }
  ASSERT_EQ(sessions.size(), 1u);
  std::string bytes = kovra_test::read_file(sessions[0]);
  const std::size_t at = bytes.find("\"model_provider\":\"kovra\"");
  ASSERT_NE(at, std::string::npos) << bytes.substr(0, 400);
  ASSERT_LT(at, bytes.find('\n'));
  bytes.replace(at, 24, "\"model_provider\":\"openai\"");
  kovra_test::write_file(sessions[0], bytes);
  for (const auto& e : fs::directory_iterator(home)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("state_") && name.ends_with(".sqlite")) {
      kovra_test::run_process({"/usr/bin/sqlite3", e.path().string(),
                               "UPDATE threads SET model_provider='openai' WHERE model_provider='kovra';"});
    }
  }

  // A copy left unrepaired shows that Codex lists the conversation under
  // "custom" only because of the repair.
  const fs::path unrepaired = dir / "unrepaired";
  fs::copy(home, unrepaired, fs::copy_options::recursive);

  kovra_migrate_test::FakeProcessSource closed;
  kovra_platform::ScopedProcessSource scoped(closed);
  const lr::RepairTarget target{"kovrani", "kovra", base, kovra_core::SecretString(std::string_view(kKey))};
  auto view = lr::scan(home, target);
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  EXPECT_EQ(view->session_files, 1u);
  EXPECT_TRUE(view->config_change);
  auto done = lr::run(home, target, view->scan_token);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(done->status, "completed");
  kovra_migrate_test::expect_sound_databases(home);

  fs::copy_file(home / "config.toml", unrepaired / "config.toml", fs::copy_options::overwrite_existing);
  auto hidden = codex.on(unrepaired)(
      {"exec", "--skip-git-repo-check", "-c", "model_provider=\"custom\"", "resume", "--last", "PROBE"});
  {
    const auto seen = relay.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().body.find("REMEMBER-THE-WORD-ZEBRA"), std::string::npos) << hidden.err;
  }

  const std::size_t before = relay.seen().size();
  auto resumed = codex({"exec", "--skip-git-repo-check", "-c", "model_provider=\"custom\"", "resume", "--last",
                        "AND-NOW-THE-SECOND"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  const auto seen = relay.seen();
  ASSERT_GT(seen.size(), before);
  const HttpRequest& last = seen.back();
  EXPECT_EQ(last.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_NE(last.body.find("AND-NOW-THE-SECOND"), std::string::npos);
  EXPECT_NE(last.body.find("REMEMBER-THE-WORD-ZEBRA"), std::string::npos) << "the earlier turn was not resumed";
}

}  // namespace
