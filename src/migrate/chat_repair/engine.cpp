/*
 * Scans a home for repairable chat records, rewrites the affected files, and puts the earlier
 * content back from a backup. A repair takes the lock, checks that the plan still matches the scan
 * token, prepares a copy before and after the edit for each file, and saves a manifest before it
 * touches live files. Files are replaced first and the index changes are committed last, so an
 * earlier failure can be undone from the copies. The manifest's status and in-progress marker
 * carry the state across a crash, and restore relies on them to decide which file contents to
 * accept.
 */
#include "migrate/chat_repair/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/rfc3339.h"
#include "migrate/chat_repair/indexes.h"
#include "migrate/chat_repair/persistence.h"
#include "migrate/chat_repair/scanner.h"
#include "migrate/chat_repair/storage.h"
#include "migrate/running.h"
#include "migrate/step_hook.h"

namespace kovra_migrate::chat_repair {
namespace {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::Fd;
using kovra_core::KovraError;
using kovra_core::Result;
using persistence::Manifest;
using persistence::SavedFile;
using persistence::State;

KovraError refuse(const char* message) { return KovraError(ErrorCode::ConfigAmbiguous, message); }

constexpr std::size_t kListed = 100;
// Bounds how many directory entries are read, including those that turn out not to hold a loadable
// manifest. kListed applies later, to the sorted result.
constexpr std::size_t kExamined = 2000;

// Shared by scan and repair so that both count the same issues as unresolved.
bool is_unresolved(const ChatRepairIssue& i) { return !i.repairable && !i.informational; }

Result<std::vector<ChatRepairBackup>> backups(const fs::path& home, const std::string& site) {
  const fs::path folder = KOVRA_TRY(persistence::root(home, site));
  struct stat st {};
  // A home without a backup folder is normal and gives an empty list, not an error.
  if (::stat(folder.c_str(), &st) != 0) return std::vector<ChatRepairBackup>{};
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return KovraError::last_os_error();
  std::vector<std::string> names;
  // readdir() returns null both at the end and on an error, and errno alone tells them apart. It
  // is cleared before each call because other work in the loop may set it.
  errno = 0;
  while (names.size() < kExamined) {
    dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    const std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  // Saved before closedir(), which could overwrite it.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return KovraError::io(err);
  std::vector<ChatRepairBackup> out;
  for (const std::string& raw : names) {
    const std::string id = scanner::lossy(raw);
    Result<Manifest> m = persistence::load(home, site, id);
    // An entry that does not load is left out, so one damaged backup does not hide the others.
    if (!m.ok()) continue;
    out.push_back(ChatRepairBackup{id, m->created_at, m->status, m->files.size()});
  }
  // Compares the timestamps as text, newest first; equal ones keep their directory order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ChatRepairBackup& a, const ChatRepairBackup& b) { return a.created_at > b.created_at; });
  if (out.size() > kListed) out.resize(kListed);
  return out;
}

std::string now_text() { return kovra_core::rfc3339::format_utc(kovra_core::rfc3339::now()); }

// Copies the live file into a new private file and syncs it.
Result<void> copy_into(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return KovraError::last_os_error();
  Fd out = KOVRA_TRY(persistence::private_file(to));
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    if (n == 0) break;
    const char* p = buffer.data();
    std::size_t left = static_cast<std::size_t>(n);
    // write() may accept fewer bytes than asked, so the rest is sent again from where it stopped.
    while (left > 0) {
      const ssize_t w = ::write(out.get(), p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return KovraError::last_os_error();
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  // The data must reach the disk before a manifest that refers to this copy is saved.
  if (::fdatasync(out.get()) != 0) return KovraError::last_os_error();
  return kovra_core::ok();
}

Result<std::string> live_identity(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return KovraError::last_os_error();
  return storage::identity(fd.get());
}

// Adds the id so that the caller can name the backup to restore after a failure.
KovraError with_backup(KovraError e, const std::string& id) { return std::move(e).with("backup_id", id); }

// The guards of one operation on a canonical home.
struct Guards {
  fs::path given;
  fs::path canonical;
  HomeCheck check;

  // Needs no canonical path, so it can run before that path is known. The caller's own check comes
  // first, then the test for running processes.
  Result<void> codex() const {
    KOVRA_TRY(check());
    return stopped();
  }
  Result<void> home() const { return scanner::unchanged_home(given, canonical); }
  Result<void> full() const {
    KOVRA_TRY(codex());
    return home();
  }
  // Used while undoing. It leaves out check() and stopped(), so an undo still goes on if Codex was
  // started in the meantime, and it no longer depends on the path the caller gave.
  Result<void> home_only() const { return scanner::unchanged_home(canonical, canonical); }
};

// Saves the manifest with the in-progress marker on `index` (or none).
Result<void> mark(const fs::path& dir, Manifest& m, std::optional<std::size_t> index) {
  // Rewrites the flag of every file, so at most one is in progress in the saved manifest and an
  // earlier marker cannot linger.
  for (std::size_t i = 0; i < m.files.size(); ++i) m.files[i].in_progress = index && *index == i;
  return persistence::save(dir, m);
}

}  // namespace

// Reports the process names and refuses; it does not end the processes.
Result<void> stopped() {
  const std::vector<std::string> names = legacy_repair::running_codex();
  if (names.empty()) return kovra_core::ok();
  return KovraError(ErrorCode::CodexRunning, "请保存工作并完全退出 Codex 后再修复或还原聊天记录；不会强制关闭程序。")
      .with("processes", names);
}

// The returned scan_token stands for the plan the user saw. A repair must hand it back and is
// refused if a fresh plan gives a different one.
Result<ChatRepairView> scan(const fs::path& home, std::string_view site) {
  const Plan plan = KOVRA_TRY(scanner::build_observed(home, site));
  ChatRepairView v;
  v.codex_home = plan.home;
  v.scanned_files = plan.files.size();
  std::set<std::string> ids;
  for (const FilePlan& f : plan.files) v.repairable_records += f.edits.size();
  for (const ChatRepairIssue& i : plan.issues) {
    ids.insert(i.file_id);
    // The counters overlap: an issue can be unresolved and also count as missing history.
    // Repairable records are counted from the edits instead of the issues.
    if (is_unresolved(i)) ++v.unresolved_records;
    if ((i.code.size() >= 8 && i.code.starts_with("IGNORED_")) || i.code == "HISTORICAL_ERROR_RECOVERED") {
      ++v.ignored_records;
    }
    if (i.code == "MISSING_HISTORY" || i.code == "MISSING_HISTORY_BASE") ++v.missing_history;
  }
  // Counts distinct file ids among the issues, so a file with five issues counts once.
  v.affected_files = ids.size();
  v.scan_token = KOVRA_TRY(scanner::token(plan));
  v.issues = plan.issues;
  v.running_processes = legacy_repair::running_codex();
  v.backups = KOVRA_TRY(backups(plan.home, plan.site));
  return v;
}

Result<ChatRepairResult> run_with_home_check(const fs::path& home, std::string_view site, std::string_view scan_token,
                                             const HomeCheck& check) {
  // The canonical path stays empty until canonical_home() has run, so home() and full() must not
  // be called before that.
  Guards g{home, {}, check};
  KOVRA_TRY(g.codex());
  g.canonical = KOVRA_TRY(scanner::canonical_home(home));
  KOVRA_TRY(g.home());
  // Must stay in scope to the end of the function, so that the lock covers the undo as well as the
  // repair.
  const Fd held = KOVRA_TRY(persistence::lock(g.canonical));
  // Checked again because Codex could have started, or the home could have changed, before the
  // lock was obtained.
  KOVRA_TRY(g.full());
  const Plan plan = KOVRA_TRY(scanner::build_observed(g.canonical, site, scanner::Reading::Fresh));
  const std::string fresh = KOVRA_TRY(scanner::token(plan));
  // Past this point the plan is the one that was shown to the user. The comparison is made under
  // the lock and before a backup is created.
  if (fresh != scan_token) return refuse("诊断后聊天内容或索引已变化，请重新扫描。");
  std::vector<const FilePlan*> selected;
  for (const FilePlan& f : plan.files) {
    if (!f.edits.empty()) selected.push_back(&f);
  }
  const auto unresolved =
      static_cast<std::uint64_t>(std::count_if(plan.issues.begin(), plan.issues.end(), is_unresolved));
  // Returns before a backup directory exists, so a run with nothing to edit leaves no empty backup
  // behind.
  if (selected.empty()) return ChatRepairResult{"unchanged", 0, 0, unresolved, std::nullopt, false};
  indexes::Attached attached = KOVRA_TRY(indexes::Attached::open(g.canonical, plan.scopes));
  KOVRA_TRY(attached.verify(plan.scopes, false, false));

  const std::string id = persistence::unique();
  const fs::path dir = KOVRA_TRY(persistence::directory(g.canonical, plan.site, id));
  KOVRA_TRY(g.home());
  // Done before the first chat copy is written, so that the backups are covered from the start.
  KOVRA_TRY(persistence::protect_backups_from_git(g.canonical));
  KOVRA_TRY(persistence::secure_directory(dir));
  Manifest m;
  m.home = g.canonical;
  m.site = plan.site;
  m.id = id;
  m.created_at = now_text();
  m.status = "prepared";
  m.cells = plan.cells;
  m.scopes = plan.scopes;
  m.unresolved = unresolved;
  // The position i names the backup files, and the saved entry gets the same position in m.files.
  // Restore finds the copies by that index, so the order must not change.
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const FilePlan& f = *selected[i];
    KOVRA_TRY(g.home());
    const fs::path before = persistence::backup_path(dir, i, false);
    const fs::path live = KOVRA_TRY(scanner::safe(g.canonical, f.path));
    KOVRA_TRY(copy_into(live, before));
    // Hashing the copy, not the live file, shows that the saved bytes are the ones the plan was
    // built from.
    const State copied = KOVRA_TRY(persistence::hash_file(before));
    if (copied != State{f.sha256, f.size}) return refuse("备份期间聊天发生变化，未修改任何记录。");
    KOVRA_TRY(g.home());
    const fs::path after = persistence::backup_path(dir, i, true);
    {
      // The inner scope closes the output before it is hashed below.
      Fd out = KOVRA_TRY(persistence::private_file(after));
      // The rewrite reads the checked copy, so a change to the live file at this moment cannot
      // slip into the repaired version.
      Fd in(::open(before.c_str(), O_RDONLY | O_CLOEXEC));
      if (!in.valid()) return KovraError::last_os_error();
      KOVRA_TRY(storage::rewrite(std::move(in), out.get(), f));
      if (::fdatasync(out.get()) != 0) return KovraError::last_os_error();
    }
    const State repaired = KOVRA_TRY(persistence::hash_file(after));
    SavedFile saved;
    saved.path = f.path;
    saved.resolved = f.resolved;
    saved.file_identity = f.file_identity;
    saved.before = f.sha256;
    saved.before_size = f.size;
    saved.after = repaired.first;
    saved.after_size = repaired.second;
    saved.records = f.edits.size();
    m.files.push_back(std::move(saved));
  }
  KOVRA_TRY(g.home());
  // Saved once the copies for all files exist and before a live file is replaced. A crash from
  // here on leaves a manifest that restore can use.
  KOVRA_TRY(persistence::save(dir, m));
  step_hook::reached("chat_repair.prepared");
  KOVRA_TRY(g.full());
  // Preparing the copies takes time, so path, identity and content are compared once more, with
  // the full hash last. A mismatch stops the run while the live chats are still untouched.
  for (const SavedFile& f : m.files) {
    const Result<fs::path> where = scanner::safe(g.canonical, f.path);
    bool same = where.ok() && *where == f.resolved;
    if (same) {
      const Result<std::string> identity = live_identity(*where);
      same = identity.ok() && *identity == f.file_identity;
    }
    if (same) {
      const Result<State> now = persistence::hash_file(*where);
      same = now.ok() && *now == State{f.before, f.before_size};
    }
    if (!same) return refuse("备份后聊天内容变化，未修改任何记录。");
  }

  const persistence::Guard full = [&g] { return g.full(); };
  const persistence::Guard home_only = [&g] { return g.home_only(); };
  // Holds the positions replaced so far, for the undo. The marker names a file whose replacement
  // was begun but not confirmed.
  std::vector<std::size_t> written;
  std::optional<std::size_t> marker;
  std::optional<KovraError> failure;
  for (std::size_t i = 0; i < m.files.size() && !failure; ++i) {
    const SavedFile& f = m.files[i];
    if (Result<void> r = g.full(); !r.ok()) {
      failure = std::move(r).error();
      break;
    }
    Result<fs::path> source = persistence::verify_blob(g.canonical, dir, i, f, true);
    if (!source.ok()) {
      failure = std::move(source).error();
      break;
    }
    // The marker is saved before the file is replaced. After a crash in between, restore sees
    // in_progress and accepts the file whatever it contains.
    marker = i;
    if (Result<void> r = mark(dir, m, marker); !r.ok()) {
      failure = std::move(r).error();
      break;
    }
    Result<void> r = persistence::replace_from(g.canonical, f.path, *source, {f.before, f.before_size},
                                               {f.after, f.after_size}, {f.resolved, f.file_identity}, full);
    if (!r.ok()) {
      failure = std::move(r).error();
      break;
    }
    step_hook::reached("chat_repair.file_written");
    // Recorded before the marker is cleared on disk. If that save fails, the file is still in the
    // list and gets undone.
    written.push_back(i);
    marker.reset();
    if (Result<void> cleared = mark(dir, m, std::nullopt); !cleared.ok()) failure = std::move(cleared).error();
  }
  if (!failure) {
    // The index changes are written after the files but not yet committed, and the guards run once
    // more in between. A failure here can still drop them together with the file changes.
    Result<void> r = g.home();
    if (r.ok()) r = attached.write(m.cells, true);
    if (r.ok()) r = g.full();
    if (!r.ok()) failure = std::move(r).error();
  }
  if (!failure) {
    step_hook::reached("chat_repair.before_commit");
    if (!indexes::Attached::commit(std::move(attached)).ok()) {
      // The files stay repaired in this case. The status tells restore that files and indexes may
      // be in different states.
      m.status = "rollback_required";
      (void)mark(dir, m, std::nullopt);
      return with_backup(refuse("索引提交未完成，备份已保留，请使用一键还原。"), id);
    }
    step_hook::reached("chat_repair.committed");
    m.status = "repaired";
    // If this save fails, the status on disk is still "prepared". Restore handles that as a mixed
    // state, so the backup remains usable.
    if (Result<void> r = mark(dir, m, std::nullopt); !r.ok()) return with_backup(std::move(r).error(), id);
    return persistence::result(m, "repaired");
  }

  // Undo: the index was never committed; put back what was written.
  { indexes::Attached dropped = std::move(attached); }
  // Keeps what the error says about a half-written file in the manifest, so that a later restore
  // can recognise that content.
  persistence::remember_partial(m.files, marker.has_value(), marker.value_or(0), *failure);
  bool complete = failure->param("partial_write") == nullptr;
  // Goes backwards through the replaced files with the expected and target states swapped. One
  // failed file does not stop the rest from being put back.
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    const std::size_t i = *it;
    const SavedFile& f = m.files[i];
    (void)mark(dir, m, i);
    const fs::path source = persistence::backup_path(dir, i, false);
    Result<void> r = persistence::replace_from(g.canonical, f.path, source, {f.after, f.after_size},
                                               {f.before, f.before_size}, {f.resolved, f.file_identity}, home_only);
    if (!r.ok()) {
      persistence::remember_partial(m.files, true, i, r.error());
      complete = false;
    }
  }
  // "restored" is set only when everything is back, and a later restore of this backup then
  // reports "unchanged". Otherwise the status keeps the backup open for another try.
  m.status = complete ? "restored" : "rollback_required";
  (void)mark(dir, m, std::nullopt);
  // The first failure is returned even when the undo succeeded, because the repair itself did not
  // happen.
  return with_backup(std::move(*failure), id);
}

Result<ChatRepairResult> run(const fs::path& home, std::string_view site, std::string_view scan_token) {
  // The added check accepts everything; the tests for running processes and for a changed home
  // still apply.
  return run_with_home_check(home, site, scan_token, [] { return kovra_core::ok(); });
}

Result<ChatRepairResult> restore_with_home_check(const fs::path& home, std::string_view site,
                                                 std::string_view backup_id, const HomeCheck& check) {
  Guards g{home, {}, check};
  KOVRA_TRY(g.codex());
  g.canonical = KOVRA_TRY(scanner::canonical_home(home));
  KOVRA_TRY(g.home());
  const Fd held = KOVRA_TRY(persistence::lock(g.canonical));
  KOVRA_TRY(g.full());
  Manifest m = KOVRA_TRY(persistence::load(g.canonical, site, backup_id));
  const fs::path dir = KOVRA_TRY(persistence::directory(g.canonical, site, backup_id));
  // Makes a repeated restore harmless: the files are not compared or written again.
  if (m.status == "restored") return persistence::result(m, "unchanged");
  // With a status other than "repaired", some files may hold the old content and others the new,
  // so both are accepted below.
  const bool mixed = m.status != "repaired";
  const std::string id(backup_id);

  // Runs parallel to m.files. It later serves as the expected content of each replacement, and as
  // the target if the restore has to be undone.
  std::vector<State> current;
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const SavedFile& f = m.files[i];
    KOVRA_TRY(persistence::verify_blob(g.canonical, dir, i, f, false));
    // The repaired copy is needed too, since an interrupted restore puts it back. Both copies are
    // checked before a live file changes.
    KOVRA_TRY(persistence::verify_blob(g.canonical, dir, i, f, true));
    const fs::path target = KOVRA_TRY(scanner::safe(g.canonical, f.path));
    constexpr const char* kMoved = "聊天文件身份或目录链接已变化，未恢复任何文件。";
    // An empty path or identity in the manifest skips its comparison.
    if (!f.resolved.empty() && target != f.resolved) return refuse(kMoved);
    if (!f.file_identity.empty()) {
      const Result<std::string> identity = live_identity(target);
      if (!identity.ok() || *identity != f.file_identity) return refuse(kMoved);
    }
    const State now = KOVRA_TRY(persistence::hash_file(target));
    // Suppose a repair of two files stopped after the first. File 0 matches its after state and
    // file 1 its before state, and the second passes only because mixed is true. After a finished
    // repair, file 1 would be refused, since content outside the saved states means the chat has
    // moved on.
    const bool acceptable = now == State{f.after, f.after_size} || (f.partial && now == *f.partial) ||
                            (mixed && now == State{f.before, f.before_size}) || f.in_progress;
    if (!acceptable) return refuse("修复后此聊天已有新内容，未覆盖任何文件。");
    current.push_back(now);
  }
  indexes::Attached attached = KOVRA_TRY(indexes::Attached::open(g.canonical, m.scopes));
  KOVRA_TRY(attached.verify(m.scopes, true, mixed));

