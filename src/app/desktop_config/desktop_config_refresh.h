// One refresh of the published desktop configuration of a state: asks the
// platform when a request is due (conditionally, by the cached entity tag),
// stores what it accepts and records the outcome in the state's bookkeeping.
// A failed request does not fail the refresh while a cached or active
// compatibility configuration exists; the failure shows in the status.
#pragma once

#include <chrono>

#include "api/desktop_config.h"
#include "app/desktop_config/desktop_config_state.h"
#include "core/runtime/runtime_clock.h"

namespace kovra_app::desktop_config {

// Set when a request starts, and kept after a failure without a wait asked.
inline constexpr std::chrono::seconds kAttemptInterval{15};
inline constexpr std::chrono::seconds kSuccessInterval{60};
// The platform's "retry-after" wait is never shorter than this.
inline constexpr std::chrono::seconds kMinRetryAfter{15};

inline constexpr std::string_view kNotModifiedWithoutBodyMessage =
    "desktop configuration returned 304 without a cached body";
inline constexpr std::string_view kDifferentEtagMessage =
    "desktop configuration returned a different ETag with 304";

// The caller holds the application's desktop-configuration mutex. `force`
// asks for a request before the waiting time is over, except while the
// platform's "retry-after" wait is in force. `clock` is the monotonic clock
// of `last_attempt` and the waiting time.
Result<ResolvedDesktopConfig> refresh(DesktopConfigState& state,
                                      const kovra_api::desktop_config::DesktopConfigClient& client,
                                      bool force, const kovra_core::runtime::Clock& clock);

}  // namespace kovra_app::desktop_config
