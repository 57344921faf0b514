/*
 * Runs blocking HTTP requests on top of libcurl and turns its outcomes into the program's own
 * results and errors. Client::send and Client::stream each set up a Transfer and pass it to
 * Impl::run, which validates the request, borrows a Lane, configures it and drives it in perform.
 * While that loop runs, libcurl calls on_header, on_write and on_progress on the same thread; they
 * record the response in the Transfer and abort by their return value. Afterwards run reads the
 * Transfer's flags before libcurl's code to tell why the transfer ended. Concurrent requests share
 * only the constant options and the mutex-guarded list of idle lanes.
 */
#include "core/net/http.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifndef KOVRA_VERSION
// Has to be a string literal, because default_user_agent joins it to its prefix by literal
// concatenation.
#define KOVRA_VERSION "0.0.0"
#endif

namespace kovra_core::http {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token characters: header names and methods.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_field_value(std::string_view s) {
  // CR or LF would end the header line inside the value and start another one, and a NUL would cut
  // the line short because libcurl takes it as a C string. The explicit length 3 keeps the NUL in
  // the search set.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Each Impl constructor calls this; call_once lets one of them initialise libcurl while clients
// built at the same moment on other threads wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Indexed by the value of Failure, so the order must match the enumerators. failure_of searches
// the same table to get back from text to value, which makes these strings part of the error
// format.
constexpr std::string_view kFailureNames[] = {
    "invalid_request", "resolve",  "connect",        "timeout",   "tls",
    "connection",      "protocol", "body_too_large", "cancelled", "other",
};

// Groups the causes into the coarser ErrorCode: trouble reaching the server becomes
// NetworkUnreachable, a cancellation Internal, the rest ApiError. The exact cause travels in the
// `http_failure` parameter, where failure_of finds it.
KovraError failure_error(Failure failure, std::string_view host, std::string message) {
  ErrorCode code = ErrorCode::ApiError;
  switch (failure) {
    case Failure::Resolve:
    case Failure::Connect:
    case Failure::Timeout:
    case Failure::Tls:
    case Failure::Connection:
      code = ErrorCode::NetworkUnreachable;
      break;
    case Failure::Cancelled:
      code = ErrorCode::Internal;
      break;
    case Failure::InvalidRequest:
    case Failure::Protocol:
    case Failure::BodyTooLarge:
    case Failure::Other:
      code = ErrorCode::ApiError;
      break;
  }
  return KovraError(code, std::move(message))
      .with("http_failure", failure_name(failure))
      .with("host", std::string(host));
}

// Owns one parsed URL handle, which is null when allocation failed, so run tests `h` first. `part`
// copies libcurl's string and frees the original. Do not copy the struct: both copies would clean
// up the same handle.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> part(CURLUPart which) const {
    char* out = nullptr;
    if (curl_url_get(h, which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Header lines may carry credentials (an Authorization header), so their
// copies are wiped before libcurl frees them.
struct SList {
  curl_slist* list = nullptr;
  ~SList() {
    for (curl_slist* n = list; n != nullptr; n = n->next) {
      if (n->data != nullptr) OPENSSL_cleanse(n->data, std::strlen(n->data));
    }
    curl_slist_free_all(list);
  }
  // libcurl copies the line, so the caller may wipe its own afterwards. On failure it returns null
  // and leaves the old list intact, which is why `list` is replaced only after the test.
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  // These inputs are set before the transfer starts: the pointers by send or stream, the limit and
  // the two flags by run. The pointers are borrowed and must stay valid until run returns.
  const runtime::CancelToken* cancel = nullptr;
  const Client::HeadFn* on_head = nullptr;
  const Client::ChunkFn* on_chunk = nullptr;
  std::string* body = nullptr;
  std::size_t limit = 0;
  bool follow_redirects = false;
  bool head_request = false;  // the response has no body, whatever it declares

  int status = 0;
  std::vector<Headers::Entry> fields;  // of the header block being read
  Headers headers;                     // of the final response, once complete
  bool head_done = false;
  std::uint64_t received = 0;
  // This flag and the next two record why a callback aborted. libcurl reports just a generic error
  // for that, so run depends on them to tell the cases apart.
  bool over_limit = false;
  bool cancelled = false;
  bool stopped = false;

  // Latches the answer: once a callback has seen the cancellation, run still finds `cancelled` set
  // after the transfer has ended.
  bool cancel_requested() {
    if (cancel != nullptr && cancel->is_cancelled()) cancelled = true;
    return cancelled;
  }

  // The final response's head is complete: check the declared length and
  // hand it to the caller. False aborts the transfer.
  bool has_field(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const Headers::Entry& e) { return iequals(e.first, name); });
  }

  // head_done is set first so that neither callback processes the head again. The fields move into
  // `headers` before any check can fail, so the collected head is in place whichever way this
  // returns.
  bool finish_head() {
    head_done = true;
    headers = Headers(std::move(fields));
    fields.clear();
    if (cancel_requested()) return false;
    // Responses to HEAD, and 204 or 304 responses, may declare a length for a body that is not
    // sent; counting it against the limit would reject them wrongly.
    const bool has_body = !head_request && status != 204 && status != 304;
    if (auto length = has_body ? headers.get("content-length") : std::nullopt) {
      std::uint64_t n = 0;
      const std::string_view v = trim_ows(*length);
      const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // With a limit of 1000, a declared 1000 passes and 1001 ends the transfer before any body is
      // read. Text that is not entirely a number, or overflows, is ignored here and leaves the
      // limit to the running count in on_write.
      if (ec == std::errc() && ptr == v.data() + v.size() && n > limit) {
        over_limit = true;
        return false;
      }
    }
    if (on_head != nullptr && *on_head && !(*on_head)(ResponseHead{status, headers})) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// libcurl calls this once per header line, including the status line and the blank line that ends
// a block. Returning anything other than `len` makes it abort the transfer with a write error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (t.head_done) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new header block: an interim 1xx, a redirect being followed, or the
    // final response.
    t.fields.clear();
    // Reset so that an unreadable code leaves 0 and not the previous block's status. From
    // "HTTP/1.1 200 OK" the three characters after the first space give 200.
    t.status = 0;
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t.status);
    }
    return len;
  }
  if (line.empty()) {
    // A blank line ends the block. An interim response is not the final one, so its fields just
    // wait for the next status line to clear them.
    if (t.status < 200) return len;
    // A 3xx without a Location cannot be followed and therefore counts as final. With one, the
    // caller's on_head must not see the intermediate response.
    if (t.follow_redirects && t.status >= 300 && t.status < 400 && t.has_field("location")) {
      return len;
    }
    return t.finish_head() ? len : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.fields.empty()) {
    // Obsolete line folding: continues the previous value.
    t.fields.back().second.append(" ").append(trim_ows(line));
    return len;
  }
  // Splits at the first colon only, so a value that contains colons itself, such as a URL, stays
  // whole. A line without a colon is skipped.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.fields.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                        std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  // Covers a body that begins before on_header took a head as final, for instance after an
  // unreadable status code. The length check and on_head still come before the first chunk.
  if (!t.head_done && !t.finish_head()) return 0;
  // For an empty chunk 0 equals the full length, so libcurl does not take this as an abort, and
  // on_chunk is spared an empty call.
  if (len == 0) return 0;
  if (t.cancel_requested()) return 0;
  // A chunk that would cross the limit is dropped whole. With a limit of 10 and 8 bytes received,
  // a chunk of 4 stops the transfer and `received` stays at 8; a chunk of 2 still fits.
  if (t.received + len > t.limit) {
    t.over_limit = true;
    return 0;
  }
  t.received += len;
  // A callback takes precedence over the buffer. When stream is given an empty function there is
  // no buffer either, so bytes are counted and discarded.
  if (t.on_chunk != nullptr && *t.on_chunk) {
    if (!(*t.on_chunk)(std::string_view(data, len))) {
      t.stopped = true;
      return 0;
    }
  } else if (t.body != nullptr) {
    t.body->append(data, len);
  }
  return len;
}

