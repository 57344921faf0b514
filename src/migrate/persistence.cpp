/*
 * Turns migration plans into journals and back, and refuses a journal that does not fit the home
 * it is read for. Writing goes through journal_text and save; reading goes through read,
 * parse_journal and validate, so a journal returned by read has had its cells, file changes and
 * offset scopes checked. validate lists the databases the home has now and compares the journal's
 * paths with them. list calls read for each folder of the current format, then adds two older
 * formats as entries that cannot be restored. Nothing here changes a database or a session file.
 */
#include "migrate/persistence.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/atomic.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "migrate/backup.h"
#include "migrate/json_util.h"
#include "migrate/plan_build.h"

namespace kovra_migrate {

// Counts cells, not rows: a history row with both of its offset columns moved adds 2 to
// offsets_adjusted. Any column other than model_provider is taken for an offset, so a new kind of
// cell needs its own branch here.
MigrateReport count(const transaction::plan::Plan& plan) {
  MigrateReport r;
  for (const auto& c : plan.cells) {
    if (c.column == "model_provider") {
      ++r.sqlite_rows_updated;
    } else {
      ++r.offsets_adjusted;
    }
  }
  r.jsonl_files_rewritten = plan.files.size();
  r.jsonl_files_skipped = plan.skipped;
  return r;
}

}  // namespace kovra_migrate

namespace kovra_migrate::transaction::persistence {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;
using plan::Value;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

KovraError ambiguous(std::string message) { return KovraError(ErrorCode::ConfigAmbiguous, std::move(message)); }

bool is_text(const Value& v) { return std::holds_alternative<std::string>(v); }
bool is_integer(const Value& v) { return std::holds_alternative<std::int64_t>(v); }

// The JSON value of a stored line: UTF-8, leading U+FEFF skipped, one value.
Result<Json> stored_value(std::string_view line) {
  // Checked on the raw bytes, before the marks are removed and the text is parsed, so that an
  // encoding fault gets its own message.
  if (!kovra_core::encoding::is_valid_utf8(line)) return ambiguous("备份元数据编码无效。");
  while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  auto doc = kovra_core::json::parse(line);
  if (!doc.ok()) return ambiguous("备份元数据无效。");
  return doc->value();
}

// Replays the one permitted edit on the stored earlier line and demands that the result equals the
// stored later line. A change to another member, or a provider other than the plan's target, is
// therefore refused.
Result<void> valid_change(const fs::path& home, const Plan& plan, const FileChange& change) {
  // Joining an absolute path to home yields that absolute path, so this call alone would accept
  // one inside the home. The is_relative() test below closes that case.
  KOVRA_TRY(plan::safe(home, home / change.path));
  const fs::path& p = change.path;
  // begin() of an empty path must not be dereferenced, hence the separate empty case, which then
  // fails the folder test.
  const std::string first = p.empty() ? std::string() : p.begin()->string();
  if (!p.is_relative() || (first != "sessions" && first != "archived_sessions") || p.extension() != ".jsonl") {
    return ambiguous("备份中的会话路径无效。");
  }
  const std::string before = KOVRA_TRY(plan::decode(change.before));
  const std::string after = KOVRA_TRY(plan::decode(change.after));
  constexpr std::size_t cap = plan::kFirstLineCap;
  // The first line is part of the file, so it cannot be longer than original_size. The delta must
  // be the exact difference: 120 bytes before and 125 after need a delta of 5.
  if (before.size() > cap || after.size() > cap || before.size() > change.original_size ||
      static_cast<std::int64_t>(after.size()) - static_cast<std::int64_t>(before.size()) != change.delta) {
    return ambiguous("备份中的会话元数据长度无效。");
  }
  Json expected = KOVRA_TRY(stored_value(before));
  const Json written = KOVRA_TRY(stored_value(after));
  // Only the provider marker may differ: a line that cannot carry it is
  // refused like any other change.
  if (!expected.is_object()) return ambiguous("备份包含服务商以外的会话元数据变更。");
  Json& payload = expected["payload"];
  // A line without a payload, or with a null one, gets an empty object to hold the provider. Since
  // payload refers into expected, the edits below change the value that is compared.
  if (payload.is_null()) payload = Json::object();
  if (!payload.is_object()) return ambiguous("备份包含服务商以外的会话元数据变更。");
  payload["model_provider"] = plan.target;
  if (!json_util::equal(expected, written)) return ambiguous("备份包含服务商以外的会话元数据变更。");
  return kovra_core::ok();
}

// The table and column pairs that may hold an offset. They mirror the tables in build_offsets: a
// column added there but not here would make validate refuse each journal that uses it.
bool offset_pair(std::string_view table, std::string_view column) {
  return (table == "thread_turns" && (column == "rollout_byte_offset" || column == "rollout_end_byte_offset")) ||
         (table == "thread_history_projection_state" && column == "next_rollout_byte_offset");
}

// The folders directly in `folder` in listing order; an I/O error when it
// cannot be listed.
Result<std::vector<fs::path>> subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return KovraError::io(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return KovraError::io(ec);
    // The status of the entry itself, so a link to a folder is not a folder here and is left out.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return KovraError::io(ec);
    if (fs::is_directory(st)) out.push_back(it->path());
  }
  // A failed increment(ec) turns the iterator into the end iterator, which stops the loop. Without
  // this test a listing cut short would pass for a complete one.
  if (ec) return KovraError::io(ec);
  return out;
}

