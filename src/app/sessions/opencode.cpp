/*
 * Lists, reads and deletes the sessions of an OpenCode SQLite database, which may hold session_v2
 * with session_message, the older session with message and part, or both. Each public operation
 * opens its own connection, and reading and deleting first turn an identifier back into a session
 * by building the catalog again. The rows then pass through one loader, which hashes them into a
 * revision, turns their JSON into blocks and hands each message to a Taker that counts it and
 * keeps the page asked for. Deleting runs the same loader inside its write transaction and goes on
 * only if the revision still matches.
 */
#include "app/sessions/opencode.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include "app/sessions/files.h"
#include "app/sessions/library.h"
#include "core/digest.h"

namespace kovra_app::sessions::opencode {

namespace {

// The queries cut data at 2097153 characters, one more than this many bytes, so a value within the
// limit always arrives whole; its size is judged by the byte length selected next to it.
constexpr std::size_t kMaxData = 2 * 1024 * 1024;
// Shared by the parts and messages of one load: sixteen values of 2 MiB fill it exactly, and one
// more byte ends the reading.
constexpr std::uint64_t kBudget = 32ull * 1024 * 1024;
// The catalog queries ask for 5001 rows, so one row too many shows that there are more than are
// listed.
constexpr std::size_t kMaxRows = 5000;

// The prefix has to be four bytes long, as it is compared with the first four. A bare "ses_"
// passes.
bool id_form(std::string_view s, std::string_view prefix) {
  if (s.size() < 4 || s.size() > 160 || s.substr(0, 4) != prefix) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  // isalnum follows the locale and may accept bytes above 0x7F, so these are ruled out on their
  // own.
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

KovraError db_failure() { return refusal(kDatabaseFailure); }

// One connection, closed when the owner goes.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // sqlite3_open_v2 can leave a handle even when it fails, and that one is closed here too.
  ~Connection() {
    if (db_) sqlite3_close_v2(db_);
  }
  sqlite3** out() { return &db_; }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement, finalized with its owner. After a failed prepare, bind and step report
// failure, so a caller may test only the last of them; the column readers have no such check and
// are for use after step has given SQLITE_ROW.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(st_); }
  bool ok() const { return st_ != nullptr; }
  bool bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the bound text need not outlive the
    // call.
    return st_ && sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool bind(int i, std::int64_t v) { return st_ && sqlite3_bind_int64(st_, i, v) == SQLITE_OK; }
  // SQLITE_ROW, SQLITE_DONE, or an error code.
  int step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  int type(int c) const { return sqlite3_column_type(st_, c); }
  // Takes only a value stored as text; a number or a blob gives nullopt and is not converted.
  std::optional<std::string> text(int c) const {
    if (type(c) != SQLITE_TEXT) return std::nullopt;
    const unsigned char* p = sqlite3_column_text(st_, c);
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, c)));
  }
  // Any value but NULL, read as text.
  std::optional<std::string> any_text(int c) const {
    // The type is asked for before the text, since reading a value as text may convert it and
    // leave its type undefined.
    if (type(c) == SQLITE_NULL) return std::nullopt;
    const unsigned char* p = sqlite3_column_text(st_, c);
    if (!p) return std::string();
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, c)));
  }
  std::optional<std::int64_t> integer(int c) const {
    if (type(c) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(st_, c);
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Rolls back unless committed.
class Transaction {
 public:
  // Does not begin the transaction: the caller runs BEGIN first. It must be declared after the
  // Connection, so that it is destroyed earlier and can still roll back on an open handle.
  explicit Transaction(sqlite3* db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (!done_) exec(db_, "ROLLBACK");
  }
  bool commit() {
    // A COMMIT that fails leaves `done_` false, and the destructor then rolls back.
    done_ = exec(db_, "COMMIT");
    return done_;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

// Looks at the file and then at every folder above it without following links: for /a/b/o.db these
// are /a/b, /a and /. A relative path is followed up to its first part only.
Result<void> check_path(const std::filesystem::path& db) {
  constexpr std::string_view kLinked = "OpenCode 数据库路径经过链接或非常规文件，已停止操作。";
  struct stat st {};
  if (::lstat(db.c_str(), &st) != 0) return KovraError::last_os_error();
  if (!S_ISREG(st.st_mode)) return refusal(kLinked);
  std::filesystem::path cur = db;
  while (cur.has_relative_path() && cur.has_parent_path() && cur.parent_path() != cur) {
    cur = cur.parent_path();
    if (::lstat(cur.c_str(), &st) != 0) return KovraError::last_os_error();
    if (!S_ISDIR(st.st_mode)) return refusal(kLinked);
  }
  return kovra_core::ok();
}

Result<void> open(const std::filesystem::path& path, bool writable, Connection& c) {
  KOVRA_TRY(check_path(path));
  // c_str() ends at the first NUL, so a path holding one would name a different file to SQLite.
  if (path.native().find('\0') != std::string::npos) return db_failure();
  // Without the CREATE flag a missing database is an error and no empty one is made. NOMUTEX means
  // the connection may serve only one thread at a time.
  const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), c.out(), flags, nullptr) != SQLITE_OK) return db_failure();
  // Waits up to two seconds for another connection's lock before a step fails as busy.
  if (sqlite3_busy_timeout(c.get(), 2000) != SQLITE_OK) return db_failure();
  // Keeps views and triggers stored in the database from calling functions or virtual tables that
  // are not marked as harmless.
  if (!exec(c.get(), "PRAGMA trusted_schema=OFF;")) return db_failure();
  return kovra_core::ok();
}

// A query that fails reads as a missing table, and a view of that name does not count.
bool table(sqlite3* db, std::string_view name) {
  Statement st(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)");
  if (!st.bind(1, name) || st.step() != SQLITE_ROW) return false;
  return st.integer(0).value_or(0) != 0;
}

// Appends one Session per row to `rows`, so several queries can fill one list. The query must give
// id, title, directory, update time in milliseconds and message count in this order, and take ?1
// exactly when `marker` is set.
Result<void> collect_rows(sqlite3* db, const std::filesystem::path& path, std::string_view sql,
                          std::optional<std::int64_t> marker, std::vector<Session>& rows) {
  Statement st(db, sql);
  if (!st.ok()) return db_failure();
  if (marker && !st.bind(1, *marker)) return db_failure();
  for (;;) {
    const int rc = st.step();
    if (rc == SQLITE_DONE) return kovra_core::ok();
    if (rc != SQLITE_ROW) return db_failure();
    std::optional<std::string> sid = st.text(0);
    std::optional<std::string> title = st.any_text(1);
    std::optional<std::string> dir = st.any_text(2);
    std::optional<std::int64_t> updated = st.integer(3);
    std::optional<std::int64_t> count = st.integer(4);
    // One row with a missing or wrongly typed column fails the whole listing, not just that row.
    if (!sid || !title || !dir || !updated || !count) return db_failure();
    Session s;
    s.id = token(path, *sid);
    s.session_id = *sid;
    s.title = title->empty() ? "未命名 OpenCode 会话" : first_chars(*title, kTitleChars);
    s.project = *dir;
    s.agent = "opencode";
    s.updated_at = millis_text(*updated);
    s.archived = false;
    s.message_count = *count < 0 ? 0 : static_cast<std::uint64_t>(*count);
    s.storage = "database";
    rows.push_back(std::move(s));
  }
}

// Prefers the newer tables and adds from the older one what came after the migration. Below the
// cap the list is not sorted as a whole: the newer tables' sessions come first, then the older
// ones, each group latest first.
Result<Catalog> catalog(sqlite3* db, const std::filesystem::path& path) {
  Catalog c;
  if (table(db, "session_v2") && table(db, "session_message")) {
    // A session counts as updated when its latest message was: with its own time 1000 and a
    // message at 1500 it gets 1500, and without messages it keeps 1000.
    KOVRA_TRY(collect_rows(db, path,
                           "SELECT s.id, substr(COALESCE(s.title,''),1,500), substr(s.directory,1,4096), "
                           "MAX(s.time_updated,COALESCE(MAX(m.time_updated),s.time_updated)), COUNT(m.id) "
                           "FROM session_v2 s LEFT JOIN session_message m ON m.session_id=s.id GROUP BY s.id "
                           "ORDER BY 4 DESC LIMIT 5001",
                           std::nullopt, c.sessions));
    if (table(db, "session") && table(db, "kv")) {
      // Sessions left in the older table are listed only if they changed after the recorded
      // migration and have no row in session_v2, so none appears twice. Without that record, or
      // with a time below 1, they are left out.
      Statement m(db, "SELECT max(coalesce(time_created,0),coalesce(time_updated,0)) FROM kv WHERE "
                      "key='migration.v1-v2'");
      std::optional<std::int64_t> marker;
      if (m.ok() && m.step() == SQLITE_ROW) marker = m.integer(0);
      if (marker && *marker >= 1)
        KOVRA_TRY(collect_rows(db, path,
                               "SELECT s.id, substr(COALESCE(s.title,''),1,500), substr(s.directory,1,4096), "
                               "s.time_updated, (SELECT count(*) FROM message m WHERE m.session_id=s.id) FROM "
                               "session s WHERE s.time_updated>?1 AND NOT EXISTS(SELECT 1 FROM session_v2 n "
                               "WHERE n.id=s.id) ORDER BY s.time_updated DESC LIMIT 5001",
                               marker, c.sessions));
    }
  } else if (table(db, "session")) {
    KOVRA_TRY(collect_rows(db, path,
                           "SELECT s.id, substr(COALESCE(s.title,''),1,500), substr(s.directory,1,4096), "
                           "s.time_updated, (SELECT count(*) FROM message m WHERE m.session_id=s.id) FROM "
                           "session s ORDER BY s.time_updated DESC LIMIT 5001",
                           std::nullopt, c.sessions));
  } else {
    return refusal("OpenCode 数据库没有受支持的会话表。");
  }
  if (c.sessions.size() > kMaxRows) {
    // Two queries may have added up to 5001 rows each, so the joined list has to be sorted before
    // the cut or it would drop recent sessions of the second.
    std::stable_sort(c.sessions.begin(), c.sessions.end(),
                     [](const Session& a, const Session& b) { return a.updated_at > b.updated_at; });
    c.sessions.resize(kMaxRows);
    c.warnings.emplace_back("OpenCode 会话超过 5000 条，本次仅显示最近 5000 条。");
  }
  // Done after the cut, so fewer than 5000 may remain. As resolve searches this same list, a
  // session whose id has another form can be neither read nor deleted.
  std::erase_if(c.sessions, [](const Session& s) { return !is_session_id(s.session_id); });
  return c;
}

// The identifier is "opencode:" (9 characters) and 64 hex digits, 73 in all. The digest cannot be
// turned back into an id, so each listed session's token is compared with it; a session past the
// catalog's cap is not found.
Result<Session> resolve(sqlite3* db, const std::filesystem::path& path, const std::string& identifier) {
  if (identifier.size() != 73 || identifier.rfind("opencode:", 0) != 0 || !is_hex64(identifier.substr(9)))
    return refusal("OpenCode 会话标识无效。");
  Catalog c = KOVRA_TRY(catalog(db, path));
  for (Session& s : c.sessions)
    if (s.id == identifier) return std::move(s);
  return refusal("OpenCode 会话已移除或不在当前数据库中，请刷新列表。");
}

Json text_part(const std::string& t) {
  Json p = Json::object();
  p["type"] = "text";
  p["text"] = t;
  return p;
}

// Builds the transcript and its revision in one pass over the rows. The window decides which
// messages are kept but not what is hashed, so every page of an unchanged session, read with the
// same limits, has the same revision.
Result<Transcript> load(sqlite3* db, const Session& row, ReadLimits limits = {}, const Window& window = {}) {
  bool newer = false;
  if (table(db, "session_v2")) {
    Statement lt(db, "SELECT EXISTS(SELECT 1 FROM session_v2 WHERE id=?1)");
    // The layout is chosen per session, not per database: one that is only in the older table is
    // read from there even when session_v2 exists.
    newer = lt.bind(1, row.session_id) && lt.step() == SQLITE_ROW && lt.integer(0).value_or(0) != 0;
  }
  Statement ms(db, newer ? "SELECT id,type,time_created,substr(data,1,2097153),length(CAST(data AS BLOB)) FROM "
                           "session_message WHERE session_id=?1 ORDER BY seq ASC,rowid ASC LIMIT ?2"
                         : "SELECT id,'',time_created,substr(data,1,2097153),length(CAST(data AS BLOB)) FROM "
                           "message WHERE session_id=?1 ORDER BY time_created ASC,id ASC LIMIT ?2");
  // One row more than the limit is asked for: with a limit of 100, a 101st row finds `n` at 100
  // and raises the warning, while exactly 100 rows end quietly.
  if (!ms.ok() || !ms.bind(1, row.session_id) || !ms.bind(2, static_cast<std::int64_t>(limits.messages) + 1))
    return db_failure();
  Hasher hasher;
  // The session's own row goes in first, so a new title or update time changes the revision too.
  // Bytes that are not UTF-8 are replaced, as dump would otherwise throw on them.
  hasher.update(to_json(row).dump(-1, ' ', false, Json::error_handler_t::replace));
  std::uint64_t budget = 0;
  std::vector<std::string> warnings;
  // The parts' rows, kept as text until their message is built, and how
  // many bytes of them are kept.
  std::map<std::string, std::vector<std::string>> parts_of;
  std::uint64_t parts_held = 0;
  Tokens tokens;
  if (window.header) window.header(row);

  // All parts are read before the first message, because they come from a query of their own and
  // are then looked up by message id.
  if (!newer && table(db, "part")) {
    Statement ps(db, "SELECT message_id,substr(data,1,2097153),length(CAST(data AS BLOB)) FROM part WHERE "
                     "session_id=?1 ORDER BY time_created ASC,id ASC LIMIT ?2");
    if (!ps.ok() || !ps.bind(1, row.session_id) || !ps.bind(2, static_cast<std::int64_t>(limits.parts) + 1))
      return db_failure();
    std::size_t n = 0;
    for (;;) {
      const int rc = ps.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return db_failure();
      std::optional<std::string> mid = ps.text(0);
      std::optional<std::string> data = ps.any_text(1);
      std::optional<std::int64_t> len = ps.integer(2);
      if (!mid || !data || !len) return db_failure();
      const std::uint64_t bytes = *len < 0 ? 0 : static_cast<std::uint64_t>(*len);
      budget = add_sat(budget, bytes);
      // A part over the limits ends the reading before it is hashed, so the revision covers only
      // what was read and the warning marks it as incomplete.
      if (bytes > kMaxData || n >= limits.parts || budget > kBudget) {
        warnings.emplace_back("OpenCode 会话部件超出读取限制，内容未完整加载。");
        break;
      }
      ++n;
      hasher.update(*data);
      // Parsed here only to find damage; the value is dropped and the text kept, to be parsed
      // again when its message is built. Damaged data has already been hashed.
      if (parse_json(*data).is_discarded()) {
        warnings.emplace_back("OpenCode 会话包含损坏的消息部件。");
        continue;
      }
      parts_held += data->size();
      parts_of[*mid].push_back(std::move(*data));
    }
  }

  Taker taker(window);
  std::size_t n = 0;
  for (;;) {
    const int rc = ms.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return db_failure();
    std::optional<std::string> mid = ms.text(0);
    std::optional<std::string> type = ms.text(1);
    std::optional<std::int64_t> created = ms.integer(2);
    std::optional<std::string> data = ms.any_text(3);
    std::optional<std::int64_t> len = ms.integer(4);
    if (!mid || !type || !created || !data || !len) return db_failure();
    const std::uint64_t bytes = *len < 0 ? 0 : static_cast<std::uint64_t>(*len);
    budget = add_sat(budget, bytes);
    // `budget` still holds the bytes of the parts, so many parts leave less for the messages.
    if (bytes > kMaxData || n >= limits.messages || budget > kBudget) {
      warnings.emplace_back("OpenCode 会话超出读取限制，内容未完整加载。");
      break;
    }
    ++n;
    hasher.update(*mid);
    hasher.update(*type);
    hasher.update(*data);
    Json v = parse_json(*data);
    if (v.is_discarded()) {
      warnings.emplace_back("OpenCode 会话包含损坏消息。");
      continue;
    }
    // Must come before the parts are built, which may move `v` away.
    tokens.offer(v);
    std::string role;
    std::vector<Json> parts;
    std::vector<std::string> part_rows;
    if (newer) {
      // The parts are moved out of the row's value, never copied: a copy
      // recurses once per level of nesting.
      role = *type;
      // `t` and `c` point into `v` and are of no use once it is moved. For a user or system
      // message "text" wins over "content"; for other roles a content array comes first, then
      // "text", then a content string. A value with none of these becomes a single part as a
      // whole.
      const Json* t = member(v, "text");
      const auto c = v.is_object() ? v.find("content") : v.end();
      const bool content = c != v.end();
      if ((role == "user" || role == "system") && t && t->is_string()) {
        parts.push_back(text_part(t->get<std::string>()));
      } else if (content && c->is_array()) {
        parts.reserve(c->size());
        for (Json& part : *c) parts.push_back(std::move(part));
      } else if (t && t->is_string()) {
        parts.push_back(text_part(t->get<std::string>()));
      } else if (content && c->is_string()) {
        parts.push_back(text_part(c->get<std::string>()));
      } else {
        parts.push_back(std::move(v));
      }
    } else {
      const Json* r = member(v, "role");
      role = r && r->is_string() ? r->get<std::string>() : "unknown";
      auto it = parts_of.find(*mid);
      if (it != parts_of.end()) {
        // Taken out of the map, so a message's part texts are not held beyond its turn.
        part_rows = std::move(it->second);
        parts_of.erase(it);
      }
    }
    // The bytes of rows still in memory at this point: the parts not yet used, this message's
    // included, and its own data.
    const std::uint64_t holding = add_sat(parts_held, data->size());
    // Asked for before the blocks are made, so that text with no room left is never built.
    TextRoom room = taker.room(holding);
    std::vector<Block> blocks = read_parts(parts, &room);
    // (one part's value at a time: a message's parts may be many)
    for (std::string& p : part_rows) {
      read_part(parse_json(p), blocks, &room);
      parts_held -= std::min<std::uint64_t>(parts_held, p.size());
      // Swapping with an empty string gives the memory back at once, which clear() need not do.
      std::string().swap(p);
    }
    // A message with nothing to show, such as one of step marks only, is not taken: it counts
    // neither in the total nor in page offsets.
    if (blocks.empty()) continue;
    taker.take(Message{role, millis_text(*created), std::move(blocks)}, room, holding);
  }
  // Many damaged rows give the same text many times; sorting brings equal ones together so that
  // each is kept once.
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());

  Transcript t;
  taker.finish(t, tokens);
  t.revision = hasher.hex();
  t.session = row;
  t.resume_command = resume(row.session_id);
  t.warnings = std::move(warnings);
  return t;
}

}  // namespace

