// The real proxy on 127.0.0.1 in front of fake upstreams on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/proxy.h"
#include "app/local_proxy/server.h"
#include "core/net/http.h"
#include "support/gate.h"
#include "support/http_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace kovra_app::local_proxy {
namespace {

namespace fs = std::filesystem;
namespace http = kovra_core::http;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;

const std::string kToken(64, 'c');

constexpr const char* kChatSse =
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}],\"usage\":null}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}],"
    "\"usage\":null}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":9}}\n\n"
    "data: [DONE]\n\n";

constexpr const char* kChatJson =
    R"({"id":"c2","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":7,"completion_tokens":9,"total_tokens":16}})";

HttpReply chat_reply(const HttpRequest& req) {
  HttpReply reply;
  const auto body = nlohmann::json::parse(req.body);
  if (body.value("stream", false)) {
    reply.headers = {{"content-type", "text/event-stream"}};
    reply.chunks = {{{}, std::string(kChatSse).substr(0, 60)}, {{}, std::string(kChatSse).substr(60)}};
  } else {
    reply.headers = {{"content-type", "application/json"}};
    reply.body = kChatJson;
  }
  return reply;
}

// chat_reply with a fresh reply id each time: a usage row per reply.
kovra_test::HttpServer::Handler fresh_ids() {
  auto n = std::make_shared<std::atomic<int>>(0);
  return [n](const HttpRequest& req) {
    auto reply = chat_reply(req);
    reply.body.replace(reply.body.find("\"c2\""), 4, "\"r" + std::to_string((*n)++) + "\"");
    return reply;
  };
}

