/*
 * Opens one strictly verified TLS connection to the provider, sends a WebSocket upgrade request
 * and judges the reply head, without sending any WebSocket frame. verify drives it: client builds
 * the trust store, exchange walks through name resolution, TCP, an optional proxy tunnel, TLS and
 * the request, and valid_upgrade or tls_error turns the outcome into a status. Asio operations are
 * started asynchronously, but Connection::run blocks until the operation has ended, so the steps
 * read in order and share one time budget. Network failures travel as RequestFailure values and
 * end up in the check's result, not as errors of verify.
 */
#include "agents/codex_recovery/handshake.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>

#include "agents/codex_recovery/guarded_files.h"
#include "agents/codex_recovery/public_roots.h"
#include "core/encoding.h"

namespace kovra_agents::codex_recovery {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::SecretString;

namespace {

// Fixed by the WebSocket protocol: the server appends it to the client's key before hashing, so
// any change here makes every genuine reply look wrong.
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A reply head longer than this is not a reply this check can judge.
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::string_view kClientFailed = "无法建立严格 TLS 检测客户端。";

// Folds ASCII letters alone and ignores the locale; other bytes pass unchanged, which is what
// header names and host names need.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_text(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// The characters HTTP allows in a header name. Space is not among them, so a line such as "Upgrade
// : x" or an indented continuation line is refused by parse_reply_head.
bool token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible ASCII and tabs only.
bool visible(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares names exactly, so `name` must be lower case, as parse_reply_head stores them. With a
// repeated header the first one counts. The pointer refers into `headers` and is null when the
// name is missing.
const std::string* first_header(const ReplyHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

// The compiled-in roots, parsed once for the life of the process.
class PublicRoots {
 public:
  PublicRoots() {
    // A root that cannot be read is left out and the others still load.
    for (std::string_view pem : public_roots()) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      if (bio == nullptr) continue;
      if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs_.push_back(cert);
      BIO_free(bio);
    }
  }
  ~PublicRoots() {
    for (X509* cert : certs_) X509_free(cert);
  }
  // The object owns one reference to each certificate; a copy would release them a second time.
  PublicRoots(const PublicRoots&) = delete;
  PublicRoots& operator=(const PublicRoots&) = delete;

  const std::vector<X509*>& certs() const { return certs_; }

 private:
  std::vector<X509*> certs_;
};

const std::vector<X509*>& parsed_public_roots() {
  // Built on first use, and the language guarantees a single construction even when several
  // threads arrive together. The pointers stay owned by this object, so callers must not free
  // them.
  static const PublicRoots roots;
  return roots.certs();
}

// The system's roots, or those that SSL_CERT_FILE and SSL_CERT_DIR name
// when either is set. Locations that hold nothing add nothing.
void add_system_roots(X509_STORE* store) {
  std::optional<SecretString> file = latest_value("SSL_CERT_FILE");
  std::optional<SecretString> dirs = latest_value("SSL_CERT_DIR");
  // Setting one variable switches off both default locations: with SSL_CERT_FILE alone, the
  // default directory is not loaded.
  if (!file && !dirs) {
    X509_STORE_load_file(store, X509_get_default_cert_file());
    X509_STORE_load_path(store, X509_get_default_cert_dir());
  } else {
    if (file) X509_STORE_load_file(store, std::string(file->view()).c_str());
    if (dirs) {
      std::string_view rest = dirs->view();
      // Walks a list separated by colons and skips empty entries: "/a::/b" loads "/a" and then
      // "/b". Without a colon, substr takes the whole rest and the loop ends.
      while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        if (!dir.empty()) X509_STORE_load_path(store, dir.c_str());
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      }
    }
  }
  ERR_clear_error();  // missing locations are no failure
}

std::string error_text(const boost::system::error_code& ec) {
  return ec.message();
}

}  // namespace

// ---- Reply heads -------------------------------------------------------------

std::optional<ReplyHead> parse_reply_head(std::string_view head) {
  std::vector<std::string_view> lines;
  for (;;) {
    // Lines may end in CRLF or a bare LF. The empty line ends the head, and a head without one is
    // refused.
    const std::size_t lf = head.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;  // no blank line at the end
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    head.remove_prefix(lf + 1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  // Bytes after the empty line are refused as well, so the caller must pass the head alone;
  // read_head stops exactly there.
  if (!head.empty() || lines.empty()) return std::nullopt;

  // "HTTP/1.1 101 Switching Protocols"
  std::string_view status_line = lines.front();
  // "HTTP/1.1 101" is 12 characters long, so this length makes the fixed positions 7 to 11 read
  // below valid.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return std::nullopt;
  if (status_line[7] < '0' || status_line[7] > '9' || status_line[8] != ' ') return std::nullopt;
  ReplyHead reply;
  // Builds the number digit by digit: for "101" the status becomes 1, 10 and then 101.
  for (std::size_t i = 9; i < 12; ++i) {
    if (status_line[i] < '0' || status_line[i] > '9') return std::nullopt;
    reply.status = reply.status * 10 + (status_line[i] - '0');
  }
  // The reason text may be missing, so "HTTP/1.1 200" passes, but "HTTP/1.1 2000" fails because
  // position 12 holds a digit and not a space.
  if (status_line.size() > 12 && status_line[12] != ' ') return std::nullopt;
  if (reply.status < 100) return std::nullopt;
  for (char ch : status_line.substr(std::min<std::size_t>(12, status_line.size()))) {
    const auto c = static_cast<unsigned char>(ch);
    // Control characters other than tab are refused. Bytes from 0x80 up are let through here, and
    // valid_upgrade applies the stricter visible() to the values it uses.
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return std::nullopt;
  }

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    // A colon at position 0 would mean an empty name, and a line without a colon is no header.
    // Either one rejects the whole head, not just the line.
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return token_char(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    const std::string_view value = trim_ows(line.substr(colon + 1));
    for (char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      if (c != '\t' && (c < 0x20 || c == 0x7F)) return std::nullopt;
    }
    // Names are lowered here once so that first_header can compare them directly. Values keep
    // their case, which matters for the accept value. Repeated headers stay separate and in order.
    reply.headers.emplace_back(lower_text(name), std::string(value));
  }
  return reply;
}

// ---- Upgrade judgement ---------------------------------------------------------

std::optional<std::string> rand_bytes() {
  // The WebSocket protocol asks for a key made of 16 random bytes. If the generator fails, nothing
  // is returned and verify stops, rather than going on with a predictable key.
  std::string bytes(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), 16) != 1) return std::nullopt;
  return bytes;
}

std::string accept_value(std::string_view key) {
  // The hash covers the base64 text of the key as it was sent, 24 characters for 16 bytes, and not
  // the decoded bytes. The 20 bytes of SHA-1 then give 28 base64 characters.
  std::string input(key);
  input += kWebSocketGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return kovra_core::encoding::base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH));
}

