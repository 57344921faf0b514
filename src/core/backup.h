// Copies of a file made beside it before the system changes it, so that the
// change can be undone exactly:
//   <name>.kovra-original              the pinned copy of the file from before
//                                      the first change a record covers;
//   <name>.kovra-backup-<stamp>[-N]    rolling copies, the newest 10 kept,
// where <stamp> is the local time as YYYYmmdd-HHMMSS-mmm and <name> the file's
// name (or "file" when that is not UTF-8). Copies are written atomically with
// mode 0600. A BackupRecord describes one copy; restore() puts it back after
// checking its digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/rfc3339.h"

namespace kovra_core::backup {

// SHA-256 as 64 lower-case hexadecimal digits.
using digest::sha256_hex;

inline constexpr std::string_view kHashMismatchMessage = "backup hash mismatch";
// Rolling copies kept per file.
inline constexpr std::size_t kRollingKept = 10;

struct BackupRecord {
  std::filesystem::path original;  // the file that was copied, as passed
  std::filesystem::path backup;    // the copy
  std::string sha256;              // sha256_hex of the copy's bytes
  std::string created_at;          // RFC 3339 local time; informative only
  bool pinned = false;
  // Whether the file existed when copied; when false the copy is empty and
  // restoring deletes the file. Records without the key read as true.
  bool original_exists = true;
  // The permission bits the file had when copied, which a restore gives it
  // back; absent for a missing file and in records written before they were
  // kept (such a restore leaves the file 0600).
  std::optional<std::uint32_t> mode;

  bool operator==(const BackupRecord&) const = default;
};

// The permission bits of the file at `path` (links followed), nullopt when
// it cannot be examined.
std::optional<std::uint32_t> permission_bits(const std::filesystem::path& path);

// Copies the file at `path` (empty content when it does not exist) and
// describes the copy; `original_exists` is whether the file exists now.
// Pinned: the pinned copy is (re)written with the file as it is now; callers
// take it once per record they keep. An earlier pinned copy with other bytes
// is first kept as a rolling copy, never overwritten; a pinned call does not
// prune. Rolling: a new copy, after which older rolling copies beyond the
// newest 10 are deleted (never the new one). A file that exists but cannot
// be read, or an earlier pinned copy that cannot be read, is an error, and
// nothing is written.
Result<BackupRecord> backup_file(const std::filesystem::path& path, bool pinned);

// Puts the copy back when its digest still matches `record.sha256` (compared
// as text), else fails with CONFIG_RESTORE_FAILED kHashMismatchMessage and
// changes nothing. A record of a missing original deletes the file instead.
// A restored file gets mode 0600. The copy itself stays.
Result<void> restore(const BackupRecord& record);

// Gives `record.original` the permission bits the record kept, for a caller
// that has just written the file back as a private file itself; nothing when
// the record kept none.
Result<void> restore_mode(const BackupRecord& record);
// The same for the file at `path` (where the recorded file lies now).
Result<void> restore_mode_at(const std::filesystem::path& path,
                             const std::optional<BackupRecord>& record);

// Where backup_file keeps the pinned copy of `path`.
std::filesystem::path pinned_copy_path(const std::filesystem::path& path);

// The rolling copies kept beside `path`, oldest first (by name).
std::vector<std::filesystem::path> rolling_copies(const std::filesystem::path& path);

// Deletes the oldest rolling copies of `path` (by name) until 10 remain.
// `keep`, when given, names a copy that is never deleted and still counts.
// Failed deletions are ignored.
Result<void> prune_rolling(const std::filesystem::path& path,
                           const std::filesystem::path& keep = {});

// The time backup_file stamps copies and records with. For tests.
using ClockFn = std::function<rfc3339::TimePoint()>;
class ScopedClock {
 public:
  explicit ScopedClock(ClockFn now);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  ClockFn previous_;
};

}  // namespace kovra_core::backup

// Written as an object with all six keys in field order; read from an object
// or from an array of the fields in order (5 or 6 elements).
template <>
struct kovra_core::json::Codec<kovra_core::backup::BackupRecord> {
  static Result<kovra_core::backup::BackupRecord> read(const Node& n);
  static Json write(const kovra_core::backup::BackupRecord& v);
};