HttpReply status_reply(int status) {
  HttpReply reply;
  reply.status = status;
  reply.headers = {{"content-type", "application/json"}};
  reply.body = R"({"error":"busy"})";
  return reply;
}

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A plain client socket, closed with its owner.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A blocking connection to 127.0.0.1:`port` whose reads give up after `wait`.
Fd dial(std::uint16_t port, std::chrono::milliseconds wait = 10s) {
  Fd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(out.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(out.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return Fd();
  return out;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What the peer sends until it ends the connection (closed or reset); none
// when it still holds it once the socket's read limit is up.
std::optional<std::string> read_to_end(int fd) {
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return got;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

// How often `part` stands in `text`.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Reads until `end` has come `times` times (or the connection ends).
std::string read_until(int fd, std::string_view end, std::size_t times = 1) {
  std::string got;
  char buffer[4096];
  while (occurrences(got, end) < times) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether the proxy ends every one of these connections by `deadline`.
bool all_ended(const std::vector<Fd>& fds, SteadyClock::time_point deadline) {
  std::vector<bool> ended(fds.size(), false);
  std::size_t left = fds.size();
  while (left > 0 && SteadyClock::now() < deadline) {
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!ended[i]) {
        polled.push_back({fds[i].fd, POLLIN, 0});
        which.push_back(i);
      }
    }
    if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents == 0) continue;
      char sink[4096];
      const ssize_t n = ::recv(polled[k].fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ended[which[k]] = true;
        --left;
      }
    }
  }
  return left == 0;
}

// Client threads that run until end() or the storm's own end.
struct Storm {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  ~Storm() { end(); }
  void end() {
    stop = true;
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

// An upstream that takes one request, sends `prefix` of its reply, then
// holds the connection until the proxy ends it or ten seconds pass.
class HoldingUpstream {
 public:
  explicit HoldingUpstream(std::string prefix) : prefix_(std::move(prefix)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  bool wait_request(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, within, [&] { return requested_; });
  }
  // Whether the proxy ended the upstream connection (before the ten seconds).
  bool cut() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ended_; });
    return cut_;
  }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    Fd fd;
    if (::poll(&p, 1, 10'000) == 1) fd = Fd(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    bool cut = false;
    if (fd.fd >= 0) {
      timeval tv{10, 0};
      ::setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      auto got = read_until(fd.fd, "\r\n\r\n");
      const auto at = got.find("Content-Length: ");
      const auto length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
      char buffer[4096];
      while (got.size() < got.find("\r\n\r\n") + 4 + length) {
        const ssize_t n = ::recv(fd.fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requested_ = true;
      }
      cv_.notify_all();
      send_all(fd.fd, prefix_);
      cut = read_to_end(fd.fd).has_value();
    }
    std::lock_guard lock(mutex_);
    requested_ = true;
    ended_ = true;
    cut_ = cut;
    cv_.notify_all();
  }

  std::string prefix_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool requested_ = false;
  bool ended_ = false;
  bool cut_ = false;
};

std::string request_text(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nx-api-key: " + kToken + "\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

class ProxyServerTest : public ::testing::Test {
 protected:
  LocalProvider provider(const std::string& id, const std::string& base, const std::string& format = "openai_chat") {
    LocalProvider p;
    p.id = id;
    p.agent = "opencode";
    p.api_format = format;
    p.base_url = base;
    p.model = "model-" + id;
    return p;
  }

  std::shared_ptr<Runtime> runtime(Config config, const std::vector<LocalProvider>& providers) {
    std::map<std::string, Upstream> ups;
    for (const auto& p : providers) ups[p.id] = Upstream{p, "secret-" + p.id, false};
    http::ClientOptions options;
    options.use_system_proxy = false;
    return make_runtime(std::move(config), std::move(ups), kToken, dir_.path(), limits_, options);
  }

  void start(Config config, const std::vector<LocalProvider>& providers, Server::Options options = {}) {
    auto server = Server::start(runtime(std::move(config), providers), 0, std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  // One provider "p1" on `upstream` serving each of `clients`.
  // Starts with `config` and the "opencode" route to one provider, p1, on
  // `upstream`, which keeps the last body sent to it in `seen`.
  void start_recording(HttpServer& upstream, std::string& seen, Config config = {}) {
    upstream.on("POST", "/v1/chat/completions", [&seen](const HttpRequest& req) {
      seen = req.body;
      return chat_reply(req);
    });
    config.routes["opencode"] = {"p1"};
    start(config, {provider("p1", upstream.url("/v1"))});
  }

  void start_routed(const HttpServer& upstream, std::initializer_list<const char*> clients = {"opencode"},
                    Server::Options options = {}) {
    Config config;
    for (const char* client : clients) config.routes[client] = {"p1"};
    start(config, {provider("p1", upstream.url("/v1"))}, std::move(options));
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  http::Response post(const std::string& path, const std::string& body, http::Headers extra = {}) {
    auto req = http::Request::post(url(path), body);
    req.headers.add("authorization", "Bearer " + kToken);
    for (const auto& [k, v] : extra.entries()) req.headers.set(k, v);
    auto res = client_.send(req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : http::Response{};
  }

  // Rows of usage.sqlite, read with the sqlite3 program once the rows of
  // the requests answered so far are written.
  std::string rows(const std::string& columns = "provider,status,input,output,nano_usd,complete") {
    if (server_) server_->current()->usage_writer->flush();
    auto r = kovra_test::run_process({"/usr/bin/sqlite3", (dir_.path() / "usage.sqlite").string(),
                                      "SELECT " + columns + " FROM requests ORDER BY time,rowid"});
    return r.out;
  }

  static std::string message(const http::Response& res) {
    return nlohmann::json::parse(res.body)["error"]["message"];
  }

  kovra_test::TempDir dir_;
  Limits limits_;
  http::Client client_{[] {
    http::ClientOptions o;
    o.use_system_proxy = false;
    return o;
  }()};
  std::unique_ptr<Server> server_;
};

TEST_F(ProxyServerTest, PassesAStreamThroughAndRecordsItsUsage) {
  HttpServer upstream;
  HttpRequest seen;
  upstream.on("POST", "/v1/chat/completions", [&](const HttpRequest& req) {
    seen = req;
    return chat_reply(req);
  });
  Config config;
  config.routes["opencode"] = {"p1"};
  config.prices["p1"] = {1'000'000, 2'000'000, 0, 0};
  start(config, {provider("p1", upstream.url("/v1"))});

  auto res = post("/opencode/v1/chat/completions",
                  R"({"model":"x","stream":true,"stream_options":{"other":1},"messages":[]})",
                  {{"origin-ish", "no"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kChatSse);
  EXPECT_EQ(res.headers.get("content-type"), "text/event-stream");
  const auto sent = nlohmann::json::parse(seen.body);
  EXPECT_EQ(sent["model"], "model-p1");
  EXPECT_EQ(sent["stream_options"], nlohmann::json({{"include_usage", true}}));
  EXPECT_EQ(seen.header("authorization"), "Bearer secret-p1");
  EXPECT_EQ(seen.header("user-agent"), std::nullopt);
  // 7 input at $1/M and 9 output at $2/M: 7000 + 18000 nano-dollars.
  EXPECT_EQ(rows(), "p1|200|7|9|25000|1\n");

  // Non-streamed, the same path.
  res = post("/opencode/v1/chat/completions", R"({"model":"x","messages":[]})");
  EXPECT_EQ(res.body, kChatJson);
}

// An event stream's head and events reach the client before the proxy waits
// for the upstream's next piece, however long that takes.
TEST_F(ProxyServerTest, AStreamsPiecesLeaveBeforeTheNextWait) {
  HttpServer upstream;
  const std::string first = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n";
  const std::string rest = "data: [DONE]\n\n";
  upstream.on("POST", "/v1/chat/completions", [&](const HttpRequest&) {
    HttpReply reply;
    reply.headers = {{"content-type", "text/event-stream"}};
    reply.chunks = {{{}, first}, {std::chrono::milliseconds(3000), rest}};
    return reply;
  });
  start_routed(upstream);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), server_->port()});
  const std::string body = R"({"model":"m","stream":true,"messages":[]})";
  const std::string request = "POST /opencode/v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              kToken + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto sent = std::chrono::steady_clock::now();
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string got;
  boost::system::error_code ec;
  while (!ec && got.find(first) == std::string::npos) {
    char piece[4096];
    got.append(piece, socket.read_some(boost::asio::buffer(piece), ec));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2500));
  EXPECT_EQ(got.find("HTTP/1.1 200"), 0u) << got;
  EXPECT_NE(got.find(first), std::string::npos) << got;
  EXPECT_EQ(got.find("[DONE]"), std::string::npos) << got;
  while (!ec && got.find("0\r\n\r\n") == std::string::npos) {
    char piece[4096];
    got.append(piece, socket.read_some(boost::asio::buffer(piece), ec));
  }
  EXPECT_NE(got.find(rest), std::string::npos) << got;
}

// A body for a provider of the client's own protocol is the client's text
// with the model (and a chat stream's usage option) set; a body naming a
// member twice is written anew, with one of each.
TEST_F(ProxyServerTest, APassedOnBodyKeepsTheClientsTextButForTheMembersSet) {
  HttpServer upstream;
  std::string seen;
  start_recording(upstream, seen);
  const struct {
    const char* sent;
    const char* expected;
  } cases[] = {
      {R"({ "model": "x", "n": 1.50, "messages": [ {"role":"user","content":"caf\u00e9"} ] })",
       R"({ "model": "model-p1", "n": 1.50, "messages": [ {"role":"user","content":"caf\u00e9"} ] })"},
      {R"({"messages":[],"stream":true})",
       R"({"messages":[],"stream":true,"model":"model-p1","stream_options":{"include_usage":true}})"},
      {R"({"model":"a","messages":[],"model":"b"})", R"({"model":"model-p1","messages":[]})"},
  };
  for (const auto& c : cases) {
    const auto res = post("/opencode/v1/chat/completions", c.sent);
    EXPECT_EQ(res.status, 200) << c.sent;
    EXPECT_EQ(seen, c.expected);
  }
}

// What reaches the upstream: the fields the proxy sets and the few of the
// client's it passes on, in one order, the proxy's own token never among
// them.
TEST_F(ProxyServerTest, UpstreamRequestsCarryTheProxysFieldsInOrder) {
  HttpServer upstream;
  std::vector<std::pair<std::string, std::string>> seen;
  std::size_t length = 0;
  const auto record = [&](const HttpRequest& req) {
    seen = req.headers;
    length = req.body.size();
    HttpReply reply;
    reply.headers = {{"content-type", "application/json"}};
    reply.body = kChatJson;
    return reply;
  };
  upstream.on("POST", "/v1/chat/completions", record);
  upstream.on("POST", "/v1/messages", record);
  Config config;
  config.routes["opencode"] = {"chat"};
  config.routes["claude"] = {"messages"};
  const std::string host = upstream.url("").substr(std::string("http://").size());
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields json = {{"Host", host}, {"content-type", "application/json"}};
  const auto with = [&](Fields more) {
    Fields out = json;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const struct {
    const char* name;
    std::string path;
    std::string extra;
    Fields want;
  } cases[] = {
      {"chat, with the client's accept and beta", "/opencode/v1/chat/completions",
       "Accept: text/event-stream\r\nOpenAI-Beta: v2\r\nCookie: c\r\nUser-Agent: tool/1\r\n",
       with({{"accept", "text/event-stream"}, {"openai-beta", "v2"}, {"authorization", "Bearer secret-chat"}})},
      {"chat, with nothing of the client's", "/opencode/v1/chat/completions", "",
       with({{"authorization", "Bearer secret-chat"}, {"accept", "*/*"}})},
      {"messages, the version set", "/claude/v1/messages", "anthropic-beta: b1\r\n",
       with({{"anthropic-beta", "b1"},
             {"x-api-key", "secret-messages"},
             {"anthropic-version", "2023-06-01"},
             {"accept", "*/*"}})},
      {"messages, the client's version", "/claude/v1/messages", "Anthropic-Version: 2024-01-01\r\n",
       with({{"anthropic-version", "2024-01-01"}, {"x-api-key", "secret-messages"}, {"accept", "*/*"}})},
  };
  for (const bool general : {false, true}) {
    SCOPED_TRACE(general ? "general client" : "own client");
    std::map<std::string, Upstream> ups;
    ups["chat"] = Upstream{provider("chat", upstream.url("/v1")), "secret-chat", false};
    ups["messages"] = Upstream{provider("messages", upstream.url("/v1"), "anthropic"), "secret-messages", false};
    http::ClientOptions options;
    options.use_system_proxy = false;
    // Pinned addresses take the general client, which frames the message
    // its own way: only the proxy's fields are compared.
    if (general) options.pinned_hosts = {{"127.0.0.1", upstream.port(), {"127.0.0.1"}}};
    server_.reset();
    auto server = Server::start(make_runtime(config, std::move(ups), kToken, dir_.path(), limits_, options), 0);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    for (const auto& c : cases) {
      seen.clear();
      const auto fd = dial(server_->port());
      send_all(fd.fd, request_text(c.path, R"({"model":"m","max_tokens":8,"messages":[]})", c.extra));
      const auto reply = read_until(fd.fd, "0\r\n\r\n");
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << ": " << reply;
      auto want = c.want;
      want.emplace_back("Content-Length", std::to_string(length));
      if (general) {
        const auto framing = [](const auto& field) { return field.first == "Host" || field.first == "Content-Length"; };
        std::erase_if(want, framing);
        std::erase_if(seen, framing);
      }
      EXPECT_EQ(seen, want) << c.name;
    }
  }
}

// The model a client names is read with its escapes, and the one the proxy
// sets is written as the JSON writer writes it, whatever its characters.
TEST_F(ProxyServerTest, ModelNamesAreReadAndWrittenWithTheirEscapes) {
  HttpServer upstream;
  std::string seen;
  Config config;
  config.stacks["opencode"]["kovra/x"] = {"p1", "plain-model.v1"};
  config.stacks["opencode"]["kovra/q"] = {"p1", "say \"hi\"\\ café\x7f"};
  config.stacks["opencode"]["kovra/é"] = {"p1", "tab\there"};
  start_recording(upstream, seen, config);
  const struct {
    const char* sent;
    const char* expected;
  } cases[] = {
      {R"({"model":"kovra/x","messages":[]})", R"({"model":"plain-model.v1","messages":[]})"},
      {R"({"model":"kovra\/x","messages":[]})", R"({"model":"plain-model.v1","messages":[]})"},
      {R"({"model":"kovra\u002fq","messages":[]})", "{\"model\":\"say \\\"hi\\\"\\\\ café\x7f\",\"messages\":[]}"},
      {R"({"model":"kovra/\u00e9","messages":[]})", R"({"model":"tab\there","messages":[]})"},
      {R"({"model":"kovra/é","messages":[]})", R"({"model":"tab\there","messages":[]})"},
  };
  for (const auto& c : cases) {
    const auto res = post("/opencode/v1/chat/completions", c.sent);
    EXPECT_EQ(res.status, 200) << c.sent << " " << res.body;
    EXPECT_EQ(seen, c.expected) << c.sent;
  }
}

// A body is read into the storage of an earlier one of its loop where one
// is large enough: whatever the sizes one after the other, and however many
// are in flight at once, each reaches the provider as it was sent, nothing
// of another left in it.
TEST_F(ProxyServerTest, BodiesInTheStorageOfEarlierOnesArriveAsSent) {
  HttpServer upstream;
  std::mutex mutex;
  std::multiset<std::string> seen;
  upstream.on("POST", "/v1/chat/completions", [&](const HttpRequest& req) {
    {
      std::lock_guard lock(mutex);
      seen.insert(req.body);
    }
    auto reply = chat_reply(req);
    // Long enough that the requests sent at once are all in flight.
    reply.delay = std::chrono::milliseconds(100);
    return reply;
  });
  Server::Options serving;
  serving.loops = 1;
  start_routed(upstream, {"opencode"}, serving);
  const auto body = [](std::size_t size, char fill) {
    return R"({"model":"model-p1","messages":[{"role":"user","content":")" + std::string(size, fill) + R"("}]})";
  };
  std::multiset<std::string> sent;
  // Longer, shorter, then longer again than the storage kept.
  for (const auto& [size, fill] : {std::pair{300000, 'a'}, {200, 'b'}, {70000, 'c'}, {400000, 'd'}}) {
    sent.insert(body(size, fill));
    EXPECT_EQ(post("/opencode/v1/chat/completions", body(size, fill)).status, 200);
  }
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    const std::string text = body(static_cast<std::size_t>(5000 + 40000 * (i % 3)), static_cast<char>('k' + i));
    sent.insert(text);
    clients.emplace_back([this, text] {
      http::ClientOptions direct;
      direct.use_system_proxy = false;
      http::Client client(direct);
      auto req = http::Request::post(url("/opencode/v1/chat/completions"), text);
      req.headers.add("authorization", "Bearer " + kToken);
      const auto res = client.send(req);
      EXPECT_TRUE(res && res->status == 200);
    });
  }
  for (auto& c : clients) c.join();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(seen == sent);
}

TEST_F(ProxyServerTest, EveryAnsweredRequestHasItsRowOnceTheServerStops) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", fresh_ids());
  start_routed(upstream);
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (post("/opencode/v1/chat/completions", R"({"model":"x","messages":[]})").status == 200) ++ok;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), 200);
  server_->stop();
  server_.reset();
  EXPECT_EQ(rows("COUNT(*),COUNT(DISTINCT id),SUM(input),MIN(complete)"), "200|200|1400|1\n");
}

TEST_F(ProxyServerTest, ConvertsForAProviderOfAnotherProtocol) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", chat_reply);
  start_routed(upstream, {"claude"});
  const std::string body =
      R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":"Hi"}]})";
  auto res = post("/claude/v1/messages", body);
  ASSERT_EQ(res.status, 200) << res.body;
  const auto reply = nlohmann::json::parse(res.body);
  EXPECT_EQ(reply["type"], "message");
  EXPECT_EQ(reply["content"][0]["text"], "Hello");

  auto streamed = post("/claude/v1/messages", body.substr(0, body.size() - 1) + R"(,"stream":true})");
  EXPECT_EQ(streamed.headers.get("content-type"), "text/event-stream");
  EXPECT_NE(streamed.body.find("event: message_stop"), std::string::npos);
  // Both replies carry the id "c2": one row.
  EXPECT_EQ(rows("status,input,output,complete"), "200|7|9|1\n");

  // Count-tokens needs a provider of the same protocol.
  res = post("/claude/v1/messages/count_tokens", body);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(message(res), "计数和压缩端点需要相同协议的服务商。");
}

// A reply of another protocol that cannot be read whole or turned into the
// tool's is answered 502, and the call still has its row: the provider's
// status and whatever usage could be read, not delivered.
TEST_F(ProxyServerTest, AnUnreadableConvertedReplyStillHasItsRow) {
  const struct {
    const char* what;
    std::string body;
    std::optional<std::uint64_t> announced;  // length, beyond the body
    const char* message;
    const char* row;
  } cases[] = {
      {"cut short", R"({"id":"c3",)", 400, "跨协议响应读取中断。", "200|||0\n"},
      {"declared beyond 16 MiB", "{}", 17u << 20, "跨协议响应超过 16 MiB。", "200|||0\n"},
      {"not JSON", "<html>", std::nullopt, "上游跨协议响应不是 JSON。", "200|||0\n"},
      {"refused by the conversion", R"({"id":"c4","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":9}})",
       std::nullopt, nullptr, "200|7|9|0\n"},
  };
  std::string want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpServer upstream;
    upstream.on("POST", "/v1/chat/completions", [&](const HttpRequest&) {
      HttpReply reply;
      reply.headers = {{"content-type", "application/json"}};
      reply.body = c.body;
      reply.announced_length = c.announced;
      return reply;
    });
    start_routed(upstream, {"claude"});
    const auto res = post("/claude/v1/messages",
                          R"({"model":"claude-x","max_tokens":8,"messages":[{"role":"user","content":"Hi"}]})");
    EXPECT_EQ(res.status, 502) << res.body;
    if (c.message) {
      EXPECT_EQ(message(res), c.message);
    }
    EXPECT_EQ(rows("status,input,output,complete"), want += c.row);
    server_.reset();
  }
}

