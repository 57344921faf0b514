/*
 * Lists gateways as views, joining each gateway's profiles with the provider table, and deletes a
 * gateway together with the providers it names. Listing needs only the settings read guard.
 * Removal holds the configuration lock, edits a copy of the settings, saves it and only then puts
 * it in place of the live one. The vault keys of the removed providers are queued for
 * cleanup_pending, which runs once the new settings are live.
 */
#include "app/configuration/local_providers/gateways.h"

#include "app/state.h"

namespace kovra_app::configuration::local_providers::gateways {

namespace json = kovra_core::json;

Result<ClientConfig> ClientConfig::from_json(const json::Node& node) {
  json::RecordReader r(node, "struct ClientConfig");
  ClientConfig v;
  r.required("base_url", v.base_url);
  r.required("model", v.model);
  r.optional("api_format", v.api_format);
  return r.finish(std::move(v));
}

Json ClientConfig::to_json() const {
  Json o = Json::object();
  o["base_url"] = base_url;
  o["model"] = model;
  o["api_format"] = api_format ? Json(*api_format) : Json(nullptr);
  return o;
}

Result<SaveGateway> SaveGateway::from_json(const json::Node& node) {
  json::RecordReader r(node, "struct SaveGateway");
  SaveGateway v;
  r.optional("id", v.id);
  r.optional("expected_revision", v.expected_revision);
  r.required("name", v.name);
  r.optional("api_key", v.api_key);
  const Json* clients = r.raw("clients");
  if (clients == nullptr) {
    r.required("clients", v.name);  // reports the missing field
  } else if (!clients->is_object()) {
    r.fail(json::invalid_type(*clients, "a map"));
  } else {
    // A client whose entry does not parse ends the loop, so the clients after it are not read.
    for (const auto& [client, value] : clients->items()) {
      auto c = ClientConfig::from_json(node.child(value));
      if (!c.ok()) {
        r.fail(c.error());
        break;
      }
      v.clients[client] = std::move(c).value();
    }
  }
  return r.finish(std::move(v));
}

Json GatewayView::to_json() const {
  Json o = Json::object();
  o["id"] = id;
  o["revision"] = revision;
  o["name"] = name;
  Json c = Json::object();
  for (const auto& [client, config] : clients) c[client] = config.to_json();
  o["clients"] = std::move(c);
  Json p = Json::object();
  for (const auto& [client, provider] : profiles) p[client] = provider;
  o["profiles"] = std::move(p);
  return o;
}

std::vector<GatewayView> list(state::App& app) {
  auto s = app.settings.read();
  std::vector<GatewayView> out;
  for (const auto& [id, gw] : s->provider_gateways) {
    GatewayView v{gw.id, gw.revision, gw.name, {}, gw.profiles};
    for (const auto& [client, provider_id] : gw.profiles) {
      auto p = s->local_providers.find(provider_id);
      // A profile whose provider is gone stays in profiles but gets no entry in clients, so the
      // two maps of a view can differ in size.
      if (p == s->local_providers.end()) continue;
      v.clients[client] = ClientConfig{p->second.base_url, p->second.model, p->second.api_format};
    }
    out.push_back(std::move(v));
  }
  return out;
}

Json list_json(const std::vector<GatewayView>& views) {
  Json a = Json::array();
  for (const auto& v : views) a.push_back(v.to_json());
  return a;
}

Result<void> remove(state::App& app, std::string_view id, std::string_view expected_revision) {
  auto held = app.config_lock.lock();
  Settings work = settings_copy(app);
  auto it = work.provider_gateways.find(std::string(id));
  if (it == work.provider_gateways.end()) return refusal("统一网关已移除，请刷新。");
  if (it->second.revision != expected_revision) return refusal("统一网关已变化，请刷新。");
  const auto profiles = it->second.profiles;
  // All members are checked before the first one is erased. An error from in_use stops the removal
  // too, since it does not show that the provider is unused.
  for (const auto& [client, provider_id] : profiles) {
    auto p = work.local_providers.find(provider_id);
    if (p == work.local_providers.end()) return refusal("统一网关记录不完整。");
    auto used = in_use(*app.vault, work, p->second);
    if (!used.ok()) return used.error();
    if (*used) return refusal("网关仍有客户端在使用，请先切换或恢复原配置。");
    // A route left naming a removed provider could no longer be applied.
    if (route_member(work, provider_id)) return refusal("服务商仍属于路由或聚合，请先移除成员。");
  }
  for (const auto& [client, provider_id] : profiles) {
    auto p = work.local_providers.find(provider_id);
    if (p == work.local_providers.end()) continue;  // a provider serving two clients
    // The handle is queued first because erase invalidates p.
    work.pending_local_credential_cleanup.push_back(p->second.vault_handle);
    work.local_providers.erase(p);
  }
  work.provider_gateways.erase(it);
  // Saved before it is published, so a failed save leaves the live settings with the gateway still
  // in them.
  if (auto r = work.save(); !r.ok()) return r.error();
  {
    auto s = app.settings.write();
    *s = std::move(work);
  }
  // This must follow the swap: cleanup_pending starts from the live settings, where the old
  // providers would still count as users of their keys.
  cleanup_pending(app);
  return {};
}

}  // namespace kovra_app::configuration::local_providers::gateways
