/*
 * Reads a file in chunks of up to 8 KiB until the first line feed, the end of the file or the size
 * cap, keeping the line feed in the result.
 */
#include "migrate/transaction.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.h"

namespace kovra_migrate::transaction::plan {

kovra_core::Result<std::string> first_line(const std::filesystem::path& path) {
  kovra_core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return kovra_core::KovraError::last_os_error();
  std::string line;
  char buf[8192];
  while (line.size() <= kFirstLineCap) {
    // Asking for one byte beyond the cap separates a line of exactly 4194304 bytes, which is
    // accepted, from a longer one, which ends the loop at 4194305 and fails.
    const std::size_t want = std::min(sizeof buf, kFirstLineCap + 1 - line.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kovra_core::KovraError::last_os_error();
    }
    if (n == 0) break;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const std::size_t lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      break;
    }
    line.append(chunk);
  }
  if (line.size() > kFirstLineCap) {
    return kovra_core::KovraError(kovra_core::ErrorCode::ConfigAmbiguous, "会话首行过大，未迁移此目录。");
  }
  return line;
}

}  // namespace kovra_migrate::transaction::plan
