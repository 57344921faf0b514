/*
 * Backs up a repair plan, carries it out and can undo it, with a journal on disk as the record
 * that links the three. A run saves the journal as "prepared" before it changes a session file, a
 * catalog row or config.toml; it then patches sessions, commits rows database by database, and
 * writes the configuration last. If one of those steps fails, the same restore that a user can ask
 * for later reads the journal back and reverses what was done. Restore accepts both old and new
 * values, so it works on a half-finished run and can be repeated. The row helpers, the file
 * patcher and the validator serve both directions, which keeps the two in step.
 */
#include "migrate/legacy_repair/persistence.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "core/atomic.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/rfc3339.h"
#include "migrate/sqlite.h"
#include "migrate/step_hook.h"
#include "migrate/walk.h"

namespace kovra_migrate::legacy_repair {

using kovra_core::json::Json;

Json LegacyRepairBackup::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["created_at"] = created_at;
  out["status"] = status;
  return out;
}

Json LegacyRepairResult::to_json() const {
  Json out = Json::object();
  out["status"] = status;
  out["session_files"] = session_files;
  out["catalog_rows"] = catalog_rows;
  out["config_change"] = config_change;
  out["offsets_changed"] = offsets_changed;
  // An absent id is written as an explicit null, so the key is present in the object either way.
  out["backup_id"] = backup_id ? Json(*backup_id) : Json(nullptr);
  return out;
}

}  // namespace kovra_migrate::legacy_repair

