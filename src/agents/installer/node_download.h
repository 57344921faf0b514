// Finding and fetching Node.js: the list of download mirrors (the user's from
// CODEX_SETUP_NODE_MIRROR first, then the built-in ones), the newest LTS
// release in a mirror's "index.json", the package's sum in its
// "SHASUMS256.txt", and a download that only ever puts verified bytes in
// place.
//
// Every request is HTTPS without user name, password, query or fragment, and
// a redirect is followed only to the same host and port. A download streams
// into a partial file beside its destination, created exclusively with mode
// 0600 and never through a symbolic link, hashes it while writing, and
// renames it onto the destination only when the length and the digest
// match; on every other way out (errors, limits, cancellation) the partial
// file is deleted and the destination keeps what it held.
//
// Calls block the calling thread; run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/net/http.h"
#include "core/runtime/runtime_clock.h"

namespace kovra_agents::install {

// One report of an installation's progress; the stages of the download are
// "download" (at most every `progress_interval`) and "verified".
struct Progress {
  std::string stage;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;

  bool operator==(const Progress&) const = default;
};
using ProgressFn = std::function<void(const Progress&)>;

// Time and size limits of the requests; tests make them small.
struct DownloadLimits {
  // "index.json" and "SHASUMS256.txt": until the head, then the whole body.
  std::chrono::milliseconds text_head{20'000};
  std::chrono::milliseconds text_body{20'000};
  std::uint64_t text_bytes = 32ull << 20;  // exactly this much is allowed
  // The package: until the head, the whole body from the partial file's
  // creation, and the longest wait for the next piece.
  std::chrono::milliseconds download_head{30'000};
  std::chrono::milliseconds download_total{900'000};
  std::chrono::milliseconds stall{30'000};
  std::uint64_t artifact_bytes = 2ull << 30;  // exactly this much is allowed
  std::chrono::milliseconds progress_interval{200};
};

// The trimmed text without trailing "/" when it is an https URL with a host
// and no user name, password, query or fragment (not even an empty "?" or
// "#"); nullopt otherwise.
std::optional<std::string> valid_https_url(std::string_view text);

// CODEX_SETUP_NODE_MIRROR's comma-separated entries that valid_https_url
// accepts, then the built-in mirrors; each text once, first place kept.
std::vector<std::string> node_mirrors();

// The version of the first entry of a release index (a JSON array of objects
// with "version" and "lts") that is marked LTS and whose version, less its
// leading "v"s, is a semantic version. nullopt when the index is unreadable
// (not one array, an entry without "version", a key given twice) or has no
// such entry. Entries are taken in the index's order.
std::optional<std::string> select_lts_version(std::string_view index);

// "sha256hex-<hex>" from the first line of a SHASUMS256.txt text whose second
// word is `file_name` exactly and whose first word is 64 hexadecimal digits
// (their case kept); nullopt without one.
std::optional<std::string> sha256_from_shasums(std::string_view text, std::string_view file_name);

// GET `url` and read its body as UTF-8 text, within the text limits.
// Failures are DOWNLOAD_FAILED; a status outside 2xx is "HTTP <code> <reason>".
kovra_core::Result<std::string> fetch_text(const kovra_core::http::Client& client,
                                           const std::string& url, const DownloadLimits& limits,
                                           const kovra_core::runtime::CancelToken* cancel = nullptr);

// The newest LTS version (digits and dots, no "v") from the first mirror
// whose index gives one; DOWNLOAD_FAILED "unable to resolve Node.js LTS: "
// and one entry per mirror otherwise.
kovra_core::Result<std::string> latest_node_lts(const kovra_core::http::Client& client,
                                                const std::vector<std::string>& mirrors,
                                                const DownloadLimits& limits = {});

// The integrity text of `file_name` from <mirror>/v<version>/SHASUMS256.txt;
// nullopt on any failure.
std::optional<std::string> node_sha256(const kovra_core::http::Client& client,
                                       const std::string& mirror, std::string_view version,
                                       std::string_view file_name,
                                       const DownloadLimits& limits = {});

// Whether the file matches "sha256hex-<64 hex>" (case ignored) or
// "sha512-<base64>"; false when it cannot be read or the text is neither.
bool verify_file_integrity(const std::filesystem::path& path, std::string_view integrity);
// The same for an open descriptor, read from its start.
bool verify_fd_integrity(int fd, std::string_view integrity);

// DOWNLOAD_FAILED "download size mismatch: expected A bytes, got B" when a
// length was announced and differs from what arrived.
kovra_core::Result<void> validate_content_length(std::optional<std::uint64_t> announced,
                                                 std::uint64_t received);

// Downloads `url` to `destination` (its folder made when missing) and keeps
// it only when it matches `integrity` (see verify_file_integrity). The
// partial file is `destination` with the extension "part". Failures are
// DOWNLOAD_FAILED, CHECKSUM_MISMATCH ("sha256 integrity mismatch"), or IO /
// DISK_FULL for the local file.
kovra_core::Result<void> download(const kovra_core::http::Client& client, const std::string& url,
                                  const std::filesystem::path& destination,
                                  std::string_view integrity, const ProgressFn& progress,
                                  const DownloadLimits& limits = {},
                                  const kovra_core::runtime::CancelToken* cancel = nullptr);

}  // namespace kovra_agents::install
