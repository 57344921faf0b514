/*
 * Sends requests to the account API and the relay, and turns the replies into typed values or
 * errors. Most account calls go through send_account, which reports only transport trouble; the
 * caller then decodes status and body and has the token removed from decoded errors. Announcements
 * and analytics build their own requests for the sake of their own timeouts and caps. Relay calls
 * carry an API key instead, and the verification reads its reply as a stream. A client comes from
 * create, and the with_ functions return changed copies, so a request never alters the client it
 * runs on.
 */
#include "api/client.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "api/discovery.h"
#include "api/responses.h"
#include "api/streaming.h"
#include "core/net/http_date.h"
#include "core/runtime/runtime.h"
#include "core/site/build_settings.h"
#include "core/site/site.h"
#include "core/store/secret.h"
#include "core/text.h"

namespace kovra_api::client {
namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;
using kovra_core::http::bearer;
namespace http = kovra_core::http;
namespace runtime = kovra_core::runtime;

using kovra_core::text::trim_trailing_slashes;

KovraError rejected(std::string message) {
  return KovraError(ErrorCode::IssuerRejected, std::move(message));
}

// The credential header and body of a request and the body of its reply,
// wiped when the call that made them ends: a reply can hold a revealed key.
// Declared after the reply, so that it ends first.
class WipeAtEnd {
 public:
  WipeAtEnd(http::Request& request, std::string& reply) : request_(request), reply_(&reply) {}
  // A failed response has no body, so reply_ stays null and only the request is wiped. Otherwise
  // the pointer leads into response, which must outlive this object.
  WipeAtEnd(http::Request& request, Result<http::Response>& response)
      : request_(request), reply_(response.ok() ? &response->body : nullptr) {}
  ~WipeAtEnd() {
    request_.headers.wipe_values();
    kovra_core::wipe(request_.body);
    if (reply_ != nullptr) kovra_core::wipe(*reply_);
  }
  WipeAtEnd(const WipeAtEnd&) = delete;
  WipeAtEnd& operator=(const WipeAtEnd&) = delete;

 private:
  http::Request& request_;
  std::string* reply_ = nullptr;
};

// The issuer of the compiled site description, without trailing "/".
const std::string& main_issuer() {
  // Filled on the first call and kept for the life of the process, so callers may hold views of
  // it.
  static const std::string issuer(
      trim_trailing_slashes(kovra_core::site::SiteConfig::builtin().issuer));
  return issuer;
}

// Compares the text exactly: a trailing slash or another spelling would not match, so the caller
// trims and checks the origin first.
bool is_login_route_origin(std::string_view origin) {
  for (const kovra_core::build_settings::LoginRoute& route :
       kovra_core::build_settings::login_routes()) {
    if (route.origin == origin) return true;
  }
  return false;
}

// Only the literal address counts, not "localhost" or the IPv6 loopback. The port is not looked
// at.
bool is_plain_http_loopback(const kovra_core::url::Url& url) {
  return url.scheme() == "http" && url.hostname() == "127.0.0.1";
}

// Clamped before the cast, which would otherwise wrap: 65536 would become 0, and here becomes
// 65535. A negative status becomes 0.
std::uint16_t status_of(int status) {
  return static_cast<std::uint16_t>(std::clamp(status, 0, 65535));
}

// The "retry-after" header of a reply, held between 1 and 86400 seconds.
std::optional<std::uint64_t> kept_retry_after(const http::Headers& headers) {
  return kovra_core::http_date::honoured_retry_after(headers.get("retry-after"),
                                                     kovra_core::http_date::Clock::now(),
                                                     kovra_core::http_date::DateForms::Message);
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::optional<std::string_view> value) {
  if (!value) return {};
  // Without a ";" find gives npos and substr takes the whole value. "Text/Event-Stream;
  // charset=utf-8" becomes "text/event-stream".
  return kovra_core::text::ascii_lower(
      kovra_core::text::trim_ascii(value->substr(0, value->find(';')), " \t"));
}

// The parameters are copied along with the message, so a "status" attached during decoding
// survives the change of code.
KovraError recoded(const KovraError& e, ErrorCode code) {
  KovraError out(code, e.message());
  for (auto it = e.params().begin(); it != e.params().end(); ++it) out.set(it.key(), it.value());
  return out;
}

// A relay's verdict on a key or model is reported in the terms of the key
// and model, not of the account session.
KovraError relay_verdict(const KovraError& e) {
  if (e.code() == ErrorCode::AuthFailed) return recoded(e, ErrorCode::ApiKeyInvalid);
  if (e.code() == ErrorCode::GroupUnavailable) {
    return recoded(e, ErrorCode::GroupOrModelUnavailable);
  }
  return e;
}

// A reply that was not an error although its status said so.
KovraError unexpected(std::string message, std::uint16_t status) {
  return KovraError(ErrorCode::ApiError, std::move(message)).with("status", status);
}

// The decoded error of a reply that is not the success its caller waits for.
KovraError reply_failure(std::uint16_t status, std::string_view body, std::string message) {
  // The data is irrelevant here, only the error counts. If the envelope holds none, the status
  // itself is what went wrong, and the caller's message is reported with it.
  Result<std::optional<Json>> decoded =
      kovra_core::envelope::parse<std::optional<Json>>(status, body);
  if (!decoded.ok()) return std::move(decoded).error();
  return unexpected(std::move(message), status);
}

struct ModelEntry {
  std::string id;
};
struct ModelList {
  std::vector<ModelEntry> data;
};

}  // namespace
}  // namespace kovra_api::client

