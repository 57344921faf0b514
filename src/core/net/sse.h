// Server-sent events: the one incremental parser of the back end.
//
// Lines end with LF, optionally preceded by one CR (a CR alone does not end a
// line); a blank line dispatches the pending event; a line beginning with ":"
// is a comment, whatever bytes follow; every other line must be UTF-8. "event"
// (the last one wins) and "data" (lines joined by "\n") are the fields kept,
// every other field is ignored. Every byte fed counts against the limit, so a
// stream that never ends a line cannot grow the buffer past it either; a chunk
// that would pass the limit is refused whole and leaves the parser as it was.
//
// The owner chooses the error code and messages, and what the end of the body
// means: Strict refuses an unfinished line or event, LastLine handles what is
// left as one last line (as it is, a final CR included) and dispatches a
// pending event without the blank line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kovra_core::sse {

struct Event {
  std::optional<std::string> event;  // the last "event" field of the frame
  std::string data;                  // the "data" lines joined by "\n"

  bool operator==(const Event&) const = default;
};

enum class EndOfStream { Strict, LastLine };

struct Messages {
  ErrorCode code = ErrorCode::ApiError;
  std::string too_large;
  std::string invalid_utf8;
  std::string incomplete;  // Strict only
};

class Parser {
 public:
  Parser(std::uint64_t limit, Messages messages, EndOfStream end = EndOfStream::Strict)
      : limit_(limit), messages_(std::move(messages)), end_(end) {}

  // The events completed by these bytes, in order. A failure drops the
  // events completed earlier in the same chunk.
  Result<std::vector<Event>> feed(std::string_view bytes);
  // The end of the body (see EndOfStream).
  Result<std::vector<Event>> finish();

  std::uint64_t consumed() const { return consumed_; }

 private:
  Result<void> line(std::string_view line, std::vector<Event>& out);
  bool pending() const { return event_.has_value() || !data_lines_.empty(); }
  void dispatch(std::vector<Event>& out);
  KovraError fail(const std::string& message) const { return KovraError(messages_.code, message); }

  std::uint64_t limit_;
  Messages messages_;
  EndOfStream end_;
  std::uint64_t consumed_ = 0;
  std::string buffer_;
  std::optional<std::string> event_;
  std::vector<std::string> data_lines_;
};

}  // namespace kovra_core::sse
