// The client of the platform's account API ("/api/app-account/..." under the
// account origin, bearer access token, reply envelope) and of the relay's
// verification endpoints ("/v1/models", "/v1/responses" under the relay base,
// bearer API key).
//
// Every request blocks the calling task until it ends; pass the task's
// CancelToken to end it early. Limits: 10 s to connect and 30 s for the
// whole exchange unless a request names its own; reply bodies are capped
// while they stream (kAccountReplyLimit unless a request names its own).
// Secrets never reach an error: the HTTP client names only the host, and
// every error decoded from a reply passes sanitized_api_error with the token
// or key of the request.
//
// A copy is cheap and shares the pool of connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/analytics.h"
#include "api/announcements.h"
#include "api/errors.h"
#include "api/types.h"
#include "core/envelope.h"
#include "core/error.h"
#include "core/net/http.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"
#include "core/runtime/runtime_clock.h"
#include "core/net/url.h"

namespace kovra_api::client {

// Largest reply body of an account API or relay request that names no cap.
inline constexpr std::size_t kAccountReplyLimit = 8u << 20;
inline constexpr std::size_t kAnnouncementsReplyLimit = 524'288;
inline constexpr std::size_t kAnalyticsReplyLimit = 131'072;
inline constexpr std::size_t kVerificationReplyLimit = 1'048'576;

// The data of a key reveal reply.
struct RevealedUserKey {
  std::string key;

  bool operator==(const RevealedUserKey&) const = default;
};

// The data of a key creation reply.
struct UserKeyMutation {
  std::int64_t id = 0;
  std::string name;
  std::string group;
  std::int32_t status = 0;

  // A key with these four fields and the neutral values of the rest.
  types::UserKey into_user_key() const;

