/*
 * Runs the polling rounds and words the notices. A loop sleeps, performs one round and takes the
 * next wait from its result. A round stops early when nobody is signed in or the window is in
 * front; otherwise it reads the balance and lets the low-balance rules decide inside the host's
 * settings edit. The failure count is the only state the poller keeps between rounds.
 */
#include "desktop/balance_poller.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/low_balance.h"

namespace kovra_desktop::balance {

using kovra_core::Result;
using kovra_core::error::ErrorCode;
namespace settings = kovra_core::settings;

Json Notice::to_event() const {
  Json out = Json::object();
  out["kind"] = "notify";
  out["title"] = title;
  out["body"] = body;
  out["band"] = band;
  return out;
}

// Three failures give 300 * 8 = 2400 s, cut to 1800. Holding the shift at 3 keeps the product
// small however high the count climbs.
std::chrono::seconds poll_wait(std::uint32_t failures) {
  if (failures == 0) return kPollInterval;
  const std::uint32_t shift = std::min<std::uint32_t>(failures, 3);
  return std::min(kPollInterval * (1 << shift), kMaxBackoff);
}

// Any band other than zero and critical gets the mild wording, so the caller decides whether a
// notice is due at all.
Notice compose_notice(std::string_view band, double usd, std::string_view language) {
  char amount[64];
  std::snprintf(amount, sizeof amount, "%.2f", usd);
  const bool zh = language.size() >= 2 && language.starts_with("zh");
  Notice n;
  n.band = std::string(band);
  n.title = "kovrani";
  if (band == "zero") {
    n.title += zh ? " 余额已用完" : " balance exhausted";
    n.body = zh ? "Codex 和 Claude Code 的请求将失败，请充值。"
                : "Codex and Claude Code requests will fail until you top up.";
  } else if (band == "critical") {
    n.title += zh ? " 余额严重不足" : " balance critically low";
    n.body = zh ? std::string("当前余额约 $") + amount + "，请尽快充值。"
                : std::string("About $") + amount + " left.";
  } else {
    n.title += zh ? " 余额偏低" : " balance low";
    n.body = zh ? std::string("当前余额约 $") + amount + "。"
                : std::string("About $") + amount + " left.";
  }
  return n;
}

std::chrono::seconds BalancePoller::poll_once(PollerHost& host,
                                              kovra_core::rfc3339::TimePoint now) {
  if (!host.signed_in()) return poll_wait(failures_);
  // The page shows the balance itself while it is in front.
  if (host.window_in_front()) return poll_wait(failures_);
  Result<BalanceReading> reading = host.fetch_balance();
  if (!reading) {
    // Other errors leave the count alone: after two rate limits, a network failure still waits
    // 1200 s. The upper bound stops a wrap to 0, which would end the backoff.
    if (reading.error().code() == ErrorCode::RateLimited && failures_ < UINT32_MAX) ++failures_;
    return poll_wait(failures_);
  }
  failures_ = 0;

  // Filled inside the edit, where the language is at hand, but published only after edit_notify
  // has returned.
  std::optional<Notice> notice;
  host.edit_notify([&](settings::NotifySettings& notify, const std::string& language) {
    const settings::LowBalanceDecision decision =
        settings::decide_low_balance(notify, reading->unlimited, reading->quota,
                                     settings::band_of_name(reading->band), now,
                                     settings::last_notified_seconds(notify));
    if (decision.action == settings::LowBalanceAction::Notify)
      notice = compose_notice(settings::band_name(decision.band), reading->usd, language);
    return settings::apply_low_balance(notify, decision, now);
  });
  if (notice) host.publish(*notice);
  return poll_wait(failures_);
}

void BalancePoller::run(PollerHost& host, const kovra_core::runtime::Clock& clock,
                        const std::function<kovra_core::rfc3339::TimePoint()>& wall_now,
                        const kovra_core::runtime::CancelToken& cancel) {
  // The first round comes after a full wait, not at start; a sleep that returns false ends the
  // loop.
  std::chrono::seconds wait = poll_wait(failures_);
  while (clock.sleep_for(wait, &cancel)) wait = poll_once(host, wall_now());
}

void start_balance_poller(kovra_core::runtime::Runtime& runtime, std::shared_ptr<PollerHost> host) {
  runtime.spawn([host = std::move(host)](const kovra_core::runtime::CancelToken& cancel) {
    BalancePoller poller;
    poller.run(*host, kovra_core::runtime::Clock::system(), kovra_core::rfc3339::now, cancel);
  });
}

}  // namespace kovra_desktop::balance
