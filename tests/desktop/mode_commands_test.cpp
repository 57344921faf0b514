// The connection-mode commands and the provider switch through the
// dispatcher, over the real application object and the real proxy manager
// on a free loopback port.
#include "desktop/mode_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/configuration/local_providers/local_providers.h"
#include "app/local_proxy/config.h"
#include "app/projects/library.h"
#include "core/formats/toml.h"
#include "core/net/http.h"
#include "desktop/dispatcher.h"
#include "desktop/project_snapshot.h"
#include "desktop/real_app_state.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace lp = kovra_app::configuration::local_providers;
namespace local_proxy = kovra_app::local_proxy;
using kovra_desktop::Dispatcher;
using kovra_desktop::commands::CommandTable;
using kovra_desktop::commands::Json;
using kovra_desktop::commands::Reply;
using kovra_core::Result;

constexpr const char* kKey = "sk-mode-commands-0123456789";

class ModeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"codex", "claude", "home"}) fs::create_directories(dir_ / d);
    kovra_test::write_file(dir_ / "codex" / "config.toml", "model = \"o3\"\n");
    local_proxy::Config c;
    c.port = kovra_test::closed_port();
    fs::create_directories(local_proxy::directory());
    kovra_test::write_file(local_proxy::path(), local_proxy::pretty(c));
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
    kovra_desktop::register_mode_commands(table_, state_, host_, [this] { ++trays_; });
    for (const char* id : {"a", "b"}) add("codex", id);
  }

  void TearDown() override { host_->manager->stop(); }

  void add(const std::string& agent, const std::string& id) {
    lp::LocalProvider p;
    p.id = id;
    p.revision = "r1";
    p.agent = agent;
    p.name = "Provider " + id;
    p.base_url = "https://" + id + ".example.com/v1";
    p.model = "model-" + id;
    p.vault_handle = "local-provider-key-" + id;
    ASSERT_TRUE(app().update_settings([&](kovra_core::settings::Settings& s) { s.local_providers[id] = p; }));
    ASSERT_TRUE(app().vault->set(p.vault_handle, kKey));
  }

  Reply run(std::string_view name, const Json& args) { return Dispatcher::run(*table_.find(name), args); }

  Json req(const std::string& mode, const std::string& def, Json members) {
    auto view = run("connection_mode_view", Json{{"client", "codex"}});
    EXPECT_EQ(view.kind, Reply::Kind::Ok) << view.value.dump();
    return Json{{"req",
                 {{"client", "codex"},
                  {"mode", mode},
                  {"default_provider", def},
                  {"members", std::move(members)},
                  {"expected_config", view.value["config_fingerprint"]},
                  {"expected_state", view.value["state_fingerprint"]}}}};
  }

  lp::ProviderView provider_view(const std::string& id) {
    auto views = lp::list_for_client(app(), std::nullopt);
    EXPECT_TRUE(views.ok());
    for (const auto& v : *views) {
      if (v.profile.id == id) return v;
    }
    ADD_FAILURE() << id;
    return {};
  }

  Json switch_req(const lp::ProviderView& v) {
    return Json{{"req",
                 {{"id", v.profile.id},
                  {"expected_revision", v.profile.revision},
                  {"expected_config", v.config_fingerprint}}}};
  }

  kovra_app::state::App& app() { return *state_->app(); }

  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "codex").string()};
  kovra_test::EnvGuard claude_{"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::EnvGuard home_{"HOME", (dir_ / "home").string()};
  std::shared_ptr<kovra_desktop::RealAppState> state_;
  std::shared_ptr<kovra_desktop::ProxyCommandsHost> host_;
  CommandTable table_;
  std::vector<std::string> events_;
  int trays_ = 0;
};

