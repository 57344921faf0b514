// Local file transactions: a group of up to 16 client files (configuration
// files of other programs) changed together with one file of the
// application's own, the store, in which the calling library remembers what
// it wrote.
//
// Before any client file is touched a journal with every file's old and new
// content is written beside the store ("bindings.json" gives
// "bindings.transaction.json"); the store is written last. An interrupted
// transaction is completed or rolled back by recover(), which each store's
// loader runs before it reads the store, never in the background. A client
// file changed by someone else meanwhile is never overwritten.
//
// The module takes no lock: each store's owner serialises its transactions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_app::local_transaction {

using kovra_core::Result;

inline constexpr std::size_t kMaxChanges = 16;
// Largest client file, store or journal read or written (inclusive).
inline constexpr std::size_t kMaxFileBytes = 128 * 1024 * 1024;

inline constexpr std::string_view kChangeCountMessage = "配置事务文件数量无效。";
inline constexpr std::string_view kDuplicateTargetMessage = "配置事务包含重复目标。";
inline constexpr std::string_view kClientChangedMessage = "客户端文件已变化，请刷新后再操作。";
inline constexpr std::string_view kPendingJournalMessage = "存在待恢复的配置事务，请刷新后重试。";
inline constexpr std::string_view kJournalTooLargeMessage = "配置恢复记录超出大小限制。";
inline constexpr std::string_view kUnsupportedFileMessage =
    "配置恢复需要普通文件且文件不能超过 128 MiB，已保留现场。";
inline constexpr std::string_view kFileGrewMessage = "配置恢复文件超出大小限制。";
inline constexpr std::string_view kNotUtf8Message = "配置恢复文件不是 UTF-8。";
inline constexpr std::string_view kUnknownTargetMessage = "未知配置目标。";
inline constexpr std::string_view kExternalChangeMessage =
    "配置事务未完成且客户端文件已被外部修改。已保留恢复记录，未覆盖文件。";
// What recover() adds to kExternalChangeMessage: the journal, the copies of
// the edited files' earlier content (written beside the journal when it
// refuses), and the two ways on, which settle() offers.
inline constexpr std::string_view kPendingJournalWhere = "恢复记录：";
inline constexpr std::string_view kEarlierCopiesWhere = "；修改前内容的副本：";
inline constexpr std::string_view kNoEarlierFile = "；修改前没有此文件";
inline constexpr std::string_view kSettleAdvice =
    "。可保留当前文件并移开恢复记录，或放回修改前的内容。";
inline constexpr std::string_view kRollbackFailedPrefix = "配置保存失败，回滚尚未完成：";
inline constexpr std::string_view kRollbackFailedSuffix = "。恢复记录已保留。";
inline constexpr std::string_view kDamagedJournalMessage = "配置恢复记录损坏，已保留现场。";
// What follows kDamagedJournalMessage at start-up, around the journal's path:
// where the record is and what the user can do with it.
inline constexpr std::string_view kDamagedJournalWhere = "记录文件：";
inline constexpr std::string_view kDamagedJournalAdvice =
    "。它记有中断前的配置内容；可将它移到别处保存后重新启动，需要时据此手动恢复。";
inline constexpr std::string_view kJournalCountMessage = "配置恢复记录数量无效。";

// One client file of a commit.
struct FileChange {
  std::string client;  // the caller's name for it, resolved again at recovery
  std::filesystem::path path;
  std::optional<std::string> before;  // what the file holds now; nullopt: it does not exist
  std::optional<std::string> after;   // what to write; nullopt: remove the file
  // The permission bits `after` is written with; nullopt: 0600, for content
  // that holds what this system wrote.
  std::optional<std::uint32_t> mode = std::nullopt;
};

// One client file in the journal: its name, not its path.
struct Change {
  std::string client;
  std::optional<std::string> before;
  std::optional<std::string> after;
  // The bits `after` is written with and those the file had when it held
  // `before`, which a rollback gives back; nullopt (and in journals written
  // before they were kept): 0600.
  std::optional<std::uint32_t> mode = std::nullopt;
  std::optional<std::uint32_t> before_mode = std::nullopt;

  bool operator==(const Change&) const = default;
};

