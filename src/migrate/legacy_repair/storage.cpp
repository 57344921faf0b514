#include "migrate/legacy_repair/storage.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "core/atomic.h"
#include "core/backup.h"
#include "core/encoding.h"
#include "migrate/json_util.h"
#include "migrate/lock.h"
#include "migrate/sqlite.h"
#include "migrate/walk.h"

namespace kovra_migrate::legacy_repair {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;
using kovra_core::json::Node;
using kovra_core::json::RecordReader;

namespace {
KovraError refuse(std::string_view message) { return KovraError(ErrorCode::ConfigAmbiguous, std::string(message)); }
}  // namespace

Result<fs::path> backup_root(const fs::path& home, std::string_view site_id) {
  if (site_id != "kovrani" && site_id != "tikovra") return refuse("未知助手版本，无法确定修复备份归属。");
  return home / kBackupsFolder / std::string(site_id);
}

namespace storage {

namespace {

Result<KeyPair> read_key_pair(const Node& node) {
  auto [column, value] = KOVRA_TRY(json_util::pair_of(node));
  KeyPair out;
  out.first = KOVRA_TRY(kovra_core::json::read<std::string>(node.child(*column)));
  out.second = KOVRA_TRY(kovra_core::json::read<std::string>(node.child(*value)));
  return out;
}

KovraError io_from_errno() { return KovraError::io(errno); }

}  // namespace

Result<FileChange> FileChange::from_json(const Node& node) {
  RecordReader r(node, "FileChange");
  FileChange f;
  r.required("path", f.path);
  r.required("old", f.old_line);
  r.required("new", f.new_line);
  r.required("size", f.size);
  r.required("offset", f.offset);
  return r.finish(std::move(f));
}

Result<RowChange> RowChange::from_json(const Node& node) {
  RecordReader r(node, "RowChange");
  RowChange c;
  r.required("db", c.db);
  r.required("table", c.table);
  json_util::member(r, "keys", c.keys, node, [](const Node& n) { return json_util::read_list<KeyPair>(n, read_key_pair); });
  r.required("old", c.old_value);
  return r.finish(std::move(c));
}

Result<Plan> Plan::from_json(const Node& node) {
  RecordReader r(node, "Plan");
  Plan p;
  r.required("home", p.home);
  r.required("site_id", p.site_id);
  r.required("config_before", p.config_before);
  r.required("config_after", p.config_after);
  if (r.is_array()) {
    r.required("auth_hash", p.auth_hash);
  } else {
    r.optional("auth_hash", p.auth_hash);
  }
  r.required("files", p.files);
  r.required("rows", p.rows);
  return r.finish(std::move(p));
}

Result<Json> to_json(const Plan& plan) {
  Json out = Json::object();
  out["home"] = KOVRA_TRY(json_util::path_json(plan.home));
  out["site_id"] = plan.site_id;
  out["config_before"] = plan.config_before;
  out["config_after"] = plan.config_after;
  out["auth_hash"] = plan.auth_hash ? Json(*plan.auth_hash) : Json(nullptr);
  Json files = Json::array();
  for (const FileChange& f : plan.files) {
    Json j = Json::object();
    j["path"] = KOVRA_TRY(json_util::path_json(f.path));
    j["old"] = f.old_line;
    j["new"] = f.new_line;
    j["size"] = f.size;
    j["offset"] = f.offset;
    files.push_back(std::move(j));
  }
  out["files"] = std::move(files);
  Json rows = Json::array();
  for (const RowChange& c : plan.rows) {
    Json j = Json::object();
    j["db"] = KOVRA_TRY(json_util::path_json(c.db));
    j["table"] = c.table;
    Json keys = Json::array();
    for (const auto& [column, value] : c.keys) keys.push_back(Json::array({column, value}));
    j["keys"] = std::move(keys);
    j["old"] = c.old_value;
    rows.push_back(std::move(j));
  }
  out["rows"] = std::move(rows);
  return out;
}

Result<std::string> token(const Plan& plan) {
  const std::string text = KOVRA_TRY(json_util::compact(KOVRA_TRY(to_json(plan))));
  return kovra_core::backup::sha256_hex(text);
}

Result<fs::path> safe(const fs::path& home, const fs::path& path) {
  auto h = home.begin();
  auto p = path.begin();
  for (; h != home.end(); ++h, ++p) {
    if (p == path.end() || *h != *p) return refuse("修复目标不在当前 Codex 数据目录内。");
  }
  fs::path walked = home;
  for (; p != path.end(); ++p) {
    const fs::path& part = *p;
    if (part.empty() || part == "." || part == ".." || part.has_root_name() || part.has_root_directory()) {
      return refuse("修复目标路径无效。");
    }
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return io_from_errno();
    }
    if (S_ISLNK(st.st_mode)) return refuse("修复目标包含符号链接或目录连接，已停止以保护数据。");
  }
  return path;
}

Result<fs::path> relative(const fs::path& home, const fs::path& path) {
  KOVRA_TRY(safe(home, path));
  fs::path rel = path.lexically_relative(home);
  if (rel.empty() || rel.native().starts_with("..")) return refuse("修复目标不在 Codex 数据目录内。");
  return rel;
}

Result<std::string> first_line(const fs::path& path) {
  const kovra_core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return io_from_errno();
  std::string line;
  char buf[8192];
  for (;;) {
    const std::size_t want = std::min(sizeof buf, kFirstLineCap + 1 - line.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_from_errno();
    }
    if (n == 0) return line;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const std::size_t nl = chunk.find('\n');
    line.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
    if (line.size() > kFirstLineCap) return refuse("会话元数据过大，未修改旧对话。");
    if (nl != std::string_view::npos) return line;
  }
}

Result<std::string> decode(std::string_view text) {
  auto bytes = kovra_core::encoding::base64_decode(text);
  if (!bytes) return refuse("修复备份格式无效。");
  return std::move(*bytes);
}

KovraError db_error() {
  return KovraError(ErrorCode::Io, "无法读取或更新 Codex 本地索引，请退出 Codex 后重新扫描。");
}

Result<db::Db> open_db(const fs::path& path, bool writable) {
  const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW;
  auto db = db::Db::open(path.string(), flags);
  if (!db.ok()) return db_error();
  return std::move(*db);
}

Result<std::set<std::string>> columns(const db::Db& db, const std::string& table) {
  auto stmt = db::Stmt::prepare(db, "PRAGMA table_info(" + db::quote(table) + ")");
  if (!stmt.ok()) return db_error();
  std::set<std::string> out;
  for (;;) {
    const int rc = stmt->step();
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW || stmt->type(1) != SQLITE_TEXT) return db_error();
    out.insert(stmt->text(1));
  }
}

