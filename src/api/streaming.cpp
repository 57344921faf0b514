/*
 * Fixes what the shared parser reports for this stream; the messages are positional, so their
 * order must stay size limit, invalid UTF-8, incomplete frame.
 */
#include "api/streaming.h"

namespace kovra_api::streaming {

SseParser::SseParser(std::uint64_t limit)
    : parser_(limit,
              kovra_core::sse::Messages{kovra_core::ErrorCode::ApiError,
                                        "verification stream exceeded the size limit",
                                        "verification stream contains invalid UTF-8",
                                        "verification stream ended in an incomplete SSE frame"},
              kovra_core::sse::EndOfStream::Strict) {}

}  // namespace kovra_api::streaming