bool valid_upgrade(int status, const ReplyHeaders& headers, std::string_view expected) {
  if (status != 101) return false;
  const std::string* accept = first_header(headers, "sec-websocket-accept");
  // Compared with case, since base64 is case-sensitive. A match shows that the server handled this
  // very key, which a plain web server or a stored reply would not produce.
  if (accept == nullptr || !visible(*accept) || *accept != expected) return false;
  const std::string* upgrade = first_header(headers, "upgrade");
  if (upgrade == nullptr || !visible(*upgrade) || !iequals(*upgrade, "websocket")) return false;
  const std::string* connection = first_header(headers, "connection");
  if (connection == nullptr || !visible(*connection)) return false;
  std::string_view rest = *connection;
  // Connection is a comma-separated list, so one matching entry is enough: in "keep-alive,
  // Upgrade" the first entry fails and the second, trimmed and compared without case, succeeds.
  for (;;) {
    const std::size_t comma = rest.find(',');
    if (iequals(trim_ows(rest.substr(0, comma)), "upgrade")) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string tls_error(const RequestFailure& failure) {
  // The code from certificate verification is preferred to text. A code outside the cases below
  // falls through to the text search.
  if (failure.verify_code) {
    switch (*failure.verify_code) {
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
      case X509_V_ERR_EMAIL_MISMATCH:
        return "hostname_mismatch";
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return "expired";
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "unknown_issuer";
      default:
        break;
    }
  }
  // Only texts composed here are read: a system or resolver text that
  // happens to say "hostname" tells nothing about a certificate.
  std::string text;
  // The wording of the own_failure messages matters here: one that contained "hostname" or
  // "expired" would change the status. The causes are left out; "the TLS handshake failed" matches
  // no phrase and gives "connection_failed".
  for (const std::string& own : failure.own) text += lower_text(own);
  auto has = [&](std::initializer_list<std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view p) { return text.find(p) != std::string::npos; });
  };
  if (has({"notvalidforname", "not valid for name", "hostname"})) return "hostname_mismatch";
  if (has({"expired", "notvalidyet", "not valid yet"})) return "expired";
  if (has({"unknownissuer", "unknown issuer", "unable to get local issuer"}))
    return "unknown_issuer";
  return "connection_failed";
}

