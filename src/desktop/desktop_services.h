// The shell services that a few page commands reach through the application
// handle: start at login, the window theme, the clipboard and the system
// browser. The commands are written against DesktopServices; the shell
// provides LiveDesktopServices, tests a fake.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/store/secret.h"
#include "platform/shell.h"

namespace kovra_desktop {

using kovra_core::Result;

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // Whether the application is registered to start at login.
  virtual Result<bool> autostart_registered() = 0;
  virtual Result<void> set_autostart(bool enabled) = 0;
  // "light", "dark", anything else follows the system.
  virtual void apply_theme(const std::string& theme) = 0;
  // Puts the text on the system clipboard; never logs it.
  virtual Result<void> write_clipboard(const kovra_core::SecretString& text) = 0;
  // Hands a URL to the system's default handler.
  virtual Result<void> open_uri(std::string_view uri) = 0;
};

// Start at login through an XDG autostart entry:
// "$XDG_CONFIG_HOME/autostart/kovra-desktop.desktop" (or ~/.config).
class XdgAutostart {
 public:
  // The entry's path for the current environment.
  static std::filesystem::path entry_path();
  // Registered while the entry exists as a regular file without
  // "Hidden=true".
  static Result<bool> registered();
  // Writes the entry (private file, atomic) that starts `executable`.
  static Result<void> enable(const std::filesystem::path& executable);
  // Removes the entry; nothing to do when it is absent.
  static Result<void> disable();
  // The entry's text for `executable`, quoted as desktop entries quote Exec.
  static std::string entry_text(const std::filesystem::path& executable);
};

// The running shell's services. Theme and clipboard need the window, which
// exists only after the command table was built: until attach() the theme is
// remembered and applied on attach, and the clipboard fails.
class LiveDesktopServices final : public DesktopServices {
 public:
  explicit LiveDesktopServices(kovra_platform::Opener* opener) : opener_(opener) {}

  void attach(kovra_platform::Shell* shell);

  Result<bool> autostart_registered() override;
  Result<void> set_autostart(bool enabled) override;
  void apply_theme(const std::string& theme) override;
  Result<void> write_clipboard(const kovra_core::SecretString& text) override;
  Result<void> open_uri(std::string_view uri) override;

 private:
  kovra_platform::Opener* opener_;
  std::mutex m_;
  kovra_platform::Shell* shell_ = nullptr;
};

kovra_platform::Appearance appearance_for_theme(const std::string& theme);

}  // namespace kovra_desktop
