// The journalled restore: journal, commit, roll-back and start-up recovery.
#include "app/resource_backup/transaction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "core/atomic.h"
#include "core/encoding.h"
#include "core/formats/json_escape.h"
#include "core/runtime/step_hook.h"

namespace kovra_app::resource_backup {
namespace transaction {
namespace {

namespace encoding = kovra_core::encoding;
namespace json = kovra_core::json;

KovraError damaged() { return refuse("资源恢复记录内容损坏。"); }

// Both absent, or both present with equal bytes; a missing file is not the same as an empty one.
// The two sides must be in the same form: commit passes Base64, rollback passes decoded bytes.
bool same(const std::optional<std::string>& current, const std::optional<std::string>& expected) {
  return current.has_value() == expected.has_value() && (!current || *current == *expected);
}

// An absent value stays absent and is no error, since it records that no file existed. Only text
// that is not Base64 gives an error.
Result<std::optional<std::string>> decode(const std::optional<std::string>& base64) {
  if (!base64) return std::optional<std::string>();
  std::optional<std::string> bytes = encoding::base64_decode(*base64);
  if (!bytes) return damaged();
  return bytes;
}

// Roll-back accepts a file only in its old or its new state, so a file left half written would
// look like an outside change; hence the atomic write.
Result<void> write_file(const fs::path& path, std::string_view bytes) {
  return kovra_core::atomic::write_atomic(path, bytes, /*private_file=*/true);
}

// Removes the folders a removed skill file leaves empty, up to (not
// including) the installed-skills folder.
void remove_empty_folders(const fs::path& data_dir, fs::path folder) {
  const fs::path installed = data_dir / "skill-library" / "installed";
  // The added "/" keeps a sibling such as "installed-old" from matching the prefix, so the climb
  // cannot leave the installed-skills folder.
  while (folder != installed && folder.string().starts_with(installed.string() + "/")) {
    // A write killed there leaves its temporary file, which would keep the
    // folder of a skill that was never installed.
    kovra_core::atomic::remove_stale_temps(folder, 0);
    // rmdir refuses a folder that still holds something, and that ends the climb: folders with
    // other files stay.
    if (::rmdir(folder.c_str()) != 0) return;
    folder = folder.parent_path();
  }
}

}  // namespace

namespace {

// A JSON string as the compact writer gives it.
Result<void> append_string(std::string& out, std::string_view text) {
  if (!kovra_core::json_escape::append(out, text, {.utf8_only = true})) {
    return KovraError::from_json(std::string("invalid UTF-8 in restore journal text"));
  }
  return {};
}

}  // namespace

// Written straight into one string of the final size: the file contents
// it carries are not copied into a JSON tree first.
Result<std::string> write(const Journal& j) {
  // Only an estimate for reserve: 4 stands for "null", 3 for two quotes and a comma, and 64 covers
  // the fixed text around each change. Escaping may need more, in which case the string simply
  // grows.
  std::size_t size = 64;
  for (const Change& c : j.changes) size += c.path.size() + (c.before ? c.before->size() : 4) + c.after.size() + 64;
  for (const std::string& h : j.handles) size += h.size() + 3;
  std::string out;
  out.reserve(size);
  out += "{\"version\":" + std::to_string(j.version) + ",\"committed\":" + (j.committed ? "true" : "false") +
         ",\"changes\":[";
  bool first = true;
  for (const Change& c : j.changes) {
    if (!first) out += ',';
    first = false;
    out += "{\"path\":";
    KOVRA_TRY(append_string(out, c.path));
    out += ",\"before\":";
    if (c.before) KOVRA_TRY(append_string(out, *c.before));
    else out += "null";
    out += ",\"after\":";
    KOVRA_TRY(append_string(out, c.after));
    out += c.executable ? ",\"executable\":true}" : ",\"executable\":false}";
  }
  out += "],\"handles\":[";
  first = true;
  for (const std::string& h : j.handles) {
    if (!first) out += ',';
    first = false;
    KOVRA_TRY(append_string(out, h));
  }
  out += "]}";
  return out;
}

// Checks the shape alone and answers every failure with the same message. Whether the version,
// paths, Base64 and handles make sense is left to validate, which has to run before the journal is
// acted on.
Result<Journal> parse(std::string_view text) {
  const KovraError bad = refuse("资源恢复记录损坏，请保留现场。");
  Result<json::Doc> parsed = json::parse(text);
  if (!parsed.ok()) return bad;
  const json::Node root = parsed->root();
  const Json& v = root.value();
  // Size 4 plus the four lookups means exactly these keys. Repeated keys are asked of the node,
  // because in the tree they have already merged into one.
  if (!v.is_object() || !root.duplicates().empty() || v.size() != 4 || !v.contains("version") ||
      !v.contains("committed") || !v.contains("changes") || !v.contains("handles")) {
    return bad;
  }
  const Json& version = v["version"];
  // The range is tested on the 64-bit value, before the cast to 32 bits could cut it: 4294967297
  // would otherwise become 1 and pass as the current version.
  if (!version.is_number_integer() || version.get<std::int64_t>() < 0 ||
      version.get<std::int64_t>() > 0xFFFFFFFFLL || !v["committed"].is_boolean() ||
      !v["changes"].is_array() || !v["handles"].is_array()) {
    return bad;
  }
  Journal j;
  j.version = static_cast<std::uint32_t>(version.get<std::int64_t>());
  j.committed = v["committed"].get<bool>();
  for (const Json& c : v["changes"]) {
    const json::Node node = root.child(c);
    if (!c.is_object() || !node.duplicates().empty()) return bad;
    for (const auto& [key, value] : c.items()) {
      if (key != "path" && key != "before" && key != "after" && key != "executable") return bad;
    }
    if (!c.contains("path") || !c["path"].is_string() || !c.contains("after") ||
        !c["after"].is_string() || !c.contains("executable") || !c["executable"].is_boolean()) {
      return bad;
    }
    Change change{c["path"].get<std::string>(), std::nullopt, c["after"].get<std::string>(),
                  c["executable"].get<bool>()};
    // A missing "before" and a null one mean the same: no file existed.
    if (c.contains("before") && !c["before"].is_null()) {
      if (!c["before"].is_string()) return bad;
      change.before = c["before"].get<std::string>();
    }
    j.changes.push_back(std::move(change));
  }
  for (const Json& h : v["handles"]) {
    if (!h.is_string()) return bad;
    j.handles.push_back(h.get<std::string>());
  }
  return j;
}

Result<fs::path> journal_path(const fs::path& data_dir) {
  const fs::path path = data_dir / kJournalName;
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is refused and not followed. A path that
  // does not exist passes, which is the normal case both for a new restore and for a start with
  // nothing to recover.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return refuse("资源恢复记录不是普通文件，已保留现场。");
  }
  return path;
}

// Run by restore before the journal is written and by recover after it is parsed, so commit and
// rollback both work from a journal that meets these rules. An empty list of changes is refused.
Result<void> validate(const Journal& j, const fs::path& data_dir) {
  if (j.version != 1 || j.changes.empty() || j.changes.size() > 10004 || j.handles.size() > 2000) {
    return refuse("资源恢复记录版本或数量无效。");
  }
  std::set<std::string> paths;
  for (const Change& c : j.changes) {
    KOVRA_TRY(resolve(data_dir, c.path));
    // The journal records no earlier file mode, so roll-back can undo an execute permission only
    // by deleting the file. That works for a new file and not for one that existed before.
    if (c.executable && (!c.path.starts_with(kInstalledPrefix) || c.before)) {
      return refuse("执行权限只适用于新建技能文件。");
    }
    // With a path listed twice, commit would compare the second entry's "before" with what it had
    // itself just written for the first.
    if (!paths.insert(c.path).second) return refuse("资源恢复记录含重复路径。");
    // Decoded here only as a test, so that bad Base64 is found before a file is touched and not
    // halfway through the changes.
    if (!encoding::base64_decode(c.after) || (c.before && !encoding::base64_decode(*c.before))) {
      return damaged();
    }
  }
  for (const std::string& h : j.handles) {
    // Rollback removes these names from the vault, so only names of this exact form are let
    // through. The prefix test comes first, which keeps the iterator offset after it within the
    // string.
    const bool ok = h.size() == 80 && h.starts_with(kHandlePrefix) &&
                    std::all_of(h.begin() + static_cast<std::ptrdiff_t>(kHandlePrefix.size()), h.end(),
                                [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (!ok) return refuse("资源恢复凭据标识无效。");
  }
  return {};
}

// Stores the secrets, then writes the files, and marks the journal committed last. It returns at
// the first failure and undoes nothing itself; the caller rolls back from the journal.
Result<void> commit(const std::map<std::string, SecretString>& secrets, const Vault& vault,
                    Journal& journal, const fs::path& data_dir, const fs::path& journal_file) {
  for (const auto& [name, key] : secrets) {
    KOVRA_TRY(vault.set(name, key.view()));
    kovra_core::step_hook::reached("resource-secret");
  }
  for (const Change& c : journal.changes) {
    const fs::path path = KOVRA_TRY(resolve(data_dir, c.path));
    // Read again just before the write: a file changed since the journal was built stops the
    // commit before that change is overwritten.
    std::optional<std::string> current = KOVRA_TRY(read(path, kMaxStoreFileBytes));
    std::optional<std::string> encoded;
    if (current) encoded = encoding::base64_encode(*current);
    if (!same(encoded, c.before)) return refuse("资源文件在恢复期间已变化。");
    std::optional<std::string> after = encoding::base64_decode(c.after);
    if (!after) return damaged();
    KOVRA_TRY(write_file(path, *after));
    // The mode is set after the write, on the file now at its final path, and gives access to the
    // owner alone.
    if (c.executable && ::chmod(path.c_str(), 0700) != 0) return KovraError::last_os_error();
    kovra_core::step_hook::reached("resource-file");
  }
  // This write is the turning point. While the file on disk says false, a restart undoes the
  // restore; once it says true, a restart keeps the files and only deletes the journal.
  journal.committed = true;
  const std::string text = KOVRA_TRY(write(journal));
  KOVRA_TRY(write_file(journal_file, text));
  kovra_core::step_hook::reached("resource-committed");
  return {};
}

Result<void> rollback(const fs::path& data_dir, const Vault& vault, const Journal& journal) {
  // The first pass only reads. It covers all changes before the second pass writes anything, so a
  // refusal here leaves each file as it was found.
  for (const Change& c : journal.changes) {
    const fs::path path = KOVRA_TRY(resolve(data_dir, c.path));
    std::optional<std::string> current = KOVRA_TRY(read(path, kMaxStoreFileBytes));
    const std::optional<std::string> before = KOVRA_TRY(decode(c.before));
    const std::optional<std::string> after = KOVRA_TRY(decode(c.after));
    // With "A" before and "B" after, a file holding "A" or "B" may go on, and one holding "C"
    // stops the roll-back. For a new file, being absent counts as its old state.
    if (!same(current, before) && !same(current, after)) {
      return refuse("资源恢复中断后发现外部修改，恢复记录已保留，未覆盖该修改。");
    }
  }
  // Undone in the reverse of the commit's order. Each file is read once more, as its content
  // decides which of the cases below applies.
  for (auto it = journal.changes.rbegin(); it != journal.changes.rend(); ++it) {
    const fs::path path = KOVRA_TRY(resolve(data_dir, it->path));
    const std::optional<std::string> before = KOVRA_TRY(decode(it->before));
    std::optional<std::string> current = KOVRA_TRY(read(path, kMaxStoreFileBytes));
    if (!current) {
      // The first pass refuses a missing file that had earlier content, so this write serves a
      // file that vanished between the two passes.
      if (before) KOVRA_TRY(write_file(path, *before));
      // A new file killed before it landed may still have left its folders.
      else remove_empty_folders(data_dir, path.parent_path());
    } else if (!before) {
      // A file that is already gone is the wanted result, so ENOENT is no failure.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return KovraError::last_os_error();
      remove_empty_folders(data_dir, path.parent_path());
    } else if (*current != *before) {
      // A file that already holds its old content is skipped, which lets an interrupted roll-back
      // be run again from the start.
      KOVRA_TRY(write_file(path, *before));
    }
  }
  // The journal lists each planned handle, including those a broken-off commit had not reached
  // yet.
  for (const std::string& handle : journal.handles) KOVRA_TRY(vault.remove(handle));
  return {};
}

}  // namespace transaction

Result<std::pair<Settings, Restored>> restore(const fs::path& data_dir, const Settings& settings,
                                              const Vault& vault, const fs::path& backup,
                                              std::string_view passphrase,
                                              std::string_view expected_token) {
  namespace encoding = kovra_core::encoding;
  // The file, the archive and the planned contents are each let go as soon
  // as what comes next has been made from them.
  std::optional<Archive> archive;
  std::string backup_digest;
  {
    std::optional<std::string> bytes = KOVRA_TRY(read(backup, kMaxFileBytes));
    if (!bytes) return refuse("备份文件不存在。");
    // Taken before the bytes are moved into open, and handed to plan along with the archive.
    backup_digest = digest(*bytes);
    archive.emplace(KOVRA_TRY(open(std::move(*bytes), passphrase)));
  }
  // Held until the function returns, so that planning, journal, commit and a possible roll-back
  // run under the same locks.
  auto locks = KOVRA_TRY(lock_libraries());
  if (journal_present(data_dir)) {
    return refuse("有未完成的资源恢复，请重新启动应用处理恢复记录。");
  }
  RestorePlan p = KOVRA_TRY(plan(data_dir, settings, *archive, backup_digest));
  archive.reset();
  // The plan is made anew under the locks and its token compared with the one the user confirmed;
  // a mismatch ends the restore with nothing written.
  if (p.preview.token != expected_token) return refuse("备份或本机资源已变化，请重新预览后确认。");
  Restored counts;
  for (const Entry& e : p.preview.entries) (e.action == "add" ? counts.added : counts.skipped)++;
  // With nothing to add there is nothing to journal, and validate would refuse a journal without
  // changes.
  if (counts.added == 0) return std::pair{std::move(p.settings), counts};

  const fs::path journal_file = KOVRA_TRY(transaction::journal_path(data_dir));
  {
    std::error_code ec;
    if (fs::exists(journal_file, ec)) return refuse("存在待处理的资源恢复记录，请重新启动。");
  }
  transaction::Journal journal;
  for (auto& [relative, content] : p.contents) {
    const fs::path path = KOVRA_TRY(resolve(data_dir, relative));
    std::optional<std::string> current = KOVRA_TRY(read(path, kMaxStoreFileBytes));
    transaction::Change change{relative, std::nullopt, encoding::base64_encode(content),
                               p.executable.contains(relative)};
    // Swapping with an empty string gives the memory back, which clear() need not do. From here on
    // the content lives only as Base64 in the journal.
    std::string().swap(content);
    if (current) change.before = encoding::base64_encode(*current);
    journal.changes.push_back(std::move(change));
  }
  for (const auto& [name, key] : p.secrets) {
    std::optional<SecretString> existing = KOVRA_TRY(vault.get(name));
    // Roll-back removes the handles in the journal, so an entry that existed earlier must not get
    // onto that list: a failed restore would delete it.
    if (existing) return refuse("待恢复凭据标识已存在，未覆盖。请重新创建备份后重试。");
    journal.handles.push_back(name);
  }
  // The same check runs in recover. A journal that failed it there would block start-up, so it is
  // refused now, while nothing has changed.
  KOVRA_TRY(transaction::validate(journal, data_dir));
  {
    const std::string text = KOVRA_TRY(transaction::write(journal));
    // recover reads the journal with this same limit, so a larger one must not reach the disk.
    if (text.size() > kMaxJournalBytes) return refuse("资源恢复事务超过容量限制。");
    // Has to be on disk before commit makes its first change, because after a crash it is the sole
    // record of the earlier contents.
    KOVRA_TRY(kovra_core::atomic::write_atomic(journal_file, text, /*private_file=*/true));
  }
  kovra_core::step_hook::reached("resource-journal");

  // The commit only marks the journal committed; the roll-back reads the
  // changes alone.
  Result<void> committed = transaction::commit(p.secrets, vault, journal, data_dir, journal_file);
  // A failed removal of the journal does no harm here: it is marked committed, and the next start
  // just deletes it.
  if (committed.ok()) {
    (void)::unlink(journal_file.c_str());
    return std::pair{std::move(p.settings), counts};
  }
  // commit sets the flag before its last write, so a failure of that write leaves it true in
  // memory.
  journal.committed = false;
  Result<void> rolled = transaction::rollback(data_dir, vault, journal);
  // The journal file is deliberately left in place on this path, so the next start can try the
  // roll-back again.
  if (!rolled.ok()) {
    return refuse("资源恢复失败且回滚未完成。已保留恢复记录，请保留现场并重新启动应用。");
  }
  // Once all is undone the journal must go, or the next restore would be refused as unfinished.
  // The caller then gets the commit's own error.
  if (::unlink(journal_file.c_str()) != 0 && errno != ENOENT) return KovraError::last_os_error();
  return std::move(committed).error();
}

// Meant for start-up, before a new restore: without a journal it succeeds at once, and an error
// leaves the journal where it is.
Result<void> recover(const fs::path& data_dir, const Vault& vault) {
  const fs::path journal_file = KOVRA_TRY(transaction::journal_path(data_dir));
  std::optional<std::string> text = KOVRA_TRY(read(journal_file, kMaxJournalBytes));
  if (!text) return {};
  Result<transaction::Journal> parsed = transaction::parse(*text);
  if (!parsed.ok()) {
    // Start-up stops here: the user must learn which file and what to do.
    return KovraError(parsed.error().code(),
                      parsed.error().message() + "记录文件：" + journal_file.string() +
                          "。它记有恢复前的资源内容；可将它移到别处保存后重新启动，需要时据此手动找回。")
        .with("path", journal_file.string());
  }
  const transaction::Journal& journal = *parsed;
  KOVRA_TRY(transaction::validate(journal, data_dir));
  // A committed journal needs no work on the files. An uncommitted one is rolled back, and a
  // failure there returns before the unlink below, so the earlier contents are not lost.
  if (!journal.committed) KOVRA_TRY(transaction::rollback(data_dir, vault, journal));
  if (::unlink(journal_file.c_str()) != 0) return KovraError::last_os_error();
  return {};
}

}  // namespace kovra_app::resource_backup
