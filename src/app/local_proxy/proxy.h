// The local proxy: tools in route mode send their inference requests to
// 127.0.0.1, under a path named after the tool, with the proxy's access
// token. Each request passes a chain of small steps, each its own function
// below so that it can be tested on its own:
//
//   authenticated -> split_path -> route -> permit -> body -> select_stack
//   -> request_protocol -> provider loop { breaker admission -> prepare
//   (conversion, URL, headers) -> exchange (upstream call, pass-through or
//   converted reply) -> breaker outcome -> usage record }
//
// handle() runs the chain and always produces exactly one reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/local_proxy/circuit_breaker.h"
#include "app/local_proxy/upstream_client.h"
#include "app/local_proxy/usage.h"
#include "app/local_proxy/usage_parser.h"
#include "app/sign_in/official_auth.h"
#include "core/error.h"
#include "core/net/http.h"
#include "core/store/provider_records.h"

namespace kovra_app::local_proxy {

using Json = nlohmann::ordered_json;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::http::Headers;
using kovra_core::settings::LocalProvider;
using circuit_breaker::CircuitBreaker;
using circuit_breaker::CircuitBreakerConfig;
using usage::Pricing;
using usage_parser::TokenUsage;

inline constexpr std::uint16_t kDefaultPort = 15721;

struct StackTarget {
  std::string provider;
  std::string model;
  bool operator==(const StackTarget&) const = default;
};

struct Config {
  std::map<std::string, std::map<std::string, StackTarget>> stacks;
  std::uint16_t port = kDefaultPort;
  std::map<std::string, std::vector<std::string>> routes;
  bool fallback_on_http_error = false;
  std::map<std::string, Pricing> prices;
  CircuitBreakerConfig circuit;
  bool operator==(const Config&) const = default;
};

// Every fixed limit of the proxy; tests shrink them.
struct Limits {
  std::size_t max_body_bytes = 8u << 20;
  std::chrono::milliseconds body_read{30'000};
  // Reply headers and each chunk of a streamed reply.
  std::chrono::milliseconds stream_idle{90'000};
  std::chrono::milliseconds connect{15'000};
  // The whole life of a connection; also what a non-streamed upstream call
  // may take, so long generations of a converted request are not cut.
  std::chrono::milliseconds connection_life{1'800'000};
  std::size_t max_connections = 64;
  std::size_t request_permits = 32;
  std::size_t observer_bytes = 4u << 20;
  std::size_t observer_events = 32;
  std::size_t converted_reply_bytes = 16u << 20;
  // Request-head bytes a connection buffers.
  std::size_t header_bytes = 64u << 10;
  // A connection holds one of the few connection slots only while it works:
  // a request's head is complete within `head_read` of the connection's
  // start (or of its first byte, on a kept-alive connection), a kept-alive
  // connection sends its next request within `keep_alive_idle` of the last
  // reply, and what a closing connection still sends is read for `drain` at
  // most.
  std::chrono::milliseconds head_read{5'000};
  std::chrono::milliseconds keep_alive_idle{5'000};
  std::chrono::milliseconds drain{2'000};
  // A write to a client that takes none of its bytes for this long ends the
  // connection (a tool suspended mid-reply): the exchange it waits for is
  // given up and its request permit is free again.
  std::chrono::milliseconds client_write{30'000};
  // Usage rows waiting for the database at most (a row beyond is lost and
  // counted; no request waits for room), and how often, or once how many
  // are over, the oldest rows beyond the kept ones are removed.
  std::size_t usage_queue_rows = 32768;
  std::chrono::milliseconds usage_prune{10'000};
  std::size_t usage_prune_rows = 1000;
  // How long a usage row waits for others to share its transaction.
  std::chrono::milliseconds usage_gather{5};
};

// One prepared provider.
struct Upstream {
  LocalProvider provider;
  std::string secret;
  bool official = false;
};

// Requests forwarded at once; taken without waiting.
class Permits {
 public:
  explicit Permits(std::size_t count) : free_(static_cast<std::ptrdiff_t>(count)) {}
  // Held by a request of the runtime whose permits gave it, which holds
  // them for as long as its requests run.
  class Permit {
   public:
    explicit Permit(Permits* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        give_back();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { give_back(); }

   private:
    void give_back() {
      if (owner_ != nullptr) owner_->free_.fetch_add(1);
      owner_ = nullptr;
    }
    Permits* owner_;
  };
  static std::optional<Permit> try_take(Permits& permits);
  std::ptrdiff_t available() const { return free_.load(); }

 private:
  std::atomic<std::ptrdiff_t> free_;
};

// The prepared, immutable state of a live proxy, shared by every request.
// A newer runtime is installed in `successor` while the listener stays open;
// it shares the permits, so a swap never lets more requests through.
struct Runtime {
  Config config;
  std::string token;
  std::map<std::string, Upstream> upstreams;
  std::map<std::string, std::shared_ptr<CircuitBreaker>> breakers;
  // Handed on to a runtime installed after this one, before it is published,
  // so a swap never lets more requests through at once.
  mutable std::shared_ptr<Permits> permits;
  UpstreamClient upstream_client;
  std::filesystem::path directory;
  // The writer of `directory`'s usage database; handed on with the permits,
  // so that one thread writes it however often the runtime is swapped.
  mutable std::shared_ptr<usage::Writer> usage_writer;
  Limits limits;
  // The application's login epoch and its value when this runtime was
  // prepared: requests to platform-bound providers are refused once it moved.
  std::shared_ptr<const std::atomic<std::uint64_t>> login_epoch;
  std::uint64_t login_epoch_at = 0;
  // The secure store of official accounts' tokens; none refuses them.
  std::shared_ptr<const kovra_core::vault::Vault> vault;
  kovra_app::official_auth::CredentialOptions credentials;

  // The runtime a new request uses: the successor when set, else this one.
  std::shared_ptr<const Runtime> current(std::shared_ptr<const Runtime> self) const;
  // current() for a request whose caller holds `self` until it ends: while
  // no successor is set, `self` without a share of its own, so that
  // requests on other threads change no count they share.
  std::shared_ptr<const Runtime> for_request(const std::shared_ptr<const Runtime>& self) const;
  void install_successor(std::shared_ptr<const Runtime> next) const;
  // Sets `successor`; successor_mutex held for writing.
  void set_successor_locked(std::shared_ptr<const Runtime> next) const;
  // Gives `next` the permits (and the usage writer, for the same folder) of
  // the current runtime; successor_mutex held.
  void hand_over(const std::shared_ptr<const Runtime>& next) const;

  mutable std::shared_mutex successor_mutex;
  mutable std::shared_ptr<const Runtime> successor;
  // Set, with `successor`, once one is installed.
  mutable std::atomic<bool> succeeded{false};
};

// The upstream HTTP client of a runtime: no user agent of its own, no
// redirects, the connect limit, TLS verified against the system's roots.
UpstreamClient make_upstream_client(const Limits& limits, kovra_core::http::ClientOptions options = {});

// A runtime from a configuration and its providers, with fresh breakers.
std::shared_ptr<Runtime> make_runtime(Config config, std::map<std::string, Upstream> upstreams,
                                      std::string token, std::filesystem::path directory,
                                      Limits limits = {},
                                      kovra_core::http::ClientOptions client_options = {});

// ---- Steps of the request chain ----------------------------------------

// A reply built whole.
struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
};

// {"error":{"type":"kovra_proxy_error","message":...}} with that status.
Reply full(int status, std::string_view message);

// The proxy's token in "authorization" ("Bearer "), else "x-api-key", else
// "x-goog-api-key"; never with an "origin" header. Constant-time compare.
bool authenticated(const Headers& headers, std::string_view token);

struct RoutePath {
  std::string_view client;
  std::string_view endpoint;  // "/" + the rest, without the query
};
// The client segment and the endpoint path, as views of `target`; none
// without a "/" after the client.
std::optional<RoutePath> split_path(std::string_view target);

// The protocol of an endpoint path; none when the proxy does not serve it.
std::optional<std::string> request_protocol(std::string_view endpoint);

// False when the client is bound to another protocol.
bool client_speaks(std::string_view client, std::string_view protocol);

// The aggregate-model target of a request, if any.
Result<std::optional<StackTarget>> select_stack(
    const std::map<std::string, std::map<std::string, StackTarget>>& stacks,
    std::string_view client, std::string_view model);

// The protocol a provider speaks.
std::string format(const LocalProvider& provider);

// The upstream URL of an endpoint path for a provider. Plain http only for
// loopback hosts; the model is percent-encoded into a Gemini path.
Result<std::string> endpoint(const LocalProvider& provider, std::string_view path);

// The headers of an upstream request (the provider's key included).
// For an official account, its credential's identity headers too; `body`
// is the upstream body (Copilot's "x-initiator").
Headers upstream_headers(const Headers& client_headers, std::string_view provider_format,
                         std::string_view key,
                         const kovra_app::official_auth::Credential* credential = nullptr,
                         const Json* body = nullptr);

// The same written into `out`, as they go out.
void upstream_fields(HeadFields& out, const Headers& client_headers, std::string_view provider_format,
                     std::string_view key, const kovra_app::official_auth::Credential* credential = nullptr,
                     const Json* body = nullptr);

// The token usage of a whole (not streamed) reply in a protocol.
std::optional<TokenUsage> reply_usage(const Json& body, std::string_view protocol);
// The same of a whole reply's bytes, as the usage tap reads them.
std::optional<TokenUsage> reply_text_usage(std::string_view body, std::string_view protocol);

// The token-usage tap of one reply.
class Observer {
 public:
  // How the reply is read: `text` takes the few members the usage readers
  // look at straight from its bytes and makes them into values only where
  // that reading gives up; `values` always makes them into values. Both
  // give the same usage.
  enum class Reading { text, values };
  Observer(bool stream, std::size_t max_bytes = 4u << 20, std::size_t max_events = 32,
           Reading reading = Reading::text)
      : stream_(stream), reading_(reading), max_bytes_(max_bytes), max_events_(max_events) {}
  void feed(std::string_view chunk);
  std::optional<TokenUsage> usage(std::string_view protocol) const;

 private:
  std::string buffer_;
  // The stream's events kept, as values or as the fields read of them.
  std::vector<Json> events_;
  std::vector<usage_parser::ReplyFields> fields_;
  // The event being read, made at a stream's first event: a whole reply
  // needs none, and an observer is made and moved while the reply's head
  // is read.
  std::optional<usage_parser::ReplyFields> line_;
  bool stream_;
  Reading reading_;
  bool overflowed_ = false;
  // Whether an event kept so far names the reply's id or model (a stream's
  // first names stand for it when its usage event has none).
  bool id_kept_ = false;
  bool model_kept_ = false;
  std::size_t max_bytes_;
  std::size_t max_events_;
};

// ---- The connection side ------------------------------------------------

// What the pipeline needs of the connection that carries a request.
class Connection {
 public:
  virtual ~Connection() = default;
  // The whole request body, at most `limit` bytes; an error when larger,
  // broken or too slow (then with the detail "timed_out": true).
  virtual Result<std::string> read_body(std::size_t limit) = 0;
  // A body read_body() gave, no longer needed: its storage may serve the
  // next body read.
  virtual void recycle(std::string body) { (void)body; }
  // Storage of at least `size` bytes from a body recycled before, for a
  // body the request writes anew (its bytes are not cleared); empty when
  // none is kept.
  virtual std::string spare(std::size_t size) {
    (void)size;
    return {};
  }
  // A streamed reply: its head, then chunks; false when the client is gone.
  virtual bool start(int status, const Headers& headers) = 0;
  virtual bool chunk(std::string_view data) = 0;
  virtual bool finish() = 0;
  // Ends a started reply abnormally: the client sees it truncated.
  virtual void abort() = 0;
  // Until unwatch_client(), `gone` runs (once) if the client is seen to
  // leave, and the connection counts as gone. A connection that cannot
  // watch its client does nothing.
  virtual void watch_client(std::function<void()> gone) { (void)gone; }
  virtual void unwatch_client() {}
};

struct RequestHead {
  std::string method;
  std::string target;
  Headers headers;
  // The fields of the head read before, whose strings' storage the next
  // head read into this one takes.
  std::vector<Headers::Entry> kept;
};

// Runs the chain. A reply that was streamed through `connection` is not
// returned (nullopt); every other ending returns the reply to send. The
// caller holds `runtime` until it returns.
std::optional<Reply> handle(const std::shared_ptr<const Runtime>& runtime, const RequestHead& head,
                            Connection& connection);

}  // namespace kovra_app::local_proxy
