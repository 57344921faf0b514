/*
 * Turns broadcast receptions into the shell's event items, and narrows permissions in the
 * application data folder. Preparation creates the folder, tightens it, then opens it once and
 * tightens the known state files relative to that descriptor. A folder that can't be created or
 * isn't one fails the call; tightening is best effort and fails nothing.
 */
#include "desktop/app_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#include "app/state.h"
#include "core/paths.h"

namespace kovra_desktop {

using kovra_core::KovraError;
namespace runtime = kovra_core::runtime;

EventItem BroadcastSubscription::next(const runtime::CancelToken& cancel) {
  return event_item(receiver_.recv(cancel), [](Json&& event) { return std::move(event); });
}

namespace {

// Takes the group's and others' bits off `name` (inside `dir`) when it is a
// folder (`folder`) or a regular file of this user's; links are not
// followed. True when it is such an entry.
bool tighten(int dir, const char* name, bool folder) {
  // O_NONBLOCK keeps this open from hanging on a FIFO of that name; a missing file or a link
  // simply fails here.
  const int fd = ::openat(dir, name,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                              (folder ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  struct stat st {};
  bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
              (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
  // Owner bits stay as they are: 0644 becomes 0600, 0400 is left alone.
  if (ours && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
    spdlog::warn("cannot make {} private: {}", name, std::strerror(errno));
  }
  ::close(fd);
  return ours;
}

}  // namespace

Result<void> prepare_data_dir() {
  const std::filesystem::path dir = kovra_core::paths::app_data_dir();
  std::error_code ec;
  // Parents get default permissions; the folder itself is made by mkdir, so it starts out at 0700.
  std::filesystem::create_directories(dir.parent_path().empty() ? dir : dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return KovraError::last_os_error().with("path", dir.string());
  }
  // EEXIST above also covers a plain file of that name, hence this check.
  if (!std::filesystem::is_directory(dir, ec)) {
    return KovraError::io_message("the application data folder is not a folder: " + dir.string());
  }
  tighten(AT_FDCWD, dir.c_str(), true);
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  for (const char* name : {"settings.json", "lines.json", "line-probe-history-v1.json",
                           "manifest.json", "vault.json"})
    tighten(fd, name, false);
  const std::string cache(kovra_app::state::kDesktopConfigFolder);
  if (tighten(fd, cache.c_str(), true)) {
    std::error_code walk;
    for (const auto& e : std::filesystem::directory_iterator(dir / cache, walk))
      tighten(fd, (cache + "/" + e.path().filename().string()).c_str(), false);
  }
  ::close(fd);
  return {};
}

}  // namespace kovra_desktop
