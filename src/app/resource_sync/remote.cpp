// The remote target, its address and the authenticated requests; reading,
// downloading and the conditional upload with its read-back.
#include "app/resource_sync/remote.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/resource_backup/resource_backup.h"
#include "core/atomic.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/paths.h"
#include "core/runtime/runtime_clock.h"
#include "core/text.h"

namespace kovra_app::resource_sync {
namespace {

namespace http = kovra_core::http;
namespace json = kovra_core::json;
namespace encoding = kovra_core::encoding;

bool control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty string gives one empty part, which
// lets url() refuse doubled, leading and trailing slashes. The views point into the argument,
// which must outlive them.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find('/', start);
    out.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// One filled field is enough to count, because this decides whether the address must use HTTPS.
bool has_credentials(const Remote& r) {
  if (r.kind == "webdav") return !r.username.empty() || !r.password.empty();
  return !r.access_key_id.empty() || !r.secret_access_key.empty() || !r.session_token.empty();
}

// Redirects are not followed, so a 3xx answer arrives here and counts as a failure.
bool http_ok(int status) { return status >= 200 && status <= 299; }

std::string status_message(std::string_view head, int status, std::string_view tail) {
  return std::string(head) + std::to_string(status) + std::string(tail);
}

}  // namespace

KovraError err(std::string_view message) {
  return KovraError(kovra_core::ErrorCode::ConfigAmbiguous, std::string(message));
}

std::string digest(std::string_view bytes) { return kovra_core::digest::sha256_hex(bytes); }

// ---- records ----------------------------------------------------------------------------

Result<Remote> Remote::from_json(const json::Node& node) {
  const Json& v = node.value();
  if (!v.is_object()) return KovraError::from_json(std::string("invalid type: expected struct Remote"));
  // Asked of the node, since the parsed value no longer shows that a key was repeated.
  if (!node.duplicates().empty()) {
    return KovraError::from_json("duplicate field `" + node.duplicates().front() + "`");
  }
  static constexpr std::string_view kKeys[] = {"kind",     "endpoint",          "object_key",
                                               "username", "password",          "access_key_id",
                                               "secret_access_key", "region",   "bucket",
                                               "session_token"};
  // Each field present must be a string, null included among the refusals, so the getters below
  // can read without testing types again.
  for (const auto& [key, value] : v.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      return KovraError::from_json("unknown field `" + key + "`");
    }
    if (!value.is_string()) return KovraError::from_json("invalid type for field `" + key + "`, expected a string");
  }
  // Only these three are required for both kinds. What S3 needs beyond them is checked by url(),
  // once the kind is known.
  for (std::string_view key : {"kind", "endpoint", "object_key"}) {
    if (!v.contains(key)) return KovraError::from_json("missing field `" + std::string(key) + "`");
  }
  auto text = [&](const char* key) {
    auto it = v.find(key);
    return it == v.end() ? std::string() : it->get<std::string>();
  };
  auto secret = [&](const char* key) {
    auto it = v.find(key);
    // Built from a reference to the parsed string, which avoids a further plain std::string
    // holding the secret.
    return it == v.end() ? SecretString() : SecretString(std::string_view(it->get_ref<const std::string&>()));
  };
  Remote r;
  r.kind = text("kind");
  r.endpoint = text("endpoint");
  r.object_key = text("object_key");
  r.username = text("username");
  r.password = secret("password");
  r.access_key_id = text("access_key_id");
  r.secret_access_key = secret("secret_access_key");
  r.region = text("region");
  r.bucket = text("bucket");
  r.session_token = secret("session_token");
  return r;
}

Json Version::to_json() const {
  // All three keys are written, with null for a value that is not known; from_json reads null and
  // a missing key alike.
  return json::object({{"exists", exists},
                       {"etag", etag ? Json(*etag) : Json(nullptr)},
                       {"sha256", sha256 ? Json(*sha256) : Json(nullptr)}});
}

