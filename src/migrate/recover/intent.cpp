/*
 * Turns a group's planned changes into one JSON record on disk and, in a later run, reads it back
 * to decide whether the group's commit went through. The writing side encodes staged files and
 * cells, with raw bytes as base64, and puts the text in place by rename. The settling side takes
 * leftover records in name order and compares the databases with the recorded values after: if all
 * match, the record is dropped; otherwise the files are put back first. A record is deleted last,
 * so a settle that is cut short can start over. The first record that cannot be settled ends the
 * pass.
 */
#include "migrate/recover/intent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "migrate/json_util.h"
#include "migrate/recover/operation.h"

namespace kovra_migrate::recover::intent {

namespace fs = std::filesystem;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;
namespace enc = kovra_core::encoding;

namespace {

// A record carries base64 copies of each changed piece of a session file, so it grows with the
// edits. This is the limit handed to the read, and a read that yields no content leaves the record
// unsettled.
constexpr std::size_t kRecordCap = 512u * 1024 * 1024;

// The variant's index picks the tag, so a value comes back with its storage type: integer 5
// becomes {"integer":5}, text "a" becomes {"text":"YQ=="}, and NULL becomes a bare null. The tags
// must stay in step with `value_from`.
Json value_json(const db::SqlValue& v) {
  switch (v.index()) {
    case 0:
      return nullptr;
    case 1:
      return kovra_core::json::object({{"integer", std::get<1>(v)}});
    case 2:
      return kovra_core::json::object({{"real", std::get<2>(v)}});
    case 3:
      return kovra_core::json::object({{"text", enc::base64_encode(std::get<3>(v))}});
    default:
      return kovra_core::json::object({{"blob", enc::base64_encode(std::get<4>(v).bytes)}});
  }
}

// Callers pass a null Json for an absent member, so absent and wrongly typed members both come out
// as nullopt.
std::optional<std::string> b64(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  return enc::base64_decode(j.get<std::string>());
}

// A JSON null is a valid SQL NULL here, while nullopt means the value is malformed. An object must
// hold exactly one member, whose name is the type tag.
std::optional<db::SqlValue> value_from(const Json& j) {
  if (j.is_null()) return db::SqlValue();
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  const auto only = j.begin();
  const std::string& k = only.key();
  const Json& v = only.value();
  if (k == "integer" && v.is_number_integer()) return db::SqlValue(v.get<std::int64_t>());
  if (k == "real" && v.is_number()) return db::SqlValue(v.get<double>());
  if (k == "text") {
    if (auto s = b64(v)) return db::SqlValue(std::move(*s));
  }
  if (k == "blob") {
    if (auto s = b64(v)) return db::SqlValue(db::Blob{std::move(*s)});
  }
  return std::nullopt;
}

const Json* member(const Json& o, const char* name) {
  if (!o.is_object()) return nullptr;
  const auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

// Writes beside the target, flushes, renames and then flushes the folder, so that a crash cannot
// leave a half-written record under the final name. The temporary suffix is the one `temp_owner`
// in operation.cpp looks for, so the two must change together.
Result<void> write_private(const fs::path& home, const fs::path& target, std::string_view bytes) {
  const fs::path temp = fs::path(target.native() + ".tmp-" + std::to_string(::getpid()));
  ::unlink(temp.c_str());
  // O_EXCL needs the name to be free, which is why a leftover from an earlier process with the
  // same id is unlinked just before. Mode 0600 matters because the record holds conversation text.
  kovra_core::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return KovraError::last_os_error();
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is taken before the unlink, which could overwrite errno.
      KovraError e = KovraError::last_os_error();
      ::unlink(temp.c_str());
      return e;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fdatasync(fd.get()) != 0 || kovra_core::atomic::fs_ops().rename(temp.c_str(), target.c_str()) != 0) {
    KovraError e = KovraError::last_os_error();
    ::unlink(temp.c_str());
    return e;
  }
  // The "x" names no real file; it just gives a path whose parent is the home.
  return files::sync_parent(home / "x");
}

// One record settled: true when it was dropped.
bool settle_one(const fs::path& home, const fs::path& record) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link; the
  // fstat below then admits regular files alone.
  kovra_core::Fd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto bytes = kovra_core::read_capped(fd.get(), kRecordCap, static_cast<std::size_t>(st.st_size));
  if (!bytes.ok() || !bytes.value()) return false;
  auto doc = kovra_core::json::parse(**bytes);
  // A member given twice would leave it unclear which value to restore, so such a record is left
  // as it is.
  if (!doc.ok() || json_util::has_duplicates(*doc)) return false;
  const Json& root = doc->value();
  const Json* files_json = member(root, "files");
  const Json* cells_json = member(root, "cells");
  if (files_json == nullptr || cells_json == nullptr || !files_json->is_array() || !cells_json->is_array()) {
    return false;
  }
  // Committed when every cell listed holds its value after.
  bool committed = !cells_json->empty();
  // With no cells, no database can prove the commit, so `committed` starts false and the files are
  // put back.
  for (const Json& c : *cells_json) {
    const auto database = b64(member(c, "database") ? *member(c, "database") : Json());
    const Json* table = member(c, "table");
    const Json* column = member(c, "column");
    const Json* key = member(c, "key");
    const Json* after = member(c, "after");
    if (!database || table == nullptr || !table->is_string() || column == nullptr || !column->is_string() ||
        key == nullptr || !key->is_array() || after == nullptr) {
      return false;
    }
    const fs::path db_path(*database);
    if (!files::safe(home, db_path).ok()) return false;
    std::vector<indexes::KeyPair> pairs;
    for (const Json& k : *key) {
      if (!k.is_array() || k.size() != 2 || !k[0].is_string()) return false;
      const auto v = value_from(k[1]);
      if (!v) return false;
      pairs.emplace_back(k[0].get<std::string>(), *v);
    }
    const auto want = value_from(*after);
    if (!want) return false;
    // Read-write, never created: a transaction the ended process left open
    // is rolled back by this open.
    std::string name = db_path.string();
    auto db = db::Db::open(name, SQLITE_OPEN_READWRITE);
    if (!db.ok()) return false;
    const auto now = indexes::read_cell(*db, "main", table->get<std::string>(), column->get<std::string>(), pairs);
    if (!now) return false;
    // One mismatch settles the answer, but the loop goes on so that the remaining cells are still
    // validated before any file is touched.
    if (*now != *want) committed = false;
  }
  if (!committed) {
    // Files go back in the reverse of the order in which they were listed and swapped.
    for (auto it = files_json->rbegin(); it != files_json->rend(); ++it) {
      const Json& f = *it;
      const auto path = b64(member(f, "path") ? *member(f, "path") : Json());
      const auto first = b64(member(f, "first_line") ? *member(f, "first_line") : Json());
      const auto migrated = b64(member(f, "migrated_first_line") ? *member(f, "migrated_first_line") : Json());
      const Json* size = member(f, "size");
      const Json* prior = member(f, "prior_body_hash");
      const Json* staged_hash = member(f, "staged_body_hash");
      const Json* changes = member(f, "changes");
      if (!path || !first || !migrated || size == nullptr || !size->is_number_unsigned() || prior == nullptr ||
          !prior->is_string() || staged_hash == nullptr || !staged_hash->is_string() || changes == nullptr ||
          !changes->is_array()) {
        return false;
      }
      // Rebuilds as much of the staged file as the rollback needs, from the record alone.
      files::Staged staged;
      staged.session.path = fs::path(*path);
      if (!files::safe(home, staged.session.path).ok()) return false;
      staged.session.first_line = *first;
      staged.session.migrated_first_line = *migrated;
      staged.session.size = size->get<std::uint64_t>();
      for (const Json& c : *changes) {
        if (!c.is_array() || c.size() != 3 || !c[0].is_number_unsigned()) return false;
        const auto before = b64(c[1]);
        const auto after = b64(c[2]);
        if (!before || !after) return false;
        // Each change is an [offset, before, after] triple, keyed by its offset.
        staged.session.changes.emplace(c[0].get<std::uint64_t>(), files::RecordChange{*before, *after});
      }
      staged.prior_body_hash = prior->get<std::string>();
      staged.staged_body_hash = staged_hash->get<std::string>();
      // A file still as it was before needs nothing.
      auto line = files::first(staged.session.path);
      if (!line.ok()) return false;
      // The old first line alone does not prove that the file was never swapped, since a migration
      // may change just the body; the body hash decides.
      if (*line == staged.session.first_line) {
        auto meta = files::json(*line);
        if (meta.ok()) staged.session.meta = std::move(*meta);
        auto d = files::durable(staged.session);
        if (d.ok() && d->body_hash == staged.prior_body_hash) continue;
        // If the migration would have changed the first line, an old first line beside a different
        // body matches neither state, so the record is kept. If both first lines are equal, the
        // file may well have been swapped and goes on to the rollback.
        if (staged.session.first_line != staged.session.migrated_first_line) return false;
      }
      staged.applied = true;
      if (!files::rollback(staged).ok()) return false;
    }
  }
  // Reached once each file is back or the commit is proven. Deleting earlier would lose the bytes
  // needed for another attempt.
  if (kovra_core::atomic::fs_ops().unlink(record.c_str()) != 0) return false;
  return files::sync_parent(record).ok();
}

}  // namespace

