// The published desktop configuration of one backend as the application
// holds it: the configuration last accepted (from the cache file or the
// platform), and for a backend that has never published one, a compatibility
// configuration made from the built-in site description.
//
// The state is a plain value without a lock of its own: the application
// object keeps it behind its desktop-configuration mutex, and the refresh
// sets the bookkeeping members (status word, checked_at, error, retry
// interval, last attempt, both flags) directly.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_config/desktop_config_cache.h"
#include "core/site/desktop_config.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/site/published_config.h"
#include "core/rfc3339.h"
#include "core/site/site.h"

namespace kovra_app::desktop_config {

using kovra_core::desktop_config::DesktopConfigVersion;

// Status words shown to the page.
inline constexpr std::string_view kStatusUnavailable = "unavailable";
inline constexpr std::string_view kStatusCached = "cached";
inline constexpr std::string_view kStatusCompatibility = "compatibility";
inline constexpr std::string_view kStatusReady = "ready";

// A configuration the rest of the application may work with.
struct ResolvedDesktopConfig {
  std::string backend_url;
  PublishedDesktopConfig published;

  DesktopConfigVersion version() const { return published.version(backend_url); }
  // None for the compatibility configuration (version 0), so that bindings
  // made from it carry no version.
  std::optional<DesktopConfigVersion> applied_version() const;

  bool operator==(const ResolvedDesktopConfig&) const = default;
};

// The page's view of the state; written with every member present.
struct DesktopConfigStatus {
  std::string backend_url;
  std::string status;
  std::optional<PublishedDesktopConfig> current;
  std::optional<std::string> fetched_at;
  std::optional<std::string> checked_at;
  std::optional<KovraError> error;

  bool operator==(const DesktopConfigStatus&) const = default;
};

// Turns an issuer into the backend URL of its published configuration (the
// account API client's endpoint rule); passed in so that this layer does not
// depend on the client.
using EndpointFn = std::function<Result<std::string>(std::string_view issuer)>;

class DesktopConfigState {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  // The wall clock "fetched_at" is read from; tests replace it.
  using WallClock = kovra_core::rfc3339::TimePoint (*)();

  static constexpr Duration kInitialRetryInterval = std::chrono::seconds(15);

  // Nothing loaded: status "unavailable".
  static DesktopConfigState empty(std::string backend_url, std::filesystem::path cache_dir);
  // Filled from the cache file: a valid file gives status "cached"; a bad one
  // becomes `error` (status stays "unavailable"). Never fails.
  static DesktopConfigState load(std::string backend_url, std::filesystem::path cache_dir);
  // load(), then, when it found neither a configuration nor an error and the
  // site's issuer leads to this backend, the compatibility configuration
  // made from the site (status "compatibility", not yet handed out by
  // current()).
  static DesktopConfigState load_with_compatibility(std::string backend_url,
                                                    std::filesystem::path cache_dir,
                                                    const kovra_core::site::SiteConfig& site,
                                                    const EndpointFn& endpoint);

  // The compatibility configuration for a site, before its version is set to
  // 0: normalised and checked; nullopt when the site's relay base URL matches
  // none of its lines or the result does not pass the checks.
  static std::optional<PublishedDesktopConfig> compatibility_defaults(
      const kovra_core::site::SiteConfig& site);

  std::filesystem::path cache_path() const;

  // Takes over a cache file another process wrote, when it is newer (or the
  // same version with the same content). An older file is ignored; a
  // conflicting or unreadable one is an error and memory stays as it was.
  Result<void> adopt_disk_cache();

  // Takes a configuration fetched from the platform: checks it, refuses to go
  // backwards, writes the cache file and makes it the cached configuration,
  // which ends the compatibility configuration. The status word is left to
  // the caller. On failure nothing changes.
  Result<void> accept(PublishedDesktopConfig config, std::optional<std::string> etag);

  // The configuration to work with for `expected_backend_url`: the cached
  // one, else the compatibility configuration once activated, else the
  // stored error, else DESKTOP_CONFIG_UNAVAILABLE.
  Result<ResolvedDesktopConfig> current(std::string_view expected_backend_url) const;

  DesktopConfigStatus status() const;

  std::string backend_url;
  std::filesystem::path cache_dir;
  std::string status_word{kStatusUnavailable};
  std::optional<CachedConfig> cached;
  std::optional<ResolvedDesktopConfig> compatibility;
  // When the platform was last asked (RFC 3339 UTC).
  std::optional<std::string> checked_at;
  std::optional<KovraError> error;
  Duration retry_interval = kInitialRetryInterval;
  std::optional<MonotonicTime> last_attempt;
  // Whether current() may answer with the compatibility configuration.
  bool compatibility_active = false;
  // A configuration problem was seen; compatibility is not to be activated.
  bool compatibility_blocked = false;
  WallClock wall_clock = &kovra_core::rfc3339::now;
};

}  // namespace kovra_app::desktop_config

namespace kovra_core::json {
// {"backend_url","status","current","fetched_at","checked_at","error"}, none
// as null, the error in its record form.
template <>
struct Codec<kovra_app::desktop_config::DesktopConfigStatus> {
  static Json write(const kovra_app::desktop_config::DesktopConfigStatus& v);
};
}  // namespace kovra_core::json