Result<Version> Version::from_json(const json::Node& node) {
  const Json& v = node.value();
  if (!v.is_object()) return KovraError::from_json(std::string("invalid type: expected struct Version"));
  if (!node.duplicates().empty()) {
    return KovraError::from_json("duplicate field `" + node.duplicates().front() + "`");
  }
  Version out;
  for (const auto& [key, value] : v.items()) {
    if (key == "exists") {
      if (!value.is_boolean()) return KovraError::from_json(std::string("invalid type for field `exists`, expected a boolean"));
      out.exists = value.get<bool>();
    } else if (key == "etag" || key == "sha256") {
      if (value.is_null()) continue;
      if (!value.is_string()) return KovraError::from_json("invalid type for field `" + key + "`, expected a string");
      (key == "etag" ? out.etag : out.sha256) = value.get<std::string>();
    } else {
      return KovraError::from_json("unknown field `" + key + "`");
    }
  }
  if (!v.contains("exists")) return KovraError::from_json(std::string("missing field `exists`"));
  return out;
}

Json Transfer::to_json() const { return json::object({{"sha256", sha256}, {"bytes", bytes}}); }

// ---- address, client, request -------------------------------------------------------

Result<Url> url(const Remote& r) {
  // Both the check of the whole remote and the builder of its address: key, credentials and S3
  // fields are tested before the endpoint is parsed. Callers go through it before they send a
  // request.
  const KovraError bad_key = err("请选择 WebDAV 或 S3，并填写普通的远端对象路径。");
  if ((r.kind != "webdav" && r.kind != "s3") || r.object_key.empty() || r.object_key.size() > 1000) {
    return bad_key;
  }
  const std::vector<std::string_view> segments = split(r.object_key);
  for (std::string_view s : segments) {
    // Compared as whole segments, so "a..b" is allowed and ".." is not. Empty and dot segments,
    // backslash, "?" and "#" could make the address name something other than the key as typed.
    if (s.empty() || s == "." || s == ".." || control(s) || s.find_first_of("\\?#") != std::string_view::npos) {
      return bad_key;
    }
  }
  // The credentials of both kinds are checked, whichever kind is chosen.
  for (std::string_view c : {std::string_view(r.username), r.password.view(), std::string_view(r.access_key_id),
                             r.secret_access_key.view(), r.session_token.view()}) {
    if (c.size() > 8192 || control(c)) return err("远端凭据格式无效。");
  }
  const bool s3 = r.kind == "s3";
  if (s3) {
    // The bucket name can become part of the host name, which is why only lower-case letters,
    // digits, "-" and "." pass.
    const bool bucket_ok = !r.bucket.empty() && r.bucket.size() <= 63 &&
                           std::all_of(r.bucket.begin(), r.bucket.end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.';
                           });
    const bool region_ok = !r.region.empty() && r.region.size() <= 80 &&
                           std::all_of(r.region.begin(), r.region.end(), [](char c) {
                             return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
                           });
    if (!bucket_ok || !region_ok || r.access_key_id.empty() || r.secret_access_key.empty()) {
      return err("请填写有效的 S3 Bucket、Region 和访问凭据。");
    }
  }
  // Without an endpoint S3 means AWS, with the bucket in the host: bucket "b1" in region
  // "eu-west-1" gives a host starting "b1.s3.eu-west-1".
  const std::string base = s3 && r.endpoint.empty()
                               ? "https://" + r.bucket + ".s3." + r.region + std::string(kAwsS3Domain)
                               : r.endpoint;
  Result<Url> parsed = Url::parse(kovra_core::text::trim(base));
  if (!parsed.ok()) return err("远端地址无效，请填写完整 HTTP(S) 地址。");
  Url u = std::move(parsed).value();
  // The object path is appended below and request() adds the credentials, so neither a query, a
  // fragment nor a login may already be in the address.
  if ((u.scheme() != "http" && u.scheme() != "https") || !u.has_host() || u.hostname().empty() ||
      u.has_credentials() || u.query().has_value() || u.fragment().has_value()) {
    return err("远端地址应为不含凭据和查询参数的 HTTP(S) 地址。");
  }
  // True puts the bucket into the path. This is the starting point for an S3 endpoint given by the
  // user; the default AWS address already has the bucket in its host.
  bool path_style = s3 && !r.endpoint.empty();
  if (path_style) {
    const std::string host = u.hostname();
    // These services are addressed with the bucket in the host name, so for their domains it moves
    // there from the path.
    for (std::string_view domain : {kAliyunOssDomain, kTencentCosDomain, kHuaweiObsDomain}) {
      if (!host.ends_with(domain)) continue;
      path_style = false;
      // A host that already begins with the bucket is left alone, or the name would stand there
      // twice. Otherwise the address is rebuilt with its scheme, port and path kept.
      if (!host.starts_with(r.bucket + ".")) {
        std::string moved = u.scheme() + "://" + r.bucket + "." + host;
        if (u.port_number()) moved += ":" + std::to_string(*u.port_number());
        moved += u.pathname();
        Result<Url> again = Url::parse(moved);
        if (!again.ok()) return err("S3 Bucket 或远端地址无效。");
        u = std::move(again).value();
      }
      break;
    }
  }
  // Credentials are sent only over TLS, except to this machine.
  if (has_credentials(r) && u.scheme() != "https" && !kovra_core::url::is_loopback(u)) {
    return err("带凭据的远端地址必须使用 HTTPS（本机回环地址除外）。");
  }
  if (u.has_opaque_path()) return err("远端地址不能附加路径。");
  // Drops the empty segment left by a trailing slash, so that "dav/" plus "x" becomes "dav/x" and
  // not "dav//x".
  u.pop_empty_path_segment();
  if (s3) {
    // Each segment as SigV4 encodes it, so that the address and the
    // canonical URI are the same text.
    std::string path;
    // The endpoint's own segments are taken as they stand and only bucket and key are encoded:
    // base path "/base", bucket "b1" and key "a b/c.bin" give "/base/b1/a%20b/c.bin" in path
    // style.
    for (const std::string& s : u.path_segments()) path += "/" + s;
    if (path_style) path += "/" + s3_signing::uri_encode(r.bucket, true);
    for (std::string_view s : segments) path += "/" + s3_signing::uri_encode(s, true);
    u.set_pathname(path);
  } else {
    for (std::string_view s : segments) {
      if (!u.push_path_segment(s)) return err("远端地址不能附加路径。");
    }
  }
  return u;
}

