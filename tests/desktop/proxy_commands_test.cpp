// The proxy and official-account commands through the dispatcher over the
// real application object and a real proxy on 127.0.0.1.
#include "desktop/proxy_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "api/fake_keys.h"
#include "app/accounts/account_app.h"
#include "app/configuration/local_providers/local_providers.h"
#include "app/configuration/local_providers/modes.h"
#include "app/configuration/local_providers/platform.h"
#include "app/local_proxy/config.h"
#include "app/local_proxy/usage_log.h"
#include "auth/session.h"
#include "core/encoding.h"
#include "core/net/http.h"
#include "desktop/dispatcher.h"
#include "desktop/real_app_state.h"
#include "support/commit_points.h"
#include "support/http_server.h"
#include "support/tokens.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace lp = kovra_app::configuration::local_providers;
namespace oa = kovra_app::official_auth;
namespace local_proxy = kovra_app::local_proxy;
using kovra_desktop::Dispatcher;
using kovra_desktop::commands::CommandTable;
using kovra_desktop::commands::Json;
using kovra_desktop::commands::Reply;

std::string jwt(const Json& claims) { return kovra_test::unsigned_jwt(claims); }

// The clients' folders, the data folder and the secure store in a temporary
// folder.
struct TempHomes {
  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "codex").string()};
  kovra_test::EnvGuard claude_{"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard opencode_{"XDG_CONFIG_HOME", (dir_ / "xdg").string()};
  kovra_test::EnvGuard gemini_{"GEMINI_CLI_HOME", (dir_ / "home").string()};
  kovra_test::EnvGuard vault_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
};

class ProxyCommandsTest : public ::testing::Test, protected TempHomes {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "codex");
    auto state = kovra_desktop::RealAppState::create();
    ASSERT_TRUE(state.ok()) << state.error().to_string();
    state_ = *state;
    host_ = std::make_shared<kovra_desktop::ProxyCommandsHost>();
    local_proxy::Manager::Options options;
    options.http.use_system_proxy = false;
    host_->manager = std::make_shared<local_proxy::Manager>(options);
    host_->emit = [this](std::string_view event, const Json& payload) {
      events_.push_back(std::string(event) + " " + payload.dump());
    };
    table_ = CommandTable::standard();
    kovra_desktop::register_proxy_commands(table_, state_, host_);
    port_ = kovra_test::closed_port();
  }

  Reply run(std::string_view name, const Json& args = Json::object()) {
    return Dispatcher::run(*table_.find(name), args);
  }
  static std::string message(const Reply& r) { return r.value.value("message", r.value.dump()); }

  // A saved provider on a (never called) upstream, with its key.
  std::string save(std::string agent, std::string name, std::string format) {
    lp::LocalProvider p;
    p.id = "provider-" + name;
    p.revision = "r1";
    p.agent = std::move(agent);
    p.name = name;
    p.base_url = "https://api.example.com/v1";
    p.model = "m-" + name;
    p.api_format = std::move(format);
    p.vault_handle = "local-provider-key-" + name;
    EXPECT_TRUE(app().update_settings([&](kovra_core::settings::Settings& s) { s.local_providers[p.id] = p; }));
    EXPECT_TRUE(app().vault->set(p.vault_handle, "sk-commands-0123456789"));
    return p.id;
  }

  Json config(std::map<std::string, std::vector<std::string>> routes) {
    local_proxy::Config c;
    c.port = port_;
    c.routes = std::move(routes);
    return local_proxy::to_json(c);
  }

  std::vector<lp::LocalProvider> proxied(const std::string& client) {
    std::vector<lp::LocalProvider> out;
    for (const auto& [id, p] : app().settings.read()->local_providers) {
      if (p.name == "Kovra 本地代理 / " + client) out.push_back(p);
    }
    return out;
  }

  // The proxy's provider record of `client` provisioned, and the client
  // switched to it.
  void provision_and_switch(const std::string& client) {
    ASSERT_EQ(run("provision_local_proxy", Json{{"client", client}}).kind, Reply::Kind::Ok) << client;
    ASSERT_EQ(proxied(client).size(), 1u);
    const lp::LocalProvider record = proxied(client)[0];
    auto fingerprint = lp::client_fingerprint(*app().vault, client);
    ASSERT_TRUE(fingerprint) << fingerprint.error().to_string();
    auto switched = lp::switch_provider(app(), {record.id, record.revision, *fingerprint});
    ASSERT_TRUE(switched) << switched.error().to_string();
  }

  std::string store_official(const std::string& sub) {
    auto account = oa::from_codex({{"access_token", "t"},
                                   {"refresh_token", "r"},
                                   {"id_token", jwt({{"sub", sub}, {"chatgpt_account_id", "w"}})}});
    EXPECT_TRUE(account);
    const std::string id = account->id;
    EXPECT_TRUE(oa::store_account(*app().vault, std::move(account).value()));
    return id;
  }

  kovra_app::state::App& app() { return *state_->app(); }

  std::shared_ptr<kovra_desktop::RealAppState> state_;
  std::shared_ptr<kovra_desktop::ProxyCommandsHost> host_;
  CommandTable table_;
  std::vector<std::string> events_;
  std::uint16_t port_ = 0;
};

