// Proof that a relay line, key and model answer the Anthropic Messages
// protocol: one tiny streamed request whose reply must be a complete, well
// formed assistant text message. The checker of the stream is usable on its
// own by anyone who sends such a request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/client.h"
#include "api/streaming.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/runtime/runtime.h"

namespace kovra_app::configuration {

namespace claude_stream {

// Follows the events of one reply. Feed every event in arrival order and
// stop at the first failure; once `complete()` is true, call finish() and
// stop reading. At the end of the body, feed the parser's remaining events
// and call finish().
class ClaudeMessageStream {
 public:
  kovra_core::Result<void> feed(const kovra_api::streaming::SseEvent& event);
  bool complete() const { return complete_; }
  kovra_core::Result<void> finish() const;

 private:
  std::optional<std::string> stop_reason_;
  std::optional<kovra_core::json::Json> message_;
  std::map<std::uint64_t, std::pair<kovra_core::json::Json, bool>> blocks_;
  bool complete_ = false;
};

}  // namespace claude_stream

// The final check of an assembled message: an assistant "message" with a
// non-blank id, stop reason "end_turn" or "stop_sequence", no error and at
// least one non-blank text block.
kovra_core::Result<void> validate_claude_message(const kovra_core::json::Json& message);

// POSTs {"model","max_tokens":32,"stream":true,"messages":[{"role":"user",
// "content":"Reply OK"}]} to `base_url` (trailing "/" removed) + "/v1/messages"
// with the account API client's HTTP client, its default headers and time
// limits. The reply may hold at most 1 MiB; reading stops as soon as the
// stream completes. The client follows no redirect, so the key is never
// sent to another host.
kovra_core::Result<void> verify_claude_messages(
    const kovra_api::client::ApiClient& api, std::string_view base_url, std::string_view key,
    std::string_view model, const kovra_core::runtime::CancelToken* cancel = nullptr);

}  // namespace kovra_app::configuration
