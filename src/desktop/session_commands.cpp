/*
 * Turns page requests about saved sessions into jobs on the blocking pool and gives the results
 * back as JSON. Listing, reading, archiving and deleting do all their library work inside the job.
 * The resume copy and the Markdown export wait for the job's result first and only then call the
 * clipboard or save dialog held by SessionShell. The handlers registered at the end share one
 * SessionShell and pass page arguments straight to these functions.
 */
#include "desktop/session_commands.h"

#include <sys/stat.h>

#include <utility>

#include "core/atomic.h"
#include "desktop/resource_frame.h"

namespace kovra_desktop::session_commands {

using kovra_app::sessions::SessionLibrary;
using kovra_app::sessions::Transcript;
using kovra_core::KovraError;
namespace dg = kovra_app::diagnostics;

namespace {

// The factory is copied out of `shell` before the job starts, so the job itself keeps no reference
// to the shell.
template <class T>
Result<T> job(const SessionShell& shell, std::function<Result<T>(const SessionLibrary&)> work) {
  auto make = shell.library;
  return resource_frame::on_blocking_pool<T>([make, work = std::move(work)]() -> Result<T> {
    // Built inside the job, so opening the library also happens on the pool and not on the calling
    // thread.
    const SessionLibrary library = make();
    return work(library);
  });
}

Json null_reply() { return Json(nullptr); }

}  // namespace

Result<Json> list_local_sessions(const SessionShell& shell) {
  return job<Json>(shell, [](const SessionLibrary& lib) -> Result<Json> {
    return kovra_app::sessions::to_json(KOVRA_TRY(lib.list()));
  });
}

Result<Json> read_local_session(const SessionShell& shell, std::string id, std::uint64_t offset, std::uint64_t limit) {
  return job<Json>(shell, [id = std::move(id), offset, limit](const SessionLibrary& lib) -> Result<Json> {
    return kovra_app::sessions::to_json(KOVRA_TRY(lib.read(id, offset, limit)));
  });
}

Result<Json> archive_local_session(const SessionShell& shell, std::string id, bool archived) {
  return job<Json>(shell, [id = std::move(id), archived](const SessionLibrary& lib) -> Result<Json> {
    KOVRA_TRY(lib.set_archived(id, archived));
    return null_reply();
  });
}

Result<Json> delete_local_session(const SessionShell& shell, std::string id, std::optional<std::string> revision) {
  return job<Json>(shell, [id = std::move(id), revision = std::move(revision)](const SessionLibrary& lib) -> Result<Json> {
    // `revision` is nullopt when the page sent none, and it reaches the library unchanged.
    KOVRA_TRY(lib.delete_with_revision(id, revision));
    return null_reply();
  });
}

Result<Json> copy_session_resume(const SessionShell& shell, std::string id) {
  // Only `resume_command` is used from the transcript, so the read asks for offset 0 and a limit
  // of 1 instead of the whole session.
  const Transcript t = KOVRA_TRY(job<Transcript>(
      shell, [id = std::move(id)](const SessionLibrary& lib) { return lib.read(id, 0, 1); }));
  if (!t.resume_command)
    return KovraError(kovra_core::ErrorCode::ConfigAmbiguous, "此会话暂不支持生成恢复命令。");
  // An unset callback counts as a failed write. The test comes first because calling an empty
  // std::function throws.
  if (!shell.clipboard || !shell.clipboard(*t.resume_command).ok())
    return KovraError(kovra_core::ErrorCode::Io, "无法写入系统剪贴板");
  return null_reply();
}

Result<Json> export_local_session(const SessionShell& shell, std::string id) {
  // The Markdown is made before the dialog opens, so a session that cannot be rendered fails
  // without asking the user for a place.
  const std::string text = KOVRA_TRY(job<std::string>(
      shell, [id = std::move(id)](const SessionLibrary& lib) { return lib.markdown(id); }));
  dg::SaveDialogRequest request{"导出会话 Markdown", "session.md", "Markdown", {"md"}};
  // With no save callback the answer is Closed, which ends in an error below, not in the null
  // reply of a cancelled dialog.
  const dg::SaveDialogAnswer answer =
      shell.save ? shell.save(request) : dg::SaveDialogAnswer{dg::SaveDialogAnswer::Kind::Closed, {}};
  if (answer.kind == dg::SaveDialogAnswer::Kind::Cancelled) return null_reply();
  if (answer.kind == dg::SaveDialogAnswer::Kind::Closed)
    return KovraError(kovra_core::ErrorCode::Io, "保存对话框已关闭");
  // The empty test must stay first, since front() on an empty string is undefined.
  // "notes/session.md" is refused, "/tmp/session.md" goes on.
  if (answer.location.empty() || answer.location.front() != '/')
    return KovraError(kovra_core::ErrorCode::Io, "无法使用所选保存位置");
  const std::filesystem::path path(answer.location);
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused even when it points at a regular
  // file. When lstat fails, as for a name that does not exist yet, the write below decides.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return KovraError(kovra_core::ErrorCode::ConfigAmbiguous, "保存目标不是普通文件");
  KOVRA_TRY(kovra_core::atomic::write_atomic(path, text, true));
  return Json(kovra_app::sessions::path_text(path));
}

void register_session_commands(commands::CommandTable& table, std::shared_ptr<SessionShell> shell) {
  using commands::Args;
  table.set_handler("list_local_sessions", [shell](const Args&) { return list_local_sessions(*shell); });
  table.set_handler("read_local_session", [shell](const Args& a) {
    // Locals fix the reading order as id, offset, limit; C++ leaves the evaluation order of call
    // arguments open.
    std::string id = a.text("id");
    const std::uint64_t offset = a.u64("offset");
    const std::uint64_t limit = a.u64("limit");
    return read_local_session(*shell, std::move(id), offset, limit);
  });
  table.set_handler("archive_local_session", [shell](const Args& a) {
    std::string id = a.text("id");
    const bool archived = a.boolean("archived");
    return archive_local_session(*shell, std::move(id), archived);
  });
  table.set_handler("delete_local_session", [shell](const Args& a) {
    std::string id = a.text("id");
    std::optional<std::string> revision = a.opt_text("revision");
    return delete_local_session(*shell, std::move(id), std::move(revision));
  });
  table.set_handler("copy_session_resume", [shell](const Args& a) {
    return copy_session_resume(*shell, a.text("id"));
  });
  table.set_handler("export_local_session", [shell](const Args& a) {
    return export_local_session(*shell, a.text("id"));
  });
}

}  // namespace kovra_desktop::session_commands