// Hands a preloaded trust store to the handshake's SSL_CTX.
CURLcode install_trust_store(CURL*, void* ssl_ctx, void* user) {
  auto* store = static_cast<X509_STORE*>(user);
  // SSL_CTX_set_cert_store takes over one reference and the SSL_CTX releases it when freed.
  // Without this extra one, the first finished context would free the store under its TrustStore.
  if (X509_STORE_up_ref(store) != 1) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// libcurl calls this regularly even when no data flows, so a silent server does not delay a
// cancellation. A nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancel_requested() ? 1 : 0;
}

// `what` must be one of the *_TIME_T values, which report microseconds through a curl_off_t; other
// infos write other types through the pointer.
std::chrono::microseconds info_time(CURL* easy, CURLINFO what) {
  curl_off_t v = 0;
  if (curl_easy_getinfo(easy, what, &v) != CURLE_OK) return std::chrono::microseconds(0);
  return std::chrono::microseconds(v);
}

std::string os_error_text(CURL* easy) {
  long err = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err);
  if (err == 0) return {};
  return std::error_code(static_cast<int>(err), std::generic_category()).message();
}

// Reads the system error from `easy`, so it must run before the handle is reset or given back. The
// messages are built from the host and libcurl's fixed texts and leave out the URL, whose path or
// query may be private.
KovraError curl_failure(CURLcode code, CURL* easy, std::string_view host) {
  const std::string h(host);
  const std::string text = curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return failure_error(Failure::Resolve, host, "could not resolve host " + h);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return failure_error(Failure::Resolve, host, "could not resolve the proxy for " + h);
    case CURLE_COULDNT_CONNECT: {
      const std::string os = os_error_text(easy);
      return failure_error(Failure::Connect, host,
                           "could not connect to " + h + ": " + (os.empty() ? text : os));
    }
    case CURLE_OPERATION_TIMEDOUT:
      return failure_error(Failure::Timeout, host, "request to " + h + " timed out");
    case CURLE_PEER_FAILED_VERIFICATION:
      // The server answered, with a certificate the trusted roots do not
      // vouch for (or one for another name).
      return failure_error(Failure::Tls, host, "TLS connection to " + h + " failed: " + text)
          .with("certificate", true);
    // These are Tls failures too but lack the `certificate` parameter, so its presence singles out
    // a peer that failed verification.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CLIENTCERT:
      return failure_error(Failure::Tls, host, "TLS connection to " + h + " failed: " + text);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PROXY:
      return failure_error(Failure::Connection, host, "connection to " + h + " failed: " + text);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return failure_error(Failure::InvalidRequest, host, "invalid request to " + h + ": " + text);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return failure_error(Failure::Protocol, host,
                           "invalid HTTP response from " + h + ": " + text);
    default:
      return failure_error(Failure::Other, host, "request to " + h + " failed: " + text);
  }
}