// The name depends on the group alone, so `write` and `remove` meet at the same file. Hashing
// keeps characters such as a slash in the group id out of the file name.
fs::path path_for(const fs::path& home, const std::string& group) {
  return home / (std::string(kPrefix) + kovra_core::digest::sha256_hex(group).substr(0, 16) + ".json");
}

// Paths and lines are base64 because they need not be valid UTF-8, which JSON strings require. The
// caller must wait for success before it swaps the first file.
Result<void> write(const fs::path& home, const std::string& group, const std::vector<files::Staged>& staged,
                   const std::vector<CellRecord>& cells) {
  Json file_list = Json::array();
  for (const files::Staged& s : staged) {
    Json changes = Json::array();
    for (const auto& [offset, change] : s.session.changes) {
      changes.push_back(Json::array({offset, enc::base64_encode(change.before), enc::base64_encode(change.after)}));
    }
    file_list.push_back(kovra_core::json::object({{"path", enc::base64_encode(s.session.path.native())},
                                                  {"first_line", enc::base64_encode(s.session.first_line)},
                                                  {"migrated_first_line", enc::base64_encode(s.session.migrated_first_line)},
                                                  {"size", s.session.size},
                                                  {"prior_body_hash", s.prior_body_hash},
                                                  {"staged_body_hash", s.staged_body_hash},
                                                  {"changes", std::move(changes)}}));
  }
  Json cell_list = Json::array();
  for (const CellRecord& c : cells) {
    Json key = Json::array();
    for (const auto& [name, value] : c.cell.key) key.push_back(Json::array({name, value_json(value)}));
    cell_list.push_back(kovra_core::json::object({{"database", enc::base64_encode(c.database.native())},
                                                  {"table", c.cell.table},
                                                  {"column", c.cell.column},
                                                  {"key", std::move(key)},
                                                  {"before", value_json(c.cell.before)},
                                                  {"after", value_json(c.cell.after)}}));
  }
  const Json record = kovra_core::json::object(
      {{"version", 1}, {"files", std::move(file_list)}, {"cells", std::move(cell_list)}});
  const std::string text = KOVRA_TRY(json_util::compact(record));
  return write_private(home, path_for(home, group), text);
}

