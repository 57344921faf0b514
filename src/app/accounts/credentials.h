// Turning a CredentialRef into its key's secret at the moment the secret is
// needed, the secrets retained for minted and pasted keys, and the checks a
// reference passes before it is written into a tool.
//
// Roads by source: "user" goes to the personal-key cache in memory, then the
// keychain record, then a reveal from the platform, and never to "cli-key";
// "cli" and "external" go to the retained credential, then to "cli-key" when
// that is the very key the reference names; any other source goes to
// "cli-key" only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/types.h"
#include "app/accounts/account.h"
#include "core/error.h"
#include "core/store/secret.h"
#include "core/store/settings_records.h"

namespace kovra_app {

using kovra_core::settings::CredentialRef;

inline constexpr std::string_view kRetainedCredentialPrefix = "selected-credential-";
inline constexpr std::string_view kAcquiredCliPrefix = "acquired-cli-";
// The entries in which a tool's applied secret is kept ("tool-credential-"
// and "tool-credential-local-").
inline constexpr std::string_view kBindingSecretPrefix = "tool-credential-";

inline constexpr std::string_view kLocalCredentialLostMessage = "本地凭据已丢失，请重新选择";
inline constexpr std::string_view kDefaultChangedMessage = "默认凭据已改变，请重新选择并预览";

// ---- Retained tool credentials ----------------------------------------------

// 64 lower-case hexadecimal digits of the SHA-256 of the secret.
std::string credential_handle(std::string_view secret);
// The compact form of a reference: source, issuer, subject, id, local_handle.
kovra_core::Result<std::string> credential_ref_compact(const CredentialRef& ref);
// "selected-credential-" + sha256 of the compact reference.
kovra_core::Result<std::string> retained_credential_name(const CredentialRef& ref);
// Stores {"reference","secret"} under the reference with its handle set to
// the secret's, and returns that reference.
kovra_core::Result<CredentialRef> retain_cli_credential(const AccountContext& ctx,
                                                        CredentialRef ref,
                                                        std::string_view secret);
// The retained secret; nothing without a well-formed handle or a record;
// CONFIG_AMBIGUOUS when a record exists but does not read or does not fit.
kovra_core::Result<std::optional<kovra_core::SecretString>> retained_cli_secret(
    const AccountContext& ctx, const CredentialRef& ref);

// ---- Resolution ---------------------------------------------------------------

kovra_core::Result<kovra_core::SecretString> resolve_secret(const AccountContext& ctx,
                                                            const CredentialRef& ref);
// The reference still belongs to the signed-in account (issuer and subject).
kovra_core::Result<void> check_personal_cache_identity(const AccountContext& ctx,
                                                       const CredentialRef& ref);
// ... and the login epoch is still `epoch`.
kovra_core::Result<void> check_personal_cache_epoch(const AccountContext& ctx,
                                                    const CredentialRef& ref,
                                                    std::uint64_t epoch);

// ---- Metadata, default credential and selection ------------------------------

// The fingerprint a preview keeps and an apply compares: a personal key's
// policy fingerprint, or a minted or pasted key's handle ("" when none).
// With a non-empty model, a personal key's model limits must allow it.
kovra_core::Result<std::string> credential_metadata(const AccountContext& ctx,
                                                    const CredentialRef& ref,
                                                    std::string_view model);
// The default key for command-line tools as a reference.
kovra_core::Result<CredentialRef> default_credential_ref(const AccountContext& ctx);
// credential_metadata without a model, then resolve_secret.
kovra_core::Result<kovra_core::SecretString> resolve_probe_credential(const AccountContext& ctx,
                                                                      const CredentialRef& ref);
// Usability of a personal key, then its policy fingerprint.
kovra_core::Result<std::string> personal_policy(const kovra_api::types::UserKey& key,
                                                std::int64_t now);
// The secret kept for a tool's applied binding. Only entries named with the
// binding-secret prefix are read: a settings file naming any other entry
// ("cli-key", "oidc-session") is refused as a lost credential.
kovra_core::Result<kovra_core::SecretString> tool_secret(
    const AccountContext& ctx, const std::optional<kovra_core::settings::AppliedBinding>& binding);
kovra_core::Result<CredentialRef> selected_credential_ref(const std::optional<CredentialRef>& choice);

}  // namespace kovra_app
