// Opening URIs with the system's default handler through GIO: the URI goes
// to the handler as one argument, never through a shell.
#include <gio/gio.h>

#include <cstdio>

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

// Content types whose default handler runs the file. GIO's own
// g_content_type_can_be_executable() also counts every text/plain file, so
// the types are named here; subclasses count too.
constexpr const char* kRunnableTypes[] = {
    "application/x-executable",     "application/x-pie-executable",
    "application/x-sharedlib",      "application/x-shellscript",
    "application/x-desktop",        "application/x-java-archive",
    "application/x-java-jnlp-file", "application/x-ms-dos-executable",
    "application/x-msdownload",     "application/x-msi",
    "application/x-ms-shortcut",    "application/vnd.microsoft.portable-executable",
    "application/x-bat",            "application/x-appimage",
    "application/vnd.appimage",
};

}  // namespace

bool content_type_could_run(const std::string& path) {
  char head[4096];
  std::size_t n = 0;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
  }
  gchar* type = g_content_type_guess(path.c_str(), reinterpret_cast<const guchar*>(head), n,
                                     nullptr);
  if (type == nullptr) return false;
  bool runs = false;
  for (const char* runnable : kRunnableTypes) {
    if (g_content_type_is_a(type, runnable)) {
      runs = true;
      break;
    }
  }
  g_free(type);
  return runs;
}

std::unique_ptr<Opener> make_gio_opener() {
  return std::make_unique<GioOpener>();
}

}  // namespace kovra_platform