// Maps the codes of tls_error to the text shown to the user. Codes without a case of their own,
// "connection_failed" among them, get the general network message.
std::string tls_message(std::string_view code) {
  if (code == "unknown_issuer") return "证书链无法验证到可信根。";
  if (code == "hostname_mismatch") return "证书域名不匹配，需由站点修正证书。";
  if (code == "expired") return "证书已过期或尚未生效，不能通过追加 CA 修复。";
  return "连接未通过，请检查网络、代理和站点状态。";
}

// ---- Proxies -----------------------------------------------------------------

bool no_proxy_matches(std::string_view list, std::string_view host) {
  std::string h = lower_text(host);
  // The host may arrive as "[::1]" while the list says "::1", so brackets come off both sides.
  // Trailing dots go too, since "example.com." names the same host.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string entry = lower_text(trim_ows(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
      entry = entry.substr(1, entry.size() - 2);
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    // An empty entry, as in "a,,b" or from a lone dot, matches nothing and the scan goes on.
    if (entry.empty()) continue;
    if (h == entry) return true;
    // Matches subdomains at a dot boundary. For "api.example.com" and the entry "example.com",
    // position 15 - 11 - 1 = 3 holds a dot, so it matches; for "notexample.com", position 2 holds
    // "t", so it does not.
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::optional<std::string> proxy_for(std::string_view host) {
  std::optional<SecretString> proxy;
  // The first name that has a value wins, so the HTTPS settings go before the general ones and
  // lower case goes before upper case.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if ((proxy = latest_value(name))) break;
  }
  if (!proxy) return std::nullopt;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (std::optional<SecretString> list = latest_value(name)) {
      if (no_proxy_matches(list->view(), host)) return std::nullopt;
      // Once one no_proxy variable is found, the other is not consulted, even if the list did not
      // match.
      break;
    }
  }
  std::string url(proxy->view());
  if (url.find("://") == std::string::npos) url = "http://" + url;
  return url;
}

// ---- The client ----------------------------------------------------------------

struct StrictClient::Context {
  asio::ssl::context tls{asio::ssl::context::tls_client};
};

// These members are defined after Context because destroying a unique_ptr needs the complete type.
StrictClient::StrictClient(std::unique_ptr<Context> context) : context_(std::move(context)) {}
StrictClient::StrictClient(StrictClient&&) noexcept = default;
StrictClient& StrictClient::operator=(StrictClient&&) noexcept = default;
StrictClient::~StrictClient() = default;