// A record that is already gone counts as removed, and the folder is still flushed.
Result<void> remove(const fs::path& home, const std::string& group) {
  const fs::path p = path_for(home, group);
  if (kovra_core::atomic::fs_ops().unlink(p.c_str()) != 0 && errno != ENOENT) return KovraError::last_os_error();
  return files::sync_parent(p);
}

Result<bool> settle(const fs::path& home, RecoverReport& report) {
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  if (ec) return KovraError::io(ec);
  // Names are gathered before any record is settled, because settling deletes entries from the
  // folder being listed.
  std::vector<fs::path> records;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return KovraError::io(ec);
    // The suffix test leaves out unfinished temporaries, whose names end in ".json.tmp-" and a
    // process id.
    const std::string name = it->path().filename().native();
    if (name.starts_with(kPrefix) && name.ends_with(".json")) records.push_back(it->path());
  }
  std::sort(records.begin(), records.end());
  for (const fs::path& record : records) {
    if (!settle_one(home, record)) {
      report.issue(enc::utf8_lossy(record.native()), "THREAD_ROLLBACK_INCOMPLETE",
                   operation::message("THREAD_ROLLBACK_INCOMPLETE"));
      return false;
    }
  }
  return true;
}

}  // namespace kovra_migrate::recover::intent
