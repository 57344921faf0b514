// The tools page's install, launch and view commands over the application
// object: the npm installs of Codex and Claude Code with their progress as
// `install_progress` events, the launch of a connected Claude Code in a
// terminal, and the agents view.
//
// There is no Codex desktop app on this platform: install_codex ends with
// the command-line tool and no desktop part, and launching "codex" refuses.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "agents/installer/npm_install.h"
#include "app/state.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "desktop/app_state.h"
#include "desktop/commands.h"

namespace kovra_desktop::agents {

using kovra_app::state::App;
using kovra_core::Result;
using kovra_core::json::Json;

struct InstallCommandOptions {
  // The installers; the npm ones when unset.
  std::function<Result<kovra_agents::install::CodexInstallResult>(
      const kovra_agents::install::NpmInstallOptions&)>
      install_codex_cli;
  std::function<Result<kovra_agents::install::CodexInstallResult>(
      const kovra_agents::install::NpmInstallOptions&)>
      install_claude;
  // Opens a terminal in `home` running `executable`; x-terminal-emulator
  // when unset.
  std::function<Result<void>(const std::filesystem::path& executable,
                             const std::filesystem::path& home)>
      start_terminal;
};

// Under the configuration lock: the Codex command-line install, then the
// "desktop-checking" stage. {"path", "version", "source", "cli"}.
Result<Json> install_codex(App& app, const InstallCommandOptions& options = {});
// Under the configuration lock: the Claude Code install. {"path", "version", "source"}.
Result<Json> install_claude(App& app, const InstallCommandOptions& options = {});

// "codex" or "claude", refused before the lock; under it the connection
// check, then the start.
Result<void> launch_agent(App& app, const std::string& agent,
                          const InstallCommandOptions& options = {});

// The tools' detection, Node.js and npm, the environment conflicts and the
// drift of the connected tools. Takes no lock of the command layer.
Result<Json> agents_view(App& app);

// Starts x-terminal-emulator, detached, running a fixed script that changes
// to `home` and runs `executable`; both are passed as arguments, never as
// shell text.
Result<void> start_in_terminal(const std::filesystem::path& executable,
                               const std::filesystem::path& home);

}  // namespace kovra_desktop::agents

namespace kovra_desktop {

// install_codex, install_claude, launch_agent and agents_view; nothing when
// `state` is not the application object.
void register_install_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                               const agents::InstallCommandOptions& options = {});

}  // namespace kovra_desktop
