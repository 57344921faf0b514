// Process entry of the desktop application: logging, single-instance
// hand-over, the application object, the application context, the shell and
// its setup step, then the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/additional_clients/configure.h"
#include "core/error.h"
#include "core/runtime/runtime.h"
#include "desktop/app_state.h"
#include "desktop/assets.h"
#include "desktop/commands.h"
#include "desktop/line_commands.h"
#include "platform/shell.h"

namespace kovra_desktop {

// Work that later modules start from the setup step; each may be empty.
struct ShellHooks {
  // Background tasks started after the event forwarder (balance poller,
  // delayed update check).
  std::function<void(kovra_platform::Shell&)> start_background;
  // One provider-menu refresh: after the tray is built and on its
  // "refresh-providers" item.
  std::function<void(kovra_platform::Shell&)> refresh_providers;
  // A tray item whose id begins "provider:".
  std::function<void(kovra_platform::Shell&, const std::string& id)> provider_item;
};

struct StartupDeps {
  AppFactory make_app;
  const assets::AssetTable* assets = nullptr;
  std::function<kovra_core::Result<std::unique_ptr<kovra_platform::Shell>>(
      kovra_platform::ShellConfig)>
      open_shell;
  std::function<std::unique_ptr<kovra_platform::Notifier>()> make_notifier;
  std::function<std::unique_ptr<kovra_platform::Opener>()> make_opener;
  // Shows a start-up failure on the display when there is one.
  std::function<bool(std::string_view title, std::string_view message)> show_error;
  // Adjusts the additional clients' services before they are installed, and
  // the line commands' options (test builds trust their platform's
  // authority in both).
  std::function<void(kovra_app::additional_clients::Services&)> adjust_client_services;
  LineCommandOptions line_options;
  // Installs the command bodies that the application object's modules hold.
  std::function<void(commands::CommandTable&, const std::shared_ptr<AppState>&)> register_commands;
  ShellHooks hooks;
  // Adjusts the shell's configuration before it opens; `shell` points at
  // the shell once it is open. Test executables use it to drive the page.
  std::function<void(kovra_platform::ShellConfig& config, kovra_platform::Shell* const* shell)>
      configure_shell;
  // Puts back an update install that the last run left half done; runs once
  // this process is the only instance, before any application state loads.
  std::function<void()> recover_update;
  // The task runtime; nullptr: the process-wide one. It is shut down when
  // the event loop ends.
  kovra_core::runtime::Runtime* runtime = nullptr;
  // Off only in tests that start the shell more than once in one process.
  bool install_logging = true;
};

// The GTK shell, libnotify, the GIO opener and the stand-in application
// object over `assets`.
StartupDeps standard_deps(const assets::AssetTable& assets);

// Runs the application and returns the process's exit status: 0 after a
// normal quit or a hand-over to the running instance; 1 when start-up fails
// ("unable to start: …" on standard error); 101 when the context cannot be
// built or the setup step fails.
int startup(int argc, char** argv, StartupDeps deps);


}  // namespace kovra_desktop
