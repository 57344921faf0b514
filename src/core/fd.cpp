#include "core/fd.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>

namespace kovra_core {

Result<std::optional<std::string>> read_capped(int fd, std::size_t limit, std::size_t size,
                                               ReadFn read) {
  const std::size_t cap = limit + 1;
  std::string bytes(std::min(std::max<std::size_t>(size, 4095) + 1, cap), '\0');
  std::size_t len = 0;
  for (;;) {
    if (len == bytes.size()) {
      if (bytes.size() == cap) break;
      std::string larger(std::min(bytes.size() * 2, cap), '\0');
      larger.replace(0, len, bytes);
      OPENSSL_cleanse(bytes.data(), bytes.size());
      bytes = std::move(larger);
    }
    const ssize_t n = read(fd, bytes.data() + len, bytes.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      KovraError e = KovraError::last_os_error();
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return e;
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  if (len > limit) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return std::optional<std::string>();
  }
  bytes.resize(len);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace kovra_core