// A multi handle with one easy handle: the multi keeps the connection cache,
// and lets another thread wake a waiting transfer for cancellation.
struct Lane {
  // A plain pair without a destructor: whoever takes a lane must hand it to `give` or `close`, or
  // both handles leak.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// Lanes are made only when none is idle, so the idle ones never outnumber
// the requests that once ran at once; this caps them (and their kept-alive
// connections) for a client that served a large burst.
constexpr std::size_t kMaxIdleLanes = 64;

}  // namespace

// --- Headers ---

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Drops every entry of that name in any letter case, so the new one ends up last. It must come
  // before the move, which empties `name`.
  remove(name);
  add(std::move(name), std::move(value));
}

std::string bearer(std::string_view secret) {
  std::string value;
  // Room for the 7 characters of the prefix plus the secret. With the full size reserved,
  // appending never reallocates and leaves no partial copy of the secret in freed memory.
  value.reserve(7 + secret.size());
  value += "Bearer ";
  value += secret;
  return value;
}

void Headers::wipe_values() {
  for (Entry& e : entries_) {
    // Covers the capacity and not just the size, because a value that was shortened can leave old
    // bytes behind its end. The names remain, with empty values.
    if (!e.second.empty()) OPENSSL_cleanse(e.second.data(), e.second.capacity());
    e.second.clear();
  }
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

// Returns the first match when a name occurs more than once; get_all gives the others. The view
// points into the stored entry and is valid only until the headers are changed or destroyed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (iequals(e.first, name)) return std::string_view(e.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Entry& e : entries_) {
    if (iequals(e.first, name)) out.emplace_back(e.second);
  }
  return out;
}

