// Archiving a Codex session and deleting a session: one file (or one
// OpenCode record) at a time, under the process-wide lock, never
// overwriting anything.

#include <sys/stat.h>

#include <cerrno>

#include "app/sessions/files.h"
#include "app/sessions/library.h"
#include "app/sessions/opencode.h"

namespace kovra_app::sessions {

namespace {

constexpr std::string_view kNotDirectory = "会话目标目录必须是普通目录，未执行移动。";

}  // namespace

// Returns ok only once each folder from `base` down to `path` is a real directory, creating the
// missing ones on the way. `base` is read with stat, so it may itself be a link to a directory;
// everything below it goes through lstat, where a link counts as no directory and is refused.
Result<void> ensure_directory_below(const std::filesystem::path& base, const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) {
    if (errno == ENOENT) return refusal("会话目标目录无效，未执行移动。");
    return KovraError::last_os_error();
  }
  if (!S_ISDIR(st.st_mode)) return refusal(kNotDirectory);
  const std::filesystem::path rel = path.lexically_relative(base);
  // The test is on the text of the paths alone: for base /h/c, a path /h/x gives "../x" and is
  // refused before anything is created, and an empty result means the two have no common root.
  if (rel.empty() || *rel.begin() == "..") return refusal("会话路径不在受支持的 Codex 目录中。");
  std::filesystem::path cur = base;
  for (const std::filesystem::path& part : rel) {
    // A path equal to `base` comes out as ".", which needs no folder.
    if (part == ".") continue;
    cur /= part;
    if (::lstat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return refusal(kNotDirectory);
      continue;
    }
    if (errno != ENOENT) return KovraError::last_os_error();
    if (file_ops().mkdir(cur.c_str(), 0777) != 0) return KovraError::last_os_error();
    // What now lies at the path is looked at again after mkdir, so the next part is only added
    // below something seen to be a directory.
    if (::lstat(cur.c_str(), &st) != 0) return KovraError::last_os_error();
    if (!S_ISDIR(st.st_mode)) return refusal(kNotDirectory);
  }
  return kovra_core::ok();
}

// lstat looks at the entry itself, so a link to a session file is refused and neither the link nor
// its target is removed.
Result<void> remove_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return KovraError::last_os_error();
  if (!S_ISREG(st.st_mode)) return refusal("会话必须是普通文件，未执行删除。");
  if (file_ops().unlink(path.c_str()) != 0) return KovraError::last_os_error();
  return kovra_core::ok();
}

// Moves the file between the two trees under its same relative path: sessions/a/b.jsonl becomes
// archived_sessions/a/b.jsonl. A session already in the wanted state counts as success and nothing
// is touched.
Result<void> SessionLibrary::set_archived(const std::string& wanted, bool archived) const {
  std::lock_guard<std::mutex> guard(mutation_lock());
  const Source source = KOVRA_TRY(resolve_source(wanted));
  if (source.agent != "codex") return refusal("Claude Code 会话暂不支持归档，请保留原文件后手动管理。");
  if (source.archived == archived) return kovra_core::ok();
  const std::filesystem::path from_dir = codex_home / (source.archived ? "archived_sessions" : "sessions");
  const std::filesystem::path to_dir = codex_home / (archived ? "archived_sessions" : "sessions");
  const std::filesystem::path rel = source.path.lexically_relative(from_dir);
  if (rel.empty() || *rel.begin() == ".." || rel.is_absolute())
    return refusal("会话路径不在受支持的 Codex 目录中。");
  const std::filesystem::path target = to_dir / rel;
  // Every folder from the Codex home down to the target's parent is looked
  // at without following links, so a linked folder anywhere is refused.
  KOVRA_TRY(ensure_directory_below(codex_home, target.parent_path()));
  // The check for an existing target and the move are one step; a separate look beforehand could
  // be outdated by the time of the rename.
  if (file_ops().rename_noreplace(source.path.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return refusal("目标归档位置已有同名会话，未覆盖现有文件。");
    return KovraError::last_os_error();
  }
  return kovra_core::ok();
}

// For a session kept as a file a missing revision skips the comparison, while opencode::remove
// refuses to go on without one. The lock is held from resolving the name to the unlink.
Result<void> SessionLibrary::delete_with_revision(const std::string& wanted,
                                                  const std::optional<std::string>& revision) const {
  std::lock_guard<std::mutex> guard(mutation_lock());
  if (wanted.rfind("opencode-json:", 0) == 0) {
    if (!opencode_storage) return refusal("OpenCode 历史存储未启用。");
    return opencode_legacy::remove(*opencode_storage, wanted, revision);
  }
  if (wanted.rfind("opencode:", 0) == 0) {
    if (!opencode_db) return refusal("OpenCode 会话目录未启用。");
    return opencode::remove(*opencode_db, wanted, revision);
  }
  const Source source = KOVRA_TRY(resolve_source(wanted));
  // The file is parsed anew, so revision and id are those of its present content and not of the
  // list the caller saw.
  const Transcript t = KOVRA_TRY(parse_range(source, 0, 0));
  if (revision && *revision != t.revision) return refusal("会话已被更新，请重新读取后确认删除。");
  if (t.session.id != wanted) return refusal("会话在列表刷新后发生变化，请重新选择。");
  return remove_regular_file(source.path);
}

}  // namespace kovra_app::sessions
