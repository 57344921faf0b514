// Opening URIs with the system's default handler through GIO: the URI goes
// to the handler as one argument, never through a shell.
#include <gio/gio.h>

#include "platform/shell.h"

namespace kovra_platform {
namespace {

using kovra_core::KovraError;
using kovra_core::error::ErrorCode;

class GioOpener final : public Opener {
 public:
  Result<void> open_uri(std::string_view uri) override {
    const std::string text(uri);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
      std::string message = error && error->message ? error->message : "could not open";
      if (error) g_error_free(error);
      return KovraError(ErrorCode::Internal, std::move(message));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Opener> make_gio_opener() {
  return std::make_unique<GioOpener>();
}

}  // namespace kovra_platform