namespace {

// One first line planned: nullopt when the file does not qualify.
Result<std::optional<FileChange>> plan_file(const fs::path& home, const fs::path& file) {
  KOVRA_TRY(safe(home, file));
  const std::string line = KOVRA_TRY(first_line(file));
  if (line.empty()) return std::optional<FileChange>{};
  auto doc = kovra_core::json::parse(line);
  if (!doc.ok()) return refuse("部分会话首行无法解析，未修改旧对话。");
  const Json& value = doc->value();
  if (!value.is_object()) return std::optional<FileChange>{};
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "session_meta") {
    return std::optional<FileChange>{};
  }
  const Json* provider = nullptr;
  if (const auto payload = value.find("payload"); payload != value.end() && payload->is_object()) {
    if (const auto p = payload->find("model_provider"); p != payload->end()) provider = &*p;
  }
  if (provider == nullptr || !provider->is_string() || !legacy(provider->get_ref<const std::string&>())) {
    return std::optional<FileChange>{};
  }

  static const re2::RE2 marker(R"re("model_provider"\s*:\s*"(openai|OpenAI)")re");
  re2::StringPiece input(line.data(), line.size());
  re2::StringPiece group;
  std::size_t matches = 0;
  std::size_t offset = 0;
  std::string found;
  re2::StringPiece captured;
  while (re2::RE2::FindAndConsume(&input, marker, &captured)) {
    if (++matches == 1) {
      group = captured;
      offset = static_cast<std::size_t>(group.data() - line.data());
      found.assign(group.data(), group.size());
    }
  }
  if (matches != 1) return refuse("会话服务商元数据存在歧义，未修改旧对话。");
  if (found.size() != 6 || found != provider->get_ref<const std::string&>()) {
    return refuse("会话服务商元数据不一致，未修改旧对话。");
  }
  std::string replaced = line;
  replaced.replace(offset, 6, kCustom);
  auto reparsed = kovra_core::json::parse(replaced);
  if (!reparsed.ok()) return refuse("会话元数据验证失败。");
  Json expected = value;
  expected["payload"]["model_provider"] = std::string(kCustom);
  if (!json_util::equal(reparsed->value(), expected) || replaced.size() != line.size()) {
    return refuse("会话元数据验证失败，未修改旧对话。");
  }
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return KovraError::io(ec);
  FileChange change;
  change.path = KOVRA_TRY(storage::relative(home, file));
  change.old_line = kovra_core::encoding::base64_encode(line);
  change.new_line = kovra_core::encoding::base64_encode(replaced);
  change.size = size;
  change.offset = offset;
  return std::optional<FileChange>(std::move(change));
}

