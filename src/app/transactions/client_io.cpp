/*
 * Turns failed size and encoding checks into one kind of refusal, while the caller supplies the
 * wording for its own file.
 */
#include "app/transactions/client_io.h"

#include <utility>

#include "core/encoding.h"
#include "core/fd.h"

namespace kovra_app::client_io {
using kovra_core::ErrorCode;
using kovra_core::KovraError;

KovraError refusal(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

kovra_core::Result<std::string> read_capped_utf8(int fd, std::size_t size, std::size_t limit,
                                                 std::string_view too_large_message,
                                                 std::string_view not_utf8_message) {
  std::optional<std::string> bytes = KOVRA_TRY(kovra_core::read_capped(fd, limit, size));
  // No value means the data passed `limit`; a failed read has already returned its own error
  // above.
  if (!bytes) return refusal(too_large_message);
  if (!kovra_core::encoding::is_valid_utf8(*bytes)) return refusal(not_utf8_message);
  return std::move(*bytes);
}

}  // namespace kovra_app::client_io
