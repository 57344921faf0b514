// What the page-command tests share: an application object on a temporary
// data folder signed in to a stand-in platform on 127.0.0.1 (discovery,
// token, account API), the real command table and dispatcher over it, and
// shell services that record what they were asked.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/state.h"
#include "auth/session.h"
#include "core/formats/json.h"
#include "desktop/account_commands.h"
#include "desktop/commands.h"
#include "desktop/desktop_services.h"
#include "desktop/dispatcher.h"
#include "desktop/page_commands.h"
#include "desktop/real_app_state.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kovra_test {

using kovra_core::KovraError;
using kovra_core::Result;
using PageJson = kovra_desktop::commands::Json;

class RecordingServices final : public kovra_desktop::DesktopServices {
 public:
  Result<bool> autostart_registered() override {
    std::lock_guard lock(m_);
    if (fail_read) return KovraError(kovra_core::ErrorCode::Io, "read");
    return registered;
  }
  Result<void> set_autostart(bool enabled) override {
    std::lock_guard lock(m_);
    calls.push_back(enabled ? "register" : "unregister");
    if (fail_set_after == 0) return KovraError(kovra_core::ErrorCode::Io, "set");
    if (fail_set_after > 0) --fail_set_after;
    registered = enabled;
    return {};
  }
  void apply_theme(const std::string& theme) override {
    std::lock_guard lock(m_);
    themes.push_back(theme);
  }
  Result<void> write_clipboard(const kovra_core::SecretString& text) override {
    std::lock_guard lock(m_);
    clipboard = std::string(text.view());
    return {};
  }
  Result<void> open_uri(std::string_view uri) override {
    std::lock_guard lock(m_);
    opened.emplace_back(uri);
    return {};
  }

  std::mutex m_;
  bool registered = false;
  bool fail_read = false;
  int fail_set_after = -1;  // -1: never; n: the n+1-th call fails
  std::vector<std::string> calls;
  std::vector<std::string> themes;
  std::string clipboard;
  std::vector<std::string> opened;
};

inline std::string envelope(const std::string& data) {
  return R"({"success":true,"message":"","data":)" + data + "}";
}

inline HttpReply json_reply(std::string body, int status = 200) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

inline std::string stored_session(std::string subject = "u-1") {
  kovra_auth::session::Session s;
  s.refresh_token = kovra_core::SecretString(std::string_view("rt-1"));
  s.sub = std::move(subject);
  s.scopes = {"openid"};
  s.family_started_at = 1'700'000'000;
  s.username = "alice";
  return std::string(kovra_auth::session::write_session(s).view());
}

// A signed-in application over a stand-in platform.
class PageCommandsFixture {
 public:
  explicit PageCommandsFixture(bool signed_in = true,
                               std::vector<std::string> scopes = {"openid", "keys.write"})
      : data_("KOVRA_DATA_DIR", (dir_ / "data").string()),
        vault_("KOVRA_VAULT_FILE", (dir_ / "vault.json").string()),
        config_home_("XDG_CONFIG_HOME", (dir_ / "config").string()) {
    issuer = server.url("/");
    issuer.pop_back();
    const std::string doc = PageJson{
        {"issuer", issuer},
        {"authorization_endpoint", issuer + "/connect/authorize"},
        {"token_endpoint", issuer + "/connect/token"},
        {"jwks_uri", issuer + "/connect/jwks.json"},
        {"revocation_endpoint", issuer + "/connect/revoke"},
        {"scopes_supported", scopes},
        {"code_challenge_methods_supported",
         {"S256"}}}.dump();
    server.on("GET", "/.well-known/openid-configuration",
              [doc](const HttpRequest&) { return json_reply(doc); });
    server.on("POST", "/connect/token", [](const HttpRequest&) {
      return json_reply(
          R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-2"})");
    });
    server.on("POST", "/connect/revoke", [this](const HttpRequest&) {
      ++revocations;
      return json_reply("{}");
    });
    std::filesystem::create_directories(dir_ / "data");
    auto s = kovra_core::settings::Settings::defaults();
    s.issuer = issuer;
    s.client_id = "desktop";
    s.quota_per_unit = 500'000;
    EXPECT_TRUE(s.save().ok());
    if (signed_in) {
      EXPECT_TRUE(kovra_core::vault::Vault::open().set("oidc-session", stored_session()).ok());
    }
  }

  // Starts the application; `options` lets a test shorten the client's limits.
  void start(kovra_app::state::AppOptions options = {},
             kovra_desktop::PageCommandOptions commands = {}) {
    options.sign_in.spawn_detached = [](std::function<void()> work) { work(); };
    auto created = kovra_app::state::App::create(std::move(options));
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app = *created;
    state = std::make_shared<kovra_desktop::RealAppState>(app);
    services = std::make_shared<RecordingServices>();
    table = kovra_desktop::commands::CommandTable::standard();
    kovra_desktop::register_account_commands(table, state);
    kovra_desktop::register_page_commands(table, state, services, commands);
  }

  // One call through the dispatcher's run, as the bridge's task makes it.
  kovra_desktop::commands::Reply call(std::string_view name,
                                      const PageJson& args = PageJson::object()) {
    const auto* command = table.find(name);
    EXPECT_NE(command, nullptr) << name;
    return kovra_desktop::Dispatcher::run(*command, args);
  }
  // The same from the arguments' text, as the page sent them.
  kovra_desktop::commands::Reply call_text(std::string_view name, const std::string& text) {
    auto doc = kovra_core::json::parse(text);
    EXPECT_TRUE(doc.ok());
    return kovra_desktop::Dispatcher::run(*table.find(name), *doc);
  }

  std::optional<std::string> vault_entry(std::string_view name) const {
    auto v = app->vault->get(name);
    if (!v.ok() || !v->has_value()) return std::nullopt;
    return std::string((*v)->view());
  }

  TempDir dir_;
  EnvGuard data_;
  EnvGuard vault_;
  EnvGuard config_home_;
  HttpServer server;
  std::string issuer;
  std::atomic<int> revocations{0};
  std::shared_ptr<kovra_app::state::App> app;
  std::shared_ptr<kovra_desktop::RealAppState> state;
  std::shared_ptr<RecordingServices> services;
  kovra_desktop::commands::CommandTable table = kovra_desktop::commands::CommandTable::standard();
};

}  // namespace kovra_test