// A request written anew for the provider is written into the storage of
// an earlier body where one is free: whatever the sizes one after the other,
// each reaches the provider as its own conversion, nothing of another left.
TEST_F(ProxyServerTest, ConvertedBodiesInTheStorageOfEarlierOnesArriveWhole) {
  HttpServer upstream;
  std::vector<std::string> seen;
  upstream.on("POST", "/v1/chat/completions", [&](const HttpRequest& req) {
    seen.push_back(req.body);
    HttpReply reply;
    reply.headers = {{"content-type", "application/json"}};
    reply.body = kChatJson;
    return reply;
  });
  Server::Options one_loop;
  one_loop.loops = 1;
  start_routed(upstream, {"claude"}, one_loop);
  std::vector<std::string> sent;
  for (const std::size_t pad : {3000, 10, 40000, 500, 0, 3000}) {
    sent.push_back(R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":")" +
                   std::string(pad, 'a') + R"("}]})");
    const auto res = post("/claude/v1/messages", sent.back());
    ASSERT_EQ(res.status, 200) << res.body;
  }
  ASSERT_EQ(seen.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto want = convert::request_text(convert::kAnthropic, convert::kOpenaiChat, sent[i], "model-p1");
    ASSERT_TRUE(want);
    EXPECT_EQ(seen[i], *want) << i;
  }
}

TEST_F(ProxyServerTest, FallsBackOnlyWhenNothingReachedTheProvider) {
  HttpServer good;
  good.on("POST", "/v1/chat/completions", chat_reply);
  HttpServer busy;
  busy.on("POST", "/v1/chat/completions", [](const HttpRequest&) { return status_reply(503); });
  const auto dead = "http://127.0.0.1:" + std::to_string(kovra_test::closed_port()) + "/v1";
  const std::string body = R"({"model":"x","messages":[]})";
  Config config;
  config.routes["opencode"] = {"dead", "busy", "good"};
  start(config, {provider("dead", dead), provider("busy", busy.url("/v1")), provider("good", good.url("/v1"))});

  // A refused connection moves on; the 503 is final without the flag.
  auto res = post("/opencode/v1/chat/completions", body);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, R"({"error":"busy"})");
  EXPECT_EQ(good.count("/v1/chat/completions"), 0u);

  config.fallback_on_http_error = true;
  server_->install(runtime(config, {provider("dead", dead), provider("busy", busy.url("/v1")),
                                    provider("good", good.url("/v1"))}));
  res = post("/opencode/v1/chat/completions", body);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(good.count("/v1/chat/completions"), 1u);
  EXPECT_EQ(rows("provider,status,complete"),
            "dead|502|0\nbusy|503|1\ndead|502|0\nbusy|503|0\ngood|200|1\n");

  // A connection failure on the last provider is the answer.
  Config last;
  last.routes["opencode"] = {"dead"};
  server_->install(runtime(last, {provider("dead", dead)}));
  res = post("/opencode/v1/chat/completions", body);
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(message(res), "上游连接中断或超时；结果未确认，未自动重放请求。");
}

TEST_F(ProxyServerTest, FourFailuresOpenTheBreaker) {
  HttpServer failing;
  failing.on("POST", "/v1/chat/completions", [](const HttpRequest&) { return status_reply(500); });
  start_routed(failing);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(post("/opencode/v1/chat/completions", "{}").status, 500);
  }
  auto res = post("/opencode/v1/chat/completions", "{}");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(message(res), "该路由的服务商均在熔断或不可用状态。");
  EXPECT_EQ(failing.count("/v1/chat/completions"), 4u);
  EXPECT_EQ(server_->current()->breakers.at("p1")->get_stats().state,
            circuit_breaker::CircuitState::Open);

  // An aggregate model uses a breaker of its own and is still admitted.
  Config config;
  config.routes["opencode"] = {"p1"};
  config.stacks["opencode"]["kovra/x"] = {"p1", "m"};
  auto rt = runtime(config, {provider("p1", failing.url("/v1"))});
  rt->breakers = server_->current()->breakers;
  server_->install(rt);
  EXPECT_EQ(post("/opencode/v1/chat/completions", R"({"model":"kovra/x"})").status, 500);
}

TEST_F(ProxyServerTest, RefusesBadRequestsInOrder) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", chat_reply);
  start_routed(upstream, {"opencode", "codex"});
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    http::Headers headers;
    int status;
    const char* message;
  } cases[] = {
      {"POST", "/opencode/v1/chat/completions", "{}", {{"origin", "https://evil.example"}}, 401,
       "本地代理访问令牌无效。"},
      {"POST", "/opencode/v1/chat/completions", "{}", {{"authorization", "bearer " + kToken}}, 401,
       "本地代理访问令牌无效。"},
      {"GET", "/codex/v1/models", "", {}, 405, "本地代理仅接受推理 POST 请求。"},
      {"POST", "/codex?x=1", "{}", {}, 404, "未知客户端路由。"},
      {"POST", "/gemini/v1beta/models/x:generateContent", "{}", {}, 404, "客户端路由未配置。"},
      {"POST", "/opencode/v1/chat/completions", "[1]", {}, 400, "请求必须是 JSON 对象。"},
      {"POST", "/codex/", "{}", {}, 404, "代理端点不受支持。"},
      {"POST", "/codex/v1/chat/completions", "{}", {}, 400, "客户端与请求协议不匹配。"},
      {"POST", "//opencode/v1/chat/completions", "{\"model\":\"kovra/x\"}", {}, 400,
       "此模型只适用于聚合模式，请重新选择模型。"},
  };
  for (const auto& c : cases) {
    auto req = http::Request::make(c.method, url(c.path));
    req.body = c.body;
    req.headers.add("authorization", "Bearer " + kToken);
    for (const auto& [k, v] : c.headers.entries()) req.headers.set(k, v);
    auto res = client_.send(req);
    ASSERT_TRUE(res) << c.path << " " << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(message(*res), c.message) << c.path;
  }
  EXPECT_EQ(upstream.count("/v1/chat/completions"), 0u);
  EXPECT_EQ(rows(), "");
}