bool is_session_id(std::string_view s) { return id_form(s, "ses_"); }
bool is_message_id(std::string_view s) { return id_form(s, "msg_"); }

// The form check comes first because the id goes into a command line as it is: only ASCII letters,
// digits and underscores can reach it, so no quoting is needed.
std::optional<std::string> resume(std::string_view session_id) {
  if (!is_session_id(session_id)) return std::nullopt;
  return "opencode -s " + std::string(session_id);
}

// The database's path is part of the digest, so the same session id in a database elsewhere has
// another token, and moving the file changes them all.
std::string token(const std::filesystem::path& db, std::string_view session_id) {
  return "opencode:" + kovra_core::digest::sha256_hex(path_text(db) + ":" + std::string(session_id));
}

// The room for the message about to be built, whose index is `total_` as it has not been counted
// yet. It must therefore be asked for before take() is called for that message.
TextRoom Taker::room(std::uint64_t holding) const {
  TextRoom r;
  const std::uint64_t n = total_;
  // With offset 20 and limit 10 the indices 20 to 29 are in the page. Subtracting the offset, once
  // `n` is known to reach it, avoids offset + limit, which could overflow.
  const bool in_page = !closed_ && n >= window_.offset && n - window_.offset < window_.limit;
  if (window_.each) {
    if (window_.room) r.left = window_.room(holding);
    // The message goes both to the callback and to the page, so the smaller room holds.
    if (in_page) r.left = std::min(r.left, page_room(page_.size(), page_bytes_, window_.budget));
  } else {
    // (a message no one sees is only counted, by its blocks' kinds)
    r.left = in_page ? page_room(page_.size(), page_bytes_, window_.budget) : 0;
  }
  return r;
}