Result<SyncClient> client(const SyncOptions& options) {
  http::ClientOptions o;
  // A redirect would carry the request with its credentials to an address that url() has not
  // checked.
  o.follow_redirects = false;
  o.connect_timeout = options.connect;
  o.timeout = options.total;
  // One byte above the limit, so that exchange() itself notices an object that is too large and
  // reports it as such, while one of exactly the limit still passes.
  o.max_body_bytes = kMaxObjectBytes + 1;
  o.ca_file = options.ca_file;
  try {
    return SyncClient{http::Client(std::move(o)), options};
  } catch (const std::exception&) {
    return err("无法建立同步网络客户端。");
  }
}

// The caller puts its own headers in first; this adds the authentication and copies the result
// into the request. Afterwards the secrets sit in both places, so callers wipe both. The body is
// only hashed for the S3 signature and not attached: a caller with content sets it itself.
Result<http::Request> request(const SyncClient&, const Remote& remote, std::string_view method,
                              const Url& u, std::string_view body, http::Headers& headers) {
  http::Request req = http::Request::make(std::string(method), u.href());
  if (remote.kind == "s3") {
    if (!remote.session_token.empty()) {
      for (char ch : remote.session_token.view()) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return err("S3 会话令牌无效。");
      }
      // Set before sign_request, which is given the headers as they stand at that moment.
      headers.set("x-amz-security-token", std::string(remote.session_token.view()));
    }
    std::string upper(method);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    KOVRA_TRY(s3_signing::sign_request(upper, u, headers, digest(body),
                                       remote, std::chrono::system_clock::now()));
  } else if (!remote.username.empty()) {
    // Name and password are joined in a SecretString, so the pair does not pass through a plain
    // string before it is encoded.
    SecretString pair;
    pair.append(remote.username);
    pair.append(":");
    pair.append(remote.password.view());
    headers.set("authorization", "Basic " + encoding::base64_encode(pair.view()));
  }
  req.headers = headers;
  return req;
}

// ---- reading ---------------------------------------------------------------------------