// A request refused before its body was read keeps its connection when the
// whole body came with it; one whose body has not all arrived ends it.
TEST_F(ProxyServerTest, ARefusalWithItsBodyInHandKeepsTheConnection) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", chat_reply);
  start_routed(upstream);
  const auto request = [](const std::string& token, const std::string& body, std::size_t length) {
    return "POST /opencode/v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body;
  };
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const struct {
    const char* name;
    std::string first;
    std::vector<int> statuses;  // of the replies the connection carries
  } cases[] = {
      {"body in hand", request("wrong", body, body.size()) + request(kToken, body, body.size()), {401, 200}},
      {"body still coming", request("wrong", body.substr(0, 10), body.size()), {401}},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), server_->port()});
    boost::asio::write(socket, boost::asio::buffer(c.first));
    std::string got;
    boost::system::error_code ec;
    while (!ec) {
      char piece[4096];
      const std::size_t n = socket.read_some(boost::asio::buffer(piece), ec);
      got.append(piece, n);
      if (c.statuses.size() == 2 && got.find("\"Hello\"") != std::string::npos) break;
    }
    std::vector<int> statuses;
    for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
      statuses.push_back(std::stoi(got.substr(at + 9, 3)));
    }
    EXPECT_EQ(statuses, c.statuses) << c.name << "\n" << got;
    if (c.statuses.size() == 1) {
      EXPECT_EQ(ec, boost::asio::error::eof) << c.name;
    }
  }
}

TEST_F(ProxyServerTest, BodyLimitIsEightMebibytes) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", [](const HttpRequest& req) {
    HttpReply r;
    r.body = std::to_string(req.body.size());
    return r;
  });
  start_routed(upstream);
  const std::string head = R"({"model":"model-p1","pad":")";
  std::string body = head + std::string((8u << 20) - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 8u << 20);
  EXPECT_EQ(post("/opencode/v1/chat/completions", body).status, 200);
  body.insert(head.size(), "x");
  auto res = post("/opencode/v1/chat/completions", body);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(message(res), "请求过大或读取失败。");
}

// A body that stops arriving is refused once its time is up, and its
// request permit is free again for the next request.
TEST_F(ProxyServerTest, StalledUploadIsRefusedWhenItsTimeIsUp) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", chat_reply);
  limits_.body_read = std::chrono::milliseconds(200);
  limits_.request_permits = 1;
  start_routed(upstream);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), server_->port()});
  // Without the limit the read below gives up after 20 s instead of hanging.
  timeval tv{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request = "POST /opencode/v1/chat/completions HTTP/1.1\r\nHost: x\r\nx-api-key: " + kToken +
                              "\r\nContent-Length: 40\r\n\r\n{\"model\":";
  boost::asio::write(socket, boost::asio::buffer(request));
  // Plain recv: its time limit ends the wait (Asio's blocking read would
  // wait on past it).
  std::string got;
  char buffer[4096];
  while (got.find("}}") == std::string::npos) {
    const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 408", 0), 0u) << got;
  EXPECT_NE(got.find("请求体读取超时。"), std::string::npos) << got;
  EXPECT_EQ(post("/opencode/v1/chat/completions", R"({"model":"m"})").status, 200);
}

// Bytes that came together with earlier ones are read at once, without a
// wait for more: requests sent back to back beyond one read are all
// answered, and a body sent with its head after "Expect: 100-continue" is
// read, not waited for until its time is up.
TEST_F(ProxyServerTest, BytesAlreadyThereAreReadWithoutWaiting) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", chat_reply);
  start_routed(upstream);
  const auto body = [](std::size_t pad) {
    return R"({"model":"x","messages":[],"pad":")" + std::string(pad, 'a') + R"("})";
  };
  const struct {
    const char* what;
    std::string sent;
    std::size_t replies;
  } cases[] = {
      {"24 requests in one write, more than one read takes",
       [&] {
         std::string all;
         for (int i = 0; i < 24; ++i)
           all += request_text("/opencode/v1/chat/completions", body(4096));
         return all;
       }(),
       24},
      {"a body after Expect: 100-continue, in the same write",
       request_text("/opencode/v1/chat/completions", body(4096), "Expect: 100-continue\r\n"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Beyond the head and keep-alive limits (5 s) a stall shows.
    const auto fd = dial(server_->port(), 3s);
    // The proxy waits for the first bytes, which then come in one write.
    std::this_thread::sleep_for(100ms);
    const auto start = SteadyClock::now();
    send_all(fd.fd, c.sent);
    const std::string got = read_until(fd.fd, kChatJson, c.replies);
    EXPECT_EQ(occurrences(got, kChatJson), c.replies) << got.substr(0, 300);
    EXPECT_EQ(got.find("HTTP/1.1 413"), std::string::npos);
    EXPECT_LT(SteadyClock::now() - start, 3s);
  }
}

// On a kept connection whose client sends heads of one length, a body comes
// with its head straight into its own storage. Whatever follows reaches the
// upstream whole and in order: a longer or a shorter head, a body too small
// to read ahead, a chunked one, requests sent back to back, a request
// answered without its body read.
TEST_F(ProxyServerTest, BodiesReadWithTheirHeadsReachTheUpstreamWhole) {
  HttpServer upstream;
  std::mutex mutex;
  std::vector<std::string> seen;
  upstream.on("POST", "/v1/chat/completions", [&](const HttpRequest& req) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(nlohmann::json::parse(req.body).value("pad", ""));
    }
    return chat_reply(req);
  });
  start_routed(upstream);
  // A pad of `size` bytes that tells one request's body from another's.
  int made = 0;
  std::vector<std::string> pads;
  const auto body = [&](std::size_t size) {
    std::string pad = "<" + std::to_string(++made) + ">";
    while (pad.size() < size) pad += static_cast<char>('a' + (pad.size() * 7 + made) % 26);
    pads.push_back(pad);
    return R"({"model":"x","messages":[],"pad":")" + pad + R"("})";
  };
  const auto chunked = [&](std::size_t size) {
    const auto text = body(size);
    std::ostringstream out;
    out << "POST /opencode/v1/chat/completions HTTP/1.1\r\nHost: x\r\nx-api-key: " << kToken
        << "\r\ntransfer-encoding: chunked\r\n\r\n"
        << std::hex << 100 << "\r\n" << text.substr(0, 100) << "\r\n"
        << (text.size() - 100) << "\r\n" << text.substr(100) << "\r\n0\r\n\r\n";
    return out.str();
  };
  const auto post = [&](std::size_t size, const std::string& extra = "") {
    return request_text("/opencode/v1/chat/completions", body(size), extra);
  };
  const struct {
    const char* what;
    std::string sent;
    std::size_t replies;
  } steps[] = {
      {"a first body", post(8000), 1},
      {"a head of the same length", post(8000), 1},
      {"and again", post(20000), 1},
      {"a longer head", post(8000, "x-more: 1234567\r\n"), 1},
      {"a shorter head", post(8000), 1},
      {"a chunked body", chunked(8000), 1},
      {"a body after the chunked one", post(8000), 1},
      {"a body too small to read ahead", post(300), 1},
      {"one after it", post(8000), 1},
      {"two shorter ones back to back", post(7000) + post(7000), 2},
      {"a body larger than the first read", post(40000), 1},
      {"one after it", post(40000), 1},
  };
  const auto fd = dial(server_->port());
  std::size_t want = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    send_all(fd.fd, step.sent);
    // Every reply's last chunk, however the reads cut them.
    const std::string got = read_until(fd.fd, "0\r\n\r\n", step.replies);
    EXPECT_EQ(occurrences(got, "0\r\n\r\n"), step.replies) << got.substr(0, 200);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
    want += step.replies;
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), want);
  }
  // Refused before its body is read, with a head as long as the last: the
  // connection goes on after it.
  send_all(fd.fd, post(8000));
  EXPECT_TRUE(read_until(fd.fd, "0\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  send_all(fd.fd, request_text("/xxxxxxxx/v1/chat/completions", body(8000)));
  pads.pop_back();
  const auto refused = read_until(fd.fd, "客户端路由未配置。\"}}");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 404")) << refused.substr(0, 200);
  send_all(fd.fd, post(8000));
  const auto after = read_until(fd.fd, "0\r\n\r\n");
  EXPECT_TRUE(after.starts_with("HTTP/1.1 200 OK\r\n")) << refused << "\n----\n" << after;
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, pads);
}

