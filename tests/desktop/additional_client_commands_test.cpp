// additional_client_configure through the dispatcher over the application
// object: its own refusals before anything runs, and WorkBuddy connected on
// a relay served over HTTPS with a test CA.
#include "desktop/additional_client_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/additional_clients/page.h"
#include "app/configuration/app_engine.h"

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

// One value for three checks: stored in the vault, expected by the relay in the Authorization
// header, and searched for in the reply to the page.
constexpr const char* kKey = "kv-page-command-secret-0123456789";

struct AdditionalClientCommandsTest : ::testing::Test {
  void SetUp() override {
    // The environment guards are members, so they are already in place here and the key goes to
    // the temporary vault. It is stored before the application object is created.
    ASSERT_TRUE(kovra_core::vault::Vault::open().set("cli-key", kKey).ok());
    // The temporary stream closes at the end of this statement, so the certificate is complete on
    // disk before a client loads it.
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
      // The first chunk is a whole answer, ending in finish_reason and [DONE]. The next is timed
      // 60 seconds later, so a client that reads on until the stream closes, instead of stopping
      // at [DONE], would stall the test.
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
    // Replaces the whole list of lines, which leaves the local relay as the only one to choose.
    state->app()->site.write()->lines = {line};
    ac::Services services;
    services.files = writer.files();
    // The probe has HTTP options of its own, so the proxy setting and the test CA are given again
    // here, apart from those of the application's client.
    services.probe_client.use_system_proxy = false;
    services.probe_client.ca_file = (dir / "ca.pem").string();
    ac::install_services(std::move(services));
    kovra_desktop::register_additional_client_commands(table, state);
  }
  void TearDown() override {
    // The services and the cache outlive the fixture; without this reset the next test would start
    // with this one's writer and rows.
    ac::install_services({});
    ac::install_page_services({});
    ac::cache().lock()->reset();
  }

  // Goes through Dispatcher::run, so arguments that do not decode come back as an ArgumentError
  // reply, as distinct from a refusal by the command itself.
  Reply call(const std::string& args, const std::string& name = "additional_client_configure") {
    const auto* command = table.find(name);
    EXPECT_TRUE(command != nullptr && command->handler) << name;
    return Dispatcher::run(*command, Json::parse(args));
  }

  // The order of the members matters: the guards and the writer take paths from dir, and the relay
  // takes identity. Destruction runs in reverse, so the environment is restored before the folder
  // goes.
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
  // The first two decode and are refused with a message. The last two fail in decoding: one names
  // no tool, the other has 7 in a slot that the successful call below leaves null. For those only
  // the kind is compared.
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
  // No model list was fetched and no client file written, so the refusals came before any work.
  EXPECT_EQ(relay.count("/v1/models"), 0u);
  EXPECT_EQ(writer.writes, 0);
}

TEST_F(AdditionalClientCommandsTest, ConnectsWorkbuddyAndNeverRepliesWithTheKey) {
  auto app = state->app();
  // The callback only ever answers AuthFailed, so the default reference has to come out without a
  // successful result from it.
  const auto ref = kovra_app::default_credential_ref(kovra_app::account_context(*app, [] {
                     return kovra_core::Result<kovra_core::SecretString>(
                         kovra_core::KovraError(kovra_core::ErrorCode::AuthFailed, "no"));
                   })).value();
  // The request in its array form: the tool is second and the credential reference third. No model
  // is named, so the one expected below is the single id the relay lists.
  Json req = Json::array({nullptr, "workbuddy", kovra_core::json::write(ref), nullptr, nullptr});
  const Reply r = call(Json({{"req", req}}).dump());
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  EXPECT_EQ(r.value.at("tool"), "workbuddy");
  EXPECT_EQ(r.value.at("model"), "deepseek-v4-pro");
  EXPECT_EQ(r.value.at("relay_base_url"), relay.url(""));
  // Searches the whole serialized reply, so the key fails the test in whichever field it turns up.
  EXPECT_EQ(r.to_wire().find(kKey), std::string::npos);
  EXPECT_EQ(writer.writes, 1);
}

