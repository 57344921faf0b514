// The remote copy of an encrypted backup: one object on a WebDAV server or
// an S3-compatible store, named by the page for each command. Reads report
// the object's identity (ETag and SHA-256); downloads and uploads act only
// on the version the user saw, an upload writes with an HTTP precondition
// and reads the object back to compare hashes. Nothing is retried.
//
// Refusals are CONFIG_AMBIGUOUS with fixed messages and are made before any
// traffic. Credentials travel only over HTTPS, or to this machine's loopback
// addresses; TLS is always verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/net/http.h"
#include "core/net/url.h"
#include "core/store/secret.h"

namespace kovra_app::resource_sync {

namespace fs = std::filesystem;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::SecretString;
using kovra_core::json::Json;
using kovra_core::url::Url;

inline constexpr std::size_t kMaxObjectBytes = 167772160;  // 160 MiB

// Host-name suffixes of the stores addressed virtual-host style, and the
// domain of AWS S3 itself.
inline constexpr std::string_view kAwsS3Domain = ".amazonaws.com";
inline constexpr std::string_view kAliyunOssDomain = ".aliyuncs.com";
inline constexpr std::string_view kTencentCosDomain = ".myqcloud.com";
inline constexpr std::string_view kHuaweiObsDomain = ".myhuaweicloud.com";

struct Remote {
  std::string kind;
  std::string endpoint;
  std::string object_key;
  std::string username;
  SecretString password;
  std::string access_key_id;
  SecretString secret_access_key;
  std::string region;
  std::string bucket;
  SecretString session_token;

  // Exactly these ten keys, strings only, each at most once; the three
  // optional ones of each kind may be missing.
  static Result<Remote> from_json(const kovra_core::json::Node& node);
};

struct Version {
  bool exists = false;
  std::optional<std::string> etag;
  std::optional<std::string> sha256;

  bool operator==(const Version&) const = default;
  Json to_json() const;
  static Result<Version> from_json(const kovra_core::json::Node& node);
};

struct Transfer {
  std::string sha256;
  std::uint64_t bytes = 0;
  Json to_json() const;
};

// What tests change: trust anchors, and how long a body may stall.
struct SyncOptions {
  std::string ca_file;
  std::chrono::milliseconds stall = std::chrono::seconds(30);
  std::chrono::milliseconds connect = std::chrono::seconds(15);
  std::chrono::milliseconds total = std::chrono::seconds(300);
};

struct SyncClient {
  kovra_core::http::Client http;
  SyncOptions options;
};

KovraError err(std::string_view message);
Result<Url> url(const Remote& remote);
Result<SyncClient> client(const SyncOptions& options = {});
// The request for `method` at `url`, authenticated for the remote's kind;
// `headers` gains what S3 signing adds.
Result<kovra_core::http::Request> request(const SyncClient& client, const Remote& remote,
                                          std::string_view method, const Url& url,
                                          std::string_view body,
                                          kovra_core::http::Headers& headers);

struct Fetched {
  std::string bytes;
  std::optional<std::string> etag;
  std::string sha256;
};

std::string digest(std::string_view bytes);
Result<std::optional<Fetched>> read_remote(const SyncClient& client, const Remote& remote);
Result<Version> inspect(const Remote& remote, const SyncOptions& options = {});
Result<std::string> download(const Remote& remote, const Version& expected,
                             const SyncOptions& options = {});
Result<Transfer> save_download(const fs::path& data_dir, const fs::path& path,
                               std::string_view bytes, std::string_view password);
Result<Transfer> upload(const Remote& remote, const Version& expected, std::string_view sealed,
                        const SyncOptions& options = {});
Result<void> ensure_directories(const SyncClient& client, const Remote& remote);

namespace s3_signing {
using TimePoint = std::chrono::system_clock::time_point;
std::string uri_encode(std::string_view bytes, bool encode_slash);
// Signs for the service "s3".
Result<void> sign_request(std::string_view method, const Url& url,
                          kovra_core::http::Headers& headers, std::string_view payload_hash,
                          const Remote& remote, TimePoint time);
// The same signer for any service; `content_header` false leaves out the
// x-amz-content-sha256 header that S3 needs (the payload hash still ends the
// canonical request).
Result<void> sign_for(std::string_view service, std::string_view method, const Url& url,
                      kovra_core::http::Headers& headers, std::string_view payload_hash,
                      std::string_view region, std::string_view access_key_id,
                      std::string_view secret_access_key, TimePoint time, bool content_header);
}  // namespace s3_signing

}  // namespace kovra_app::resource_sync
