// The live check that a relay line serves Gemini's native streaming interface
// for a key and a model: one generation request asking for "OK", accepted
// only for non-blank answer text and a normal finish. Stops reading as soon
// as the finish is seen, so a relay holding the stream open cannot stall it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/net/http.h"

namespace kovra_app::additional_clients {

struct GeminiFlags {
  bool answered = false;
  bool finished = false;
};

// One reply document (a streamed event or an element of a whole reply).
kovra_core::Result<GeminiFlags> gemini_event(const kovra_core::json::Json& document);

// `options` lets tests trust their own CA; redirects are never followed and
// the time limits are fixed here.
kovra_core::Result<void> verify_gemini(std::string_view base_url, std::string_view key,
                                       std::string_view model,
                                       kovra_core::http::ClientOptions options = {});

// Whether a reply's content type announces a stream: visible ASCII and tabs
// only, beginning with "text/event-stream" (parameters may follow); letter
// case counts unless `ignore_case`.
bool is_event_stream(const std::optional<std::string_view>& content_type, bool ignore_case);

// The base URL without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view base_url);

// Status classification shared by the probes: 401/403 API_KEY_INVALID, 429
// RATE_LIMITED, every other status API_ERROR.
kovra_core::KovraError status_error(int status, std::string message);

}  // namespace kovra_app::additional_clients