namespace {

// Sends a request and reads the body within the object limit, ending it when
// no data arrives for the stall time.
struct Exchange {
  // Stays 0 until a response head arrives, so it has meaning only when the outcome is not
  // NoResponse.
  int status = 0;
  http::Headers headers;
  std::string body;
};

// Describes the transport alone: a 404 or 500 is still Ok, and the caller looks at the status.
// NoResponse means that no head came, Interrupted that the transfer failed after the head.
enum class Outcome { Ok, NoResponse, TooLarge, Stalled, Interrupted };

// The callbacks note the time of the last data while a second thread watches it and cancels the
// stream when it gets too old. The mutex guards last, armed, finished and stalled while both
// threads run.
Outcome exchange(const SyncClient& c, const http::Request& req, bool read_body, Exchange& out) {
  kovra_core::runtime::CancelToken cancel;
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  bool stalled = false;
  bool armed = false;  // from the response head on, while a body is read
  auto last = std::chrono::steady_clock::now();
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // Sleeps until a body is being read or the exchange is over. Before that, only the client's
    // own connect and total timeouts apply.
    cv.wait(lock, [&] { return finished || armed; });
    while (!finished) {
      // Worked out anew on each turn because last moves on. With a stall time of 30 s and data at
      // second 20, the thread wakes at 30, sees that the limit is now 50 and waits again.
      const auto deadline = last + c.options.stall;
      if (cv.wait_until(lock, deadline, [&] { return finished; })) break;
      if (std::chrono::steady_clock::now() >= last + c.options.stall) {
        stalled = true;
        cancel.cancel();
        break;
      }
    }
  });
  bool got_head = false;
  bool too_large = false;
  Result<http::StreamResult> result = c.http.stream(
      req,
      [&](const http::ResponseHead& head) {
        got_head = true;
        out.status = head.status;
        out.headers = head.headers;
        {
          std::lock_guard lock(m);
          last = std::chrono::steady_clock::now();
        }
        // Stops before the body when the caller does not want it or the status is an error. The
        // watchdog is armed only after this point, so it stays asleep for such answers.
        if (!read_body || !http_ok(head.status)) return false;
        {
          std::lock_guard lock(m);
          armed = true;
        }
        cv.notify_all();
        // Just an early way out. A length that is missing or cannot be read leaves the decision to
        // the count kept in the chunk callback.
        if (auto length = head.headers.get("content-length")) {
          std::uint64_t n = 0;
          try {
            n = std::stoull(std::string(*length));
          } catch (...) {
          }
          if (n > kMaxObjectBytes) {
            too_large = true;
            return false;
          }
        }
        return true;
      },
      [&](std::string_view chunk) {
        {
          std::lock_guard lock(m);
          last = std::chrono::steady_clock::now();
        }
        // Tested before appending, so the body in memory does not grow past the limit even when
        // the announced length was wrong.
        if (out.body.size() + chunk.size() > kMaxObjectBytes) {
          too_large = true;
          return false;
        }
        out.body.append(chunk);
        return true;
      },
      &cancel);
  {
    std::lock_guard lock(m);
    // Set under the lock, so the watchdog cannot miss it between testing the condition and going
    // to sleep. The thread uses local variables by reference and has to be joined before the
    // function returns.
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  // The causes known here come before the general result: a stall ends the stream by cancelling
  // it, and would otherwise be reported as an interruption.
  if (too_large) return Outcome::TooLarge;
  if (stalled && got_head) return Outcome::Stalled;
  if (!result.ok()) return got_head ? Outcome::Interrupted : Outcome::NoResponse;
  return Outcome::Ok;
}

}  // namespace

// An empty optional means that the server answered 404, so the object does not exist. Any other
// failure is an error, and callers can rely on the difference when they decide between creating
// and replacing.
Result<std::optional<Fetched>> read_remote(const SyncClient& c, const Remote& remote) {
  const Url u = KOVRA_TRY(url(remote));
  http::Headers headers;
  http::Request req = KOVRA_TRY(request(c, remote, "GET", u, "", headers));
  Exchange ex;
  const Outcome outcome = exchange(c, req, true, ex);
  // Both copies of the authentication headers are wiped before the outcome is looked at, so each
  // return below comes after it.
  req.headers.wipe_values();
  headers.wipe_values();
  switch (outcome) {
    case Outcome::NoResponse: return err("读取远端备份失败，请检查网络与访问权限。");
    case Outcome::TooLarge: return err("远端备份超过 160 MiB。");
    case Outcome::Stalled: return err("远端备份传输停滞，未保存本地文件。");
    case Outcome::Interrupted: return err("远端备份读取中断。");
    case Outcome::Ok: break;
  }
  if (ex.status == 404) return std::optional<Fetched>();
  if (!http_ok(ex.status)) return err(status_message("读取远端备份失败（HTTP ", ex.status, "）。"));
  Fetched f;
  if (auto etag = ex.headers.get("etag")) {
    // An ETag with other bytes is dropped and not reported as an error. The object can still be
    // downloaded, but upload() will not replace it without an ETag.
    const bool visible = std::all_of(etag->begin(), etag->end(), [](char ch) {
      const auto b = static_cast<unsigned char>(ch);
      return (b >= 0x20 && b <= 0x7E) || b == '\t';
    });
    if (visible) f.etag = std::string(*etag);
  }
  // The hash has to be taken before the body is moved away.
  f.sha256 = digest(ex.body);
  f.bytes = std::move(ex.body);
  return std::optional<Fetched>(std::move(f));
}

