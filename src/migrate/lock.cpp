#include "migrate/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace kovra_migrate {

kovra_core::Result<std::optional<kovra_core::Fd>> try_lock(const std::filesystem::path& path) {
  kovra_core::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return kovra_core::KovraError::last_os_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return kovra_core::KovraError::last_os_error();
  if (!S_ISREG(st.st_mode)) return kovra_core::KovraError::io_message("lock file is not a regular file");
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<kovra_core::Fd>{};
    return kovra_core::KovraError::last_os_error();
  }
  return std::optional<kovra_core::Fd>(std::move(fd));
}

}  // namespace kovra_migrate
