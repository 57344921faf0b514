// Saved providers bound into the community command-line clients: one provider
// written into the client's configuration file, its state reported, and the
// file given back exactly as it was.
//
// The file's layout is the client writers' business (community_clients.h);
// this module keeps the record of what was written (in the secure store, never
// on disk), takes the locks, checks fingerprints and changes the file only
// through the secure client transaction, whose journal lets the next
// operation on the client finish or undo a change a crash cut short.
//
// Every operation except target() refuses the file-backed secure store, before
// any lock is taken. "dsh" spans several files and is served by
// community_dsh.h; each operation here hands that identifier over.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/additional_clients/zcode_lock.h"
#include "app/configuration/local_providers/binding_store.h"
#include "app/configuration/local_providers/local_providers.h"
#include "app/transactions/client_lock.h"
#include "core/error.h"
#include "core/store/provider_records.h"
#include "core/store/vault.h"

namespace kovra_app::configuration::local_providers::community {

using kovra_core::Result;
using kovra_core::settings::LocalProvider;
using kovra_core::vault::Vault;
using Text = std::optional<std::string>;

inline constexpr std::string_view kAppIdentifier = "com.kovrani.desktop";
inline constexpr std::string_view kAddedWarning = "供应商已添加，请在客户端中选择对应模型。";
inline constexpr std::string_view kFileStoreMessage = "系统凭据库不可用，无法安全保存客户端恢复记录。";
inline constexpr std::string_view kApplyStaleMessage = "客户端配置已变化，请刷新后重新切换。";
inline constexpr std::string_view kRestoreStaleMessage = "客户端配置已变化，请刷新后重试。";
inline constexpr std::string_view kPathMovedMessage = "客户端配置路径已变化，未覆盖原配置。";
inline constexpr std::string_view kNoRecordMessage = "未找到此客户端的恢复记录。";
inline constexpr std::string_view kBaseEncodingMessage = "客户端恢复记录编码无效。";
inline constexpr std::string_view kEncodingMessage = "客户端配置编码无效。";
inline constexpr std::string_view kLabelPathMessage = "客户端路径包含不支持的字符。";
inline constexpr std::string_view kDigestPathMessage = "客户端路径无效。";
inline constexpr std::string_view kZcodePathMessage = "ZCode 配置路径无效。";

// The locks held while one client is examined or changed: the cross-process
// lock of its file and, for ZCode, ZCode's own lock. Members are destroyed in
// reverse order, so the ZCode lock goes first.
struct ClientGuard {
  secure_client_transaction::ProcessLock process;
  std::optional<kovra_agents::additional_clients::zcode_lock::ZcodeLock> zcode;
};

// ---- public operations ----------------------------------------------------

// Fingerprint of the client's file as it is now (see digest()).
Result<std::string> fingerprint(const Vault& vault, std::string_view client);
// "saved", "changed", "pending", "active" or "registered".
Result<std::string> status(const Vault& vault, const LocalProvider& provider);
// Whether the client's binding belongs to `provider_id`.
Result<bool> uses(const Vault& vault, std::string_view client, std::string_view provider_id);
// Writes the provider (whose secret is `key`) into its client's file.
Result<ProviderSwitchResult> apply(const Vault& vault, const LocalProvider& provider,
                                   std::string_view key, std::string_view expected_fingerprint);
// Undoes the provider's binding in its client's file and clears the record.
Result<void> restore(const Vault& vault, const LocalProvider& provider,
                     std::string_view expected_fingerprint);
// The files a binding of the client touches. Takes no lock, reads no store.
Result<std::vector<std::string>> target(std::string_view client);

// ---- internals, shared with the DSH binding --------------------------------

// Takes the guard of the client; `wait_seconds` bounds the wait for the ZCode
// lock (the process lock never waits).
Result<ClientGuard> locked(std::string_view client, int wait_seconds);
// Finishes or undoes the client's interrupted transaction under `guard`.
Result<void> recover(const Vault& vault, std::string_view client, const std::filesystem::path& path,
                     const ClientGuard& guard);
// The secure-store entries of the client: (index, journal).
std::pair<std::string, std::string> keys(std::string_view client);
// "<client>:<sha256 of the path>".
Result<std::string> label(std::string_view client, const std::filesystem::path& path);
// SHA-256 of the compact JSON [client, path, contents or null].
Result<std::string> digest(std::string_view client, const std::filesystem::path& path,
                           const Text& contents);
// Whether a binding only adds a provider that the user still selects in the
// client (DSH counts as additive).
bool additive(std::string_view client);
// "com.kovrani.desktop:<client>", the owner of the client's transactions.
std::string owner(std::string_view client);
// Refuses while CodeBuddy's settings.json, beside `path`, selects `model`.
Result<void> check_codebuddy_selection(const std::filesystem::path& path,
                                       const std::optional<std::string>& model);

}  // namespace kovra_app::configuration::local_providers::community
