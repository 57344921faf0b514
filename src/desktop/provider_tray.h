// The tray's provider section: for Codex, Claude Code, Gemini CLI and
// OpenCode a submenu with the saved providers, which one is active, the
// client's connection mode and whether its files are in a consistent state;
// choosing a provider switches the client to it without the window.
//
// The menu is built as data (kovra_platform::MenuItem) from the listing and
// the mode views, so it is checked without GTK; the shell only installs it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/configuration/local_providers/local_providers.h"
#include "app/configuration/local_providers/modes.h"
#include "app/local_proxy/manager.h"
#include "app/state.h"
#include "core/error.h"
#include "platform/shell.h"

namespace kovra_desktop::provider_tray {

namespace lp = kovra_app::configuration::local_providers;

inline constexpr std::string_view kResultEvent = "provider-tray-result";
inline constexpr std::string_view kSwitched = "本地服务商已切换，请在客户端中启动新会话。";
inline constexpr std::string_view kNotSwitched = "服务商未切换。请打开接入配置检查配置变化或凭据后重试。";
inline constexpr std::string_view kItemPrefix = "provider:";

// The clients of the menu in order: id and submenu title.
struct Client {
  std::string_view id;
  std::string_view title;
};
inline constexpr Client kClients[] = {
    {"codex", "Codex"}, {"claude", "Claude Code"}, {"gemini", "Gemini CLI"}, {"opencode", "OpenCode"}};

// The menu and the switch request of each provider item in it.
struct Menu {
  std::vector<kovra_platform::MenuItem> items;
  std::map<std::string, lp::SwitchProvider> switches;
};

// "当前" + mode word + "模式" + state piece.
std::string header_text(std::string_view mode, std::string_view status);
// Every "&" doubled: the menu shows it as one literal ampersand.
std::string escape_label(std::string_view text);

// The whole menu. `views` holds the mode view of "codex" and "claude" where
// one was obtained; a failed listing leaves only show, refresh and quit.
Menu build(std::string_view window_title, const kovra_core::Result<std::vector<lp::ProviderView>>& listing,
           const std::map<std::string, lp::modes::View>& views);

// What the tray reads, changes and tells; set once before the first use.
struct Sources {
  std::function<kovra_core::Result<std::vector<lp::ProviderView>>()> list;
  std::function<kovra_core::Result<lp::modes::View>(std::string_view client)> view;
  std::function<kovra_core::Result<void>(const lp::SwitchProvider&)> switch_provider;
  // Replaces the tray icon's menu and then runs `installed` (on the thread
  // where a menu click is handled). An error: no tray icon, nothing changes.
  std::function<kovra_core::Result<void>(std::vector<kovra_platform::MenuItem>, std::function<void()> installed)>
      install;
  std::function<void(std::string_view event, const kovra_core::json::Json& payload)> emit;
  std::function<void()> show_window;
  // Runs a job as a task; the tray never blocks the event loop.
  std::function<void(std::function<void()>)> spawn;
};

// `list`, `view` and `switch_provider` over the application object: the
// switch is the page's own (`switch_profile`).
Sources app_sources(std::shared_ptr<kovra_app::state::App> app, std::shared_ptr<kovra_app::local_proxy::Manager> proxy);

class ProviderTray {
 public:
  ProviderTray(std::string window_title, Sources sources);

  // Starts one refresh as a task and returns at once.
  void schedule_refresh();
  // Rebuilds and installs the menu; one at a time.
  void refresh() { refresh_then(nullptr); }
  // A "provider:" item chosen: starts its switch unless one runs already or
  // the id belongs to no item of the installed menu. Never blocks.
  void request(std::string_view id);

  bool busy() const { return busy_.load(std::memory_order_acquire); }

 private:
  void run_switch(const lp::SwitchProvider& request);
  // A refresh whose `after` runs once its menu is in place, or at once when
  // no menu could be installed.
  void refresh_then(std::function<void()> after);

  std::string title_;
  Sources sources_;
  std::mutex items_lock_;
  std::map<std::string, lp::SwitchProvider> items_;
  std::mutex refresh_lock_;
  std::atomic<bool> busy_{false};
};

}  // namespace kovra_desktop::provider_tray
