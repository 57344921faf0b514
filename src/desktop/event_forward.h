// Carries every application event to the page as "app-event", and the
// notices among them to the system's notifications.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/runtime/runtime_clock.h"
#include "desktop/app_state.h"
#include "platform/shell.h"

namespace kovra_desktop {

inline constexpr std::string_view kAppEvent = "app-event";

// Runs until the broadcast closes or `cancel` is cancelled. A `notify`
// event is posted as a notification (failure ignored) before it is sent to
// the page. Events lost while the forwarder fell behind are skipped.
void forward_events(EventSubscription& events, kovra_platform::Notifier* notifier,
                    kovra_platform::Page& page, const kovra_core::runtime::CancelToken& cancel);

// The page's check that notifications work.
kovra_core::Result<void> test_notification(kovra_platform::Notifier* notifier);

inline constexpr std::string_view kTestNotificationTitle = "Kovra 助手";
inline constexpr std::string_view kTestNotificationBody = "通知功能正常";

}  // namespace kovra_desktop
