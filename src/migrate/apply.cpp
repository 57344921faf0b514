// The apply and the restore of a provider migration, and the check-and-write
// steps they share.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "core/atomic.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/rfc3339.h"
#include "migrate/persistence.h"
#include "migrate/plan_build.h"
#include "migrate/step_hook.h"

namespace kovra_migrate::transaction::persistence {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using plan::Value;

namespace {

constexpr int kCopyPages = 128;
constexpr auto kCopyPause = std::chrono::milliseconds(5);

KovraError ambiguous(std::string message) { return KovraError(ErrorCode::ConfigAmbiguous, std::move(message)); }

db::SqlValue sql_value(const Value& v) {
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  return std::monostate{};
}

// Flushes the folder that holds `path`, so that a rename in it survives a
// power loss.
Result<void> sync_folder(const fs::path& path) {
  kovra_core::Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) return KovraError::last_os_error();
  return kovra_core::ok();
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return kovra_core::ok();
}

Result<void> read_exact(int fd, std::string& out, std::size_t n) {
  out.assign(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return kovra_core::ok();
}

// The temporary copy of one rewrite, removed unless it was renamed.
struct TempFile {
  fs::path path;
  bool keep = false;
  ~TempFile() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

Result<bool> rewrite_steps(const fs::path& path, const std::string& current, const std::string& target,
                           TempFile& temp, const Guard& guard) {
  kovra_core::Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return KovraError::last_os_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return KovraError::last_os_error();
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::string head;
  KOVRA_TRY(read_exact(in.get(), head, current.size()));
  if (head != current) return ambiguous("会话在替换前发生变化，已停止。");
  // Created private and only then given the session file's bits.
  kovra_core::Fd out(::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return KovraError::last_os_error();
  KOVRA_TRY(write_all(out.get(), target));
  std::uint64_t copied = 0;
  std::string buf(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    if (n == 0) break;
    KOVRA_TRY(write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n))));
    copied += static_cast<std::uint64_t>(n);
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::fdatasync(out.get()) != 0) {
    return KovraError::last_os_error();
  }
  if (::close(out.release()) != 0) return KovraError::last_os_error();
  struct stat now {};
  if (::fstat(in.get(), &now) != 0) return KovraError::last_os_error();
  if (size != copied + current.size() || static_cast<std::uint64_t>(now.st_size) != size) {
    return ambiguous("会话在迁移期间仍有写入，请退出 Codex 后恢复或重新预览。");
  }
  KOVRA_TRY(guard());
  if (KOVRA_TRY(plan::first_line(path)) != current) return ambiguous("会话在原子替换前被修改，已停止。");
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return KovraError::last_os_error();
  temp.keep = true;
  KOVRA_TRY(sync_folder(path));
  return true;
}

// A consistent copy of `source` made with SQLite's online backup, in steps
// of 128 pages; a step that stays busy for five seconds ends the copy.
Result<void> copy_database(const fs::path& source, const fs::path& copy) {
  const db::Db src = KOVRA_TRY(plan::open_db(source, false));
  {
    // Private from its creation on.
    kovra_core::Fd made(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made.valid()) return KovraError::last_os_error();
  }
  auto dst = db::Db::open(copy.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
  if (!dst.ok()) return plan::db_error();
  sqlite3_backup* backup = sqlite3_backup_init(dst->get(), "main", src.get(), "main");
  if (backup == nullptr) return plan::db_error();
  auto busy_since = std::chrono::steady_clock::now();
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_backup_step(backup, kCopyPages);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) {
      busy_since = std::chrono::steady_clock::now();
    } else if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      // One step of a copy stays busy at most as long as a connection waits.
      if (std::chrono::steady_clock::now() - busy_since >= db::busy_timeout()) break;
    } else {
      break;
    }
    std::this_thread::sleep_for(kCopyPause);
  }
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE || finished != SQLITE_OK) return plan::db_error();
  if (::chmod(copy.c_str(), 0600) != 0) return KovraError::last_os_error();
  return kovra_core::ok();
}

bool valid_scope(const OffsetScope& s) {
  return (s.table == "thread_turns" && (s.column == "rollout_byte_offset" || s.column == "rollout_end_byte_offset")) ||
         (s.table == "thread_history_projection_state" && s.column == "next_rollout_byte_offset");
}

Result<std::vector<plan::OffsetPair>> scope_rows(const db::Db& db, const OffsetScope& s) {
  if (!valid_scope(s)) return ambiguous("迁移备份的历史偏移范围无效。");
  return plan::offset_values(db, s.table, s.column, s.thread_id);
}

