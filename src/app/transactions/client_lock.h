// The cross-process lock of one client file, and its pending marker.
//
// Every copy of the assistant (whatever its application identifier) locks a
// client file through the same file, "<digest>.lock" in the folder
// ".kovra-shared-provider-locks" of the user's home, with an exclusive
// flock() taken without waiting. Beside it "<digest>.pending" names the owner
// and the transaction while one is under way; it outlives a crash, so the next
// holder sees an interrupted transaction and must finish or undo it first.
//
// The digest is SHA-256 of the lower-cased canonical path of the client file.
// Lower-casing matches the case-insensitive disks of other platforms; on a
// case-sensitive disk two files that differ only in case therefore share one
// lock and one marker, which at worst makes one wait for the other or reports
// the other's marker.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/transactions/client_files.h"
#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_app::secure_client_transaction {

inline constexpr std::string_view kLockFolder = ".kovra-shared-provider-locks";

inline constexpr std::string_view kInvalidClientPathMessage = "客户端路径无效。";
inline constexpr std::string_view kInvalidLockFileMessage = "客户端锁文件无效。";
inline constexpr std::string_view kLockBusyMessage = "另一个助手正在更改客户端配置，请稍后重试。";
inline constexpr std::string_view kDamagedMarkerMessage = "客户端恢复标记损坏，已保留现场。";
inline constexpr std::string_view kForeignMarkerMessage =
    "另一个版本的助手存在未完成的客户端配置，请先打开原助手完成恢复。";
inline constexpr std::string_view kUnfinishedTransactionMessage =
    "存在未完成的客户端配置事务，请先恢复。";

// The pending marker's content: compact JSON {"owner","transaction"}.
struct Marker {
  std::string owner;
  std::string transaction;

  bool operator==(const Marker&) const = default;
};

// SHA-256 (lower-case hex) of the lower-cased canonical path of the client
// file at `path`: the nearest existing directory above it with every link
// resolved, followed by the names that do not exist yet.
Result<std::string> lock_digest(const std::filesystem::path& path);

class ProcessLock {
 public:
  // Takes the lock of the client file at `path` (absolute), which, like the
  // directories above it, must pass the safe-read rules. Never waits: a lock
  // held elsewhere, also by another ProcessLock of this process, is
  // kLockBusyMessage.
  static Result<ProcessLock> acquire(const std::filesystem::path& path);

  // The marker of the transaction under way, nullopt when there is none. A
  // damaged marker or one of another owner is an error and is left alone.
  Result<std::optional<Marker>> check_owner(std::string_view owner) const;
  // Records that `owner` starts `transaction`; refused while any marker exists.
  Result<void> begin(std::string_view owner, std::string_view transaction) const;
  // Removes the owner's marker; no marker is success.
  Result<void> finish(std::string_view owner) const;

  const std::filesystem::path& lock_path() const { return lock_path_; }
  const std::filesystem::path& marker_path() const { return marker_path_; }

  ProcessLock(ProcessLock&&) noexcept = default;
  ProcessLock& operator=(ProcessLock&&) noexcept;
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;
  // Unlocks (ignoring a failure) and closes the lock file; the lock file and
  // the marker stay on disk.
  ~ProcessLock();

 private:
  ProcessLock(detail::Fd file, std::filesystem::path lock_path, std::filesystem::path marker_path);
  void release();

  detail::Fd file_;
  std::filesystem::path lock_path_;
  std::filesystem::path marker_path_;
};

}  // namespace kovra_app::secure_client_transaction

template <>
struct kovra_core::json::Codec<kovra_app::secure_client_transaction::Marker> {
  static Result<kovra_app::secure_client_transaction::Marker> read(const Node& n);
  static Json write(const kovra_app::secure_client_transaction::Marker& v);
};
