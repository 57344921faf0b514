/*
 * Converts errors from HTTP and account API requests into the forms the application reports, and
 * prepares the path and key text for key requests. A conversion that changes the code or message
 * builds a new error and copies the details over one by one. Masking is recursive: containers are
 * walked and each string value goes through the same text masker as the message.
 */
#include "api/errors.h"

#include <optional>

#include "core/net/http.h"
#include "core/formats/json.h"
#include "core/redact.h"

namespace kovra_api::client {
namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::json::Json;

constexpr std::string_view kRedacted = "[REDACTED]";

// The exact secret is replaced before the general mask runs; in the other order the mask could
// alter part of the secret and the search would no longer find it.
std::string mask_text(std::string_view text, std::string_view secret) {
  std::string out;
  // An empty secret must skip the search: it would match at the same position again and again, and
  // the loop would not end.
  if (secret.empty()) {
    out = text;
  } else {
    std::size_t from = 0;
    for (std::size_t at = text.find(secret); at != std::string_view::npos;
         at = text.find(secret, from)) {
      out.append(text.substr(from, at - from)).append(kRedacted);
      // The search resumes behind the match. With the secret "abc", "key abc, abc" matches at 4
      // and 9 and becomes "key [REDACTED], [REDACTED]".
      from = at + secret.size();
    }
    out.append(text.substr(from));
  }
  return kovra_core::redact::full_mask(out);
}

Json mask_value(const Json& value, std::string_view secret) {
  if (value.is_string()) return mask_text(value.get_ref<const std::string&>(), secret);
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(mask_value(item, secret));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = mask_value(it.value(), secret);
    }
    return out;
  }
  // Numbers, booleans and null hold no text and are returned as they are.
  return value;
}

}  // namespace

KovraError network_err(const KovraError& transport) {
  using kovra_core::http::Failure;
  const std::optional<Failure> failure = kovra_core::http::failure_of(transport);
  bool unreachable = false;
  if (failure) {
    switch (*failure) {
      case Failure::Resolve:
      case Failure::Connect:
      case Failure::Timeout:
      case Failure::Tls:
      case Failure::Connection:
        unreachable = true;
        break;
      // Other kinds of failure, like an error that carries no kind, keep the API_ERROR code.
      default:
        break;
    }
  }
  KovraError out(unreachable ? ErrorCode::NetworkUnreachable : ErrorCode::ApiError,
                 transport.message());
  for (auto it = transport.params().begin(); it != transport.params().end(); ++it) {
    out.set(it.key(), it.value());
  }
  return out;
}

KovraError sanitized_api_error(const KovraError& error, std::string_view secret) {
  KovraError out(error.code(), mask_text(error.message(), secret));
  bool had_body = false;
  for (auto it = error.params().begin(); it != error.params().end(); ++it) {
    if (it.key() == "body") {
      had_body = true;
      continue;
    }
    out.set(it.key(), mask_value(it.value(), secret));
  }
  // Set after the loop, so it replaces a copied detail of the same name.
  if (had_body) out.set("unexpected_response", true);
  return out;
}

KovraError user_key_feature_error(KovraError error) {
  const Json* status = error.param("status");
  // The status must be an integer; a text "404" leaves the error unchanged.
  if (status == nullptr || !status->is_number_integer() || *status != 404) return error;
  KovraError out(ErrorCode::ScopeReconsentRequired,
                 "user key management is not available on this deployment yet");
  for (auto it = error.params().begin(); it != error.params().end(); ++it) {
    out.set(it.key(), it.value());
  }
  return out;
}

kovra_core::Result<std::string> user_key_path(std::int64_t id) {
  if (id < 1) return KovraError(ErrorCode::ApiError, "invalid user key id");
  return "/api/app-account/keys/" + std::to_string(id);
}

std::string normalize_api_key(std::string_view key) {
  // The prefix test is case-sensitive and repeating the call changes nothing: "abc" becomes
  // "sk-abc" and then stays so.
  if (key.starts_with("sk-")) return std::string(key);
  return "sk-" + std::string(key);
}

}  // namespace kovra_api::client
