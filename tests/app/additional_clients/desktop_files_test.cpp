// The configure flow writing the real files of Antigravity and WorkBuddy into
// a temporary home: first connection, reconnection, and a failed settings
// save that puts every file back byte for byte. (The Claude desktop app, which
// needs the published configuration, is in app/configuration.)
#include <chrono>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "agents/additional_clients/undo.h"
#include "app/accounts/account_app.h"
#include "app/accounts/credentials.h"
#include "app/additional_clients/configure.h"
#include "app/state.h"
#include "core/atomic.h"
#include "platform/app_locations.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kovra_app::additional_clients {
namespace {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::json::Json;
using kovra_core::settings::AgentState;
using kovra_core::settings::Settings;
using kovra_core::site::LineConfig;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;
using namespace std::chrono_literals;

// Stored in the vault as "cli-key", the key that the requests below refer to.
constexpr const char* kKey = "kv-additional-secret-0123456789";
constexpr const char* kGeminiPath = "/v1beta/models/gemini-2.5-pro:streamGenerateContent";

HttpReply models_reply(const std::string& ids) {
  HttpReply r;
  r.headers = {{"Content-Type", "application/json"}};
  // Splices raw JSON objects into the list, so several are passed as one text with commas between
  // them.
  r.body = R"({"object":"list","data":[)" + ids + "]}";
  return r;
}

// A relay line: the model list, Gemini's streaming method and Chat
// Completions, each stream held open for a minute after its end.
struct Relay {
  HttpServer server;
  std::function<void()> on_probe;
  // Affects the two probe routes alone; the model list ignores it.
  int probe_status = 200;
  explicit Relay(const kovra_test::TlsIdentity& tls) : server(tls) {
    server.on("GET", "/v1/models", [](const HttpRequest&) {
      return models_reply(R"({"id":"gpt-6-astra"},{"id":"gemini-2.5-pro"},{"id":"claude-sonnet-5-5"})");
    });
    server.on("POST", kGeminiPath, [this](const HttpRequest&) {
      if (on_probe) on_probe();
      HttpReply r;
      r.status = probe_status;
      r.headers = {{"content-type", "text/event-stream"}};
      // The answer is complete in the first chunk. The second comes a minute later, so a test that
      // runs this long points to a probe that reads on after the finish reason.
      r.chunks = {{0ms, "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"OK\"}]},"
                        "\"finishReason\":\"STOP\"}]}\n\n"},
                  {60000ms, "data: {}\n\n"}};
      return r;
    });
    server.on("POST", "/v1/chat/completions", [this](const HttpRequest&) {
      if (on_probe) on_probe();
      HttpReply r;
      r.status = probe_status;
      r.headers = {{"content-type", "text/event-stream"}};
      r.chunks = {{0ms, "data: {\"choices\":[{\"delta\":{\"content\":\"OK\"},\"finish_reason\":\"stop\"}]}\n\n"
                        "data: [DONE]\n\n"},
                  {60000ms, "data: {}\n\n"}};
      return r;
    });
  }
  std::string url() const { return server.url(""); }
};

LineConfig line(std::string id, std::string base) {
  LineConfig l;
  l.id = std::move(id);
  // Taken from the field, since the parameter is empty or unspecified after the move.
  l.display_name = l.id;
  l.base_url = std::move(base);
  l.weight = 1;
  return l;
}

// Runs the configure flow with the real file writers, and steers them into a temporary home by way
// of environment variables and an override of the application locations. Tests compare snapshots
// of every known client file before and after each step.
class DesktopFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Settings::defaults().save().ok());
    ASSERT_TRUE(kovra_core::vault::Vault::open().set("cli-key", kKey).ok());
    std::ofstream(dir_ / "ca.pem") << identity_.cert_pem;
    state::AppOptions o;
    o.api_client.http.use_system_proxy = false;
    o.api_client.http.ca_file = (dir_ / "ca.pem").string();
    auto created = state::App::create(o);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app_ = *created;
    // The real file services, unlike the small writer used by the tests of the flow itself.
    services_.files = desktop_client_files();
    // Passes without sending anything, so no Claude message probe depends on the relay.
    services_.claude_messages = [](const kovra_api::client::ApiClient&, std::string_view, std::string_view,
                                   std::string_view) { return kovra_core::ok(); };
    kovra_platform::app_locations::Locations l;
    l.claude_support = dir_ / "home" / ".config";
    l.antigravity_policy = dir_ / "policy.json";
    // The override belongs to the process and not to this object, so TearDown has to clear it or
    // later tests would inherit paths into a deleted folder.
    kovra_platform::app_locations::set_override(l);
    services_.probe_client.use_system_proxy = false;
    services_.probe_client.ca_file = (dir_ / "ca.pem").string();
    // Each call moves one microsecond on, so a reconnection gets a different time from the
    // connection before it.
    services_.now_micros = [this] { return ++micros_; };
    // The first line cannot be reached, so each successful run also passes through the fallback to
    // the second.
    set_lines({line("a", "https://127.0.0.1:" + std::to_string(kovra_test::closed_port())),
               line("b", relay_.url())});
  }

  void set_lines(std::vector<LineConfig> lines) { app_->site.write()->lines = std::move(lines); }

  AccountContext context() {
    return account_context(*app_, [] {
      return kovra_core::Result<kovra_core::SecretString>(KovraError(ErrorCode::AuthFailed, "no"));
    });
  }

  ConfigureRequest request(std::string tool) {
    ConfigureRequest r;
    r.tool = std::move(tool);
    r.credential_ref = default_credential_ref(context()).value();
    return r;
  }

  kovra_core::Result<ConfigureResult> configure(const ConfigureRequest& r,
                                                const std::optional<LocalProviderIdentity>& local = {}) {
    // Taken here because the function below expects its caller to hold it; it is released after
    // the result is built.
    auto held = app_->config_lock.lock();
    return configure_locked_tracked(services_, *app_, r, std::nullopt, local);
  }

  std::optional<std::string> vault(const std::string& name) {
    auto v = app_->vault->get(name);
    EXPECT_TRUE(v.ok());
    if (!v.ok() || !*v) return std::nullopt;
    return std::string((*v)->view());
  }

  // gtest calls this even when an ASSERT in SetUp has failed, so the override does not outlast a
  // broken start.
  void TearDown() override { kovra_platform::app_locations::set_override(std::nullopt); }

  // Every file a client may own, with its bytes (nullopt: absent).
  std::map<std::string, std::optional<std::string>> files() {
    std::map<std::string, std::optional<std::string>> out;
    const fs::path home = dir_ / "home";
    for (const char* rel : {".gemini/config/config.json", ".workbuddy/models.json", ".config/Claude/claude_desktop_config.json",
                            ".config/Claude-3p/claude_desktop_config.json",
                            ".config/Claude-3p/configLibrary/00000000-0000-4000-8000-000000157211.json",
                            ".config/Claude-3p/configLibrary/_meta.json"}) {
      out[rel] = kovra_agents::additional_clients::read(home / rel).value();
    }
    return out;
  }

  std::optional<AgentState> agent(std::string_view client) {
    auto held = app_->settings.read();
    auto it = held->agents.find(std::string(client));
    if (it == held->agents.end()) return std::nullopt;
    return it->second;
  }

  // Declared first because the guards below build their values from its path, and so destroyed
  // last, after the relay and the application have let go of their files.
  kovra_test::TempDir dir_;
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::TlsIdentity identity_ = kovra_test::make_test_identity();
  Relay relay_{identity_};
  kovra_test::EnvGuard home_{"HOME", (dir_ / "home").string()};
  // Cleared, so that a value set on the developer's machine cannot send the writes outside the
  // temporary home.
  kovra_test::EnvGuard wb_{"WORKBUDDY_CONFIG_DIR", std::nullopt};
  kovra_test::EnvGuard cb_{"CODEBUDDY_CONFIG_DIR", std::nullopt};
  std::shared_ptr<state::App> app_;
  Services services_;
  std::int64_t micros_ = 1'700'000'000'000'000;
};