namespace {
Version version_of(const std::optional<Fetched>& f) {
  if (!f) return Version{};
  return Version{true, f->etag, f->sha256};
}
}  // namespace

// Fetches the whole object, because the hash in the version is computed here from the content and
// not supplied by the server.
Result<Version> inspect(const Remote& remote, const SyncOptions& options) {
  const SyncClient c = KOVRA_TRY(client(options));
  return version_of(KOVRA_TRY(read_remote(c, remote)));
}

Result<std::string> download(const Remote& remote, const Version& expected, const SyncOptions& options) {
  const SyncClient c = KOVRA_TRY(client(options));
  std::optional<Fetched> f = KOVRA_TRY(read_remote(c, remote));
  if (!f) return err("远端备份不存在。");
  // The comparison and the returned bytes come from one and the same read, so the object cannot
  // change between the check and its use.
  if (!(version_of(f) == expected)) return err("远端备份已变化，请重新检查。");
  return std::move(f->bytes);
}

Result<Transfer> save_download(const fs::path& data_dir, const fs::path& path, std::string_view bytes,
                               std::string_view password) {
  (void)KOVRA_TRY(resource_backup::open(bytes, password));
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || std::string_view(name).substr(dot + 1) != resource_backup::kExtension) {
    return err("下载文件应使用 .kovra-backup 扩展名。");
  }
  struct stat st {};
  // A symbolic link counts as not regular and is refused; a target that does not exist yet is
  // fine.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return err("下载目标必须为普通文件。");
  if (path.parent_path().empty()) return err("请选择下载位置。");
  std::error_code ec;
  // The folder must exist, and its links are resolved, so that the test below compares real
  // locations. The file name is added afterwards, as the file itself may not exist.
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) return KovraError::io(ec);
  if (path.filename().empty()) return err("下载文件名无效。");
  const fs::path target = parent / path.filename();
  fs::path data = fs::canonical(data_dir, ec);
  if (ec) data = data_dir;
  auto t = target.begin();
  bool inside = true;
  // Compared part by part and not as text: with data in "/u/app", the target "/u/app-old/x" is
  // outside although the text begins alike, and "/u/app/x" is inside.
  for (auto d = data.begin(); d != data.end(); ++d, ++t) {
    // A path that ends in a slash yields an empty last part, which must not count as a difference.
    if (d->empty()) continue;
    if (t == target.end() || *t != *d) {
      inside = false;
      break;
    }
  }
  if (inside) return err("请将备份下载至应用数据目录以外。");
  KOVRA_TRY(kovra_core::atomic::write_atomic(target, bytes, /*private_file=*/true));
  return Transfer{digest(bytes), bytes.size()};
}