  bool operator==(const UserKeyMutation&) const = default;
};

struct ApiClientOptions {
  // User-Agent "Kovra-Desktop/<version>", "Accept: application/json" by
  // default, 10 s to connect, 30 s overall, no redirects.
  kovra_core::http::ClientOptions http = default_http_options();
  std::chrono::milliseconds announcements_timeout{15'000};
  std::chrono::milliseconds analytics_timeout{15'000};

  static kovra_core::http::ClientOptions default_http_options();
};

class ApiClient {
 public:
  // A client for that issuer (checked with discovery::validate_issuer,
  // whose ISSUER_REJECTED is returned) whose account requests go to the
  // issuer's origin and relay requests to `relay_base_url` (trailing "/"
  // removed).
  static kovra_core::Result<ApiClient> create(std::string_view issuer,
                                              std::string_view relay_base_url,
                                              ApiClientOptions options = {});

  // A copy whose account requests go to `origin`: the issuer itself, a
  // plain-HTTP origin on 127.0.0.1 when the issuer is one too, or, for the
  // built-in main issuer, one of the login routes' alternate origins.
  // ISSUER_REJECTED: the issuer rules' messages, "invalid account origin"
  // (not in its normalised form), "account origin is not trusted for this
  // issuer".
  kovra_core::Result<ApiClient> with_account_origin(std::string_view origin) const;

  // A copy whose relay requests go to `base_url`, trailing "/" removed.
  ApiClient with_relay_base(std::string_view base_url) const;

  const std::string& issuer() const { return issuer_; }
  // The origin every "/api/app-account/" path is appended to.
  const std::string& account_base() const { return account_base_; }
  const std::string& relay_base() const { return relay_base_; }
  // The HTTP client with the defaults above, for requests of the
  // application's own (the Claude Messages verification).
  const kovra_core::http::Client& http() const { return http_; }
  const ApiClientOptions& options() const { return options_; }

  // Sends `method` to the account base followed by `path` (which may carry
  // a query) with the bearer token and, when given, the JSON body, within
  // the client's limits. Transport failures go through network_err. The
  // reply goes through envelope::parse<T>; its failure is sanitised with the
  // token and a RATE_LIMITED one gains "retry_after_seconds" (1..86400) from
  // a printable "retry-after" header.
  template <class T>
  kovra_core::Result<T> request_json(
      std::string_view method, std::string_view path, std::string_view token,
      const std::optional<kovra_core::json::Json>& body = std::nullopt,
      const kovra_core::runtime::CancelToken* cancel = nullptr) const {
    kovra_core::Result<AccountReply> reply = send_account(method, path, token, body, cancel);
    if (!reply.ok()) return std::move(reply).error();
    kovra_core::Result<T> data = kovra_core::envelope::parse<T>(reply->status, reply->body);
    if (!data.ok()) return reply_error(data.error(), token, reply->retry_after);
    return data;
  }

  // GET /api/app-account/announcements (15 s, 512 KiB). Any transport, size
  // or envelope failure: NETWORK_UNREACHABLE "平台公告暂时无法读取"; a list
  // failing PublishedAnnouncements::validate: its API_ERROR.
  kovra_core::Result<std::vector<announcements::Announcement>> announcements(
      std::string_view token, const kovra_core::runtime::CancelToken* cancel = nullptr) const;

  // GET /api/app-account/keys/<id>; errors through user_key_feature_error.
  kovra_core::Result<types::UserKey> get_user_key(
      std::string_view token, std::int64_t id,
      const kovra_core::runtime::CancelToken* cancel = nullptr) const;

  // GET /api/app-account/keys?p=<page>&page_size=<size>, page raised to 1,
  // size held in 1..100; errors through user_key_feature_error.
  kovra_core::Result<types::UserKeyPage> list_user_keys(
      std::string_view token, std::int64_t page, std::int64_t page_size,
      const kovra_core::runtime::CancelToken* cancel = nullptr) const;

  // POST /api/app-account/keys with all nine fields; the reply's mutation
  // record as a key; errors through user_key_feature_error.
  kovra_core::Result<types::UserKey> create_user_key(
      std::string_view token, const types::UserKeyCreateRequest& request,
      const kovra_core::runtime::CancelToken* cancel = nullptr) const;

  // PUT /api/app-account/keys (with "?status_only=true" when asked) with the
  // eleven update fields; the updated key; errors through
  // user_key_feature_error.
  kovra_core::Result<types::UserKey> update_user_key(
      std::string_view token, const types::UserKeyUpdateRequest& request, bool status_only,
      const kovra_core::runtime::CancelToken* cancel = nullptr) const;

  // GET /api/app-account/quota; errors as for get_user_key.
  kovra_core::Result<types::Quota> quota(
      std::string_view token, const kovra_core::runtime::CancelToken* cancel = nullptr) const;

  // GET /api/app-account/keys/options through parse_key_options; its
  // failures sanitised with the token. Retry-After is not read here.
  kovra_core::Result<types::KeyOptions> user_key_options(
      std::string_view token, const kovra_core::runtime::CancelToken* cancel = nullptr) const;

  // GET /api/app-account/analytics?period=..&tz_offset_minutes=.. (15 s,
  // 128 KiB), after analytics::validate_request. Transport or size failure:
  // NETWORK_UNREACHABLE "账户统计暂时无法读取，请稍后刷新"; an envelope
  // failure keeps its code with a message chosen by the status; the record
  // must pass AccountAnalytics::validate.
  kovra_core::Result<analytics::AccountAnalytics> account_analytics(
      std::string_view token, std::string_view period, std::int64_t offset_minutes,
      const kovra_core::runtime::CancelToken* cancel = nullptr) const;

  // POST /api/app-account/cli-key. Status 404: SCOPE_RECONSENT_REQUIRED
  // "key minting is not available on this deployment yet"; other failures
  // as the envelope decodes them, sanitised with the token.
  kovra_core::Result<types::MintedKey> mint_cli_key(
      std::string_view token, const types::MintKeyRequest& request,
      const kovra_core::runtime::CancelToken* cancel = nullptr) const;

  // DELETE /api/app-account/cli-keys/<id>; the reply's data is ignored.
  kovra_core::Result<void> revoke_cli_key(
      std::string_view token, std::int64_t key_id,
      const kovra_core::runtime::CancelToken* cancel = nullptr) const;

  // GET <relay base>/v1/models with the key: the model identifiers in the
  // relay's order. Other statuses are decoded as platform errors (carrying
  // "status"); a reply that decodes as a success is API_ERROR "unexpected".
  kovra_core::Result<std::vector<std::string>> relay_models(
      std::string_view key, const kovra_core::runtime::CancelToken* cancel = nullptr) const;

  // POST <relay base>/v1/responses {"model", "input": "Reply exactly: OK",
  // "stream": true}: an event stream must reach a verified completion, or
  // another 200 reply (at most 1 MiB) must be a completed response. Error
  // codes AUTH_FAILED and GROUP_UNAVAILABLE become API_KEY_INVALID and
  // GROUP_OR_MODEL_UNAVAILABLE.
  kovra_core::Result<void> relay_smoke(
      std::string_view key, std::string_view model,
      const kovra_core::runtime::CancelToken* cancel = nullptr) const;

 private:
  // The body is wiped when the reply is released: it can hold a revealed key.
  struct AccountReply {
    AccountReply() = default;
    AccountReply(AccountReply&&) = default;
    AccountReply& operator=(AccountReply&&) = default;
    ~AccountReply();

    std::uint16_t status = 0;
    std::string body;
    std::optional<std::uint64_t> retry_after;  // 1..86400
  };

  ApiClient() = default;

  kovra_core::Result<AccountReply> send_account(
      std::string_view method, std::string_view path, std::string_view token,
      const std::optional<kovra_core::json::Json>& body,
      const kovra_core::runtime::CancelToken* cancel) const;
  static kovra_core::KovraError reply_error(const kovra_core::KovraError& error,
                                            std::string_view token,
                                            std::optional<std::uint64_t> retry_after);

  std::string issuer_;
  kovra_core::url::Url issuer_url_;
  std::string account_base_;
  std::string relay_base_;
  ApiClientOptions options_;
  kovra_core::http::Client http_;
};

// The key options from the status and body of the options reply. A
// successful envelope with a status other than 200, a schema_version other
// than 1 or a scope other than "personal_keys": API_ERROR
// "个人密钥选项返回了不受支持的协议或作用域"; a group with a blank or repeated id
// or a negative ratio: API_ERROR "个人密钥选项包含无效的分组元数据". A 403 whose
// message says the endpoint is not accessible, and a 404 or 405 unless the
// reply carries AUTH_FAILED or SCOPE_RECONSENT_REQUIRED, give
// KeyOptions::deployment_unsupported(). Errors are not sanitised here.
kovra_core::Result<types::KeyOptions> parse_key_options(std::uint16_t status,
                                                        std::string_view body);

}  // namespace kovra_api::client

KOVRA_TABLE_CODEC(kovra_api::client::RevealedUserKey);
KOVRA_TABLE_CODEC(kovra_api::client::UserKeyMutation);
