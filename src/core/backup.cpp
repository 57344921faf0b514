#include "core/backup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "core/atomic.h"
#include "core/encoding.h"

namespace kovra_core::backup {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPinnedSuffix = ".kovra-original";
constexpr std::string_view kRollingInfix = ".kovra-backup-";

std::mutex g_clock_mutex;
ClockFn g_clock;  // empty: the real clock

rfc3339::TimePoint now() {
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    if (g_clock) return g_clock();
  }
  return rfc3339::now();
}

// "%Y%m%d-%H%M%S-%3f" in local time, milliseconds truncated.
std::string rolling_stamp(rfc3339::TimePoint t) {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t sub = ns % 1000000000;
  if (sub < 0) {
    secs -= 1;
    sub += 1000000000;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d-%03d", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                              static_cast<int>(sub / 1000000));
  return std::string(buf, static_cast<std::size_t>(n));
}

// Exists as the copies' names are judged: metadata readable, links followed.
bool name_taken(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The whole file, with a missing one reported as the I/O error it is.
Result<std::string> read_existing(const fs::path& p) {
  auto bytes = KOVRA_TRY(atomic::read_optional(p));
  if (!bytes) return KovraError::io(ENOENT);
  return std::move(*bytes);
}

BackupRecord make_record(const fs::path& original, const fs::path& copy, std::string_view bytes,
                         bool pinned, bool original_exists) {
  return BackupRecord{original, copy,           sha256_hex(bytes),
                      rfc3339::format_local(now()), pinned,
                      original_exists, original_exists ? permission_bits(original) : std::nullopt};
}

// Writes `content` under a free rolling name of the file `name` in `dir`.
Result<fs::path> write_rolling(const fs::path& dir, const std::string& name,
                               std::string_view content) {
  const std::string base = std::string(name).append(kRollingInfix).append(rolling_stamp(now()));
  fs::path target = dir / base;
  for (std::uint64_t counter = 1; name_taken(target); ++counter) {
    target = dir / std::string(base).append("-").append(std::to_string(counter));
  }
  KOVRA_TRY(atomic::write_atomic(target, content, /*private_file=*/true));
  return target;
}

}  // namespace

std::optional<std::uint32_t> permission_bits(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_mode & 07777);
}

ScopedClock::ScopedClock(ClockFn now) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  previous_ = std::exchange(g_clock, std::move(now));
}

ScopedClock::~ScopedClock() {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_clock = std::move(previous_);
}

Result<BackupRecord> backup_file(const fs::path& path, bool pinned) {
  // A file that exists but cannot be read stops here: a copy made from
  // nothing would later "restore" the user's file to empty.
  std::optional<std::string> read = KOVRA_TRY(atomic::read_optional(path));
  const bool original_exists = read.has_value();
  const std::string content = read ? std::move(*read) : std::string();
  const fs::path dir = path.parent_path();
  const std::string name = atomic::sibling_stem(path);

  if (pinned) {
    // Always the file as it is now, with its existence as it is now: a copy
    // left by an earlier connection (or a failed attempt) describes an older
    // file, and adopting it would bring that file back on restore.
    const fs::path target = pinned_copy_path(path);
    if (name_taken(target)) {
      const std::string earlier = KOVRA_TRY(read_existing(target));
      if (earlier == content) return make_record(path, target, content, true, original_exists);
      // It may still be the only copy of what an older record describes:
      // it joins the rolling copies instead of being overwritten.
      KOVRA_TRY(write_rolling(dir, name, earlier));
    }
    KOVRA_TRY(atomic::write_atomic(target, content, /*private_file=*/true));
    return make_record(path, target, content, true, original_exists);
  }

  const fs::path target = KOVRA_TRY(write_rolling(dir, name, content));
  KOVRA_TRY(prune_rolling(path, target));
  return make_record(path, target, content, false, original_exists);
}

fs::path pinned_copy_path(const fs::path& path) {
  return path.parent_path() / atomic::sibling_stem(path).append(kPinnedSuffix);
}