// Every message counts towards the statistics and the total, in the page or not. The callback
// comes before the page, since the message is moved there.
void Taker::take(Message message, const TextRoom& room, std::uint64_t holding) {
  add_statistics(statistics_, message);
  if (window_.each) window_.each(message, holding, room.cut);
  const std::uint64_t n = total_++;
  if (n >= window_.offset && n - window_.offset < window_.limit) {
    // read_part goes on adding blocks after the room is closed, so that their kinds are counted;
    // the page keeps just the first `kept` of them.
    if (room.cut) message.blocks.resize(room.kept);
    push_page(page_, std::move(message), page_bytes_, closed_, window_.budget, room.cut);
  }
}

// Moves the page out, so it is for one call at the end. The token counts are left alone when there
// is no pair to give.
void Taker::finish(Transcript& t, const Tokens& tokens) {
  t.statistics = statistics_;
  if (const auto pair = tokens.pair()) {
    t.statistics.input_tokens = pair->first;
    t.statistics.output_tokens = pair->second;
  }
  t.total = total_;
  t.messages = std::move(page_);
}

// Adds a message's counts only when both are there: an input of 100 without an output adds
// nothing. Sums stop at the largest value and do not wrap.
void Tokens::offer(const Json& message) {
  const Json* t = member(message, "tokens");
  if (!t) return;
  auto in = as_unsigned(member(*t, "input"));
  auto out = as_unsigned(member(*t, "output"));
  if (!in || !out) return;
  input = add_sat(input, *in);
  output = add_sat(output, *out);
  seen = true;
}