Result<StrictClient> client(std::string_view ca_pem) {
  std::vector<std::string> extra;
  // Parsed ahead of the TLS setup, so a bad bundle is refused first. An empty text means no extra
  // certificates and is not an error, though pem_parts itself would refuse it.
  if (!ca_pem.empty()) extra = KOVRA_TRY(pem_parts(ca_pem));

  auto context = std::make_unique<StrictClient::Context>();
  SSL_CTX* ctx = context->tls.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return failure(kClientFailed);
  // Without SSL_VERIFY_PEER a client handshake would go on after a failed certificate check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) return failure(kClientFailed);
  // Every certificate given is a trust anchor of its own, as a root list is.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // The store takes its own reference, so the shared roots remain owned by PublicRoots and can be
  // added to further clients.
  for (X509* root : parsed_public_roots()) X509_STORE_add_cert(store, root);
  add_system_roots(store);
  for (const std::string& pem : extra) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    // Runs for success and failure alike; BIO_free accepts null.
    BIO_free(bio);
    if (cert == nullptr) {
      // OpenSSL keeps errors in a queue per thread. An entry left behind could be taken for the
      // failure of a later, unrelated call.
      ERR_clear_error();
      return failure("CA 证书无法加载。");
    }
    const int added = X509_STORE_add_cert(store, cert);
    // Drops the reference made by the read. The store holds its own if the certificate was added,
    // so this is right in both cases.
    X509_free(cert);
    if (added != 1) {
      ERR_clear_error();
      return failure("CA 证书无法加载。");
    }
  }
  return StrictClient(std::move(context));
}

namespace {

// One connection: every step runs on a private I/O context until it
// completes or its deadline passes, when the socket is closed.
class Connection {
 public:
  explicit Connection(asio::ssl::context& tls) : stream_(io_, tls) {}

  // Runs the operation `start` begins (it is handed the completion handler)
  // until it completes or `deadline` passes. The result is the operation's
  // error, timed_out after the deadline, and the bytes it moved.
  template <class Start>
  std::pair<boost::system::error_code, std::size_t> run(Start start, Clock::time_point deadline,
                                                        tcp::resolver* resolver = nullptr) {
    // The handlers below refer to these locals. That holds because io_.run() returns only when no
    // handler is left to run.
    boost::system::error_code result;
    std::size_t moved = 0;
    bool done = false;
    bool expired = false;
    asio::steady_timer timer(io_, deadline);
    timer.async_wait([&](const boost::system::error_code& ec) {
      // A cancelled timer arrives with an error. The `done` test covers a timer that had already
      // fired when the operation completed, which must not close a good socket.
      if (ec || done) return;
      expired = true;
      boost::system::error_code ignored;
      // Closing the socket does not stop a name lookup, so the resolver has to be cancelled on its
      // own.
      if (resolver != nullptr) resolver->cancel();
      // The pending operation then completes with an error, which lets io_.run() finish. The
      // connection cannot be used after a timeout.
      stream_.lowest_layer().close(ignored);
    });
    // The byte count has a default because some operations, such as the handshake, report an error
    // code alone.
    start([&](const boost::system::error_code& ec, std::size_t n = 0) {
      done = true;
      result = ec;
      moved = n;
      // Without the cancel, io_.run() would wait for the timer even though the operation is over.
      timer.cancel();
    });
    // A context that has run out of work is stopped, and run() would return at once; restart()
    // makes it usable for the next step.
    io_.restart();
    io_.run();
    // The operation itself reports that it was aborted, so the timeout is put in its place to give
    // callers the real reason.
    if (expired) return {asio::error::timed_out, moved};
    return {result, moved};
  }

  asio::io_context& io() { return io_; }
  asio::ssl::stream<tcp::socket>& stream() { return stream_; }
  tcp::socket& socket() { return stream_.next_layer(); }