namespace {

// The folder of `path`'s rolling copies, none when it has no parent.
std::optional<fs::path> rolling_dir(const fs::path& path) {
  if (path.relative_path().empty()) return std::nullopt;
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The names of the rolling copies of `path` in `dir`, oldest first: the
// stamp runs from year down to millisecond and a counter sorts after its
// base, so byte order is the order the copies were made in.
Result<std::vector<std::string>> rolling_names(const fs::path& dir, const fs::path& path) {
  const std::string prefix = atomic::sibling_stem(path).append(kRollingInfix);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return KovraError::last_os_error();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view entry_name(entry->d_name);
    if (entry_name.substr(0, prefix.size()) != prefix || !encoding::is_valid_utf8(entry_name)) {
      continue;
    }
    names.emplace_back(entry_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<fs::path> rolling_copies(const fs::path& path) {
  std::vector<fs::path> out;
  const std::optional<fs::path> dir = rolling_dir(path);
  if (!dir) return out;
  auto names = rolling_names(*dir, path);
  if (!names.ok()) return out;
  for (const std::string& name : *names) out.push_back(*dir / name);
  return out;
}

Result<void> prune_rolling(const fs::path& path, const fs::path& keep) {
  const std::optional<fs::path> found = rolling_dir(path);
  if (!found) return ok();  // no parent directory
  const fs::path& dir = *found;
  std::vector<std::string> names = KOVRA_TRY(rolling_names(dir, path));
  // The copy this call just made is never a candidate, even when a clock
  // set back makes its stamp sort before older copies.
  const std::string keep_name = keep.empty() ? std::string() : keep.filename().native();
  const bool keep_seen = !keep_name.empty() && std::erase(names, keep_name) > 0;
  std::size_t remaining = names.size() + (keep_seen ? 1 : 0);
  for (std::size_t i = 0; i < names.size() && remaining > kRollingKept; ++i, --remaining) {
    atomic::fs_ops().unlink((dir / names[i]).c_str());  // a failure counts as gone
  }
  return ok();
}

Result<void> restore_mode(const BackupRecord& record) {
  if (!record.mode || (*record.mode & 07777) == 0600) return ok();
  if (::chmod(record.original.c_str(), static_cast<mode_t>(*record.mode & 07777)) != 0) {
    return KovraError::last_os_error();
  }
  return ok();
}

Result<void> restore_mode_at(const fs::path& path, const std::optional<BackupRecord>& record) {
  if (!record || !record->original_exists) return ok();
  BackupRecord here = *record;
  here.original = path;
  return restore_mode(here);
}

Result<void> restore(const BackupRecord& record) {
  const std::string bytes = KOVRA_TRY(read_existing(record.backup));
  if (sha256_hex(bytes) != record.sha256) {
    return KovraError(ErrorCode::ConfigRestoreFailed, std::string(kHashMismatchMessage));
  }
  if (record.original_exists) {
    KOVRA_TRY(atomic::write_atomic(record.original, bytes, /*private_file=*/true));
    return restore_mode(record);
  }
  KOVRA_TRY(atomic::note_removal(record.original));
  if (atomic::fs_ops().unlink(record.original.c_str()) != 0 && errno != ENOENT) {
    return KovraError::last_os_error();
  }
  return ok();
}

}  // namespace kovra_core::backup

namespace kovra_core::json {

Result<backup::BackupRecord> Codec<backup::BackupRecord>::read(const Node& n) {
  RecordReader r(n, "BackupRecord");
  backup::BackupRecord v;
  r.required("original", v.original);
  r.required("backup", v.backup);
  r.required("sha256", v.sha256);
  r.required("created_at", v.created_at);
  r.required("pinned", v.pinned);
  r.optional_or("original_exists", v.original_exists, true);
  r.optional("mode", v.mode);
  return r.finish(std::move(v));
}

Json Codec<backup::BackupRecord>::write(const backup::BackupRecord& v) {
  Json out = object({{"original", json::write(v.original)},
                     {"backup", json::write(v.backup)},
                     {"sha256", json::write(v.sha256)},
                     {"created_at", json::write(v.created_at)},
                     {"pinned", json::write(v.pinned)},
                     {"original_exists", json::write(v.original_exists)}});
  if (v.mode) out["mode"] = json::write(*v.mode);
  return out;
}

}  // namespace kovra_core::json
