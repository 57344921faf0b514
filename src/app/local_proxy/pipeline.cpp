// The request chain: the checks in order, then one attempt per admitted
// provider until one gives the final reply.
#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <span>
#include <unordered_map>
#include <variant>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/json_ops.h"
#include "app/local_proxy/loop.h"
#include "app/local_proxy/proxy.h"
#include "app/local_proxy/watchdog.h"
#include "core/formats/json_escape.h"
#include "core/runtime/runtime_clock.h"
#include "core/text.h"

namespace kovra_app::local_proxy {
namespace {

namespace http = kovra_core::http;

// The lists of reply fields passed on to this thread's earlier clients,
// with their strings' storage, for the next replies (a task takes its own).
thread_local std::vector<std::vector<Headers::Entry>> kept_lists;

std::vector<Headers::Entry> kept_list() {
  if (kept_lists.empty()) return {};
  auto out = std::move(kept_lists.back());
  kept_lists.pop_back();
  return out;
}

void keep_list(std::vector<Headers::Entry> list) {
  if (kept_lists.size() < 16) kept_lists.push_back(std::move(list));
}

// Cancels an exchange that stays silent for longer than its current limit.
class IdleTimer {
 public:
  explicit IdleTimer(std::chrono::milliseconds first) {
    watch_.deadline = Watchdog::Clock::now() + first;
    watch_.fire = [this] { cancel_.cancel(); };
    Watchdog::instance().add(&watch_);
  }
  ~IdleTimer() { Watchdog::instance().remove(&watch_); }
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  // Activity: the next limit starts now.
  void kick(std::chrono::milliseconds next) { Watchdog::instance().kick(&watch_, next); }
  bool fired() const { return Watchdog::instance().fired(&watch_); }
  ExchangeCancel& cancel() { return cancel_; }

 private:
  ExchangeCancel cancel_;
  Watchdog::Watch watch_;
};

struct Context {
  std::shared_ptr<const Runtime> runtime;
  const RequestHead* head = nullptr;
  Connection* connection = nullptr;
  std::string client;
  // The head's, which outlives the request.
  std::string_view endpoint;
  std::string protocol;
  bool stream = false;
  // The client's body as it came; where the fast reader read it as an
  // object, `object` says where its members stand, and `body` holds its
  // values only once an attempt needs them (a conversion, an official
  // account).
  std::string text;
  std::optional<json_ops::ObjectText> object;
  Json body;
  bool parsed = false;
  std::optional<StackTarget> target;

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    if (connection != nullptr) connection->recycle(std::move(text));
  }