Request Request::make(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

Request Request::post(std::string url, std::string body, std::string content_type) {
  Request r = make("POST", std::move(url));
  r.body = std::move(body);
  r.headers.add("Content-Type", std::move(content_type));
  return r;
}

std::string default_user_agent() {
  return "Kovra-Desktop/" KOVRA_VERSION;
}

std::string_view failure_name(Failure failure) {
  return kFailureNames[static_cast<std::size_t>(failure)];
}

// The inverse of failure_name for an error built by failure_error. An error without the parameter,
// or with a text not in the table, gives nullopt.
std::optional<Failure> failure_of(const KovraError& error) {
  const auto* p = error.param("http_failure");
  if (p == nullptr || !p->is_string()) return std::nullopt;
  const std::string& name = p->get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(kFailureNames); ++i) {
    if (kFailureNames[i] == name) return static_cast<Failure>(i);
  }
  return std::nullopt;
}

// --- TrustStore ---

std::string system_ca_file() {
  // OpenSSL supplies the name of the environment variable that overrides its default CA file. A
  // variable set to an empty text counts as unset.
  const char* env = std::getenv(X509_get_default_cert_file_env());
  return env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
}

Result<std::shared_ptr<const TrustStore>> TrustStore::load(const std::string& ca_file) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return KovraError(ErrorCode::Internal, "out of memory");
  const std::string file = ca_file.empty() ? system_ca_file() : ca_file;
  // ERR_get_error returns the oldest entry of this thread's queue, so leftovers of earlier calls
  // must go or the message below could describe another failure.
  ERR_clear_error();
  if (X509_STORE_load_file(store, file.c_str()) != 1) {
    const unsigned long e = ERR_get_error();
    char buf[256] = {};
    ERR_error_string_n(e, buf, sizeof buf);
    X509_STORE_free(store);
    return KovraError(ErrorCode::ApiError, std::string("cannot load trust anchors: ") + buf);
  }
  return std::shared_ptr<const TrustStore>(new TrustStore(store));
}

// Drops this object's reference only. Each SSL_CTX that received the store holds its own, so a
// live connection keeps the store in memory.
TrustStore::~TrustStore() { X509_STORE_free(static_cast<X509_STORE*>(store_)); }

// --- Client ---

class Client::Impl {
 public:
  explicit Impl(ClientOptions options) : options_(std::move(options)) { global_init(); }

  // Closes the idle lanes only. One taken by run is not in the list, so no request may still be
  // running here.
  ~Impl() {
    for (Lane& lane : idle_) close(lane);
  }

  const ClientOptions& options() const { return options_; }

