// Providers bound to the platform: one client's requests go to one of the
// site's relay lines with one of the signed-in user's personal keys. The
// save checks the request against the account, the line, the key's rights
// and the relay's model list before it stores the provider; the model list
// fills the page's picker; the drift check runs before a saved provider is
// used. Nothing is cached between operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/types.h"
#include "app/accounts/account.h"
#include "app/configuration/local_providers/local_providers.h"
#include "app/configuration/local_providers/platform_options.h"
#include "core/site/site.h"
#include "core/store/secret.h"

namespace kovra_app::configuration::local_providers::platform {

using kovra_core::settings::CredentialRef;
using kovra_core::settings::ProviderAdvanced;

// The argument "req" of save_platform_provider.
struct Request {
  std::optional<std::string> api_base_url;
  std::optional<std::string> api_format;
  ProviderAdvanced advanced;
  std::optional<std::string> id;
  std::optional<std::string> expected_revision;
  std::string agent;
  std::string name;
  std::string notes;
  CredentialRef credential;
  std::string line_id;
  std::vector<std::string> models;
  std::string default_model;
};

// What one operation may rely on once the account, site, line and key have
// passed; built anew for every operation, never stored.
struct Context {
  kovra_core::site::SiteConfig site;
  std::string line_base_url;
  kovra_core::SecretString secret;
  kovra_api::types::UserKey key;
  std::uint64_t login_epoch = 0;
};

// The account still signed in is the credential's, and the login epoch is
// still `epoch`; else "账户已变化，请重新选择密钥。".
Result<void> ensure_identity(state::App& app, const CredentialRef& credential,
                             std::uint64_t epoch);

// The personal key, its line and its secret, each checked.
Result<Context> context(state::App& app, const AccountContext& account,
                        const CredentialRef& credential, std::string_view line_id);

// The relay's model list at `relay`'s base, in the relay's order. A 401 for
// the secret the cache holds drops it from the cache (API_KEY_INVALID).
Result<std::vector<std::string>> relay_models(state::App& app, const AccountContext& account,
                                              const CredentialRef& credential,
                                              const kovra_api::client::ApiClient& relay,
                                              std::string_view secret, std::uint64_t epoch);

// The models the key may use on the line: sorted, without repeats.
Result<std::vector<std::string>> models_at(state::App& app, const AccountContext& account,
                                           const CredentialRef& credential,
                                           std::string_view line_id,
                                           const std::optional<std::string>& api_base_url,
                                           const std::optional<std::string>& api_format);

// Takes the configuration lock itself and holds it to the end.
Result<ProviderView> save(state::App& app, const AccountContext& account, const Request& request);

// Before a saved platform provider is used: the account, line, options, key
// entry and key rights it was saved with still hold. A provider of the
// user's own passes without a request. Takes no configuration lock.
Result<void> validate_saved(state::App& app, const AccountContext& account,
                            const LocalProvider& provider);

}  // namespace kovra_app::configuration::local_providers::platform

KOVRA_TABLE_CODEC(kovra_app::configuration::local_providers::platform::Request);
