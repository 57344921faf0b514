// Secure transactions on a client whose configuration is spread over several
// files (up to 16), changed together or not at all. The marker, the
// secure-store entries and the committed record work as for one file
// (secure_transaction.h); the journal lists every file, and every check runs
// before the marker is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/transactions/client_lock.h"
#include "app/transactions/secure_transaction.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/store/vault.h"

namespace kovra_app::secure_client_transaction {

inline constexpr std::size_t kMaxMultiChanges = 16;

inline constexpr std::string_view kMultiCountMessage = "客户端配置事务文件数量无效。";
inline constexpr std::string_view kMultiUnfinishedMessage = "存在未完成的客户端配置事务。";
inline constexpr std::string_view kMultiRecordUnchangedMessage = "客户端配置事务编号未变化。";
inline constexpr std::string_view kMultiDuplicateMessage = "客户端配置事务包含重复目标。";
inline constexpr std::string_view kMultiJournalNotStoredMessage =
    "无法安全保存客户端配置恢复记录。";
inline constexpr std::string_view kMultiUnknownLabelMessage = "未知客户端配置目标。";
inline constexpr std::string_view kMultiMarkerMissingMessage = "客户端恢复标记缺失，已保留现场。";
inline constexpr std::string_view kMultiDamagedJournalMessage = "客户端恢复记录损坏，已保留现场。";
inline constexpr std::string_view kMultiJournalCountMessage = "客户端恢复记录数量无效。";
inline constexpr std::string_view kMultiPathChangedMessage =
    "客户端恢复路径无效或已变化，已保留现场。";
inline constexpr std::string_view kMultiEditedBeforeRecoveryMessage =
    "客户端配置在恢复前被外部修改，已保留现场。";
inline constexpr std::string_view kMultiEditedDuringRecoveryMessage =
    "客户端配置在恢复期间被外部修改，已保留恢复记录。";

// One file of a multi-file commit.
struct MultiChange {
  std::string label;                  // the caller's name for the file
  std::filesystem::path path;         // absolute
  std::optional<std::string> before;  // what the caller planned against; nullopt: no file
  std::optional<std::string> after;   // what to write; nullopt: remove the file
  // The permission bits `after` is written with; nullopt: 0600, for content
  // that holds a key.
  std::optional<std::uint32_t> mode = std::nullopt;
};

// One file in the journal, keys in this order.
struct MultiEntry {
  std::string label;
  std::string path_digest;
  std::optional<std::string> before;
  std::optional<std::string> after;
  // The bits the file had while it held `before`, which a rollback gives
  // back; absent for 0600 and in journals written before they were kept.
  std::optional<std::uint32_t> before_mode = std::nullopt;

  bool operator==(const MultiEntry&) const = default;
};

// The journal entry, compact JSON with the keys in this order.
struct MultiJournal {
  std::string transaction;
  std::string committed_digest;  // SHA-256 (lower-case hex) of the new committed record
  std::vector<MultiEntry> changes;

  bool operator==(const MultiJournal&) const = default;
};

// Writes every change and stores `committed_record` under `committed_name`,
// as one unit, under the held `lock`. No two changes may share a label or a
// file. After the commit proper a recovery pass runs, which puts back every
// file already written when the commit failed; its error, if any, wins.
Result<void> commit_many_marked(const ProcessLock& lock, std::string_view owner,
                                std::string_view transaction, const kovra_core::vault::Vault& vault,
                                std::string_view journal_name, std::string_view committed_name,
                                std::vector<MultiChange> changes,
                                std::string_view committed_record);

// Finishes or undoes the owner's interrupted multi-file transaction and
// removes the marker. `resolver` is asked once per journal entry, in order.
Result<void> recover_many_marked(const ProcessLock& lock, std::string_view owner,
                                 const kovra_core::vault::Vault& vault,
                                 std::string_view journal_name, std::string_view committed_name,
                                 const Resolver& resolver);

// Puts `before` back when the file at `path` holds `after`; leaves a file
// that holds `before`; refuses anything else.
Result<void> rollback_multi_entry(const MultiEntry& entry, const std::filesystem::path& path);

}  // namespace kovra_app::secure_client_transaction

template <>
struct kovra_core::json::Codec<kovra_app::secure_client_transaction::MultiEntry> {
  static Result<kovra_app::secure_client_transaction::MultiEntry> read(const Node& n);
  static Json write(const kovra_app::secure_client_transaction::MultiEntry& v);
};

template <>
struct kovra_core::json::Codec<kovra_app::secure_client_transaction::MultiJournal> {
  static Result<kovra_app::secure_client_transaction::MultiJournal> read(const Node& n);
  static Json write(const kovra_app::secure_client_transaction::MultiJournal& v);
};