// The page's other doors: the view's five rows, refusals of their own, a
// restore of a client never connected.
TEST_F(AdditionalClientCommandsTest, ViewInstallLaunchAndRestoreDoors) {
  ac::PageServices page;
  // Every detection answers an empty result, so the rows do not depend on what is installed on the
  // machine running the test.
  page.detect_codex_cli = page.detect_gemini = page.detect_antigravity = page.detect_workbuddy =
      page.detect_claude_desktop = [] { return kovra_agents::Detection{}; };
  ac::install_page_services(page);
  ac::cache().lock()->reset();
  const Reply rows = call(R"({"force":true})", "additional_clients_view");
  ASSERT_EQ(rows.kind, Reply::Kind::Ok) << rows.to_wire();
  ASSERT_EQ(rows.value.size(), 5u);
  EXPECT_EQ(rows.value[0].at("tool"), "antigravity");
  EXPECT_EQ(rows.value[4].at("tool"), "workbuddy");
  EXPECT_EQ(rows.value[3].at("model"), nullptr);

  struct Case {
    const char* command;
    const char* args;
    const char* message;
  };
  // Nothing has been connected in this test, so launching Gemini asks for configuration first and
  // each restore finds no original record.
  const Case cases[] = {
      {"additional_client_install", R"({"tool":"antigravity"})", "请先从 Antigravity 官网安装桌面端。"},
      {"additional_client_install", R"({"tool":"workbuddy"})", "请先从 WorkBuddy 官网安装桌面端，然后返回助手连接。"},
      {"additional_client_launch", R"({"tool":"antigravity"})", "请自行打开 Antigravity。"},
      {"additional_client_launch", R"({"tool":"gemini"})", "请先配置此客户端。"},
      {"restore_workbuddy", "{}", "没有找到桌面端原始配置记录。"},
      {"restore_claude_desktop", "{}", "没有找到桌面端原始配置记录。"},
      {"restore_gemini", "{}", "没有找到桌面端原始配置记录。"},
  };
  for (const Case& c : cases) {
    const Reply r = call(c.args, c.command);
    // Stops here on any other kind, since the next line reads a message that only a refusal is
    // expected to carry.
    ASSERT_EQ(r.kind, Reply::Kind::Failed) << c.command << " " << r.to_wire();
    EXPECT_EQ(r.value.at("message"), c.message) << c.command;
  }
}

// The application's own wiring: a recording terminal first on PATH runs the
// launcher script it is given, and a recording program in place of Gemini
// CLI writes down the folder and the environment it received.
TEST_F(AdditionalClientCommandsTest, LaunchedGeminiReceivesItsVariablesThroughTheTerminal) {
  namespace fs = std::filesystem;
  const fs::path bin = dir / "bin";
  const fs::path home = dir / "home";
  const fs::path record = dir / "record.txt";
  fs::create_directories(bin);
  fs::create_directories(home);
  // Drops a leading -e and then becomes the command that follows, so the launcher script runs
  // without a window.
  std::ofstream(bin / "x-terminal-emulator") << "#!/bin/sh\n[ \"$1\" = -e ] && shift\nexec \"$@\"\n";
  // Writes to a .part file and renames it when complete. The wait below looks only for the final
  // name, so it cannot read a half-written record.
  std::ofstream(bin / "gemini") << "#!/bin/sh\n{ echo \"pwd=$(pwd)\"; env; } > '" << record.string()
                                << ".part' && mv '" << record.string() << ".part' '" << record.string() << "'\n";
  fs::permissions(bin / "x-terminal-emulator", fs::perms::owner_all);
  fs::permissions(bin / "gemini", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  kovra_test::EnvGuard path{"PATH", bin.string() + ":" + (old_path ? old_path : "/usr/bin:/bin")};
  kovra_test::EnvGuard terminal{"TERMINAL", ""};

  // Starts from the application's own services and replaces only the detection and the home
  // folder, so the launch itself runs the real wiring.
  ac::PageServices page = kovra_app::configuration::additional_client_page_services();
  page.detect_gemini = [bin] {
    kovra_agents::Detection d;
    d.installed = true;
    d.path = (bin / "gemini").string();
    d.version = "0.9.1";
    return d;
  };
  page.home = home;
  ac::install_page_services(page);

  auto app = state->app();
  // The client's files must exist before the binding is filled in, because its fingerprint is
  // taken from them below.
  ASSERT_TRUE(writer.write("gemini", "https://relay.example/v1beta", kKey, "gemini-2.5-pro").ok());
  kovra_core::settings::AppliedBinding b;
  b.vault_handle = "tool-credential-gemini-1";
  b.model = "gemini-2.5-pro";
  b.relay_base_url = "https://relay.example/v1beta";
  b.verification = "passed";
  // Taken from the files just written, so the binding describes them as they are and they do not
  // look changed since the connection.
  b.configuration_fingerprint = writer.fingerprint("gemini").value().value();
  kovra_core::settings::AgentState agent;
  agent.connected = true;
  agent.applied_binding = b;
  app->settings.write()->agents["gemini"] = agent;
  // Stored under the handle the binding names; this is how the launch gets from the settings to
  // the key.
  ASSERT_TRUE(app->vault->set(b.vault_handle, kKey).ok());

  const Reply r = call(R"({"tool":"gemini"})", "additional_client_launch");
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  EXPECT_EQ(r.value, nullptr);
  // The reply can arrive before the script has finished, so this polls for up to about 10 seconds
  // (1000 waits of 10 ms). If the record never appears, the text stays empty and the checks below
  // fail.
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  const std::string got = text.str();
  // The script prints the folder before the environment, so this line has no newline in front. The
  // variables below are matched between two newlines, so a longer name with the same ending, or a
  // value with more after it, does not count.
  EXPECT_NE(got.find("pwd=" + home.string() + "\n"), std::string::npos) << got;
  for (const auto& [name, value] : ac::gemini_launch_environment(kKey, b.relay_base_url, b.model))
    EXPECT_NE(got.find("\n" + name + "=" + value + "\n"), std::string::npos) << name;
}

}  // namespace