// A project's snapshot switches providers through the steps the shell binds:
// the real listing, mode view and switch, so a provider switched is in the
// client's files, one already in use is left alone, and a file edited by
// hand is reported and left as it is.
TEST_F(ModeCommandsTest, ProjectSnapshotSwitchesThroughTheLiveProviderSteps) {
  namespace ps = kovra_desktop::project_snapshot;
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  kovra_app::projects::ProjectSnapshot snap;
  snap.providers = {{"codex", "b"}};
  const auto project =
      kovra_app::projects::ProjectLibrary::standard().save({std::nullopt, "work", work.string(), snap});
  ASSERT_TRUE(project.ok()) << project.error().to_string();
  const ps::ProviderSteps steps = ps::live_provider_steps(state_->app(), host_, [this] { ++trays_; });
  auto has = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };

  auto first = ps::apply(project->id, steps);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_TRUE(has(first->applied, "codex：服务商")) << testing::PrintToString(first->errors);
  const std::string switched = kovra_test::read_file(dir_ / "codex" / "config.toml");
  EXPECT_NE(switched.find("https://b.example.com/v1"), std::string::npos) << switched;
  const auto mode = app().settings.read()->connection_modes.at("codex");
  EXPECT_EQ(mode.mode, "direct");
  EXPECT_EQ(mode.members, std::vector<std::string>{"b"});
  EXPECT_EQ(trays_, 1);
  EXPECT_EQ(events_, std::vector<std::string>{"local-providers-changed null"});

  auto second = ps::apply(project->id, steps);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(has(second->skipped, "codex：服务商已在使用")) << testing::PrintToString(second->applied);
  EXPECT_EQ(kovra_test::read_file(dir_ / "codex" / "config.toml"), switched);

  // The user points the provider elsewhere by hand; a snapshot naming the
  // other provider reports the refusal and leaves the edit in place.
  std::string edited = switched;
  edited.replace(edited.find("b.example.com"), 13, "z.example.com");
  kovra_test::write_file(dir_ / "codex" / "config.toml", edited);
  snap.providers = {{"codex", "a"}};
  ASSERT_TRUE(kovra_app::projects::ProjectLibrary::standard().save({project->id, "work", work.string(), snap}).ok());
  auto third = ps::apply(project->id, steps);
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(has(third->applied, "codex：服务商"));
  EXPECT_FALSE(third->errors.empty());
  EXPECT_EQ(kovra_test::read_file(dir_ / "codex" / "config.toml"), edited);
}

TEST_F(ModeCommandsTest, ViewPreviewApplyAndRestore) {
  auto view = run("connection_mode_view", Json{{"client", "codex"}});
  ASSERT_EQ(view.kind, Reply::Kind::Ok);
  EXPECT_EQ(view.value["status"], "saved");
  EXPECT_EQ(view.value["default_provider"], Json(nullptr));
  auto gemini = run("connection_mode_view", Json{{"client", "gemini"}});
  ASSERT_EQ(gemini.kind, Reply::Kind::Failed);
  EXPECT_EQ(gemini.value["message"], "此工具尚不支持配置");

  auto preview = run("preview_connection_mode", req("direct", "a", Json::array()));
  ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.value.dump();
  EXPECT_EQ(preview.value["files"].size(), 3u);
  EXPECT_EQ(preview.value["warnings"], Json::array({"此操作仅配置连接，不发起付费对话；客户端可能需要重启。"}));
  EXPECT_EQ(preview.value.dump().find(kKey), std::string::npos);
  EXPECT_TRUE(events_.empty());

  Json missing = req("direct", "a", Json::array());
  missing["req"].erase("expected_state");
  EXPECT_EQ(run("apply_connection_mode", missing).kind, Reply::Kind::ArgumentError);

  // A stale view is refused, and the page and tray still read again.
  Json stale = req("route", "a", Json::array({"a"}));
  stale["req"]["expected_state"] = "old";
  auto refused = run("apply_connection_mode", stale);
  ASSERT_EQ(refused.kind, Reply::Kind::Failed);
  EXPECT_EQ(refused.value["code"], "CONFIG_AMBIGUOUS");
  EXPECT_EQ(refused.value["message"], "配置或服务商已变化，请刷新后重新预览。");
  EXPECT_EQ(events_, std::vector<std::string>{"local-providers-changed null"});
  EXPECT_EQ(trays_, 1);

  auto applied = run("apply_connection_mode", req("route", "a", Json::array({"b", "a"})));
  ASSERT_EQ(applied.kind, Reply::Kind::Ok) << applied.value.dump();
  EXPECT_EQ(applied.value["mode"], "route");
  EXPECT_EQ(applied.value["status"], "active");
  EXPECT_EQ(applied.value["members"], Json::array({"b", "a"}));
  EXPECT_EQ(applied.value["running"], true);
  EXPECT_EQ(events_.size(), 2u);

  auto restored = run("restore_connection_mode", req("direct", "", Json::array()));
  ASSERT_EQ(restored.kind, Reply::Kind::Ok) << restored.value.dump();
  EXPECT_EQ(restored.value["status"], "saved");
  EXPECT_EQ(restored.value["running"], false);
  EXPECT_EQ(kovra_test::read_file(dir_ / "codex" / "config.toml"), "model = \"o3\"\n");
  EXPECT_EQ(events_.size(), 3u);
  EXPECT_EQ(trays_, 3);
}