  // The body's values; false when it is not a JSON object.
  bool whole() {
    if (!parsed) {
      body = json_ops::parse(text);
      parsed = true;
    }
    return body.is_object();
  }
};

struct Next {};
struct Streamed {};
using Outcome = std::variant<Reply, Streamed, Next>;

const std::string kBroken = "上游连接中断或超时；结果未确认，未自动重放请求。";

std::string_view canonical_path(std::string_view protocol) {
  if (protocol == "gemini_native") return "/v1beta/models/bridge:generateContent";
  if (protocol == "anthropic") return "/v1/messages";
  if (protocol == "openai_chat") return "/v1/chat/completions";
  return "/v1/responses";
}

bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

void record(const Context& ctx, const Upstream& up, int status, const std::optional<TokenUsage>& usage,
            bool priced, bool complete, std::optional<std::uint64_t> ticket = std::nullopt) {
  std::optional<Pricing> price;
  if (priced) {
    const auto& prices = ctx.runtime->config.prices;
    if (auto it = prices.find(up.provider.id); it != prices.end()) price = it->second;
  }
  // Written by the usage writer after the reply; its failure never changes it.
  ctx.runtime->usage_writer->push(
      usage::entry(ctx.client, up.provider, static_cast<std::uint16_t>(status), usage, price, complete), ticket);
}

// The upstream request of one attempt: body, URL and headers.
struct Prepared {
  http::Request request;
  // Its header fields, written once as they go out.
  HeadFields fields;
  // A body passed on: the pieces sent in place of the request's own body.
  std::optional<std::vector<std::string_view>> pieces;
  std::string provider_format;
  bool same = false;
};

// The upstream URL of a provider's endpoint, remembered by each thread: it
// depends on nothing else, and building and checking it costs a URL parse.
Result<std::string> upstream_url(const LocalProvider& provider, const std::string& provider_format,
                                 const std::string& base_url, std::string_view path,
                                 const std::string& model) {
  thread_local std::unordered_map<std::string, std::string> known;
  // The last one asked for, as most requests of a thread ask for it again.
  thread_local struct {
    std::string format, base_url, path, model, url;
  } last;
  if (!last.url.empty() && last.path == path && last.model == model && last.base_url == base_url &&
      last.format == provider_format) {
    return last.url;
  }
  const auto remember = [&](const std::string& url) {
    last.format = provider_format;
    last.base_url = base_url;
    last.path = path;
    last.model = model;
    last.url = url;
  };
  // The key is built in storage kept from one request to the next.
  thread_local std::string key;
  key.clear();
  key.append(provider_format).append(1, '\n').append(base_url).append(1, '\n').append(path).append(1, '\n').append(model);
  if (const auto it = known.find(key); it != known.end()) {
    remember(it->second);
    return it->second;
  }
  LocalProvider copy = provider;
  copy.model = model;
  copy.base_url = base_url;
  auto url = endpoint(copy, path);
  if (!url) return url;
  if (known.size() >= 64) known.clear();
  known.emplace(key, *url);
  remember(*url);
  return url;
}

// A string's JSON text as the writer writes it; nullopt when it is not UTF-8.
std::optional<std::string> string_text(std::string_view value) {
  std::string text;
  text.reserve(value.size() + 2);
  if (!kovra_core::json_escape::append(text, value, {.utf8_only = true})) return std::nullopt;
  return text;
}

// The client's own text for a provider of its own protocol, with only the
// members the proxy sets written anew (as prepare() sets them in a body read
// whole), as pieces to send one after the other: nothing of the text is
// copied, for the last attempt or any before it. Empty when the model cannot
// be written.
std::optional<std::vector<std::string_view>> passed_on(Context& ctx,
                                                       const std::string& provider_format,
                                                       const std::string& model) {
  if (provider_format == "gemini_native") return std::vector<std::string_view>{ctx.text};
  auto name = string_text(model);
  if (!name) return std::nullopt;
  ctx.object->set("model", std::move(*name));
  if (ctx.stream && provider_format == "openai_chat") ctx.object->set("stream_options", R"({"include_usage":true})");
  return ctx.object->pieces();
}

// Whether an attempt may pass the body on as it came: a provider of the
// request's own protocol (other than an official account's) is among those
// the client's requests may go to.
bool may_pass_on(const Runtime& rt, const std::string& client, const std::vector<std::string>& providers,
                 const std::optional<std::string>& protocol) {
  if (rt.config.stacks.count(client) != 0) return true;
  if (!protocol) return false;
  return std::any_of(providers.begin(), providers.end(), [&](const std::string& id) {
    const auto up = rt.upstreams.find(id);
    return up != rt.upstreams.end() && !up->second.official && format(up->second.provider) == *protocol;
  });
}

// The upstream request of an attempt, into `out`; the reply to send
// instead when there is none. `last`: no other provider follows, so the
// client's body is handed over instead of copied.
std::optional<Reply> prepare(Context& ctx, const Upstream& up, const std::string& model, bool last,
                             Prepared& out) {
  out.provider_format = format(up.provider);
  out.same = out.provider_format == ctx.protocol;
  // Passed on as it came, or read whole.
  const bool pass = out.same && !up.official && ctx.object;
  // A conversion written straight from the client's text where it can be.
  std::optional<std::string> written;
  // Written into the storage of an earlier body where one is free, for the
  // formats written from text (the writer asks for the text's size and a
  // little more).
  if (!out.same && !up.official) {
    const bool from_text = ctx.protocol == convert::kAnthropic && out.provider_format == convert::kOpenaiChat;
    written = convert::request_text(ctx.protocol, out.provider_format, ctx.text, model, ctx.object.has_value(),
                                    from_text ? ctx.connection->spare(ctx.text.size() + 256) : std::string());
  }
  if (!pass && !written && !ctx.whole()) return full(400, "请求必须是 JSON 对象。");
  Json body;
  // The endpoint's, which outlives the request.
  std::string_view path;
  if (out.same) {
    if (!pass) body = last ? std::move(ctx.body) : ctx.body;
    path = ctx.endpoint;
  } else {
    if (ends_with(ctx.endpoint, "count_tokens") || ends_with(ctx.endpoint, ":countTokens") ||
        ends_with(ctx.endpoint, "/compact")) {
      return full(400, "计数和压缩端点需要相同协议的服务商。");
    }
    if (!written) {
      auto converted =
          convert::request(ctx.protocol, out.provider_format, last ? std::move(ctx.body) : ctx.body, model);
      if (!converted) return full(400, converted.error().message());
      body = std::move(*converted);
    }
    path = canonical_path(out.provider_format);
  }
  std::optional<official_auth::Credential> credential;
  if (up.official) {
    if (up.provider.id.starts_with("official-codex-") &&
        !(out.same && ctx.stream && ctx.endpoint == "/v1/responses")) {
      return full(400,
                  "ChatGPT 会员目前仅支持原生 Responses 流式端点，请选择 Codex 原生请求或其他 API 服务商。");
    }
    if (!ctx.runtime->vault) return full(500, "官方账户保管库不可用。");
    // The secure store, and a refresh of the token when it is due, may
    // block: on a loop, on a thread of their own.
    std::optional<Result<official_auth::Credential>> got;
    loop::offload([&] {
      got.emplace(official_auth::credential(*ctx.runtime->vault, up.provider.id, ctx.runtime->credentials));
    });
    if (!*got) return full(502, got->error().message());
    credential = std::move(*got).value();
  }
  auto url = upstream_url(up.provider, out.provider_format, credential ? credential->base_url : up.provider.base_url,
                          path, model);
  if (!url) return full(400, url.error().message());
  if (out.same && out.provider_format == "gemini_native" && ctx.stream) *url += "?alt=sse";
  std::optional<std::string> text;
  if (pass) {
    out.pieces = passed_on(ctx, out.provider_format, model);
    if (out.pieces) text.emplace();
  } else if (written) {
    text = std::move(written);
  } else {
    if (out.provider_format != "gemini_native") body["model"] = model;
    if (out.same && ctx.stream && out.provider_format == "openai_chat") {
      body["stream_options"] = Json{{"include_usage", true}};
    }
    if (credential && credential->kind == "codex") {
      body["store"] = false;
      if (!body.contains("instructions")) body["instructions"] = "";
    }
    if (auto written = json_ops::compact(body)) text = std::move(*written);
  }
  if (!text) return full(400, "请求必须是 JSON 对象。");
  // Its headers are all upstream_fields()'.
  out.request.method = "POST";
  out.request.url = std::move(*url);
  out.request.body = std::move(*text);
  if (credential) {
    upstream_fields(out.fields, ctx.head->headers, out.provider_format, credential->token.view(), &*credential,
                    &body);
  } else {
    upstream_fields(out.fields, ctx.head->headers, out.provider_format, up.secret);
  }
  return std::nullopt;
}

bool failure_status(int status) { return status == 429 || status >= 500; }

Outcome attempt(Context& ctx, const Upstream& up, const std::string& model,
                circuit_breaker::Probe& probe, std::size_t index, std::size_t count) {
  // Written in place: nothing of it is moved.
  Prepared p;
  if (auto reply = prepare(ctx, up, model, index + 1 == count, p)) return std::move(*reply);
  const Limits& limits = ctx.runtime->limits;
  const bool more = index + 1 < count;
  // Only a streamed call of the client's own protocol waits for its reply
  // headers under the stream limit; a whole reply may take as long as the
  // connection may live.
  IdleTimer timer(p.same && ctx.stream ? limits.stream_idle : limits.connection_life);
  p.request.timeout = limits.connection_life;
  p.request.max_body_bytes = std::numeric_limits<std::size_t>::max() / 2;

  int status = 0;
  bool headed = false, fallback = false, client_gone = false, cross_error = false, too_large = false;
  // Made once the reply's head tells how it is read.
  std::optional<Observer> observer;
  const auto seen = [&]() -> std::optional<TokenUsage> {
    if (observer) return observer->usage(p.provider_format);
    return Observer(false, limits.observer_bytes, limits.observer_events).usage(p.provider_format);
  };
  std::string whole;
  // While the upstream is waited for, nothing may be written to the client
  // (a whole reply goes out at its end): a client that leaves meanwhile
  // ends the upstream call at once instead of at the reply's end.
  std::atomic<bool> left{false};
  ctx.connection->watch_client([&] {
    left = true;
    timer.cancel().cancel();
  });
  struct Unwatch {
    Connection& connection;
    ~Unwatch() { connection.unwatch_client(); }
  } unwatch{*ctx.connection};

  const auto on_head = [&](const http::ResponseHead& h) {
    timer.kick(limits.stream_idle);
    headed = true;
    status = h.status;
    if ((status == 429 || status == 502 || status == 503 || status == 504) &&
        ctx.runtime->config.fallback_on_http_error && more) {
      fallback = true;
      return false;
    }
    if (!p.same) {
      if (status < 200 || status > 299) {
        cross_error = true;
        return false;
      }
      if (auto length = h.headers.get("content-length")) {
        try {
          if (std::stoull(std::string(*length)) > limits.converted_reply_bytes) too_large = true;
        } catch (...) {
        }
        if (too_large) return false;
      }
      return true;
    }
    // The first of each of the reply's fields passed on, found in one pass.
    static constexpr std::string_view kPassed[] = {"content-type", "retry-after", "x-request-id", "request-id"};
    std::optional<std::string_view> found[std::size(kPassed)];
    for (const auto& [name, value] : h.headers.entries()) {
      for (std::size_t i = 0; i < std::size(kPassed); ++i) {
        if (!found[i] && kovra_core::text::ascii_iequals(name, kPassed[i])) found[i] = value;
      }
    }
    // Written into the strings of an earlier reply's list.
    std::vector<Headers::Entry> passed = kept_list();
    std::size_t count = 0;
    for (std::size_t i = 0; i < std::size(kPassed); ++i) {
      if (!found[i]) continue;
      if (count < passed.size()) {
        passed[count].first.assign(kPassed[i]);
        passed[count].second.assign(*found[i]);
      } else {
        passed.emplace_back(std::string(kPassed[i]), std::string(*found[i]));
      }
      ++count;
    }
    passed.resize(count);
    Headers out(std::move(passed));
    const auto& type = found[0];
    observer.emplace(type && type->find("text/event-stream") != std::string_view::npos, limits.observer_bytes,
                     limits.observer_events);
    const bool started = ctx.connection->start(status, out);
    keep_list(out.take_entries());
    if (!started) {
      client_gone = true;
      return false;
    }
    return true;
  };
  const auto on_chunk = [&](std::string_view data) {
    timer.kick(limits.stream_idle);
    if (!p.same) {
      if (whole.size() + data.size() > limits.converted_reply_bytes) {
        too_large = true;
        return false;
      }
      whole.append(data);
      return true;
    }
    observer->feed(data);
    if (!ctx.connection->chunk(data)) {
      client_gone = true;
      return false;
    }
    return true;
  };
  const std::string_view body = p.request.body;
  const auto pieces = p.pieces ? std::span<const std::string_view>(*p.pieces) : std::span(&body, 1);
  // Handed over by reference: no copy of the callbacks' state is made.
  auto result = ctx.runtime->upstream_client.stream(p.request, p.fields, pieces, std::ref(on_head),
                                                    std::ref(on_chunk), &timer.cancel());
  p.fields.clear();
  // What was sent is no longer needed: its storage serves a later body.
  ctx.connection->recycle(std::move(p.request.body));

  if (left) {
    // The provider did nothing wrong: no breaker outcome. The row is
    // incomplete, with what had come of the reply; there is no reply to send.
    std::optional<TokenUsage> usage;
    if (headed && p.same) usage = seen();
    record(ctx, up, headed ? status : 502, usage, false, false);
    return Streamed{};
  }

  if (!headed) {
    probe.failure();
    record(ctx, up, 502, std::nullopt, false, false);
    bool no_connection = false;
    if (!result && !timer.fired()) {
      const auto kind = http::failure_of(result.error()).value_or(http::Failure::Other);
      no_connection = kind == http::Failure::Connect || kind == http::Failure::Resolve;
    }
    if (no_connection && more) return Next{};
    return full(502, kBroken);
  }
  if (fallback) {
    probe.failure();
    record(ctx, up, status, std::nullopt, false, false);
    return Next{};
  }
  if (p.same) {
    if (client_gone) {
      // No breaker outcome: the provider did nothing wrong.
      record(ctx, up, status, seen(), false, false);
      return Streamed{};
    }
    if (!result) {
      probe.failure();
      record(ctx, up, status, seen(), false, false);
      ctx.connection->abort();
      return Streamed{};
    }
    if (failure_status(status)) {
      probe.failure();
    } else if (status >= 400) {
      probe.neutral();
    } else {
      probe.success();
    }
    // The reply ends before its usage is read and its row made: the client
    // waits for neither. A flush meanwhile waits for the row.
    const auto ticket = ctx.runtime->usage_writer->expect();
    // A reply whose end did not go out did not reach the client whole.
    const bool delivered = ctx.connection->finish();
    record(ctx, up, status, seen(), true, delivered, ticket);
    return Streamed{};
  }
  if (cross_error) {
    if (failure_status(status)) {
      probe.failure();
    } else {
      probe.neutral();
    }
    record(ctx, up, status, std::nullopt, false, true);
    return full(status, "跨协议上游返回错误，请检查服务商配置与额度。");
  }
  // A reply that cannot be read whole or turned into the tool's protocol is
  // answered 502, and its row still says what the provider was asked and
  // answered: the status, any usage read, no price, not delivered.
  const auto unread = [&](std::string message, std::optional<TokenUsage> usage = std::nullopt) {
    record(ctx, up, status, usage, false, false);
    return full(502, std::move(message));
  };
  if (too_large) {
    probe.failure();
    return unread("跨协议响应超过 16 MiB。");
  }
  if (!result) {
    probe.failure();
    return unread(timer.fired() ? "跨协议响应读取超时。" : "跨协议响应读取中断。");
  }
  // Written straight from the reply's text where it can be; its usage read
  // as the tap reads a whole reply, once the reply is known to convert.
  if (!ctx.stream) {
    std::optional<TokenUsage> usage;
    auto written = convert::response_text(ctx.protocol, p.provider_format, whole, model,
                                          [&]() -> std::optional<std::uint32_t> {
                                            if (whole.size() > limits.observer_bytes) return std::nullopt;
                                            usage = reply_text_usage(whole, p.provider_format);
                                            if (!usage) return std::nullopt;
                                            return usage->cache_write_1h_tokens;
                                          });
    if (written) {
      probe.success();
      record(ctx, up, status, usage, true, true);
      Reply out;
      out.status = 200;
      out.headers.add("content-type", "application/json");
      out.body = std::move(*written);
      return out;
    }
  }
  auto reply = json_ops::parse(whole);
  if (reply.is_discarded()) return unread("上游跨协议响应不是 JSON。");
  // Read from the reply parsed once; a reply beyond what the usage tap
  // keeps has none, as through the tap.
  const auto usage = whole.size() <= limits.observer_bytes ? reply_usage(reply, p.provider_format)
                                                           : std::optional<TokenUsage>();
  auto converted = convert::response(ctx.protocol, p.provider_format, std::move(reply), model);
  if (!converted) return unread(converted.error().message(), usage);
  if (usage && ctx.protocol == "anthropic" && converted->contains("usage") &&
      (*converted)["usage"].is_object()) {
    (*converted)["usage"]["cache_creation"] =
        Json{{"ephemeral_1h_input_tokens", usage->cache_write_1h_tokens}};
  }
  std::string bytes;
  if (ctx.stream) {
    auto events = convert::sse(ctx.protocol, *converted);
    if (!events) return unread(events.error().message(), usage);
    bytes = std::move(*events);
  } else {
    auto text = json_ops::compact(*converted);
    if (!text) return unread("转换响应序列化失败。", usage);
    bytes = std::move(*text);
  }
  probe.success();
  record(ctx, up, status, usage, true, true);
  Reply out;
  out.status = 200;
  out.headers.add("content-type", ctx.stream ? "text/event-stream" : "application/json");
  out.body = std::move(bytes);
  return out;
}

}  // namespace

