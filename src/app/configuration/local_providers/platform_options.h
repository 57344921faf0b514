// The rules of a provider bound to one of the platform's relay lines that
// need neither files nor the network: the model-list base of a line, the API
// address a provider may use on it, the advanced client options, the Claude
// options written into Claude Code's settings, a key's model limits, and the
// check that a secret is still the one the personal-key cache holds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "app/accounts/account.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/toml.h"
#include "core/store/provider_records.h"
#include "core/store/settings_records.h"

namespace kovra_app::configuration::local_providers::platform {

using kovra_core::Result;

// A model identifier the page may offer: 1 to 200 bytes, no control
// character (below U+0020, U+007F to U+009F).
bool valid_model_id(std::string_view id);
// With the key's limits on, `model` must equal one item of its
// comma-separated list, each item cut of Unicode white space at both ends;
// an empty or blank list allows nothing.
bool key_allows(const kovra_api::types::UserKey& key, std::string_view model);

// CONFIG_AMBIGUOUS "密钥已变化或缓存已过期，请重新获取模型。" unless the
// personal-key cache holds exactly `secret` for the credential.
Result<void> ensure_secret_current(const AccountContext& account,
                                   const kovra_core::settings::CredentialRef& credential,
                                   std::string_view secret);

// The API address a client is pointed at for a saved provider: for a
// platform provider saved without its line base, the checked default address
// of its base; otherwise its base URL as saved.
Result<std::string> effective_base(const kovra_core::settings::LocalProvider& provider);

namespace options {

// The base without its trailing "/" and then without every trailing "/v1".
std::string model_base(std::string_view base);
// The API address a provider may use on the line: the custom address when it
// stays on the line's origin and path prefix, else the line's default for
// the format ("/v1" for the OpenAI formats).
Result<std::string> endpoint(std::string_view line_base, std::string_view api_format,
                             const std::optional<std::string>& custom);
// The advanced options against the client and the chosen models.
Result<void> validate(std::string_view client, const kovra_core::settings::ProviderAdvanced& advanced,
                      const std::vector<std::string>& models);
// Writes the Claude model names (through `map`) into "env" and the
// permission mode into "permissions"."defaultMode" of a Claude Code
// settings document; absent options change nothing.
Result<void> apply_claude(kovra_core::json::Json& document,
                          const kovra_core::settings::ProviderAdvanced& advanced,
                          const std::function<std::string(const std::string&)>& map);

// Writes the present Codex options (and the review model, passed apart) into
// the root of a Codex config.toml and, when the root "profile" names one,
// into that profile's table; other content, comments and layout stay.
// CONFIG_AMBIGUOUS when the named profile is missing or not a table (the
// root may already hold the settings then: the caller drops the document).
Result<void> apply_codex(kovra_core::toml::Document& document,
                         const kovra_core::settings::ProviderAdvanced& advanced,
                         const std::optional<std::string>& review_model);

}  // namespace options
}  // namespace kovra_app::configuration::local_providers::platform
