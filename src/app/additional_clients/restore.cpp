#include <algorithm>

#include "app/additional_clients/page.h"
#include "app/additional_clients/rules.h"
#include "app/state.h"

namespace kovra_app::additional_clients {

using kovra_core::KovraError;
using kovra_core::SecretString;
using kovra_core::settings::Settings;

namespace {

Result<void> save(const Services& services, const Settings& settings) {
  if (services.save_settings) return services.save_settings(settings);
  return settings.save();
}

// Puts the client's own entries of `snapshot` back into the live settings
// and takes out the handle this restore queued; what other commands changed
// meanwhile stays.
void put_back(state::App& app, const std::string& key, const Settings& snapshot,
              const std::optional<std::string>& queued) {
  auto held = app.settings.write();
  auto restore = [&](auto& live, const auto& before) {
    if (auto it = before.find(key); it != before.end()) {
      live[key] = it->second;
    } else {
      live.erase(key);
    }
  };
  restore(held->agents, snapshot.agents);
  restore(held->configuration_keys, snapshot.configuration_keys);
  if (queued) {
    auto& queue = held->pending_local_credential_cleanup;
    auto it = std::find(queue.rbegin(), queue.rend(), *queued);
    if (it != queue.rend()) queue.erase(std::next(it).base());
  }
}

}  // namespace

Result<void> restore_client(const Services& services, state::App& app, std::string_view client) {
  auto held = app.config_lock.lock();
  return restore_client_locked(services, app, client);
}

Result<void> restore_client_locked(const Services& services, state::App& app, std::string_view client) {
  if (client == "antigravity") {
    if (!services.files.antigravity_ensure_no_conflicts) return failure(kClientUnavailableMessage);
    KOVRA_TRY(services.files.antigravity_ensure_no_conflicts());
  }
  const std::string key(client);
  const std::string record_entry = std::string(kOriginalEntryPrefix) + key;
  const std::optional<SecretString> text = KOVRA_TRY(app.vault->get(record_entry));
  if (!text) return failure(kNoOriginalMessage);
  Result<ConfigUndo> parsed = ConfigUndo::from_json(text->view());
  if (!parsed.ok()) return failure(kRecordInvalidMessage);
  const ConfigUndo record = std::move(*parsed);

  const Settings snapshot = *app.settings.read();
  const bool restored = KOVRA_TRY(record.is_restored());
  bool rolled_back = false;
  if (!restored) {
    if (auto back = record.rollback(); !back.ok()) return way_back_refusal(client, std::move(back).error());
    rolled_back = true;
  }

  std::optional<std::string> queued;
  Result<void> saved = [&]() -> Result<void> {
    auto live = app.settings.write();
    const std::string own_prefix = std::string(kToolCredentialPrefix) + key + "-";
    if (auto it = live->agents.find(key); it != live->agents.end() && it->second.applied_binding) {
      const std::string& handle = it->second.applied_binding->vault_handle;
      if (handle.starts_with(own_prefix)) {
        live->pending_local_credential_cleanup.push_back(handle);
        queued = handle;
      }
    }
    live->agents.erase(key);
    live->configuration_keys.erase(key);
    return save(services, *live);
  }();

  if (saved.ok()) {
    (void)app.vault->remove(record_entry);
    return {};
  }
  put_back(app, key, snapshot, queued);
  if (rolled_back && !record.reapply().ok()) return failure(kRestoreUncompensatedMessage);
  return saved;
}

Result<void> restore_client(state::App& app, std::string_view client) {
  return restore_client(installed_services(), app, client);
}

}  // namespace kovra_app::additional_clients
