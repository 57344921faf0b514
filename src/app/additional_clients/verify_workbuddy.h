// The live check that a relay line serves WorkBuddy's Chat Completions
// interface for a key and a model: one streamed completion asking for "OK",
// accepted only for non-blank content and a normal finish. Reading stops at
// the "[DONE]" marker, so a relay holding the stream open cannot stall it.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/net/http.h"

namespace kovra_app::additional_clients::workbuddy {

// The judgement of one reply: flags that only ever turn true.
struct Reply {
  bool answered = false;
  bool finished = false;

  // One reply document (a streamed chunk or a whole completion).
  kovra_core::Result<void> event(const kovra_core::json::Json& document);
  // Both flags set, or the "incomplete" refusal.
  kovra_core::Result<void> finish() const;
};

// `options` lets tests trust their own CA; redirects are never followed and
// the time limits are fixed here.
kovra_core::Result<void> verify(std::string_view base_url, std::string_view key,
                                std::string_view model,
                                kovra_core::http::ClientOptions options = {});

}  // namespace kovra_app::additional_clients::workbuddy