// Whether the session file of `change` is no longer where the migration
// left it.
Result<bool> session_gone(const fs::path& home, const FileChange& change) {
  const fs::path path = KOVRA_TRY(plan::safe(home, home / change.path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT || errno == ENOTDIR) return true;
  return KovraError::last_os_error();
}

// One database's cells in one transaction: the count of cells written.
Result<std::uint64_t> change_database(const Plan& plan, const fs::path& database, const std::vector<const Cell*>& cells,
                                      bool restore, const Guard& guard) {
  KOVRA_TRY(guard());
  const fs::path path = KOVRA_TRY(plan::safe(plan.home, plan.home / database));
  db::Db db = KOVRA_TRY(plan::open_db(path, true));
  if (!db.exec("BEGIN IMMEDIATE").ok()) return plan::db_error();
  KOVRA_TRY(preflight_scopes(db, plan.offsets, database, restore));
  std::uint64_t written = 0;
  for (const Cell* cell : cells) {
    if (KOVRA_TRY(set_cell(db, *cell, restore))) ++written;
  }
  KOVRA_TRY(guard());
  if (!db.exec("COMMIT").ok()) {
    if (sqlite3_get_autocommit(db.get()) == 0) (void)db.exec("ROLLBACK");
    return plan::db_error();
  }
  return written;
}

Result<void> work(const Plan& plan, Journal& journal, const fs::path& dir, const Guard& guard) {
  const auto by_db = groups(plan.cells);
  std::size_t n = 0;
  for (const auto& [database, cells] : by_db) {
    KOVRA_TRY(guard());
    const fs::path source = KOVRA_TRY(plan::safe(plan.home, plan.home / database));
    KOVRA_TRY(copy_database(source, dir / ("database-" + std::to_string(n++) + ".sqlite")));
    step_hook::reached("migrate.copied");
  }
  KOVRA_TRY(preflight(plan, false));
  for (const FileChange& change : plan.files) {
    KOVRA_TRY(guard());
    KOVRA_TRY(rewrite(plan.home, change, false, guard));
    step_hook::reached("migrate.rewritten");
  }
  for (const auto& [database, cells] : by_db) {
    KOVRA_TRY(change_database(plan, database, cells, false, guard));
    step_hook::reached("migrate.committed");
  }
  // Every write is done: a Codex started now changes nothing of it, so no
  // guard stands between the last commit and the status.
  step_hook::reached("migrate.before_final_save");
  journal.status = "completed";
  return save(dir, journal);
}

}  // namespace

std::string new_id() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  char nanos[16];
  std::snprintf(nanos, sizeof nanos, "%09lld", static_cast<long long>(ns % 1000000000));
  return std::string("migration-") + stamp + nanos + "-" + std::to_string(::getpid());
}

std::map<fs::path, std::vector<const Cell*>> groups(const std::vector<Cell>& cells) {
  std::map<fs::path, std::vector<const Cell*>> out;
  for (const Cell& c : cells) out[c.db].push_back(&c);
  return out;
}

Result<std::string> where_cell(const Cell& cell) {
  KOVRA_TRY(valid_cell(cell));
  std::string out;
  for (std::size_t i = 0; i < cell.key.size(); ++i) {
    if (i > 0) out += " AND ";
    out += db::quote(cell.key[i].first) + "=?" + std::to_string(i + 1);
  }
  return out;
}

Result<std::vector<Value>> cell_values(const db::Db& db, const Cell& cell) {
  const std::string where = KOVRA_TRY(where_cell(cell));
  auto stmt = db::Stmt::prepare(db, "SELECT " + db::quote(cell.column) + " FROM " + db::quote(cell.table) +
                                        " WHERE " + where);
  if (!stmt.ok() || stmt->parameter_count() != static_cast<int>(cell.key.size())) return plan::db_error();
  for (std::size_t i = 0; i < cell.key.size(); ++i) {
    if (!stmt->bind(static_cast<int>(i + 1), sql_value(cell.key[i].second))) return plan::db_error();
  }
  std::vector<Value> out;
  for (;;) {
    const int rc = stmt->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return plan::db_error();
    switch (stmt->type(0)) {
      case SQLITE_NULL:
        out.emplace_back(plan::Null{});
        break;
      case SQLITE_INTEGER:
        out.emplace_back(stmt->integer(0));
        break;
      case SQLITE_TEXT: {
        std::string text = stmt->text(0);
        if (!kovra_core::encoding::is_valid_utf8(text)) return plan::db_error();
        out.emplace_back(std::move(text));
        break;
      }
      default:
        return plan::db_error();
    }
  }
  return out;
}