// The full recovery leaves a routed Codex as the access page's restore does
// before it undoes the rest; a mode it cannot restore stops it with the one
// step to take first, before anything else is undone.
TEST_F(ModeCommandsTest, TheFullRecoveryRestoresAConnectionModeFirst) {
  auto routed = run("apply_connection_mode", req("route", "a", Json::array({"a", "b"})));
  ASSERT_EQ(routed.kind, Reply::Kind::Ok) << routed.value.dump();
  const std::string routed_config = kovra_test::read_file(dir_ / "codex" / "config.toml");
  ASSERT_NE(routed_config, "model = \"o3\"\n");
  // A client only its own restore undoes is named first, and nothing changes.
  const std::string entry = "community-provider-pi-index";
  ASSERT_TRUE(app().vault->set(entry, R"({"generation":"g","provider_id":"p1","revision":"r","path_hash":"h",)"
                                      R"("before":null,"applied":"x","model":null})"));
  auto named = run("uninstall_revert", Json::object());
  ASSERT_EQ(named.kind, Reply::Kind::Failed) << named.value.dump();
  EXPECT_EQ(named.value["params"]["active"], Json::array({"provider binding pi"}));
  EXPECT_EQ(kovra_test::read_file(dir_ / "codex" / "config.toml"), routed_config);
  EXPECT_TRUE(app().settings.read()->connection_modes.contains("codex"));
  ASSERT_TRUE(app().vault->remove(entry));

  auto done = run("uninstall_revert", Json::object());
  ASSERT_EQ(done.kind, Reply::Kind::Ok) << done.value.dump();
  EXPECT_EQ(done.value.at(0), "client restored codex");
  EXPECT_EQ(kovra_test::read_file(dir_ / "codex" / "config.toml"), "model = \"o3\"\n");
  EXPECT_TRUE(app().settings.read()->connection_modes.empty());
  // Their recovery points held the files as routed, the proxy's token in them.
  const fs::path points = kovra_desktop::modes::recovery_root();
  EXPECT_TRUE(!fs::exists(points) || fs::is_empty(points));

  // A mode record whose backup is gone.
  ASSERT_TRUE(app().update_settings([](auto& s) { s.connection_modes["claude"].mode = "route"; }));
  ASSERT_TRUE(app().vault->set("cli-key", kKey));
  auto refused = run("uninstall_revert", Json::object());
  ASSERT_EQ(refused.kind, Reply::Kind::Failed) << refused.value.dump();
  EXPECT_EQ(refused.value["code"], "CONFIG_AMBIGUOUS");
  EXPECT_EQ(refused.value["params"]["restore_first"],
            Json::array({"Claude Code CLI：接入配置 → 客户端选 Claude Code CLI → 在用的服务商「更多」→ 恢复接入前配置"}));
  EXPECT_NE(refused.value["message"].get<std::string>().find("Claude Code CLI 的接入配置未能恢复"), std::string::npos);
  const auto kept = app().vault->get("cli-key");
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->has_value()) << "nothing else undone";
}

