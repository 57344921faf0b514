/*
 * Turns failed or odd server replies into KovraError values that carry the HTTP status. An
 * OpenAI-style error body is parsed through the codecs, and its message is then matched against
 * known phrases to choose an error code. A reply that can't be interpreted is judged by status and
 * body alone, without phrase matching.
 */
#include "core/envelope.h"

#include <initializer_list>
#include <string>

#include "core/encoding.h"
#include "core/text.h"

namespace kovra_core::json {

// All three fields have defaults, so an error object lacking them still reads, with an empty
// message and a null code.
Result<envelope::OpenAiError> Codec<envelope::OpenAiError>::read(const Node& n) {
  // Objects are read by key and arrays by position: [message, type, code].
  // Anything else fails in the reader's constructor.
  RecordReader r(n, "OpenAiError");
  envelope::OpenAiError v;
  r.optional_or("message", v.message, std::string{});
  r.optional_or("type", v.type, std::string{});
  r.optional_or("code", v.code, Json(nullptr));
  return r.finish(std::move(v));
}

Result<envelope::OpenAiErrorBody> Codec<envelope::OpenAiErrorBody>::read(const Node& n) {
  RecordReader r(n, "OpenAiErrorBody");
  envelope::OpenAiErrorBody v;
  r.required("error", v.error);
  return r.finish(std::move(v));
}

}  // namespace kovra_core::json

namespace kovra_core::envelope {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (contains(haystack, n)) return true;
  }
  return false;
}

// Only A-Z are folded: the server's non-ASCII text (full-width letters,
// Chinese) must stay byte for byte what the rules compare against.
using kovra_core::text::ascii_lower;

// Expects text already lowered, as the Latin phrases are lower case. The first match wins, so
// order matters: a 403 "insufficient scope" asks for new consent instead of reporting quota, and a
// 429 mentioning "insufficient" is a quota error, not a rate limit.
ErrorCode classify(std::uint16_t status, std::string_view lower) {
  if (contains(lower, "scope is required")) return ErrorCode::ScopeReconsentRequired;
  if (status == 403 && contains(lower, "scope")) return ErrorCode::ScopeReconsentRequired;
  if (status == 403 &&
      contains_any(lower, {"trusted native", "user key management", "application unavailable"})) {
    return ErrorCode::ScopeReconsentRequired;
  }
  if (contains_any(lower, {"no group is available", "x-newapi-group", "分组"})) {
    return ErrorCode::GroupUnavailable;
  }
  if (status == 401 || contains_any(lower, {"user is disabled", "access_token_invalid",
                                            "not_logged_in", "invalid or expired"})) {
    return ErrorCode::AuthFailed;
  }
  if (contains_any(lower, {"额度不足", "insufficient"})) return ErrorCode::QuotaInsufficient;
  if (status == 429) return ErrorCode::RateLimited;
  return ErrorCode::ApiError;
}

}  // namespace

// Matching uses the lowered copy, while the error keeps the server's message unchanged.
KovraError classify_message(std::uint16_t status, std::string_view message) {
  return KovraError(classify(status, ascii_lower(message)), std::string(message))
      .with("status", status);
}

namespace detail {

KovraError success_without_data() {
  return KovraError(ErrorCode::ApiError, "success without data");
}

// nullopt means the document is not an error of this shape, leaving the caller to interpret it
// another way. The object check comes first because the record reader would also accept an array.
std::optional<KovraError> openai_error(std::uint16_t status, const json::Doc& doc) {
  const json::Json& root = doc.value();
  if (!root.is_object() || !root.contains("error")) return std::nullopt;
  Result<OpenAiErrorBody> body = json::read<OpenAiErrorBody>(doc.root());
  if (!body.ok()) return std::nullopt;
  return classify_message(status, body->error.message).with("code", std::move(body->error.code));
}

// Only a 404 with an empty body counts as an authentication failure; a 404 with any content falls
// through to the generic error, which keeps an excerpt of the body.
KovraError unreadable(std::uint16_t status, std::string_view body) {
  if (status == 404 && body.empty()) {
    return KovraError(ErrorCode::AuthFailed, "empty 404: credential rejected or feature disabled")
        .with("status", status);
  }
  if (status == 429) {
    return KovraError(ErrorCode::RateLimited, "rate limited").with("status", status);
  }
  // A cut inside a multi-byte character ends the excerpt with U+FFFD.
  return KovraError(ErrorCode::ApiError,
                    "unexpected response (status " + std::to_string(status) + ")")
      .with("status", status)
      .with("body", encoding::utf8_lossy(body.substr(0, kBodyExcerptBytes)));
}

}  // namespace detail
}  // namespace kovra_core::envelope