std::shared_ptr<const Runtime> Runtime::current(std::shared_ptr<const Runtime> self) const {
  std::shared_lock lock(successor_mutex);
  return successor ? successor : std::move(self);
}

std::shared_ptr<const Runtime> Runtime::for_request(const std::shared_ptr<const Runtime>& self) const {
  if (!succeeded.load(std::memory_order_acquire)) {
    return std::shared_ptr<const Runtime>(std::shared_ptr<const Runtime>(), self.get());
  }
  return current(self);
}

void Runtime::install_successor(std::shared_ptr<const Runtime> next) const {
  std::unique_lock lock(successor_mutex);
  hand_over(next);
  set_successor_locked(std::move(next));
}

void Runtime::set_successor_locked(std::shared_ptr<const Runtime> next) const {
  successor = std::move(next);
  succeeded.store(true, std::memory_order_release);
}

void Runtime::hand_over(const std::shared_ptr<const Runtime>& next) const {
  const Runtime& from = successor ? *successor : *this;
  next->permits = from.permits;
  if (next->directory == from.directory) next->usage_writer = from.usage_writer;
}

UpstreamClient make_upstream_client(const Limits& limits, http::ClientOptions options) {
  options.user_agent.clear();
  options.follow_redirects = false;
  options.connect_timeout = limits.connect;
  options.timeout = limits.connection_life;
  return UpstreamClient(std::move(options));
}

