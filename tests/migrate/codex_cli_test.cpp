// The real Codex command-line tool (npm @openai/codex in tests/peers-codex)
// against a loopback Responses server: a conversation held under one
// provider is moved to another by the history recovery, and Codex, now set
// to that provider, resumes it and sends its earlier turns.
#include <map>

#include <gtest/gtest.h>

#include "codex_home.h"
#include "migrate/engine.h"
#include "migrate/recover/operation.h"
#include "support/codex_peer.h"

namespace {

namespace fs = std::filesystem;

std::string config(const kovra_test::ResponsesRelay& relay, const std::string& provider) {
  return kovra_test::codex_relay_config("gpt-test", provider, relay.base(), "KOVRA_TEST_RELAY_KEY",
                                        {"relay_a", "relay_b"});
}

// A conversation the real Codex CLI recorded under relay_a; config.toml then
// selects relay_b, which Codex reaches with the same key.
class CodexCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<std::string> cli = kovra_test::codex_cli();
    ASSERT_TRUE(cli) << "the Codex CLI is not installed: run scripts/setup.sh";
    fs::create_directories(home);
    fs::create_directories(user);
    codex = {*cli, home, user, {{"KOVRA_TEST_RELAY_KEY", "sk-loopback"}}};
    kovra_test::write_file(home / "config.toml", config(relay, "relay_a"));
    auto first = codex({"exec", "--skip-git-repo-check", "REMEMBER-THE-WORD-ZEBRA"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    kovra_test::write_file(home / "config.toml", config(relay, "relay_b"));
  }

  kovra_test::ResponsesRelay relay;
  kovra_test::TempDir dir;
  const fs::path home = fs::canonical(dir.path()) / "codex";
  const fs::path user = dir.path() / "user";
  kovra_test::CodexRunner codex;
};

TEST_F(CodexCli, MovedConversationResumesUnderTheNewProvider) {
  // Without the move, Codex under the new provider does not see it.
  const fs::path unmoved = dir.path() / "unmoved";
  fs::copy(home, unmoved, fs::copy_options::recursive);
  auto hidden = codex.on(unmoved)({"exec", "--skip-git-repo-check", "resume", "--last", "PROBE"});
  {
    const auto seen = relay.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().body.find("REMEMBER-THE-WORD-ZEBRA"), std::string::npos) << hidden.err;
  }

  const auto stop = [] { return kovra_core::ok(); };
  auto report = kovra_migrate::recover::operation::run_internal({home, "relay_b"}, stop, std::nullopt);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_GE(report->threads_recovered, 1u) << report->to_json().dump();
  EXPECT_EQ(report->issue_count, 0u) << report->to_json().dump();
  kovra_migrate_test::expect_sound_databases(home);

  auto resumed = codex({"exec", "--skip-git-repo-check", "resume", "--last", "AND-NOW-THE-SECOND"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  const auto seen = relay.seen();
  ASSERT_GE(seen.size(), 2u);
  const std::string& last = seen.back().body;
  EXPECT_NE(last.find("AND-NOW-THE-SECOND"), std::string::npos);
  EXPECT_NE(last.find("REMEMBER-THE-WORD-ZEBRA"), std::string::npos) << "the earlier turn was not resumed";
}

// The provider migration on a home the real CLI wrote: the restore gives
// back every byte and row, and after a second run Codex resumes the moved
// conversation under the new provider.
TEST_F(CodexCli, ProviderMigrationMovesAndRestoresARealHome) {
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
  kovra_migrate_test::expect_sound_databases(*ran->backup_dir);
  auto resumed = codex({"exec", "--skip-git-repo-check", "resume", "--last", "AND-NOW-THE-SECOND"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  const auto seen = relay.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_NE(seen.back().body.find("REMEMBER-THE-WORD-ZEBRA"), std::string::npos) << "the earlier turn was not resumed";
}

}  // namespace
