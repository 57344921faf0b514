// The automatic key of an account and set of tools: found, or created on
// the platform exactly once, even when an earlier attempt crashed or lost
// the platform's answer. A journal entry in the secure store is written
// before the create request and advanced after the answer:
//
//   (absent) -> "pending:<name>" -> "<id>" -> "ready:<id>"
//
// and an unconfirmed creation is never repeated by itself. The credential
// choice for connecting tools in one step sits on top of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "app/accounts/account.h"
#include "core/error.h"
#include "core/store/settings_records.h"

namespace kovra_app {

inline constexpr std::string_view kAutoKeyJournalPrefix = "assistant-auto-key-v2-";
inline constexpr std::string_view kLegacyAutoKeyJournalPrefix = "assistant-auto-key-v1-";
inline constexpr std::string_view kAutoKeyBaseName = "Kovra Auto";
inline constexpr std::string_view kAutoKeyGroup = "auto";
inline constexpr std::string_view kAutoPagingMessage =
    "密钥列表分页不完整，已停止自动创建，请刷新后重试。";

// "assistant-auto-key-v2-" + sha256 of [[issuer, subject|null], sorted unique tools].
kovra_core::Result<std::string> auto_key_journal(const AccountIdentity& identity,
                                                 const std::vector<std::string>& tools);
// "assistant-auto-key-v1-" + sha256 of [issuer, subject|null]; read only.
kovra_core::Result<std::string> legacy_auto_key_journal(const AccountIdentity& identity);
// "Kovra Auto", else "Kovra Auto #2", "#3", … not yet taken by any key
// (names compared trimmed and ASCII lower-cased).
std::string next_auto_key_name(const std::vector<kovra_api::types::UserKey>& keys);
// Group "auto", or a JSON array holding exactly the one string "auto".
bool has_auto_group(const kovra_api::types::UserKey& key);
// Whether a failed create request was definitely refused, so that no key
// can exist: a plain platform refusal with one of the listed statuses.
bool rejected_key_creation(const kovra_core::KovraError& error);

// The caller holds the configuration lock.
kovra_core::Result<kovra_api::types::UserKey> get_or_create_auto_key_locked(
    const AccountContext& ctx, const std::vector<std::string>& tools);

// ---- Credential for connecting tools in one step ------------------------------

struct AutoCredential {
  kovra_core::settings::CredentialRef credential_ref;
  std::optional<kovra_api::types::UserKey> key;
};

// The key the tools were configured with, if they agree; else the default
// key of this account; else the automatic key. The caller holds the
// configuration lock.
kovra_core::Result<AutoCredential> auto_credential_for_tools_locked(
    const AccountContext& ctx, const std::vector<std::string>& tools);

}  // namespace kovra_app