// Recognises a backup of format 2. A mismatch of any kind gives nullopt, not an error, so that one
// foreign folder does not end the whole listing.
std::optional<MigrationBackup> format2(const fs::path& home, const fs::path& folder, const std::string& text) {
  auto doc = kovra_core::json::parse(text);
  if (!doc.ok()) return std::nullopt;
  const Json& v = doc->value();
  if (!v.is_object()) return std::nullopt;
  const auto text_of = [&](const char* key) -> const std::string* {
    return v.contains(key) && v[key].is_string() ? &v[key].get_ref<const std::string&>() : nullptr;
  };
  if (!v.contains("format_version") || !v["format_version"].is_number_unsigned() ||
      v["format_version"].get<std::uint64_t>() != 2) {
    return std::nullopt;
  }
  const std::string* mode = text_of("mode");
  const std::string* entries = text_of("backup_entries_file");
  const std::string* codex_home = text_of("codex_home");
  const std::string* created_at = text_of("created_at");
  if (!mode || *mode != "migrate" || !entries || *entries != "entries.jsonl" || !codex_home || !created_at) {
    return std::nullopt;
  }
  std::error_code ec;
  // The recorded home may have been spelled through a link, so it is resolved before the
  // comparison. This expects `home` to be canonical already.
  const fs::path resolved = fs::canonical(*codex_home, ec);
  if (ec || resolved != home) return std::nullopt;
  auto file = plan::safe(home, folder / "entries.jsonl");
  struct stat st {};
  if (!file.ok() || ::lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return MigrationBackup{kovra_core::encoding::utf8_lossy(folder.filename().native()), *created_at, "legacy", 2,
                         false};
}

}  // namespace

Result<Journal> Journal::from_json(const kovra_core::json::Node& node) {
  kovra_core::json::RecordReader r(node, "Journal");
  Journal j;
  r.required("format_version", j.format_version);
  r.required("created_at", j.created_at);
  r.required("status", j.status);
  r.required("plan", j.plan);
  return r.finish(std::move(j));
}

Result<std::string> journal_text(const Journal& journal) {
  Json out = Json::object();
  out["format_version"] = journal.format_version;
  out["created_at"] = journal.created_at;
  out["status"] = journal.status;
  out["plan"] = KOVRA_TRY(plan::to_json(journal.plan));
  return kovra_core::json::to_pretty(out);
}

// Scalars are turned away here with a type error; objects and arrays both go on to from_json,
// whose reader judges them.
Result<Journal> parse_journal(std::string_view text) {
  const kovra_core::json::Doc doc = KOVRA_TRY(kovra_core::json::parse(text));
  if (!doc.value().is_object() && !doc.value().is_array()) {
    return kovra_core::json::invalid_type(doc.value(), "struct Journal");
  }
  return Journal::from_json(doc.root());
}