std::shared_ptr<Runtime> make_runtime(Config config, std::map<std::string, Upstream> upstreams,
                                      std::string token, std::filesystem::path directory,
                                      Limits limits, http::ClientOptions client_options) {
  auto rt = std::make_shared<Runtime>();
  for (const auto& [client, providers] : config.routes) {
    for (const auto& id : providers) {
      if (!rt->breakers.count(id)) rt->breakers[id] = std::make_shared<CircuitBreaker>(config.circuit);
    }
  }
  rt->config = std::move(config);
  rt->upstreams = std::move(upstreams);
  rt->token = std::move(token);
  rt->directory = std::move(directory);
  usage::Writer::Options writing;
  writing.queue_rows = limits.usage_queue_rows;
  writing.prune_every = limits.usage_prune;
  writing.prune_rows = limits.usage_prune_rows;
  writing.gather = limits.usage_gather;
  rt->usage_writer = std::make_shared<usage::Writer>(rt->directory, std::move(writing));
  rt->permits = std::make_shared<Permits>(limits.request_permits);
  rt->upstream_client = make_upstream_client(limits, std::move(client_options));
  rt->limits = limits;
  return rt;
}

std::optional<Reply> handle(const std::shared_ptr<const Runtime>& given, const RequestHead& head,
                            Connection& connection) {
  Context ctx;
  ctx.runtime = given->for_request(given);
  ctx.head = &head;
  ctx.connection = &connection;
  const Runtime& rt = *ctx.runtime;
  if (!authenticated(head.headers, rt.token)) return full(401, "本地代理访问令牌无效。");
  if (head.method != "POST") return full(405, "本地代理仅接受推理 POST 请求。");
  auto path = split_path(head.target);
  if (!path) return full(404, "未知客户端路由。");
  ctx.client = path->client;
  ctx.endpoint = path->endpoint;
  const auto route = rt.config.routes.find(ctx.client);
  if (route == rt.config.routes.end()) return full(404, "客户端路由未配置。");
  auto permit = Permits::try_take(*rt.permits);
  if (!permit) return full(429, "本地代理并发已满，请稍后重试。");
  auto body = connection.read_body(rt.limits.max_body_bytes);
  if (!body) {
    if (const auto* late = body.error().param("timed_out"); late != nullptr && *late == true) {
      return full(408, "请求体读取超时。");
    }
    return full(413, "请求过大或读取失败。");
  }
  ctx.text = std::move(*body);
  // Where its members stand when it may be passed on or converted from its
  // text; a body that every attempt converts through values is read whole
  // at once.
  const auto protocol = request_protocol(ctx.endpoint);
  if (may_pass_on(rt, ctx.client, route->second, protocol) || protocol == convert::kAnthropic) {
    ctx.object = json_ops::ObjectText::read(ctx.text);
  }
  std::string model;
  if (ctx.object) {
    if (const auto text = ctx.object->member("model")) {
      // The member was checked as it was read: a string without escapes
      // is its text between the quotes.
      if (text->size() >= 2 && text->front() == '"' && text->find('\\') == std::string_view::npos) {
        model.assign(text->substr(1, text->size() - 2));
      } else if (const Json name = json_ops::parse(*text); name.is_string()) {
        model = name.get<std::string>();
      }
    }
    ctx.stream = ctx.object->member("stream") == std::string_view("true");
  } else {
    if (!ctx.whole()) return full(400, "请求必须是 JSON 对象。");
    if (auto it = ctx.body.find("model"); it != ctx.body.end() && it->is_string()) model = *it;
    const auto stream = ctx.body.find("stream");
    ctx.stream = stream != ctx.body.end() && stream->is_boolean() && stream->get<bool>();
  }
  auto target = select_stack(rt.config.stacks, ctx.client, model);
  if (!target) return full(400, target.error().message());
  ctx.target = std::move(*target);
  const std::vector<std::string> single = ctx.target ? std::vector<std::string>{ctx.target->provider}
                                                     : std::vector<std::string>{};
  const std::vector<std::string>& providers = ctx.target ? single : route->second;
  ctx.stream = ctx.stream || ctx.endpoint.find(":streamGenerateContent") != std::string_view::npos;
  if (!protocol) return full(404, "代理端点不受支持。");
  ctx.protocol = *protocol;
  if (!client_speaks(ctx.client, ctx.protocol)) return full(400, "客户端与请求协议不匹配。");

  for (std::size_t i = 0; i < providers.size(); ++i) {
    const auto up = rt.upstreams.find(providers[i]);
    if (up == rt.upstreams.end()) continue;
    if (up->second.provider.platform && rt.login_epoch && rt.login_epoch->load() != rt.login_epoch_at) {
      return full(401, "平台账户授权已变化，请重新应用接入配置。");
    }
    const std::string& attempt_model = ctx.target ? ctx.target->model : up->second.provider.model;
    // A stack's target has a breaker of its own for this request.
    std::optional<CircuitBreaker> own;
    CircuitBreaker* breaker = nullptr;
    if (ctx.target) {
      breaker = &own.emplace(rt.config.circuit);
    } else if (auto b = rt.breakers.find(providers[i]); b != rt.breakers.end()) {
      breaker = b->second.get();
    } else {
      continue;
    }
    const auto admission = breaker->allow_request();
    if (!admission.admitted) continue;
    circuit_breaker::Probe probe(breaker, admission.holds_permit);
    auto outcome = attempt(ctx, up->second, attempt_model, probe, i, providers.size());
    if (auto* reply = std::get_if<Reply>(&outcome)) return std::move(*reply);
    if (std::holds_alternative<Streamed>(outcome)) return std::nullopt;
  }
  return full(503, "该路由的服务商均在熔断或不可用状态。");
}

}  // namespace kovra_app::local_proxy