// An edit made outside that a restoration replaced, on the access page or
// by the full recovery itself, outlives the full recovery, whose report says
// where each one is kept.
TEST_F(ModeCommandsTest, TheFullRecoveryKeepsTheEditsARestorationReplaced) {
  const fs::path config = dir_ / "codex" / "config.toml";
  struct Case {
    const char* name;
    bool restored_first;
  } cases[] = {{"restored on the access page first", true}, {"replaced by the full recovery", false}};
  for (const auto& c : cases) {
    for (const char* id : {"a", "b"}) add("codex", id);  // the recovery before deleted their keys
    auto applied = run("apply_connection_mode", req("direct", "a", Json::array({"a"})));
    ASSERT_EQ(applied.kind, Reply::Kind::Ok) << applied.value.dump();
    const std::string edit = std::string("model = \"by hand\"\n# ") + c.name + "\n";
    kovra_test::write_file(config, edit);
    std::optional<std::string> kept;
    if (c.restored_first) {
      Json r = req("direct", "", Json::array());
      r["req"]["accept_conflicts"] = true;
      auto restored = run("restore_connection_mode", r);
      ASSERT_EQ(restored.kind, Reply::Kind::Ok) << restored.value.dump();
      kept = restored.value["kept_copy"].get<std::string>();
      EXPECT_EQ(restored.value["message"],
                "已恢复接入前配置。被替换的文件已另存在 " + *kept + "：0.backup（" + config.string() + "）、1.backup（" +
                    (dir_ / "codex" / "auth.json").string() + "）。");
    }
    auto done = run("uninstall_revert", Json::object());
    ASSERT_EQ(done.kind, Reply::Kind::Ok) << done.value.dump();
    EXPECT_EQ(kovra_test::read_file(config), "model = \"o3\"\n") << c.name;
    const auto copies = kovra_desktop::modes::replaced_copies("codex");
    ASSERT_FALSE(copies.empty()) << c.name;
    if (kept) EXPECT_EQ(copies.back(), fs::path(*kept)) << c.name;
    EXPECT_EQ(kovra_test::read_file(copies.back() / "0.backup"), edit) << c.name;
    for (const fs::path& folder : copies) {
      const Json line = "kept files a restore replaced: " + folder.string();
      EXPECT_NE(std::find(done.value.begin(), done.value.end(), line), done.value.end())
          << c.name << ": " << done.value.dump();
    }
  }
}

// The restoration of a mode keeps the files it replaces for the user's
// edits in them: the copy it names keeps the edit, but no key this
// application wrote (a local provider's key, the local proxy's token).
TEST_F(ModeCommandsTest, TheCopyARestorationKeepsHoldsNoKeyOfOurs) {
  const fs::path config = dir_ / "codex" / "config.toml";
  for (const char* mode : {"direct", "route"}) {
    SCOPED_TRACE(mode);
    for (const char* id : {"a", "b"}) add("codex", id);
    auto applied = run("apply_connection_mode", req(mode, "a", Json::array({"a"})));
    ASSERT_EQ(applied.kind, Reply::Kind::Ok) << applied.value.dump();
    std::vector<std::string> keys = {kKey};
    if (auto token = app().vault->get(std::string(kovra_app::local_proxy::kAccessTokenEntry)); token.ok() && *token) {
      keys.emplace_back((*token)->view());
    }
    const std::string written = kovra_test::read_file(config);
    ASSERT_TRUE(std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return written.find(k) != std::string::npos; }))
        << written;
    kovra_test::write_file(config, written + "\n# an edit of mine\n");
    Json r = req("direct", "", Json::array());
    r["req"]["accept_conflicts"] = true;
    auto restored = run("restore_connection_mode", r);
    ASSERT_EQ(restored.kind, Reply::Kind::Ok) << restored.value.dump();
    ASSERT_TRUE(restored.value.contains("kept_copy") && restored.value["kept_copy"].is_string()) << restored.value.dump();
    const fs::path kept = restored.value["kept_copy"].get<std::string>();
    bool edit_kept = false;
    for (const auto& e : fs::directory_iterator(kept)) {
      const std::string bytes = kovra_test::read_file(e.path());
      edit_kept = edit_kept || bytes.find("# an edit of mine") != std::string::npos;
      for (const std::string& key : keys) EXPECT_EQ(bytes.find(key), std::string::npos) << e.path() << " holds " << key;
    }
    EXPECT_TRUE(edit_kept);
  }
}

