// Server-sent events, as the verification requests to a relay receive them:
// the shared parser of core/net/sse.h with the verification's limit, its
// API_ERROR messages and a strict end of stream.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/net/sse.h"

namespace kovra_api::streaming {

inline constexpr std::uint64_t kVerificationStreamLimit = 1'048'576;

using SseEvent = kovra_core::sse::Event;

class SseParser {
 public:
  explicit SseParser(std::uint64_t limit);

  // The events completed by these bytes, in order. API_ERROR
  // "verification stream exceeded the size limit" once more than `limit`
  // bytes were fed in all (the bytes are then dropped), or "verification
  // stream contains invalid UTF-8" for a line that is not UTF-8.
  kovra_core::Result<std::vector<SseEvent>> feed(std::string_view bytes) {
    return parser_.feed(bytes);
  }

  // Ends the stream. API_ERROR "verification stream ended in an incomplete
  // SSE frame" when a line or an event is left unfinished; otherwise there
  // is nothing left to hand out and the list is empty.
  kovra_core::Result<std::vector<SseEvent>> finish() { return parser_.finish(); }

 private:
  kovra_core::sse::Parser parser_;
};

}  // namespace kovra_api::streaming
