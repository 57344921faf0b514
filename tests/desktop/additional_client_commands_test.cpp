// additional_client_configure through the dispatcher over the application
// object: its own refusals before anything runs, and WorkBuddy connected on
// a relay served over HTTPS with a test CA.
#include "desktop/additional_client_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "app/additional_clients/client_files_support.h"
#include "app/accounts/account_app.h"
#include "app/accounts/credentials.h"
#include "desktop/dispatcher.h"
#include "desktop/real_app_state.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace ac = kovra_app::additional_clients;
using kovra_desktop::Dispatcher;
using kovra_desktop::commands::CommandTable;
using kovra_desktop::commands::Json;
using kovra_desktop::commands::Reply;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using namespace std::chrono_literals;

constexpr const char* kKey = "kv-page-command-secret-0123456789";

struct AdditionalClientCommandsTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(kovra_core::vault::Vault::open().set("cli-key", kKey).ok());
    std::ofstream(dir / "ca.pem") << identity.cert_pem;
    relay.on("GET", "/v1/models", [](const HttpRequest&) {
      HttpReply r;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = R"({"object":"list","data":[{"id":"deepseek-v4-pro"}]})";
      return r;
    });
    relay.on("POST", "/v1/chat/completions", [](const HttpRequest& req) {
      EXPECT_EQ(req.header("authorization"), std::string("Bearer ") + kKey);
      HttpReply r;
      r.headers = {{"content-type", "text/event-stream"}};
      r.chunks = {{0ms, "data: {\"choices\":[{\"delta\":{\"content\":\"OK\"},\"finish_reason\":\"stop\"}]}\n\n"
                        "data: [DONE]\n\n"},
                  {60000ms, "data: {}\n\n"}};
      return r;
    });
    kovra_app::state::AppOptions o;
    o.api_client.http.use_system_proxy = false;
    o.api_client.http.ca_file = (dir / "ca.pem").string();
    auto created = kovra_desktop::RealAppState::create(o);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    state = *created;
    kovra_core::site::LineConfig line;
    line.id = "main";
    line.display_name = "Main";
    line.base_url = relay.url("");
    line.weight = 1;
    state->app()->site.write()->lines = {line};
    ac::Services services;
    services.files = writer.files();
    services.probe_client.use_system_proxy = false;
    services.probe_client.ca_file = (dir / "ca.pem").string();
    ac::install_services(std::move(services));
    kovra_desktop::register_additional_client_commands(table, state);
  }
  void TearDown() override { ac::install_services({}); }

  Reply call(const std::string& args) {
    const auto* command = table.find("additional_client_configure");
    EXPECT_TRUE(command != nullptr && command->handler);
    return Dispatcher::run(*command, Json::parse(args));
  }

  kovra_test::TempDir dir;
  kovra_test::EnvGuard data{"KOVRA_DATA_DIR", (dir / "data").string()};
  kovra_test::EnvGuard vault{"KOVRA_VAULT_FILE", (dir / "vault.json").string()};
  kovra_test::TlsIdentity identity = kovra_test::make_test_identity();
  kovra_test::HttpServer relay{identity};
  kovra_test::SmallWriter writer{dir / "clients", 0, nullptr};
  std::shared_ptr<kovra_desktop::RealAppState> state;
  CommandTable table = CommandTable::standard();
};

TEST_F(AdditionalClientCommandsTest, RefusalsOfItsOwnBeforeAnythingRuns) {
  struct Case {
    const char* args;
    Reply::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {R"({"req":{"tool":"cursor"}})", Reply::Kind::Failed, "未知客户端。"},
      {R"({"req":{"tool":"gemini","codex_multi_agent":{"enabled":true,"max_threads":4}}})",
       Reply::Kind::Failed, "多智能体设置仅适用于 Codex。"},
      {R"({"req":{"model":"m"}})", Reply::Kind::ArgumentError, nullptr},
      {R"({"req":[null,"workbuddy",null,7,null]})", Reply::Kind::ArgumentError, nullptr},
  };
  for (const Case& c : cases) {
    const Reply r = call(c.args);
    EXPECT_EQ(r.kind, c.kind) << c.args << " " << r.to_wire();
    if (c.message != nullptr && r.kind == Reply::Kind::Failed) {
      EXPECT_EQ(r.value.at("message"), c.message) << c.args;
    }
  }
  EXPECT_EQ(relay.count("/v1/models"), 0u);
  EXPECT_EQ(writer.writes, 0);
}

TEST_F(AdditionalClientCommandsTest, ConnectsWorkbuddyAndNeverRepliesWithTheKey) {
  auto app = state->app();
  const auto ref = kovra_app::default_credential_ref(kovra_app::account_context(*app, [] {
                     return kovra_core::Result<kovra_core::SecretString>(
                         kovra_core::KovraError(kovra_core::ErrorCode::AuthFailed, "no"));
                   })).value();
  Json req = Json::array({nullptr, "workbuddy", kovra_core::json::write(ref), nullptr, nullptr});
  const Reply r = call(Json({{"req", req}}).dump());
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  EXPECT_EQ(r.value.at("tool"), "workbuddy");
  EXPECT_EQ(r.value.at("model"), "deepseek-v4-pro");
  EXPECT_EQ(r.value.at("relay_base_url"), relay.url(""));
  EXPECT_EQ(r.to_wire().find(kKey), std::string::npos);
  EXPECT_EQ(writer.writes, 1);
}

}  // namespace