TEST_F(ProxyCommandsTest, SaveStartStatusStop) {
  const std::string chat = save("opencode", "chat", "openai_chat");
  const std::string official = store_official("s-1");

  auto providers = run("local_proxy_providers");
  ASSERT_EQ(providers.kind, Reply::Kind::Ok) << providers.value.dump();
  ASSERT_EQ(providers.value.size(), 2u);
  EXPECT_LT(providers.value[0]["id"].get<std::string>(), providers.value[1]["id"].get<std::string>());
  EXPECT_FALSE(providers.value[0].contains("vault_handle"));

  auto bad = run("save_local_proxy", Json{{"config", Json{{"port", "x"}}}});
  EXPECT_EQ(bad.kind, Reply::Kind::ArgumentError);
  EXPECT_NE(bad.value.dump().find("config"), std::string::npos);

  auto stopped = run("local_proxy_status");
  ASSERT_EQ(stopped.kind, Reply::Kind::Ok);
  EXPECT_EQ(stopped.value["running"], false);
  EXPECT_EQ(stopped.value["endpoint"], nullptr);
  EXPECT_EQ(stopped.value["config"]["port"], 15721);

  ASSERT_EQ(run("save_local_proxy", Json{{"config", config({{"opencode", {chat}}, {"codex", {official}}})}}).kind,
            Reply::Kind::Ok);
  ASSERT_EQ(run("start_local_proxy").kind, Reply::Kind::Ok);
  auto live = run("local_proxy_status");
  EXPECT_EQ(live.value["running"], true);
  EXPECT_EQ(live.value["endpoint"], "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(live.value["circuits"].size(), 2u);

  // The official-account changes wait for a stopped proxy.
  auto refused = run("set_official_account_model", Json{{"id", official}, {"model", "gpt-5"}});
  EXPECT_EQ(message(refused), "请先停止代理，再修改官方账户或模型。");
  EXPECT_EQ(message(run("remove_official_account", Json{{"id", official}})), "请先停止代理，再修改官方账户或模型。");

  EXPECT_EQ(run("stop_local_proxy").value, nullptr);
  EXPECT_EQ(run("stop_local_proxy").value, nullptr);
  EXPECT_EQ(run("local_proxy_status").value["running"], false);
}

// A usage log an earlier run left with a group whose row count lost its
// high bit: the status the access page asks for folds it while the proxy is
// stopped, and says what that lost, before the proxy starts and after.
TEST_F(ProxyCommandsTest, StatusFoldsADamagedUsageLogAndSaysWhatItLost) {
  const std::string chat = save("opencode", "chat", "openai_chat");
  std::string log;
  for (int g = 0; g < 10; ++g) {
    std::vector<kovra_app::local_proxy::usage::Entry> rows;
    for (int i = 10 * g + 1; i <= 10 * g + 10; ++i) {
      kovra_app::local_proxy::usage::Entry row;
      row.key = "k" + std::to_string(i);
      row.time = "2026-01-01T00:00:00." + std::to_string(100 + i) + "+00:00";
      row.client = "opencode";
      row.provider = chat;
      row.model = "m-chat";
      row.status = 200;
      rows.push_back(std::move(row));
    }
    auto record = kovra_app::local_proxy::usage::pending::encode(rows, static_cast<std::uint64_t>(g));
    if (g == 2) record[27] = static_cast<char>(record[27] ^ 0x80);
    log += record;
  }
  fs::create_directories(local_proxy::directory());
  kovra_test::write_file(local_proxy::directory() / kovra_app::local_proxy::usage::pending::kFileNames[0], log);

  auto stopped = run("local_proxy_status");
  ASSERT_EQ(stopped.kind, Reply::Kind::Ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["usage"]["requests"], 90);
  EXPECT_EQ(stopped.value["usage_log"]["lost_rows"], 10) << stopped.value.dump();
  EXPECT_EQ(stopped.value["usage_log"]["unreadable_rows"], 10);

  ASSERT_EQ(run("save_local_proxy", Json{{"config", config({{"opencode", {chat}}})}}).kind, Reply::Kind::Ok);
  ASSERT_EQ(run("start_local_proxy").kind, Reply::Kind::Ok);
  auto live = run("local_proxy_status");
  ASSERT_EQ(live.kind, Reply::Kind::Ok);
  EXPECT_EQ(live.value["running"], true);
  EXPECT_EQ(live.value["usage_log"]["lost_rows"], 10) << live.value.dump();
  EXPECT_EQ(run("stop_local_proxy").value, nullptr);
}

TEST_F(ProxyCommandsTest, ProvisionFillsTheProviderFromTheRoute) {
  const std::string chat = save("opencode", "chat", "openai_chat");
  const std::string gem = save("gemini", "gem", "gemini_native");
  auto& manager = *host_->manager;
  std::vector<lp::SaveProvider> saved;
  const auto record = [&](kovra_app::state::App&, const lp::SaveProvider& r) -> kovra_core::Result<void> {
    saved.push_back(r);
    return {};
  };
  const auto provision = [&](const std::string& client) {
    auto r = kovra_desktop::provision_local_proxy(app(), manager, client, record);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(provision("opencode"), "请先启动代理。");

  local_proxy::Config c;
  c.port = port_;
  c.routes["opencode"] = {chat};
  ASSERT_TRUE(manager.activate(app(), c));
  EXPECT_EQ(provision("codex"), "请在接入配置中预览并应用路由模式。");
  EXPECT_EQ(provision("gemini"), "该客户端尚未配置代理路由。");
  EXPECT_TRUE(saved.empty());

  ASSERT_EQ(provision("opencode"), "");
  ASSERT_EQ(saved.size(), 1u);
  const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/opencode/v1";
  EXPECT_EQ(saved[0].name, "Kovra 本地代理 / opencode");
  EXPECT_EQ(saved[0].agent, "opencode");
  EXPECT_EQ(saved[0].base_url, base);
  EXPECT_EQ(saved[0].api_format, "openai_chat");
  EXPECT_EQ(saved[0].model, "m-chat");
  EXPECT_EQ(saved[0].api_key, std::string((*app().vault->get(local_proxy::kAccessTokenEntry))->view()));
  EXPECT_FALSE(saved[0].id);

  // A provider saved earlier under that name and address is updated; one
  // whose address the user edited is not.
  lp::LocalProvider earlier;
  earlier.id = "provider-earlier";
  earlier.revision = "rev-7";
  earlier.agent = "opencode";
  earlier.name = "Kovra 本地代理 / opencode";
  earlier.base_url = base + "/edited";
  ASSERT_TRUE(app().update_settings([&](kovra_core::settings::Settings& s) { s.local_providers[earlier.id] = earlier; }));
  ASSERT_EQ(provision("opencode"), "");
  EXPECT_FALSE(saved.back().id);
  earlier.base_url = base;
  ASSERT_TRUE(app().update_settings([&](kovra_core::settings::Settings& s) { s.local_providers[earlier.id] = earlier; }));
  ASSERT_EQ(provision("opencode"), "");
  EXPECT_EQ(saved.back().id, "provider-earlier");
  EXPECT_EQ(saved.back().expected_revision, "rev-7");

  // A route added by a later swap is served at once, so it is provisioned
  // without restarting the proxy; Gemini's base has no "/v1".
  c.routes["gemini"] = {gem};
  ASSERT_TRUE(manager.activate(app(), c));
  ASSERT_EQ(provision("gemini"), "");
  EXPECT_EQ(saved.back().base_url, "http://127.0.0.1:" + std::to_string(port_) + "/gemini");
  EXPECT_EQ(saved.back().api_format, "gemini_native");

  // Through the command: the local-provider service's own answer, and the
  // event only after a save.
  auto reply = run("provision_local_proxy", Json{{"client", "opencode"}});
  if (reply.kind == Reply::Kind::Ok) {
    EXPECT_EQ(events_, std::vector<std::string>{"local-providers-changed null"});
  } else {
    EXPECT_TRUE(events_.empty());
  }
  EXPECT_EQ(message(run("provision_local_proxy", Json{{"client", "claude"}})), "请在接入配置中预览并应用路由模式。");
  EXPECT_EQ(events_.size(), reply.kind == Reply::Kind::Ok ? 1u : 0u);
  manager.stop();
}

// A new port, or another program found on the port, gets the proxy a new
// token. The records provisioned for Gemini CLI and OpenCode carry it (and
// the port) once the proxy listens again, and so do the client files
// switched to them; a file edited by hand since is left as it is.
TEST_F(ProxyCommandsTest, ProvisionedRecordsAndTheirClientsFollowARenewedToken) {
  const std::string chat = save("opencode", "chat", "openai_chat");
  const std::string gem = save("gemini", "gem", "gemini_native");
  const auto routes = [&] { return Json{{"config", config({{"opencode", {chat}}, {"gemini", {gem}}})}}; };
  ASSERT_EQ(run("save_local_proxy", routes()).kind, Reply::Kind::Ok);
  ASSERT_EQ(run("start_local_proxy").kind, Reply::Kind::Ok);
  const fs::path gemini_env = dir_ / "home" / ".gemini" / ".env";
  const fs::path opencode = dir_ / "xdg" / "opencode" / "opencode.json";
  for (const char* client : {"gemini", "opencode"}) provision_and_switch(client);
  const auto token = [&] { return std::string((*app().vault->get(local_proxy::kAccessTokenEntry))->view()); };
  const auto holds = [](const fs::path& file, const std::string& text) {
    return kovra_test::read_file(file).find(text) != std::string::npos;
  };
  std::string sent = token();
  ASSERT_TRUE(holds(gemini_env, sent));
  ASSERT_TRUE(holds(opencode, sent));

  const struct {
    const char* renewal;
    bool new_port;
    bool edit_opencode;  // by hand before the proxy listens again
  } rounds[] = {{"port taken", false, false}, {"new port", true, true}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.renewal);
    ASSERT_EQ(run("stop_local_proxy").kind, Reply::Kind::Ok);
    if (round.new_port) {
      port_ = kovra_test::closed_port();
      ASSERT_EQ(run("save_local_proxy", routes()).kind, Reply::Kind::Ok);
    } else {
      kovra_test::PortHolder other(port_);
      ASSERT_TRUE(other.listening());
      EXPECT_EQ(message(run("start_local_proxy")), "代理端口被占用或无法监听，请修改端口。");
    }
    EXPECT_NE(token(), sent);
    // Nothing follows before the proxy listens on the port itself.
    EXPECT_TRUE(holds(gemini_env, sent));
    std::string edited = kovra_test::read_file(opencode);
    if (round.edit_opencode) {
      ASSERT_NE(edited.find("kovra_desktop/m-chat"), std::string::npos) << edited;
      edited.replace(edited.find("kovra_desktop/m-chat"), 20, "kovra_desktop/by-hand");
      kovra_test::write_file(opencode, edited);
    }

    ASSERT_EQ(run("start_local_proxy").kind, Reply::Kind::Ok);
    const std::string now = token();
    for (const char* client : {"gemini", "opencode"}) {
      SCOPED_TRACE(client);
      ASSERT_EQ(proxied(client).size(), 1u);
      const lp::LocalProvider record = proxied(client)[0];
      EXPECT_EQ(std::string((*app().vault->get(record.vault_handle))->view()), now);
      EXPECT_EQ(record.base_url,
                lp::modes::proxy_provider_base(port_, client, client == std::string("gemini") ? "gemini_native" : "openai_chat"));
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/";
    EXPECT_TRUE(holds(gemini_env, now));
    EXPECT_TRUE(holds(gemini_env, base + "gemini"));
    if (round.edit_opencode) {
      EXPECT_EQ(kovra_test::read_file(opencode), edited);
    } else {
      EXPECT_TRUE(holds(opencode, now));
      EXPECT_TRUE(holds(opencode, base + "opencode/v1"));
    }
    sent = now;
  }
  host_->manager->stop();
}

TEST_F(ProxyCommandsTest, OfficialAccountCommands) {
  const std::string id = store_official("s-2");
  const std::string ok_model(160, 'a');
  struct Case {
    std::string model;
    bool ok;
  } cases[] = {{"gpt-5.1_x/y-Z9", true}, {ok_model, true}, {"", false}, {"a b", false},
               {"模型", false}, {ok_model + "a", false}};
  for (const auto& k : cases) {
    auto r = run("set_official_account_model", Json{{"id", id}, {"model", k.model}});
    if (k.ok) {
      EXPECT_EQ(r.kind, Reply::Kind::Ok) << k.model;
    } else {
      EXPECT_EQ(message(r), "模型 ID 仅支持英文字母、数字和 . _ - /，最长 160 字节。") << k.model;
    }
  }
  EXPECT_EQ(oa::load(*app().vault)->at(id).model, ok_model);
  EXPECT_EQ(message(run("set_official_account_model", Json{{"id", "official-codex-x"}, {"model", "m"}})),
            "官方账户已移除。");

  // Importing Codex's login twice keeps one account and its model.
  const Json tokens = {{"access_token", "a"},
                       {"refresh_token", "r"},
                       {"id_token", jwt({{"sub", "s-3"}, {"chatgpt_account_id", "w"}, {"email", "e@x"}})}};
  kovra_test::write_file(dir_ / "codex" / "auth.json", Json{{"auth_mode", "chatgpt"}, {"tokens", tokens}}.dump());
  auto imported = run("import_official_codex");
  ASSERT_EQ(imported.kind, Reply::Kind::Ok) << imported.value.dump();
  const std::string imported_id = imported.value["id"];
  EXPECT_EQ(imported.value["imported"], true);
  ASSERT_EQ(run("set_official_account_model", Json{{"id", imported_id}, {"model", "gpt-5"}}).kind, Reply::Kind::Ok);
  auto again = run("import_official_codex");
  EXPECT_EQ(again.value["model"], "gpt-5");
  EXPECT_EQ(oa::load(*app().vault)->size(), 2u);

  EXPECT_EQ(run("remove_official_account", Json{{"id", id}}).kind, Reply::Kind::Ok);
  EXPECT_EQ(message(run("remove_official_account", Json{{"id", id}})), "官方账户已移除。");
  EXPECT_EQ(message(run("open_official_auth", Json{{"kind", "openai"}})), "不支持的官方授权类型。");
}

TEST_F(ProxyCommandsTest, StartsAtLaunchOnlyForRoutedClients) {
  const std::string chat = save("opencode", "chat", "openai_chat");
  ASSERT_EQ(run("save_local_proxy", Json{{"config", config({{"opencode", {chat}}})}}).kind, Reply::Kind::Ok);
  auto& manager = *host_->manager;
  ASSERT_TRUE(kovra_desktop::start_proxy_at_launch(app(), manager));
  EXPECT_FALSE(manager.running());
  ASSERT_TRUE(app().update_settings([](kovra_core::settings::Settings& s) {
    s.connection_modes["codex"].mode = "direct";
  }));
  ASSERT_TRUE(kovra_desktop::start_proxy_at_launch(app(), manager));
  EXPECT_FALSE(manager.running());
  ASSERT_TRUE(app().update_settings([](kovra_core::settings::Settings& s) {
    s.connection_modes["claude"].mode = "route";
  }));
  ASSERT_TRUE(kovra_desktop::start_proxy_at_launch(app(), manager));
  EXPECT_TRUE(manager.running());
  manager.stop();
}

// ---- a move of the proxy's port ------------------------------------------------

// Every kind of holder of the proxy's port and token at once: Codex and Claude
// Code routed by their modes, and the proxy's provider records of Gemini CLI
// and OpenCode with those clients switched to them.
class ProxyPortMoveTest : public ProxyCommandsTest {
 protected:
  void SetUp() override {
    ProxyCommandsTest::SetUp();
    kovra_test::write_file(dir_ / "codex" / "config.toml", "model = \"o3\"\n");
    const std::string chat = save("opencode", "chat", "openai_chat");
    const std::string gem = save("gemini", "gem", "gemini_native");
    ASSERT_EQ(run("save_local_proxy", Json{{"config", config({{"opencode", {chat}}, {"gemini", {gem}}})}}).kind,
              Reply::Kind::Ok);
    route("codex", save("codex", "cx", "openai_responses"));
    route("claude", save("claude", "cl", "anthropic"));
    ASSERT_TRUE(host_->manager->running());
    for (const char* client : {"gemini", "opencode"}) provision_and_switch(client);
    host_->manager->stop();
    sent_ = token();
    sent_port_ = port_;
    expect_holders(sent_, port_);
  }

  // As the page applies a route mode over one provider.
  void route(const std::string& client, const std::string& id) {
    auto v = lp::modes::view(app(), *host_->manager, client);
    ASSERT_TRUE(v) << v.error().to_string();
    lp::modes::Request r;
    r.client = client;
    r.mode = "route";
    r.default_provider = id;
    r.members = {id};
    r.expected_config = v->config_fingerprint;
    r.expected_state = v->state_fingerprint;
    r.accept_conflicts = true;
    auto applied = lp::modes::apply(app(), *host_->manager, r);
    ASSERT_TRUE(applied) << applied.error().to_string();
  }

  std::string token() { return std::string((*app().vault->get(local_proxy::kAccessTokenEntry))->view()); }

  // Where the proxy's port and token are written, by what holds them.
  std::map<std::string, std::string> holders() {
    std::map<std::string, std::string> out;
    out["Codex config.toml"] = kovra_test::read_file(dir_ / "codex" / "config.toml");
    out["Claude Code settings.json"] = kovra_test::read_file(dir_ / "claude" / "settings.json");
    out["Gemini CLI .env"] = kovra_test::read_file(dir_ / "home" / ".gemini" / ".env");
    out["OpenCode opencode.json"] = kovra_test::read_file(dir_ / "xdg" / "opencode" / "opencode.json");
    for (const char* client : {"gemini", "opencode"}) {
      const auto records = proxied(client);
      if (records.size() != 1) {
        ADD_FAILURE() << records.size() << " records for " << client;
        continue;
      }
      auto key = app().vault->get(records[0].vault_handle);
      out[std::string(client) + " record"] =
          records[0].base_url + " " + (key && *key ? std::string((*key)->view()) : std::string());
    }
    return out;
  }

  // Every holder carries `token` and `port`, and no other token or port.
  void expect_holders(const std::string& token, std::uint16_t port) {
    const auto base = [](std::uint16_t p) { return "127.0.0.1:" + std::to_string(p) + "/"; };
    for (const auto& [holder, text] : holders()) {
      SCOPED_TRACE(holder);
      EXPECT_NE(text.find(token), std::string::npos) << text;
      EXPECT_NE(text.find(base(port)), std::string::npos) << text;
      if (token != sent_) {
        EXPECT_EQ(text.find(sent_), std::string::npos) << text;
      }
      if (port != sent_port_) {
        EXPECT_EQ(text.find(base(sent_port_)), std::string::npos) << text;
      }
    }
    // Nor in the mode files that hold no address.
    for (const char* client : {"codex", "claude"}) {
      for (const auto& file : lp::modes::mode_paths(client)) {
        if (token != sent_) {
          EXPECT_EQ(kovra_test::file_text(file).find(sent_), std::string::npos) << file;
        }
      }
    }
  }

  // What a tool still holding the token of before the move is answered.
  int status_of_the_old_token() {
    kovra_core::http::ClientOptions o;
    o.use_system_proxy = false;
    kovra_core::http::Client client(o);
    auto request = kovra_core::http::Request::post(
        "http://127.0.0.1:" + std::to_string(local_proxy::config()->port) + "/opencode/v1/chat/completions",
        R"({"messages":[]})");
    request.headers.add("authorization", "Bearer " + sent_);
    auto res = client.send(request);
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->status : 0;
  }

  // After the proxy has started: the port it listens on is the stored one,
  // a moved port has a new token, and every holder has both.
  void expect_followed() {
    ASSERT_TRUE(host_->manager->running());
    const std::uint16_t port = local_proxy::config()->port;
    const std::string now = token();
    if (port != sent_port_) {
      EXPECT_NE(now, sent_);
    }
    expect_holders(now, port);
    if (now != sent_) {
      EXPECT_EQ(status_of_the_old_token(), 401);
    }
  }

  // The configuration as stored, on a port no one uses.
  local_proxy::Config moved() {
    auto c = local_proxy::config();
    EXPECT_TRUE(c) << c.error().to_string();
    c->port = kovra_test::closed_port();
    return *c;
  }

  std::string sent_;
  std::uint16_t sent_port_ = 0;
};

TEST_F(ProxyPortMoveTest, EveryHolderFollowsAMoveOfThePort) {
  ASSERT_EQ(run("save_local_proxy", Json{{"config", local_proxy::to_json(moved())}}).kind, Reply::Kind::Ok);
  ASSERT_NE(local_proxy::config()->port, sent_port_);
  ASSERT_EQ(run("start_local_proxy").kind, Reply::Kind::Ok);
  expect_followed();
  for (const char* client : {"codex", "claude"}) {
    auto v = lp::modes::view(app(), *host_->manager, client);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->status, "active") << client;
  }
  host_->manager->stop();
}

// A move stopped dead before each of its commit points (the token among the
// keys written to files, the token in the secure store, the port in
// config.json), then the application started
// again: the proxy never takes the old token on a new port, and every holder
// is brought to the token and port the proxy has.
TEST_F(ProxyPortMoveTest, AMoveStoppedAtEachCommitPointIsFinishedAtTheNextStart) {
  const local_proxy::Config target = moved();
  kovra_test::TempDir before;
  fs::copy(dir_.path(), before.path(), fs::copy_options::recursive);
  const auto reopen = [&] {
    host_->manager->stop();
    auto state = kovra_desktop::RealAppState::create();
    ASSERT_TRUE(state.ok()) << state.error().to_string();
    state_ = *state;
    local_proxy::Manager::Options options;
    options.http.use_system_proxy = false;
    host_->manager = std::make_shared<local_proxy::Manager>(options);
  };
  int at = 1;
  for (;; ++at) {
    SCOPED_TRACE("stopped before commit point " + std::to_string(at));
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    fs::copy(before.path(), dir_.path(), fs::copy_options::recursive);
    reopen();
    bool finished = false;
    const bool crashed = kovra_test::run_until_commit(
        at, [&] { ::_exit(host_->manager->save(app(), target) ? 0 : 3); }, &finished);
    ASSERT_TRUE(crashed || finished);
    reopen();
    ASSERT_TRUE(kovra_desktop::start_proxy_at_launch(app(), *host_->manager));
    expect_followed();
    host_->manager->stop();
    if (!crashed) break;
  }
  // The record of the keys written into files takes two of them: it is kept
  // under two entries.
  EXPECT_EQ(at, 5);
  EXPECT_EQ(local_proxy::config()->port, target.port);
}

// ---- a provider bound to the platform, checked before the proxy uses it --------

// The shell's manager over an application signed in to the loopback
// platform (discovery, token, keys and their reveal) with one relay line.
class BoundProviderProxyTest : public ::testing::Test, protected TempHomes {
 protected:
  static constexpr std::int64_t kKeyId = 7;

  void SetUp() override {
    const std::string issuer = platform_.origin();
    const std::string doc = Json{{"issuer", issuer},
                                 {"authorization_endpoint", issuer + "/connect/authorize"},
                                 {"token_endpoint", issuer + "/connect/token"},
                                 {"jwks_uri", issuer + "/connect/jwks.json"},
                                 {"revocation_endpoint", issuer + "/connect/revoke"},
                                 {"scopes_supported", {"openid"}},
                                 {"code_challenge_methods_supported", {"S256"}}}
                                .dump();
    platform_.reply("GET", "/.well-known/openid-configuration", kovra_test::json_reply(200, doc));
    platform_.reply("POST", "/connect/token",
                    kovra_test::json_reply(200, R"({"access_token":"at-1","token_type":"Bearer",)"
                                                R"("expires_in":3600,"refresh_token":"rt-2"})"));
    relay_.on("GET", "/v1/models", [](const kovra_test::HttpRequest&) {
      return kovra_test::json_reply(
          200, R"({"object":"list","data":[{"id":"gpt-5","object":"model"},{"id":"o3","object":"model"}]})");
    });
    keys_.add(kKeyId, "mine");

    fs::create_directories(dir_ / "codex");
    kovra_test::write_file(dir_ / "codex" / "config.toml", "model = \"o3\"\n");
    auto s = kovra_core::settings::Settings::defaults();
    s.issuer = issuer;
    s.client_id = "desktop";
    ASSERT_TRUE(s.save().ok());
    kovra_auth::session::Session session;
    session.refresh_token = kovra_core::SecretString(std::string_view("rt-1"));
    session.sub = "u-1";
    session.scopes = {"openid"};
    ASSERT_TRUE(kovra_core::vault::Vault::open()
                    .set("oidc-session", kovra_auth::session::write_session(session).view())
                    .ok());

    kovra_app::state::AppOptions o;
    o.api_client.http.use_system_proxy = false;
    auto state = kovra_desktop::RealAppState::create(o);
    ASSERT_TRUE(state.ok()) << state.error().to_string();
    state_ = *state;
    {
      auto site = app().site.write();
      site->issuer = issuer;
      site->relay_base_url = relay_.url("/v1");
      site->web_url = "https://web.example";
      site->lines = {{"main", "Main", relay_.url("/v1/"), 1, std::nullopt}};
    }

    host_ = std::make_shared<kovra_desktop::ProxyCommandsHost>();
    local_proxy::Manager::Options options = kovra_desktop::manager_options();
    options.http.use_system_proxy = false;
    host_->manager = std::make_shared<local_proxy::Manager>(options);
    table_ = CommandTable::standard();
    kovra_desktop::register_proxy_commands(table_, state_, host_);
  }

  Reply run(std::string_view name, const Json& args = Json::object()) {
    return Dispatcher::run(*table_.find(name), args);
  }

  kovra_app::state::App& app() { return *state_->app(); }

  kovra_test::FakePlatform platform_;
  kovra_test::FakeKeys keys_{platform_};
  kovra_test::HttpServer relay_;
  std::shared_ptr<kovra_desktop::RealAppState> state_;
  std::shared_ptr<kovra_desktop::ProxyCommandsHost> host_;
  CommandTable table_;
};

TEST_F(BoundProviderProxyTest, ADriftedBindingKeepsTheProxyFromStarting) {
  namespace pf = lp::platform;
  pf::Request request;
  request.agent = "codex";
  request.name = "Platform";
  request.credential = {"user", platform_.origin(), "u-1", kKeyId, std::nullopt};
  request.line_id = "main";
  request.models = {"gpt-5", "o3"};
  request.default_model = "gpt-5";
  const auto account = kovra_app::account_context(app(), [this] { return app().access_token(); });
  auto saved = pf::save(app(), account, request);
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();

  local_proxy::Config c;
  c.port = kovra_test::closed_port();
  c.routes = {{"codex", {saved->profile.id}}};
  ASSERT_EQ(run("save_local_proxy", Json{{"config", local_proxy::to_json(c)}}).kind, Reply::Kind::Ok);

  // As saved: the check passes and the proxy starts.
  const std::size_t asked = platform_.requests().size();
  auto started = run("start_local_proxy");
  ASSERT_EQ(started.kind, Reply::Kind::Ok) << started.value.dump();
  EXPECT_GT(platform_.requests().size(), asked);  // checked against the platform again
  EXPECT_EQ(run("local_proxy_status").value["running"], true);
  ASSERT_EQ(run("stop_local_proxy").kind, Reply::Kind::Ok);

  // The key's rights shrank on the platform: refused with the check's own
  // error, and the proxy stays stopped.
  keys_.add(kKeyId, "mine", "default", Json{{"model_limits_enabled", true}, {"model_limits", "gpt-5"}});
  auto refused = run("start_local_proxy");
  ASSERT_NE(refused.kind, Reply::Kind::Ok);
  EXPECT_EQ(refused.value.value("message", refused.value.dump()), "密钥模型权限已变化，请重新选择模型。");
  EXPECT_EQ(run("local_proxy_status").value["running"], false);

  // The line was removed from the site.
  keys_.add(kKeyId, "mine");
  app().site.write()->lines.clear();
  refused = run("start_local_proxy");
  EXPECT_EQ(refused.value.value("message", refused.value.dump()), "平台线路已移除，请重新选择。");
  EXPECT_EQ(run("local_proxy_status").value["running"], false);
}

}  // namespace