 private:
  // Must stay above stream_: members are built in order of declaration and destroyed in reverse,
  // and the stream uses this context for its whole life.
  asio::io_context io_;
  asio::ssl::stream<tcp::socket> stream_;
};

// `own` is the text tls_error classifies by; `cause` holds the system's wording and is kept apart
// from it.
RequestFailure own_failure(std::string own, std::string cause = {}) {
  RequestFailure f;
  f.own.push_back(std::move(own));
  if (!cause.empty()) f.causes.push_back(std::move(cause));
  return f;
}

// Reads a head one byte at a time, so that nothing after its blank line is
// taken from the connection. `tls` selects the TLS layer over the socket.
std::optional<RequestFailure> read_head(Connection& c, bool tls, Clock::time_point deadline,
                                        std::string& head) {
  char byte = 0;
  // Stops at an empty line in either line-ending style. The last two comparisons cover a head that
  // begins with the empty line, which parse_reply_head then refuses.
  while (
      !(head.ends_with("\r\n\r\n") || head.ends_with("\n\n") || head == "\r\n" || head == "\n")) {
    if (head.size() >= kHeadLimit) return own_failure("the reply head exceeds its size limit");
    // The deadline is a fixed point in time shared by all bytes, so a peer that sends slowly
    // cannot extend the wait.
    auto [ec, n] = c.run(
        [&](auto handler) {
          if (tls) {
            c.stream().async_read_some(asio::buffer(&byte, 1), std::move(handler));
          } else {
            c.socket().async_read_some(asio::buffer(&byte, 1), std::move(handler));
          }
        },
        deadline);
    if (ec) {
      return own_failure(ec == asio::error::timed_out ? "no reply before the time limit"
                                                      : "the reply was cut short",
                         error_text(ec));
    }
    if (n == 1) head.push_back(byte);
  }
  return std::nullopt;
}

}  // namespace

