// Secure transactions on one client file: the file and the caller's committed
// record in the secure store change together, even across a crash, while the
// file may be shared with other programs.
//
// Under the file's ProcessLock a commit writes the pending marker, keeps a
// journal with the old and new content in the secure store (not beside the
// file), writes the file, stores the new committed record, and then runs a
// recovery pass that confirms the result or puts the old content back. The
// same recovery, run on its own by the next holder of the lock, finishes or
// undoes a transaction interrupted by a crash. A file changed by someone else
// in between is never overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/transactions/client_files.h"
#include "app/transactions/client_lock.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/store/vault.h"

namespace kovra_app::secure_client_transaction {

inline constexpr std::string_view kRecordUnchangedMessage =
    "客户端配置事务编号未变化，已停止写入。";
inline constexpr std::string_view kClientChangedMessage = "客户端配置已变化，请重新加载。";
inline constexpr std::string_view kJournalNotStoredMessage =
    "无法安全保存客户端配置恢复记录，未更改客户端。";
inline constexpr std::string_view kOwnLabelMismatchMessage = "客户端恢复路径不匹配。";
inline constexpr std::string_view kMarkerMissingMessage =
    "客户端恢复标记缺失，已保留原文件和恢复记录。";
inline constexpr std::string_view kDamagedJournalMessage = "客户端配置恢复记录损坏，已保留现场。";
inline constexpr std::string_view kMarkerMismatchMessage =
    "客户端恢复标记与记录不匹配，已保留现场。";
inline constexpr std::string_view kPathChangedMessage = "客户端配置路径已变化，恢复记录已保留。";
inline constexpr std::string_view kEditedBeforeRecoveryMessage =
    "客户端配置在恢复前被外部修改，已保留原文件和恢复记录。";
// What the resolver built from one expected label and path refuses with.
inline constexpr std::string_view kClientPathChangedMessage = "客户端路径已变化，恢复记录已保留。";

// The journal entry, compact JSON with the keys in this order.
struct Journal {
  std::string label;                  // the caller's name for the file, given back to its resolver
  std::string path_digest;            // path_digest() of the file's path
  std::optional<std::string> before;  // nullopt: the file did not exist
  std::optional<std::string> after;   // nullopt: the transaction removes the file
  std::string committed_digest;       // SHA-256 (lower-case hex) of the new committed record
  // Always written; a journal without it never matches a marker.
  std::optional<std::string> transaction;
  // The bits the file had while it held `before`, which a rollback gives
  // back; absent for 0600 and in journals written before they were kept.
  std::optional<std::uint32_t> before_mode = std::nullopt;

  bool operator==(const Journal&) const = default;
};

// Maps a journal's label back to the absolute path of its client file, or
// fails, which ends the recovery with that error and changes nothing.
using Resolver = std::function<Result<std::filesystem::path>(std::string_view label)>;

// Writes `after` (nullopt: removes the file) at `path` and stores
// `committed_record` under `committed_name`, as one unit. `before` is the
// content the caller planned against. The caller holds `lock` for the file
// throughout; `owner` names the caller in the pending marker and
// `transaction` (a fresh identifier) the transaction. After the commit proper
// a recovery pass runs; its error, if any, wins over the commit's.
// `after_mode` is the permission bits `after` is written with (nullopt: 0600,
// for content that holds a key).
Result<void> commit_marked(const ProcessLock& lock, std::string_view owner,
                           std::string_view transaction, const kovra_core::vault::Vault& vault,
                           std::string_view journal_name, std::string_view committed_name,
                           std::string_view label, const std::filesystem::path& path,
                           const std::optional<std::string>& before,
                           const std::optional<std::string>& after,
                           std::string_view committed_record,
                           std::optional<std::uint32_t> after_mode = std::nullopt);

// Finishes or undoes the owner's interrupted transaction on the locked file,
// and removes the owner's marker. On failure the marker stays, and the
// journal too unless it was already deleted.
Result<void> recover_marked(const ProcessLock& lock, std::string_view owner,
                            const kovra_core::vault::Vault& vault, std::string_view journal_name,
                            std::string_view committed_name, const Resolver& resolver);

// recover_marked() with a resolver that knows one label, `label`, and gives
// `path` for it; any other label is kClientPathChangedMessage.
Result<void> recover_marked(const ProcessLock& lock, std::string_view owner,
                            const kovra_core::vault::Vault& vault, std::string_view journal_name,
                            std::string_view committed_name, std::string_view label,
                            const std::filesystem::path& path);

}  // namespace kovra_app::secure_client_transaction

template <>
struct kovra_core::json::Codec<kovra_app::secure_client_transaction::Journal> {
  static Result<kovra_app::secure_client_transaction::Journal> read(const Node& n);
  static Json write(const kovra_app::secure_client_transaction::Journal& v);
};
