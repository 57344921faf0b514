#include "app/transactions/client_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/encoding.h"

namespace kovra_app::client_io {
using kovra_core::ErrorCode;
using kovra_core::KovraError;

KovraError refusal(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

kovra_core::Result<std::string> read_capped_utf8(int fd, std::size_t size, std::size_t limit,
                                                 std::string_view too_large_message,
                                                 std::string_view not_utf8_message) {
  const std::size_t cap = limit + 1;
  std::string bytes(std::min(size + 1, cap), '\0');
  std::size_t len = 0;
  for (;;) {
    if (len == bytes.size()) {
      if (bytes.size() == cap) break;
      bytes.resize(std::min(bytes.size() * 2, cap));
    }
    const ssize_t n = ::read(fd, bytes.data() + len, bytes.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  if (len > limit) return refusal(too_large_message);
  bytes.resize(len);
  if (!kovra_core::encoding::is_valid_utf8(bytes)) return refusal(not_utf8_message);
  return bytes;
}

}  // namespace kovra_app::client_io
