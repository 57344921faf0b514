// The read side of the application object: the page's snapshot and the two
// queries other commands ask before they plan anything.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "agents/manifest.h"
#include "api/desktop_config.h"
#include "app/state.h"
#include "auth/session.h"

namespace kovra_app::state {

namespace {

using kovra_core::ErrorCode;

constexpr std::string_view kBackendChangedMessage =
    "desktop configuration backend has changed; refresh it first";

bool has_scope(const std::vector<std::string>& scopes, std::string_view scope) {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

// The one provider table named among the prior values of Codex's
// config.toml entry ("model_providers.<id>"); none when there are several.
std::optional<std::string> recorded_codex_provider(const kovra_agents::manifest::Manifest& m) {
  // The prefix ends in a dot, so a key such as "model_providers.acme" gives "acme", while a plain
  // "model_provider" key is passed over.
  constexpr std::string_view kPrefix = "model_providers.";
  auto entry = m.files.find(std::string(kovra_agents::manifest::kCodexConfig));
  if (entry == m.files.end() || !entry->second.prior_values.is_object()) return std::nullopt;
  std::optional<std::string> found;
  // Matches are counted instead of stopping at the first, because with two tables nothing here
  // tells which one belongs to the connection.
  int named = 0;
  for (const auto& item : entry->second.prior_values.items()) {
    if (!std::string_view(item.key()).starts_with(kPrefix)) continue;
    ++named;
    found = item.key().substr(kPrefix.size());
  }
  // The count is tested first: with no match `found` holds nothing and must not be dereferenced. A
  // bare "model_providers." key counts as one match but leaves an empty id, which is refused too.
  if (named != 1 || found->empty()) return std::nullopt;
  return found;
}

}  // namespace

// Each shared value is copied out in its own statement, so no two are held together and the parts
// may come from slightly different moments. Failures never reach the caller: an unreadable vault
// entry or a bad endpoint shows up as a reduced snapshot.
Snapshot App::snapshot() const {
  Snapshot out;
  out.settings = *settings.read();

  // A refresh may hold the state across its request: the status it last
  // published is used then, never a wait.
  dc::DesktopConfigStatus status;
  if (auto state = desktop_config.try_lock()) {
    status = (*state)->status();
  } else {
    status = *desktop_config_status.read();
  }
  auto endpoint = kovra_api::desktop_config::endpoint(out.settings.issuer);
  // The endpoint comes from the issuer copied above, so the status always matches the settings in
  // the same snapshot. After an issuer change the old backend's configuration and times are
  // dropped, and an issuer that gives no endpoint leaves `backend_url` empty.
  if (!endpoint.ok() || *endpoint != status.backend_url) {
    status = dc::DesktopConfigStatus{
        .backend_url = endpoint.ok() ? *endpoint : std::string(),
        .status = std::string(dc::kStatusUnavailable),
        .current = std::nullopt,
        .fetched_at = std::nullopt,
        .checked_at = std::nullopt,
        .error =
            KovraError(ErrorCode::DesktopConfigUnavailable, std::string(kBackendChangedMessage)),
    };
  }
  out.desktop_config = std::move(status);

  std::optional<kovra_auth::session::Session> session;
  // A vault error, a missing entry and an entry that does not parse all end the same way:
  // `session` stays empty and the page shows a signed-out user.
  if (auto entry = vault->get(kSessionEntry); entry.ok() && *entry) {
    if (auto parsed = kovra_auth::session::parse_session((*entry)->view()); parsed.ok()) {
      session = std::move(*parsed);
    }
  }
  const std::optional<kovra_api::discovery::Discovery> discovery = *discovery_cache.read();

  out.version = app_version();
  out.signed_in = session.has_value();
  if (session) {
    out.username = session->username;
    out.account_subject = session->sub;
    out.display_name = session->display_name;
    out.user_key_read_available = has_scope(session->scopes, "keys.read");
    out.user_key_write_available = has_scope(session->scopes, "keys.write");
  }
  out.vault_backend = std::string(vault->backend_name());
  // Only the presence of the key is recorded; its value never enters the snapshot.
  if (auto key = vault->get(kCliKeyEntry); key.ok() && *key) out.has_cli_key = true;
  out.key_minting_available = discovery && discovery->supports_key_minting();
  out.site = *site.read();
  if (damaged_store_) out.damaged_records.push_back(*damaged_store_);
  if (damaged_records_) {
    // The callback's result is appended after the store's own record, and anything but an array is
    // ignored.
    kovra_core::json::Json more = damaged_records_();
    if (more.is_array()) {
      for (auto& record : more) out.damaged_records.push_back(std::move(record));
    }
  }
  return out;
}

// Sources are tried from most to least specific: the applied binding, the manifest, the built-in
// id, then the current site. A manifest that fails to load returns its error at once, without
// trying the last two.
Result<std::string> App::configured_codex_provider_id() const {
  std::optional<kovra_core::settings::AgentState> codex;
  {
    // The inner block releases the settings before the manifest is loaded.
    auto held = settings.read();
    if (auto it = held->agents.find("codex"); it != held->agents.end()) codex = it->second;
  }
  if (codex && codex->applied_binding && codex->applied_binding->codex_provider_id) {
    return *codex->applied_binding->codex_provider_id;
  }
  // The provider table whose earlier state the connection recorded.
  const auto manifest = KOVRA_TRY(kovra_agents::manifest::Manifest::load());
  if (auto provider = recorded_codex_provider(manifest)) return *provider;
  // An existing connection with no recorded id gets the built-in one, so a different id in the
  // current site does not change the answer for it.
  if (codex && (codex->applied_binding || codex->connected)) {
    return SiteConfig::builtin().codex_provider_id;
  }
  return site.read()->codex_provider_id;
}

}  // namespace kovra_app::state

namespace kovra_core::json {

Json Codec<kovra_app::state::Snapshot>::write(const kovra_app::state::Snapshot& v) {
  // An absent string is written as null, so its key is always present and differs from an empty
  // string.
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json out = Json::object();
  out["version"] = v.version;
  out["settings"] = json::write(v.settings);
  out["signed_in"] = v.signed_in;
  out["username"] = opt(v.username);
  out["account_subject"] = opt(v.account_subject);
  out["display_name"] = opt(v.display_name);
  out["vault_backend"] = v.vault_backend;
  out["has_cli_key"] = v.has_cli_key;
  out["key_minting_available"] = v.key_minting_available;
  out["user_key_read_available"] = v.user_key_read_available;
  out["user_key_write_available"] = v.user_key_write_available;
  out["site"] = json::write(v.site);
  out["desktop_config"] = json::write(v.desktop_config);
  out["damaged_records"] = v.damaged_records;
  return out;
}

}  // namespace kovra_core::json
