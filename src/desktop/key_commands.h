// The account, key and credential-selection commands over the application
// object. Every platform request runs inside the account-guarded sequence:
// identity, access token, identity check, a copy of the API client, the
// request, and the identity checked again before the reply is used. Keys
// that reach the page are masked; a secret never does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/analytics.h"
#include "api/types.h"
#include "app/accounts/user_keys.h"
#include "app/state.h"
#include "core/store/settings_records.h"
#include "desktop/commands.h"
#include "desktop/desktop_services.h"
#include "desktop/settings_commands.h"

namespace kovra_desktop::keys {

using kovra_api::types::MintedKey;
using kovra_api::types::UserKey;
using kovra_app::state::App;
using kovra_core::settings::CredentialRef;

// The account context of the application object.
kovra_app::AccountContext context(App& app, const SaveSettings& save = {});

kovra_core::Result<kovra_app::AccountView> fetch_account(App& app);
kovra_core::Result<kovra_api::analytics::AccountAnalytics> fetch_account_analytics(
    App& app, const std::string& period, std::int32_t offset_minutes);
kovra_core::Result<std::map<std::string, kovra_api::types::GroupCatalog>> fetch_models(App& app);

kovra_core::Result<MintedKey> mint_key(App& app, const std::string& device_label,
                                       const std::optional<std::string>& group,
                                       const SaveSettings& save = {});
kovra_core::Result<std::vector<std::string>> adopt_key(App& app, const std::string& key,
                                                       const SaveSettings& save = {});
kovra_core::Result<std::vector<MintedKey>> list_keys(App& app);
kovra_core::Result<void> revoke_key(App& app, std::int64_t key_id, const SaveSettings& save = {});

kovra_core::Result<kovra_api::types::KeyOptions> user_key_options(App& app);
kovra_core::Result<kovra_api::types::UserKeyPage> list_user_keys(App& app,
                                                                 std::optional<std::int32_t> page,
                                                                 std::optional<std::int32_t> size);
kovra_core::Result<UserKey> get_user_key(App& app, std::int64_t key_id);
// Reveals the key under both locks, then writes the clipboard after they
// are released; the secret is never returned.
kovra_core::Result<void> copy_user_key(App& app, DesktopServices& services, std::int64_t key_id);
kovra_core::Result<UserKey> create_user_key(App& app,
                                            const kovra_api::types::UserKeyCreateRequest& req);
kovra_core::Result<UserKey> update_user_key(App& app,
                                            const kovra_api::types::UserKeyUpdateRequest& req,
                                            bool status_only, const SaveSettings& save = {});
kovra_core::Result<UserKey> select_user_key(App& app, std::int64_t key_id,
                                            const SaveSettings& save = {});
kovra_core::Result<void> delete_user_key(App& app, std::int64_t key_id,
                                         const SaveSettings& save = {});

kovra_core::Result<CredentialRef> default_credential_ref(App& app);
// Stores the reference for each tool ("claude" under "claude_code"); a
// failed save puts the earlier selection back.
kovra_core::Result<void> save_credential_selection(App& app,
                                                   const std::vector<std::string>& target_tools,
                                                   const CredentialRef& ref,
                                                   const SaveSettings& save = {});

}  // namespace kovra_desktop::keys

namespace kovra_desktop {

void register_key_commands(commands::CommandTable& table,
                           std::shared_ptr<kovra_app::state::App> app,
                           std::shared_ptr<DesktopServices> services,
                           const PageCommandOptions& options = {});

}  // namespace kovra_desktop