// Gives either a reply with an empty failure, or no reply with the failure that stopped the
// exchange. Every call makes its own connection and shares just the TLS context, so one client can
// be used again.
std::pair<std::optional<ReplyHead>, RequestFailure> StrictClient::exchange(
    const kovra_core::url::Url& url, std::string_view request, const CheckOptions& options) const {
  const auto fail = [](RequestFailure f) {
    return std::pair{std::optional<ReplyHead>(), std::move(f)};
  };
  const Clock::time_point start = Clock::now();
  const Clock::time_point total_deadline = start + options.total_timeout;
  // Lookup and TCP connect end at this point, later steps at the total deadline. A connect limit
  // of 10 seconds under a total of 5 is cut to 5.
  const Clock::time_point connect_deadline =
      std::min(total_deadline, start + options.connect_timeout);

  std::string host = url.hostname();
  const bool ip_literal = url.host_kind() == kovra_core::url::HostKind::Ipv4 ||
                          url.host_kind() == kovra_core::url::HostKind::Ipv6;
  // The URL gives IPv6 hosts in brackets; "[::1]" becomes "::1", the form that address parsing and
  // certificate matching take.
  if (url.host_kind() == kovra_core::url::HostKind::Ipv6) host = host.substr(1, host.size() - 2);
  const std::uint16_t port = url.port_or_default().value_or(443);

  // Where the TCP connection goes: the proxy, or the server itself.
  std::string connect_host = host;
  std::uint16_t connect_port = port;
  const std::optional<std::string> proxy = proxy_for(url.hostname());
  if (proxy) {
    Result<kovra_core::url::Url> parsed = kovra_core::url::Url::parse(*proxy);
    // The connection to the proxy is plain TCP, so a proxy of another scheme is reported as a
    // failure. It is not bypassed with a direct connection.
    if (!parsed.ok() || parsed->scheme() != "http" || !parsed->has_host()) {
      return fail(own_failure("the proxy setting is not an http:// proxy this check can use"));
    }
    connect_host = parsed->hostname();
    if (parsed->host_kind() == kovra_core::url::HostKind::Ipv6) {
      connect_host = connect_host.substr(1, connect_host.size() - 2);
    }
    connect_port = parsed->port_or_default().value_or(80);
  }

  Connection c(context_->tls);

  // Addresses.
  std::vector<tcp::endpoint> endpoints;
  if (options.resolve) {
    // A resolver supplied through the options replaces the system's lookup. Texts that are not IP
    // addresses are dropped, and if none remain the check for an empty list below reports it.
    Resolution r = options.resolve(connect_host, connect_port);
    if (!r.error.empty()) return fail(own_failure("name resolution failed", r.error));
    for (const std::string& a : r.addresses) {
      boost::system::error_code ec;
      const asio::ip::address address = asio::ip::make_address(a, ec);
      if (!ec) endpoints.emplace_back(address, connect_port);
    }
  } else {
    tcp::resolver resolver(c.io());
    tcp::resolver::results_type results;
    auto [ec, n] = c.run(
        [&](auto handler) {
          // The lookup delivers a list that run's handler has no place for, so the list is stored
          // aside and just the error is passed on.
          resolver.async_resolve(connect_host, std::to_string(connect_port),
                                 [&results, handler](const boost::system::error_code& e,
                                                     tcp::resolver::results_type found) mutable {
                                   results = std::move(found);
                                   handler(e);
                                 });
        },
        connect_deadline, &resolver);
    (void)n;
    if (ec) return fail(own_failure("name resolution failed", error_text(ec)));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) return fail(own_failure("name resolution gave no address"));

  // TCP.
  {
    auto [ec, n] = c.run(
        [&](auto handler) {
          // Tries the addresses in turn until one accepts; the error is set when none did. The
          // inner handler drops the chosen endpoint, which run does not expect.
          asio::async_connect(c.socket(), endpoints,
                              [handler](const boost::system::error_code& e,
                                        const tcp::endpoint&) mutable { handler(e); });
        },
        connect_deadline);
    (void)n;
    if (ec) {
      return fail(own_failure(ec == asio::error::timed_out ? "the connection was not made in time"
                                                           : "the connection could not be made",
                              error_text(ec)));
    }
  }

  // The tunnel through the proxy.
  if (proxy) {
    // Names the final server, not the proxy, and puts the brackets back on an IPv6 address: "::1"
    // with port 443 becomes "[::1]:443". A host name is therefore looked up by the proxy.
    const std::string authority =
        (url.host_kind() == kovra_core::url::HostKind::Ipv6 ? "[" + host + "]" : host) + ":" +
        std::to_string(port);
    const std::string connect =
        "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    auto [ec, n] = c.run(
        [&](auto handler) {
          asio::async_write(c.socket(), asio::buffer(connect), std::move(handler));
        },
        total_deadline);
    (void)n;
    if (ec) return fail(own_failure("the proxy did not take the tunnel request", error_text(ec)));
    std::string head;
    // Reading must stop at the blank line, because whatever follows on this socket belongs to the
    // TLS handshake.
    if (std::optional<RequestFailure> f = read_head(c, false, total_deadline, head))
      return fail(std::move(*f));
    const std::optional<ReplyHead> reply = parse_reply_head(head);
    if (!reply) return fail(own_failure("the proxy's reply to the tunnel request is not HTTP"));
    // Integer division accepts 200 to 299. Any other status means there is no tunnel to start TLS
    // in.
    if (reply->status / 100 != 2) {
      return fail(
          own_failure("the proxy refused the tunnel with HTTP " + std::to_string(reply->status)));
    }
  }

  // TLS, verifying the chain, the validity period and the host name.
  SSL* ssl = c.stream().native_handle();
  // The expected name has to be set before the handshake. Chain verification alone would accept a
  // valid certificate issued for a different host.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the IP entries of the certificate. No server name is sent for
  // it, since that TLS extension carries host names only.
  if (ip_literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // Refuses wildcards that cover part of a label, such as "f*.example.com"; "*.example.com" is
    // still accepted.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  {
    auto [ec, n] = c.run(
        [&](auto handler) {
          c.stream().async_handshake(asio::ssl::stream_base::client, std::move(handler));
        },
        total_deadline);
    (void)n;
    if (ec) {
      RequestFailure f =
          own_failure(ec == asio::error::timed_out ? "the TLS handshake did not finish in time"
                                                   : "the TLS handshake failed",
                      error_text(ec));
      const long verify = SSL_get_verify_result(ssl);
      // Stays X509_V_OK when the handshake failed for another reason, such as a timeout.
      // verify_code is then left unset and tls_error does not blame the certificate.
      if (verify != X509_V_OK) {
        f.verify_code = verify;
        f.causes.emplace_back(X509_verify_cert_error_string(verify));
      }
      ERR_clear_error();
      return fail(std::move(f));
    }
  }

  // The request, then the reply's head and nothing more.
  {
    auto [ec, n] = c.run(
        [&](auto handler) {
          // The buffer refers to the caller's text without copying it, which works because run
          // does not return before the write has ended.
          asio::async_write(c.stream(), asio::buffer(request), std::move(handler));
        },
        total_deadline);
    (void)n;
    if (ec) return fail(own_failure("the request could not be sent", error_text(ec)));
  }
  std::string head;
  if (std::optional<RequestFailure> f = read_head(c, true, total_deadline, head))
    return fail(std::move(*f));
  std::optional<ReplyHead> reply = parse_reply_head(head);
  if (!reply) return fail(own_failure("the reply is not an HTTP/1.1 reply head"));
  boost::system::error_code ignored;
  // Closes TCP directly, with neither a TLS closing message nor a WebSocket close; the head is
  // already parsed, so nothing more is needed from the server.
  c.socket().close(ignored);
  return {std::move(reply), RequestFailure{}};
}

