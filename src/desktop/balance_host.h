// The balance poller's view of the running application: sign-in state, the
// account overview and the settings of the application object, the window's
// place on the screen, and the application's event broadcast for notices.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/accounts/account.h"
#include "app/state.h"
#include "core/runtime/runtime.h"
#include "desktop/app_state.h"
#include "desktop/balance_poller.h"
#include "platform/shell.h"

namespace kovra_desktop::balance {

class AppPollerHost final : public PollerHost {
 public:
  // `account` reads the overview (normally the application's account context
  // with App::access_token); `window_in_front` answers the window query.
  AppPollerHost(std::shared_ptr<kovra_app::state::App> app, kovra_app::AccountContext account,
                std::function<bool()> window_in_front);

  bool signed_in() override;
  bool window_in_front() override;
  kovra_core::Result<BalanceReading> fetch_balance() override;
  void edit_notify(const std::function<bool(kovra_core::settings::NotifySettings&,
                                            const std::string& language)>& edit) override;
  void publish(const Notice& notice) override;

 private:
  std::shared_ptr<kovra_app::state::App> app_;
  kovra_app::AccountContext account_;
  std::function<bool()> window_in_front_;
};

// Asks the shell's window on the main thread whether it is in front and
// waits at most `limit` for the answer; no answer counts as not in front.
// The shell must outlive the returned function's calls.
std::function<bool()> window_in_front_query(
    kovra_platform::Shell& shell, std::chrono::milliseconds limit = std::chrono::seconds(2));

// Starts the poller over the application object behind `state` and the
// shell's window; nothing when `state` is not the application object.
void start_app_balance_poller(kovra_core::runtime::Runtime& runtime,
                              const std::shared_ptr<AppState>& state, kovra_platform::Shell& shell);

}  // namespace kovra_desktop::balance
