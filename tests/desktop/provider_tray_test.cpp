// The tray's provider menu as data: texts, check marks and enabled states of
// every kind of item, the fallback when the providers cannot be read, the
// item map that follows the installed menu, and the switch started from it
// with its single-switch guard released on every path.
#include "desktop/provider_tray.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "app/local_proxy/config.h"
#include "desktop/dispatcher.h"
#include "desktop/mode_commands.h"
#include "desktop/real_app_state.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace pt = kovra_desktop::provider_tray;
namespace lp = kovra_app::configuration::local_providers;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_platform::MenuItem;

lp::ProviderView provider(std::string id, std::string agent, std::string name, std::string status = "saved",
                          bool key = true) {
  lp::ProviderView v;
  v.profile.id = std::move(id);
  v.profile.revision = "rev-" + v.profile.id;
  v.profile.agent = std::move(agent);
  v.profile.name = std::move(name);
  v.status = std::move(status);
  v.key_present = key;
  v.config_fingerprint = "cfg-" + v.profile.id;
  return v;
}

lp::modes::View mode(std::string m, std::string status, std::optional<std::string> def) {
  lp::modes::View v;
  v.mode = std::move(m);
  v.status = std::move(status);
  v.default_provider = std::move(def);
  return v;
}

const MenuItem& submenu(const pt::Menu& menu, std::string_view title) {
  for (const auto& item : menu.items) {
    if (item.label == title) return item;
  }
  static const MenuItem none;
  ADD_FAILURE() << "no submenu " << title;
  return none;
}

// "label|checked|enabled" for one item; "-" for an item without a check mark.
std::string describe(const MenuItem& item) {
  const std::string checked = item.checked ? (*item.checked ? "x" : "o") : "-";
  return item.label + "|" + checked + "|" + (item.enabled ? "on" : "off");
}

std::vector<std::string> describe_all(const MenuItem& sub) {
  std::vector<std::string> out;
  for (const auto& item : sub.submenu) out.push_back(describe(item));
  return out;
}

TEST(ProviderTrayMenu, ItemsOfEveryClient) {
  std::vector<lp::ProviderView> listing = {
      provider("p", "codex", "P"),         provider("p2", "codex", "A&B", "pending"),
      provider("q", "claude", "Q", "active"), provider("q2", "claude", "Q2", "changed"),
      provider("g1", "gemini", "G1", "active"), provider("g2", "gemini", "G2", "saved", false),
  };
  const std::map<std::string, lp::modes::View> views = {
      {"codex", mode("route", "active", "p")},
      {"claude", mode("direct", "pending", "q")},
  };
  const pt::Menu menu = pt::build("Kovra 助手", listing, views);

  // Route default: checked, enabled, says a click goes back to direct use.
  EXPECT_EQ(describe_all(submenu(menu, "Codex")),
            (std::vector<std::string>{"当前路由模式|-|off", "P（路由默认，点击直连）|x|on", "A&&B（待应用修改）|o|on"}));
  // The mode default takes the mode's status; the others keep their own.
  EXPECT_EQ(describe_all(submenu(menu, "Claude Code")),
            (std::vector<std::string>{"当前直连模式 · 修改待应用|-|off", "Q（待应用修改）|o|on",
                                      "Q2（配置有变更）|o|on"}));
  // No mode view for the other clients; a missing key disables the item.
  EXPECT_EQ(describe_all(submenu(menu, "Gemini CLI")), (std::vector<std::string>{"G1|x|off", "G2|o|off"}));
  EXPECT_EQ(describe_all(submenu(menu, "OpenCode")), (std::vector<std::string>{"尚未保存服务商|-|off"}));

  std::vector<std::string> top;
  for (const auto& item : menu.items) top.push_back(item.separator ? "---" : item.id + ":" + item.label);
  EXPECT_EQ(top, (std::vector<std::string>{"show:打开 Kovra 助手", ":Codex", ":Claude Code", ":Gemini CLI",
                                           ":OpenCode", "---", "refresh-providers:刷新服务商状态", "quit:退出"}));
  ASSERT_EQ(menu.switches.size(), 6u);
  const lp::SwitchProvider& p = menu.switches.at("provider:p");
  EXPECT_EQ(p.id, "p");
  EXPECT_EQ(p.expected_revision, "rev-p");
  EXPECT_EQ(p.expected_config, "cfg-p");
}

