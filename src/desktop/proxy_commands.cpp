#include "desktop/proxy_commands.h"

#include "app/accounts/account_app.h"
#include "app/configuration/local_providers/modes.h"
#include "app/configuration/local_providers/platform.h"
#include "app/sign_in/official_auth.h"
#include "desktop/real_app_state.h"
#include "platform/shell.h"

namespace kovra_desktop {

namespace lp = kovra_app::configuration::local_providers;
namespace oa = kovra_app::official_auth;
using commands::Args;
using commands::Json;
using kovra_app::state::App;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

namespace {

KovraError refuse(std::string message) { return KovraError(ErrorCode::ConfigAmbiguous, std::move(message)); }

bool valid_model(std::string_view model) {
  if (model.empty() || model.size() > 160) return false;
  for (const char c : model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<void> save_local_provider(App& app, const lp::SaveProvider& request) {
  auto saved = lp::save_bound_locked(app, request, std::nullopt);
  if (!saved) return saved.error();
  return {};
}

Result<void> check_saved_binding(App& app, const lp::LocalProvider& provider) {
  const auto account = kovra_app::account_context(app, [&app] { return app.access_token(); });
  return lp::platform::validate_saved(app, account, provider);
}

local_proxy::Manager::Options manager_options() {
  local_proxy::Manager::Options options;
  options.check_binding = check_saved_binding;
  return options;
}

Result<void> provision_local_proxy(App& app, local_proxy::Manager& manager, const std::string& client,
                                   const ProvisionSave& save) {
  auto held = app.config_lock.lock();
  if (client == "claude" || client == "codex") return refuse("请在接入配置中预览并应用路由模式。");
  // The current runtime: a route added by a later swap counts.
  return manager.while_live([&](const local_proxy::Runtime&, const local_proxy::Runtime& current) -> Result<void> {
    const auto route = current.config.routes.find(client);
    if (route == current.config.routes.end() || route->second.empty()) {
      return refuse("该客户端尚未配置代理路由。");
    }
    const auto& first = current.upstreams.at(route->second.front()).provider;
    const std::string format = client == "gemini" ? "gemini_native" : local_proxy::format(first);
    const std::string base = lp::modes::proxy_provider_base(current.config.port, client, format);
    const std::string name = lp::modes::proxy_provider_name(client);

    lp::SaveProvider request;
    {
      const auto settings = app.settings.read();
      for (const auto& [id, p] : settings->local_providers) {
        if (p.agent == client && p.base_url == base && p.name == name) {
          request.id = id;
          request.expected_revision = p.revision;
          break;
        }
      }
    }
    request.name = name;
    request.agent = client;
    request.base_url = base;
    request.api_format = format;
    request.model = first.model;
    request.api_key = current.token;
    return save(app, request);
  });
}

Result<void> start_proxy_at_launch(App& app, local_proxy::Manager& manager) {
  bool routed = false;
  for (const auto& [client, mode] : app.settings.read()->connection_modes) routed = routed || mode.mode == "route";
  if (!routed) return {};
  return lp::modes::start_proxy(app, manager);
}

Result<oa::AccountView> import_official_codex(local_proxy::Manager& manager, const kovra_core::vault::Vault& vault) {
  std::optional<oa::AccountView> out;
  auto done = manager.while_stopped([&]() -> Result<void> {
    auto account = oa::read_codex();
    if (!account) return account.error();
    auto stored = oa::store_account(vault, std::move(account).value());
    if (!stored) return stored.error();
    out = std::move(stored).value();
    return {};
  });
  if (!done) return done.error();
  return std::move(*out);
}

Result<void> remove_official_account(local_proxy::Manager& manager, const kovra_core::vault::Vault& vault,
                                     const std::string& id) {
  return manager.while_stopped([&]() -> Result<void> {
    auto guard = oa::LOCK.lock();
    auto accounts = oa::load(vault);
    if (!accounts) return accounts.error();
    if (accounts->erase(id) == 0) return refuse("官方账户已移除。");
    return oa::save(vault, *accounts);
  });
}

Result<void> set_official_account_model(local_proxy::Manager& manager, const kovra_core::vault::Vault& vault,
                                        const std::string& id, const std::string& model) {
  return manager.while_stopped([&]() -> Result<void> {
    if (!valid_model(model)) return refuse("模型 ID 仅支持英文字母、数字和 . _ - /，最长 160 字节。");
    auto guard = oa::LOCK.lock();
    auto accounts = oa::load(vault);
    if (!accounts) return accounts.error();
    auto found = accounts->find(id);
    if (found == accounts->end()) return refuse("官方账户已移除。");
    found->second.model = model;
    return oa::save(vault, *accounts);
  });
}

void register_proxy_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                             std::shared_ptr<ProxyCommandsHost> host) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  if (!real || !host || !host->manager) return;
  std::shared_ptr<App> app = real->app();
  std::shared_ptr<local_proxy::Manager> manager = host->manager;

  table.set_handler("stop_local_proxy", [manager](const Args&) -> Result<Json> {
    manager->stop();
    return Json(nullptr);
  });
  table.set_handler("local_proxy_status", [app, manager](const Args&) -> Result<Json> {
    auto status = KOVRA_TRY(manager->status(*app));
    return status.to_json();
  });
  table.set_handler("local_proxy_providers", [app](const Args&) -> Result<Json> {
    auto providers = KOVRA_TRY(local_proxy::route_profiles(*app));
    Json out = Json::array();
    for (const auto& [id, p] : providers) out.push_back(lp::PublicProvider::from(p).to_json());
    return out;
  });
  table.set_handler("save_local_proxy", [app, manager](const Args& a) -> Result<Json> {
    auto config = local_proxy::config_from_json(a.value("config"));
    if (!config) {
      throw commands::ArgumentError{commands::argument_text(a.command(), "config", config.error().message())};
    }
    KOVRA_TRY(manager->save(*app, *config));
    return Json(nullptr);
  });
  table.set_handler("start_local_proxy", [app, manager](const Args&) -> Result<Json> {
    KOVRA_TRY(lp::modes::start_proxy(*app, *manager));
    return Json(nullptr);
  });
  table.set_handler("provision_local_proxy", [app, manager, host](const Args& a) -> Result<Json> {
    KOVRA_TRY(provision_local_proxy(*app, *manager, a.text("client")));
    if (host->emit) host->emit(kLocalProvidersChanged, Json(nullptr));
    return Json(nullptr);
  });
  table.set_handler("import_official_codex", [app, manager](const Args&) -> Result<Json> {
    auto view = KOVRA_TRY(import_official_codex(*manager, *app->vault));
    return view.to_json();
  });
  table.set_handler("remove_official_account", [app, manager](const Args& a) -> Result<Json> {
    KOVRA_TRY(remove_official_account(*manager, *app->vault, a.text("id")));
    return Json(nullptr);
  });
  table.set_handler("set_official_account_model", [app, manager](const Args& a) -> Result<Json> {
    KOVRA_TRY(set_official_account_model(*manager, *app->vault, a.text("id"), a.text("model")));
    return Json(nullptr);
  });
  table.set_handler("open_official_auth", [host](const Args& a) -> Result<Json> {
    const std::string kind = a.text("kind");
    const auto& s = oa::service_settings();
    std::string url;
    if (kind == "copilot") {
      url = s.github_verification_url;
    } else if (kind == "codex") {
      url = s.openai_verification_url;
    } else {
      return refuse("不支持的官方授权类型。");
    }
    if (!host->opener || !host->opener->open_uri(url)) return KovraError(ErrorCode::Io, "无法打开官方授权网页。");
    return Json(nullptr);
  });
}

}  // namespace kovra_desktop
