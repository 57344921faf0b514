// The move to the site relay end to end with the real Codex command-line
// tool (npm @openai/codex in tests/peers-codex): a conversation Codex held
// under another provider, the site's verified binding with its key in the
// file-backed store, the transition, and then Codex under the config.toml
// the transition wrote resumes the old conversation through the loopback
// HTTPS relay with the site key.
#include <gtest/gtest.h>

#include "app/configuration/migration/transition.h"
#include "migrate/codex_home.h"
#include "platform/process_source.h"
#include "support/codex_peer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace migration = kovra_app::migration;
using kovra_test::HttpRequest;

constexpr const char* kIssuer = "https://platform.example";
constexpr const char* kSiteKey = "sk-site-loopback-0123456789";

TEST(TransitionWithCodexCli, MovedConversationResumesThroughTheSiteRelay) {
  const std::optional<std::string> cli = kovra_test::codex_cli();
  ASSERT_TRUE(cli) << "the Codex CLI is not installed: run scripts/setup.sh";
  const kovra_test::TestChain chain = kovra_test::make_test_chain();
  kovra_test::ResponsesRelay relay(chain.server);
  const std::string base = relay.base();

  kovra_test::TempDir dir;
  const fs::path home = dir / "codex";
  fs::create_directories(home);
  fs::create_directories(dir / "user");
  kovra_test::write_file(dir / "ca.pem", chain.ca_pem);
  kovra_test::EnvGuard codex_home{"CODEX_HOME", home.string()};
  kovra_test::EnvGuard vault_file{"KOVRA_VAULT_FILE", (dir / "vault.json").string()};
  kovra_test::EnvGuard data{"KOVRA_DATA_DIR", (dir / "data").string()};
  kovra_test::EnvGuard provider{"CODEX_MODEL_PROVIDER", std::nullopt};
  kovra_test::CodexRunner codex{*cli, home, dir / "user", kovra_test::codex_ca_env(dir / "ca.pem")};
  codex.env["KOVRA_TEST_OLD_KEY"] = "sk-old";

  // The conversation as Codex held it under an older provider.
  kovra_test::write_file(home / "config.toml",
                         kovra_test::codex_relay_config("gpt-test", "older", base, "KOVRA_TEST_OLD_KEY"));
  auto first = codex({"exec", "--skip-git-repo-check", "REMEMBER-THE-WORD-ZEBRA"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Other tests may run Codex on this machine meanwhile: the process table
  // the transition sees is this test's own, with Codex closed.
  kovra_migrate_test::FakeProcessSource closed;
  kovra_platform::ScopedProcessSource scoped(closed);

  kovra_core::site::SiteConfig site;
  site.issuer = kIssuer;
  site.display_name = "Kovra";
  site.codex_provider_id = "kovra";
  site.lines = {{"main", "Main", base + "/", 1, std::nullopt}};
  kovra_core::settings::Settings settings = kovra_core::settings::Settings::defaults();
  settings.issuer = kIssuer;
  kovra_core::settings::AppliedBinding binding;
  binding.codex_provider_id = "kovra";
  binding.credential_ref = {"user", kIssuer, "u1", 7, std::nullopt};
  binding.vault_handle = "codex-binding-key";
  binding.model = "gpt-test";
  binding.relay_base_url = base;
  binding.verified_at = "2026-01-01T00:00:00Z";
  binding.verification = "passed";
  settings.agents["codex"].applied_binding = binding;
  const kovra_core::vault::Vault vault = kovra_core::vault::Vault::open();
  ASSERT_TRUE(vault.set("codex-binding-key", kSiteKey).ok());

  auto plan = migration::plan_with(site, settings, vault, false, false);
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  auto report = migration::execute(*plan);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_GE(report->threads_recovered, 1u) << report->to_json().dump();
  EXPECT_EQ(report->issue_count, 0u) << report->to_json().dump();
  kovra_migrate_test::expect_sound_databases(home);

  auto resumed = codex({"exec", "--skip-git-repo-check", "resume", "--last", "AND-NOW-THE-SECOND"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  const std::vector<HttpRequest> seen = relay.seen();
  ASSERT_GE(seen.size(), 2u);
  const HttpRequest& last = seen.back();
  EXPECT_EQ(last.header("authorization"), std::string("Bearer ") + kSiteKey);
  EXPECT_NE(last.body.find("AND-NOW-THE-SECOND"), std::string::npos);
  EXPECT_NE(last.body.find("REMEMBER-THE-WORD-ZEBRA"), std::string::npos) << "the earlier turn was not resumed";
}

}  // namespace