// Without a room the blocks' texts are not limited.
std::vector<Block> read_parts(const std::vector<Json>& parts, TextRoom* room) {
  std::vector<Block> out;
  for (const Json& part : parts) read_part(part, out, room);
  return out;
}

// Appends what one part gives: no block for a step mark, up to two for a tool, one for anything
// else.
void read_part(const Json& part, std::vector<Block>& out, TextRoom* room) {
  // A block whose text `make` gives, made only while the room is open.
  const auto put = [&](std::string kind, std::string name, const auto& make) {
    // With the room closed `make` is not called and the block has empty text, which spares
    // printing a large value no one will see.
    Block b = block(std::move(kind), std::move(name), room && !room->open() ? std::string() : make());
    if (room) room->fit(b);
    out.push_back(std::move(b));
  };
  const auto printed = [](const Json* v) { return [v] { return value_text(v); }; };
  const Json* typev = member(part, "type");
  const std::string type = typev && typev->is_string() ? typev->get<std::string>() : "";
  if (typev && typev->is_string() && type == "reasoning") {
    put("thinking", "", [&] { return text(part, "text"); });
  } else if (typev && typev->is_string() && type == "text") {
    put("text", "", [&] { return text(part, "text"); });
  } else if (typev && typev->is_string() && type == "tool") {
    const std::string tool = text(part, "tool");
    const Json* state = member(part, "state");
    const Json* state_obj = state && state->is_object() ? state : nullptr;
    // The call is added even without a usable state; a result follows only from an object's
    // "output" or, failing that, its "error". So a state with both gives two blocks, and the error
    // is not shown.
    put("tool_call", tool, printed(state_obj ? member(*state_obj, "input") : nullptr));
    if (state_obj) {
      if (const Json* o = member(*state_obj, "output")) put("tool_result", tool, printed(o));
      else if (const Json* e = member(*state_obj, "error")) put("tool_result", tool, printed(e));
    }
  } else if (typev && typev->is_string() && type == "file") {
    const std::string mime = text(part, "mime");
    if (mime.size() >= 6 && mime.rfind("image/", 0) == 0) {
      // The address is wrapped in an item with "image_url", so that image_block makes the block
      // here as well.
      Json item = Json::object();
      item["image_url"] = text(part, "url");
      Block b = image_block(item);
      if (room) room->fit(b);
      out.push_back(std::move(b));
    } else {
      put("attachment", text(part, "filename"), [] { return std::string("附件记录（未读取外部文件）"); });
    }
  } else if (typev && typev->is_string() && (type == "step-start" || type == "step-finish")) {
    // OpenCode's marks around each model step (a snapshot id, the step's
    // cost and tokens, which the message itself carries too): nothing of
    // the conversation to show.
  } else {
    // A part of unknown type, or with none, is printed whole, so its content still shows.
    put("event", type, printed(&part));
  }
}

