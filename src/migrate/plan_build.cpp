/*
 * Works out what a change of provider would alter: the first lines of session files, the provider
 * cells of the state databases and the byte offsets of the history databases. build drives it in a
 * fixed order. examine looks at each session file, plan_cells compares the database rows and fills
 * the index from thread to files, and build_offsets combines both to shift offsets by the change
 * in first-line length. The planning opens databases read-only and edits no session file. Paths
 * are confined to the home by safe, and a doubtful item ends the whole plan with an error.
 */
#include "migrate/plan_build.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "core/atomic.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/text.h"
#include "migrate/json_util.h"
#include "migrate/lock.h"
#include "migrate/match.h"
#include "migrate/step_hook.h"
#include "migrate/walk.h"

namespace kovra_migrate::transaction::plan {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Bytes per read in hash_body, so memory use does not grow with the length of a session.
constexpr std::size_t kPiece = 65536;

KovraError ambiguous(std::string message) { return KovraError(ErrorCode::ConfigAmbiguous, std::move(message)); }
KovraError offsets_refused(std::string message) {
  return KovraError(ErrorCode::OffsetPreconditionFailed, std::move(message));
}

// One digest per object: hex() finalises the context, so it is called once, after the last
// update().
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    return kovra_core::encoding::hex_lower(std::string_view(reinterpret_cast<const char*>(out), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Compares whole components, not characters: "/a/codex2/x" is not under "/a/codex", although the
// text begins alike. The root itself counts as under the root.
bool starts_with_path(const fs::path& path, const fs::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A root written with a trailing separator ends in an empty component, which has no
    // counterpart in the path.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// The leading U+FEFF characters of a line, skipped.
std::string_view without_boms(std::string_view line) {
  while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  return line;
}

std::string line_end(std::string_view line) {
  // The longer ending is tested first, because a line ending in "\r\n" also ends in "\n".
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with("\n")) return "\n";
  return "";
}

Result<std::string> json_string(const std::string& text) { return kovra_core::json::to_compact(Json(text)); }

// The target is trimmed only to find out whether it is blank; spaces around a name are kept. Its
// size is limited in bytes, and the encoding is checked before the text functions see it.
bool check_target(const std::string& target) {
  if (target.size() > kTargetCap || !kovra_core::encoding::is_valid_utf8(target)) return false;
  if (kovra_core::text::trim(target).empty()) return false;
  return !kovra_core::text::has_control(target);
}

// Reads a JSON value from a rewritten or stored line: as it stands, else as
// UTF-8 text without its leading U+FEFF characters.
std::optional<Json> read_line_value(std::string_view line) {
  auto direct = kovra_core::json::parse(line);
  if (direct.ok()) return direct->value();
  if (!kovra_core::encoding::is_valid_utf8(line)) return std::nullopt;
  auto again = kovra_core::json::parse(without_boms(line));
  if (!again.ok()) return std::nullopt;
  return again->value();
}

// Has three outcomes: skipped (no session record), change set (to be rewritten), or neither
// (already on the target). In the last case thread_id and old_length still matter, since
// build_offsets must know about files that stay as they are.
struct Examined {
  std::optional<FileChange> change;
  std::string thread_id;
  std::uint64_t old_length = 0;
  std::int64_t delta = 0;
  bool skipped = false;
};

// One session file: its planned change, or nothing (already on the target,
// or not a session record).
Result<Examined> examine(const fs::path& home, const fs::path& file, const std::string& target) {
  const fs::path path = KOVRA_TRY(safe(home, file));
  const std::string line = KOVRA_TRY(first_line(path));
  Examined out;
  if (line.empty()) {
    out.skipped = true;
    return out;
  }
  if (!kovra_core::encoding::is_valid_utf8(line)) {
    return ambiguous("部分会话元数据编码无效，未生成可执行迁移计划。");
  }
  // The marks are dropped only for parsing. `line` keeps them, because lengths and offsets are
  // counted in the bytes of the file.
  auto parsed = kovra_core::json::parse(without_boms(line));
  if (!parsed.ok()) return ambiguous("部分会话首行无法解析，未生成可执行迁移计划。");
  const Json& value = parsed->value();
  const Json* type = value.is_object() && value.contains("type") ? &value["type"] : nullptr;
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "session_meta") {
    out.skipped = true;
    return out;
  }
  const auto member = value.find("payload");
  if (member == value.end() || !member->is_object()) return ambiguous("会话payload不是对象，未生成迁移计划。");
  const Json& payload = *member;
  const Json* provider = payload.contains("model_provider") ? &payload["model_provider"] : nullptr;
  // Filled in before the early return below, so that an unchanged file also carries its thread and
  // length.
  if (payload.contains("id") && payload["id"].is_string()) out.thread_id = payload["id"].get<std::string>();
  out.old_length = line.size();
  if (provider != nullptr && provider->is_string() && provider->get_ref<const std::string&>() == target) {
    return out;  // already on the target: examined, unchanged
  }
  if (provider != nullptr && !provider->is_string() && !provider->is_null()) {
    return ambiguous("会话服务商字段不是文本或空值，未生成迁移计划。");
  }
  // Searches the raw line at any depth, so it may also find a member of the same name outside the
  // payload. The two branches below refuse where that leaves the place of the edit in doubt.
  const std::vector<match::Range> matches = match::field_matches(line, "model_provider");
  Json expected = value;
  expected["payload"]["model_provider"] = target;
  std::string rewritten;
  if (provider != nullptr) {
    if (matches.size() != 1) return ambiguous("会话服务商元数据存在歧义，未生成迁移计划。");
    // Only the value is replaced and the remaining bytes stay as written. With the value "old" and
    // the target "newer", quotes included, 5 bytes give way to 7, so the delta is 2.
    rewritten = line.substr(0, matches[0].begin) + KOVRA_TRY(json_string(target)) + line.substr(matches[0].end);
  } else {
    if (!matches.empty()) return ambiguous("会话其他位置包含服务商字段，无法确认缺省字段插入位置。");
    // With no value to replace, the whole line is encoded again from the parsed value. Spacing may
    // change, which the delta then includes.
    const std::string body = KOVRA_TRY(json_util::compact(expected));
    // Re-encoding must keep every number as it was written.
    if (json_util::number_lexemes(without_boms(line)) != json_util::number_lexemes(body)) {
      return ambiguous("会话服务商替换范围无法确认，未修改聊天记录。");
    }
    // One mark is written back even if several stood there; the delta is taken from the final text
    // and covers the difference.
    if (std::string_view(line).starts_with(kBom)) rewritten = kBom;
    rewritten += body;
    rewritten += line_end(line);
  }
  const std::optional<Json> reread = read_line_value(rewritten);
  // Confirms that the edit landed in the payload. If the single match belonged to another object,
  // the reread value would differ from the expected one.
  if (!reread || !json_util::equal(*reread, expected)) {
    return ambiguous("会话服务商替换范围无法确认，未修改聊天记录。");
  }

  struct stat st {};
  // The size is taken before the body is hashed, so a file that grows in between is noticed. With
  // a first line of 200 bytes and a size of 1000, 50 bytes appended meanwhile give 200 + 850, not
  // 1000, and the plan is refused.
  if (::stat(path.c_str(), &st) != 0) return KovraError::last_os_error();
  step_hook::reached("plan.sized");
  // Hashes only what follows the first line, so the value is the same before and after that line
  // is rewritten.
  const auto [hash, count] = KOVRA_TRY(hash_body(path, line.size(), std::nullopt));
  if (line.size() + count != static_cast<std::uint64_t>(st.st_size)) {
    return ambiguous("聊天记录在预览时仍在写入，请退出 Codex 后重新预览。");
  }
  FileChange change;
  change.path = KOVRA_TRY(plan::relative(home, path));
  change.thread_id = out.thread_id;
  // Both lines are kept as exact bytes, marks and line ending included, which base64 lets a JSON
  // journal carry unchanged.
  change.before = kovra_core::encoding::base64_encode(line);
  change.after = kovra_core::encoding::base64_encode(rewritten);
  change.original_size = static_cast<std::uint64_t>(st.st_size);
  change.body_hash = hash;
  change.delta = static_cast<std::int64_t>(rewritten.size()) - static_cast<std::int64_t>(line.size());
  out.delta = change.delta;
  out.change = std::move(change);
  return out;
}

// `host` is empty when the table has no host_id column, and `rollout` is filled only for the
// threads table.
struct Row {
  std::string key;
  std::string host;
  std::optional<std::string> provider;
  std::optional<std::string> rollout;
};

Result<std::vector<Row>> provider_rows(const db::Db& db, const std::string& table, const std::string& key,
                                       const std::set<std::string>& cols) {
  const bool host = cols.contains("host_id");
  const bool rollout = table == "threads" && cols.contains("rollout_path");
  // Absent columns are replaced by constants, so the result has the same four columns for each
  // schema and the loop below needs no cases. Where host_id exists, rows of other hosts are left
  // out. The sort gives the plan a repeatable order.
  const std::string sql = "SELECT " + db::quote(key) + ",model_provider," + (host ? "host_id" : "''") + "," +
                          (rollout ? "rollout_path" : "NULL") + " FROM " + db::quote(table) + " " +
                          (host ? "WHERE host_id='local' OR host_id=''" : "") + " ORDER BY " + db::quote(key);
  auto stmt = db::Stmt::prepare(db, sql);
  if (!stmt.ok()) return db_error();
  std::vector<Row> rows;
  for (;;) {
    const int rc = stmt->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return db_error();
    // The key and host must be text because they later identify the row to update; a null key
    // could not be matched by equality.
    if (stmt->type(0) != SQLITE_TEXT || stmt->type(2) != SQLITE_TEXT) return db_error();
    Row row{stmt->text(0), stmt->text(2), std::nullopt, std::nullopt};
    for (int c : {1, 3}) {
      const int t = stmt->type(c);
      if (t != SQLITE_TEXT && t != SQLITE_NULL) return db_error();
      if (t == SQLITE_TEXT) (c == 1 ? row.provider : row.rollout) = stmt->text(c);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Adds a cell for each row not yet on the target and records in `index` which session files each
// thread names. build_offsets relies on that index, so this has to run first.
Result<void> plan_cells(Plan& plan, RolloutIndex& index) {
  for (const fs::path& database : KOVRA_TRY(databases(plan.home, false))) {
    const fs::path path = KOVRA_TRY(safe(plan.home, database));
    const db::Db db = KOVRA_TRY(open_db(path, false));
    for (const auto& [table, key] : {std::pair{"threads", "id"}, std::pair{"local_thread_catalog", "thread_id"}}) {
      const std::set<std::string> cols = KOVRA_TRY(columns(db, table));
      // A missing table shows up as an empty column set and is passed over like one without the
      // needed columns.
      if (!cols.contains(key) || !cols.contains("model_provider")) continue;
      std::set<std::pair<std::string, std::string>> seen;
      for (Row& row : KOVRA_TRY(provider_rows(db, table, key, cols))) {
        // Key and host must identify one row, or a cell could address several. The same thread
        // under "" and under "local" counts as two rows.
        if (!seen.emplace(row.key, row.host).second) return ambiguous("本地聊天索引存在重复主键，无法安全迁移。");
        if (row.rollout && !row.rollout->empty()) {
          fs::path rollout(*row.rollout);
          if (!rollout.is_absolute()) rollout = plan.home / rollout;
          std::error_code ec;
          const fs::path canonical = fs::canonical(rollout, ec);
          // A path that cannot be resolved, or that leads out of the home, is left out of the
          // index without an error. The comparison needs plan.home to be canonical, as build makes
          // it.
          if (!ec && starts_with_path(canonical, plan.home)) index[row.key].insert(canonical);
        }
        // Tested after the index is filled, so rows already on the target still tell which file
        // belongs to their thread.
        if (row.provider && *row.provider == plan.target) continue;
        Cell cell;
        cell.db = KOVRA_TRY(plan::relative(plan.home, path));
        cell.table = table;
        cell.column = "model_provider";
        cell.key.emplace_back(key, row.key);
        if (cols.contains("host_id")) cell.key.emplace_back("host_id", row.host);
        cell.before = row.provider ? Value(*row.provider) : Value(Null{});
        cell.after = plan.target;
        plan.cells.push_back(std::move(cell));
      }
    }
  }
  return kovra_core::ok();
}

// Finds the thread of a file by looking through the index backwards. If no thread or more than one
// names the file, the result is empty, which build_offsets treats as unknown.
std::string thread_for(const RolloutIndex& index, const fs::path& file) {
  std::vector<std::string> ids;
  for (const auto& [id, files] : index) {
    if (files.contains(file)) ids.push_back(id);
  }
  return ids.size() == 1 ? ids.front() : std::string();
}

// Shifts one offset by the change in first-line length. With length 200 and delta 5, 200 becomes
// 205 and 950 becomes 955; 0 and null stay, and 150 is refused because it points into the first
// line.
Result<std::optional<std::int64_t>> moved(std::optional<std::int64_t> value, std::uint64_t length,
                                          std::int64_t delta) {
  if (!value || *value == 0) return value;
  if (*value < 0 || static_cast<std::uint64_t>(*value) < length) {
    return offsets_refused("历史索引偏移不在可确认的聊天正文范围，未修改记录。");
  }
  std::int64_t out = 0;
  if (__builtin_add_overflow(*value, delta, &out)) return ambiguous("历史索引偏移超出范围。");
  return std::optional<std::int64_t>(out);
}

struct OffsetTable {
  const char* table;
  std::vector<const char*> columns;
};

}  // namespace

// Checks that `path` lies under `root` by its components, then looks at each part below the root
// for links. The root itself is not examined, so callers pass one already resolved. The result is
// rebuilt from the checked parts and has no trailing separator.
Result<fs::path> safe(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *r != *p) return ambiguous("迁移目标超出当前 Codex 数据目录。");
  }
  fs::path walked = root;
  for (; p != path.end(); ++p) {
    const fs::path& part = *p;
    if (part.empty() && std::next(p) == path.end()) continue;  // a trailing separator
    if (part.empty() || part == "." || part == ".." || part.has_root_path()) return ambiguous("迁移目标路径无效。");
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) {
      // A part that does not exist yet is allowed, so paths about to be created pass. The loop
      // goes on, since the names after it still need checking.
      if (errno == ENOENT) continue;
      return KovraError::last_os_error();
    }
    if (S_ISLNK(st.st_mode)) return ambiguous("迁移目标包含符号链接或目录连接，未修改聊天记录。");
  }
  return walked;
}

// The path below `root`, in the form the plan stores. The root itself is refused, as nothing would
// be left to name.
Result<fs::path> relative(const fs::path& root, const fs::path& path) {
  const fs::path confined = KOVRA_TRY(safe(root, path));
  fs::path rest;
  auto r = root.begin();
  auto p = confined.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == confined.end() || *r != *p) return ambiguous("迁移目标路径无效。");
  }
  for (; p != confined.end(); ++p) rest /= *p;
  if (rest.empty()) return ambiguous("迁移目标路径无效。");
  return rest;
}