// The journal beside the store, compact JSON with the keys in this order.
struct Journal {
  std::vector<Change> changes;
  std::string store_digest;  // SHA-256 (lower-case hex) of the new store content
  // SHA-256 of the store as it was before the commit; left out when there was
  // no store or it could not be read. When it equals store_digest, a store
  // matching store_digest does not show that the commit finished (the commit
  // kept the store as it was), and recovery decides by the client files.
  // Journals without it are recovered by the store digest alone.
  std::optional<std::string> previous_store_digest;

  bool operator==(const Journal&) const = default;
};

// Maps a client name to the path of its file, or fails for a name it does
// not know. Supplied by the store's owner; must give the same path at commit
// and at recovery.
using Resolver = std::function<Result<std::filesystem::path>(std::string_view client)>;

// The store's path with its extension replaced by "transaction.json"
// ("settings.json" gives "settings.transaction.json", "store" gives
// "store.transaction.json").
std::filesystem::path journal_path(const std::filesystem::path& store_path);

// The content of a client file, store or journal, nullopt when nothing is at
// the path. Only a regular file (not a link to one) of at most kMaxFileBytes
// holding UTF-8 is read.
Result<std::optional<std::string>> read(const std::filesystem::path& path);

// Replaces the file atomically (mode 0600 unless `mode` is given, missing
// folders created) or, for nullopt, removes it (already missing is success).
// The target must pass read() first, so a link, folder or oversized file is
// never touched.
Result<void> write(const std::filesystem::path& path, const std::optional<std::string>& content,
                   std::optional<std::uint32_t> mode = std::nullopt);

// commit_many() with one change.
Result<void> commit(const std::filesystem::path& store_path, std::string client,
                    std::filesystem::path path, std::optional<std::string> before,
                    std::optional<std::string> after, std::string_view store_bytes);

// Checks every file against its `before` (noting its permission bits for a
// rollback), writes the journal, writes every
// client file in order and then `store_bytes` to the store, and removes the
// journal. A failure after the journal was written rolls the client files
// back; if that rollback fails too, the journal is kept for recover().
Result<void> commit_many(const std::filesystem::path& store_path, std::vector<FileChange> changes,
                         std::string_view store_bytes);

// Completes or rolls back the transaction left by an interrupted commit, if
// any. On failure the journal stays and the caller's load should fail.
Result<void> recover(const std::filesystem::path& store_path, const Resolver& resolver);

// The ways on from a journal that recover() refuses because a client file
// was edited since the interrupted commit.
enum class Settle {
  // Edited files stay as they are; files still holding `after` get `before`.
  keep_current,
  // Every file gets `before` back; an edited file's text is kept first, in
  // the folder of the journal under the name the journal is set aside with.
  put_back,
};

// The copy of change `index`'s (from 0) `before` that a refused recovery
// leaves beside the journal: "servers.json" and a change of "config.toml"
// give "servers.transaction.before-1-config.toml".
std::filesystem::path earlier_copy_path(const std::filesystem::path& store_path, std::size_t index,
                                        const std::filesystem::path& client_file);

// Settles the interrupted transaction of the store as `how` says, then sets
// its journal aside: it is renamed "<store>.transaction.set-aside-<n>.json"
// (the first free n from 1) and the copies of earlier content go with it
// ("<store>.transaction.set-aside-<n>.before-1-config.toml"). Returns the
// set-aside journal, or nullopt when there was no journal or recover()
// completed it on its own (no file edited since). The journal's own
// refusals (damaged, a label that no longer resolves) are recover()'s.
Result<std::optional<std::filesystem::path>> settle(const std::filesystem::path& store_path,
                                                    const Resolver& resolver, Settle how);

// Puts `before` back into every file that holds `after`, after checking that
// each file holds one of the two; a file changed by someone else stops the
// whole rollback before anything is written.
Result<void> rollback(const std::vector<Change>& changes, const Resolver& resolver);

}  // namespace kovra_app::local_transaction

template <>
struct kovra_core::json::Codec<kovra_app::local_transaction::Change> {
  static Result<kovra_app::local_transaction::Change> read(const Node& n);
  static Json write(const kovra_app::local_transaction::Change& v);
};

template <>
struct kovra_core::json::Codec<kovra_app::local_transaction::Journal> {
  static Result<kovra_app::local_transaction::Journal> read(const Node& n);
  static Json write(const kovra_app::local_transaction::Journal& v);
};