// Every request head gets the answer its framing calls for: a head the
// parser refuses (malformed, beyond the head limit, contradictory lengths)
// ends the connection unanswered; a refusal or a reply otherwise keeps it
// as the head's version and Connection field say. Each case is followed by
// a probe request that shows whether the connection was kept.
TEST_F(ProxyServerTest, RequestHeadsGetTheAnswerTheirFramingCallsFor) {
  HttpServer upstream;
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  upstream.on("POST", "/v1/chat/completions", [&](const HttpRequest& req) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(req.body);
    return chat_reply(req);
  });
  limits_.max_body_bytes = 4096;
  // A kept connection ends soon after its last reply.
  limits_.keep_alive_idle = 100ms;
  limits_.drain = 100ms;
  start_routed(upstream);
  const std::string body = R"({"model":"m","messages":[]})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string token = "x-api-key: " + kToken + "\r\n";
  const std::string post = "POST /opencode/v1/chat/completions HTTP/1.1\r\nHost: x\r\n";
  const std::string post10 = "POST /opencode/v1/chat/completions HTTP/1.0\r\nHost: x\r\n";
  // Answered 405 without a body; kept alive.
  const std::string probe = "GET /opencode/v1/models HTTP/1.1\r\nHost: x\r\n" + token + "Content-Length: 0\r\n\r\n";
  // A head of exactly `size` bytes (the head limit is 64 KiB), padded with
  // fields of `field` bytes each and one that takes up the rest.
  const auto head_of = [&](std::size_t size, std::size_t field) {
    std::string head = post + token + length;
    std::size_t n = 0;
    while (head.size() + field + 2 + 8 <= size) {
      std::string one = "f" + std::to_string(n++) + ":";
      one.resize(field - 2, 'v');
      EXPECT_NE(one.back(), ':');
      head += one + "\r\n";
    }
    std::string last = "pad:";
    last.resize(size - head.size() - 4, 'p');
    return head + last + "\r\n\r\n";
  };
  const std::string chunked = "1a\r\n" + body.substr(0, 26) + "\r\n" + "1;ext=\"a b\"\r\n" + body.substr(26) +
                              "\r\n0\r\nx-trailer: 1\r\n\r\n";
  ASSERT_EQ(body.size(), 27u);
  const std::string want = R"({"model":"model-p1","messages":[]})";
  const struct {
    const char* name;
    std::string sent;
    // Once the replies so far hold `wait_for`, `then` is sent.
    std::string wait_for;
    std::string then;
    // Each reply's status, "c" after it when it says "Connection: close".
    const char* replies;
    // The body the upstream got, when it got one.
    std::string upstream_body;
  } cases[] = {
      {"a plain request", post + token + length + "\r\n" + body + probe, "", "", "200 405", want},
      {"names in any case, values' spaces trimmed",
       post + "X-API-KEY: \t " + kToken + " \t\r\n" + length + "\r\n" + body + probe, "", "", "200 405", want},
      {"the first of two token fields counts",
       post + "x-api-key: wrong\r\n" + token + length + "\r\n" + body + probe, "", "", "401 405", ""},
      {"a token with a byte beyond ASCII",
       post + "x-api-key: " + kToken + "\xff\r\n" + length + "\r\n" + body + probe, "", "", "401 405", ""},
      {"no token, the body in hand", post + length + "\r\n" + body + probe, "", "", "401 405", ""},
      {"no token, the body still coming", post + length + "\r\n" + body.substr(0, 5), "", "", "401c", ""},
      {"an unknown method", "BREW /opencode/v1/chat/completions HTTP/1.1\r\n" + token + length + "\r\n" + body + probe,
       "", "", "405 405", ""},
      {"a method in lower case",
       "post /opencode/v1/chat/completions HTTP/1.1\r\n" + token + length + "\r\n" + body + probe, "", "", "405 405",
       ""},
      {"an absolute target", "POST http://127.0.0.1/opencode/v1/chat/completions HTTP/1.1\r\n" + token + length +
                                 "\r\n" + body + probe,
       "", "", "404 405", ""},
      {"no body at all", post + token + "\r\n" + probe, "", "", "400 405", ""},
      {"HTTP/1.0 asking to be kept", post10 + "Connection: keep-alive\r\n" + token + length + "\r\n" + body + probe, "",
       "", "200 405", want},
      {"HTTP/1.0", post10 + token + length + "\r\n" + body + probe, "", "", "200", want},
      {"HTTP/1.0 refused", post10 + length + "\r\n" + body + probe, "", "", "401c", ""},
      {"Connection: close", post + "Connection: close\r\n" + token + length + "\r\n" + body + probe, "", "", "200",
       want},
      {"close in a list", post + "Connection: foo, Close\r\n" + token + "\r\n" + probe, "", "", "400c", ""},
      {"the first Connection field counts",
       post + "Connection: keep-alive\r\nConnection: close\r\n" + token + "\r\n" + probe, "", "", "400 405", ""},
      {"Expect: 100-continue, the body after leave", post + "Expect: 100-continue\r\n" + token + length + "\r\n",
       "100 Continue\r\n\r\n", body + probe, "100 200 405", want},
      {"Expect: 100-continue in another case, the body with the head",
       post + "expect: 100-Continue\r\n" + token + length + "\r\n" + body + probe, "", "", "200 405", want},
      {"Expect: 100-continue refused: no leave", post + "Expect: 100-continue\r\n" + length + "\r\n", "", "", "401c",
       ""},
      {"another expectation", post + "Expect: later\r\n" + token + length + "\r\n" + body + probe, "", "", "200 405",
       want},
      {"a chunked body with extensions and trailers",
       post + token + "Transfer-Encoding: chunked\r\n\r\n" + chunked + probe, "", "", "200 405", want},
      {"chunked, Expect: 100-continue",
       post + token + "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n", "100 Continue\r\n\r\n",
       chunked + probe, "100 200 405", want},
      {"a broken chunk size", post + token + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + body + "\r\n0\r\n\r\n" + probe,
       "", "", "413c", ""},
      {"a chunked body beyond the limit",
       post + token + "Transfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(4097, ' ') + "\r\n0\r\n\r\n" + probe,
       "", "", "413c", ""},
      {"a length beyond the limit", post + token + "Content-Length: 4097\r\n\r\n" + body + probe, "", "", "413c", ""},
      {"a length and chunked", post + token + length + "Transfer-Encoding: chunked\r\n\r\n" + chunked + probe, "", "",
       "", ""},
      // No body, and what follows is no request.
      {"a coding other than chunked last", post + token + "Transfer-Encoding: chunked, gzip\r\n\r\n" + body + probe,
       "", "", "400", ""},
      {"two equal lengths", post + token + length + length + "\r\n" + body + probe, "", "", "200 405", want},
      {"two lengths that differ", post + token + length + "Content-Length: 5\r\n\r\n" + body + probe, "", "", "", ""},
      {"a length that is no number", post + token + "Content-Length: 2x\r\n\r\n" + body + probe, "", "", "", ""},
      {"a malformed request line", "GARBAGE\r\n\r\n" + probe, "", "", "", ""},
      {"no version", "POST /opencode/v1/chat/completions\r\n" + token + "\r\n" + probe, "", "", "", ""},
      {"a field without a colon", post + token + "broken\r\n" + length + "\r\n" + body + probe, "", "", "", ""},
      {"a space before the colon", post + token + "x-bad : 1\r\n" + length + "\r\n" + body + probe, "", "", "", ""},
      {"a control byte in a value", post + token + "x-bad: a\x01z\r\n" + length + "\r\n" + body + probe, "", "", "",
       ""},
      {"a continued field", post + token + "x-folded: a\r\n b\r\n" + length + "\r\n" + body + probe, "", "", "200 405",
       want},
      {"bare line feeds", "POST /opencode/v1/chat/completions HTTP/1.1\n" + token.substr(0, token.size() - 2) + "\n" +
                              length.substr(0, length.size() - 2) + "\n\n" + body + probe,
       "", "", "", ""},
      {"a head of exactly the limit", head_of(64u << 10, 40) + body + probe, "", "", "200 405", want},
      {"a head of one field of exactly the limit", head_of(64u << 10, 1u << 20) + body + probe, "", "", "200 405",
       want},
      {"a head of one field beyond the limit", head_of((64u << 10) + 1024, 1u << 20) + body + probe, "", "", "", ""},
      {"five thousand fields", head_of(64u << 10, 12) + body + probe, "", "", "200 405", want},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(seen_mutex);
      seen.clear();
    }
    const auto fd = dial(server_->port(), 5s);
    send_all(fd.fd, c.sent);
    std::string got;
    char buffer[4096];
    bool then_sent = c.wait_for.empty();
    for (;;) {
      if (!then_sent && got.find(c.wait_for) != std::string::npos) {
        send_all(fd.fd, c.then);
        then_sent = true;
      }
      const ssize_t n = ::recv(fd.fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    std::string replies;
    for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
      if (at != 0 && got.compare(at - 2, 2, "\r\n") != 0 && got.compare(at - 1, 1, "}") != 0) continue;
      const auto end = got.find("\r\n\r\n", at);
      if (!replies.empty()) replies += " ";
      replies += got.substr(at + 9, 3);
      if (got.substr(at, end - at).find("\r\nConnection: close\r\n") != std::string::npos) replies += "c";
    }
    EXPECT_EQ(replies, c.replies) << got.substr(0, 600);
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen.empty() ? "" : seen.front(), c.upstream_body);
  }
}

TEST_F(ProxyServerTest, CurlEdgeRequests) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", chat_reply);
  start_routed(upstream);
  const auto data = (dir_.path() / "body.json").string();
  kovra_test::write_file(data, R"({"model":"x","messages":[]})");
  // A chunked upload that waits for 100 Continue.
  auto r = kovra_test::run_process(
      {"/usr/bin/curl", "-sS", "--noproxy", "*", "-H", "Transfer-Encoding: chunked", "-H",
       "Expect: 100-continue", "-H", "x-api-key: " + kToken, "--data-binary", "@" + data,
       url("/opencode/v1/chat/completions")});
  EXPECT_EQ(r.out, kChatJson) << r.err;
}

TEST_F(ProxyServerTest, ClientLeavingMidStreamLeavesOneIncompleteRowAndNoOutcome) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", [](const HttpRequest&) {
    HttpReply reply;
    reply.headers = {{"content-type", "text/event-stream"}};
    reply.chunks = {{{}, "data: {\"choices\":[]}\n\n"},
                    {std::chrono::milliseconds(300), "data: {\"choices\":[]}\n\n"},
                    {std::chrono::milliseconds(300), "data: {\"choices\":[]}\n\n"}};
    return reply;
  });
  start_routed(upstream);
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::address_v4::loopback(), server_->port()});
    const std::string body = R"({"stream":true})";
    const std::string req = "POST /opencode/v1/chat/completions HTTP/1.1\r\nHost: x\r\nx-api-key: " + kToken +
                            "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::asio::write(s, boost::asio::buffer(req));
    char buf[64];
    s.read_some(boost::asio::buffer(buf));  // the head and first chunk have begun
  }
  for (int i = 0; i < 500 && rows("complete").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(rows("status,complete"), "200|0\n");
  EXPECT_EQ(server_->current()->breakers.at("p1")->get_stats().total_requests, 0u);
}