Result<Catalog> list(const std::filesystem::path& db) {
  struct stat st {};
  if (::lstat(db.c_str(), &st) != 0) {
    // No database means no sessions and gives an empty catalog; read and remove report the same
    // case as an error.
    if (errno == ENOENT) return Catalog{};
    return KovraError::last_os_error();
  }
  Connection c;
  KOVRA_TRY(open(db, false, c));
  return catalog(c.get(), db);
}

Result<Transcript> read(const std::filesystem::path& db, const std::string& identifier, ReadLimits limits,
                        const Window& window) {
  Connection c;
  KOVRA_TRY(open(db, false, c));
  // From the first query on, all reads see one state of the database, so the session's row and its
  // messages belong together. Nothing is written, and the transaction simply ends in a rollback.
  if (!exec(c.get(), "BEGIN DEFERRED")) return db_failure();
  Transaction tx(c.get());
  const Session row = KOVRA_TRY(resolve(c.get(), db, identifier));
  return load(c.get(), row, limits, window);
}

Result<void> remove(const std::filesystem::path& db, const std::string& identifier,
                    const std::optional<std::string>& revision) {
  if (!revision) return refusal("请先读取最新会话再确认删除 OpenCode 数据库记录。");
  Connection c;
  KOVRA_TRY(open(db, true, c));
  // Takes the write lock at once, so no other connection can change the session between the
  // revision check and the deletes.
  if (!exec(c.get(), "BEGIN IMMEDIATE")) return db_failure();
  Transaction tx(c.get());
  const Session row = KOVRA_TRY(resolve(c.get(), db, identifier));
  // (the revision and the warnings are all it needs: no message is kept)
  Window none;
  // A page of zero messages still has every row read and hashed.
  none.limit = 0;
  const Transcript t = KOVRA_TRY(load(c.get(), row, {}, none));
  // Any warning refuses the delete, even with an equal revision: rows past a limit were not
  // hashed, so a change in them would go unnoticed.
  if (t.revision != *revision || !t.warnings.empty())
    return refusal("OpenCode 会话已变化或读取不完整，请重新读取后再确认删除。");
  // Rows that refer to the session go before the session itself. Tables the database lacks are
  // skipped, so one list serves both layouts.
  static constexpr const char* kPerSession[] = {"part", "message", "session_message", "session_pending",
                                                "session_inbox", "instruction_entry", "instruction_state"};
  // Gives the number of rows deleted. Table names cannot be bound as parameters, so they are
  // joined into the SQL and come only from the constants here; the id is bound.
  auto run = [&](const std::string& sql) -> Result<int> {
    Statement st(c.get(), sql);
    if (!st.ok() || !st.bind(1, row.session_id) || st.step() != SQLITE_DONE) return db_failure();
    return sqlite3_changes(c.get());
  };
  for (const char* name : kPerSession)
    if (table(c.get(), name)) KOVRA_TRY(run(std::string("DELETE FROM ") + name + " WHERE session_id=?1"));
  if (table(c.get(), "event_sequence")) KOVRA_TRY(run("DELETE FROM event_sequence WHERE aggregate_id=?1"));
  int removed = 0;
  // A migrated session may have a row in both tables, and leaving the older one could bring it
  // back into the list.
  for (const char* name : {"session_v2", "session"})
    if (table(c.get(), name)) removed += KOVRA_TRY(run(std::string("DELETE FROM ") + name + " WHERE id=?1"));
  // Returning here leaves the transaction uncommitted, so the deletes above are undone as well.
  if (removed == 0) return refusal("OpenCode 会话已移除，请刷新。");
  if (!tx.commit()) return db_failure();
  return kovra_core::ok();
}

}  // namespace kovra_app::sessions::opencode
