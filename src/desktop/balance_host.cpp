/*
 * Connects the balance poller to the running application. Starting it builds an account context
 * and a window query over the application object and the shell, wraps them in an AppPollerHost and
 * passes that to the poller, which calls back into it in each round. The window query is the one
 * step that waits for an answer from a task posted to the shell.
 */
#include "desktop/balance_host.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "app/accounts/account_app.h"
#include "app/accounts/user_keys.h"
#include "desktop/real_app_state.h"

namespace kovra_desktop::balance {

using kovra_core::Result;
using kovra_core::settings::NotifySettings;

AppPollerHost::AppPollerHost(std::shared_ptr<kovra_app::state::App> app,
                             kovra_app::AccountContext account,
                             std::function<bool()> window_in_front)
    : app_(std::move(app)),
      account_(std::move(account)),
      window_in_front_(std::move(window_in_front)) {}

bool AppPollerHost::signed_in() {
  return app_->signed_in();
}

// Without a query function the window counts as not in front, so polling goes on.
bool AppPollerHost::window_in_front() {
  return window_in_front_ && window_in_front_();
}

Result<BalanceReading> AppPollerHost::fetch_balance() {
  // The overview also tells the page the new quota.
  auto view = KOVRA_TRY(kovra_app::fetch_account(account_));
  BalanceReading r;
  r.quota = view.quota.quota;
  r.unlimited = view.quota.unlimited;
  r.usd = view.usd;
  r.band = view.band;
  return r;
}

// The write lock is held through both the edit and the save, so edit must not take the settings
// lock itself.
void AppPollerHost::edit_notify(
    const std::function<bool(NotifySettings&, const std::string& language)>& edit) {
  auto held = app_->settings.write();
  const std::string language = held->language;
  if (!edit(held->notify, language)) return;
  // A failed save keeps the change in memory; the next save writes it.
  (void)held->save();
}

void AppPollerHost::publish(const Notice& notice) {
  app_->emit(kovra_app::Notify{notice.title, notice.body, notice.band});
}

std::function<bool()> window_in_front_query(kovra_platform::Shell& shell,
                                            std::chrono::milliseconds limit) {
  return [shell = &shell, limit] {
    struct Answer {
      std::mutex m;
      std::condition_variable cv;
      std::optional<bool> value;
    };
    // Shared by the waiting caller and the posted task, because the task may run after the caller
    // has given up and returned.
    auto answer = std::make_shared<Answer>();
    shell->post([shell, answer] {
      const bool front = shell->window().in_front();
      {
        std::lock_guard lock(answer->m);
        answer->value = front;
      }
      answer->cv.notify_all();
    });
    std::unique_lock lock(answer->m);
    // The predicate covers an answer that came before the wait began, as well as spurious
    // wake-ups.
    if (!answer->cv.wait_for(lock, limit, [&] { return answer->value.has_value(); })) return false;
    return *answer->value;
  };
}

void start_app_balance_poller(kovra_core::runtime::Runtime& runtime,
                              const std::shared_ptr<AppState>& state,
                              kovra_platform::Shell& shell) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  if (!real) return;
  std::shared_ptr<kovra_app::state::App> app = real->app();
  // The token is asked for at the time of use, so a later sign-in is seen.
  kovra_app::AccountContext account = kovra_app::account_context(
      *app, [app] { return app->access_token(); }, &runtime);
  start_balance_poller(runtime, std::make_shared<AppPollerHost>(app, std::move(account),
                                                                window_in_front_query(shell)));
}

}  // namespace kovra_desktop::balance