// With neither '/' nor '.' allowed, an id is a single folder name below root: "../x" fails at its
// first character.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Result<fs::path> root(const fs::path& home) { return plan::safe(home, home / kBackupRoot / plan::kEdition); }

Result<fs::path> directory(const fs::path& home, const std::string& id) {
  if (!valid_id(id)) return ambiguous("迁移备份编号无效。");
  return plan::safe(home, KOVRA_TRY(root(home)) / id);
}

Result<void> save(const fs::path& dir, const Journal& journal) {
  // The text is complete before the file is touched, so a plan that cannot be serialised leaves
  // the existing meta.json as it was.
  const std::string text = KOVRA_TRY(journal_text(journal));
  return kovra_core::atomic::write_atomic(dir / "meta.json", text, /*private_file=*/true);
}

Result<std::pair<fs::path, Journal>> read(const fs::path& home, const std::string& id, std::uint64_t cap) {
  const fs::path dir = KOVRA_TRY(directory(home, id));
  const fs::path path = KOVRA_TRY(plan::safe(home, dir / "meta.json"));
  struct stat st {};
  // This first look rejects an oversized file before it is opened. Its answer may be stale by the
  // time of open(), so type and size are taken again from the descriptor.
  if (::lstat(path.c_str(), &st) != 0) return KovraError::last_os_error();
  if (static_cast<std::uint64_t>(st.st_size) > cap) return ambiguous("迁移备份元数据过大，未自动恢复。");
  // O_NOFOLLOW fails if the last component has become a link since the lstat, and O_NONBLOCK keeps
  // the open from waiting on a FIFO, which the S_ISREG test then refuses.
  kovra_core::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return KovraError::last_os_error();
  if (::fstat(fd.get(), &st) != 0) return KovraError::last_os_error();
  if (!S_ISREG(st.st_mode)) return ambiguous("迁移备份无法解析。");
  auto bytes = KOVRA_TRY(kovra_core::read_capped(fd.get(), cap, static_cast<std::size_t>(st.st_size)));
  // No bytes means the cap was exceeded during the read, as when the file grew after fstat.
  if (!bytes) return ambiguous("迁移备份元数据过大，未自动恢复。");
  auto journal = parse_journal(*bytes);
  if (!journal.ok()) return ambiguous("迁移备份无法解析。");
  KOVRA_TRY(validate(home, *journal));
  return std::pair{dir, std::move(journal).value()};
}

Result<void> validate(const fs::path& home, const Journal& journal) {
  static const std::set<std::string> states = {"prepared", "completed", "recovery_required", "restored"};
  const Plan& plan = journal.plan;
  if (journal.format_version != kJournalFormat || plan.home != home || plan.edition != plan::kEdition ||
      !states.contains(journal.status)) {
    return ambiguous("迁移备份不属于当前助手或 Codex 数据目录。");
  }
  // Built from the home's present contents, so a journal naming a database that has since gone is
  // refused. The entries come from plan::safe, as do the joined paths below, which makes them
  // comparable.
  std::set<fs::path> known;
  for (bool history : {false, true}) {
    for (fs::path& p : KOVRA_TRY(plan::databases(home, history))) known.insert(std::move(p));
  }
  for (const Cell& cell : plan.cells) {
    KOVRA_TRY(valid_cell(cell));
    const fs::path joined = KOVRA_TRY(plan::safe(home, home / cell.db));
    if (!cell.db.is_relative() || !known.contains(joined)) return ambiguous("备份中的数据库不属于当前 Codex。");
  }
  for (const FileChange& change : plan.files) KOVRA_TRY(valid_change(home, plan, change));
  for (const OffsetScope& scope : plan.offsets) {
    if (!offset_pair(scope.table, scope.column)) return ambiguous("迁移备份的历史偏移范围无效。");
    const fs::path joined = KOVRA_TRY(plan::safe(home, home / scope.db));
    if (!known.contains(joined)) return ambiguous("迁移备份的历史偏移范围无效。");
  }
  return kovra_core::ok();
}

