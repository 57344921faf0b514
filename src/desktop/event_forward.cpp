/*
 * Pumps the application's events to the page on the calling thread, offers well-formed notices to
 * the system on the way, and posts a fixed test notice on request.
 */
#include "desktop/event_forward.h"

namespace kovra_desktop {

using kovra_core::KovraError;
using kovra_core::error::ErrorCode;

void forward_events(EventSubscription& events, kovra_platform::Notifier* notifier,
                    kovra_platform::Page& page, const kovra_core::runtime::CancelToken& cancel) {
  for (;;) {
    EventItem item = events.next(cancel);
    if (item.kind == EventItem::Kind::Closed) return;
    // A lag item is passed over and reading goes on, so falling behind costs events but does not
    // end the forwarding.
    if (item.kind == EventItem::Kind::Lagged) continue;
    const Json& event = item.event;
    if (notifier && event.is_object() && event.value("kind", std::string()) == "notify") {
      // A missing field becomes a null value and fails the string test below: no notice is posted,
      // yet the page still gets the event.
      const Json& title = event.contains("title") ? event["title"] : Json();
      const Json& body = event.contains("body") ? event["body"] : Json();
      if (title.is_string() && body.is_string()) {
        (void)notifier->post(title.get<std::string>(), body.get<std::string>());
      }
    }
    page.emit(kAppEvent, event);
  }
}

kovra_core::Result<void> test_notification(kovra_platform::Notifier* notifier) {
  if (!notifier) return KovraError(ErrorCode::Internal, "notifications are not available");
  auto posted = notifier->post(kTestNotificationTitle, kTestNotificationBody);
  if (!posted) return KovraError(ErrorCode::Internal, posted.error().message());
  return {};
}

}  // namespace kovra_desktop