TEST_F(ModeCommandsTest, TheProviderSwitchGoesThroughADirectMode) {
  auto routed = run("apply_connection_mode", req("route", "a", Json::array({"a", "b"})));
  ASSERT_EQ(routed.kind, Reply::Kind::Ok) << routed.value.dump();

  auto unknown = run("switch_local_provider",
                     Json{{"req", {{"id", "gone"}, {"expected_revision", "r1"}, {"expected_config", "x"}}}});
  ASSERT_EQ(unknown.kind, Reply::Kind::Failed);
  EXPECT_EQ(unknown.value["message"], "配置已删除，请刷新。");
  Json stale = switch_req(provider_view("b"));
  stale["req"]["expected_revision"] = "r0";
  EXPECT_EQ(run("switch_local_provider", stale).value["message"], "配置已变化，请在接入配置中确认。");

  auto switched = run("switch_local_provider", switch_req(provider_view("b")));
  ASSERT_EQ(switched.kind, Reply::Kind::Ok) << switched.value.dump();
  EXPECT_EQ(switched.value["agent"], "codex");
  EXPECT_EQ(switched.value["name"], "Provider b");
  EXPECT_EQ(switched.value["backup_id"], "");
  EXPECT_EQ(switched.value["warnings"], Json::array());
  auto mode = app().settings.read()->connection_modes.at("codex");
  EXPECT_EQ(mode.mode, "direct");
  EXPECT_EQ(mode.members, std::vector<std::string>{"b"});
  EXPECT_FALSE(host_->manager->running());

  // A file edited by hand: the view says "changed" and nothing is written.
  std::string edited = kovra_test::read_file(dir_ / "codex" / "config.toml");
  edited.replace(edited.find("b.example.com"), 13, "z.example.com");
  kovra_test::write_file(dir_ / "codex" / "config.toml", edited);
  auto refused = run("switch_local_provider", switch_req(provider_view("a")));
  ASSERT_EQ(refused.kind, Reply::Kind::Failed);
  EXPECT_EQ(refused.value["message"], "外部配置有变更，请在接入配置中确认。");
  EXPECT_EQ(kovra_test::read_file(dir_ / "codex" / "config.toml"), edited);
}

TEST_F(ModeCommandsTest, ADesktopAppsProviderStandsInNoOtherClientsWay) {
  // A provider of each desktop app, whose files this machine cannot examine:
  // their rows say why, and every other client still switches.
  for (const char* agent : {"workbuddy", "antigravity", "claude_desktop"}) add(agent, agent);
  auto listed = lp::list_for_client(app(), std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 5u);
  for (const auto& v : *listed) {
    if (v.profile.agent == "codex") continue;
    SCOPED_TRACE(v.profile.agent);
    EXPECT_EQ(v.status, "saved");
    EXPECT_EQ(v.config_fingerprint, "");
    EXPECT_FALSE(v.key_present);
    EXPECT_EQ(v.warnings, std::vector<std::string>{"此平台暂不支持配置该客户端。"});
  }

  EXPECT_EQ(run("switch_local_provider", Json{{"req", Json::array({"a", "b"})}}).kind,
            Reply::Kind::ArgumentError);
  auto switched = run("switch_local_provider", switch_req(provider_view("b")));
  ASSERT_EQ(switched.kind, Reply::Kind::Ok) << switched.value.dump();
  EXPECT_EQ(app().settings.read()->connection_modes.at("codex").members, std::vector<std::string>{"b"});
  // The desktop app's own switch says why it cannot run.
  auto desktop = run("switch_local_provider", switch_req(provider_view("workbuddy")));
  ASSERT_EQ(desktop.kind, Reply::Kind::Failed);
  EXPECT_EQ(desktop.value["message"], "此平台暂不支持配置该客户端。");
}