TEST(ProviderTrayMenu, HeadersAndDirectActive) {
  struct Case {
    const char *mode, *status, *want;
  } cases[] = {
      {"route", "stopped", "当前路由模式 · 代理未运行"}, {"direct", "active", "当前直连模式"},
      {"direct", "saved", "当前直连模式"},              {"stack", "changed", "当前聚合模式 · 外部配置有变更"},
      {"odd", "pending", "当前直连模式 · 修改待应用"},
  };
  for (const auto& c : cases) EXPECT_EQ(pt::header_text(c.mode, c.status), c.want) << c.mode << c.status;

  // Direct and active: checked and disabled; a stacked default reads so.
  const std::map<std::string, lp::modes::View> views = {{"claude", mode("direct", "active", "q")},
                                                        {"codex", mode("stack", "active", "p")}};
  const pt::Menu menu =
      pt::build("K", std::vector<lp::ProviderView>{provider("q", "claude", "Q"), provider("p", "codex", "P")}, views);
  EXPECT_EQ(describe(submenu(menu, "Claude Code").submenu[1]), "Q|x|off");
  EXPECT_EQ(describe(submenu(menu, "Codex").submenu[1]), "P（聚合默认，点击直连）|x|on");
}

TEST(ProviderTrayMenu, AnUnreadableListingKeepsShowRefreshAndQuit) {
  const pt::Menu menu = pt::build("K", KovraError(ErrorCode::Internal, "locked"), {});
  std::vector<std::string> all;
  for (const auto& item : menu.items) all.push_back(item.separator ? "---" : describe(item) + "@" + item.id);
  EXPECT_EQ(all, (std::vector<std::string>{"打开 K|-|on@show", "服务商不可读取，请打开主界面|-|off@", "---",
                                           "刷新服务商状态|-|on@refresh-providers", "退出|-|on@quit"}));
  EXPECT_TRUE(menu.switches.empty());
}

// A tray over fakes: tasks wait in a queue until the test runs them.
struct Fixture {
  std::vector<lp::ProviderView> listing = {provider("a", "gemini", "A"), provider("b", "gemini", "B")};
  bool list_fails = false;
  bool have_tray = true;
  // The menu goes in later, as on the shell's event loop: `done` waits here.
  bool install_later = false;
  std::function<void()> pending_install;
  std::optional<KovraError> switch_error;
  bool switch_throws = false;
  std::vector<std::string> switched, events;
  int installs = 0, shown = 0;
  std::deque<std::function<void()>> tasks;
  std::vector<MenuItem> installed;

  pt::Sources sources() {
    pt::Sources s;
    s.list = [this]() -> Result<std::vector<lp::ProviderView>> {
      if (list_fails) return KovraError(ErrorCode::Internal, "unreadable");
      return listing;
    };
    s.view = [](std::string_view) -> Result<lp::modes::View> { return KovraError(ErrorCode::Internal, "no view"); };
    s.switch_provider = [this](const lp::SwitchProvider& r) -> Result<void> {
      switched.push_back(r.id + "@" + r.expected_revision);
      if (switch_throws) throw std::runtime_error("switch failed hard");
      if (switch_error) return *switch_error;
      return {};
    };
    s.install = [this](std::vector<MenuItem> menu, std::function<void()> done) -> Result<void> {
      if (!have_tray) return KovraError(ErrorCode::Internal, "no tray icon");
      ++installs;
      installed = std::move(menu);
      if (install_later) {
        pending_install = std::move(done);
      } else {
        done();
      }
      return {};
    };
    s.emit = [this](std::string_view e, const kovra_core::json::Json& payload) {
      events.push_back(std::string(e) + (payload.is_string() ? "=" + payload.get<std::string>() : ""));
    };
    s.show_window = [this] { ++shown; };
    s.spawn = [this](std::function<void()> job) { tasks.push_back(std::move(job)); };
    return s;
  }
  void run_all() {
    while (!tasks.empty()) {
      auto job = std::move(tasks.front());
      tasks.pop_front();
      job();
    }
  }
};

