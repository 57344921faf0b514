// Error conversions of the account API client, shared by its requests and by
// the application code that sends requests through the client's HTTP client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kovra_api::client {

// A failure of the HTTP client: NETWORK_UNREACHABLE for a failed name
// lookup, connection, TLS handshake, a broken connection or a time-out,
// API_ERROR for any other. The message describes the failure and its cause
// (the HTTP client names the host and the system's reason, never the path,
// query or headers); its details are kept.
kovra_core::KovraError network_err(const kovra_core::KovraError& transport);

// The form of an API error that may be shown or logged: a raw "body" detail
// is removed (and "unexpected_response": true added in its place), every
// occurrence of `secret` becomes "[REDACTED]", and key-like text is masked
// (redact::full_mask) in the message and in every detail value.
kovra_core::KovraError sanitized_api_error(const kovra_core::KovraError& error,
                                           std::string_view secret);

// An error whose "status" detail is 404 becomes SCOPE_RECONSENT_REQUIRED
// "user key management is not available on this deployment yet" (details
// kept); any other error is returned unchanged.
kovra_core::KovraError user_key_feature_error(kovra_core::KovraError error);

// "/api/app-account/keys/" and the id in decimal; API_ERROR "invalid user
// key id" for an id below 1.
kovra_core::Result<std::string> user_key_path(std::int64_t id);

// The platform's API keys begin with "sk-"; a key without it gets it.
std::string normalize_api_key(std::string_view key);

}  // namespace kovra_api::client
