// The engine wired to a real application object on a temporary data
// directory: the published configuration and a relay line served on
// 127.0.0.1, the App's own table of parked previews, the drift check of the
// written files, and sign-out emptying the parked previews.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/accounts/account_app.h"
#include "app/configuration/app_engine.h"
#include "app/configuration/connection_state.h"
#include "app/accounts/credentials.h"
#include "app/desktop_config/refresh_support.h"
#include "app/state.h"
#include "core/paths.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace cfg = kovra_app::configuration;
namespace cs = kovra_app::connection_state;
namespace fs = std::filesystem;
using kovra_app::state::App;
using kovra_core::ErrorCode;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;

constexpr const char* kKey = "kv-app-engine-secret-0123456789";

std::string sse(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}

// One relay line over TLS: the model list and a streamed Responses reply.
struct Relay {
  HttpServer server;
  explicit Relay(const kovra_test::TlsIdentity& tls) : server(tls) {
    server.on("GET", "/v1/models", [](const HttpRequest&) {
      HttpReply r;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = R"({"object":"list","data":[{"id":"gpt-5"}]})";
      return r;
    });
    server.on("POST", "/v1/responses", [](const HttpRequest&) {
      HttpReply r;
      r.headers = {{"Content-Type", "text/event-stream"}};
      r.body = sse("response.created",
                   R"({"type":"response.created","response":{"id":"r1","status":"in_progress"}})") +
               sse("response.completed",
                   R"({"type":"response.completed","response":{"id":"r1","status":"completed",)"
                   R"("output":[{"type":"message","role":"assistant","status":"completed",)"
                   R"("content":[{"type":"output_text","text":"OK"}]}]}})");
      return r;
    });
  }
};

class AppEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = kovra_core::settings::Settings::defaults();
    s.issuer = platform_.issuer();
    s.client_id = "desktop";
    ASSERT_TRUE(s.save().ok());
    ASSERT_TRUE(kovra_core::vault::Vault::open().set("cli-key", kKey).ok());
    platform_.script({kovra_test::config_reply(5, relay_.server.url(""))});

    std::ofstream(dir_ / "ca.pem") << identity_.cert_pem;
    kovra_app::state::AppOptions o;
    o.api_client.http.use_system_proxy = false;
    o.api_client.http.ca_file = (dir_ / "ca.pem").string();
    auto created = App::create(o);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app_ = *created;
    auto refreshed = app_->refresh_desktop_config(false);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().to_string();
  }

  kovra_app::AccountContext context() {
    return kovra_app::account_context(*app_, [] {
      return kovra_core::Result<kovra_core::SecretString>(
          kovra_core::KovraError(ErrorCode::AuthFailed, "not signed in"));
    });
  }

  // Codex's command-line client with the default command-line key
  // (imported, no account needed).
  cfg::ConfigRequest codex_request() {
    cfg::ConfigRequest r;
    r.codex_cli_only = true;
    r.target_tools = {"codex"};
    r.credential_ref = kovra_app::default_credential_ref(context()).value();
    r.model = "gpt-5";
    r.relay_line_id = "main";
    return r;
  }

  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "codex").string()};
  kovra_test::EnvGuard claude_{"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::TlsIdentity identity_ = kovra_test::make_test_identity();
  kovra_test::ConfigPlatform platform_;
  Relay relay_{identity_};
  std::shared_ptr<App> app_;
};

TEST_F(AppEngineTest, PreviewParksInTheAppAndApplyWritesAFileThatVerifiesUntilChanged) {
  ASSERT_TRUE(app_);
  cfg::Engine engine = cfg::engine_for_app(*app_, context());
  // The one service that looks at this machine rather than at the App: no
  // Codex CLI needs to be installed for the relay checks to run.
  engine.services.codex_installed = [] { return true; };
  auto held = app_->config_lock.lock();
  auto preview = cfg::preview_locked(engine, codex_request());
  ASSERT_TRUE(preview.ok()) << preview.error().to_string();
  EXPECT_EQ(preview->relay_base_url, relay_.server.url(""));
  EXPECT_EQ(preview->desktop_config.config_version, 5u);
  EXPECT_EQ(app_->pending_configs.size(), 1u);
  // A second engine over the same App sees the same parked preview.
  EXPECT_EQ(&cfg::pending_configs(*app_), engine.pending);

  // Nothing applied yet: there is no saved binding to compare.
  auto before = cs::verify_current(*app_, "codex");
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().message(), "请先保存此工具的连接配置");

  auto applied = cfg::apply_locked(engine, preview->preview_id, std::nullopt);
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  ASSERT_EQ(applied->targets.size(), 1u);
  const auto& target = applied->targets[0];
  EXPECT_EQ(target.status, "success") << (target.error ? target.error->to_string() : "");
  EXPECT_EQ(app_->pending_configs.size(), 0u);
  // The App's own account client checked the line: its model list and a
  // streamed reply, over TLS with the trust anchors the App was given.
  EXPECT_GE(relay_.server.count("/v1/models"), 1u);
  EXPECT_GE(relay_.server.count("/v1/responses"), 1u);
  EXPECT_TRUE(app_->settings.read()->agents.at("codex").applied_binding.has_value());

  auto verified = cs::verify_current(*app_, "codex");
  EXPECT_TRUE(verified.ok()) << verified.error().to_string();

  // Another program points Codex elsewhere: the saved connection no longer holds.
  const fs::path config = kovra_core::paths::codex_config_path();
  std::ofstream(config, std::ios::trunc) << "model = \"other\"\n";
  auto drifted = cs::verify_current(*app_, "codex");
  ASSERT_FALSE(drifted.ok());
  EXPECT_EQ(drifted.error().code(), ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(drifted.error().message(), cs::failure().message());
}

TEST_F(AppEngineTest, SignOutEmptiesTheParkedPreviews) {
  ASSERT_TRUE(app_);
  std::string id;
  {
    cfg::Engine engine = cfg::engine_for_app(*app_, context());
    auto held = app_->config_lock.lock();
    for (int i = 0; i < 2; ++i) {
      auto preview = cfg::preview_locked(engine, codex_request());
      ASSERT_TRUE(preview.ok()) << preview.error().to_string();
      id = preview->preview_id;
    }
  }
  ASSERT_EQ(app_->pending_configs.size(), 2u);

  ASSERT_TRUE(app_->logout().ok());
  EXPECT_EQ(app_->pending_configs.size(), 0u);

  // The parked plan can no longer be confirmed; nothing is written.
  cfg::Engine engine = cfg::engine_for_app(*app_, context());
  auto held = app_->config_lock.lock();
  auto applied = cfg::apply_locked(engine, id, std::nullopt);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message(), "预览已失效，请重新预览并确认");
  EXPECT_FALSE(fs::exists(kovra_core::paths::codex_config_path()));
}

}  // namespace