TEST(ProviderTray, OneSwitchAtATimeAndTheGuardIsReleasedOnEveryPath) {
  Fixture f;
  pt::ProviderTray tray("K", f.sources());
  tray.request("provider:a");  // before any menu: no map yet
  EXPECT_TRUE(f.tasks.empty());
  tray.refresh();
  ASSERT_EQ(f.installs, 1);

  // Two quick clicks start one switch.
  tray.request("provider:a");
  tray.request("provider:b");
  EXPECT_TRUE(tray.busy());
  ASSERT_EQ(f.tasks.size(), 1u);
  f.run_all();
  EXPECT_FALSE(tray.busy());
  EXPECT_EQ(f.switched, (std::vector<std::string>{"a@rev-a"}));
  EXPECT_EQ(f.events, (std::vector<std::string>{std::string("provider-tray-result=") + std::string(pt::kSwitched),
                                                "local-providers-changed"}));
  EXPECT_EQ(f.shown, 0);
  EXPECT_EQ(f.installs, 2);  // the switch refreshed the menu

  // A failed switch (a stale menu): failure text, the window, the guard back.
  f.switch_error = KovraError(ErrorCode::ConfigAmbiguous, "配置已变化，请在接入配置中确认。");
  f.events.clear();
  tray.request("provider:b");
  f.run_all();
  EXPECT_FALSE(tray.busy());
  EXPECT_EQ(f.events, (std::vector<std::string>{std::string("provider-tray-result=") + std::string(pt::kNotSwitched),
                                                "local-providers-changed"}));
  EXPECT_EQ(f.shown, 1);

  // A failing refresh after the switch releases the guard too.
  f.switch_error.reset();
  f.list_fails = true;
  tray.request("provider:a");
  f.run_all();
  EXPECT_FALSE(tray.busy());
  EXPECT_EQ(f.installed.size(), 5u);  // show, unreadable, separator, refresh, quit
  // The installed menu has no provider items: their ids are gone from the map.
  const auto before = f.switched.size();
  tray.request("provider:a");
  tray.request("provider:unknown");
  EXPECT_TRUE(f.tasks.empty());
  EXPECT_EQ(f.switched.size(), before);
}

TEST(ProviderTray, TheGuardHoldsUntilTheRefreshedMenuIsInPlace) {
  Fixture f;
  pt::ProviderTray tray("K", f.sources());
  tray.refresh();
  f.install_later = true;
  tray.request("provider:a");
  f.run_all();
  // Switched and refreshed, but the new menu is not in place yet: a click
  // now would be resolved against the menu from before the switch.
  ASSERT_TRUE(f.pending_install);
  EXPECT_TRUE(tray.busy());
  tray.request("provider:b");
  EXPECT_TRUE(f.tasks.empty());
  std::exchange(f.pending_install, nullptr)();
  EXPECT_FALSE(tray.busy());
  tray.request("provider:b");
  EXPECT_EQ(f.tasks.size(), 1u);
  f.run_all();
  std::exchange(f.pending_install, nullptr)();
  EXPECT_EQ(f.switched, (std::vector<std::string>{"a@rev-a", "b@rev-b"}));

  // Without a tray icon the refresh installs nothing and the guard is
  // released at once.
  f.have_tray = false;
  tray.request("provider:a");
  f.run_all();
  EXPECT_FALSE(tray.busy());

  // A switch that throws releases the guard on its way out.
  f.switch_throws = true;
  tray.request("provider:b");
  ASSERT_EQ(f.tasks.size(), 1u);
  auto job = std::move(f.tasks.front());
  f.tasks.pop_front();
  EXPECT_THROW(job(), std::runtime_error);
  EXPECT_FALSE(tray.busy());
}

TEST(ProviderTray, WithoutATrayIconTheMapStaysWithTheOldMenu) {
  Fixture f;
  pt::ProviderTray tray("K", f.sources());
  tray.refresh();
  f.have_tray = false;
  f.listing = {provider("c", "gemini", "C")};
  tray.refresh();
  tray.request("provider:c");  // not in the installed menu
  EXPECT_TRUE(f.tasks.empty());
  tray.request("provider:a");  // still installed
  EXPECT_EQ(f.tasks.size(), 1u);
  f.have_tray = true;
  f.run_all();
  EXPECT_FALSE(tray.busy());

  // The scheduled refresh runs as a task.
  tray.schedule_refresh();
  EXPECT_EQ(f.tasks.size(), 1u);
}

// One home with Codex and Claude Code providers over the real application
// object and the real proxy manager; Codex moves to provider "b" and Claude
// Code to "c", either from the tray's menu or through the page's command.
struct Home {
  enum class By { Tray, Page };

  // The client files after the switches, by name.
  static std::map<std::string, std::string> switched(By by) {
    Home home;
    return home.run(by);
  }