Result<void> plan_rows(const fs::path& home, const fs::path& database, std::vector<RowChange>& rows) {
  KOVRA_TRY(safe(home, database));
  const db::Db db = KOVRA_TRY(open_db(database, false));
  const fs::path rel = KOVRA_TRY(storage::relative(home, database));
  for (const auto& [table, key] : {std::pair<std::string, std::string>{"threads", "id"},
                                   std::pair<std::string, std::string>{"local_thread_catalog", "thread_id"}}) {
    const std::set<std::string> names = KOVRA_TRY(columns(db, table));
    if (!names.contains(key) || !names.contains("model_provider")) continue;
    const bool host = names.contains("host_id");
    const std::string sql = "SELECT " + db::quote(key) + ", model_provider, " + (host ? "host_id" : "''") +
                            " FROM " + db::quote(table) + " WHERE model_provider IN ('openai','OpenAI') " +
                            (host ? "AND (host_id='local' OR host_id='')" : "") + " ORDER BY " + db::quote(key);
    auto stmt = db::Stmt::prepare(db, sql);
    if (!stmt.ok()) return db_error();
    std::set<std::vector<KeyPair>> seen;
    for (;;) {
      const int rc = stmt->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return db_error();
      for (int c = 0; c < 3; ++c) {
        if (stmt->type(c) != SQLITE_TEXT) return db_error();
      }
      RowChange row;
      row.db = rel;
      row.table = table;
      row.keys.emplace_back(key, stmt->text(0));
      if (host) row.keys.emplace_back("host_id", stmt->text(2));
      row.old_value = stmt->text(1);
      if (!seen.insert(row.keys).second) return refuse("本地会话索引存在重复主键，未修改旧对话。");
      rows.push_back(std::move(row));
    }
  }
  return kovra_core::ok();
}

}  // namespace

Result<Plan> build_plan(const fs::path& home, const RepairTarget& target) {
  KOVRA_TRY(backup_root(home, target.site_id));
  const fs::path config_path = KOVRA_TRY(safe(home, home / "config.toml"));
  const std::optional<std::string> config_bytes = KOVRA_TRY(kovra_core::atomic::read_optional(config_path));
  if (!config_bytes) return KovraError::io(ENOENT);
  const fs::path auth_path = KOVRA_TRY(safe(home, home / "auth.json"));
  const std::optional<std::string> auth = KOVRA_TRY(kovra_core::atomic::read_optional(auth_path));
  const std::string after = KOVRA_TRY(config::plan(*config_bytes, auth ? &*auth : nullptr, target));

  Plan plan;
  plan.home = home;
  plan.site_id = target.site_id;
  plan.config_before = kovra_core::encoding::base64_encode(*config_bytes);
  plan.config_after = kovra_core::encoding::base64_encode(after);
  if (auth) plan.auth_hash = kovra_core::backup::sha256_hex(*auth);

  std::vector<fs::path> candidates;
  for (const char* folder : {"sessions", "archived_sessions"}) {
    const fs::path root = KOVRA_TRY(safe(home, home / folder));
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) continue;
    bool failed = false;
    walk_files(
        root,
        [&](const fs::path& file) {
          if (is_jsonl_name(file)) candidates.push_back(file);
        },
        [&](const fs::path&) { failed = true; });
    if (failed) return refuse("部分会话目录无法读取，未修改旧对话。");
  }
  for (const fs::path& file : candidates) {
    std::optional<FileChange> change = KOVRA_TRY(plan_file(home, file));
    if (change) plan.files.push_back(std::move(*change));
  }
  std::stable_sort(plan.files.begin(), plan.files.end(),
                   [](const FileChange& a, const FileChange& b) { return a.path.compare(b.path) < 0; });

  for (const fs::path& database : sqlite::provider_databases(home)) {
    KOVRA_TRY(plan_rows(home, database, plan.rows));
  }
  if (plan.files.empty() && plan.rows.empty() && plan.config_change()) {
    // No conversation needs the alias: it is added only where one does,
    // while an alias written earlier is still kept in step.
    if (!KOVRA_TRY(config::has_owned_alias(*config_bytes, target))) plan.config_after = plan.config_before;
  }
  return plan;
}

Result<kovra_core::Fd> lock(const fs::path& home) {
  const fs::path path = KOVRA_TRY(safe(home, home / kRepairLockName));
  std::optional<kovra_core::Fd> fd = KOVRA_TRY(try_lock(path));
  if (!fd) return refuse("另一个旧对话修复操作正在运行，请等待完成。");
  return std::move(*fd);
}

}  // namespace storage
}  // namespace kovra_migrate::legacy_repair