// Errors are returned for local problems, namely an unusable bundle or no random bytes. A
// connection that fails is a normal result with its own status.
Result<HandshakeCheck> verify(const Snapshot& snapshot, std::string_view ca_pem,
                              const CheckOptions& options) {
  const StrictClient strict = KOVRA_TRY(client(ca_pem));
  const std::optional<std::string> nonce = rand_bytes();
  if (!nonce) return failure(kClientFailed);
  const std::string key = kovra_core::encoding::base64_encode(*nonce);
  const std::string expected = accept_value(key);

  // Kept in a SecretString because it takes in the snapshot's header values, which are held as
  // secrets themselves.
  SecretString request;
  request.reserve(1024);
  request.append("GET ");
  request.append(snapshot.url.pathname());
  request.append(snapshot.url.search());
  request.append(" HTTP/1.1\r\nhost: ");
  request.append(snapshot.url.host());
  request.append("\r\n");
  for (const Header& h : snapshot.headers) {
    request.append(h.name);
    request.append(": ");
    request.append(h.value.view());
    request.append("\r\n");
  }
  request.append(
      "connection: Upgrade\r\nupgrade: websocket\r\nsec-websocket-version: "
      "13\r\nsec-websocket-key: ");
  request.append(key);
  // The doubled line ending closes the request head; no body follows.
  request.append("\r\nopenai-beta: responses_websockets=2025-02-04\r\naccept: */*\r\n\r\n");

  auto [reply, why] = strict.exchange(snapshot.url, request.view(), options);
  if (!reply) {
    // Without a reply the upgrade was never judged, hence "not_checked". This also covers a
    // connection lost after a good handshake, which tls_error reports as "connection_failed".
    HandshakeCheck check{tls_error(why), "not_checked", ""};
    check.message = tls_message(check.tls);
    return check;
  }
  if (valid_upgrade(reply->status, reply->headers, expected)) {
    return HandshakeCheck{"valid", "verified",
                          "严格 TLS 与 WSS 握手通过；未发送内容，未验证旧聊天续聊。"};
  }
  // Any parsed reply proves that TLS passed, so tls stays "valid" here. A 401 gives "http_401",
  // and a 101 with a wrong accept value gives "http_101".
  const std::string status = std::to_string(reply->status);
  return HandshakeCheck{"valid", "http_" + status,
                        "TLS 通过，WSS 握手未通过（HTTP " + status + "）；未发送内容。"};
}

}  // namespace kovra_agents::codex_recovery