namespace kovra_migrate::legacy_repair::storage::persistence {

namespace fs = std::filesystem;
namespace toml = kovra_core::toml;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Node;
using kovra_core::json::RecordReader;

namespace {

constexpr std::string_view kJournalName = "journal.json";
// The statuses a journal may carry; validate refuses a journal with another one. "prepared" on
// disk means the run did not reach its end, and such a journal can still be restored.
constexpr std::string_view kStatuses[] = {"prepared", "completed", "rollback_failed", "restored"};

KovraError refuse(std::string_view message) { return KovraError(ErrorCode::ConfigAmbiguous, std::string(message)); }

// The id becomes a folder name below the backup root. Without "/" and "." in the accepted set it
// can neither name a parent folder nor add a path level: "../x" fails on its first character.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link. A read
// interrupted by a signal is tried again, and other read errors discard what was collected.
Result<std::string> read_all(const fs::path& path) {
  const kovra_core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return KovraError::io(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::io(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A TOML text of a stored configuration as a value tree without the alias
// entry.
Result<toml::Document> config_tree(std::string_view base64, bool strip_boms) {
  const std::string bytes = KOVRA_TRY(decode(base64));
  if (!kovra_core::encoding::is_valid_utf8(bytes)) return refuse("修复配置备份编码无效。");
  std::string_view text = bytes;
  if (strip_boms) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) return refuse("修复配置备份无效。");
  // Taking the alias entry out of both stored configurations leaves the part that must not differ,
  // so validate can compare the two trees as a whole.
  if (toml::Item* providers = doc->root().get("model_providers")) {
    if (toml::Table* table = providers->as_table_like()) table->remove(kCustom);
  }
  return std::move(*doc);
}

// Builds UTC seconds, nanoseconds and process id into one name from the characters valid_id
// accepts. The parts before the "-" have a fixed width, so ids sort as text in time order, which
// list_backups relies on.
std::string backup_id_now() {
  const auto now = std::chrono::system_clock::now();
  const auto nanos_total = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(nanos_total / 1000000000);
  const long nanos = static_cast<long>(nanos_total % 1000000000);
  std::tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  char tail[48];
  // The zero padding keeps the text order right: 5000 ns in process 42 gives "000005000-42".
  // Unpadded, "5000" would sort after "123456789" within the same second.
  std::snprintf(tail, sizeof tail, "%09ld-%ld", nanos, static_cast<long>(::getpid()));
  return std::string(buf) + tail;
}

// mkdir with mode 0700; an existing folder is accepted when `may_exist`.
Result<void> make_private_dir(const fs::path& path, bool may_exist) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    // The mode of a folder that already exists is left as it is.
    if (errno == EEXIST && may_exist) return kovra_core::ok();
    return KovraError::io(errno);
  }
  // mkdir filters its mode through the umask, so the mode is set again to be exactly 0700.
  if (::chmod(path.c_str(), 0700) != 0) return KovraError::io(errno);
  return kovra_core::ok();
}

// Creates the backup folder: the site's root with its parents (0700), a
// ".gitignore" that keeps the backups out of any repository the home is
// part of, then the folder itself, which must be new.
Result<void> create_folder(const fs::path& home, const fs::path& folder) {
  const fs::path store = home / kBackupsFolder;
  KOVRA_TRY(make_private_dir(store, true));
  const fs::path ignore = KOVRA_TRY(safe(home, store / ".gitignore"));
  struct stat st {};
  // lstat also sees a dangling link, so whatever already has this name is kept. Only a missing
  // entry leads to a write; the pattern "*" covers the backups and the ignore file itself.
  if (::lstat(ignore.c_str(), &st) != 0) {
    if (errno != ENOENT) return KovraError::io(errno);
    KOVRA_TRY(kovra_core::atomic::write_atomic(ignore, "*\n", true));
  }
  KOVRA_TRY(make_private_dir(folder.parent_path(), true));
  // An existing folder is an error here: two runs must not share one, or the second would
  // overwrite the first one's journal.
  KOVRA_TRY(make_private_dir(folder, false));
  return kovra_core::ok();
}

// The online backup of one database into a new private file, 128 pages a
// step with 5 ms between steps. A step that keeps finding the source busy
// for five seconds ends the copy with the database message rather than
// holding the repair lock forever.
Result<void> copy_database(const fs::path& source, const fs::path& copy) {
  const db::Db from = KOVRA_TRY(open_db(source, false));
  {
    // The file is created before SQLite opens it, so it has mode 0600 from its first moment.
    // O_EXCL refuses an existing file, and SQLite accepts the empty file as an empty database to
    // copy into.
    const kovra_core::Fd created(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created.valid()) return KovraError::io(errno);
  }
  auto to = db::Db::open(copy.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
  if (!to.ok()) return db_error();
  sqlite3_backup* backup = sqlite3_backup_init(to->get(), "main", from.get(), "main");
  if (backup == nullptr) return db_error();
  using Clock = std::chrono::steady_clock;
  // Time of the last step that copied pages. It moves forward on SQLITE_OK, so the limit applies
  // to one stall and not to the whole copy; a large database may take much longer.
  Clock::time_point progress = Clock::now();
  for (;;) {
    const int rc = sqlite3_backup_step(backup, 128);
    if (rc == SQLITE_DONE) break;
    // Busy and locked are passing states that the backup handle survives, so the same step is
    // tried again after the pause. The exits from this loop on an error finish the handle first,
    // because it holds resources of both connections.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      if (Clock::now() - progress >= db::busy_timeout()) {
        sqlite3_backup_finish(backup);
        return db_error();
      }
    } else if (rc == SQLITE_OK) {
      progress = Clock::now();
    } else {
      sqlite3_backup_finish(backup);
      return db_error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Finish also reports an error met during the copy, so its result decides whether the copy
  // counts.
  if (sqlite3_backup_finish(backup) != SQLITE_OK) return db_error();
  if (::chmod(copy.c_str(), 0600) != 0) return KovraError::io(errno);
  return kovra_core::ok();
}

// Commits the open transaction; a connection still inside it afterwards is
// rolled back.
Result<void> commit(db::Db& db) {
  if (!db.exec("COMMIT").ok()) {
    // A COMMIT that fails, for example because the database is busy, can leave the transaction
    // open. Autocommit is off exactly while a transaction is open, which is what this tests.
    if (!sqlite3_get_autocommit(db.get())) (void)db.exec("ROLLBACK");
    return db_error();
  }
  return kovra_core::ok();
}

// SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail; hence the
// test first.
void rollback(db::Db& db) {
  if (!sqlite3_get_autocommit(db.get())) (void)db.exec("ROLLBACK");
}

// Moves the rows of one database to "custom" in a single transaction, so that database changes
// completely or not at all. Databases committed earlier in the run stay committed; undoing those
// is the work of restore.
Result<void> apply_rows(const fs::path& home, const fs::path& rel, const std::vector<RowChange>& rows) {
  const fs::path path = KOVRA_TRY(safe(home, home / rel));
  db::Db db = KOVRA_TRY(open_db(path, true));
  // IMMEDIATE takes the write lock at once, so no other writer can get in between the first update
  // and the commit.
  if (!db.exec("BEGIN IMMEDIATE").ok()) return db_error();
  for (const RowChange& row : rows) {
    auto changed = update(db, row, row.old_value, kCustom);
    if (!changed.ok()) {
      rollback(db);
      return std::move(changed).error();
    }
    // The update matches on the old provider too. Zero means that the row is gone or its provider
    // has changed since the scan; more than one means that the key does not single out a row.
    if (*changed != 1) {
      rollback(db);
      return refuse("索引在扫描后发生变化，已停止并准备恢复。");
    }
  }
  return commit(db);
}

// The current-value test: at most one row, holding "custom" or its old value.
bool restorable(const std::vector<std::string>& found, const RowChange& row) {
  if (found.size() > 1) return false;
  // An empty result passes, since all_of is true for no elements: a conversation deleted since the
  // run does not block the restore of the others.
  return std::all_of(found.begin(), found.end(),
                     [&](const std::string& v) { return v == kCustom || v == row.old_value; });
}

Result<void> restore_rows(const fs::path& home, const fs::path& rel, const std::vector<RowChange>& rows) {
  const fs::path path = KOVRA_TRY(safe(home, home / rel));
  db::Db db = KOVRA_TRY(open_db(path, true));
  // The write lock is taken before the values are read, so what restorable approves is still there
  // when the update runs.
  if (!db.exec("BEGIN IMMEDIATE").ok()) return db_error();
  for (const RowChange& row : rows) {
    auto found = values(db, row);
    if (!found.ok()) {
      rollback(db);
      return std::move(found).error();
    }
    if (!restorable(*found, row)) {
      rollback(db);
      return refuse("会话索引在恢复前发生变化，已停止。");
    }
    // The count is not tested, unlike in apply_rows. Zero is a normal result here: the row was
    // deleted, or it still has its old value because the run stopped before reaching it.
    auto changed = update(db, row, kCustom, row.old_value);
    if (!changed.ok()) {
      rollback(db);
      return std::move(changed).error();
    }
  }
  return commit(db);
}

Result<std::string> read_config(const fs::path& home) {
  const fs::path path = KOVRA_TRY(safe(home, home / "config.toml"));
  const std::optional<std::string> bytes = KOVRA_TRY(kovra_core::atomic::read_optional(path));
  // A missing config.toml is an error and not an empty configuration, so callers never compare or
  // overwrite on the strength of a file that is not there.
  if (!bytes) return KovraError::io(ENOENT);
  return *bytes;
}

// Steps 9 to 15 of a run: everything after the backup.
Result<void> repair(const fs::path& home, const RepairTarget& target, const Journal& journal,
                    const StopCheck& stop_check) {
  const Plan& plan = journal.plan;
  KOVRA_TRY(stop_check());
  // Copying the databases takes time in which files may change. The plan is built again from the
  // current state, and a different token stops the run before the first change.
  const Plan fresh = KOVRA_TRY(build_plan(home, target));
  if (KOVRA_TRY(token(fresh)) != KOVRA_TRY(token(plan))) return refuse("配置或会话在备份时发生变化，请重新扫描。");
  step_hook::reached("legacy_repair.checked");
  for (const FileChange& change : plan.files) {
    KOVRA_TRY(stop_check());
    KOVRA_TRY(patch_file(home, change, false));
    step_hook::reached("legacy_repair.file_patched");
  }
  // db is the relative database path from the map here, not the namespace of the same name.
  for (const auto& [db, rows] : groups(plan.rows)) {
    KOVRA_TRY(stop_check());
    KOVRA_TRY(apply_rows(home, db, rows));
    step_hook::reached("legacy_repair.catalog_committed");
  }
  KOVRA_TRY(stop_check());
  const std::string before = KOVRA_TRY(decode(plan.config_before));
  // Compared again right before the overwrite, because the user may have edited the file while
  // sessions and rows were being changed.
  if (KOVRA_TRY(read_config(home)) != before) return refuse("配置在扫描后发生变化，未覆盖用户修改。");
  if (plan.config_change()) {
    const fs::path path = KOVRA_TRY(safe(home, home / "config.toml"));
    KOVRA_TRY(kovra_core::atomic::write_atomic(path, KOVRA_TRY(decode(plan.config_after)), true));
  }
  step_hook::reached("legacy_repair.config_written");
  // Verification is a fresh scan: a plan that still finds something to repair means that the run
  // did not reach its goal, and the caller then starts the restore.
  const Plan check = KOVRA_TRY(build_plan(home, target));
  if (check.needs_repair()) return refuse("修复后的本地配置或索引验证失败。");
  return kovra_core::ok();
}

}  // namespace

Result<Journal> Journal::from_json(const Node& node) {
  RecordReader r(node, "Journal");
  Journal j;
  r.required("version", j.version);
  r.required("created_at", j.created_at);
  r.required("status", j.status);
  r.required("plan", j.plan);
  return r.finish(std::move(j));
}

// This can fail because converting the plan can; the other three fields are copied directly.
Result<Json> to_json(const Journal& journal) {
  Json out = Json::object();
  out["version"] = journal.version;
  out["created_at"] = journal.created_at;
  out["status"] = journal.status;
  out["plan"] = KOVRA_TRY(storage::to_json(journal.plan));
  return out;
}

Result<Journal> parse(std::string_view text) {
  auto doc = kovra_core::json::parse(text);
  if (!doc.ok()) return refuse("修复备份无法解析。");
  auto journal = Journal::from_json(doc->root());
  if (!journal.ok()) return refuse("修复备份无法解析。");
  return std::move(*journal);
}

Result<fs::path> directory(const fs::path& home, std::string_view site, std::string_view id) {
  if (!valid_id(id)) return refuse("修复备份编号无效。");
  const fs::path root = KOVRA_TRY(backup_root(home, site));
  return safe(home, root / std::string(id));
}

Result<void> save(const fs::path& folder, const Journal& journal) {
  const std::string text = KOVRA_TRY(kovra_core::json::to_pretty(KOVRA_TRY(to_json(journal))));
  return kovra_core::atomic::write_atomic(folder / kJournalName, text, true);
}

Result<std::pair<fs::path, Journal>> read(const fs::path& home, std::string_view site, std::string_view id,
                                          std::uint64_t cap) {
  const fs::path folder = KOVRA_TRY(directory(home, site, id));
  const fs::path path = KOVRA_TRY(safe(home, folder / kJournalName));
  struct stat st {};
  // The size is tested before loading so that an oversized journal is not read into memory. The
  // text is measured again after reading, as the file may have grown in between.
  if (::stat(path.c_str(), &st) != 0) return KovraError::io(errno);
  if (static_cast<std::uint64_t>(st.st_size) > cap) return refuse("修复备份过大，未自动恢复。");
  const std::string text = KOVRA_TRY(read_all(path));
  if (text.size() > cap) return refuse("修复备份过大，未自动恢复。");
  Journal journal = KOVRA_TRY(parse(text));
  // Callers get only a journal that passed validation, so restore can use its paths, offsets and
  // lines without repeating these tests.
  KOVRA_TRY(validate(home, site, journal));
  return std::pair{folder, std::move(journal)};
}

// Checks a journal against the home and site it is used for. apply runs it on its own plan before
// saving, so a plan that restore would refuse is not carried out.
Result<void> validate(const fs::path& home, std::string_view site, const Journal& journal) {
  const Plan& plan = journal.plan;
  const bool known = std::find(std::begin(kStatuses), std::end(kStatuses), journal.status) != std::end(kStatuses);
  if (journal.version != 1 || plan.home.compare(home) != 0 || plan.site_id != site || !known) {
    return refuse("修复备份与当前助手或 Codex 数据目录不匹配。");
  }
  for (const FileChange& change : plan.files) {
    KOVRA_TRY(safe(home, home / change.path));
    const std::string first = change.path.begin() != change.path.end() ? change.path.begin()->native() : "";
    // Joining an absolute path to home would replace home altogether, so relative paths are
    // required. An empty path gives an empty first component and is refused as well.
    if (!change.path.is_relative() || (first != "sessions" && first != "archived_sessions") ||
        !is_jsonl_name(change.path)) {
      return refuse("修复备份的会话目标无效。");
    }
    const std::string old_line = KOVRA_TRY(decode(change.old_line));
    // The order matters because the sizes are unsigned: with a line of 40 bytes and offset 50, 40
    // - 50 would wrap to a huge number and pass the "< 6" test. Offset 34 leaves exactly six bytes
    // and passes; 35 leaves five and is refused.
    if (old_line.size() > kFirstLineCap || change.offset > old_line.size() || old_line.size() - change.offset < 6 ||
        !legacy(std::string_view(old_line).substr(change.offset, 6))) {
      return refuse("修复备份的元数据位置无效。");
    }
    // The new line is rebuilt from the old one, so the stored one can differ in nothing but the
    // provider. "openai", "OpenAI" and "custom" all have six bytes, so the line keeps its length.
    std::string expected = old_line;
    expected.replace(change.offset, 6, kCustom);
    if (KOVRA_TRY(decode(change.new_line)) != expected) return refuse("修复备份包含超出服务商标记的会话变更。");
  }
  const std::vector<fs::path> databases = sqlite::provider_databases(home);
  for (const RowChange& row : plan.rows) {
    KOVRA_TRY(safe(home, home / row.db));
    const fs::path joined = home / row.db;
    const bool listed = std::any_of(databases.begin(), databases.end(),
                                    [&](const fs::path& d) { return d.compare(joined) == 0; });
    // The database must be one that the current home lists, not merely a path below it.
    if (!row.db.is_relative() || !listed) return refuse("修复备份的索引文件不属于当前 Codex。");
    // Called for its checks of table, keys and old value; the clause itself is not needed here.
    KOVRA_TRY(where_row(row));
  }
  // Byte-order marks are skipped in the user's input but not in the planned output.
  const toml::Document before = KOVRA_TRY(config_tree(plan.config_before, true));
  const toml::Document after = KOVRA_TRY(config_tree(plan.config_after, false));
  if (!toml::same_value(before.root(), after.root())) return refuse("修复备份包含超出兼容服务商的配置变更。");
  return kovra_core::ok();
}

Result<std::vector<LegacyRepairBackup>> list_backups(const fs::path& home, std::string_view site) {
  const fs::path root = KOVRA_TRY(backup_root(home, site));
  KOVRA_TRY(safe(home, root));
  struct stat st {};
  // With no backup root there is nothing to list, which is an empty list and not an error.
  if (::lstat(root.c_str(), &st) != 0) return std::vector<LegacyRepairBackup>{};
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return KovraError::io(ec);
  std::vector<LegacyRepairBackup> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return KovraError::io(ec);
    const bool folder = it->is_directory(ec);
    if (ec) return KovraError::io(ec);
    // is_directory follows links, so a link to a folder passes it and has to be excluded
    // separately.
    if (!folder || it->is_symlink()) continue;
    const std::string id = kovra_core::encoding::utf8_lossy(it->path().filename().native());
    auto journal = read(home, site, id);
    // One damaged or foreign folder must not hide the remaining backups, so a failed read skips
    // that entry only.
    if (!journal.ok()) continue;
    out.push_back({id, journal->second.created_at, journal->second.status});
  }
  // When increment fails, the iterator becomes the end iterator and the loop stops as if finished;
  // this test tells the two apart.
  if (ec) return KovraError::io(ec);
  std::stable_sort(out.begin(), out.end(),
                   [](const LegacyRepairBackup& a, const LegacyRepairBackup& b) { return a.id > b.id; });
  return out;
}

// Both directions walk this map, so each database is opened once for its writes and gets one
// transaction. The numbers of the catalog copies follow the map's order too.
std::map<fs::path, std::vector<RowChange>> groups(const std::vector<RowChange>& rows) {
  std::map<fs::path, std::vector<RowChange>> out;
  for (const RowChange& row : rows) out[row.db].push_back(row);
  return out;
}

Result<std::string> where_row(const RowChange& row) {
  std::string key;
  if (row.table == "threads") {
    key = "id";
  } else if (row.table == "local_thread_catalog") {
    key = "thread_id";
  } else {
    return refuse("修复备份的索引表无效。");
  }
  const KovraError bad = refuse("修复备份的索引主键无效。");
  // The key names come from the journal and go into the SQL text, so they must match the fixed
  // names exactly. The key values are not put into the text; callers bind them.
  if (row.keys.empty() || row.keys.size() > 2 || row.keys[0].first != key || !legacy(row.old_value)) return bad;
  if (row.keys.size() == 2 &&
      (row.keys[1].first != "host_id" || (row.keys[1].second != "local" && !row.keys[1].second.empty()))) {
    return bad;
  }
  std::string clause;
  for (std::size_t i = 0; i < row.keys.size(); ++i) {
    if (i > 0) clause += " AND ";
    clause += db::quote(row.keys[i].first) + "=?" + std::to_string(i + 1);
  }
  return clause;
}

Result<std::vector<std::string>> values(const db::Db& db, const RowChange& row) {
  const std::string clause = KOVRA_TRY(where_row(row));
  auto stmt = db::Stmt::prepare(db, "SELECT model_provider FROM " + db::quote(row.table) + " WHERE " + clause);
  if (!stmt.ok()) return db_error();
  for (std::size_t i = 0; i < row.keys.size(); ++i) {
    if (!stmt->bind_text(static_cast<int>(i + 1), row.keys[i].second)) return db_error();
  }
  std::vector<std::string> out;
  for (;;) {
    const int rc = stmt->step();
    if (rc == SQLITE_DONE) return out;
    // A provider that is NULL or not text ends the read with the database error, as it could not
    // be compared with the old value.
    if (rc != SQLITE_ROW || stmt->type(0) != SQLITE_TEXT) return db_error();
    out.push_back(stmt->text(0));
  }
}

// A compare-and-set: the expected provider is part of the WHERE clause, so a row changed by
// someone else is left alone and shows up as zero. The keys take the first parameters; with two
// keys, the new value is ?3 and the expected one ?4.
Result<int> update(const db::Db& db, const RowChange& row, std::string_view expected, std::string_view value) {
  const std::string clause = KOVRA_TRY(where_row(row));
  const std::size_t n = row.keys.size();
  const std::string sql = "UPDATE " + db::quote(row.table) + " SET model_provider=?" + std::to_string(n + 1) +
                          " WHERE " + clause + " AND model_provider=?" + std::to_string(n + 2);
  auto stmt = db::Stmt::prepare(db, sql);
  if (!stmt.ok()) return db_error();
  for (std::size_t i = 0; i < n; ++i) {
    if (!stmt->bind_text(static_cast<int>(i + 1), row.keys[i].second)) return db_error();
  }
  if (!stmt->bind_text(static_cast<int>(n + 1), value) || !stmt->bind_text(static_cast<int>(n + 2), expected)) {
    return db_error();
  }
  if (stmt->step() != SQLITE_DONE) return db_error();
  return sqlite3_changes(db.get());
}

Result<void> verify_file(const fs::path& home, const FileChange& change, bool restoring) {
  const fs::path path = KOVRA_TRY(safe(home, home / change.path));
  const std::string old_line = KOVRA_TRY(decode(change.old_line));
  const std::string new_line = KOVRA_TRY(decode(change.new_line));
  const std::string line = KOVRA_TRY(first_line(path));
  if (line == old_line) {
    if (restoring) return kovra_core::ok();
    std::error_code ec;
    // Same first line but another size means that the conversation was written to since the scan,
    // so applying stops. Restoring skips this test, because a session may have grown since the
    // run.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return KovraError::io(ec);
    if (size == change.size) return kovra_core::ok();
  } else if (restoring && line == new_line) {
    return kovra_core::ok();
  }
  return refuse("会话在扫描或修复后发生变化，未覆盖会话内容。");
}

Result<void> patch_file(const fs::path& home, const FileChange& change, bool restoring) {
  KOVRA_TRY(verify_file(home, change, restoring));
  const std::string old_line = KOVRA_TRY(decode(change.old_line));
  const std::string new_line = KOVRA_TRY(decode(change.new_line));
  const std::string& target = restoring ? old_line : new_line;
  const fs::path path = KOVRA_TRY(safe(home, home / change.path));
  const kovra_core::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return KovraError::io(errno);
  // Old and new line have the same length, so one buffer of that size can be compared with either.
  std::string head(target.size(), '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return KovraError::io(errno);
    // End of file before the full length means that the file has become shorter than its first
    // line.
    if (n == 0) return KovraError::io(EIO);
    got += static_cast<std::size_t>(n);
  }
  // The line is compared again through the descriptor that is written to, so the check and the
  // write concern the same open file even if the path is replaced meanwhile.
  if (head != old_line && !(restoring && head == new_line)) return refuse("会话在写入前发生变化，已停止。");
  // Only the provider bytes are written. In {"model_provider":"openai"} the offset is 19, so bytes
  // 19 to 24 change and the line stays 27 bytes long, with everything after it in place. Restoring
  // a line that is already old writes the same bytes again.
  const std::string_view six = std::string_view(target).substr(change.offset, 6);
  std::size_t put = 0;
  while (put < six.size()) {
    const ssize_t n =
        ::pwrite(fd.get(), six.data() + put, six.size() - put, static_cast<off_t>(change.offset + put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return KovraError::io(n < 0 ? errno : EIO);
    put += static_cast<std::size_t>(n);
  }
  // Success is reported only after the data is flushed, so a later journal status does not get
  // ahead of the patched sessions.
  if (::fdatasync(fd.get()) != 0) return KovraError::io(errno);
  return kovra_core::ok();
}

// The counts come from the plan and not from the writes: a restore that found a row deleted still
// counts it.
LegacyRepairResult result(const Plan& plan, std::string status, std::optional<std::string> backup_id) {
  LegacyRepairResult out;
  out.status = std::move(status);
  out.session_files = plan.files.size();
  out.catalog_rows = plan.rows.size();
  out.config_change = plan.config_change();
  out.backup_id = std::move(backup_id);
  return out;
}

Result<LegacyRepairResult> apply(const fs::path& home, const RepairTarget& target, const Plan& plan,
                                 const StopCheck& stop_check) {
  // Nothing to do leaves no trace: no backup folder, no journal and no backup id in the result.
  if (!plan.needs_repair()) {
    LegacyRepairResult out;
    out.status = "already_repaired";
    return out;
  }
  KOVRA_TRY(stop_check());
  const std::string id = backup_id_now();
  const fs::path folder = KOVRA_TRY(directory(home, target.site_id, id));
  KOVRA_TRY(create_folder(home, folder));
  Journal journal;
  journal.created_at = kovra_core::rfc3339::format_utc(kovra_core::rfc3339::now());
  journal.status = "prepared";
  journal.plan = plan;
  KOVRA_TRY(validate(home, target.site_id, journal));
  // The journal must be on disk before the first change, since restore works from it alone. Errors
  // up to the call of repair return directly: at that point there is only a backup and nothing to
  // undo.
  KOVRA_TRY(save(folder, journal));
  step_hook::reached("legacy_repair.prepared");
  KOVRA_TRY(kovra_core::atomic::write_atomic(folder / "config.toml.before", KOVRA_TRY(decode(plan.config_before)),
                                             true));
  step_hook::reached("legacy_repair.config_before");
  std::size_t n = 0;
  for (const auto& [db, rows] : groups(plan.rows)) {
    const fs::path source = KOVRA_TRY(safe(home, home / db));
    KOVRA_TRY(copy_database(source, folder / ("catalog-" + std::to_string(n++) + ".sqlite")));
    step_hook::reached("legacy_repair.catalog_copied");
  }

  Result<void> done = repair(home, target, journal, stop_check);
  if (done.ok()) {
    step_hook::reached("legacy_repair.verified");
    journal.status = "completed";
    // Failing to record "completed" counts as a failed run and is undone like one.
    done = save(folder, journal);
    if (done.ok()) {
      step_hook::reached("legacy_repair.completed");
      return result(plan, "completed", id);
    }
  }
  // The first error is kept and returned; an error from the restore shows only as
  // recovery_required being true.
  KovraError error = std::move(done).error();
  bool recovered = false;
  // If Codex is running, no restore is tried, because it could write to the same files and rows;
  // recovery is then left for a later call of restore.
  if (stop_check().ok()) recovered = restore(home, target.site_id, id, stop_check).ok();
  if (!recovered) {
    // Saving this status is a best effort. If it fails too, the journal on disk keeps an earlier
    // status that restore also accepts.
    journal.status = "rollback_failed";
    (void)save(folder, journal);
  }
  return std::move(error).with("backup_id", id).with("recovery_required", !recovered);
}

Result<LegacyRepairResult> restore(const fs::path& home, std::string_view site, std::string_view id,
                                   const StopCheck& stop_check) {
  KOVRA_TRY(stop_check());
  auto [folder, journal] = KOVRA_TRY(read(home, site, id));
  const Plan& plan = journal.plan;
  // A second restore of the same backup changes nothing, even if the configuration or the rows
  // were edited after the first.
  if (journal.status == "restored") return result(plan, "restored", std::string(id));

  const std::string before = KOVRA_TRY(decode(plan.config_before));
  const std::string after = KOVRA_TRY(decode(plan.config_after));
  const std::string current = KOVRA_TRY(read_config(home));
  // The input bytes are expected when the run stopped before writing the configuration, the
  // planned bytes when it got that far. Anything else is a later edit, which restoring would
  // destroy.
  if (current != before && current != after) {
    return refuse("配置在修复后已被修改，未覆盖用户配置。请保留备份并人工确认。");
  }
  // From here to the end of the row check nothing is written, so a conflict found in the last file
  // or row still leaves the whole state untouched.
  for (const FileChange& change : plan.files) KOVRA_TRY(verify_file(home, change, true));
  const auto by_db = groups(plan.rows);
  for (const auto& [db, rows] : by_db) {
    const fs::path path = KOVRA_TRY(safe(home, home / db));
    const db::Db conn = KOVRA_TRY(open_db(path, false));
    for (const RowChange& row : rows) {
      if (!restorable(KOVRA_TRY(values(conn, row)), row)) {
        return refuse("会话索引在修复后发生变化，未覆盖用户修改。");
      }
    }
  }

  // Each step below repeats its own check, as things may change after the first pass. A stop in
  // the middle can be continued by calling restore again, since values already put back are
  // accepted.
  for (const auto& [db, rows] : by_db) {
    KOVRA_TRY(stop_check());
    KOVRA_TRY(restore_rows(home, db, rows));
    step_hook::reached("legacy_repair.restore.catalog_committed");
  }
  for (const FileChange& change : plan.files) {
    KOVRA_TRY(stop_check());
    KOVRA_TRY(patch_file(home, change, true));
    step_hook::reached("legacy_repair.restore.file_patched");
  }
  KOVRA_TRY(stop_check());
  if (KOVRA_TRY(read_config(home)) != current) return refuse("配置在恢复前发生变化，未覆盖用户修改。");
  // Writes only if the run changed the configuration and that change is still in place; otherwise
  // the file already has the input bytes.
  if (current == after && after != before) {
    const fs::path path = KOVRA_TRY(safe(home, home / "config.toml"));
    KOVRA_TRY(kovra_core::atomic::write_atomic(path, before, true));
  }
  step_hook::reached("legacy_repair.restore.config_written");
  // Set last, so an interrupted restore keeps its earlier status and is not taken for finished by
  // the early return above.
  journal.status = "restored";
  KOVRA_TRY(save(folder, journal));
  step_hook::reached("legacy_repair.restored");
  return result(plan, "restored", std::string(id));
}

}  // namespace kovra_migrate::legacy_repair::storage::persistence