// Accepts two shapes of cell: a provider cell keyed by thread and optional host, and an offset
// cell keyed by rowid. The column and key names are compared with fixed strings, so names from a
// journal go no further unless they are listed here.
Result<void> valid_cell(const Cell& cell) {
  const auto provider_key = [&](const char* first) {
    if (cell.key.empty() || cell.key.size() > 2) return false;
    if (cell.key[0].first != first || !is_text(cell.key[0].second)) return false;
    if (cell.key.size() == 2) {
      const auto* host = std::get_if<std::string>(&cell.key[1].second);
      // Only the hosts that provider_rows selects may appear, "local" and the empty one.
      if (cell.key[1].first != "host_id" || host == nullptr || (*host != "local" && !host->empty())) return false;
    }
    return true;
  };
  if (cell.column == "model_provider" && (cell.table == "threads" || cell.table == "local_thread_catalog")) {
    // The earlier provider may be null, as plan_cells records for a row without one; the new value
    // must be text.
    const bool ok = provider_key(cell.table == "threads" ? "id" : "thread_id") &&
                    !is_integer(cell.before) && is_text(cell.after);
    if (!ok) return ambiguous("迁移备份的服务商主键或值无效。");
    return kovra_core::ok();
  }
  if (offset_pair(cell.table, cell.column)) {
    // Both values are integers because build_offsets makes no cell for a null offset: null stays
    // null and so never counts as moved.
    const bool ok = cell.key.size() == 1 && cell.key[0].first == "rowid" && is_integer(cell.key[0].second) &&
                    is_integer(cell.before) && is_integer(cell.after);
    if (!ok) return ambiguous("迁移备份的偏移主键或值无效。");
    return kovra_core::ok();
  }
  return ambiguous("迁移备份包含不支持的索引字段。");
}

Result<std::vector<MigrationBackup>> list(const fs::path& home) {
  std::vector<MigrationBackup> out;
  const fs::path own = KOVRA_TRY(root(home));
  struct stat st {};
  if (::lstat(own.c_str(), &st) == 0) {
    for (const fs::path& folder : KOVRA_TRY(subfolders(own))) {
      const std::string name = folder.filename().native();
      auto journal = read(home, name);
      // A folder that fails to read or validate is left out, while a failure to list the parent
      // folder ends the call with an error.
      if (!journal.ok()) continue;
      const Journal& j = journal->second;
      out.push_back(MigrationBackup{name, j.created_at, j.status, kJournalFormat, j.status != "restored"});
    }
  }
  const fs::path backups = KOVRA_TRY(plan::safe(home, home / kBackupRoot));
  if (::lstat(backups.c_str(), &st) == 0) {
    for (const fs::path& folder : KOVRA_TRY(subfolders(backups))) {
      if (!plan::safe(home, folder / "meta.json").ok()) continue;
      // Read as the scan's listing reads it: no link, a regular file, 1 MiB.
      const std::optional<std::string> text = backup::read_meta(folder);
      if (!text) continue;
      // The two tests ask for different format numbers, 2 and 3, so a folder adds at most one
      // entry.
      if (auto older = format2(home, folder, *text)) out.push_back(std::move(*older));
      auto meta = backup::parse_meta(*text);
      if (meta.ok() && meta->format_version == 3) {
        out.push_back(MigrationBackup{kovra_core::encoding::utf8_lossy(folder.filename().native()),
                                      meta->created_at, "legacy", 3, false});
      }
    }
  }
  // Newest first, by comparing the timestamps as text, which follows time only while they share
  // one format. Entries with equal times keep their order, current backups before older ones.
  std::stable_sort(out.begin(), out.end(),
                   [](const MigrationBackup& a, const MigrationBackup& b) { return a.created_at > b.created_at; });
  return out;
}

}  // namespace kovra_migrate::transaction::persistence
