// System notifications through libnotify (the desktop's notification
// service on the session bus).
#include <libnotify/notify.h>

#include <mutex>

#include "platform/shell.h"

namespace kovra_platform {
namespace {

using kovra_core::KovraError;
using kovra_core::error::ErrorCode;

// Initialises libnotify on the first post rather than at construction, so a failed start comes
// back as that post's error and the next post tries again.
class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

  Result<void> post(std::string_view title, std::string_view body) override {
    std::lock_guard lock(m_);
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
      return KovraError(ErrorCode::Internal, "the notification service could not be reached");
    }
    // A string_view need not end in a null byte, which the C calls below rely on, hence the
    // copies.
    const std::string t(title), b(body);
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    notify_notification_set_hint_string(n, "desktop-entry", app_name_.c_str());
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(n, &error);
    // Releases only this process's object; a notification already shown stays with the desktop
    // service.
    g_object_unref(n);
    if (!shown) {
      // The message is copied before g_error_free releases it; a null error gets the fixed text.
      std::string text = error && error->message ? error->message : "notification refused";
      if (error) g_error_free(error);
      return KovraError(ErrorCode::Internal, std::move(text));
    }
    return {};
  }

 private:
  // Held for the whole of post, so two threads cannot both find libnotify uninitialised through
  // one notifier.
  std::mutex m_;
  std::string app_name_;
};

}  // namespace

std::unique_ptr<Notifier> make_libnotify_notifier(std::string_view app_name) {
  return std::make_unique<LibnotifyNotifier>(std::string(app_name));
}

}  // namespace kovra_platform