  // Everything that can be refused is checked before a lane is taken, which lets those paths
  // return directly. From `take` onward there is a single way out, through `give`; an early return
  // added there would leak the lane. Each call has its own lane and Transfer, so several threads
  // may be in here at once.
  Result<StreamResult> run(const Request& request, Transfer& t) {
    // The host is the only part of the URL an error may show.
    CurlUrl url;
    if (url.h == nullptr) return KovraError(ErrorCode::Internal, "out of memory");
    // Without flags, libcurl refuses a URL that has no scheme instead of guessing one. No host is
    // known at this point, so the error carries an empty one.
    if (curl_url_set(url.h, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
      return failure_error(Failure::InvalidRequest, "", "invalid request URL");
    }
    const std::string host = url.part(CURLUPART_HOST).value_or("");
    const std::string scheme = url.part(CURLUPART_SCHEME).value_or("");
    if (scheme != "http" && scheme != "https") {
      return failure_error(Failure::InvalidRequest, host,
                           "invalid request to " + host + ": only http and https are supported");
    }
    if (!is_token(request.method)) {
      return failure_error(Failure::InvalidRequest, host,
                           "invalid request to " + host + ": bad method");
    }

    // Headers: the client's defaults, overridden by the request's by name.
    // This copy and each line built from it can hold a credential: both are
    // wiped as soon as libcurl has its own (which SList wipes in turn).
    struct WipedHeaders {
      Headers headers;
      ~WipedHeaders() { headers.wipe_values(); }
    } merged;
    Headers& headers = merged.headers;
    for (const auto& [name, value] : options_.default_headers.entries()) {
      if (!request.headers.contains(name)) headers.add(name, value);
    }
    // Added as they stand, not with `set`, so a name the request repeats is sent once for each
    // entry.
    for (const auto& entry : request.headers.entries()) headers.add(entry.first, entry.second);
    SList list;
    for (const auto& [name, value] : headers.entries()) {
      if (!is_token(name) || !is_field_value(value)) {
        return failure_error(Failure::InvalidRequest, host,
                             "invalid request to " + host + ": bad header field");
      }
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line;
      // The 2 is for the separator. Reserving the full size keeps the appends from reallocating
      // and leaving part of a credential in freed memory.
      line.reserve(name.size() + 2 + value.size());
      line += name;
      line += value.empty() ? ";" : ": ";
      line += value;
      const bool appended = list.append(line);
      // Comes before the test of `appended` so that the failure path leaves no copy either.
      OPENSSL_cleanse(line.data(), line.capacity());
      if (!appended) return KovraError(ErrorCode::Internal, "out of memory");
    }
    // POST, PUT and PATCH send a body even when it is empty, so the server sees a length of 0.
    // Another method, such as DELETE, sends one only when there is something in it.
    const bool sends_body = !request.body.empty() || request.method == "POST" ||
                            request.method == "PUT" || request.method == "PATCH";
    // libcurl would add "Expect: 100-continue" to large bodies and a form
    // content type to every body; send neither unless asked.
    if (!headers.contains("expect")) list.append("Expect:");
    // A name with a bare colon tells libcurl to leave out its own header, unlike the "Name;" form
    // above, which sends an empty one.
    if (sends_body && !headers.contains("content-type")) list.append("Content-Type:");

    // libcurl reads a timeout of 0 as no limit at all, so zero and negative values become 1 ms.
    const std::chrono::milliseconds timeout =
        std::max(request.timeout.value_or(options_.timeout), std::chrono::milliseconds(1));
    const std::optional<std::chrono::milliseconds> connect_timeout =
        request.connect_timeout ? request.connect_timeout : options_.connect_timeout;
    t.limit = request.max_body_bytes.value_or(options_.max_body_bytes);
    t.follow_redirects = options_.follow_redirects;
    t.head_request = request.method == "HEAD";

    // Entries have the form host:port:address, with further addresses after commas. An address
    // containing a colon is IPv6 and gets brackets to keep its colons apart from the separators.
    // libcurl does not copy the list, so it has to outlive perform.
    SList resolve;
    for (const PinnedHost& pin : options_.pinned_hosts) {
      std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
      for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
        const std::string& a = pin.addresses[i];
        if (i > 0) entry += ",";
        entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
      }
      resolve.append(entry);
    }
    // Sends the connection to another host and port while the URL's host still serves for the Host
    // header, the TLS server name and the certificate check.
    SList connect_to;
    for (const ConnectTo& c : options_.connect_to) {
      const std::string to =
          c.to_host.find(':') != std::string::npos ? "[" + c.to_host + "]" : c.to_host;
      connect_to.append(c.host + ":" + std::to_string(c.port) + ":" + to + ":" +
                        std::to_string(c.to_port));
    }

    Lane lane = take();
    if (lane.easy == nullptr)
      return KovraError(ErrorCode::Internal, "cannot start an HTTP request");
    CURL* easy = lane.easy;
    // Clears the options of the lane's previous request but keeps live connections and cached
    // sessions, so reuse still works.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for timeouts, which would affect the whole process when
    // several threads run requests.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    // The second of these two options covers redirects, so a followed Location cannot lead to
    // another scheme.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (connect_timeout) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(connect_timeout->count(), 1)));
    }
    if (!options_.user_agent.empty() && !headers.contains("user-agent")) {
      curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.list);
    // An empty string switches proxies off, including those from environment variables; leaving
    // the option unset would let libcurl use them.
    if (!options_.use_system_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // A proxy's answer to CONNECT is not the server's response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (options_.http1_only) {
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    // The first option keeps this request off a cached connection, the second closes its own
    // afterwards; either alone would still allow sharing in one direction.
    if (!options_.reuse_connections) {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    if (options_.trust_store) {
      // No file of libcurl's own: the preloaded store is the only trust.
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &install_trust_store);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, options_.trust_store->native());
    } else if (!options_.ca_file.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
    }
    // Without this, a new connection could still resume an earlier TLS session and skip the full
    // handshake.
    if (!options_.reuse_connections) curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (resolve.list != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.list);
    if (connect_to.list != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.list);