  m.status = "rollback_required";
  KOVRA_TRY(g.home());
  // Saved before the first replacement. If the restore is cut short, the next attempt reads this
  // status and accepts a mix of old and new files.
  KOVRA_TRY(persistence::save(dir, m));
  step_hook::reached("chat_repair.restore.marked");

  const persistence::Guard full = [&g] { return g.full(); };
  const persistence::Guard home_only = [&g] { return g.home_only(); };
  std::vector<std::size_t> restored;
  std::optional<std::size_t> marker;
  std::optional<KovraError> failure;
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const SavedFile& f = m.files[i];
    if (Result<void> r = g.full(); !r.ok()) {
      failure = std::move(r).error();
      break;
    }
    marker = i;
    if (Result<void> r = mark(dir, m, marker); !r.ok()) {
      failure = std::move(r).error();
      break;
    }
    const fs::path source = persistence::backup_path(dir, i, false);
    // Starts from the state measured above, not from the after state, because a mixed backup can
    // hold files in several states.
    Result<void> r = persistence::replace_from(g.canonical, f.path, source, current[i], {f.before, f.before_size},
                                               {f.resolved, f.file_identity}, full);
    if (!r.ok()) {
      failure = std::move(r).error();
      break;
    }
    step_hook::reached("chat_repair.restore.file_written");
    restored.push_back(i);
    marker.reset();
    if (Result<void> cleared = mark(dir, m, std::nullopt); !cleared.ok()) {
      failure = std::move(cleared).error();
      break;
    }
  }
  if (!failure) {
    Result<void> r = g.home();
    if (r.ok()) r = attached.write(m.cells, false);
    if (r.ok()) r = g.full();
    if (!r.ok()) failure = std::move(r).error();
  }
  if (!failure) {
    step_hook::reached("chat_repair.restore.before_commit");
    // The status on disk is already "rollback_required", so the same backup can be restored again.
    if (!indexes::Attached::commit(std::move(attached)).ok()) {
      (void)mark(dir, m, std::nullopt);
      return with_backup(refuse("还原索引未完成，备份已保留，请重试一键还原。"), id);
    }
    step_hook::reached("chat_repair.restore.committed");
    m.status = "restored";
    // If this save fails, the status stays "rollback_required". A new restore then finds the files
    // in their before state and accepts them as mixed.
    if (Result<void> r = mark(dir, m, std::nullopt); !r.ok()) return with_backup(std::move(r).error(), id);
    return persistence::result(m, "restored");
  }

