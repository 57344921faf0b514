// Preview and apply through the engine, then the real Codex command-line
// tool (npm @openai/codex in tests/peers-codex) asks the connected loopback
// line one question.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "api/client.h"
#include "app/configuration/engine.h"
#include "core/formats/json.h"
#include "core/paths.h"
#include "support/http_server.h"
#include "support/peer_replies.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace cfg = kovra_app::configuration;
namespace fs = std::filesystem;
using kovra_core::json::Json;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;

constexpr const char* kKey = "kv-e2e-loopback-key-4242";
// Distinctive text that is not part of the engine's setup, so finding it in Codex's output shows
// that the relay's reply arrived there.
constexpr const char* kAnswer = "PONG-THROUGH-THE-ENGINE";

// Runs the whole path: the engine previews and applies a configuration into a temporary
// CODEX_HOME, then the real tool starts from those files alone and must reach the same relay with
// the same key.
TEST(EngineWithCodexCli, PreviewApplyThenCodexExecReachesTheLine) {
  const fs::path cli = fs::path(KOVRA_SOURCE_DIR) / "tests" / "peers-codex" / "node_modules" / ".bin" / "codex";
  ASSERT_TRUE(fs::exists(cli)) << "the Codex CLI is not installed: run scripts/setup.sh";

  // Declared before the guards because they build their paths from it. The guards must be in place
  // before the engine or the vault is used, or the files of the user running the test would be
  // touched.
  kovra_test::TempDir dir;
  kovra_test::EnvGuard codex_home{"CODEX_HOME", (dir / "codex").string()};
  kovra_test::EnvGuard claude{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
  kovra_test::EnvGuard data{"KOVRA_DATA_DIR", (dir / "data").string()};
  kovra_test::EnvGuard vault_file{"KOVRA_VAULT_FILE", (dir / "vault.json").string()};

  kovra_test::HttpServer relay;
  // Guards seen, which the relay's handler fills while the test body runs elsewhere.
  std::mutex mu;
  std::vector<HttpRequest> seen;
  relay.on("GET", "/v1/models", [](const HttpRequest&) {
    HttpReply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"data":[{"id":"gpt-relay-test"}]})";
    return r;
  });
  relay.on("POST", "/v1/responses", [&](const HttpRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return kovra_test::responses_stream(kAnswer);
  });
  const std::string base = relay.url("");

  kovra_core::runtime::RwLock<kovra_core::settings::Settings> settings{kovra_core::settings::Settings::defaults()};
  kovra_core::runtime::RwLock<kovra_core::site::SiteConfig> site;
  site.write()->relay_base_url = base;
  site.write()->lines = {{"main", "Main", base, 1, std::nullopt}};
  const auto vault = kovra_core::vault::Vault::open();
  cfg::PendingConfigs pending;
  kovra_app::desktop_config::ResolvedDesktopConfig desktop;
  desktop.backend_url = "https://platform.example";
  desktop.published.config.codex.provider_id = "kovra";
  desktop.published.config.codex.provider_name = "Kovra";

  // The engine holds the addresses of these locals, so they have to outlive it.
  cfg::Engine engine{&settings, &site, &vault, &pending, nullptr, {}};
  // Builds a new client on each call for whatever base the engine passes in, so the checks go to
  // the line the engine chose and not to a fixed one.
  auto client = [](std::string_view b) {
    kovra_api::client::ApiClientOptions o;
    o.http.use_system_proxy = false;
    return kovra_api::client::ApiClient::create("https://platform.example", b, o).value().with_relay_base(b);
  };
  auto& s = engine.services;
  s.current_desktop_config = [&]() -> kovra_core::Result<kovra_app::desktop_config::ResolvedDesktopConfig> {
    return desktop;
  };
  s.credential_metadata = [](const auto&, std::string_view) -> kovra_core::Result<std::string> { return std::string("p"); };
  // The key handed out here is the one that must come back in the authorization header of every
  // recorded request.
  s.resolve_secret = [](const auto&) -> kovra_core::Result<kovra_core::SecretString> {
    return kovra_core::SecretString(std::string_view(kKey));
  };
  s.relay_models = [&](std::string_view b, std::string_view k) { return client(b).relay_models(k); };
  s.relay_smoke = [&](std::string_view b, std::string_view k, std::string_view m) { return client(b).relay_smoke(k, m); };
  s.codex_installed = [] { return true; };

  cfg::ConfigRequest request;
  request.target_tools = {"codex"};
  request.codex_cli_only = true;
  request.credential_ref = {"user", "https://platform.example", "u1", 7, std::nullopt};
  // Must be the id that the relay's model list returns above.
  request.model = "gpt-relay-test";
  auto preview = cfg::preview_locked(engine, request);
  ASSERT_TRUE(preview.ok()) << preview.error().to_string();
  // Confirms the plan parked in pending by the preview; the id is the link between the two calls.
  auto applied = cfg::apply_locked(engine, preview->preview_id, std::nullopt);
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  // Success of the call does not cover the tools: each target has its own status and error, so it
  // is checked separately.
  ASSERT_EQ(applied->targets[0].status, "success")
      << (applied->targets[0].error ? applied->targets[0].error->to_string() : "");

  // A new, empty home keeps the user's own files out of the run, while the configuration comes
  // from the CODEX_HOME the engine just wrote.
  const fs::path home = dir / "home";
  fs::create_directories(home);
  kovra_test::ProcessResult run =
      kovra_test::run_codex_exec(cli.string(), (dir / "codex").string(), home.string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(kAnswer), std::string::npos) << run.out << run.err;
  // The relay is still running at this point, so reading the list needs the lock as well.
  std::lock_guard lock(mu);
  ASSERT_GE(seen.size(), 2u);  // the engine's smoke test, then Codex itself
  // The std::string is needed because two character pointers cannot be added.
  for (const HttpRequest& r : seen) EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey);
}

}  // namespace