  std::map<std::string, std::string> run(By by) {
    namespace local_proxy = kovra_app::local_proxy;
    for (const char* d : {"codex", "claude", "home"}) std::filesystem::create_directories(dir_ / d);
    kovra_test::write_file(dir_ / "codex" / "config.toml", "# mine\nmodel = \"o3\"\n");
    local_proxy::Config c;
    c.port = kovra_test::closed_port();
    std::filesystem::create_directories(local_proxy::directory());
    kovra_test::write_file(local_proxy::path(), local_proxy::pretty(c));
    auto state = kovra_desktop::RealAppState::create();
    EXPECT_TRUE(state.ok());
    if (!state.ok()) return {};
    auto app = (*state)->app();
    local_proxy::Manager::Options options;
    options.http.use_system_proxy = false;
    auto manager = std::make_shared<local_proxy::Manager>(options);
    for (const auto& [id, agent] : {std::pair{"a", "codex"}, {"b", "codex"}, {"c", "claude"}}) {
      lp::LocalProvider p;
      p.id = id;
      p.revision = "r1";
      p.agent = agent;
      p.name = std::string("Provider ") + id;
      p.base_url = std::string("https://") + id + ".example.com/v1";
      p.model = std::string("model-") + id;
      p.api_format = agent == std::string("claude") ? "anthropic" : "openai_responses";
      p.vault_handle = std::string("local-provider-key-") + id;
      EXPECT_TRUE(app->update_settings([&](kovra_core::settings::Settings& s) { s.local_providers[p.id] = p; }));
      EXPECT_TRUE(app->vault->set(p.vault_handle, "sk-tray-0123456789"));
    }
    if (by == By::Tray) {
      Fixture f;
      pt::Sources s = pt::app_sources(app, manager);
      pt::Sources fake = f.sources();
      s.install = fake.install;
      s.emit = fake.emit;
      s.show_window = fake.show_window;
      s.spawn = fake.spawn;
      pt::ProviderTray tray("K", s);
      tray.refresh();
      for (const char* id : {"provider:b", "provider:c"}) {
        tray.request(id);
        f.run_all();
      }
      EXPECT_EQ(std::count(f.events.begin(), f.events.end(),
                           std::string("provider-tray-result=") + std::string(pt::kSwitched)),
                2);
      // The refreshed menu shows both as active and not to be chosen again.
      for (const auto& item : f.installed) {
        for (const auto& sub : item.submenu) {
          if (sub.id == "provider:b" || sub.id == "provider:c") {
            EXPECT_EQ(describe(sub), sub.label + "|x|off");
          }
        }
      }
    } else {
      auto table = kovra_desktop::commands::CommandTable::standard();
      auto host = std::make_shared<kovra_desktop::ProxyCommandsHost>();
      host->manager = manager;
      kovra_desktop::register_mode_commands(table, *state, host);
      auto views = lp::list_for_client(*app, std::nullopt);
      EXPECT_TRUE(views.ok());
      for (const auto& v : *views) {
        if (v.profile.id != "b" && v.profile.id != "c") continue;
        kovra_desktop::commands::Json req = {{"req",
                                              {{"id", v.profile.id},
                                               {"expected_revision", v.profile.revision},
                                               {"expected_config", v.config_fingerprint}}}};
        auto reply = kovra_desktop::Dispatcher::run(*table.find("switch_local_provider"), req);
        EXPECT_EQ(reply.kind, kovra_desktop::commands::Reply::Kind::Ok) << reply.value.dump();
      }
    }
    manager->stop();
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      const auto rel = std::filesystem::relative(entry.path(), dir_.path()).string();
      if (!entry.is_regular_file() || rel.starts_with("data") || rel == "vault.json") continue;
      out[rel] = kovra_test::read_file(entry.path());
    }
    return out;
  }

  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "codex").string()};
  kovra_test::EnvGuard claude_{"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::EnvGuard home_{"HOME", (dir_ / "home").string()};
};

TEST(ProviderTrayOnTheApplication, ATraySwitchWritesTheClientFilesAsThePageSwitchDoes) {
  const auto tray = Home::switched(Home::By::Tray);
  const auto page = Home::switched(Home::By::Page);
  EXPECT_EQ(tray, page);
  ASSERT_TRUE(tray.contains("codex/config.toml"));
  EXPECT_NE(tray.at("codex/config.toml").find("https://b.example.com/v1"), std::string::npos);
  EXPECT_NE(tray.at("codex/config.toml").find("# mine"), std::string::npos);
  ASSERT_TRUE(tray.contains("claude/settings.json"));
  EXPECT_NE(tray.at("claude/settings.json").find("https://c.example.com"), std::string::npos);
}

}  // namespace
