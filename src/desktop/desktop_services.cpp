/*
 * Carries out the desktop requests of page commands. Start at login is a file in the XDG autostart
 * directory, read again on each query and never cached. Theme and clipboard go through the shell
 * pointer that attach() sets and the mutex guards, while URLs go to the opener given at
 * construction and need no shell.
 */
#include "desktop/desktop_services.h"

#include <cstdlib>
#include <system_error>

#include "core/atomic.h"
#include "core/paths.h"

namespace kovra_desktop {

namespace fs = std::filesystem;
using kovra_core::KovraError;
using kovra_core::error::ErrorCode;

namespace {

constexpr std::string_view kEntryName = "kovra-desktop.desktop";

// Exec values quote an argument holding anything but plain characters, and
// escape '"', '`', '$' and '\' inside the quotes.
std::string exec_quoted(const std::string& arg) {
  // The quotes are added whether or not the argument needs them, so a path with spaces stays one
  // argument: /opt/my $app becomes "/opt/my \$app".
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

fs::path own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the bare name is used, which the desktop looks up on PATH at
  // login.
  return ec ? fs::path("kovra-desktop") : exe;
}

}  // namespace

fs::path XdgAutostart::entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative XDG_CONFIG_HOME falls back to ~/.config; the XDG specification
  // treats relative paths as invalid.
  fs::path base = (config != nullptr && fs::path(config).is_absolute())
                      ? fs::path(config)
                      : kovra_core::paths::home_dir() / ".config";
  return base / "autostart" / kEntryName;
}

Result<bool> XdgAutostart::registered() {
  const fs::path path = entry_path();
  std::error_code ec;
  // Looks at the entry itself without following links, so a symbolic link counts as not registered
  // whatever it points to.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return KovraError(ErrorCode::Io, "autostart entry unreadable: " + ec.message());
  }
  if (!fs::exists(status)) return false;
  if (!fs::is_regular_file(status)) return false;
  auto text = KOVRA_TRY(kovra_core::atomic::read_optional(path));
  if (!text) return false;
  // The leading newline ties the match to the start of a line, so "X-Hidden=true" does not switch
  // the entry off.
  return text->find("\nHidden=true") == std::string::npos;
}

std::string XdgAutostart::entry_text(const fs::path& executable) {
  std::string exec = executable.string();
  // Newlines cannot be carried by an Exec line.
  for (char& c : exec)
    if (c == '\n' || c == '\r') c = ' ';
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kovra Desktop\n"
         "Exec=" +
         exec_quoted(exec) +
         "\n"
         "X-GNOME-Autostart-enabled=true\n"
         "NoDisplay=false\n";
}

Result<void> XdgAutostart::enable(const fs::path& executable) {
  return kovra_core::atomic::write_atomic(entry_path(), entry_text(executable), true);
}

Result<void> XdgAutostart::disable() {
  std::error_code ec;
  fs::remove(entry_path(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return KovraError(ErrorCode::Io, "autostart entry not removed: " + ec.message());
  }
  return {};
}

kovra_platform::Appearance appearance_for_theme(const std::string& theme) {
  if (theme == "light") return kovra_platform::Appearance::Light;
  if (theme == "dark") return kovra_platform::Appearance::Dark;
  return kovra_platform::Appearance::System;
}

void LiveDesktopServices::attach(kovra_platform::Shell* shell) {
  std::lock_guard lock(m_);
  shell_ = shell;
}

Result<bool> LiveDesktopServices::autostart_registered() {
  return XdgAutostart::registered();
}

Result<void> LiveDesktopServices::set_autostart(bool enabled) {
  // Enabling again rewrites the entry with the path of the binary now running, which refreshes it
  // after the program was moved.
  return enabled ? XdgAutostart::enable(own_executable()) : XdgAutostart::disable();
}

void LiveDesktopServices::apply_theme(const std::string& theme) {
  std::lock_guard lock(m_);
  if (shell_ == nullptr) return;
  kovra_platform::Shell* shell = shell_;
  const kovra_platform::Appearance appearance = appearance_for_theme(theme);
  // Runs later on the shell's loop, because commands may call this from worker threads. The
  // closure holds a plain pointer, so the shell must still exist when it runs.
  shell->post([shell, appearance] { shell->set_appearance(appearance); });
}

Result<void> LiveDesktopServices::write_clipboard(const kovra_core::SecretString& text) {
  kovra_platform::Shell* shell = nullptr;
  {
    // Held just long enough to copy the pointer, so a slow clipboard call does not block attach()
    // or apply_theme().
    std::lock_guard lock(m_);
    shell = shell_;
  }
  if (shell == nullptr) return KovraError(ErrorCode::Io, "无法写入系统剪贴板");
  if (!shell->set_clipboard_text(text.view()).ok()) {
    return KovraError(ErrorCode::Io, "无法写入系统剪贴板");
  }
  return {};
}

Result<void> LiveDesktopServices::open_uri(std::string_view uri) {
  if (opener_ == nullptr) return KovraError(ErrorCode::Internal, "no opener");
  return opener_->open_uri(uri);
}

}  // namespace kovra_desktop