// Another program on the proxy's port was sent the routed tools' token, so a
// start that finds it there makes the token anew. The tools are written
// again with the new one only once the proxy listens on the port itself
// (started by the command or at launch); until then the view does not call
// the route fine, and a tool edited by hand is left as it is and reported.
TEST_F(ModeCommandsTest, RoutedToolsGetTheNewTokenOnceTheProxyListensOnTheFreedPort) {
  kovra_desktop::register_proxy_commands(table_, state_, host_);
  kovra_test::HttpServer upstream;
  for (const char* path : {"/v1/responses", "/v1/messages"}) {
    upstream.on("POST", path, [](const kovra_test::HttpRequest&) {
      kovra_test::HttpReply reply;
      reply.headers = {{"content-type", "application/json"}};
      reply.body = R"({"id":"r","object":"response","status":"completed","output":[]})";
      return reply;
    });
  }
  for (const char* agent : {"codex", "claude"}) {
    const std::string id = std::string("up-") + agent;
    add(agent, id);
    ASSERT_TRUE(app().update_settings(
        [&](kovra_core::settings::Settings& s) { s.local_providers[id].base_url = upstream.url("/v1"); }));
  }
  const fs::path codex_config = dir_ / "codex" / "config.toml";
  const fs::path claude_settings = dir_ / "claude" / "settings.json";
  const auto view = [&](const char* client) {
    return run("connection_mode_view", Json{{"client", client}}).value.value("status", "");
  };
  // The page's steps: a fresh view, then the route over the tool's provider.
  const auto route = [&](const char* client) -> Result<void> {
    auto v = run("connection_mode_view", Json{{"client", client}});
    const std::string id = std::string("up-") + client;
    auto applied = run("apply_connection_mode",
                       Json{{"req",
                             {{"client", client},
                              {"mode", "route"},
                              {"default_provider", id},
                              {"members", Json::array({id})},
                              {"expected_config", v.value["config_fingerprint"]},
                              {"expected_state", v.value["state_fingerprint"]}}}});
    if (applied.kind == Reply::Kind::Ok) return {};
    return kovra_core::KovraError(kovra_core::ErrorCode::ConfigAmbiguous, applied.value.value("message", ""));
  };
  for (const char* client : {"codex", "claude"}) ASSERT_TRUE(route(client)) << client;
  const auto token = [&] { return std::string((*app().vault->get(local_proxy::kAccessTokenEntry))->view()); };
  // Codex's provider entry: its base and its key.
  const auto codex_entry = [&](const char* field) {
    auto doc = kovra_core::toml::Document::parse(kovra_test::read_file(codex_config));
    EXPECT_TRUE(doc.ok());
    const auto* value = doc->root().get_table("model_providers")->get_table("kovra_local")->get_value(field);
    return value != nullptr && value->as_string() != nullptr ? *value->as_string() : std::string();
  };
  const auto written = [&] { return codex_entry("experimental_bearer_token"); };
  // A request as Codex sends it: to the base its file names, with a key.
  const auto through_codex = [&](const std::string& key) {
    kovra_core::http::ClientOptions o;
    o.use_system_proxy = false;
    kovra_core::http::Client client(o);
    auto request = kovra_core::http::Request::post(codex_entry("base_url") + "/responses",
                                                   R"({"model":"model-up-codex","input":"hi"})");
    request.headers.add("authorization", "Bearer " + key);
    auto res = client.send(request);
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->status : 0;
  };
  std::vector<std::string> sent = {written()};
  ASSERT_EQ(sent.back(), token());
  ASSERT_EQ(through_codex(sent.back()), 200);
  ASSERT_NE(kovra_test::read_file(claude_settings).find(sent.back()), std::string::npos);

  const std::uint16_t port = local_proxy::config()->port;
  const struct {
    const char* starter;
    std::function<Result<void>()> start;
    bool probe;        // started first without writing the tools
    bool edit_claude;  // by hand while the port is held
  } rounds[] = {
      {"start_local_proxy",
       [&]() -> Result<void> {
         auto r = run("start_local_proxy", Json::object());
         if (r.kind == Reply::Kind::Ok) return {};
         return kovra_core::KovraError(kovra_core::ErrorCode::ConfigAmbiguous, r.value.value("message", ""));
       },
       true, false},
      // Codex's mode applied again starts the proxy: Claude Code follows.
      {"a mode change", [&] { return route("codex"); }, false, false},
      {"launch", [&] { return kovra_desktop::start_proxy_at_launch(app(), *host_->manager); }, false, true},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.starter);
    ASSERT_EQ(run("stop_local_proxy", Json::object()).kind, Reply::Kind::Ok);
    kovra_test::PortHolder other(port);
    ASSERT_TRUE(other.listening());
    const std::string before_codex = kovra_test::read_file(codex_config);
    auto refused = round.start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "代理端口被占用或无法监听，请修改端口。");
    EXPECT_NE(token(), sent.back());
    // Nothing is written while the other program holds the port.
    EXPECT_EQ(kovra_test::read_file(codex_config), before_codex);
    EXPECT_EQ(view("codex"), "stopped");
    std::string claude_text = kovra_test::read_file(claude_settings);
    if (round.edit_claude) {
      const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/claude";
      ASSERT_NE(claude_text.find(base), std::string::npos) << claude_text;
      claude_text.replace(claude_text.find(base), base.size(), "https://by-hand.example.com");
      kovra_test::write_file(claude_settings, claude_text);
    }
    other.release();

    if (round.probe) {
      // A proxy started without writing the tools refuses what they send:
      // the view asks for the route to be applied again.
      ASSERT_TRUE(host_->manager->start(app()));
      EXPECT_EQ(view("codex"), "pending");
      EXPECT_EQ(view("claude"), "pending");
      EXPECT_EQ(through_codex(written()), 401);
      host_->manager->stop();
    }

    ASSERT_TRUE(round.start());
    const std::string now = token();
    EXPECT_EQ(written(), now);
    EXPECT_EQ(view("codex"), "active");
    EXPECT_EQ(through_codex(now), 200);
    for (const auto& old : sent) EXPECT_EQ(through_codex(old), 401);
    if (round.edit_claude) {
      EXPECT_EQ(kovra_test::read_file(claude_settings), claude_text);
      EXPECT_EQ(view("claude"), "changed");
    } else {
      EXPECT_NE(kovra_test::read_file(claude_settings).find(now), std::string::npos);
      EXPECT_EQ(view("claude"), "active");
    }
    sent.push_back(now);
  }
}

}  // namespace

TEST_F(ModeCommandsTest, MigrationStatusReadsTheTargetInBothFormsAndNamesWhatBlocksIt) {
  // No ChatGPT sign-in in auth.json: the official migration cannot run, and
  // the reason is the plan's refusal whatever runs on the machine.
  for (const Json& target : {Json("official"), Json{{"official", nullptr}}}) {
    const Reply status = run("migration_recovery_status", Json{{"target", target}});
    ASSERT_EQ(status.kind, Reply::Kind::Ok) << status.value.dump();
    EXPECT_EQ(status.value["target"], "official");
    EXPECT_EQ(status.value["target_provider"], "openai");
    EXPECT_EQ(status.value["current_provider"], "openai");
    EXPECT_EQ(status.value["auth_status"], "接入条件尚未满足");
    EXPECT_FALSE(status.value["can_migrate"].get<bool>());
    EXPECT_TRUE(status.value["blocking_reason"].is_string());
  }
  for (const Json& bad : {Json("elsewhere"), Json{{"site", 1}}, Json(3)}) {
    EXPECT_EQ(run("migration_recovery_status", Json{{"target", bad}}).kind, Reply::Kind::ArgumentError)
        << bad.dump();
  }
  EXPECT_TRUE(events_.empty());
}