// Creates the parent folders from the top down, since a WebDAV server does not create missing
// parents itself. For the key "a/b/c.bin" it asks for "a/" and then "a/b/"; the last segment is
// the object and is left out.
Result<void> ensure_directories(const SyncClient& c, const Remote& remote) {
  // Called for its checks alone, among them HTTPS for credentials, because the folder address
  // below is built directly from the endpoint.
  KOVRA_TRY(url(remote));
  Result<Url> base = Url::parse(kovra_core::text::trim(remote.endpoint));
  if (!base.ok()) return err("WebDAV 地址无效。");
  const std::vector<std::string_view> segments = split(remote.object_key);
  Url folder = std::move(base).value();
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (folder.has_opaque_path()) return err("WebDAV 路径无效。");
    // Removes the empty segment pushed on the turn before: "a/" becomes "a", and then "a/b/".
    folder.pop_empty_path_segment();
    if (!folder.push_path_segment(segments[i]) || !folder.push_path_segment("")) {
      return err("WebDAV 路径无效。");
    }
    http::Headers headers;
    http::Request mkcol = KOVRA_TRY(request(c, remote, "MKCOL", folder, "", headers));
    Exchange made;
    const Outcome o = exchange(c, mkcol, false, made);
    mkcol.headers.wipe_values();
    headers.wipe_values();
    // No body is read, so a stall or an excess size cannot occur; if the head arrived, its status
    // decides.
    if (o == Outcome::NoResponse) return err("WebDAV 创建远端目录失败。");
    if (http_ok(made.status)) continue;
    // 405 is the usual answer when the folder already exists, but neither code proves it. PROPFIND
    // with depth 0 asks about the folder itself, and a 2xx answer lets the loop go on.
    if (made.status == 405 || made.status == 409) {
      http::Headers depth{{"depth", "0"}};
      http::Request propfind = KOVRA_TRY(request(c, remote, "PROPFIND", folder, "", depth));
      Exchange found;
      const Outcome p = exchange(c, propfind, false, found);
      propfind.headers.wipe_values();
      depth.wipe_values();
      if (p == Outcome::NoResponse) return err("WebDAV 目录校验失败。");
      if (http_ok(found.status)) continue;
    }
    // Reports the status of the MKCOL, also when the PROPFIND was the last request sent.
    return err(status_message("WebDAV 目录创建失败（HTTP ", made.status, "）。"));
  }
  return {};
}

// Reads the remote, compares it with the version the caller saw, sends a conditional PUT and reads
// the object back. A Transfer is returned only when the hash of what came back equals the local
// one.
Result<Transfer> upload(const Remote& remote, const Version& expected, std::string_view sealed,
                        const SyncOptions& options) {
  if (sealed.size() > kMaxObjectBytes) return err("待上传备份超出容量限制。");
  const SyncClient c = KOVRA_TRY(client(options));
  const std::optional<Fetched> current = KOVRA_TRY(read_remote(c, remote));
  // Catches changes made before this read. Those made between the read and the PUT are left to the
  // condition in the headers below.
  if (!(version_of(current) == expected)) return err("远端备份已变化，请重新检查并确认上传。");
  http::Headers headers;
  if (current) {
    // If-Match needs a strong ETag, and "W/" marks a weak one. Without a strong one the server
    // could not tell that the object had been replaced in the meantime.
    if (!current->etag || current->etag->starts_with("W/")) {
      return err("远端未提供强 ETag，无法安全覆盖；请改用新对象路径。");
    }
    headers.set("if-match", *current->etag);
  } else {
    // Makes the PUT succeed only while no object exists, so two first uploads cannot overwrite
    // each other on a server that honours it.
    headers.set("if-none-match", "*");
  }
  headers.set("content-type", "application/octet-stream");
  // Follows the version check, so no folders are created for an upload that is refused anyway.
  if (remote.kind == "webdav") KOVRA_TRY(ensure_directories(c, remote));
  const std::string local = digest(sealed);
  const Url u = KOVRA_TRY(url(remote));
  http::Request put = KOVRA_TRY(request(c, remote, "PUT", u, sealed, headers));
  // request() has only hashed the content for the signature; the body must be these same bytes, or
  // an S3 signature would not match.
  put.body = std::string(sealed);
  Exchange answer;
  const Outcome o = exchange(c, put, false, answer);
  put.headers.wipe_values();
  headers.wipe_values();
  // No answer does not mean that nothing was stored: the server may have finished the write. Hence
  // the separate message, and no retry here.
  if (o == Outcome::NoResponse) return err("上传结果未确认。请先重新检查远端，勿直接重复上传。");
  // 412 means the condition failed, so the object has changed or appeared since it was read; 409
  // is treated the same way.
  if (answer.status == 412 || answer.status == 409) return err("远端发生并发修改，已停止覆盖，请重新检查。");
  if (!http_ok(answer.status)) return err(status_message("上传失败（HTTP ", answer.status, "）。请检查远端后再操作。"));
  // A success status alone is not taken as proof. The object is fetched in full again, and a
  // missing one counts as a mismatch.
  const std::optional<Fetched> back = KOVRA_TRY(read_remote(c, remote));
  if (!back || back->sha256 != local) return err("上传后远端内容与本地哈希不一致，请保留现场并重新检查。");
  return Transfer{local, sealed.size()};
}

}  // namespace kovra_app::resource_sync