TEST_F(ProxyServerTest, ConnectionBeyondTheLimitIsClosedAtOnce) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", chat_reply);
  limits_.max_connections = 2;
  start_routed(upstream);
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::address_v4::loopback(), server_->port());
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
    held.back()->connect(at);
  }
  boost::asio::ip::tcp::socket third(io);
  third.connect(at);
  char byte;
  boost::system::error_code ec;
  third.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  held.clear();  // once one ends, the next is served
  http::Response res;
  for (int i = 0; i < 100; ++i) {
    auto req = http::Request::post(url("/opencode/v1/chat/completions"), "{}");
    req.headers.add("x-api-key", kToken);
    auto r = client_.send(req);
    if (r && r->status == 200) {
      res = *r;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(res.status, 200);
}

TEST_F(ProxyServerTest, SwapKeepsAnOpenKeepAliveConnection) {
  HttpServer first, second;
  first.on("POST", "/v1/chat/completions", chat_reply);
  second.on("POST", "/v1/chat/completions", chat_reply);
  Config config;
  config.routes["opencode"] = {"a"};
  start(config, {provider("a", first.url("/v1"))});
  EXPECT_EQ(post("/opencode/v1/chat/completions", "{}").status, 200);
  Config next;
  next.routes["opencode"] = {"b"};
  server_->install(runtime(next, {provider("b", second.url("/v1"))}));
  auto res = post("/opencode/v1/chat/completions", "{}");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.timing.connection_reused);
  EXPECT_EQ(second.count("/v1/chat/completions"), 1u);
}

TEST_F(ProxyServerTest, TransientAcceptErrorsDoNotStopTheProxy) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", chat_reply);
  // Asked again by the threads that go back to accepting, up to the server's
  // stop after this body.
  auto faults = std::make_shared<std::atomic<int>>(0);
  Server::Options options;
  options.accept_fault = [faults]() -> std::error_code {
    const int n = (*faults)++;
    if (n == 0) return {EMFILE, std::system_category()};
    if (n == 1) return {ECONNABORTED, std::system_category()};
    return {};
  };
  start_routed(upstream, {"opencode"}, options);
  EXPECT_EQ(post("/opencode/v1/chat/completions", "{}").status, 200);
  EXPECT_TRUE(server_->accepting());
}

// One loop thread serves every connection here: a request whose upstream
// has not answered yet holds up no other request, whether it waits on the
// proxy's own client (its task parked on the socket) or on the general
// client (which blocks, on a thread of its own).
TEST_F(ProxyServerTest, AWaitingUpstreamHoldsUpNoOtherRequestOnItsLoop) {
  for (const bool general : {false, true}) {
    SCOPED_TRACE(general ? "general client" : "own client");
    std::optional<HttpServer> slow(std::in_place);
    HttpServer fast;
    slow->on("POST", "/v1/chat/completions", [](const HttpRequest& req) {
      auto reply = chat_reply(req);
      reply.delay = std::chrono::seconds(10);
      return reply;
    });
    fast.on("POST", "/v1/chat/completions", chat_reply);
    Config config;
    config.routes["opencode"] = {"slow"};
    config.routes["other"] = {"fast"};
    std::map<std::string, Upstream> ups;
    ups["slow"] = Upstream{provider("slow", slow->url("/v1")), "secret", false};
    ups["fast"] = Upstream{provider("fast", fast.url("/v1")), "secret", false};
    http::ClientOptions options;
    options.use_system_proxy = false;
    if (general) {
      // Pinned addresses take the general client.
      options.pinned_hosts = {{"127.0.0.1", slow->port(), {"127.0.0.1"}}, {"127.0.0.1", fast.port(), {"127.0.0.1"}}};
    }
    Server::Options serving;
    serving.loops = 1;
    auto server = Server::start(make_runtime(config, std::move(ups), kToken, dir_.path(), limits_, options), 0,
                                serving);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);

    std::atomic<bool> waiting_done{false};
    std::thread waiting([&] {
      http::ClientOptions direct;
      direct.use_system_proxy = false;
      http::Client client(direct);
      auto req = http::Request::post(url("/opencode/v1/chat/completions"), "{}");
      req.headers.add("authorization", "Bearer " + kToken);
      (void)client.send(req);
      waiting_done = true;
    });
    for (int i = 0; i < 500 && slow->count("/v1/chat/completions") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(slow->count("/v1/chat/completions"), 1u);
    EXPECT_EQ(post("/other/v1/chat/completions", "{}").status, 200);
    EXPECT_FALSE(waiting_done);
    // The slow upstream goes first: its connection is cut, which ends the
    // waiting request, and then the proxy.
    slow.reset();
    waiting.join();
    server_.reset();
  }
}

TEST_F(ProxyServerTest, WholeRepliesMayTakeLongerThanTheStreamLimit) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", [](const HttpRequest& req) {
    auto reply = chat_reply(req);
    reply.delay = std::chrono::milliseconds(600);
    return reply;
  });
  limits_.stream_idle = std::chrono::milliseconds(150);
  start_routed(upstream);
  EXPECT_EQ(post("/opencode/v1/chat/completions", "{}").status, 200);
  auto res = post("/opencode/v1/chat/completions", R"({"stream":true})");
  EXPECT_EQ(res.status, 502);
}

// A swapped-in runtime takes over the permits of the one before, so requests
// in flight under the old one still count.
TEST_F(ProxyServerTest, SwapHandsTheRequestPermitsOn) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", [](const HttpRequest& req) {
    auto reply = chat_reply(req);
    if (req.body.find("slow") != std::string::npos) reply.delay = std::chrono::milliseconds(3000);
    return reply;
  });
  limits_.request_permits = 1;
  start_routed(upstream);
  std::thread slow([&] { EXPECT_EQ(post("/opencode/v1/chat/completions", R"({"slow":1})").status, 200); });
  while (upstream.count("/v1/chat/completions") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Config config;
  config.routes["opencode"] = {"p1"};
  server_->install(runtime(config, {provider("p1", upstream.url("/v1"))}));
  auto refused = post("/opencode/v1/chat/completions", "{}");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(message(refused), "本地代理并发已满，请稍后重试。");
  slow.join();
  EXPECT_EQ(post("/opencode/v1/chat/completions", "{}").status, 200);
}

