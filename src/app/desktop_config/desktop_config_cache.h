// The published desktop configuration last accepted for a backend, kept on
// disk so that the application has its defaults and relay lines after a
// restart and while the platform cannot be reached.
//
// Files, in the cache folder ("desktop-config" in the data directory):
//   <sha256 hex of the backend URL>.json  one CachedConfig, compact JSON
//   <sha256 hex of the backend URL>.lock  empty; writers flock it
//
// Several processes of the application may write at once. A writer takes an
// exclusive flock on the lock file without waiting (a second writer fails at
// once), re-reads the cache under it, refuses to go backwards, and replaces
// the file atomically; readers take no lock and see the old or the new file
// whole. Neither file is followed through a symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/site/published_config.h"

namespace kovra_app::desktop_config {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::desktop_config::PublishedDesktopConfig;

// Largest cache file read (272 KiB); one byte more is refused.
inline constexpr std::size_t kMaxCacheBytes = 278528;
inline constexpr std::uint32_t kCacheFormatVersion = 1;

// The content of a cache file.
struct CachedConfig {
  std::uint32_t format_version = kCacheFormatVersion;
  // The endpoint URL the configuration was fetched from.
  std::string backend_url;
  // As it was after normalisation.
  PublishedDesktopConfig published;
  // The entity tag of the reply, unchanged ("W/" kept).
  std::optional<std::string> etag;
  // When it was accepted: RFC 3339 UTC with "+00:00".
  std::string fetched_at;

  // Checks a record read from disk for the state of `backend_url`: format 1
  // and the same backend, a configuration that normalises (it is rewritten)
  // and whose Codex values are supported, an RFC 3339 "fetched_at", and a
  // tag, when present, of the form "desktop-config-<config_version>" in
  // double quotes, optionally weak.
  Result<void> validate(std::string_view expected_backend_url);

  bool operator==(const CachedConfig&) const = default;
};

// "<dir>/<sha256 hex of backend_url>.json".
std::filesystem::path cache_file_path(const std::filesystem::path& cache_dir,
                                      std::string_view backend_url);
// The lock file beside a cache file: ".lock" in place of ".json".
std::filesystem::path lock_file_path(const std::filesystem::path& cache_path);

// DESKTOP_CONFIG_INVALID with `message` and no parameters.
KovraError invalid(std::string message);

// Reads one CachedConfig from a whole text (strict: unknown, repeated or
// missing members refused; "etag" may be missing or null). Errors are the
// reader's (INTERNAL, with the position).
Result<CachedConfig> read_cached_config(std::string_view text);

// nullopt when no file is there; otherwise the validated record, or
// DESKTOP_CONFIG_INVALID when the path is not a regular file (a symbolic
// link included), is larger than kMaxCacheBytes, does not read as a
// CachedConfig or fails validate(); other I/O failures are IO / DISK_FULL.
Result<std::optional<CachedConfig>> read_cache(const std::filesystem::path& path,
                                               std::string_view backend_url);

// Whether `received` may replace `accepted`: a higher version may; a lower
// one is DESKTOP_CONFIG_CHANGED "NewAPI returned an older desktop
// configuration" with "accepted_version" then "received_version"; the same
// version only with identical content, else DESKTOP_CONFIG_CHANGED "desktop
// configuration content changed without a new version" with
// "config_version".
Result<void> check_revision(const PublishedDesktopConfig& received,
                            const PublishedDesktopConfig& accepted);

// Writes `record` to `path` under the lock file: refused when another
// process holds the lock (DESKTOP_CONFIG_UNAVAILABLE "another process is
// updating desktop configuration"), when the file there holds a newer or a
// different same-version configuration (check_revision's errors), or when
// the path or the lock path is not a regular file. A damaged, foreign or
// vanished file is replaced. The file is left as it was on every failure.
Result<void> persist_cache(const std::filesystem::path& path, const CachedConfig& record);

}  // namespace kovra_app::desktop_config

namespace kovra_core::json {
// Members in declaration order, a missing tag as null.
template <>
struct Codec<kovra_app::desktop_config::CachedConfig> {
  static Json write(const kovra_app::desktop_config::CachedConfig& v);
};
}  // namespace kovra_core::json