  { indexes::Attached dropped = std::move(attached); }
  persistence::remember_partial(m.files, marker.has_value(), marker.value_or(0), *failure);
  for (auto it = restored.rbegin(); it != restored.rend(); ++it) {
    const std::size_t i = *it;
    const SavedFile& f = m.files[i];
    (void)mark(dir, m, i);
    // Chooses the copy that matches what the file held before this restore. A file that matched
    // its after hash goes back to the repaired copy, and one that was still in its before state
    // uses the earlier copy.
    const bool was_after = current[i].first == f.after;
    const fs::path source = persistence::backup_path(dir, i, was_after);
    Result<void> r = persistence::replace_from(g.canonical, f.path, source, {f.before, f.before_size}, current[i],
                                               {f.resolved, f.file_identity}, home_only);
    if (!r.ok()) persistence::remember_partial(m.files, true, i, r.error());
  }
  // Set whether or not the undo succeeded, since the restore did not finish and must remain
  // possible.
  m.status = "rollback_required";
  (void)mark(dir, m, std::nullopt);
  return with_backup(std::move(*failure), id);
}

Result<ChatRepairResult> restore(const fs::path& home, std::string_view site, std::string_view backup_id) {
  return restore_with_home_check(home, site, backup_id, [] { return kovra_core::ok(); });
}

}  // namespace kovra_migrate::chat_repair