// A connection lives at most its limit, even one kept open and idle.
TEST_F(ProxyServerTest, ConnectionIsCutWhenItsLifeIsUp) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", chat_reply);
  limits_.connection_life = std::chrono::milliseconds(300);
  limits_.body_read = std::chrono::milliseconds(600'000);
  start_routed(upstream);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), server_->port()});
  // Without the limit the read below gives up after 20 s instead of hanging.
  timeval tv{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request = "POST /opencode/v1/chat/completions HTTP/1.1\r\nHost: x\r\nx-api-key: " + kToken +
                              "\r\nContent-Length: 2\r\n\r\n{}";
  boost::asio::write(socket, boost::asio::buffer(request));
  // Reads the reply, then waits on the open connection until the proxy ends it.
  std::string got;
  boost::system::error_code ec;
  char buffer[4096];
  while (!ec) {
    const auto n = socket.read_some(boost::asio::buffer(buffer), ec);
    got.append(buffer, n);
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
  EXPECT_TRUE(server_->accepting());
}

TEST_F(ProxyServerTest, SdkClientsTalkThroughTheProxy) {
  const fs::path peers = fs::path(KOVRA_SOURCE_DIR) / "tests" / "peers-sdk";
  for (const char* package : {"openai", "@anthropic-ai/sdk"}) {
    ASSERT_TRUE(fs::exists(peers / "node_modules" / package / "package.json")) << package;
  }
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", chat_reply);
  start_routed(upstream, {"opencode", "claude"});
  struct Case {
    const char* sdk;
    const char* base;
    const char* stream;
  } cases[] = {{"openai", "/opencode/v1", "0"}, {"openai", "/opencode/v1", "1"},
               {"anthropic", "/claude", "0"}, {"anthropic", "/claude", "1"}};
  for (const auto& c : cases) {
    auto r = kovra_test::run_process({"/usr/bin/env", "node", (peers / "proxy_client.mjs").string(), c.sdk,
                                      url(c.base), kToken, c.stream});
    EXPECT_EQ(r.out, "Hello\n") << c.sdk << c.stream << r.err;
  }
}

// No connection keeps one of the connection slots while it does no work:
// with every slot held by connections of one kind, each is cut in its time
// and a real request is served.
TEST_F(ProxyServerTest, ConnectionsThatDoNoWorkGiveTheirSlotsBack) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", chat_reply);
  limits_.head_read = 300ms;
  limits_.keep_alive_idle = 300ms;
  limits_.drain = 300ms;
  const std::string head = "POST /opencode/v1/chat/completions HTTP/1.1\r\nHost: x\r\nx-api-key: " + kToken + "\r\n";
  const struct {
    const char* what;
    std::string sent;
    bool answered;  // the proxy answers it first
  } cases[] = {
      {"silent from the start", "", false},
      {"a head begun and left", head, false},
      {"kept alive after its reply", head + "content-length: 2\r\n\r\n{}", true},
      // Its next head came with the first request and stops half way: the
      // connection holds its slot as a busy one until its head's time is up.
      {"its next head begun with its first request and left", head + "content-length: 2\r\n\r\n{}" + head, true},
      // Refused before its body: the proxy reads what is left of it before
      // closing, and this client neither sends it nor closes.
      {"refused, then neither sending nor closing",
       "POST /opencode/v1/chat/completions HTTP/1.1\r\nHost: x\r\ncontent-length: 100\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_routed(upstream);
    std::vector<Fd> held;
    for (std::size_t i = 0; i < limits_.max_connections; ++i) {
      held.push_back(dial(server_->port()));
      ASSERT_GE(held.back().fd, 0);
      send_all(held.back().fd, c.sent);
      if (c.answered) {
        ASSERT_EQ(read_until(held.back().fd, "}}").rfind("HTTP/1.1 ", 0), 0u);
      }
    }
    // A fresh connection each try: one that arrives while every slot is
    // taken is closed at once.
    const auto start = SteadyClock::now();
    std::optional<std::string> reply;
    while (SteadyClock::now() - start < 5s) {
      const auto fd = dial(server_->port());
      send_all(fd.fd, request_text("/opencode/v1/chat/completions", "{}", "connection: close\r\n"));
      reply = read_to_end(fd.fd);
      if (reply && !reply->empty()) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("HTTP/1.1 200", 0), 0u) << *reply;
    EXPECT_TRUE(all_ended(held, SteadyClock::now() + 5s));
    server_.reset();
  }
}

// A client that leaves while its reply is held back (a whole reply goes out
// at its end) ends the upstream call at once: the upstream connection is
// cut, the request permit is free again, and the row is incomplete, with no
// breaker outcome.
TEST_F(ProxyServerTest, AClientLeavingEndsTheUpstreamCallItWaitsFor) {
  const std::string half =
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 200\r\n\r\n{\"id\":\"c9\",";
  const std::string chat = R"({"model":"x","messages":[]})";
  const std::string messages = R"({"model":"claude-x","max_tokens":8,"messages":[{"role":"user","content":"Hi"}]})";
  const struct {
    const char* what;
    const char* client;
    std::string body;
    std::string sent;  // of the upstream's reply
    const char* row;
  } cases[] = {
      {"passed on whole, before its head", "opencode", chat, "", "502|0\n"},
      {"passed on whole, half its body", "opencode", chat, half, "200|0\n"},
      {"converted, before its head", "claude", messages, "", "502|0\n"},
      {"converted, half its body", "claude", messages, half, "200|0\n"},
      {"a stream, before its head", "opencode", R"({"model":"x","stream":true,"messages":[]})", "", "502|0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kovra_test::TempDir dir;
    HoldingUpstream upstream(c.sent);
    Config config;
    config.routes[c.client] = {"p1"};
    std::map<std::string, Upstream> ups;
    ups["p1"] = Upstream{provider("p1", upstream.url("/v1")), "secret", false};
    http::ClientOptions options;
    options.use_system_proxy = false;
    auto server = Server::start(make_runtime(config, std::move(ups), kToken, dir.path(), limits_, options), 0);
    ASSERT_TRUE(server) << server.error().message();
    {
      const auto client = dial((*server)->port());
      const std::string path = std::string("/") + c.client + (c.client == std::string("claude") ? "/v1/messages"
                                                                                                 : "/v1/chat/completions");
      send_all(client.fd, request_text(path, c.body));
      ASSERT_TRUE(upstream.wait_request(5s));
      // Where the upstream has begun its reply, the proxy reads its head
      // before the client leaves (else the row rightly says 502).
      if (!c.sent.empty()) std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(upstream.cut());
    const auto rt = (*server)->current();
    const auto start = SteadyClock::now();
    while (rt->permits->available() != static_cast<std::ptrdiff_t>(limits_.request_permits) &&
           SteadyClock::now() - start < 5s) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(rt->permits->available(), static_cast<std::ptrdiff_t>(limits_.request_permits));
    rt->usage_writer->flush();
    EXPECT_EQ(kovra_test::run_process({"/usr/bin/sqlite3", (dir.path() / "usage.sqlite").string(),
                                       "SELECT status,complete FROM requests"})
                  .out,
              c.row);
    EXPECT_EQ(rt->breakers.at("p1")->get_stats().total_requests, 0u);
  }
}

// A storm of connections beyond the cap, each refused one coming back at
// once: the accepting lets the connections it took go on, so their requests
// are answered, and a new client's as well, none after a long wait.
TEST_F(ProxyServerTest, AConnectionStormStarvesNoRequest) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", chat_reply);
  limits_.max_connections = 8;
  Server::Options one;
  one.loops = 1;
  start_routed(upstream, {"opencode"}, one);
  const auto port = server_->port();
  const std::string request = request_text("/opencode/v1/chat/completions", "{}", "connection: close\r\n");
  // One try on a fresh connection: its reply, empty when it was closed on
  // arrival, none when it still waits after `wait`; and how long it took.
  const auto ask = [&](std::chrono::milliseconds wait) {
    const auto start = SteadyClock::now();
    const auto fd = dial(port, wait);
    send_all(fd.fd, request);
    auto reply = fd.fd >= 0 ? read_to_end(fd.fd) : std::optional<std::string>("");
    return std::make_pair(reply, SteadyClock::now() - start);
  };
  std::atomic<int> answered{0};
  std::mutex mutex;
  SteadyClock::duration longest{};
  Storm storm;
  for (int i = 0; i < 40; ++i) {
    storm.threads.emplace_back([&] {
      while (!storm.stop) {
        const auto [reply, took] = ask(5s);
        if (reply && reply->empty()) continue;  // closed on arrival
        if (reply) ++answered;
        std::lock_guard lock(mutex);
        longest = std::max(longest, took);
      }
    });
  }
  std::this_thread::sleep_for(200ms);
  // Each of its requests is answered (any status), tried again while it is
  // closed on arrival, within the bound.
  for (int i = 0; i < 10; ++i) {
    const auto start = SteadyClock::now();
    std::optional<std::string> reply;
    while (SteadyClock::now() - start < 3s) {
      reply = ask(3s).first;
      if (!reply || !reply->empty()) break;
    }
    ASSERT_TRUE(reply && reply->rfind("HTTP/1.1 ", 0) == 0) << "request " << i;
    EXPECT_LT(SteadyClock::now() - start, 3s) << "request " << i;
  }
  storm.end();
  EXPECT_GT(answered.load(), 0);
  EXPECT_LT(longest, 3s);
}

// The usage writer held (the database locked by another program): requests
// are still answered; the rows beyond its queue are lost and counted.
TEST_F(ProxyServerTest, NoRequestWaitsForAHeldUsageWriter) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", fresh_ids());
  Server::Options one;
  one.loops = 1;
  start_routed(upstream, {"opencode"}, one);
  kovra_test::Gate gate;
  struct Release {
    kovra_test::Gate& gate;
    ~Release() { gate.release(); }
  } release{gate};
  // The writer is held as it takes the first row (its log on a slow disk).
  usage::Writer::Options writing;
  writing.queue_rows = 2;
  writing.logged = [&](std::size_t) { gate.wait_inside(); };
  const auto writer = std::make_shared<usage::Writer>(dir_.path(), writing);
  server_->current()->usage_writer = writer;
  const auto ask = [&] {
    auto req = http::Request::post(url("/opencode/v1/chat/completions"), "{}");
    req.headers.add("x-api-key", kToken);
    req.timeout = 10s;
    auto res = client_.send(req);
    return res ? res->status : 0;
  };
  EXPECT_EQ(ask(), 200);
  ASSERT_TRUE(gate.wait_entered(5s));
  // Two rows wait in the queue; the next five are lost.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(ask(), 200) << i;
  // A row is pushed once its reply has gone out.
  const auto start = SteadyClock::now();
  while (writer->turned_away() < 5 && SteadyClock::now() - start < 5s) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(writer->turned_away(), 5u);
  gate.release();
  EXPECT_EQ(rows("COUNT(*)"), "3\n");
}

// The client gone by the reply's last write: the reply did not reach it
// whole, and its row says so.
TEST_F(ProxyServerTest, AReplyWhoseEndDidNotGoOutIsRecordedIncomplete) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", fresh_ids());
  Config config;
  config.routes["opencode"] = {"p1"};
  config.prices["p1"] = {1'000'000, 2'000'000, 0, 0};
  const auto rt = runtime(config, {provider("p1", upstream.url("/v1"))});
  struct Ending final : Connection {
    bool ends = true;
    Result<std::string> read_body(std::size_t) override { return std::string(R"({"model":"x","messages":[]})"); }
    bool start(int, const Headers&) override { return true; }
    bool chunk(std::string_view) override { return true; }
    bool finish() override { return ends; }
    void abort() override {}
  };
  RequestHead head;
  head.method = "POST";
  head.target = "/opencode/v1/chat/completions";
  head.headers.add("x-api-key", kToken);
  for (const bool ends : {true, false}) {
    Ending connection;
    connection.ends = ends;
    EXPECT_FALSE(handle(rt, head, connection));
  }
  rt->usage_writer->flush();
  EXPECT_EQ(rows(), "p1|200|7|9|25000|1\np1|200|7|9||0\n");
}

// Connections that never send a whole request head with the proxy's token
// (from anyone who can reach the port) hold every slot and come back as soon
// as they are closed: a tool's new connection takes the slot of the oldest
// of them and is answered at once, and a tool's kept connection keeps its
// slot meanwhile.
TEST_F(ProxyServerTest, SlotHoldersGiveWayToATool) {
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", chat_reply);
  start_routed(upstream);
  const auto port = server_->port();
  const std::string request = request_text("/opencode/v1/chat/completions", "{}");
  // A tool's connection, answered once before the flood.
  const auto kept = dial(port, 2s);
  send_all(kept.fd, request);
  ASSERT_EQ(read_until(kept.fd, "}}").rfind("HTTP/1.1 200", 0), 0u);

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> opened{0};
  std::thread flood([&] {
    // More than the cap, each sending one byte of a head; one that is
    // closed is opened again at once.
    std::vector<Fd> held(limits_.max_connections + 16);
    while (!stop) {
      for (auto& fd : held) {
        if (fd.fd >= 0) {
          char sink[64];
          const ssize_t n = ::recv(fd.fd, sink, sizeof sink, MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        }
        fd = dial(port, 1s);
        send_all(fd.fd, "P");
        ++opened;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, flood};
  while (opened < 2 * limits_.max_connections) std::this_thread::sleep_for(5ms);

  for (int i = 0; i < 8; ++i) {
    const auto start = SteadyClock::now();
    const auto fd = dial(port, 1s);
    send_all(fd.fd, request_text("/opencode/v1/chat/completions", "{}", "connection: close\r\n"));
    const auto reply = read_to_end(fd.fd);
    ASSERT_TRUE(reply) << "request " << i;
    EXPECT_EQ(reply->rfind("HTTP/1.1 200", 0), 0u) << "request " << i << ": " << *reply;
    EXPECT_LT(SteadyClock::now() - start, 1s) << "request " << i;
  }
  send_all(kept.fd, request);
  EXPECT_EQ(read_until(kept.fd, "}}").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_GT(opened.load(), 3 * limits_.max_connections);
}

// Another local account floods the port without the token, each closed
// connection opened again at once: its connections take no tool's slot,
// not even while a tool's head is still on the way, and keep no tool's new
// connection out. Every tool request is answered.
TEST_F(ProxyServerTest, AnotherAccountsConnectionsTakeNoToolsSlot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  HttpServer upstream;
  upstream.on("POST", "/v1/chat/completions", chat_reply);
  start_routed(upstream);
  const auto port = server_->port();
  const pid_t child = ::fork();
  if (child == 0) {
    // System calls only: the parent's other threads may hold any lock.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int held[96];
    for (int& fd : held) fd = -1;
    for (;;) {
      for (int& fd : held) {
        if (fd >= 0) {
          char sink[64];
          const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
          ::close(fd);
        }
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
          (void)!::send(fd, "P", 1, MSG_NOSIGNAL);
        }
      }
    }
  }
  ASSERT_GT(child, 0);
  struct Reap {
    pid_t child;
    ~Reap() {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  } reap{child};
  std::this_thread::sleep_for(300ms);

  std::vector<std::string> failed;
  for (int i = 0; i < 60; ++i) {
    const auto fd = dial(port, 5s);
    // A tool whose head comes a little after its connection.
    std::this_thread::sleep_for(20ms);
    send_all(fd.fd, request_text("/opencode/v1/chat/completions", "{}", "connection: close\r\n"));
    const auto reply = read_to_end(fd.fd);
    if (!reply || reply->rfind("HTTP/1.1 200", 0) != 0) failed.push_back(reply.value_or("(no end)"));
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " of 60, the first: " << failed.front();
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the flood has ended";
}

// Every slot held by a tool's kept-alive connection: one with a request in
// flight never gives way, so a newcomer is closed and each of those stays;
// in a storm of kept-alive connections, each sending its next
// request once its reply is in and coming back as soon as it is closed, one
// between its requests gives way, and a new client is answered.
TEST_F(ProxyServerTest, KeptConnectionsGiveWayOnlyBetweenRequests) {
  HttpServer upstream;
  std::atomic<bool> slow{true};
  upstream.on("POST", "/v1/chat/completions", [&](const HttpRequest& req) {
    auto reply = chat_reply(req);
    if (slow) reply.delay = 10s;
    return reply;
  });
  limits_.max_connections = 8;
  start_routed(upstream);
  const auto port = server_->port();
  const std::string request = request_text("/opencode/v1/chat/completions", "{}");
  std::vector<Fd> busy;
  for (std::size_t i = 0; i < limits_.max_connections; ++i) {
    busy.push_back(dial(port));
    send_all(busy.back().fd, request);
  }
  const auto start = SteadyClock::now();
  while (upstream.count("/v1/chat/completions") < limits_.max_connections && SteadyClock::now() - start < 5s) {
    std::this_thread::sleep_for(5ms);
  }
  {
    const auto newcomer = dial(port);
    send_all(newcomer.fd, request);
    EXPECT_EQ(read_to_end(newcomer.fd), "");
  }
  // Each is still open, its reply on the way.
  for (auto& fd : busy) {
    char byte;
    EXPECT_EQ(::recv(fd.fd, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
  busy.clear();
  slow = false;

  std::atomic<int> answered{0};
  Storm storm;
  for (std::size_t i = 0; i < 3 * limits_.max_connections; ++i) {
    storm.threads.emplace_back([&] {
      while (!storm.stop) {
        const auto fd = dial(port, 2s);
        while (!storm.stop) {
          send_all(fd.fd, request);
          if (read_until(fd.fd, "}}").rfind("HTTP/1.1 ", 0) != 0) break;
          ++answered;
          // A client's next request follows its reply after a pause, as a
          // tool's does: without one, a loaded machine may never show a
          // kept connection between two requests for five seconds.
          std::this_thread::sleep_for(2ms);
        }
      }
    });
  }
  while (answered < 100) std::this_thread::sleep_for(5ms);
  // Each new client is answered (any status), tried again while it is
  // closed on arrival.
  for (int i = 0; i < 10; ++i) {
    const auto begun = SteadyClock::now();
    std::optional<std::string> reply;
    while (SteadyClock::now() - begun < 5s) {
      const auto fd = dial(port, 5s);
      send_all(fd.fd, request_text("/opencode/v1/chat/completions", "{}", "connection: close\r\n"));
      reply = read_to_end(fd.fd);
      if (!reply || !reply->empty()) break;
    }
    ASSERT_TRUE(reply && reply->rfind("HTTP/1.1 ", 0) == 0) << "client " << i;
  }
}

// A client that stops reading its reply (a tool suspended half way) is cut
// once its writes make no progress for the limit: the upstream exchange is
// given up, the request permit is free again and the row is incomplete,
// with no breaker outcome.
TEST_F(ProxyServerTest, AClientThatStopsReadingIsCut) {
  const std::string piece(32u << 10, 'x');
  const struct {
    const char* what;
    bool stream;
  } cases[] = {{"an event stream", true}, {"a whole reply passed on", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kovra_test::TempDir dir;
    HttpServer upstream;
    // Far more than the sockets between the proxy and the client hold.
    upstream.on("POST", "/v1/chat/completions", [&](const HttpRequest&) {
      HttpReply reply;
      if (c.stream) {
        reply.headers = {{"content-type", "text/event-stream"}};
        for (int i = 0; i < 512; ++i) reply.chunks.push_back({{}, "data: \"" + piece + "\"\n\n"});
      } else {
        reply.headers = {{"content-type", "application/json"}};
        reply.body = "\"" + std::string(16u << 20, 'x') + "\"";
      }
      return reply;
    });
    Limits limits = limits_;
    limits.client_write = 300ms;
    limits.request_permits = 1;
    Config config;
    config.routes["opencode"] = {"p1"};
    std::map<std::string, Upstream> ups;
    ups["p1"] = Upstream{provider("p1", upstream.url("/v1")), "secret", false};
    http::ClientOptions options;
    options.use_system_proxy = false;
    auto server =
        Server::start(make_runtime(config, std::move(ups), kToken, dir.path(), limits, options), 0);
    ASSERT_TRUE(server) << server.error().message();
    const auto rt = (*server)->current();

    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    ::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons((*server)->port());
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    send_all(client.fd,
             request_text("/opencode/v1/chat/completions",
                          c.stream ? R"({"model":"x","stream":true})" : R"({"model":"x"})"));
    // The client reads nothing from here on.
    const auto start = SteadyClock::now();
    while (upstream.count("/v1/chat/completions") == 0 && SteadyClock::now() - start < 5s) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(upstream.count("/v1/chat/completions"), 1u);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(rt->permits->available(), 0);
    while (rt->permits->available() != 1 && SteadyClock::now() - start < 10s)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rt->permits->available(), 1);
    EXPECT_LT(SteadyClock::now() - start, 10s);
    // The client's connection has ended: what it had been sent, then the end.
    timeval tv{5, 0};
    ::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_TRUE(read_to_end(client.fd));
    rt->usage_writer->flush();
    EXPECT_EQ(kovra_test::run_process({"/usr/bin/sqlite3", (dir.path() / "usage.sqlite").string(),
                                       "SELECT status,complete FROM requests"})
                  .out,
              "200|0\n");
    EXPECT_EQ(rt->breakers.at("p1")->get_stats().total_requests, 0u);
    (*server)->stop();
  }
}

}  // namespace
}  // namespace kovra_app::local_proxy
