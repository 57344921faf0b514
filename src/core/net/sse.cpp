/*
 * Splits a fed byte stream into lines and gathers their fields into events. feed() buffers bytes
 * and hands each finished line to line(), which stores fields or, on a blank line, calls
 * dispatch(). After the last feed(), finish() settles what is still buffered or pending.
 */
#include "core/net/sse.h"

#include <limits>

#include "core/encoding.h"

namespace kovra_core::sse {

Result<std::vector<Event>> Parser::feed(std::string_view bytes) {
  // Saturating: a count at the largest value is over any limit.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - consumed_;
  const std::uint64_t sum =
      bytes.size() > room ? std::numeric_limits<std::uint64_t>::max() : consumed_ + bytes.size();
  if (sum > limit_) return fail(messages_.too_large);
  consumed_ = sum;
  buffer_.append(bytes);

  std::vector<Event> out;
  std::size_t start = 0;
  for (std::size_t lf = buffer_.find('\n'); lf != std::string::npos;
       lf = buffer_.find('\n', start)) {
    // The view points into buffer_, so the erase has to wait until line() is done with it.
    std::string_view text(buffer_.data() + start, lf - start);
    if (text.ends_with('\r')) text.remove_suffix(1);
    start = lf + 1;
    if (Result<void> r = line(text, out); !r.ok()) {
      // The failed line goes too, so a later feed() starts with the line after it.
      buffer_.erase(0, start);
      return std::move(r).error();
    }
  }
  buffer_.erase(0, start);
  return out;
}

Result<std::vector<Event>> Parser::finish() {
  std::vector<Event> out;
  if (end_ == EndOfStream::Strict) {
    if (!buffer_.empty() || pending()) return fail(messages_.incomplete);
    return out;
  }
  if (!buffer_.empty()) {
    const std::string rest = std::move(buffer_);
    buffer_.clear();
    if (Result<void> r = line(rest, out); !r.ok()) return std::move(r).error();
  }
  if (pending()) dispatch(out);
  return out;
}

void Parser::dispatch(std::vector<Event>& out) {
  Event e;
  e.event = std::move(event_);
  for (std::size_t i = 0; i < data_lines_.size(); ++i) {
    if (i > 0) e.data.push_back('\n');
    e.data += data_lines_[i];
  }
  out.push_back(std::move(e));
  // Both fields are reset because pending() reads both.
  event_.reset();
  data_lines_.clear();
}

Result<void> Parser::line(std::string_view text, std::vector<Event>& out) {
  if (text.empty()) {
    if (pending()) dispatch(out);
    return ok();
  }
  if (text.front() == ':') return ok();
  if (!encoding::is_valid_utf8(text)) return fail(messages_.invalid_utf8);
  const std::size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  // A line without a colon is a name with an empty value: a bare "data" adds an empty data line
  // and makes the event pending.
  std::string_view value =
      colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  // One space at most is dropped.
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (name == "event") {
    event_ = std::string(value);
  } else if (name == "data") {
    data_lines_.emplace_back(value);
  }
  return ok();
}

}  // namespace kovra_core::sse