Result<bool> set_cell(const db::Db& db, const Cell& cell, bool restore) {
  const Value& target = restore ? cell.before : cell.after;
  const Value& expected = restore ? cell.after : cell.before;
  const std::vector<Value> values = KOVRA_TRY(cell_values(db, cell));
  if (values.empty() && restore && cell.column == "model_provider") return false;
  if (values.size() != 1) return ambiguous("会话索引行在预览后变化，未覆盖数据。");
  if (values[0] == target) return false;
  if (values[0] != expected) return ambiguous("会话索引在迁移后被修改，未覆盖用户数据。");
  const std::string where = KOVRA_TRY(where_cell(cell));
  const std::size_t n = cell.key.size();
  auto stmt = db::Stmt::prepare(db, "UPDATE " + db::quote(cell.table) + " SET " + db::quote(cell.column) + "=?" +
                                        std::to_string(n + 1) + " WHERE " + where + " AND " +
                                        db::quote(cell.column) + " IS ?" + std::to_string(n + 2));
  if (!stmt.ok() || stmt->parameter_count() != static_cast<int>(n + 2)) return plan::db_error();
  for (std::size_t i = 0; i < n; ++i) {
    if (!stmt->bind(static_cast<int>(i + 1), sql_value(cell.key[i].second))) return plan::db_error();
  }
  if (!stmt->bind(static_cast<int>(n + 1), sql_value(target)) ||
      !stmt->bind(static_cast<int>(n + 2), sql_value(expected))) {
    return plan::db_error();
  }
  if (stmt->step() != SQLITE_DONE) return plan::db_error();
  if (sqlite3_changes(db.get()) != 1) return ambiguous("会话索引在写入前再次变化，已停止。");
  return true;
}

Result<void> preflight_scopes(const db::Db& db, const std::vector<OffsetScope>& scopes, const fs::path& database,
                              bool restore) {
  for (const OffsetScope& s : scopes) {
    if (s.db != database) continue;
    const auto rows = KOVRA_TRY(scope_rows(db, s));
    if (rows != s.before && !(restore && rows == s.after)) {
      return ambiguous("历史索引在事务提交前发生变化，未覆盖数据。");
    }
  }
  return kovra_core::ok();
}

Result<std::string> verify_file(const fs::path& home, const FileChange& change, bool restore) {
  const fs::path path = KOVRA_TRY(plan::safe(home, home / change.path));
  const std::string line = KOVRA_TRY(plan::first_line(path));
  const std::string before = KOVRA_TRY(plan::decode(change.before));
  const std::string after = KOVRA_TRY(plan::decode(change.after));
  if (line != before && !(restore && line == after)) {
    return ambiguous("会话服务商元数据在迁移后已更改，未覆盖聊天。");
  }
  constexpr const char* rewritten = "聊天正文在预览或迁移后被改写，未覆盖聊天记录。";
  if (change.original_size < before.size()) return ambiguous(rewritten);
  const std::uint64_t body = change.original_size - before.size();
  const auto [hash, n] = KOVRA_TRY(plan::hash_body(path, line.size(), body));
  if (n != body || hash != change.body_hash) return ambiguous(rewritten);
  if (!restore) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return KovraError::last_os_error();
    if (static_cast<std::uint64_t>(st.st_size) != change.original_size) return ambiguous(rewritten);
  }
  return line;
}

Result<bool> rewrite(const fs::path& home, const FileChange& change, bool restore, const Guard& guard) {
  const std::string current = KOVRA_TRY(verify_file(home, change, restore));
  const std::string target = KOVRA_TRY(plan::decode(restore ? change.before : change.after));
  if (current == target) return false;
  const fs::path path = KOVRA_TRY(plan::safe(home, home / change.path));
  TempFile temp;
  temp.path = KOVRA_TRY(plan::safe(home, path.parent_path() / ("." + path.filename().string() + ".migration-" +
                                                                std::to_string(::getpid()) + ".tmp")));
  return rewrite_steps(path, current, target, temp, guard);
}

