#include "desktop/provider_commands.h"

#include <algorithm>

#include "app/configuration/local_providers/gateways.h"
#include "app/accounts/account_app.h"
#include "app/configuration/local_providers/local_providers.h"
#include "app/configuration/local_providers/platform.h"
#include "desktop/real_app_state.h"

namespace kovra_desktop {

namespace lp = kovra_app::configuration::local_providers;
using commands::Args;
using commands::Json;
using kovra_app::state::App;
using kovra_core::Result;

void register_provider_commands(commands::CommandTable& table,
                                const std::shared_ptr<AppState>& state, TrayRefresh tray) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  if (!real) return;
  std::shared_ptr<App> app = real->app();

  table.set_handler("list_local_providers", [app](const Args& a) -> Result<Json> {
    auto views = KOVRA_TRY(lp::list_for_client(*app, a.opt_text("agent")));
    // By client, then by name, byte for byte; equal pairs keep their order.
    std::stable_sort(views.begin(), views.end(), [](const auto& x, const auto& y) {
      return std::tie(x.profile.agent, x.profile.name) < std::tie(y.profile.agent, y.profile.name);
    });
    return lp::views_json(views);
  });
  table.set_handler("restore_local_client", [app, tray](const Args& a) -> Result<Json> {
    auto req = a.record<lp::SwitchProvider>("req");
    Result<void> out = lp::restore_local_client(*app, req);
    if (tray) tray();
    if (!out.ok()) return out.error();
    return Json(nullptr);
  });
  table.set_handler("save_local_provider", [app, tray](const Args& a) -> Result<Json> {
    (void)a.record<lp::SaveProvider>("req");
    Result<Json> out = [&]() -> Result<Json> {
      auto held = app->config_lock.lock();
      return lp::refusal("新建接入必须绑定 Kovra 平台个人密钥，请使用平台服务商表单。");
    }();
    if (tray) tray();
    return out;
  });
  table.set_handler("import_local_provider", [app, tray](const Args& a) -> Result<Json> {
    (void)a.text("agent");
    (void)a.text("name");
    Result<Json> out = [&]() -> Result<Json> {
      auto held = app->config_lock.lock();
      return lp::refusal("不再导入新的第三方服务商，请选择平台个人密钥。");
    }();
    if (tray) tray();
    return out;
  });
  table.set_handler("platform_provider_models", [app](const Args& a) -> Result<Json> {
    auto credential = a.record<kovra_core::settings::CredentialRef>("credential");
    const std::string line = a.text("lineId");
    auto base = a.opt_text("apiBaseUrl");
    auto format = a.opt_text("apiFormat");
    auto account = kovra_app::account_context(*app, [app] { return app->access_token(); });
    auto models = KOVRA_TRY(lp::platform::models_at(*app, account, credential, line, base, format));
    return Json(models);
  });
  table.set_handler("save_platform_provider", [app, tray](const Args& a) -> Result<Json> {
    auto req = a.record<lp::platform::Request>("req");
    auto account = kovra_app::account_context(*app, [app] { return app->access_token(); });
    Result<lp::ProviderView> out = lp::platform::save(*app, account, req);
    if (tray) tray();
    if (!out.ok()) return out.error();
    return out->to_json();
  });
  table.set_handler("delete_local_provider", [app, tray](const Args& a) -> Result<Json> {
    const std::string id = a.text("id");
    const std::string revision = a.text("expectedRevision");
    Result<void> out = lp::delete_provider(*app, id, revision);
    if (tray) tray();
    if (!out.ok()) return out.error();
    return Json(nullptr);
  });
  table.set_handler("list_provider_gateways", [app](const Args&) -> Result<Json> {
    return lp::gateways::list_json(lp::gateways::list(*app));
  });
  table.set_handler("save_provider_gateway", [tray](const Args& a) -> Result<Json> {
    (void)a.record<lp::gateways::SaveGateway>("input");
    if (tray) tray();
    return lp::refusal(std::string(lp::gateways::kSaveRefusal));
  });
  table.set_handler("delete_provider_gateway", [app, tray](const Args& a) -> Result<Json> {
    const std::string id = a.text("id");
    const std::string revision = a.text("expectedRevision");
    Result<void> out = lp::gateways::remove(*app, id, revision);
    if (tray) tray();
    if (!out.ok()) return out.error();
    return Json(nullptr);
  });
}

}  // namespace kovra_desktop
