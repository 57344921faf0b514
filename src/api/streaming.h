// Server-sent events, as the verification requests to a relay receive them.
//
// Lines end with LF, optionally preceded by one CR; a blank line dispatches
// the pending event; a line beginning with ":" is a comment; "event" and
// "data" are the fields kept, every other field is ignored. The parser counts
// every byte fed to it against its limit, so a stream that never ends a line
// cannot grow its buffer past the limit either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kovra_api::streaming {

inline constexpr std::uint64_t kVerificationStreamLimit = 1'048'576;

struct SseEvent {
  std::optional<std::string> event;  // the last "event" field of the frame
  std::string data;                  // the "data" lines joined by "\n"

  bool operator==(const SseEvent&) const = default;
};

class SseParser {
 public:
  explicit SseParser(std::uint64_t limit) : limit_(limit) {}

  // The events completed by these bytes, in order. API_ERROR
  // "verification stream exceeded the size limit" once more than `limit`
  // bytes were fed in all (the bytes are then dropped), or "verification
  // stream contains invalid UTF-8" for a line that is not UTF-8.
  kovra_core::Result<std::vector<SseEvent>> feed(std::string_view bytes);

  // Ends the stream. API_ERROR "verification stream ended in an incomplete
  // SSE frame" when a line or an event is left unfinished; otherwise there
  // is nothing left to hand out and the list is empty.
  kovra_core::Result<std::vector<SseEvent>> finish();

 private:
  kovra_core::Result<void> line(std::string_view line, std::vector<SseEvent>& out);
  bool pending() const { return event_.has_value() || !data_lines_.empty(); }

  std::uint64_t limit_;
  std::uint64_t consumed_ = 0;
  std::string buffer_;
  std::optional<std::string> event_;
  std::vector<std::string> data_lines_;
};

}  // namespace kovra_api::streaming
