#include "desktop/provider_tray.h"

#include <utility>

#include "desktop/mode_commands.h"

namespace kovra_desktop::provider_tray {

using kovra_core::Result;
using kovra_core::json::Json;
using kovra_platform::MenuItem;

namespace {

std::string_view mode_word(std::string_view mode) {
  if (mode == "stack") return "聚合";
  if (mode == "route") return "路由";
  return "直连";
}

std::string_view item_state(std::string_view status) {
  if (status == "pending") return "（待应用修改）";
  if (status == "changed") return "（配置有变更）";
  return "";
}

MenuItem plain(std::string id, std::string label, bool enabled = true) {
  MenuItem item;
  item.id = std::move(id);
  item.label = std::move(label);
  item.enabled = enabled;
  return item;
}

MenuItem separator() {
  MenuItem item;
  item.separator = true;
  return item;
}

}  // namespace

std::string header_text(std::string_view mode, std::string_view status) {
  std::string out = "当前";
  out += mode_word(mode);
  out += "模式";
  if (status == "changed") out += " · 外部配置有变更";
  if (status == "pending") out += " · 修改待应用";
  if (status == "stopped") out += " · 代理未运行";
  return out;
}

std::string escape_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

Menu build(std::string_view window_title, const Result<std::vector<lp::ProviderView>>& listing,
           const std::map<std::string, lp::modes::View>& views) {
  Menu menu;
  menu.items.push_back(plain("show", "打开 " + std::string(window_title)));
  if (!listing.ok()) {
    menu.items.push_back(plain("", "服务商不可读取，请打开主界面", false));
  } else {
    for (const Client& client : kClients) {
      MenuItem sub = plain("", std::string(client.title));
      const lp::modes::View* mode = nullptr;
      if (auto it = views.find(std::string(client.id)); it != views.end()) mode = &it->second;
      if (mode != nullptr) sub.submenu.push_back(plain("", header_text(mode->mode, mode->status), false));
      bool any = false;
      for (const lp::ProviderView& v : *listing) {
        if (v.profile.agent != client.id) continue;
        any = true;
        const bool is_default = mode != nullptr && mode->default_provider == v.profile.id;
        const std::string& status = is_default ? mode->status : v.status;
        std::string text = escape_label(v.profile.name);
        if (is_default && mode->mode != "direct") {
          text += mode->mode == "stack" ? "（聚合默认，点击直连）" : "（路由默认，点击直连）";
        }
        text += item_state(status);
        MenuItem item = plain(std::string(kItemPrefix) + v.profile.id, std::move(text));
        item.checked = status == "active";
        item.enabled = v.key_present && (!*item.checked || (is_default && mode->mode != "direct"));
        menu.switches[item.id] = lp::SwitchProvider{v.profile.id, v.profile.revision, v.config_fingerprint};
        sub.submenu.push_back(std::move(item));
      }
      if (!any) sub.submenu.push_back(plain("", "尚未保存服务商", false));
      menu.items.push_back(std::move(sub));
    }
  }
  menu.items.push_back(separator());
  menu.items.push_back(plain("refresh-providers", "刷新服务商状态"));
  menu.items.push_back(plain("quit", "退出"));
  return menu;
}

Sources app_sources(std::shared_ptr<kovra_app::state::App> app, std::shared_ptr<kovra_app::local_proxy::Manager> proxy) {
  Sources s;
  s.list = [app] { return lp::list_for_client(*app, std::nullopt); };
  s.view = [app, proxy](std::string_view client) { return lp::modes::view(*app, *proxy, std::string(client)); };
  s.switch_provider = [app, proxy](const lp::SwitchProvider& request) -> Result<void> {
    KOVRA_TRY(switch_profile(*app, *proxy, request));
    return {};
  };
  return s;
}

ProviderTray::ProviderTray(std::string window_title, Sources sources)
    : title_(std::move(window_title)), sources_(std::move(sources)) {}

void ProviderTray::schedule_refresh() {
  sources_.spawn([this] { refresh(); });
}

void ProviderTray::refresh_then(std::function<void()> after) {
  std::lock_guard serial(refresh_lock_);
  const Result<std::vector<lp::ProviderView>> listing = sources_.list();
  std::map<std::string, lp::modes::View> views;
  if (listing.ok()) {
    for (std::string_view client : {"codex", "claude"}) {
      if (auto v = sources_.view(client); v.ok()) views.emplace(std::string(client), std::move(*v));
    }
  }
  Menu menu = build(title_, listing, views);
  // The map follows the menu only once the menu is in place, so that a
  // click is never resolved against items of another menu.
  auto installed = [this, switches = std::move(menu.switches), after]() mutable {
    {
      std::lock_guard lock(items_lock_);
      items_ = std::move(switches);
    }
    if (after) after();
  };
  if (!sources_.install(std::move(menu.items), std::move(installed)).ok() && after) after();
}

void ProviderTray::request(std::string_view id) {
  lp::SwitchProvider chosen;
  {
    std::lock_guard lock(items_lock_);
    auto it = items_.find(std::string(id));
    if (it == items_.end()) return;
    chosen = it->second;
  }
  if (busy_.exchange(true, std::memory_order_acq_rel)) return;
  sources_.spawn([this, chosen = std::move(chosen)] { run_switch(chosen); });
}

void ProviderTray::run_switch(const lp::SwitchProvider& request) {
  // Released however the switch ends: once the menu the switch refreshed is
  // in place (a click on the menu before it would be resolved against the
  // items from before the switch), or here when the refresh never got that
  // far.
  struct Release {
    std::atomic<bool>& flag;
    bool handed_over = false;
    ~Release() {
      if (!handed_over) flag.store(false, std::memory_order_release);
    }
  } release{busy_};
  const Result<void> done = sources_.switch_provider(request);
  if (sources_.emit) {
    sources_.emit(kResultEvent, Json(std::string(done.ok() ? kSwitched : kNotSwitched)));
    sources_.emit("local-providers-changed", Json(nullptr));
  }
  if (!done.ok() && sources_.show_window) sources_.show_window();
  refresh_then([this] { busy_.store(false, std::memory_order_release); });
  // From here the refresh releases the flag.
  release.handed_over = true;
}

}  // namespace kovra_desktop::provider_tray
