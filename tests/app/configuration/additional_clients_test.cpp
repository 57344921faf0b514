// The Claude desktop app connected through the engine's Anthropic Messages
// check on a real application object, its relay over HTTPS with a test CA
// holding the stream open after "message_stop", and the engine's re-apply of
// an additional client's saved binding.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "app/accounts/account_app.h"
#include "app/accounts/credentials.h"
#include "app/configuration/app_engine.h"
#include "app/desktop_config/refresh_support.h"
#include "app/state.h"
#include "agents/additional_clients/undo.h"
#include "app/additional_clients/client_files_support.h"
#include "platform/app_locations.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace ac = kovra_app::additional_clients;
namespace cfg = kovra_app::configuration;
using kovra_app::state::App;
using kovra_core::ErrorCode;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;
using namespace std::chrono_literals;

// SetUp stores this under "cli-key" in the vault. The relay expects it as the bearer token, and
// the second test finds it in the written gateway entry.
constexpr const char* kKey = "kv-claude-desktop-secret-0123456789";

// The blank line at the end closes a server-sent event; without it a reader would keep waiting for
// more fields.
std::string frame(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}

// A complete answer in the order of the Messages stream, from message_start to message_stop, with
// the single text "OK".
std::string claude_reply() {
  return frame("message_start",
               R"({"type":"message_start","message":{"type":"message","role":"assistant","id":"msg_1","content":[],"stop_reason":null}})") +
         frame("content_block_start",
               R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
         frame("content_block_delta",
               R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"OK"}})") +
         frame("content_block_stop", R"({"type":"content_block_stop","index":0})") +
         frame("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
         frame("message_stop", R"({"type":"message_stop"})");
}

// Joins a scripted configuration platform, an HTTPS relay and a real App on temporary folders.
// SetUp prepares everything up to the point where a tool can be configured; each test then calls
// the configuration itself while holding config_lock.
class ClaudeDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads model_ids_ at each request, so a test may still change the list after
    // SetUp has run.
    relay_.on("GET", "/v1/models", [this](const HttpRequest&) {
      std::string ids = model_ids_;
      if (ids.empty()) {
        // The comma is left out for i = 0, giving claude-m0 to claude-m249. With claude-x appended
        // the list has 251 names, more than the 200 that the first test expects to be kept.
        for (int i = 0; i < 250; ++i) ids += (i ? "," : "") + std::string(R"({"id":"claude-m)") + std::to_string(i) + "\"}";
        ids += R"(,{"id":"claude-x"})";
      }
      HttpReply r;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = R"({"object":"list","data":[)" + ids + "]}";
      return r;
    });
    relay_.on("POST", "/v1/messages", [this](const HttpRequest& req) {
      EXPECT_EQ(req.header("authorization"), std::string("Bearer ") + kKey);
      // Each request overwrites the value, so a test sees the model of the latest one.
      models_asked_ = kovra_core::json::Json::parse(req.body).value("model", "");
      HttpReply r;
      r.headers = {{"content-type", "text/event-stream"}};
      // The whole answer goes out at once and the next frame follows only after 60 seconds. A
      // check that waited for the stream to end, not for message_stop, would be held up that long.
      r.chunks = {{0ms, claude_reply()}, {60000ms, frame("ping", "{}")}};
      return r;
    });
    auto s = kovra_core::settings::Settings::defaults();
    s.issuer = platform_.issuer();
    s.client_id = "desktop";
    // Settings and key are stored before App::create, so the App starts with the issuer, client id
    // and credential in place.
    ASSERT_TRUE(s.save().ok());
    ASSERT_TRUE(kovra_core::vault::Vault::open().set("cli-key", kKey).ok());
    platform_.script({kovra_test::config_reply(5, relay_.url(""))});
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the App is given its path.
    std::ofstream(dir_ / "ca.pem") << identity_.cert_pem;
    kovra_app::state::AppOptions o;
    // The relay is on this machine, so a proxy set on the system must not be put in between.
    o.api_client.http.use_system_proxy = false;
    o.api_client.http.ca_file = (dir_ / "ca.pem").string();
    app_ = App::create(o).value();
    ASSERT_TRUE(app_->refresh_desktop_config(false).ok());
    kovra_core::site::LineConfig line;
    line.id = "main";
    line.display_name = "Main";
    line.base_url = relay_.url("");
    line.weight = 1;
    // The only line is put straight into the App's state and points at the relay. Its id "main" is
    // what the re-apply below is given.
    app_->site.write()->lines = {line};
    services_ = cfg::additional_client_services();
    // Files go to the small test writer by default; the second test replaces it with the writer of
    // the real desktop files.
    services_.files = writer_.files();
  }

  kovra_app::AccountContext context() {
    // Every attempt to get a session answers "not signed in". The tests therefore show that a
    // default credential is found and used without an account.
    return kovra_app::account_context(*app_, [] {
      return kovra_core::Result<kovra_core::SecretString>(
          kovra_core::KovraError(ErrorCode::AuthFailed, "not signed in"));
    });
  }

  // Members are built in the order of declaration: the guards and the writer need dir_, and relay_
  // needs identity_. Moving dir_ or identity_ down would use them before they exist.
  kovra_test::TempDir dir_;
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::TlsIdentity identity_ = kovra_test::make_test_identity();
  kovra_test::ConfigPlatform platform_;
  HttpServer relay_{identity_};
  std::string models_asked_;
  // The relay's model list as JSON objects; empty: 250 names and "claude-x".
  std::string model_ids_;
  kovra_test::SmallWriter writer_{dir_ / "clients", 0, nullptr};
  std::shared_ptr<App> app_;
  ac::Services services_;
};