// Does not wait: an empty result from try_lock means that someone else holds the lock. The
// descriptor passes to the caller.
Result<kovra_core::Fd> lock(const fs::path& home) {
  const fs::path path = KOVRA_TRY(safe(home, home / kRepairLockName));
  std::optional<kovra_core::Fd> fd = KOVRA_TRY(try_lock(path));
  if (!fd) return ambiguous("另一个聊天修复或迁移操作正在进行，请等待完成。");
  return std::move(*fd);
}

// With `history`, lists the thread_history_*.sqlite files directly in the home; otherwise
// state_*.sqlite there, plus .sqlite and .db files in its sqlite folder. Side files such as
// state_1.sqlite-wal do not match.
Result<std::vector<fs::path>> databases(const fs::path& home, bool history) {
  std::vector<fs::path> out;
  // A matching name that is a link or not a regular file ends the listing with an error, since
  // leaving it out would make the plan incomplete.
  const auto keep = [&](const fs::path& entry) -> Result<void> {
    const fs::path path = KOVRA_TRY(safe(home, entry));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return KovraError::last_os_error();
    if (!S_ISREG(st.st_mode)) return ambiguous("本地索引目标不是普通文件。");
    out.push_back(path);
    return kovra_core::ok();
  };
  const std::string_view prefix = history ? "thread_history_" : "state_";
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  if (ec) return KovraError::io(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return KovraError::io(ec);
    const std::string name = kovra_core::encoding::utf8_lossy(it->path().filename().native());
    if (name.size() >= prefix.size() && name.starts_with(prefix) && name.ends_with(".sqlite")) {
      KOVRA_TRY(keep(it->path()));
    }
  }
  if (ec) return KovraError::io(ec);
  if (!history) {
    const fs::path folder = KOVRA_TRY(safe(home, home / "sqlite"));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) {
      fs::directory_iterator sit(folder, ec);
      if (ec) return KovraError::io(ec);
      for (; sit != fs::directory_iterator(); sit.increment(ec)) {
        if (ec) return KovraError::io(ec);
        const fs::path ext = sit->path().extension();
        if (ext == ".sqlite" || ext == ".db") KOVRA_TRY(keep(sit->path()));
      }
      if (ec) return KovraError::io(ec);
    }
  }
  // Directory order is arbitrary; sorting keeps the order of the plan's cells the same from run to
  // run.
  sort_paths(out);
  return out;
}