Result<void> preflight(const Plan& plan, bool restore) {
  if (!restore) {
    const fs::path config = KOVRA_TRY(plan::safe(plan.home, plan.home / "config.toml"));
    const std::optional<std::string> bytes = KOVRA_TRY(kovra_core::atomic::read_optional(config));
    const std::optional<std::string> hash =
        bytes ? std::optional(kovra_core::digest::sha256_hex(*bytes)) : std::nullopt;
    if (hash != plan.config_hash) return ambiguous("当前配置在预览后发生变化，请重新确认迁移目标。");
  }
  for (const FileChange& change : plan.files) KOVRA_TRY(verify_file(plan.home, change, restore));
  for (const auto& [database, cells] : groups(plan.cells)) {
    const fs::path path = KOVRA_TRY(plan::safe(plan.home, plan.home / database));
    const db::Db db = KOVRA_TRY(plan::open_db(path, false));
    for (const Cell* cell : cells) {
      const std::vector<Value> values = KOVRA_TRY(cell_values(db, *cell));
      if (restore && cell->column == "model_provider" && values.empty()) continue;
      if (values.size() != 1 || (values[0] != cell->before && !(restore && values[0] == cell->after))) {
        return ambiguous("索引在迁移预览后或恢复前发生变化，未覆盖用户数据。");
      }
    }
  }
  for (const OffsetScope& s : plan.offsets) {
    const fs::path path = KOVRA_TRY(plan::safe(plan.home, plan.home / s.db));
    const db::Db db = KOVRA_TRY(plan::open_db(path, false));
    const auto rows = KOVRA_TRY(scope_rows(db, s));
    if (rows != s.before && !(restore && rows == s.after)) {
      return ambiguous("这段对话在迁移后生成了新的历史索引，未自动恢复，以保护后续聊天。请保留备份。");
    }
  }
  return kovra_core::ok();
}

Result<MigrateReport> apply(const Plan& plan, const Guard& guard) {
  MigrateReport report = count(plan);
  if (plan.files.empty() && plan.cells.empty()) return report;
  KOVRA_TRY(guard());
  KOVRA_TRY(preflight(plan, false));
  const std::string id = new_id();
  const fs::path dir = KOVRA_TRY(directory(plan.home, id));
  const fs::path backups = KOVRA_TRY(plan::safe(plan.home, plan.home / kBackupRoot));
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return KovraError::io(ec);
  {
    // The backups hold whole first lines and index copies: keep them out of
    // any repository the Codex home may sit in.
    kovra_core::Fd ignore(
        ::open((backups / ".gitignore").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (ignore.valid()) {
      KOVRA_TRY(write_all(ignore.get(), "*\n"));
      if (::fsync(ignore.get()) != 0) return KovraError::last_os_error();
    } else if (errno != EEXIST) {
      return KovraError::last_os_error();
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 || ::chmod(dir.c_str(), 0700) != 0) return KovraError::last_os_error();
  Journal journal{kJournalFormat, kovra_core::rfc3339::format_utc(kovra_core::rfc3339::now()), "prepared", plan};
  KOVRA_TRY(validate(plan.home, journal));
  KOVRA_TRY(save(dir, journal));
  step_hook::reached("migrate.prepared");

  auto done = work(plan, journal, dir, guard);
  if (done.ok()) {
    report.backup_dir = dir;
    report.backup_id = id;
    return report;
  }
  bool restored = false;
  if (guard().ok()) {
    const Result<RestoreReport> undone = restore(plan.home, id, guard);
    restored = undone.ok() && undone->missing.empty();
  }
  if (!restored) {
    journal.status = "recovery_required";
    (void)save(dir, journal);
  }
  return std::move(done).error().with("backup_id", id).with("recovery_required", !restored);
}

Result<RestoreReport> restore(const fs::path& home, const std::string& id, const Guard& guard) {
  KOVRA_TRY(guard());
  auto [dir, journal] = KOVRA_TRY(read(home, id));
  RestoreReport report;
  if (journal.status == "restored") return report;
  // A conversation deleted or archived since has no session file to put
  // back: it is named, and the others are restored all the same.
  Plan plan = journal.plan;
  std::vector<FileChange> present;
  for (FileChange& change : plan.files) {
    if (KOVRA_TRY(session_gone(home, change))) {
      report.missing.push_back({change.thread_id, change.path});
    } else {
      present.push_back(std::move(change));
    }
  }
  plan.files = std::move(present);
  KOVRA_TRY(preflight(plan, true));
  for (const auto& [database, cells] : groups(plan.cells)) {
    report.count += KOVRA_TRY(change_database(plan, database, cells, true, guard));
    step_hook::reached("restore.committed");
  }
  for (const FileChange& change : plan.files) {
    KOVRA_TRY(guard());
    if (KOVRA_TRY(rewrite(home, change, true, guard))) ++report.count;
    step_hook::reached("restore.rewritten");
  }
  step_hook::reached("restore.before_final_save");
  if (!report.missing.empty()) return report;
  journal.status = "restored";
  KOVRA_TRY(save(dir, journal));
  return report;
}

}  // namespace kovra_migrate::transaction::persistence
