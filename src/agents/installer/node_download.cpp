/*
 * Fetches small text files and large packages over HTTPS and checks the packages against a digest.
 * Both fetch_text and download build a BodySink and a Watchdog and hand them to bounded_get, which
 * sends the request, follows redirects and feeds the sink the final head, then the body. The
 * watchdog's own thread cancels the request when the armed deadline passes, and the sinks set new
 * deadlines as the transfer goes on. The release lookups parse what fetch_text returns, and
 * node_sha256 yields the very text that download and the verify functions take as integrity.
 */
#include "agents/installer/node_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "core/encoding.h"
#include "core/formats/json.h"
#include "core/net/url.h"
#include "core/semver.h"
#include "core/site/build_settings.h"
#include "core/text.h"

namespace kovra_agents::install {
namespace fs = std::filesystem;
namespace http = kovra_core::http;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::runtime::CancelToken;
using Clock = std::chrono::steady_clock;

namespace {

// Compared with hop + 1 in bounded_get: hops 0 to 8 may redirect and a redirect at hop 9 is
// refused, so one call sends at most ten requests.
constexpr int kMaxRedirects = 10;

KovraError download_failed(std::string message) {
  return KovraError(ErrorCode::DownloadFailed, std::move(message));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// https with a host, no user name or password, no query and no fragment.
bool plain_https(const kovra_core::url::Url& u) {
  // The optionals are tested for presence, not content, so a bare "?" counts as a query. Callers
  // append paths such as "/index.json" to a mirror's text, and behind a query or fragment that
  // path would land in the wrong part of the URL.
  return u.scheme() == "https" && u.has_host() && !u.hostname().empty() && !u.has_credentials() &&
         !u.query().has_value() && !u.fragment().has_value();
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

// 404 gives "404 Not Found"; a status that reason_phrase does not list gives the bare number, as
// in "418".
std::string status_text(int status) {
  const std::string reason = reason_phrase(status);
  return std::to_string(status) + (reason.empty() ? "" : " " + reason);
}

// Cancels a request when its current deadline passes, and remembers why.
class Watchdog {
 public:
  explicit Watchdog(const CancelToken* parent)
      : token_(parent ? CancelToken::child_of(*parent) : CancelToken()) {
    // Started in the body, when all members that run() uses are already built.
    thread_ = std::thread([this] { run(); });
  }
  ~Watchdog() {
    {
      // Set under the mutex, so run() cannot test stopping_, miss the notify and then wait for
      // good, which would hang join().
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From now on the request is cut at `deadline` with `message`.
  void arm(Clock::time_point deadline, std::string message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      deadline_ = deadline;
      message_ = std::move(message);
    }
    // Without this wake-up run() would sleep on until the old deadline, or without end when none
    // was set, even if the new one is earlier.
    cv_.notify_all();
  }
  // The message of the deadline that cut the request, if one did.
  std::optional<std::string> fired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }
  const CancelToken& token() const { return token_; }

 private:
  // Sleeps without a limit while no deadline is set, and until the deadline otherwise. Each
  // wake-up, spurious or not, goes back to the top and reads the state afresh, so a re-armed
  // deadline simply replaces the one waited for.
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (!deadline_) {
        cv_.wait(lock);
        continue;
      }
      if (Clock::now() >= *deadline_) {
        // Stored before the cancel, so a request that ends through it already finds the reason in
        // fired(). Clearing the deadline keeps the loop from firing again at once.
        fired_ = message_;
        deadline_.reset();
        // cancel() runs without the mutex, so nothing it sets off can deadlock by calling arm() or
        // fired().
        lock.unlock();
        token_.cancel();
        lock.lock();
        continue;
      }
      cv_.wait_until(lock, *deadline_);
    }
  }

  CancelToken token_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;
  std::string message_;
  // Set by run() when a deadline passes and never cleared, not even by a later arm().
  std::optional<std::string> fired_;
  bool stopping_ = false;
  std::thread thread_;
};

// What a bounded GET hands to its caller: the final head (after same-origin
// redirects) and then the body's pieces.
struct BodySink {
  // An error stops the transfer and becomes the request's result.
  std::function<Result<void>(const http::ResponseHead&)> on_head;
  // An error here stops the transfer in the same way. Pieces are as large as the client makes
  // them, so a sink must not expect a fixed size.
  std::function<Result<void>(std::string_view)> on_chunk;
};

// GET with the safety rules of every installer request: https only, no
// credentials, query or fragment, redirects followed by hand only to the same
// host and port. The watchdog is armed for the head here; the sink re-arms it
// for the body.
Result<void> bounded_get(const http::Client& client, const std::string& url_text,
                         std::chrono::milliseconds head_limit, std::chrono::milliseconds overall,
                         Watchdog& watchdog, const BodySink& sink) {
  auto parsed = kovra_core::url::Url::parse(url_text);
  if (!parsed.ok()) return download_failed("request URL is malformed");
  if (!plain_https(*parsed))
    return download_failed("requests require HTTPS without credentials, query or fragment");
  // Redirects are measured against this first URL, while relative locations are resolved against
  // the current one.
  const kovra_core::url::Url origin = *parsed;
  kovra_core::url::Url current = *parsed;
  // Armed once, before the loop, so all redirects together share one head_limit and a chain of
  // slow hops cannot stretch it.
  watchdog.arm(Clock::now() + head_limit, "HTTP request timed out");
  for (int hop = 0;; ++hop) {
    http::Request request = http::Request::get(current.href());
    // Our own deadlines cut the transfer; the client's limit only backs them.
    request.timeout = head_limit + overall + std::chrono::seconds(5);
    // The size limits live in the sinks, which give their own error; the client's cap is opened
    // fully so that it does not cut in first.
    request.max_body_bytes = std::numeric_limits<std::size_t>::max();
    std::optional<std::string> location;
    std::optional<KovraError> sink_error;
    Result<http::StreamResult> sent = client.stream(
        request,
        [&](const http::ResponseHead& head) {
          // A redirect with a location returns false, and the sink never sees its head. A 3xx
          // without that header goes on to the sink, and the sinks of fetch_text and download
          // refuse it as outside 200 to 299.
          if (head.status >= 300 && head.status < 400) {
            if (auto l = head.headers.get("location")) {
              location = std::string(*l);
              return false;
            }
          }
          Result<void> r = sink.on_head(head);
          if (!r.ok()) {
            sink_error = r.error();
            return false;
          }
          return true;
        },
        [&](std::string_view chunk) {
          Result<void> r = sink.on_chunk(chunk);
          if (!r.ok()) {
            sink_error = r.error();
            return false;
          }
          return true;
        },
        &watchdog.token());
    // The order of these checks decides the message. A sink's refusal comes first, then a passed
    // deadline, which would otherwise show up only as a failed transfer. What is left is the
    // client's own error, marked "transport" so that download() can tell it apart.
    if (sink_error) return *sink_error;
    if (!sent.ok()) {
      if (auto why = watchdog.fired()) return download_failed(*why);
      return download_failed(sent.error().message()).with("transport", true);
    }
    // Reached only when stream() returned ok, so following a redirect relies on the head
    // callback's false not counting as a failure.
    if (!location) return {};
    auto next = kovra_core::url::Url::parse(*location, current);
    if (!next.ok() || !plain_https(*next) || next->hostname() != origin.hostname() ||
        next->port_or_default() != origin.port_or_default() || hop + 1 >= kMaxRedirects) {
      return download_failed("request redirect resolved to an unsafe URL");
    }
    current = std::move(*next);
  }
}

// A missing or unreadable length gives nullopt and then counts as not announced, not as an error.
std::optional<std::uint64_t> announced_length(const http::ResponseHead& head) {
  const auto v = head.headers.get("content-length");
  if (!v) return std::nullopt;
  const std::string_view text = kovra_core::text::trim_ascii(*v);
  // Nineteen digits give at most 9,999,999,999,999,999,999, below the 64-bit maximum of about
  // 1.8e19, so the sum below cannot overflow; a twentieth digit could make it.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// SHA-256 and SHA-512 at once.
class Digests {
 public:
  // Both contexts are fed side by side, since the integrity text is looked at only in matches().
  Digests() : sha256_(EVP_MD_CTX_new()), sha512_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(sha256_.get(), EVP_sha256(), nullptr);
    EVP_DigestInit_ex(sha512_.get(), EVP_sha512(), nullptr);
  }
  void update(std::string_view bytes) {
    EVP_DigestUpdate(sha256_.get(), bytes.data(), bytes.size());
    EVP_DigestUpdate(sha512_.get(), bytes.data(), bytes.size());
  }
  // Whether the data so far matches `integrity`; nullopt for a text of
  // neither form.
  std::optional<bool> matches(std::string_view integrity) {
    // Call this once, after the last update(): finish() finalises the context, which then takes no
    // more data without a new init. Capitals in the expected text are lowered one by one because
    // hex_lower gives lower case.
    if (integrity.size() >= 10 && integrity.starts_with("sha256hex-")) {
      const std::string hex = kovra_core::encoding::hex_lower(finish(sha256_.get()));
      const std::string_view expected = integrity.substr(10);
      if (expected.size() != hex.size()) return false;
      for (std::size_t i = 0; i < hex.size(); ++i) {
        const char e = expected[i] >= 'A' && expected[i] <= 'Z'
                           ? static_cast<char>(expected[i] - 'A' + 'a')
                           : expected[i];
        if (e != hex[i]) return false;
      }
      return true;
    }
    if (integrity.starts_with("sha512-")) {
      // Base64 is compared as it stands, case and padding included; the 64 digest bytes make 88
      // characters.
      return kovra_core::encoding::base64_encode(finish(sha512_.get())) == integrity.substr(7);
    }
    return std::nullopt;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  static std::string finish(EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
  }
  std::unique_ptr<EVP_MD_CTX, Free> sha256_;
  std::unique_ptr<EVP_MD_CTX, Free> sha512_;
};

// Looks at the prefix alone, so "sha256hex-xyz" passes here and fails later in matches(). The
// prefixes must stay the same in both: a form known only here would be downloaded in full and then
// end as a mismatch.
bool known_integrity_form(std::string_view integrity) {
  if (integrity.size() >= 10 && integrity.starts_with("sha256hex-")) return true;
  return integrity.starts_with("sha512-");
}

// Deletes the partial file of a download unless it was moved into place.
class PartialDownloadGuard {
 public:
  // Construction touches nothing on disk, but from here on the destructor unlinks path_, so build
  // this only for a path that may be deleted.
  explicit PartialDownloadGuard(fs::path path) : path_(std::move(path)) {}
  ~PartialDownloadGuard() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  PartialDownloadGuard(const PartialDownloadGuard&) = delete;
  PartialDownloadGuard& operator=(const PartialDownloadGuard&) = delete;

  Result<void> create() {
    // O_EXCL makes the open fail if anything, a symbolic link included, has turned up at the path
    // since it was cleared, so the bytes can only go into a file made by this call.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return KovraError::last_os_error();
    return {};
  }
  // Turns false again after flush_and_close(), which gives up fd_.
  bool created() const { return fd_ >= 0; }
  Result<void> write_all(std::string_view bytes) {
    // write() may take only part of the bytes; the loop goes on with the rest and repeats a call
    // that a signal interrupted.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return KovraError::last_os_error();
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Result<void> flush_and_close() {
    // Syncing before commit() keeps the destination name from pointing at data that is not on disk
    // yet.
    if (::fsync(fd_) != 0) return KovraError::last_os_error();
    const int fd = fd_;
    // Cleared before close(), so the destructor does not close the number again even when close()
    // fails; by then another thread may have been given it.
    fd_ = -1;
    if (::close(fd) != 0) return KovraError::last_os_error();
    return {};
  }
  Result<void> commit(const fs::path& destination) {
    // Both paths lie in one folder, so rename() swaps the file in with a single step and a reader
    // finds the old file or the new one. After a failure committed_ stays false and the destructor
    // still removes the partial file.
    if (::rename(path_.c_str(), destination.c_str()) != 0) return KovraError::last_os_error();
    committed_ = true;
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

// A leftover regular file at the partial path is deleted; a link or anything
// else there is refused and left alone.
Result<void> clear_partial_path(const fs::path& partial) {
  struct stat st {};
  // lstat() looks at a link itself, not at its target. Any failure counts as nothing to clear;
  // create() then meets whatever problem remains.
  if (::lstat(partial.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode))
    return download_failed("refusing to write through a symlinked partial download");
  if (!S_ISREG(st.st_mode))
    return download_failed("refusing to write through a non-regular partial download");
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT) return KovraError::last_os_error();
  return {};
}

// Whole seconds print without a fraction, others with one digit that is cut, not rounded: 30000
// gives "30" and 1550 gives "1.5".
std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  return std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100);
}

}  // namespace

std::optional<std::string> valid_https_url(std::string_view text) {
  const std::string_view trimmed = kovra_core::text::trim_ascii(text);
  auto parsed = kovra_core::url::Url::parse(trimmed);
  if (!parsed.ok() || !plain_https(*parsed)) return std::nullopt;
  std::string_view out = trimmed;
  while (out.ends_with('/')) out.remove_suffix(1);
  return std::string(out);
}

std::vector<std::string> node_mirrors() {
  std::vector<std::string> out;
  // Compares the text, so two spellings of one address, say with the host in capitals, both stay.
  auto add = [&out](std::string m) {
    for (const std::string& have : out) {
      if (have == m) return;
    }
    out.push_back(std::move(m));
  };
  const char* value = std::getenv("CODEX_SETUP_NODE_MIRROR");
  // A value that is not UTF-8 is ignored as a whole, which leaves the built-in mirrors.
  if (value != nullptr && kovra_core::encoding::is_valid_utf8(value)) {
    std::string_view rest(value);
    for (;;) {
      // For two entries the first pass takes the part before the comma and leaves the rest; there
      // find() gives npos, substr() takes all that remains, and the loop ends. Refused entries,
      // empty ones too, are skipped in silence.
      const std::size_t comma = rest.find(',');
      if (auto url = valid_https_url(rest.substr(0, comma))) add(std::move(*url));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Built-in mirrors do not pass through valid_https_url, so their text must already lack a
  // trailing slash.
  for (std::string_view m : kovra_core::build_settings::node_mirrors()) add(std::string(m));
  return out;
}

std::optional<std::string> select_lts_version(std::string_view index) {
  Result<kovra_core::json::Doc> doc = kovra_core::json::parse(index);
  if (!doc.ok()) return std::nullopt;
  const kovra_core::json::Node root = doc->root();
  if (!root->is_array()) return std::nullopt;
  // The whole index must read before any entry counts.
  std::vector<std::pair<std::string, const kovra_core::json::Json*>> entries;
  // The pointers collected here lead into doc, which must stay alive and unchanged until the
  // second loop is done.
  for (const auto& entry : root.value()) {
    if (!entry.is_object()) return std::nullopt;
    if (!root.child(entry).duplicates().empty()) return std::nullopt;
    const auto version = entry.find("version");
    if (version == entry.end() || !version->is_string()) return std::nullopt;
    const auto lts = entry.find("lts");
    entries.emplace_back(version->get<std::string>(), lts == entry.end() ? nullptr : &*lts);
  }
  for (const auto& [version, lts] : entries) {
    if (lts == nullptr) continue;
    bool marked = false;
    // Node's index gives false or the name of a release line here, so "Iron" marks the entry. A
    // true does as well; blank text, the text "false" and any other type do not.
    if (lts->is_boolean()) {
      marked = lts->get<bool>();
    } else if (lts->is_string()) {
      const std::string& text = lts->get_ref<const std::string&>();
      marked = !kovra_core::text::trim_ascii(text).empty() && text != "false";
    }
    if (!marked) continue;
    std::string_view v = version;
    while (v.starts_with('v')) v.remove_prefix(1);
    // "v22.1.0" returns "22.1.0"; a marked entry whose version does not parse is passed over and
    // the search goes on.
    if (kovra_core::semver::Version::parse(v)) return std::string(v);
  }
  return std::nullopt;
}

std::optional<std::string> sha256_from_shasums(std::string_view text,
                                               std::string_view file_name) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The text moves on before the line is judged, so the continue below still makes progress; a
    // last line without a newline leaves it empty and ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = kovra_core::text::trim_ascii(line);
    std::size_t end = 0;
    while (end < line.size() && !kovra_core::text::is_ascii_space(line[end])) ++end;
    const std::string_view hash = line.substr(0, end);
    std::string_view rest = kovra_core::text::trim_ascii(line.substr(end));
    std::size_t name_end = 0;
    while (name_end < rest.size() && !kovra_core::text::is_ascii_space(rest[name_end])) ++name_end;
    const std::string_view name = rest.substr(0, name_end);
    // The name must match in full, so a ".tar.gz" line is not taken for the ".tar.xz" one. A
    // matching name with an unusable hash does not end the search.
    if (name != file_name || hash.size() != 64) continue;
    bool hex = true;
    for (char c : hash) hex = hex && is_hex(c);
    if (hex) return "sha256hex-" + std::string(hash);
  }
  return std::nullopt;
}

Result<std::string> fetch_text(const http::Client& client, const std::string& url,
                               const DownloadLimits& limits, const CancelToken* cancel) {
  Watchdog watchdog(cancel);
  std::string body;
  int status = 0;
  const BodySink sink{
      [&](const http::ResponseHead& head) -> Result<void> {
        status = head.status;
        if (status < 200 || status > 299)
          return download_failed("HTTP " + status_text(status)).with("status", status);
        // One deadline for the whole body replaces the one for the head. It is not renewed per
        // chunk, so a slow trickle cannot run past text_body.
        watchdog.arm(Clock::now() + limits.text_body, "HTTP response timed out");
        return {};
      },
      [&](std::string_view chunk) -> Result<void> {
        // Testing the chunk first keeps the subtraction from wrapping below zero. With a limit of
        // 10 and 8 bytes held, a chunk of 2 fits (8 > 8 is false) and one of 3 is refused (8 > 7).
        if (chunk.size() > limits.text_bytes || body.size() > limits.text_bytes - chunk.size())
          return download_failed("HTTP response is too large");
        body.append(chunk);
        return {};
      }};
  KOVRA_TRY(bounded_get(client, url, limits.text_head, limits.text_body, watchdog, sink));
  // Checked on the whole body, since a character may be split between two chunks.
  if (!kovra_core::encoding::is_valid_utf8(body))
    return download_failed("HTTP response is not valid UTF-8");
  return body;
}

Result<std::string> latest_node_lts(const http::Client& client,
                                    const std::vector<std::string>& mirrors,
                                    const DownloadLimits& limits) {
  std::string failures;
  auto record = [&failures](const std::string& entry) {
    if (!failures.empty()) failures += "; ";
    failures += entry;
  };
  // The first usable answer wins; later mirrors are not asked whether they have a newer release.
  for (const std::string& mirror : mirrors) {
    Result<std::string> text = fetch_text(client, mirror + "/index.json", limits);
    if (!text.ok()) {
      record(mirror + ": " + (text.error().param("status") ? text.error().message()
                                                           : text.error().to_string()));
      continue;
    }
    if (auto version = select_lts_version(*text)) return *version;
    record(mirror + ": no LTS release");
  }
  return download_failed("unable to resolve Node.js LTS: " + failures);
}

std::optional<std::string> node_sha256(const http::Client& client, const std::string& mirror,
                                       std::string_view version, std::string_view file_name,
                                       const DownloadLimits& limits) {
  // The "v" is added here, so `version` must come without one.
  Result<std::string> text =
      fetch_text(client, mirror + "/v" + std::string(version) + "/SHASUMS256.txt", limits);
  if (!text.ok()) return std::nullopt;
  return sha256_from_shasums(*text, file_name);
}

bool verify_fd_integrity(int fd, std::string_view integrity) {
  if (!known_integrity_form(integrity)) return false;
  Digests digests;
  std::string buf(65536, '\0');
  off_t offset = 0;
  for (;;) {
    // pread() uses its own offset, so the result does not depend on the descriptor's position and
    // leaves it where it was.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    digests.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  return digests.matches(integrity).value_or(false);
}

bool verify_file_integrity(const fs::path& path, std::string_view integrity) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = verify_fd_integrity(fd, integrity);
  ::close(fd);
  return ok;
}

Result<void> validate_content_length(std::optional<std::uint64_t> announced,
                                     std::uint64_t received) {
  // Without an announced length any count passes, and the digest alone decides.
  if (announced && *announced != received) {
    return download_failed("download size mismatch: expected " + std::to_string(*announced) +
                           " bytes, got " + std::to_string(received));
  }
  return {};
}

Result<void> download(const http::Client& client, const std::string& url,
                      const fs::path& destination, std::string_view integrity,
                      const ProgressFn& progress, const DownloadLimits& limits,
                      const CancelToken* cancel) {
  auto parsed = kovra_core::url::Url::parse(url);
  if (!parsed.ok()) return download_failed("download URL is malformed");
  if (parsed->scheme() != "https" || !parsed->has_host() || parsed->hostname().empty() ||
      parsed->has_credentials())
    return download_failed("downloads require an HTTPS URL without credentials");
  // Bytes that nothing can check are never kept.
  if (!known_integrity_form(integrity))
    return download_failed("download has no usable integrity value");

  fs::path partial = destination;
  // Only the last extension is replaced: "node.tar.xz" gives "node.tar.part". Destinations that
  // differ only there share this file, so their downloads must not run at once.
  partial.replace_extension("part");
  // Empty until a final head arrives, so a request that fails earlier leaves an old partial file
  // alone.
  std::optional<PartialDownloadGuard> guard;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  Digests digests;
  Clock::time_point deadline{};
  Clock::time_point last_report{};
  const std::string stalled = "download stalled for " + seconds_text(limits.stall) + " s";
  const std::string too_long = "download exceeded the total time limit";
  Watchdog watchdog(cancel);
  // Arms whichever limit comes first. With a stall of 30 s and a total of 900 s, a piece at 880 s
  // gives 910 against 900, so the total limit and its message win; at 100 s the stall limit at 130
  // s does.
  auto arm_next_piece = [&] {
    const Clock::time_point stall_at = Clock::now() + limits.stall;
    if (stall_at < deadline) {
      watchdog.arm(stall_at, stalled);
    } else {
      watchdog.arm(deadline, too_long);
    }
  };

  const BodySink sink{
      [&](const http::ResponseHead& head) -> Result<void> {
        std::error_code ec;
        fs::create_directories(destination.parent_path(), ec);
        if (ec) return KovraError::io(ec);
        KOVRA_TRY(clear_partial_path(partial));
        // Built only after the path was cleared: if clear_partial_path refuses a link, there must
        // be no guard whose destructor would delete it.
        guard.emplace(partial);
        if (head.status < 200 || head.status > 299)
          return download_failed("status " + status_text(head.status));
        total = announced_length(head);
        // Refused before the file is made. The chunk callback still counts, as the length may be
        // missing or wrong.
        if (total && *total > limits.artifact_bytes)
          return download_failed("download exceeds the maximum supported artifact size");
        KOVRA_TRY(guard->create());
        // The total time runs from here, not from the start of the request, which download_head
        // covers.
        deadline = Clock::now() + limits.download_total;
        // Starting at the present time holds the first report back by one interval, so a quick
        // download may report only "verified".
        last_report = Clock::now();
        arm_next_piece();
        return {};
      },
      [&](std::string_view chunk) -> Result<void> {
        // A piece can arrive before the watchdog's thread gets to act, so the time is checked here
        // too.
        if (Clock::now() >= deadline) return download_failed(too_long);
        digests.update(chunk);
        KOVRA_TRY(guard->write_all(chunk));
        received += chunk.size();
        // The piece that goes over the limit is already written by now; the guard deletes the file
        // when download() returns.
        if (received > limits.artifact_bytes)
          return download_failed("download exceeds the maximum supported artifact size");
        arm_next_piece();
        if (progress && Clock::now() - last_report > limits.progress_interval) {
          progress(Progress{"download", received, total});
          last_report = Clock::now();
        }
        return {};
      }};
  Result<void> got =
      bounded_get(client, url, limits.download_head, limits.download_total, watchdog, sink);
  // With 100 bytes announced and 60 received, a broken connection reads "expected 100 bytes, got
  // 60". A sink's error or a passed deadline carries no "transport" mark and is returned as it is.
  if (!got.ok()) {
    // A body cut short of its announced length says so, whatever the
    // transport made of it.
    if (got.error().param("transport") && guard && guard->created() && total &&
        received < *total)
      KOVRA_TRY(validate_content_length(total, received));
    return got.error();
  }
  // deadline holds a real time only once the head callback has made the file, so this test must
  // come before the next one.
  if (!guard || !guard->created()) return download_failed("download did not start");
  if (Clock::now() >= deadline) return download_failed(too_long);
  // The order matters: a length mismatch is reported ahead of the digest mismatch it would also
  // cause, and commit() comes last, so a return before it leaves the destination untouched.
  KOVRA_TRY(guard->flush_and_close());
  KOVRA_TRY(validate_content_length(total, received));
  if (!digests.matches(integrity).value_or(false)) {
    return KovraError(ErrorCode::ChecksumMismatch, integrity.starts_with("sha512-")
                                                       ? "sha512 integrity mismatch"
                                                       : "sha256 integrity mismatch");
  }
  KOVRA_TRY(guard->commit(destination));
  if (progress) progress(Progress{"verified", received, total});
  return {};
}

}  // namespace kovra_agents::install