Result<db::Db> open_db(const fs::path& path, bool writable) {
  std::string name = path.string();
  // SQLite gives names such as ":memory:" a special meaning; a leading "./" makes a relative name
  // a plain file path. Without SQLITE_OPEN_CREATE a missing database is an error, not a new empty
  // file.
  if (!name.starts_with("/")) name = "./" + name;
  auto db = db::Db::open(name, (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW);
  if (!db.ok()) return db_error();
  return std::move(db).value();
}

Result<std::set<std::string>> columns(const db::Db& db, const std::string& table) {
  auto stmt = db::Stmt::prepare(db, "PRAGMA table_info(" + db::quote(table) + ")");
  if (!stmt.ok()) return db_error();
  std::set<std::string> out;
  for (;;) {
    const int rc = stmt->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return db_error();
    out.insert(stmt->text(1));
  }
  return out;
}

KovraError db_error() { return KovraError(ErrorCode::Io, "无法读取或更新 Codex 本地索引，请退出 Codex 后重新预览。"); }

// Hashes from `start` to the end of the file, or at most `limit` bytes. A file that ends early is
// no error here: the count returned is what was really read, and the caller has to compare it.
Result<std::pair<std::string, std::uint64_t>> hash_body(const fs::path& path, std::uint64_t start,
                                                        std::optional<std::uint64_t> limit) {
  kovra_core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return KovraError::last_os_error();
  if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return KovraError::last_os_error();
  Sha256 sha;
  std::uint64_t total = 0;
  std::string buf(kPiece, '\0');
  for (;;) {
    std::size_t want = kPiece;
    if (limit) {
      if (total >= *limit) break;
      // The last request is cut to what remains: a limit of 70000 is read as at most 65536 bytes
      // and then 4464.
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit - total));
    }
    const ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  return std::pair{sha.hex(), total};
}

