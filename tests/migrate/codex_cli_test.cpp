// The real Codex command-line tool (npm @openai/codex in tests/peers-codex)
// against a loopback Responses server: a conversation held under one
// provider is moved to another by the history recovery, and Codex, now set
// to that provider, resumes it and sends its earlier turns.
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "codex_home.h"
#include "migrate/engine.h"
#include "migrate/recover/operation.h"
#include "support/http_server.h"
#include "support/peer_replies.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;

std::string config(std::uint16_t port, const std::string& provider) {
  std::string out = "model = \"gpt-test\"\nmodel_provider = \"" + provider + "\"\n";
  for (const char* p : {"relay_a", "relay_b"}) {
    out += std::string("\n[model_providers.") + p + "]\nname = \"" + p + "\"\nbase_url = \"http://127.0.0.1:" +
           std::to_string(port) + "/v1\"\nwire_api = \"responses\"\nenv_key = \"KOVRA_TEST_RELAY_KEY\"\n";
  }
  return out;
}

kovra_test::ProcessResult codex(const std::string& cli, const fs::path& home, const fs::path& user,
                                const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/timeout", "180", cli};
  argv.insert(argv.end(), args.begin(), args.end());
  return kovra_test::run_process(argv, {{"CODEX_HOME", home.string()},
                                        {"HOME", user.string()},
                                        {"OPENAI_API_KEY", std::nullopt},
                                        {"CODEX_API_KEY", std::nullopt},
                                        {"OPENAI_BASE_URL", std::nullopt},
                                        {"KOVRA_TEST_RELAY_KEY", "sk-loopback"},
                                        {"NO_COLOR", "1"}});
}

TEST(CodexCli, MovedConversationResumesUnderTheNewProvider) {
  const std::optional<std::string> cli = kovra_test::codex_cli();
  ASSERT_TRUE(cli) << "the Codex CLI is not installed: run scripts/setup.sh";
  kovra_test::HttpServer relay;
  std::mutex mu;
  std::vector<std::string> bodies;
  relay.on("POST", "/v1/responses", [&](const kovra_test::HttpRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    bodies.push_back(r.body);
    return kovra_test::responses_stream("PONG");
  });
  kovra_test::TempDir dir;
  const fs::path home = dir.path() / "codex";
  const fs::path user = dir.path() / "user";
  fs::create_directories(home);
  fs::create_directories(user);
  kovra_test::write_file(home / "config.toml", config(relay.port(), "relay_a"));

  auto first = codex(*cli, home, user, {"exec", "--skip-git-repo-check", "REMEMBER-THE-WORD-ZEBRA"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  kovra_test::write_file(home / "config.toml", config(relay.port(), "relay_b"));

  // Without the move, Codex under the new provider does not see it.
  const fs::path unmoved = dir.path() / "unmoved";
  fs::copy(home, unmoved, fs::copy_options::recursive);
  auto hidden = codex(*cli, unmoved, user, {"exec", "--skip-git-repo-check", "resume", "--last", "PROBE"});
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back().find("REMEMBER-THE-WORD-ZEBRA"), std::string::npos) << hidden.err;
  }

  const auto stop = [] { return kovra_core::ok(); };
  auto report = kovra_migrate::recover::operation::run_internal({home, "relay_b"}, stop, std::nullopt);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_GE(report->threads_recovered, 1u) << report->to_json().dump();
  EXPECT_EQ(report->issue_count, 0u) << report->to_json().dump();
  for (const auto& e : fs::directory_iterator(home)) {
    if (e.path().extension() == ".sqlite") {
      EXPECT_EQ(kovra_migrate_test::integrity(e.path()), "ok") << e.path();
    }
  }

  auto resumed = codex(*cli, home, user, {"exec", "--skip-git-repo-check", "resume", "--last", "AND-NOW-THE-SECOND"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(bodies.size(), 2u);
  const std::string& last = bodies.back();
  EXPECT_NE(last.find("AND-NOW-THE-SECOND"), std::string::npos);
  EXPECT_NE(last.find("REMEMBER-THE-WORD-ZEBRA"), std::string::npos) << "the earlier turn was not resumed";
}

// The provider migration on a home the real CLI wrote: the restore gives
// back every byte and row, and after a second run Codex resumes the moved
// conversation under the new provider.
TEST(CodexCli, ProviderMigrationMovesAndRestoresARealHome) {
  const std::optional<std::string> cli = kovra_test::codex_cli();
  ASSERT_TRUE(cli) << "the Codex CLI is not installed: run scripts/setup.sh";
  kovra_test::HttpServer relay;
  std::mutex mu;
  std::vector<std::string> bodies;
  relay.on("POST", "/v1/responses", [&](const kovra_test::HttpRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    bodies.push_back(r.body);
    return kovra_test::responses_stream("PONG");
  });
  kovra_test::TempDir dir;
  const fs::path home = fs::canonical(dir.path()) / "codex";
  const fs::path user = dir.path() / "user";
  fs::create_directories(home);
  fs::create_directories(user);
  kovra_test::write_file(home / "config.toml", config(relay.port(), "relay_a"));
  auto first = codex(*cli, home, user, {"exec", "--skip-git-repo-check", "REMEMBER-THE-WORD-ZEBRA"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  kovra_test::write_file(home / "config.toml", config(relay.port(), "relay_b"));

  // Other tests may run Codex meanwhile: this one sees no Codex process.
  kovra_migrate_test::FakeProcessSource none;
  kovra_platform::ScopedProcessSource scoped(none);
  const auto state = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      const std::string name = fs::relative(e.path(), home).string();
      if (name.starts_with("provider_migration_backups") || !e.is_regular_file()) continue;
      if (e.path().extension() == ".sqlite") {
        EXPECT_EQ(kovra_migrate_test::integrity(e.path()), "ok") << name;
        out[name] = kovra_migrate_test::dump(e.path());
      } else if (e.path().extension() == ".jsonl") {
        out[name] = kovra_test::read_file(e.path());
      }
    }
    return out;
  };
  const auto before = state();
  const kovra_migrate::MigrateOptions options{home, "relay_b", true, false};
  auto ran = kovra_migrate::run(options);
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  EXPECT_GE(ran->jsonl_files_rewritten, 1u);
  EXPECT_NE(state(), before);
  auto restored = kovra_migrate::restore_in(home, *ran->backup_dir);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(state(), before);

  ran = kovra_migrate::run(options);
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  for (const auto& e : fs::directory_iterator(*ran->backup_dir)) {
    if (e.path().extension() == ".sqlite") {
      EXPECT_EQ(kovra_migrate_test::integrity(e.path()), "ok") << e.path();
    }
  }
  auto resumed = codex(*cli, home, user, {"exec", "--skip-git-repo-check", "resume", "--last", "AND-NOW-THE-SECOND"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_NE(bodies.back().find("REMEMBER-THE-WORD-ZEBRA"), std::string::npos) << "the earlier turn was not resumed";
}

}  // namespace
