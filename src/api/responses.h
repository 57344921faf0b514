// Checks of a relay's answer to the short Responses API request that proves a
// line, key and model work: either one JSON response object, or a stream of
// server-sent events that ends with a completed response. The text of the
// answer is not compared with anything; it only has to be there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/streaming.h"
#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_api::client {

// Passes a JSON object without "error", with a non-blank "id", "status"
// "completed", no "incomplete_details", no "output" item whose own "status"
// is present and not "completed", and non-blank text in "output_text" or in
// an assistant message's "output_text" part. Otherwise API_ERROR with one of
// "Responses API returned invalid JSON", "... returned an invalid result",
// "... did not complete the verification response", "... contains
// unfinished output", "... completed without verification text".
kovra_core::Result<void> validate_responses_success(std::string_view body);

// The same check on a response object already parsed.
kovra_core::Result<void> validate_response_object(const kovra_core::json::Json& response);

// Follows the events of a streamed verification response. The stream passes
// when a "response.completed" event carries a response that passes
// validate_response_object; every failure is API_ERROR.
class ResponsesStreamVerification {
 public:
  // Handles one event. After the terminal response (completed or failed)
  // any further event fails.
  kovra_core::Result<void> consume(const streaming::SseEvent& event);
  // The end of the stream: success only after a verified completion.
  kovra_core::Result<void> finish() const;

  // A completed response passed; the caller may stop reading.
  bool completed() const { return completed_; }

 private:
  kovra_core::Result<void> handle(const streaming::SseEvent& event);

  std::optional<std::string> response_id_;
  bool completed_ = false;
  bool terminal_ = false;
};

}  // namespace kovra_api::client
