// The balance poller: while the window is not in front, reads the signed-in
// account's balance every 300 s and posts a low-balance notice when the
// balance falls into a worse band, or again after 12 hours in a low band.
// What was notified lives in the settings' `notify` record, so it survives
// restarts. Rate-limited reads lengthen the wait (600, 1200, then 1800 s);
// a successful read brings it back to 300 s.
//
// The poller reaches the application through PollerHost, so that it runs
// and is tested without the application object or a window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/rfc3339.h"
#include "core/runtime/runtime.h"
#include "core/runtime/runtime_clock.h"
#include "core/store/settings_records.h"

namespace kovra_desktop::balance {

using Json = nlohmann::ordered_json;

inline constexpr std::chrono::seconds kPollInterval{300};
inline constexpr std::chrono::seconds kMaxBackoff{1'800};

// The account's balance as the account overview gives it.
struct BalanceReading {
  std::int64_t quota = 0;  // remaining raw units
  bool unlimited = false;
  double usd = 0;  // remaining balance in US dollars
  // "healthy", "warn", "critical", "zero": the quota ranked by the shared
  // rule (core/low_balance.h) against the settings' threshold. The poller
  // decides on this band.
  std::string band;
};

// A low-balance notice: the `notify` event.
struct Notice {
  std::string title;
  std::string body;
  std::string band;

  // {"kind":"notify","title":…,"body":…,"band":…}
  Json to_event() const;
};

class PollerHost {
 public:
  virtual ~PollerHost() = default;
  virtual bool signed_in() = 0;
  // The window "main" is visible and has the keyboard focus; a missing
  // window or a failed query is not in front.
  virtual bool window_in_front() = 0;
  virtual kovra_core::Result<BalanceReading> fetch_balance() = 0;
  // Runs `edit` under the settings write lock with the `notify` record and
  // the settings' language; when it returns true the settings are saved
  // (a failed save is ignored, the change stays in memory).
  virtual void edit_notify(const std::function<bool(kovra_core::settings::NotifySettings&,
                                                    const std::string& language)>& edit) = 0;
  // Publishes the notice as an application event; called without the
  // settings lock.
  virtual void publish(const Notice& notice) = 0;
};

// The wait before the next poll after `failures` rate-limited reads in a row.
std::chrono::seconds poll_wait(std::uint32_t failures);

// The notice for a band, in Chinese when `language` begins with "zh",
// in English otherwise; the amount with two decimals.
Notice compose_notice(std::string_view band, double usd, std::string_view language);

class BalancePoller {
 public:
  // One round after the wait: reads, decides, records and publishes. Returns
  // the wait before the next round.
  std::chrono::seconds poll_once(PollerHost& host, kovra_core::rfc3339::TimePoint now);

  // Waits and polls until `cancel` is cancelled.
  void run(PollerHost& host, const kovra_core::runtime::Clock& clock,
           const std::function<kovra_core::rfc3339::TimePoint()>& wall_now,
           const kovra_core::runtime::CancelToken& cancel);

  std::uint32_t failures() const { return failures_; }

 private:
  std::uint32_t failures_ = 0;
};

// Starts the poller as a task of `runtime` that runs until the runtime
// shuts down, on the system's clocks.
void start_balance_poller(kovra_core::runtime::Runtime& runtime, std::shared_ptr<PollerHost> host);

}  // namespace kovra_desktop::balance