TEST_F(DesktopFilesTest, ConfigureReconfigureAndAFailedSaveOfEachDesktopApp) {
  const fs::path home = dir_ / "home";
  // The JSON files that a reconnection merges are written pretty already: the
  // merged original is stored pretty-printed.
  auto put = [](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    kovra_test::write_file(p, bytes);
  };
  // Gives each client a file with content of its own, so the test covers merging into and
  // restoring a user's file, not just creating one.
  put(home / ".gemini/config/config.json", "{\n  \"theme\": \"dark\"\n}");
  put(home / ".workbuddy/models.json", "[{\"id\":\"mine\"}]");
  // Both clients share one application and one home. The second round depends on the first having
  // put its files back and having removed the save hook.
  for (const char* client : {"antigravity", "workbuddy"}) {
    SCOPED_TRACE(client);
    // Taken anew in each round; the last check of the round compares against it.
    const auto untouched = files();
    auto first = configure(request(client));
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    const auto connected = files();
    EXPECT_NE(connected, untouched);
    auto record = ConfigUndo::from_json(*vault(std::string("additional-original-") + client));
    ASSERT_TRUE(record.ok());
    // The record must match the disk exactly, because a rollback refuses a file that differs from
    // what was written.
    for (const auto& f : record->files) {
      EXPECT_EQ(kovra_agents::additional_clients::read(f.path).value(), f.written);
    }

    // Reconnecting keeps the originals of the first connection.
    ASSERT_TRUE(configure(request(client)).ok());
    auto again = ConfigUndo::from_json(*vault(std::string("additional-original-") + client));
    ASSERT_TRUE(again.ok());
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(again->files.size(), record->files.size());
    for (std::size_t i = 0; i < again->files.size(); ++i) {
      // The reconnection found files that were already connected. Equal originals show that it
      // kept the first record's and did not take those files as the starting point.
      EXPECT_EQ(again->files[i].original, record->files[i].original) << again->files[i].path;
    }

    // A failed save puts every file back as the reconnection found it.
    const auto before_failure = files();
    services_.save_settings = [](const Settings&) -> kovra_core::Result<void> {
      return KovraError(ErrorCode::DiskFull, "disk full");
    };
    auto failed = configure(request(client));
    // Removed before the checks, so the next client starts with the normal save.
    services_.save_settings = nullptr;
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(files(), before_failure);

    // Undoing the stored record gives back the files of before.
    ASSERT_TRUE(again->rollback().ok());
    EXPECT_EQ(files(), untouched);
  }
}

}  // namespace
}  // namespace kovra_app::additional_clients
