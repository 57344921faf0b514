#include "api/streaming.h"

#include <algorithm>

#include "core/encoding.h"

namespace kovra_api::streaming {
namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;

KovraError stream_error(std::string message) {
  return KovraError(ErrorCode::ApiError, std::move(message));
}

}  // namespace

kovra_core::Result<std::vector<SseEvent>> SseParser::feed(std::string_view bytes) {
  if (bytes.size() > limit_ - std::min(consumed_, limit_)) {
    return stream_error("verification stream exceeded the size limit");
  }
  consumed_ += bytes.size();
  buffer_.append(bytes);

  std::vector<SseEvent> out;
  std::size_t start = 0;
  for (std::size_t lf = buffer_.find('\n'); lf != std::string::npos;
       lf = buffer_.find('\n', start)) {
    std::string_view text(buffer_.data() + start, lf - start);
    if (text.ends_with('\r')) text.remove_suffix(1);
    start = lf + 1;
    if (kovra_core::Result<void> r = line(text, out); !r.ok()) {
      buffer_.erase(0, start);
      return std::move(r).error();
    }
  }
  buffer_.erase(0, start);
  return out;
}

kovra_core::Result<std::vector<SseEvent>> SseParser::finish() {
  if (!buffer_.empty() || pending()) {
    return stream_error("verification stream ended in an incomplete SSE frame");
  }
  return std::vector<SseEvent>{};
}

kovra_core::Result<void> SseParser::line(std::string_view text, std::vector<SseEvent>& out) {
  if (text.empty()) {
    if (pending()) {
      SseEvent e;
      e.event = std::move(event_);
      for (std::size_t i = 0; i < data_lines_.size(); ++i) {
        if (i > 0) e.data.push_back('\n');
        e.data += data_lines_[i];
      }
      out.push_back(std::move(e));
      event_.reset();
      data_lines_.clear();
    }
    return kovra_core::ok();
  }
  if (text.front() == ':') return kovra_core::ok();
  if (!kovra_core::encoding::is_valid_utf8(text)) {
    return stream_error("verification stream contains invalid UTF-8");
  }
  const std::size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  std::string_view value =
      colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (name == "event") {
    event_ = std::string(value);
  } else if (name == "data") {
    data_lines_.emplace_back(value);
  }
  return kovra_core::ok();
}

}  // namespace kovra_api::streaming