namespace kovra_core::json {

template <>
struct Codec<kovra_api::client::ModelEntry> {
  static Result<kovra_api::client::ModelEntry> read(const Node& n) {
    RecordReader r(n, "Model");
    kovra_api::client::ModelEntry v;
    r.required("id", v.id);
    return r.finish(std::move(v));
  }
};
template <>
struct Codec<kovra_api::client::ModelList> {
  static Result<kovra_api::client::ModelList> read(const Node& n) {
    // Tested before the fields are read, so that an array or a bare value is reported as not being
    // a model list object.
    if (!n->is_object()) return invalid_type(n.value(), "a model list object");
    RecordReader r(n, "ModelList");
    kovra_api::client::ModelList v;
    r.required("data", v.data);
    return r.finish(std::move(v));
  }
};

namespace {

using kovra_api::client::RevealedUserKey;
using kovra_api::client::UserKeyMutation;

const auto& revealed_fields() {
  static const auto table = std::make_tuple(fields::required("key", &RevealedUserKey::key));
  return table;
}

const auto& mutation_fields() {
  // Only the id has to be there: {"id": 7} decodes with an empty name and group and status 0.
  static const auto table =
      std::make_tuple(fields::required("id", &UserKeyMutation::id),
                      fields::defaulted("name", &UserKeyMutation::name, ""),
                      fields::defaulted("group", &UserKeyMutation::group, ""),
                      fields::defaulted("status", &UserKeyMutation::status, 0));
  return table;
}

}  // namespace

KOVRA_DEFINE_TABLE_CODEC(RevealedUserKey, "RevealedUserKey", revealed_fields,
                         RecordShape{.accepts_array = false, .denies_unknown = false})
KOVRA_DEFINE_TABLE_CODEC(UserKeyMutation, "UserKeyMutation", mutation_fields,
                         RecordShape{.accepts_array = false, .denies_unknown = false})

}  // namespace kovra_core::json