TEST_F(ClaudeDesktopTest, VerifiesThePublishedDefaultWhileTheStreamIsHeldOpenAndCapsTheCount) {
  ac::ConfigureRequest request;
  request.tool = "claude_desktop";
  request.credential_ref = kovra_app::default_credential_ref(context()).value();
  kovra_core::Result<ac::ConfigureResult> r = [&] {
    // The lock covers the call alone. It is released when the lambda returns, so the later part of
    // the test can take it again.
    auto held = app_->config_lock.lock();
    return ac::configure_locked_tracked(services_, *app_, request);
  }();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // claude-x is last of the 251 names and still the one asked for, so neither the list order nor
  // the cap of 200 decides the model.
  EXPECT_EQ(models_asked_, "claude-x");
  EXPECT_EQ(r->model, "claude-x");
  EXPECT_EQ(r->message,
            "连接验证通过，配置已保存。已同步 200 个可用 Claude 模型；请完全退出并重新打开 Claude Desktop。");

  // The engine's re-apply of the saved binding runs the same configuration
  // on the line it is given.
  cfg::Engine engine = cfg::engine_for_app(*app_, context());
  // The engine's hook is replaced so that the re-apply uses this fixture's services and file
  // writer.
  engine.services.reapply_additional_client = [this](std::string_view tool, const auto& binding,
                                                     std::string_view line_id) {
    return cfg::reapply_additional_client_locked(*app_, services_, tool, binding, line_id);
  };
  // The handle is copied now because the re-apply replaces the binding it is read from.
  const std::string before = app_->settings.read()->agents.at("claude_desktop").applied_binding->vault_handle;
  auto held = app_->config_lock.lock();
  auto again = cfg::reapply_tool_locked(engine, "claude_desktop", "main");
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(again->verified);
  // A re-apply saves the credential under a new handle. The old handle is put on the cleanup list,
  // and it must be the sole entry there.
  EXPECT_NE(app_->settings.read()->agents.at("claude_desktop").applied_binding->vault_handle, before);
  EXPECT_EQ(app_->settings.read()->pending_local_credential_cleanup, std::vector<std::string>{before});
  // The lock is still held from above, as the second call needs it too. An unknown line id must
  // give an error, not fall back to "main".
  auto gone = cfg::reapply_tool_locked(engine, "claude_desktop", "gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "所选线路已不存在。");
}

TEST_F(ClaudeDesktopTest, WritesTheAppsFourFilesAndPutsThemBackAfterAFailedSave) {
  // Two Claude names with another vendor's model between them: the written list must leave gpt-4o
  // out.
  model_ids_ = R"({"id":"claude-opus-4-1"},{"id":"gpt-4o"},{"id":"claude-sonnet-4-5"})";
  kovra_platform::app_locations::Locations locations;
  locations.claude_support = dir_ / "support";
  // The override is set before the real client files are created, so they work in the temporary
  // folder whether the location is looked up then or later.
  kovra_platform::app_locations::set_override(locations);
  services_.files = ac::desktop_client_files();
  const auto config = dir_ / "support/Claude/claude_desktop_config.json";
  const auto third = dir_ / "support/Claude-3p/claude_desktop_config.json";
  const auto entry = dir_ / "support/Claude-3p/configLibrary/00000000-0000-4000-8000-000000157211.json";
  const auto index = dir_ / "support/Claude-3p/configLibrary/_meta.json";
  std::filesystem::create_directories(config.parent_path());
  // Pretty already: a reconnection stores the merged original pretty-printed.
  kovra_test::write_file(config, "{\n  \"mcpServers\": {}\n}");
  // The result's order is config, third, entry, index, and the checks below rely on positions 0, 2
  // and 3. A file that does not exist is an empty optional, so absence is compared as well.
  auto files = [&] {
    std::vector<std::optional<std::string>> out;
    for (const auto& p : {config, third, entry, index}) out.push_back(kovra_agents::additional_clients::read(p).value());
    return out;
  };
  const auto untouched = files();
  ac::ConfigureRequest request;
  request.tool = "claude_desktop";
  request.credential_ref = kovra_app::default_credential_ref(context()).value();
  // Each call takes and releases the lock on its own, which lets the test configure three times in
  // a row.
  auto configure = [&] {
    auto held = app_->config_lock.lock();
    return ac::configure_locked_tracked(services_, *app_, request);
  };
  auto first = configure();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // claude-opus-4-1 comes first in the relay's list, but the sonnet model is chosen, and the
  // written list puts it in front.
  EXPECT_EQ(first->model, "claude-sonnet-4-5");
  const auto written = kovra_core::json::parse(*files()[2])->value();
  EXPECT_EQ(written["inferenceGatewayApiKey"], kKey);
  EXPECT_EQ(written["inferenceModels"].dump(), R"([{"name":"claude-sonnet-4-5"},{"name":"claude-opus-4-1"}])");
  // The user's mcpServers member stays and deploymentMode is added after it.
  EXPECT_EQ(kovra_core::json::parse(*files()[0])->value().dump(), R"({"mcpServers":{},"deploymentMode":"3p"})");
  EXPECT_EQ(kovra_core::json::parse(*files()[3])->value()["appliedId"], "00000000-0000-4000-8000-000000157211");

  // A second successful connection, so that the stored record can be shown to survive it: a record
  // taken again here would hold the system's own files as the original.
  ASSERT_TRUE(configure().ok());
  const auto reconnected = files();
  // Saving the settings now fails after the files have been planned, the case in which files and
  // settings could drift apart.
  services_.save_settings = [](const kovra_core::settings::Settings&) -> kovra_core::Result<void> {
    return kovra_core::KovraError(ErrorCode::DiskFull, "disk full");
  };
  auto failed = configure();
  ASSERT_FALSE(failed.ok());
  // The files must be those of the last good connection, not those of before the first one.
  EXPECT_EQ(files(), reconnected);

  // The stored record keeps the files of before the first connection.
  auto stored = app_->vault->get("additional-original-claude_desktop").value();
  ASSERT_TRUE(stored.has_value());
  auto record = kovra_agents::additional_clients::ConfigUndo::from_json(stored->view());
  ASSERT_TRUE(record.ok());
  ASSERT_TRUE(record->rollback().ok());
  // Three of the four files did not exist at first, so the rollback has to remove them as well as
  // restore the first one's text.
  EXPECT_EQ(files(), untouched);
  // The override does not belong to any object here, so it must be cleared by hand or later tests
  // would keep using this folder.
  kovra_platform::app_locations::set_override(std::nullopt);
}

}  // namespace
