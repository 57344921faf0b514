// Small pieces that every client-file transaction shares: the error that
// refuses an operation, and the capped read of a file already opened and
// examined through its descriptor.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kovra_app::client_io {

// The refusal every transaction reports: the user must look at the files
// before anything is retried.
kovra_core::KovraError refusal(std::string_view message);

// Reads `fd` to its end as UTF-8 text of at most `limit` bytes. `size` is the
// size fstat gave (at most `limit`); reading goes on up to one byte past
// `limit`, so a file that grew since is refused with `too_large_message`
// rather than cut short. Text that is not UTF-8 is refused with
// `not_utf8_message`.
kovra_core::Result<std::string> read_capped_utf8(int fd, std::size_t size, std::size_t limit,
                                                 std::string_view too_large_message,
                                                 std::string_view not_utf8_message);

}  // namespace kovra_app::client_io