namespace kovra_api::client {

// The fields not set here keep the defaults of a fresh UserKey. They say nothing about the key on
// the platform; get_user_key with the same id reads its record.
types::UserKey UserKeyMutation::into_user_key() const {
  types::UserKey key;
  key.id = id;
  key.name = name;
  key.group = group;
  key.status = status;
  return key;
}

http::ClientOptions ApiClientOptions::default_http_options() {
  http::ClientOptions o;
  o.default_headers.set("Accept", "application/json");
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = std::chrono::seconds(30);
  // A redirect comes back as an ordinary reply, so the bearer header is not sent on to whatever
  // host the reply names.
  o.follow_redirects = false;
  return o;
}

Result<ApiClient> ApiClient::create(std::string_view issuer, std::string_view relay_base_url,
                                    ApiClientOptions options) {
  // The issuer is checked before a client exists. The relay base is taken as given, apart from its
  // trailing slashes.
  Result<kovra_core::url::Url> url = discovery::validate_issuer(issuer);
  if (!url.ok()) return std::move(url).error();
  ApiClient c;
  c.issuer_ = std::string(issuer);
  c.issuer_url_ = std::move(url).value();
  // Paths start with "/", so a slash left here would give "//api/...". issuer_ keeps the caller's
  // spelling, which is why later comparisons trim it again.
  c.account_base_ = std::string(trim_trailing_slashes(issuer));
  c.relay_base_ = std::string(trim_trailing_slashes(relay_base_url));
  // Must stay ahead of the next statement, which moves options away together with options.http.
  c.http_ = http::Client(options.http);
  c.options_ = std::move(options);
  return c;
}

Result<ApiClient> ApiClient::with_account_origin(std::string_view origin) const {
  Result<kovra_core::url::Url> url = discovery::validate_issuer(origin);
  if (!url.ok()) return std::move(url).error();
  // The origin has to equal its own normalised form, trailing slashes aside. After that one
  // spelling is left, and the plain text comparisons below are enough to decide.
  const std::string normalised = url->href();
  const std::string_view given = trim_trailing_slashes(origin);
  if (given != trim_trailing_slashes(normalised)) return rejected("invalid account origin");

  const std::string_view issuer = trim_trailing_slashes(issuer_);
  const bool trusted = given == issuer ||
                       (is_plain_http_loopback(*url) && is_plain_http_loopback(issuer_url_)) ||
                       (issuer == main_issuer() && is_login_route_origin(given));
  if (!trusted) return rejected("account origin is not trusted for this issuer");
  // issuer_ stays as it was, so a further call on the copy is still measured against the original
  // issuer and not against the origin chosen here.
  ApiClient copy = *this;
  copy.account_base_ = std::string(given);
  return copy;
}

ApiClient ApiClient::with_relay_base(std::string_view base_url) const {
  ApiClient copy = *this;
  copy.relay_base_ = std::string(trim_trailing_slashes(base_url));
  return copy;
}

ApiClient::AccountReply::~AccountReply() {
  kovra_core::wipe(body);
}

// An error status is no failure at this level: the reply is returned with its status for the
// caller to judge. Only a body that cannot be written or a failed transport gives an error.
Result<ApiClient::AccountReply> ApiClient::send_account(
    std::string_view method, std::string_view path, std::string_view token,
    const std::optional<Json>& body, const kovra_core::runtime::CancelToken* cancel) const {
  http::Request request =
      http::Request::make(std::string(method), account_base_ + std::string(path));
  request.header("Authorization", bearer(token));
  request.max_body_bytes = kAccountReplyLimit;
  if (body) {
    Result<std::string> text = kovra_core::json::to_compact(*body);
    if (!text.ok()) return std::move(text).error();
    request.header("Content-Type", "application/json");
    request.body = std::move(text).value();
  }
  Result<http::Response> response = http_.send(request, runtime::cancel_or_current(cancel));
  const WipeAtEnd wipe(request, response);
  if (!response.ok()) return network_err(response.error());
  AccountReply reply;
  reply.status = status_of(response->status);
  reply.retry_after = kept_retry_after(response->headers);
  // From here the destructor of AccountReply is in charge of wiping the body; wipe finds only the
  // moved-from string. The status and headers are read before this, while response is still whole.
  reply.body = std::move(response->body);
  return reply;
}

KovraError ApiClient::reply_error(const KovraError& error, std::string_view token,
                                  std::optional<std::uint64_t> retry_after) {
  // The wait is added to the sanitised error, the one that is returned. For codes other than
  // RATE_LIMITED it is dropped, even if the reply had the header.
  KovraError out = sanitized_api_error(error, token);
  if (out.code() == ErrorCode::RateLimited && retry_after) {
    out.set("retry_after_seconds", *retry_after);
  }
  return out;
}

Result<std::vector<announcements::Announcement>> ApiClient::announcements(
    std::string_view token, const kovra_core::runtime::CancelToken* cancel) const {
  // One fixed error stands for transport and envelope failures, so no text of the server reaches
  // the caller. An expired login therefore looks the same as a network that is down.
  const KovraError unavailable(ErrorCode::NetworkUnreachable, "平台公告暂时无法读取");
  http::Request request = http::Request::get(account_base_ + "/api/app-account/announcements");
  request.header("Authorization", bearer(token));
  request.timeout = options_.announcements_timeout;
  request.max_body_bytes = kAnnouncementsReplyLimit;
  Result<http::Response> response = http_.send(request, runtime::cancel_or_current(cancel));
  const WipeAtEnd wipe(request, response);
  if (!response.ok()) return unavailable;
  Result<announcements::PublishedAnnouncements> list =
      kovra_core::envelope::parse<announcements::PublishedAnnouncements>(
          status_of(response->status), response->body);
  if (!list.ok()) return unavailable;
  // A single bad item fails the whole list; nothing is filtered out. The items are moved out only
  // after this check.
  KOVRA_TRY(list->validate());
  return std::move(list->items);
}

Result<types::UserKey> ApiClient::get_user_key(
    std::string_view token, std::int64_t id, const kovra_core::runtime::CancelToken* cancel) const {
  // An id that user_key_path refuses ends the call here, before a request is sent.
  const std::string path = KOVRA_TRY(user_key_path(id));
  Result<types::UserKey> key =
      request_json<types::UserKey>("GET", path, token, std::nullopt, cancel);
  if (!key.ok()) return user_key_feature_error(std::move(key).error());
  return key;
}

Result<types::UserKeyPage> ApiClient::list_user_keys(
    std::string_view token, std::int64_t page, std::int64_t page_size,
    const kovra_core::runtime::CancelToken* cancel) const {
  // Values out of range are corrected, not reported: page -3 becomes 1, size 0 becomes 1 and size
  // 500 becomes 100. The caller is not told, so it should not count on the size it asked for.
  page = std::max<std::int64_t>(page, 1);
  page_size = std::clamp<std::int64_t>(page_size, 1, 100);
  const std::string path =
      "/api/app-account/keys?p=" + std::to_string(page) + "&page_size=" + std::to_string(page_size);
  Result<types::UserKeyPage> keys =
      request_json<types::UserKeyPage>("GET", path, token, std::nullopt, cancel);
  if (!keys.ok()) return user_key_feature_error(std::move(keys).error());
  return keys;
}

Result<types::UserKey> ApiClient::create_user_key(
    std::string_view token, const types::UserKeyCreateRequest& request,
    const kovra_core::runtime::CancelToken* cancel) const {
  // The reply is read as the small mutation record and then widened. Fields beyond id, name, group
  // and status hold neutral values in the result, even where the request set them.
  Result<UserKeyMutation> created = request_json<UserKeyMutation>(
      "POST", "/api/app-account/keys", token, kovra_core::json::write(request), cancel);
  if (!created.ok()) return user_key_feature_error(std::move(created).error());
  return created->into_user_key();
}

Result<types::UserKey> ApiClient::update_user_key(
    std::string_view token, const types::UserKeyUpdateRequest& request, bool status_only,
    const kovra_core::runtime::CancelToken* cancel) const {
  // The flag changes only the query. The body is the full update record in both cases.
  const std::string_view path =
      status_only ? "/api/app-account/keys?status_only=true" : "/api/app-account/keys";
  Result<types::UserKey> updated =
      request_json<types::UserKey>("PUT", path, token, kovra_core::json::write(request), cancel);
  if (!updated.ok()) return user_key_feature_error(std::move(updated).error());
  return updated;
}

Result<types::Quota> ApiClient::quota(std::string_view token,
                                      const kovra_core::runtime::CancelToken* cancel) const {
  Result<types::Quota> q =
      request_json<types::Quota>("GET", "/api/app-account/quota", token, std::nullopt, cancel);
  if (!q.ok()) return user_key_feature_error(std::move(q).error());
  return q;
}

Result<types::KeyOptions> ApiClient::user_key_options(
    std::string_view token, const kovra_core::runtime::CancelToken* cancel) const {
  // Uses send_account and not request_json, because parse_key_options needs the raw status and
  // body: a bare 404 has a meaning of its own there.
  const AccountReply reply =
      KOVRA_TRY(send_account("GET", "/api/app-account/keys/options", token, std::nullopt, cancel));
  Result<types::KeyOptions> options = parse_key_options(reply.status, reply.body);
  if (!options.ok()) return sanitized_api_error(options.error(), token);
  return options;
}

Result<analytics::AccountAnalytics> ApiClient::account_analytics(
    std::string_view token, std::string_view period, std::int64_t offset_minutes,
    const kovra_core::runtime::CancelToken* cancel) const {
  // Runs before the address is built, so a refused period or offset costs no request.
  KOVRA_TRY(analytics::validate_request(period, offset_minutes));
  const KovraError unavailable(ErrorCode::NetworkUnreachable, "账户统计暂时无法读取，请稍后刷新");
  http::Request request =
      http::Request::get(account_base_ + "/api/app-account/analytics?period=" +
                         kovra_core::url::form_urlencode(period) +
                         "&tz_offset_minutes=" + std::to_string(offset_minutes));
  request.header("Authorization", bearer(token));
  request.timeout = options_.analytics_timeout;
  request.max_body_bytes = kAnalyticsReplyLimit;
  Result<http::Response> response = http_.send(request, runtime::cancel_or_current(cancel));
  const WipeAtEnd wipe(request, response);
  if (!response.ok()) return unavailable;

  const std::uint16_t status = status_of(response->status);
  Result<analytics::AccountAnalytics> record =
      kovra_core::envelope::parse<analytics::AccountAnalytics>(status, response->body);
  if (!record.ok()) {
    // The message is chosen by status and replaces the server's text, while code and parameters
    // come from the sanitised error, so callers can still branch on them. A 500, for instance,
    // keeps the general text set here.
    std::string message = "账户统计暂时无法读取，请稍后刷新";
    if (status == 401) message = "账户登录已失效，请重新登录后查看统计";
    if (status == 403) message = "当前应用暂未获准读取账户统计";
    if (status == 404) message = "当前平台暂未开放账户统计";
    KovraError e = sanitized_api_error(record.error(), token);
    KovraError out(e.code(), std::move(message));
    for (auto it = e.params().begin(); it != e.params().end(); ++it) out.set(it.key(), it.value());
    return out;
  }
  // The record is judged against the period and offset that were sent. The offset went through
  // validate_request at the top, before this narrowing cast.
  KOVRA_TRY(record->validate(period, static_cast<std::int32_t>(offset_minutes)));
  return record;
}

Result<types::MintedKey> ApiClient::mint_cli_key(
    std::string_view token, const types::MintKeyRequest& request,
    const kovra_core::runtime::CancelToken* cancel) const {
  const AccountReply reply = KOVRA_TRY(send_account("POST", "/api/app-account/cli-key", token,
                                                    kovra_core::json::write(request), cancel));
  // Decided before the envelope is read, so the content of a 404 body plays no part.
  if (reply.status == 404) {
    return KovraError(ErrorCode::ScopeReconsentRequired,
                      "key minting is not available on this deployment yet");
  }
  Result<types::MintedKey> key =
      kovra_core::envelope::parse<types::MintedKey>(reply.status, reply.body);
  if (!key.ok()) return sanitized_api_error(key.error(), token);
  return key;
}

Result<void> ApiClient::revoke_cli_key(std::string_view token, std::int64_t key_id,
                                       const kovra_core::runtime::CancelToken* cancel) const {
  const AccountReply reply =
      KOVRA_TRY(send_account("DELETE", "/api/app-account/cli-keys/" + std::to_string(key_id), token,
                             std::nullopt, cancel));
  // Parsed only for the error it may hold; optional Json leaves the form of the data open.
  Result<std::optional<Json>> ignored =
      kovra_core::envelope::parse<std::optional<Json>>(reply.status, reply.body);
  if (!ignored.ok()) return sanitized_api_error(ignored.error(), token);
  return kovra_core::ok();
}

Result<std::vector<std::string>> ApiClient::relay_models(
    std::string_view key, const kovra_core::runtime::CancelToken* cancel) const {
  // Each failure after the send leaves through this function, so a key repeated in an error text
  // is handled in one place.
  auto fail = [&](const KovraError& e) { return sanitized_api_error(e, key); };
  http::Request request = http::Request::get(relay_base_ + "/v1/models");
  request.header("Authorization", bearer(key));
  request.header("Accept", "application/json");
  request.max_body_bytes = kAccountReplyLimit;
  Result<http::Response> response = http_.send(request, runtime::cancel_or_current(cancel));
  const WipeAtEnd wipe(request, response);
  if (!response.ok()) return fail(network_err(response.error()));

  const std::uint16_t status = status_of(response->status);
  // Exactly 200 is success. A 204 or 206 goes to reply_failure as well and ends as an error,
  // whatever its body decodes to.
  if (status != 200) return fail(reply_failure(status, response->body, "unexpected"));
  Result<ModelList> list = kovra_core::json::read_text<ModelList>(response->body);
  if (!list.ok()) {
    return fail(KovraError(ErrorCode::ApiError,
                           "relay model list is not valid: " + list.error().message()));
  }
  // An empty data array is a success with no ids, not an error. Order and repeats are kept as
  // received.
  std::vector<std::string> ids;
  ids.reserve(list->data.size());
  for (ModelEntry& m : list->data) ids.push_back(std::move(m.id));
  return ids;
}

Result<void> ApiClient::relay_smoke(std::string_view key, std::string_view model,
                                    const kovra_core::runtime::CancelToken* cancel) const {
  // The code is translated before the sanitising, for transport, stream and plain replies alike,
  // so AUTH_FAILED leaves as API_KEY_INVALID wherever it arose.
  auto fail = [&](const KovraError& e) { return sanitized_api_error(relay_verdict(e), key); };
  const Json body = kovra_core::json::object(
      {{"model", std::string(model)}, {"input", "Reply exactly: OK"}, {"stream", true}});
  http::Request request = http::Request::post(relay_base_ + "/v1/responses",
                                              kovra_core::json::to_compact(body).value());
  request.header("Authorization", bearer(key));
  request.header("Accept", "text/event-stream");
  // The limits below are this request's own, checked as the bytes arrive.
  request.max_body_bytes = std::numeric_limits<std::size_t>::max();

  // Shared by the two callbacks and the code after the stream. on_head sets status and
  // event_stream, and these decide whether on_chunk parses events or gathers bytes in whole.
  std::uint16_t status = 0;
  bool event_stream = false;
  streaming::SseParser parser(streaming::kVerificationStreamLimit);
  ResponsesStreamVerification verification;
  std::string whole;
  // A callback can only answer go on or stop; the reason for a stop is left here. It stays empty
  // when the stop is due to a completed verification.
  std::optional<KovraError> failure;
  // Tied to whole while that is still empty; bytes gathered later are wiped too, on whichever
  // return ends the call.
  const WipeAtEnd wipe(request, whole);

  auto on_head = [&](const http::ResponseHead& head) {
    status = status_of(head.status);
    // The status counts as well as the type: a 401 labelled as an event stream is gathered as
    // plain text, so that reply_failure can decode its error.
    event_stream =
        status == 200 && media_type(head.headers.get("content-type")) == "text/event-stream";
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    if (!event_stream) {
      // whole never grows past the limit, so the subtraction cannot wrap, whereas adding the two
      // sizes could. With 1,048,000 bytes held, 576 more still fit and 577 end the stream.
      if (chunk.size() > kVerificationReplyLimit - whole.size()) {
        failure = KovraError(ErrorCode::ApiError, "verification response exceeded the size limit");
        return false;
      }
      whole.append(chunk);
      return true;
    }
    // Chunks do not follow event borders: one may finish several events or none. The parser is
    // therefore kept outside the callback and carries its state from chunk to chunk.
    Result<std::vector<streaming::SseEvent>> events = parser.feed(chunk);
    if (!events.ok()) {
      failure = std::move(events).error();
      return false;
    }
    for (const streaming::SseEvent& e : *events) {
      Result<void> step = verification.consume(e);
      if (!step.ok()) {
        failure = std::move(step).error();
        return false;
      }
      // Ends the transfer as soon as the answer is proven, without waiting for the relay to close.
      // Later events of the same chunk are not looked at.
      if (verification.completed()) return false;
    }
    return true;
  };

  Result<http::StreamResult> streamed =
      http_.stream(request, on_head, on_chunk, runtime::cancel_or_current(cancel));
  // The callback's own reason goes first, as it is more exact than what the transport says about a
  // stream that was stopped. A stop after completion leaves failure empty and goes on to the test
  // of streamed.
  if (failure) return fail(*failure);
  if (!streamed.ok()) return fail(network_err(streamed.error()));

  if (event_stream) {
    // Has to precede parser.finish(): after an early stop the rest of the stream was never read,
    // and its missing end is no error.
    if (verification.completed()) return kovra_core::ok();
    // Here the relay closed the stream before a completion was seen. Events that the parser still
    // returns at the end are consumed first, since the completion may be among them;
    // verification.finish() then gives the verdict.
    Result<std::vector<streaming::SseEvent>> rest = parser.finish();
    if (!rest.ok()) return fail(rest.error());
    for (const streaming::SseEvent& e : *rest) {
      if (Result<void> step = verification.consume(e); !step.ok()) return fail(step.error());
    }
    if (Result<void> done = verification.finish(); !done.ok()) return fail(done.error());
    return kovra_core::ok();
  }
  // The relay may answer with one whole body although a stream was asked for. It is then validated
  // as a complete response.
  if (status == 200) {
    if (Result<void> valid = validate_responses_success(whole); !valid.ok()) {
      return fail(valid.error());
    }
    return kovra_core::ok();
  }
  return fail(reply_failure(status, whole, "unexpected verification response"));
}

Result<types::KeyOptions> parse_key_options(std::uint16_t status, std::string_view body) {
  const KovraError unsupported(ErrorCode::ApiError, "个人密钥选项返回了不受支持的协议或作用域");
  const KovraError bad_groups(ErrorCode::ApiError, "个人密钥选项包含无效的分组元数据");

  // Decoded as raw JSON first, so that version and scope can be tested before the typed read. A
  // reply under another schema is thus reported as unsupported and not as a badly formed record.
  Result<std::optional<Json>> data = kovra_core::envelope::parse<std::optional<Json>>(status, body);
  if (!data.ok()) {
    const KovraError& e = data.error();
    // Tells a real account error from a missing endpoint. A 404 whose body decodes to AUTH_FAILED
    // is returned as that error, while a 404 with an empty body means the endpoint is absent,
    // whatever code the envelope derives from it.
    const bool carries_auth =
        e.code() == ErrorCode::AuthFailed || e.code() == ErrorCode::ScopeReconsentRequired;
    const std::string lower = kovra_core::text::ascii_lower(e.message());
    // A bare 404 or 405 carries no error of its own: the endpoint is absent.
    const bool bare = kovra_core::text::is_blank(body);
    // The message is lower-cased for this search, so "Not Accessible" matches too. Any other 403
    // is returned as an error further down.
    if (status == 403 && lower.find("not accessible") != std::string::npos) {
      return types::KeyOptions::deployment_unsupported();
    }
    if ((status == 404 || status == 405) && (bare || !carries_auth)) {
      return types::KeyOptions::deployment_unsupported();
    }
    return std::move(data).error();
  }
  // A successful envelope may still carry no data, so the optional is tested before is_object()
  // looks inside.
  if (status != 200 || !*data || !(*data)->is_object()) return unsupported;
  const Json& object = **data;
  const auto version = object.find("schema_version");
  const auto scope = object.find("scope");
  // The order matters: presence, then type, then value. The iterators must not be read at end(),
  // and a version sent as the text "1" fails on its type.
  if (version == object.end() || !version->is_number_integer() || *version != 1 ||
      scope == object.end() || !scope->is_string() || *scope != "personal_keys") {
    return unsupported;
  }
  Result<types::KeyOptions> options = kovra_core::json::read<types::KeyOptions>(object);
  if (!options.ok()) return kovra_core::envelope::detail::unreadable(status, body);

  // These views point into options->groups, which stays unchanged during the loop. The linear
  // search suits short lists: 50 distinct groups take 1,225 comparisons.
  std::vector<std::string_view> ids;
  for (const types::KeyGroupOption& g : options->groups) {
    const bool repeated = std::find(ids.begin(), ids.end(), g.id) != ids.end();
    // A missing ratio and a ratio of 0 are both accepted. NaN needs the isfinite test, because NaN
    // < 0.0 is false and would let it through.
    const bool bad_ratio = g.ratio && (!std::isfinite(*g.ratio) || *g.ratio < 0.0);
    // One bad group rejects the whole reply. The id is recorded only after this test, so a group
    // is never compared with itself.
    if (kovra_core::text::is_blank(g.id) || repeated || bad_ratio) return bad_groups;
    ids.push_back(g.id);
  }
  return options;
}

}  // namespace kovra_api::client
