/*
 * Serves the page's commands for connection modes, and switches a client to one local provider by
 * way of a direct mode. Handlers share the application object and the proxy manager, which their
 * closures keep alive. Those that change something hold the outcome back, have the tray (and for
 * some the page) read again, and only then return the outcome or its error. The refresh therefore
 * also follows a failed operation, which may have changed part of the state.
 */
#include "desktop/mode_commands.h"

#include "app/configuration/migration/official_switch.h"
#include "app/configuration/migration/plan.h"
#include "desktop/agent_commands.h"
#include "desktop/kept_copies.h"
#include "desktop/real_app_state.h"
#include "desktop/uninstall.h"

namespace kovra_desktop {

namespace lp = kovra_app::configuration::local_providers;
using commands::Args;
using commands::Json;
using kovra_app::state::App;
using kovra_core::Result;

Result<lp::ProviderSwitchResult> switch_profile(App& app, local_proxy::Manager& proxy,
                                                const lp::SwitchProvider& request, const modes::Seams& seams) {
  // Only the provider's own client is examined: another client's files or
  // records never stand in the way of this switch.
  std::optional<std::string> client;
  {
    // The client name is copied out and the settings handle released at the end of this scope,
    // before the calls below work with the application again.
    auto s = app.settings.read();
    if (auto it = s->local_providers.find(request.id); it != s->local_providers.end()) {
      client = it->second.agent;
    }
  }
  if (!client) return lp::refusal("配置已删除，请刷新。");
  // The list is read for this one client. `found` and `provider` point into it, so it has to live
  // until the function returns.
  const auto views = KOVRA_TRY(lp::list_for_client(app, client));
  const lp::ProviderView* found = nullptr;
  for (const auto& v : views) {
    if (v.profile.id == request.id) found = &v;
  }
  if (found == nullptr) return lp::refusal("配置已删除，请刷新。");
  const lp::PublicProvider& provider = found->profile;
  // Only these two clients go through connection modes; any other takes the plain switch, which
  // receives the request with its expected values unexamined.
  if (provider.agent != "codex" && provider.agent != "claude") return lp::switch_provider(app, request);
  // The request carries the revision and fingerprint the caller last saw. If either has moved on,
  // the switch is refused, so that the user does not activate settings they have not seen.
  if (provider.revision != request.expected_revision || found->config_fingerprint != request.expected_config) {
    return lp::refusal("配置已变化，请在接入配置中确认。");
  }
  const modes::View current = KOVRA_TRY(modes::view(app, proxy, provider.agent));
  // An outside edit of the client's files is left for the user to confirm; applying a mode here
  // could overwrite it.
  if (current.status == "changed") return lp::refusal("外部配置有变更，请在接入配置中确认。");
  modes::Request mode;
  mode.client = provider.agent;
  mode.mode = "direct";
  mode.default_provider = provider.id;
  // A direct mode with a single member, which is also the default, amounts to a plain switch to
  // that provider.
  mode.members = {provider.id};
  // These fingerprints come from the view just read, not from the request, so they tie the change
  // to the state examined above.
  mode.expected_config = current.config_fingerprint;
  mode.expected_state = current.state_fingerprint;
  // The resulting view is dropped: the answer needs only the client and provider name, both
  // already at hand.
  KOVRA_TRY(modes::apply(app, proxy, mode, seams));
  lp::ProviderSwitchResult out;
  out.agent = provider.agent;
  out.name = provider.name;
  return out;
}

void register_mode_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                            std::shared_ptr<ProxyCommandsHost> host, std::function<void()> tray_refresh) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  // Without the real application or a proxy manager none of these commands is set here, so the
  // handlers can use both unchecked.
  if (!real || !host || !host->manager) return;
  std::shared_ptr<App> app = real->app();
  std::shared_ptr<local_proxy::Manager> manager = host->manager;
  // After a change, whatever its outcome: the tray and the page read again.
  auto changed = [host, tray_refresh] {
    // The tray callback and the page's emitter are both optional, and each is tested by itself.
    if (tray_refresh) tray_refresh();
    if (host->emit) host->emit(kLocalProvidersChanged, Json(nullptr));
  };

  // Codex back to its official login in one step; no conversation moves. The
  // page is told by the answer, not by an event; the tray reads again.
  table.set_handler("codex_switch_official", [app, manager, tray_refresh](const Args&) -> Result<Json> {
    // The inner lambda limits the lock to the switch itself, so it is released before the tray
    // refresh, which may need to read the same state.
    Result<kovra_app::migration::OfficialSwitchResult> out = [&]() {
      auto held = app->config_lock.lock();
      return kovra_app::migration::switch_official_locked(*app, *manager);
    }();
    if (tray_refresh) tray_refresh();
    return KOVRA_TRY(std::move(out)).to_json();
  });
  table.set_handler("migration_recovery_status", [app](const Args& a) -> Result<Json> {
    const auto target = kovra_app::migration::decode_target(a.value("target"));
    if (!target.ok()) {
      throw commands::ArgumentError{
          commands::argument_text(a.command(), "target", commands::without_value(target.error().message()))};
    }
    return KOVRA_TRY(kovra_app::migration::recovery_status(*app, *target)).to_json();
  });
  table.set_handler("connection_mode_view", [app, manager](const Args& a) -> Result<Json> {
    return kovra_core::json::write(KOVRA_TRY(modes::view(*app, *manager, a.text("client"))));
  });
  table.set_handler("preview_connection_mode", [app](const Args& a) -> Result<Json> {
    const auto req = a.record<modes::Request>("req");
    return kovra_core::json::write(KOVRA_TRY(modes::preview(*app, req)));
  });
  table.set_handler("apply_connection_mode", [app, manager, changed](const Args& a) -> Result<Json> {
    const auto req = a.record<modes::Request>("req");
    Result<modes::View> out = modes::apply(*app, *manager, req);
    // Called before KOVRA_TRY, which would return early on an error and skip the refresh.
    changed();
    return kovra_core::json::write(KOVRA_TRY(std::move(out)));
  });
  table.set_handler("restore_connection_mode", [app, manager, changed](const Args& a) -> Result<Json> {
    const auto req = a.record<modes::Request>("req");
    Result<modes::View> out = modes::restore_mode(*app, *manager, req);
    changed();
    modes::View view = KOVRA_TRY(std::move(out));
    // The files the restoration replaced are kept for the user's edits in
    // them, not for a key this application wrote there.
    if (view.kept_copy && !view.kept_copy->empty()) {
      std::string left;
      // The call answers the copies in which a key could not be cleared. Their paths are joined
      // for the message, so "/x" and "/y" become "/x、/y"; an empty list leaves the message as it
      // was.
      for (const auto& copy : agents::clean_kept_edits(*app, req.client, *view.kept_copy)) {
        left += (left.empty() ? "" : "、") + copy.string();
      }
      if (!left.empty() && view.message) {
        *view.message += "其中这些副本仍含本应用写入的密钥，未能清除，请手动删除其中的密钥：" + left + "。";
      }
    }
    return kovra_core::json::write(view);
  });
  // The full recovery with the proxy's manager at hand: the connection modes
  // are restored first, as the access page restores them.
  table.set_handler("uninstall_revert", [app, manager, changed](const Args& a) -> Result<Json> {
    // The raw pointer is only lent for the call; the captured shared pointer keeps the manager
    // alive meanwhile.
    Result<std::vector<std::string>> out = agents::uninstall_revert(*app, manager.get(), agents::confirmed_copies(a));
    changed();
    Json lines = Json::array();
    for (auto& line : KOVRA_TRY(std::move(out))) lines.push_back(std::move(line));
    return lines;
  });
  table.set_handler("switch_local_provider", [app, manager, tray_refresh](const Args& a) -> Result<Json> {
    const auto req = a.record<lp::SwitchProvider>("req");
    Result<lp::ProviderSwitchResult> out = switch_profile(*app, *manager, req);
    // Only the tray is refreshed here; no change event is emitted, so the page learns of the
    // switch from the answer.
    if (tray_refresh) tray_refresh();
    return KOVRA_TRY(std::move(out)).to_json();
  });
}

}  // namespace kovra_desktop
