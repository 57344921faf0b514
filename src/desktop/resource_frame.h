// The frame shared by the commands of the resource libraries, the sessions
// and the backups: their work runs as one job on the blocking worker pool,
// awaited by the command's own task, with library objects made afresh for
// that job; a job that ends without a result is INTERNAL. File dialogs are
// opened through the shell and awaited the same way.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime/runtime.h"

namespace kovra_platform {
class Shell;
}

namespace kovra_desktop::resource_backup {

// INTERNAL with the failure's text and no params: a worker job that ended
// without a result, a dialog whose answer never came.
kovra_core::KovraError internal(std::string_view what);

}  // namespace kovra_desktop::resource_backup

namespace kovra_desktop::resource_frame {

using kovra_core::KovraError;
using kovra_core::Result;

// Runs `job` on the blocking pool of `runtime` and waits for it. A job that
// throws (or is otherwise lost) gives INTERNAL with the failure's text.
template <class T>
Result<T> on_blocking_pool(std::function<Result<T>()> job,
                           kovra_core::runtime::Runtime& runtime = kovra_core::runtime::Runtime::global()) {
  auto task = runtime.run_blocking(std::move(job));
  try {
    return task.join();
  } catch (const std::exception& e) {
    return resource_backup::internal(e.what());
  } catch (...) {
    return resource_backup::internal("worker job ended without a result");
  }
}

// ---- File dialogs ---------------------------------------------------------------

enum class DialogKind { Save, OpenFile, PickFolder };

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct DialogRequest {
  DialogKind kind = DialogKind::OpenFile;
  std::string title;
  std::optional<std::string> default_name;
  std::vector<DialogFilter> filters;
};

// What the user chose: a local path, or (for a location that has none, such
// as a remote folder) only its URI.
struct DialogEntry {
  std::optional<std::filesystem::path> path;
  std::string uri;
};

// Called at most once with the choice (nullopt: cancelled). Dropping every
// copy of it unanswered means the dialog ended without an answer.
using DialogDone = std::function<void(std::optional<DialogEntry>)>;

// Where dialogs come from: the GTK shell in the application, a fake in tests.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Opens the dialog and returns at once; `done` is called later, from any
  // thread, or dropped.
  virtual void open(const DialogRequest& request, DialogDone done) = 0;
};

// The shell's dialogs, each opened on its main thread.
std::shared_ptr<FileDialogs> shell_dialogs(kovra_platform::Shell& shell);

// The wait protocol: opens the dialog and waits for its answer. A cancelled
// dialog gives nullopt; an answer that never comes gives `closed`; an entry
// without a local path gives IO with `not_local_message`. The path is given
// as text, with invalid UTF-8 replaced.
Result<std::optional<std::string>> choose(FileDialogs& dialogs, const DialogRequest& request,
                                          const KovraError& closed,
                                          std::string_view not_local_message);

}  // namespace kovra_desktop::resource_frame
