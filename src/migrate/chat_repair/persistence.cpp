/*
 * Keeps chat-repair backups on disk and overwrites live session files in place from them. A backup
 * is a folder with numbered copies and a manifest wrapped in an envelope that carries its SHA-256.
 * save replaces the manifest atomically, load accepts it after checking the hash and its contents,
 * and verify_blob checks a copy before its path is handed out as a source. replace_from then does
 * the risky write under a file lock and puts the old bytes back if the write fails. If that fails
 * too, the error carries the state left behind, which remember_partial copies into the manifest
 * entry.
 */
#include "migrate/chat_repair/persistence.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/rfc3339.h"
#include "migrate/chat_repair/scanner.h"
#include "migrate/lock.h"
#include "migrate/step_hook.h"

namespace kovra_migrate::chat_repair::persistence {
namespace {

using kovra_core::ErrorCode;
using kovra_core::Fd;
using kovra_core::KovraError;
using kovra_core::Result;
namespace json = kovra_core::json;

KovraError refuse(const char* message) { return KovraError(ErrorCode::ConfigAmbiguous, message); }

constexpr const char* kCorrupt = "聊天修复备份清单损坏。";
constexpr const char* kMismatch = "聊天修复备份校验失败，未覆盖任何记录。";
constexpr const char* kBadPath = "备份路径无效。";

// Reads [sha256, size] into a State, the hash and length pair that file contents are compared by
// throughout.
struct PartialPair {
  State value;
  static Result<PartialPair> from_json(const json::Node& n) {
    const json::Json& v = n.value();
    if (!v.is_array() || v.size() != 2) return json::invalid_type(v, "a pair [sha256, size]");
    Result<std::string> sha = json::read<std::string>(n.child(v[0]));
    if (!sha.ok()) return std::move(sha).error();
    Result<std::uint64_t> size = json::read<std::uint64_t>(n.child(v[1]));
    if (!size.ok()) return std::move(size).error();
    return PartialPair{{*sha, *size}};
  }
};

// Gives a vector of records a from_json of its own, so Manifest can read its lists through
// required().
template <class T>
struct List {
  std::vector<T> items;
  static Result<List> from_json(const json::Node& n) {
    Result<std::vector<T>> r = json::read<std::vector<T>>(n);
    if (!r.ok()) return std::move(r).error();
    return List{std::move(r).value()};
  }
};

template <class T>
json::Json list_json(const std::vector<T>& items) {
  json::Json out = json::Json::array();
  for (const T& i : items) out.push_back(i.to_json());
  return out;
}

// Below the home, as a path relative to it; nullopt otherwise.
std::optional<fs::path> below(const fs::path& home, const fs::path& path) {
  // Works on the path text and follows no links. With home /h, /h/a/b gives a/b and is accepted,
  // while /h gives "." and /x gives "../x", which are both refused.
  const fs::path rel = path.lexically_relative(home);
  if (rel.empty() || rel.native() == "." || rel.begin()->native() == "..") return std::nullopt;
  return rel;
}

// Repeats until everything is written, since a write may take fewer bytes than asked: with 10
// bytes and a first write of 4, it goes on with the other 6. A return of 0 counts as an error,
// because retrying could loop forever. A size of 0 succeeds without calling w.
Result<void> write_all(int fd, const char* data, std::size_t size, ssize_t (*w)(int, const void*, std::size_t)) {
  while (size > 0) {
    const ssize_t n = w(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    if (n == 0) return KovraError::io_message("short write");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return kovra_core::ok();
}

// Flushing a file does not make its directory entry durable; the folder needs its own fsync after
// a rename.
Result<void> sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return KovraError::last_os_error();
  if (::fsync(fd.get()) != 0) return KovraError::last_os_error();
  return kovra_core::ok();
}

// Keeps names from unique() apart when one process asks twice within the same microsecond.
std::atomic<std::uint64_t> counter{0};

}  // namespace

Result<SavedFile> SavedFile::from_json(const json::Node& n) {
  json::RecordReader r(n, "SavedFile");
  SavedFile f;
  std::optional<PartialPair> partial;
  r.required("path", f.path);
  // The fields read with optional or optional_or may be absent and then take an empty or false
  // value, for which replace_from skips the matching location check.
  r.optional_or("resolved", f.resolved, fs::path());
  r.optional_or("file_identity", f.file_identity, std::string());
  r.optional("partial", partial);
  r.required("before", f.before);
  r.required("after", f.after);
  r.required("before_size", f.before_size);
  r.required("after_size", f.after_size);
  r.required("records", f.records);
  r.optional_or("in_progress", f.in_progress, false);
  if (partial) f.partial = partial->value;
  return r.finish(std::move(f));
}

// Leaves out empty and false optional fields. load hashes the text rebuilt here, so writing such a
// field as an empty value, or dropping another one, would make manifests saved earlier fail their
// hash check.
json::Json SavedFile::to_json() const {
  json::Json o = json::Json::object();
  o["path"] = json::write(path);
  if (!resolved.empty()) o["resolved"] = json::write(resolved);
  if (!file_identity.empty()) o["file_identity"] = file_identity;
  if (partial) o["partial"] = json::Json::array({partial->first, partial->second});
  o["before"] = before;
  o["after"] = after;
  o["before_size"] = before_size;
  o["after_size"] = after_size;
  o["records"] = records;
  if (in_progress) o["in_progress"] = true;
  return o;
}

Result<Manifest> Manifest::from_json(const json::Node& n) {
  json::RecordReader r(n, "Manifest");
  Manifest m;
  List<SavedFile> files;
  List<indexes::Cell> cells;
  List<indexes::Scope> scopes;
  r.required("version", m.version);
  r.required("home", m.home);
  r.required("site", m.site);
  r.required("id", m.id);
  r.required("created_at", m.created_at);
  r.required("status", m.status);
  r.required("files", files);
  r.required("cells", cells);
  r.required("scopes", scopes);
  r.required("unresolved", m.unresolved);
  m.files = std::move(files.items);
  m.cells = std::move(cells.items);
  m.scopes = std::move(scopes.items);
  return r.finish(std::move(m));
}

json::Json Manifest::to_json() const {
  return json::object({{"version", version},
                       {"home", json::write(home)},
                       {"site", site},
                       {"id", id},
                       {"created_at", created_at},
                       {"status", status},
                       {"files", list_json(files)},
                       {"cells", list_json(cells)},
                       {"scopes", list_json(scopes)},
                       {"unresolved", unresolved}});
}

Result<Envelope> Envelope::from_json(const json::Node& n) {
  json::RecordReader r(n, "Envelope");
  Envelope e;
  r.required("sha256", e.sha256);
  r.required("manifest", e.manifest);
  return r.finish(std::move(e));
}

Result<std::string> manifest_text(const Manifest& m) { return json::to_compact(m.to_json()); }

// The body is inserted as the same bytes that were hashed. The hash is hex digits, so it needs no
// JSON escaping.
Result<std::string> envelope_text(const Manifest& m) {
  const std::string body = KOVRA_TRY(manifest_text(m));
  return "{\"sha256\":\"" + kovra_core::digest::sha256_hex(body) + "\",\"manifest\":" + body + "}";
}

// Dots and slashes are excluded, so an id is a single folder name that cannot climb out of the
// site's folder. Names from unique() use just digits and dashes, so they fit.
Result<void> validate_id(std::string_view id) {
  const bool ok = !id.empty() && id.size() <= 100 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!ok) return refuse("聊天修复备份编号无效。");
  return kovra_core::ok();
}

Result<fs::path> root(const fs::path& home, std::string_view site) {
  KOVRA_TRY(scanner::validate_site(site));
  return scanner::safe(home, fs::path(kRoot) / std::string(site));
}

Result<fs::path> directory(const fs::path& home, std::string_view site, std::string_view id) {
  KOVRA_TRY(validate_id(id));
  const fs::path joined = KOVRA_TRY(root(home, site)) / std::string(id);
  // scanner::safe takes a path relative to the home, so the joined path is cut back first, and
  // refused if it no longer lies below the home.
  const auto rel = below(home, joined);
  if (!rel) return refuse(kBadPath);
  return scanner::safe(home, *rel);
}

// Joins the clock in microseconds, the process id and the counter, for example 5000000-42-0.
std::string unique() {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(static_cast<std::int64_t>(micros)) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

// Index 7 gives 00007.before or 00007.after. verify_blob rebuilds the name from the index, so it
// must be given the index the copy was stored under. The buffer holds even a 20-digit index with
// its suffix.
fs::path backup_path(const fs::path& folder, std::size_t index, bool after) {
  char name[32];
  std::snprintf(name, sizeof name, "%05zu.%s", index, after ? "after" : "before");
  return folder / name;
}

// O_EXCL makes the open fail if the name already exists, even as a link, so an existing file is
// not overwritten. The mode gives access to the owner alone.
Result<Fd> private_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return KovraError::last_os_error();
  return fd;
}

Result<void> secure_directory(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return KovraError::io(ec);
  // create_directories accepts a folder that already exists, so the mode is set separately to
  // tighten that one too.
  if (::chmod(path.c_str(), 0700) != 0) return KovraError::last_os_error();
  return kovra_core::ok();
}

// The pattern * makes Git ignore everything in the backup folder, including the .gitignore itself.
// An existing file with other content is left as it is and the call is refused.
Result<void> protect_backups_from_git(const fs::path& home) {
  const fs::path folder = KOVRA_TRY(scanner::safe(home, kRoot));
  KOVRA_TRY(secure_directory(folder));
  const fs::path ignore = folder / ".gitignore";
  struct stat st {};
  // lstat sees a dangling link as present, so it goes to the read path below, where O_NOFOLLOW
  // refuses it.
  if (::lstat(ignore.c_str(), &st) != 0) {
    Fd fd = KOVRA_TRY(private_file(ignore));
    KOVRA_TRY(write_all(fd.get(), "*\n", 2, ::write));
    if (::fdatasync(fd.get()) != 0) return KovraError::last_os_error();
    return kovra_core::ok();
  }
  Fd fd(::open(ignore.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return KovraError::last_os_error();
  const auto text = KOVRA_TRY(kovra_core::read_capped(fd.get(), 16));
  if (!text || *text != "*\n") return refuse("备份目录的 Git 排除规则不符合要求，未写入原始聊天备份。");
  return kovra_core::ok();
}

// A lock that is taken and a failure to lock give the same refusal. On success the caller owns the
// descriptor and has to keep it for the whole operation.
Result<Fd> lock(const fs::path& home) {
  const fs::path path = KOVRA_TRY(scanner::safe(home, kovra_migrate::kRepairLockName));
  Result<std::optional<Fd>> held = kovra_migrate::try_lock(path);
  if (!held.ok() || !*held) return refuse("另一个聊天修复或迁移操作正在进行，请等待完成。");
  return std::move(**held);
}

Result<void> save(const fs::path& folder, const Manifest& m) {
  const std::string text = KOVRA_TRY(envelope_text(m));
  // The limit is the one load reads with, checked before a file is created, so save cannot store a
  // manifest that is too big to load again.
  if (text.size() > kManifestLimit) return refuse("聊天修复备份清单超过安全限制，未开始修改。");
  // The temporary file sits in the target folder because rename is atomic only within one file
  // system.
  const fs::path temp = folder / (".kovra-chat-" + unique());
  Result<Fd> created = private_file(temp);
  if (!created.ok()) return std::move(created).error();
  Fd fd = std::move(created).value();
  Result<void> written = write_all(fd.get(), text.data(), text.size(), ::write);
  // The data must reach the disk before the rename; otherwise a crash could leave manifest.json
  // pointing at incomplete content.
  if (written.ok() && ::fdatasync(fd.get()) != 0) written = KovraError::last_os_error();
  fd.reset();
  if (written.ok() && ::rename(temp.c_str(), (folder / "manifest.json").c_str()) != 0) {
    written = KovraError::last_os_error();
  }
  // Up to here the previous manifest is untouched, so removing the temporary file is the whole
  // cleanup.
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }
  // If this fails, the caller gets an error although the new manifest is already in place under
  // its final name.
  return sync_folder(folder);
}

Result<Manifest> load(const fs::path& home, std::string_view site, std::string_view id) {
  const fs::path dir = KOVRA_TRY(directory(home, site, id));
  const auto rel = below(home, dir / "manifest.json");
  if (!rel) return refuse(kBadPath);
  const fs::path path = KOVRA_TRY(scanner::safe(home, *rel));
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return KovraError::last_os_error();
  const auto bytes = KOVRA_TRY(kovra_core::read_capped(fd.get(), kManifestLimit));
  if (!bytes) return refuse("聊天修复备份清单过大。");
  Result<Envelope> envelope = json::read_text<Envelope>(*bytes);
  if (!envelope.ok()) return refuse(kCorrupt);
  const Manifest& m = envelope->manifest;
  const Result<std::string> again = manifest_text(m);
  // The hash is taken over the parsed manifest serialised again, not over the bytes in the file,
  // so to_json has to reproduce the saved text exactly.
  if (!again.ok() || kovra_core::digest::sha256_hex(*again) != envelope->sha256) return refuse(kMismatch);
  static const std::set<std::string> kStatuses = {"prepared", "repaired", "restored", "rollback_required"};
  // The manifest must name the home, site and id it was loaded by, so a folder copied to another
  // site or renamed is refused.
  if (m.version != 1 || m.home != home || m.site != site || m.id != id || m.files.size() > kMaxSavedFiles ||
      !kStatuses.contains(m.status)) {
    return refuse(kMismatch);
  }
  std::set<fs::path> paths;
  for (const SavedFile& f : m.files) {
    const bool first_ok = !f.path.empty() && (f.path.begin()->native() == "sessions" ||
                                               f.path.begin()->native() == "archived_sessions");
    // A path listed twice is refused, since two entries would claim different contents for one
    // file.
    if (!paths.insert(f.path).second || !first_ok || !storage::session_file(f.path)) {
      return refuse("备份包含无效聊天路径。");
    }
    // Called for its check alone; replace_from resolves the path again when it writes.
    KOVRA_TRY(scanner::safe(home, f.path));
  }
  for (const indexes::Scope& s : m.scopes) {
    const std::string& db = s.db.native();
    if (!kovra_core::encoding::is_valid_utf8(db)) return refuse("备份索引路径无效。");
    // The database has to be a bare file name: thread_history_1.sqlite passes,
    // sub/thread_history_1.sqlite does not.
    const bool single = std::distance(s.db.begin(), s.db.end()) == 1 && s.db.filename() == s.db;
    if (!single || db.size() < 15 || !db.starts_with("thread_history_") || !db.ends_with(".sqlite") ||
        !indexes::allowed_column(s.table, s.column)) {
      return refuse("备份包含未知索引结构。");
    }
  }
  for (const indexes::Cell& c : m.cells) {
    // A cell with row 3, before 100 and after 80 needs a scope on the same column with (3,100) in
    // before and (3,80) in after. This also means that opening with these scopes attaches the
    // database of each cell, and that verify covers the rows write will touch.
    const bool covered = std::any_of(m.scopes.begin(), m.scopes.end(), [&](const indexes::Scope& s) {
      if (s.db != c.db || s.table != c.table || s.column != c.column) return false;
      const indexes::RowValue before{c.row, c.before};
      const indexes::RowValue after{c.row, c.after};
      return std::find(s.before.begin(), s.before.end(), before) != s.before.end() &&
             std::find(s.after.begin(), s.after.end(), after) != s.after.end();
    });
    if (!covered) return refuse("备份索引记录校验失败。");
  }
  return std::move(envelope)->manifest;
}

// Compares hash and size with the manifest entry and returns the path to copy from. replace_from
// hashes the source again, because it may change in between.
Result<fs::path> verify_blob(const fs::path& home, const fs::path& folder, std::size_t index, const SavedFile& file,
                             bool after) {
  const auto rel = below(home, backup_path(folder, index, after));
  if (!rel) return refuse(kBadPath);
  const fs::path p = KOVRA_TRY(scanner::safe(home, *rel));
  const State got = KOVRA_TRY(hash_file(p));
  const State want = after ? State{file.after, file.after_size} : State{file.before, file.before_size};
  if (got != want) return refuse("聊天备份内容校验失败，未覆盖任何记录。");
  return p;
}

// Takes over the partial_sha256 and partial_size that replace_from sets after a failed rollback;
// without both, the entry stays as it was. The change is in memory, so the manifest must be saved
// for it to last.
void remember_partial(std::vector<SavedFile>& files, bool in_progress, std::size_t index, const KovraError& error) {
  if (!in_progress || index >= files.size()) return;
  const auto* sha = error.param("partial_sha256");
  const auto* size = error.param("partial_size");
  if (sha == nullptr || size == nullptr || !sha->is_string() || !size->is_number_unsigned()) return;
  files[index].partial = State{sha->get<std::string>(), size->get<std::uint64_t>()};
}

// The status comes from the caller, not from the manifest. Two files with 2 and 3 records give
// files_repaired 2 and records_repaired 5.
ChatRepairResult result(const Manifest& m, const std::string& status) {
  ChatRepairResult r;
  r.status = status;
  r.files_repaired = m.files.size();
  for (const SavedFile& f : m.files) r.records_repaired += f.records;
  r.unresolved_records = m.unresolved;
  r.backup_id = m.id;
  r.restart_required = status != "unchanged";
  return r;
}

// Returns a reference to one table for the whole process. write_over and roll_back write, truncate
// and flush through it, so replacing an entry can simulate a failure there; save calls the system
// directly.
WriteCalls& write_calls() {
  static WriteCalls calls{::write, ::ftruncate, ::fdatasync};
  return calls;
}

namespace {

// Step 15: the source copied over the target, then checked.
Result<void> write_over(int target, int source, const State& expected_source) {
  const WriteCalls& calls = write_calls();
  // Both descriptors were read earlier in replace_from, so their offsets may stand at the end of
  // the file.
  if (::lseek(target, 0, SEEK_SET) < 0 || ::lseek(source, 0, SEEK_SET) < 0) return KovraError::last_os_error();
  std::vector<char> buffer(65536);
  bool first = true;
  for (;;) {
    ssize_t n = 0;
    do {
      n = ::read(source, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return KovraError::last_os_error();
    if (n == 0) break;
    auto size = static_cast<std::size_t>(n);
    // A first chunk of 65536 bytes is written as 32768 and 32768, and one of a single byte as 1
    // and 0. An empty source never gets here and leaves the cutting to ftruncate.
    if (first) {
      // A crash test stops the process here, with the file half written.
      const std::size_t half = std::max<std::size_t>(1, size / 2);
      KOVRA_TRY(write_all(target, buffer.data(), half, calls.write));
      step_hook::reached("chat_repair.write.inside");
      KOVRA_TRY(write_all(target, buffer.data() + half, size - half, calls.write));
      first = false;
      continue;
    }
    KOVRA_TRY(write_all(target, buffer.data(), size, calls.write));
  }
  // When 700 bytes replace 900, the last 200 old ones would otherwise stay behind the new content.
  if (calls.ftruncate(target, static_cast<off_t>(expected_source.second)) != 0) return KovraError::last_os_error();
  if (calls.fdatasync(target) != 0) return KovraError::last_os_error();
  const State written = KOVRA_TRY(hash_handle(target));
  if (written != expected_source) return refuse("写后校验失败。");
  return kovra_core::ok();
}

// previous holds the old bytes and expected_current their hash and size. The cut matters when the
// failed write had made the file longer than before.
Result<void> roll_back(int target, const std::string& previous, const State& expected_current) {
  const WriteCalls& calls = write_calls();
  if (::lseek(target, 0, SEEK_SET) < 0) return KovraError::last_os_error();
  KOVRA_TRY(write_all(target, previous.data(), previous.size(), calls.write));
  if (calls.ftruncate(target, static_cast<off_t>(expected_current.second)) != 0) return KovraError::last_os_error();
  if (calls.fdatasync(target) != 0) return KovraError::last_os_error();
  const State now = KOVRA_TRY(hash_handle(target));
  if (now != expected_current) return refuse("回滚校验失败。");
  return kovra_core::ok();
}

// Does not wait: false means the lock is taken or flock failed for another reason. The lock is
// advisory, so it holds back just the programs that also use flock.
Result<bool> try_flock(int fd, int how) {
  while (::flock(fd, how | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return false;
  }
  return true;
}

}  // namespace

// Rewrites the file in place, so it keeps its inode and the lock stays on the file that the path
// names. Refusals before write_over leave the target unchanged. The guard runs at the start, after
// the content check and right before the first write, since hashing and reading take time in which
// its condition may change.
Result<void> replace_from(const fs::path& home, const fs::path& relative, const fs::path& source,
                          const State& expected_current, const State& expected_source, const Location& location,
                          const Guard& guard) {
  KOVRA_TRY(guard());
  const fs::path target = KOVRA_TRY(scanner::safe(home, relative));
  if (!location.resolved.empty() && target != location.resolved) return refuse("聊天目录链接已变化，未覆盖文件。");
  // There is no O_CREAT, so a session file that has disappeared is refused and not created anew.
  Fd live(::open(target.c_str(), O_RDWR | O_CLOEXEC));
  if (!live.valid()) return refuse("聊天文件正被占用，未覆盖正在工作的对话。");
  // The lock lasts until live is closed on return, so it covers the checks, the write and a
  // rollback.
  if (!KOVRA_TRY(try_flock(live.get(), LOCK_EX))) return refuse("聊天文件正被其他程序修改，请退出 Codex 后重试。");
  const std::string identity = KOVRA_TRY(storage::identity(live.get()));
  if (!location.file_identity.empty() && identity != location.file_identity) {
    return refuse("聊天文件身份已变化，未覆盖文件。");
  }
  Result<State> current = hash_handle(live.get());
  if (!current.ok()) return std::move(current).error();
  if (*current != expected_current) return refuse("聊天内容已变化，未覆盖新的对话。");
  KOVRA_TRY(guard());
  // The lock belongs to the open file, not to its name. If another file had been renamed over the
  // path meanwhile, the write would land in one that nothing points to, so the path is resolved
  // and its identity compared again.
  const Result<fs::path> again = scanner::safe(home, relative);
  if (!again.ok()) return again.error();
  if (*again != target) return refuse("写入前聊天文件身份变化，未覆盖文件。");
  {
    Fd second(::open(again->c_str(), O_RDONLY | O_CLOEXEC));
    if (!second.valid()) return KovraError::last_os_error();
    const std::string second_identity = KOVRA_TRY(storage::identity(second.get()));
    if (second_identity != identity) return refuse("写入前聊天文件身份变化，未覆盖文件。");
  }
  Fd copy(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!copy.valid()) return KovraError::last_os_error();
  if (!KOVRA_TRY(try_flock(copy.get(), LOCK_SH))) return refuse("备份文件正在修改，未写入聊天。");
  // Hashes through the same descriptor that write_over will copy from, with the shared lock held.
  const State copied = KOVRA_TRY(hash_handle(copy.get()));
  if (copied != expected_source) return refuse("写入前备份内容已变化，未修改聊天。");
  if (::lseek(live.get(), 0, SEEK_SET) < 0) return KovraError::last_os_error();
  // The old content is kept in memory as the source for roll_back, which is why it must be
  // complete before the first byte is overwritten.
  const auto previous = KOVRA_TRY(kovra_core::read_capped(live.get(), kFileLimit));
  if (!previous || previous->size() != expected_current.second) return refuse("聊天内容已变化，未覆盖新的对话。");
  KOVRA_TRY(guard());
  Result<void> written = write_over(live.get(), copy.get(), expected_source);
  if (written.ok()) return written;
  // After a good rollback the caller gets the original write error without partial_write, which
  // tells it that the old content is back.
  if (roll_back(live.get(), *previous, expected_current).ok()) return written;
  KovraError e = refuse("写入与回滚未完成，完整备份已保留，请使用一键还原。");
  e.set("partial_write", true);
  // If the leftover file cannot be hashed either, the error carries just partial_write and
  // remember_partial changes nothing.
  if (Result<State> left = hash_handle(live.get()); left.ok()) {
    e.set("partial_sha256", left->first);
    e.set("partial_size", left->second);
  }
  return e;
}

}  // namespace kovra_migrate::chat_repair::persistence
