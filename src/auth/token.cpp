#include "auth/token.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/formats/json.h"
#include "core/redact.h"
#include "core/store/secret_json.h"
#include "core/net/url.h"

namespace kovra_auth::token {

namespace http = kovra_core::http;
namespace json = kovra_core::json;
namespace sj = kovra_core::secret_json;
using kovra_core::ErrorCode;

namespace {

// Token replies are small; a larger body is refused by the client.
constexpr std::size_t kMaxReplyBytes = 1u << 20;
constexpr std::uint64_t kDefaultRetryAfter = 60;

// Reads an optional string member as a secret, wiping the document's copy.
// A member of another type is an error in the reader's words.
Result<std::optional<SecretString>> take_optional(json::Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::optional<SecretString>{};
  if (!it->is_string()) return json::invalid_type(*it, "a string");
  return sj::take_string(*it);
}

// The Retry-After header of a 429 as whole seconds, 1 to 86,400.
std::uint64_t retry_after(const http::Headers& headers,
                          kovra_core::http_date::Clock::time_point now) {
  return kovra_core::http_date::honoured_retry_after(headers.get("retry-after"), now)
      .value_or(kDefaultRetryAfter);
}

}  // namespace

Result<TokenResponse> parse_token_response(std::string_view body) {
  Result<json::Doc> doc = json::parse(body);
  if (!doc.ok()) {
    return KovraError(doc.error().code(), kovra_core::redact::full_mask(doc.error().message()));
  }
  json::Json& root = doc->value();
  auto fail = [&](const KovraError& e) {
    KovraError masked(e.code(), kovra_core::redact::full_mask(e.message()));
    sj::wipe_strings(root);
    return masked;
  };
  // The non-secret members go through the strict reader (duplicates, types,
  // ranges); the secrets are taken out of the document afterwards.
  struct Plain {
    std::string token_type;
    std::int64_t expires_in = 0;
    std::optional<std::string> scope;
  };
  Plain plain;
  {
    json::RecordReader r(doc->root(), "TokenResponse");
    if (r.is_array()) return fail(json::invalid_type(root, "struct TokenResponse"));
    json::Json ignored;
    r.required("access_token", ignored);
    r.required("token_type", plain.token_type);
    r.required("expires_in", plain.expires_in);
    r.optional("scope", plain.scope);
    std::optional<json::Json> ignored_optional;
    r.optional("refresh_token", ignored_optional);
    r.optional("id_token", ignored_optional);
    sj::wipe_strings(ignored);
    if (ignored_optional) sj::wipe_strings(*ignored_optional);
    Result<Plain> checked = r.finish(std::move(plain));
    if (!checked.ok()) return fail(checked.error());
    plain = std::move(checked).value();
  }
  TokenResponse out;
  Result<std::optional<SecretString>> access = take_optional(root, "access_token");
  if (!access.ok()) return fail(access.error());
  if (!access->has_value()) return fail(json::invalid_type(nullptr, "a string"));
  out.access_token = std::move(**access);
  Result<std::optional<SecretString>> refresh = take_optional(root, "refresh_token");
  if (!refresh.ok()) return fail(refresh.error());
  out.refresh_token = std::move(refresh).value();
  Result<std::optional<SecretString>> id = take_optional(root, "id_token");
  if (!id.ok()) return fail(id.error());
  out.id_token = std::move(id).value();
  out.token_type = std::move(plain.token_type);
  out.expires_in = plain.expires_in;
  out.scope = std::move(plain.scope);
  sj::wipe_strings(root);
  return out;
}

http::ClientOptions token_client_options() {
  http::ClientOptions options;
  options.default_headers.set("Accept", "application/json");
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(30);
  options.follow_redirects = false;
  options.max_body_bytes = kMaxReplyBytes;
  return options;
}

Result<http::Client> token_client() {
  return token_client(token_client_options());
}

Result<http::Client> token_client(http::ClientOptions options) {
  try {
    return http::Client(std::move(options));
  } catch (const std::exception& e) {
    return KovraError(ErrorCode::Internal, e.what());
  }
}

KovraError classify(int status, std::string_view body) {
  if (status == 429) return KovraError(ErrorCode::RateLimited, "token endpoint rate limited");
  if (status == 404 && body.empty()) {
    return KovraError(ErrorCode::OidcDisabled, "token endpoint returned an empty 404");
  }
  Result<json::Doc> doc = json::parse(body);
  if (doc.ok() && doc->value().is_object()) {
    struct OAuthError {
      std::string error;
      std::string description;
    };
    json::RecordReader r(doc->root(), "OAuthError");
    OAuthError e;
    r.required("error", e.error);
    r.optional_or("error_description", e.description, std::string());
    Result<OAuthError> read = r.finish(std::move(e));
    if (read.ok()) {
      const ErrorCode code = read->error == "invalid_grant" ? ErrorCode::SessionRevoked
                                                            : ErrorCode::TokenExchangeFailed;
      return KovraError(code, read->error + ": " + read->description)
          .with("oauth_error", read->error);
    }
  }
  return KovraError(ErrorCode::TokenExchangeFailed, "status " + std::to_string(status))
      .with("status", status);
}

KovraError classify_response(int status, std::string_view body, const http::Headers& headers,
                             kovra_core::http_date::Clock::time_point now) {
  KovraError e = classify(status, body);
  if (status != 429) return e;
  return std::move(e)
      .with("source", "oauth_token_endpoint")
      .with("retry_after_seconds", retry_after(headers, now));
}

KovraError net(const KovraError& transport) {
  const std::optional<http::Failure> failure = http::failure_of(transport);
  bool unreachable = false;
  if (failure) {
    switch (*failure) {
      case http::Failure::Resolve:
      case http::Failure::Connect:
      case http::Failure::Timeout:
      case http::Failure::Tls:
      case http::Failure::Connection:
        unreachable = true;
        break;
      default:
        break;
    }
  }
  return KovraError(unreachable ? ErrorCode::NetworkUnreachable : ErrorCode::TokenExchangeFailed,
                    transport.message());
}

bool is_definitive_reply(const KovraError& error) {
  return error.param("oauth_error") != nullptr ||
         (error.code() == ErrorCode::RateLimited && error.param("source") != nullptr);
}

Result<http::Response> post_form(const http::Client& client, const std::string& url,
                                 std::initializer_list<FormField> fields,
                                 const kovra_core::runtime::CancelToken* cancel) {
  std::string body;
  for (const FormField& f : fields) {
    if (!body.empty()) body.push_back('&');
    std::string name = kovra_core::url::form_urlencode(f.name);
    std::string value = kovra_core::url::form_urlencode(f.value);
    body += name;
    body.push_back('=');
    body += value;
    kovra_core::wipe(value);
  }
  http::Request request =
      http::Request::post(url, std::move(body), "application/x-www-form-urlencoded");
  Result<http::Response> response = client.send(request, cancel);
  kovra_core::wipe(request.body);
  if (!response.ok()) return net(response.error());
  return response;
}

Result<TokenResponse> read_token_reply(http::Response&& response,
                                       kovra_core::http_date::Clock::time_point now) {
  Result<TokenResponse> out = [&]() -> Result<TokenResponse> {
    if (response.status == 200) {
      Result<TokenResponse> parsed = parse_token_response(response.body);
      if (!parsed.ok()) return KovraError(ErrorCode::TokenExchangeFailed, parsed.error().message());
      return parsed;
    }
    return classify_response(response.status, response.body, response.headers, now);
  }();
  kovra_core::wipe(response.body);
  return out;
}

Result<TokenResponse> refresh(const http::Client& client, const std::string& endpoint,
                              std::string_view client_id, std::string_view refresh_token,
                              kovra_core::http_date::Clock::time_point now) {
  Result<http::Response> response = post_form(client, endpoint,
                                              {{"grant_type", "refresh_token"},
                                               {"client_id", client_id},
                                               {"refresh_token", refresh_token}});
  if (!response.ok()) return std::move(response).error();
  return read_token_reply(std::move(response).value(), now);
}

Result<TokenResponse> exchange_code(const http::Client& client, const std::string& endpoint,
                                    std::string_view client_id, std::string_view code,
                                    std::string_view redirect_uri, std::string_view code_verifier,
                                    kovra_core::http_date::Clock::time_point now,
                                    const kovra_core::runtime::CancelToken* cancel) {
  Result<http::Response> response = post_form(client, endpoint,
                                              {{"grant_type", "authorization_code"},
                                               {"code", code},
                                               {"redirect_uri", redirect_uri},
                                               {"client_id", client_id},
                                               {"code_verifier", code_verifier}},
                                              cancel);
  if (!response.ok()) return std::move(response).error();
  return read_token_reply(std::move(response).value(), now);
}

Result<void> revoke(const std::string& endpoint, std::string_view client_id,
                    std::string_view refresh_token, std::optional<http::ClientOptions> options) {
  Result<http::Client> client =
      token_client(options ? std::move(*options) : token_client_options());
  if (!client.ok()) return std::move(client).error();
  Result<http::Response> response =
      post_form(*client, endpoint, {{"client_id", client_id}, {"token", refresh_token}});
  if (!response.ok()) return std::move(response).error();
  const int status = response->status;
  KovraError e = classify(status, response->body);
  kovra_core::wipe(response->body);
  if (status == 200) return {};
  return e;
}

}  // namespace kovra_auth::token