    // GET and HEAD go out without a body even if the request holds one; only the last branch
    // attaches it.
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      if (sends_body) {
        // libcurl keeps the pointer and does not copy, so the request must stay unchanged until
        // perform returns. The explicit size lets the body contain NUL bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
      }
    }

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    // Progress reporting is off by default, and on_progress would not be called without this.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

    const CURLcode code = perform(lane, t);

    StreamResult out;
    out.status = t.status;
    long status = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0) {
      out.status = static_cast<int>(status);
    }
    // If no head was taken as final, the fields of the last block read are returned instead.
    out.headers = t.head_done ? std::move(t.headers) : Headers(std::move(t.fields));
    out.body_bytes = t.received;
    out.stopped = t.stopped;
    out.timing.name_lookup = info_time(easy, CURLINFO_NAMELOOKUP_TIME_T);
    out.timing.connect = info_time(easy, CURLINFO_CONNECT_TIME_T);
    out.timing.tls = info_time(easy, CURLINFO_APPCONNECT_TIME_T);
    out.timing.first_byte = info_time(easy, CURLINFO_STARTTRANSFER_TIME_T);
    out.timing.total = info_time(easy, CURLINFO_TOTAL_TIME_T);
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    // A request that failed before connecting also made no new connection; the status test keeps
    // it from being reported as reused.
    out.timing.connection_reused = connects == 0 && out.status != 0;

    std::optional<KovraError> failure;
    // The flags are tested before `code` because an abort by a callback gives libcurl a generic
    // error only. A caller's own stop is not a failure: its write error is expected, while any
    // other code is still reported.
    if (t.cancelled) {
      failure = failure_error(Failure::Cancelled, host, "request to " + host + " was cancelled");
    } else if (t.over_limit) {
      failure = failure_error(Failure::BodyTooLarge, host,
                              "response body from " + host + " is larger than " +
                                  std::to_string(t.limit) + " bytes")
                    .with("limit_bytes", static_cast<std::uint64_t>(t.limit));
    } else if (code != CURLE_OK && !(t.stopped && code == CURLE_WRITE_ERROR)) {
      failure = curl_failure(code, easy, host);
    }
    // Nothing of this request may stay attached to the pooled handle.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, nullptr);
    // Another thread may take and reset the lane at once, so the timings and error details must
    // have been read from the handle by now.
    give(lane);
    if (failure) return std::move(*failure);
    return out;
  }

 private:
  CURLcode perform(const Lane& lane, Transfer& t) {
    CURLMcode mc = curl_multi_add_handle(lane.multi, lane.easy);
    if (mc != CURLM_OK) return CURLE_FAILED_INIT;
    runtime::Registration wake;
    if (t.cancel != nullptr) {
      CURLM* multi = lane.multi;
      // curl_multi_wakeup is the one multi function that may be called from another thread during
      // a transfer. It merely ends the wait; stopping is left to the loop.
      wake = t.cancel->on_cancel([multi] { curl_multi_wakeup(multi); });
    }
    CURLcode result = CURLE_OK;
    bool finished = false;
    for (;;) {
      int running = 0;
      mc = curl_multi_perform(lane.multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(lane.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == lane.easy) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      // Turns a wake-up into a stop, and also sets the flag by which run reports Cancelled instead
      // of a general failure.
      if (t.cancel_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Waits for socket activity, libcurl's own timers, or a wake-up from a
      // cancellation.
      mc = curl_multi_poll(lane.multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    // Gives up the wake-up before the lane leaves this request, since its callback holds a raw
    // pointer to a handle that may soon serve another request or be closed.
    wake = runtime::Registration();
    curl_multi_remove_handle(lane.multi, lane.easy);
    return result;
  }

  // Takes the lane returned last, whose kept-alive connections are the likeliest to be still open.
  // New handles are made after the lock is released, so a slow start does not hold up other
  // requests.
  Lane take() {
    {
      std::lock_guard lock(m_);
      if (!idle_.empty()) {
        Lane lane = idle_.back();
        idle_.pop_back();
        return lane;
      }
    }
    Lane lane;
    lane.multi = curl_multi_init();
    lane.easy = curl_easy_init();
    // Either handle may be missing, and `close` copes with half a lane. The empty Lane returned
    // has a null `easy`, which run tests.
    if (lane.multi == nullptr || lane.easy == nullptr) {
      close(lane);
      return Lane{};
    }
    return lane;
  }

  void give(Lane lane) {
    {
      std::lock_guard lock(m_);
      if (idle_.size() < kMaxIdleLanes) {
        idle_.push_back(lane);
        return;
      }
    }
    // Outside the lock, because shutting down connections can take time.
    close(lane);
  }

  static void close(Lane& lane) {
    // The easy handle goes first, as libcurl wants a multi handle cleaned up after its easy
    // handles. Resetting the lane makes a second call do nothing.
    if (lane.easy != nullptr) curl_easy_cleanup(lane.easy);
    if (lane.multi != nullptr) curl_multi_cleanup(lane.multi);
    lane = Lane{};
  }

  // Constant for the client's lifetime: running transfers read it without the lock, and libcurl is
  // handed pointers into its strings.
  const ClientOptions options_;
  std::mutex m_;
  // Guarded by m_ while requests can run; holds only lanes with no transfer attached.
  std::vector<Lane> idle_;
};

Client::Client() : Client(ClientOptions{}) {}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

const ClientOptions& Client::options() const {
  return impl_->options();
}

// Collects the body straight into the response through the Transfer. On an error the response is
// dropped, so a partly received body never reaches the caller.
Result<Response> Client::send(const Request& request, const runtime::CancelToken* cancel) const {
  Response response;
  Transfer t;
  t.cancel = cancel;
  t.body = &response.body;
  auto result = impl_->run(request, t);
  if (!result.ok()) return std::move(result).error();
  response.status = result->status;
  response.headers = std::move(result->headers);
  response.timing = result->timing;
  return response;
}

Result<StreamResult> Client::stream(const Request& request, const HeadFn& on_head,
                                    const ChunkFn& on_chunk,
                                    const runtime::CancelToken* cancel) const {
  // No buffer is set, so the body passes through on_chunk only. Both callbacks run on the calling
  // thread before this returns; if one returns false, the result is still a success with `stopped`
  // set.
  Transfer t;
  t.cancel = cancel;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  return impl_->run(request, t);
}

}  // namespace kovra_core::http