Result<std::vector<OffsetPair>> offset_values(const db::Db& db, const std::string& table, const std::string& column,
                                              const std::string& thread_id) {
  auto stmt = db::Stmt::prepare(
      db, "SELECT rowid, " + db::quote(column) + " FROM " + db::quote(table) + " WHERE thread_id=?1 ORDER BY rowid");
  if (!stmt.ok() || !stmt->bind_text(1, thread_id)) return db_error();
  std::vector<OffsetPair> out;
  for (;;) {
    const int rc = stmt->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return db_error();
    const int t = stmt->type(1);
    if (t != SQLITE_INTEGER && t != SQLITE_NULL) return db_error();
    // Null offsets are kept as empty values, so that the scope records each row of the thread, not
    // only those that move.
    out.emplace_back(stmt->integer(0), t == SQLITE_NULL ? std::nullopt : std::optional(stmt->integer(1)));
  }
  return out;
}

Result<void> build_offsets(Plan& plan, const RolloutIndex& index, const ExaminedFiles& examined) {
  std::map<std::string, std::vector<const FileChange*>> groups;
  for (const FileChange& f : plan.files) {
    // A rewrite that keeps the length of the first line moves nothing behind it, so its file needs
    // no offset work.
    if (f.delta != 0) groups[f.thread_id].push_back(&f);
  }
  std::vector<Cell> cells;
  std::vector<OffsetScope> scopes;
  const std::vector<OffsetTable> tables = {
      {"thread_turns", {"rollout_byte_offset", "rollout_end_byte_offset"}},
      {"thread_history_projection_state", {"next_rollout_byte_offset"}}};
  for (const fs::path& database : KOVRA_TRY(databases(plan.home, true))) {
    const fs::path path = KOVRA_TRY(safe(plan.home, database));
    const db::Db db = KOVRA_TRY(open_db(path, false));
    const fs::path rel = KOVRA_TRY(plan::relative(plan.home, path));
    for (const OffsetTable& t : tables) {
      const std::set<std::string> cols = KOVRA_TRY(columns(db, t.table));
      if (!cols.contains("thread_id")) continue;
      for (const char* column : t.columns) {
        if (!cols.contains(column)) continue;
        // The empty key gathers changed files whose thread is unknown. Any stored offset might
        // then belong to one of them, so even one non-null value in the column stops the plan.
        if (groups.contains("")) {
          auto stmt = db::Stmt::prepare(db, "SELECT count(*) FROM " + db::quote(t.table) + " WHERE " +
                                                db::quote(column) + " IS NOT NULL");
          if (!stmt.ok() || stmt->step() != SQLITE_ROW) return db_error();
          if (stmt->integer(0) >= 1) {
            return offsets_refused("部分旧会话缺少线程ID且无法关联本地索引，未迁移，以保护历史读取位置。");
          }
        }
        for (const auto& [thread, changes] : groups) {
          if (thread.empty()) continue;
          const std::vector<OffsetPair> rows = KOVRA_TRY(offset_values(db, t.table, column, thread));
          if (rows.empty()) continue;
          std::set<std::pair<std::uint64_t, std::int64_t>> pairs;
          const auto named = index.find(thread);
          // When the databases name exactly one file for the thread, only that file decides how
          // its offsets move, and changes to its other files are passed over below.
          const bool unique = named != index.end() && named->second.size() == 1;
          std::size_t governing = 0;
          for (const FileChange* c : changes) {
            if (unique && plan.home / c->path != *named->second.begin()) continue;
            ++governing;
            auto before = decode(c->before);
            if (before.ok()) pairs.emplace(before->size(), c->delta);
          }
          if (governing == 0) continue;  // the history belongs to a file left as it is
          if (!unique) {
            // Offsets into a file of the thread that stays as it is must not
            // move with another file's first line.
            if (const auto seen = examined.find(thread); seen != examined.end()) {
              for (const ExaminedFile& f : seen->second) pairs.emplace(f.old_length, f.delta);
            }
          }
          // Different files may agree: two with length 200 and delta 5 form one pair and pass. A
          // changed file (200, 5) beside an unchanged one (180, 0) forms two, and the offsets
          // cannot be assigned.
          if (pairs.size() != 1) return offsets_refused("分页会话的历史偏移对应文件无法唯一确认，未修改聊天记录。");
          const auto [length, delta] = *pairs.begin();
          OffsetScope scope{rel, t.table, column, thread, rows, {}};
          for (const auto& [rowid, value] : rows) {
            const std::optional<std::int64_t> next = KOVRA_TRY(moved(value, length, delta));
            scope.after.emplace_back(rowid, next);
            // Null and 0 come back equal and make no cell, so both optionals hold a value when
            // they are dereferenced. The scope still lists these rows in its before and after
            // values.
            if (next != value) {
              cells.push_back(Cell{rel, t.table, column, {{"rowid", rowid}}, *value, *next});
            }
          }
          scopes.push_back(std::move(scope));
        }
      }
    }
  }
  for (Cell& c : cells) plan.cells.push_back(std::move(c));
  for (OffsetScope& s : scopes) plan.offsets.push_back(std::move(s));
  return kovra_core::ok();
}

