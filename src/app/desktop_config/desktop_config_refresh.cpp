/*
 * Brings a state up to date with its platform and keeps the timing of the next request. refresh()
 * first decides whether a request is due, then takes over what is on disk and lets attempt() ask
 * and classify the reply. Success marks the state ready, and failure goes to record_failure(),
 * which picks the wait and the status word. Either way the answer comes from state.current(), so a
 * configuration already held outlives a failed request.
 */
#include "app/desktop_config/desktop_config_refresh.h"

#include <algorithm>
#include <variant>

#include "app/desktop_config/desktop_config_cache.h"

namespace kovra_app::desktop_config {

namespace {

using kovra_api::desktop_config::DesktopConfigClient;
using kovra_api::desktop_config::DesktopConfigFetch;
using kovra_api::desktop_config::NewConfig;
using kovra_api::desktop_config::NotModified;
using kovra_core::ErrorCode;
using kovra_core::KovraError;

// Makes the tag comparison weak: W/"a" and "a" count as the same tag. Used for comparing alone;
// the stored tag keeps its prefix.
std::string_view strip_weak(std::string_view tag) {
  if (tag.size() >= 2 && tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

std::string utc_now(const DesktopConfigState& state) {
  return kovra_core::rfc3339::format_utc(state.wall_clock());
}

// One request and its classification; success is an empty result.
Result<void> attempt(DesktopConfigState& state, const DesktopConfigClient& client) {
  // A copy, because the view given to fetch() points into it and the tag is compared again once
  // the reply is there.
  std::optional<std::string> sent_tag;
  if (state.cached && state.cached->etag) sent_tag = state.cached->etag;

  Result<DesktopConfigFetch> reply =
      client.fetch(sent_tag ? std::optional<std::string_view>(*sent_tag) : std::nullopt);
  if (!reply.ok()) return std::move(reply).error();

  if (auto* fresh = std::get_if<NewConfig>(&*reply)) {
    return state.accept(std::move(fresh->config), std::move(fresh->etag));
  }
  const auto& not_modified = std::get<NotModified>(*reply);
  if (!state.cached || !sent_tag) {
    // A 304 to an unconditional request confirms nothing we hold: ask once
    // more without a tag for the body itself.
    Result<DesktopConfigFetch> again = client.fetch(std::nullopt);
    if (!again.ok()) return std::move(again).error();
    if (auto* fresh = std::get_if<NewConfig>(&*again)) {
      return state.accept(std::move(fresh->config), std::move(fresh->etag));
    }
    return invalid(std::string(kNotModifiedWithoutBodyMessage));
  }
  // A 304 without a tag, or with the tag that was sent, confirms the cached configuration, so
  // nothing is stored.
  if (!not_modified.etag) return {};
  if (strip_weak(*not_modified.etag) == strip_weak(*sent_tag)) return {};
  return invalid(std::string(kDifferentEtagMessage));
}

// Accepts a non-negative number held as signed or unsigned. A text such as "30" or a negative
// number counts as no value.
std::optional<std::uint64_t> unsigned_param(const KovraError& e, std::string_view key) {
  const auto* value = e.param(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Runs after a failed attempt(). The disk is looked at first because a configuration found there
// decides the status word below.
void record_failure(DesktopConfigState& state, KovraError error) {
  // Another process may have stored a configuration meanwhile.
  (void)state.adopt_disk_cache();

  state.retry_interval = kAttemptInterval;
  if (auto wait = unsigned_param(error, "retry_after_seconds")) {
    // Clamped before the conversion so that a huge header cannot overflow.
    constexpr std::uint64_t kMaxWait = 365ULL * 24 * 3600;
    const std::uint64_t seconds = std::min(*wait, kMaxWait);
    // Only a wait above 15 s replaces the default: 10 keeps 15 s, 120 gives 120 s, and anything
    // above 31,536,000 gives a year.
    if (seconds > static_cast<std::uint64_t>(kMinRetryAfter.count())) {
      state.retry_interval = std::chrono::seconds(seconds);
    }
  }
  const ErrorCode code = error.code();
  if (code == ErrorCode::DesktopConfigInvalid || code == ErrorCode::DesktopConfigUnsupported ||
      code == ErrorCode::DesktopConfigChanged) {
    // Not cleared in this function, so a later 404 does not activate the compatibility
    // configuration while the flag stands.
    state.compatibility_blocked = true;
  }
  const auto* status = error.param("status");
  const bool not_published =
      status != nullptr && status->is_number_integer() && status->get<std::int64_t>() == 404;
  // Worked out anew on each failure: a 404 can turn it on, while a later failure with another
  // status turns it off again.
  state.compatibility_active = !state.cached && !state.compatibility_blocked &&
                               code == ErrorCode::DesktopConfigUnavailable &&
                               state.compatibility.has_value() && not_published;
  if (state.cached) {
    state.status_word = std::string(kStatusCached);
  } else if (state.compatibility_active) {
    state.status_word = std::string(kStatusCompatibility);
  } else {
    state.status_word = std::string(kStatusUnavailable);
  }
  // Moved last, since the code and the parameters are read from it above.
  state.error = std::move(error);
}

}  // namespace

Result<ResolvedDesktopConfig> refresh(DesktopConfigState& state, const DesktopConfigClient& client,
                                      bool force, const kovra_core::runtime::Clock& clock) {
  if (client.endpoint_url() != state.backend_url) {
    // Carried over the reload so that a replaced wall clock stays in use.
    auto wall_clock = state.wall_clock;
    state = DesktopConfigState::load(client.endpoint_url(), state.cache_dir);
    state.wall_clock = wall_clock;
  }

  const bool retry_after_in_force =
      state.error && state.error->param("retry_after_seconds") != nullptr;
  const bool waiting =
      state.last_attempt && clock.now() - *state.last_attempt < state.retry_interval;
  // Example: 30 s after a failure that asked for 120 s, even a forced call returns here without a
  // request; after a plain failure a forced call goes on.
  if ((!force || retry_after_in_force) && waiting) return state.current(state.backend_url);

  state.last_attempt = clock.now();
  state.checked_at = utc_now(state);
  state.retry_interval = kAttemptInterval;

  // A disk error matters only when memory holds nothing; otherwise the cached configuration goes
  // on being used.
  if (!state.adopt_disk_cache().ok() && !state.cached) state.compatibility_blocked = true;

  Result<void> outcome = attempt(state, client);

  // Set a second time so that the wait counts from the end of the request; a request taking 20 s
  // would otherwise use up a 15 s wait.
  state.last_attempt = clock.now();
  state.checked_at = utc_now(state);
  if (outcome.ok()) {
    state.status_word = std::string(kStatusReady);
    state.error.reset();
    state.retry_interval = kSuccessInterval;
  } else {
    record_failure(state, std::move(outcome).error());
  }
  return state.current(state.backend_url);
}

}  // namespace kovra_app::desktop_config