// Later steps depend on the results of earlier ones, so their order must be kept. Without
// rewrite_jsonl no file is planned, hence no offset moves and only provider cells remain.
Result<Plan> build(const MigrateOptions& options) {
  if (!check_target(options.target_provider)) return ambiguous("迁移目标服务商标识无效。");
  std::error_code ec;
  Plan plan;
  // Resolved once here, because safe, the index and the journal all compare paths with this exact
  // spelling.
  plan.home = fs::canonical(options.codex_home, ec);
  if (ec) return KovraError::io(ec);
  const fs::path config = KOVRA_TRY(safe(plan.home, plan.home / "config.toml"));
  const std::optional<std::string> config_bytes = KOVRA_TRY(kovra_core::atomic::read_optional(config));
  // If there is no config.toml, config_hash keeps its initial value.
  if (config_bytes) plan.config_hash = kovra_core::digest::sha256_hex(*config_bytes);
  plan.edition = kEdition;
  plan.target = options.target_provider;
  plan.rewrite_jsonl = options.rewrite_jsonl;

  struct Unchanged {
    fs::path path;
    std::string thread;
    std::uint64_t length;
  };
  std::vector<Unchanged> unchanged;
  if (options.rewrite_jsonl) {
    for (const char* name : {"sessions", "archived_sessions"}) {
      const fs::path folder = KOVRA_TRY(safe(plan.home, plan.home / name));
      struct stat st {};
      if (::lstat(folder.c_str(), &st) != 0) continue;
      std::vector<fs::path> files;
      bool failed = false;
      walk_files(
          folder, [&](const fs::path& f) { if (is_jsonl_name(f) && f.extension() == ".jsonl") files.push_back(f); },
          [&](const fs::path&) { failed = true; });
      // One unreadable directory is enough to refuse, since a session hidden in it could share a
      // thread with a planned file.
      if (failed) return ambiguous("部分聊天目录无法读取，未生成可执行迁移计划。");
      for (const fs::path& f : files) {
        Examined e = KOVRA_TRY(examine(plan.home, f, plan.target));
        if (e.skipped) {
          ++plan.skipped;
        } else if (e.change) {
          plan.files.push_back(std::move(*e.change));
        } else {
          unchanged.push_back({f, e.thread_id, e.old_length});
        }
      }
    }
    // Brings the files of both folders into one order that does not depend on how the directories
    // were walked.
    std::stable_sort(plan.files.begin(), plan.files.end(),
                     [](const FileChange& a, const FileChange& b) { return a.path.compare(b.path) < 0; });
  }

  RolloutIndex index;
  KOVRA_TRY(plan_cells(plan, index));
  // Needs the index from plan_cells and must come before `examined` is filled, which is keyed by
  // the thread found here.
  for (FileChange& f : plan.files) {
    if (f.thread_id.empty()) f.thread_id = thread_for(index, plan.home / f.path);
  }
  ExaminedFiles examined;
  for (const FileChange& f : plan.files) {
    auto before = decode(f.before);
    if (before.ok()) examined[f.thread_id].push_back({plan.home / f.path, before->size(), f.delta});
  }
  // Files that stay as they are enter with delta 0, so build_offsets sees when a thread also has a
  // file whose offsets must not move.
  for (const Unchanged& u : unchanged) {
    const std::string thread = u.thread.empty() ? thread_for(index, u.path) : u.thread;
    examined[thread].push_back({u.path, u.length, 0});
  }
  KOVRA_TRY(build_offsets(plan, index, examined));
  return plan;
}

}  // namespace kovra_migrate::transaction::plan
