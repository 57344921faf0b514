// The two installations the page starts: the Codex command-line tool (with
// its update check) and Claude Code. Each installs Node.js when needed,
// installs the tool with npm, puts it on PATH and records a receipt (path
// and SHA-256) of every program it placed in the product's bin folder, so
// that the uninstall removes exactly those and keeps what the user changed.
// Every stage goes to the page as an install_progress event.
//
// install_codex and install_claude take the configuration lock and hold an
// EnvironmentMutation for their whole run; install_codex_cli expects its
// caller to do both.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "agents/codex_desktop.h"
#include "agents/installer/codex_install.h"
#include "agents/installer/codex_update.h"
#include "agents/installer/npm_install.h"
#include "agents/manifest.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/net/http.h"

namespace kovra_app::state {
class App;
}

namespace kovra_app::agents {

using kovra_agents::codex_cli::CodexCliInstallResult;
using kovra_agents::install::CodexInstallResult;
using kovra_core::Result;

// The reply of the Codex set-up. There is no desktop app on this system, so
// the top-level path, version and source are the command-line tool's and
// `desktop` is absent.
struct CodexSetupInstallResult {
  std::filesystem::path path;
  std::string version;
  std::string source;
  std::optional<kovra_agents::codex_desktop::DesktopInstallResult> desktop;
  CodexCliInstallResult cli;
};

// {"path", "version", "source", ["desktop",] "cli"}.
kovra_core::json::Json to_json(const CodexSetupInstallResult& result);

// What tests change: the Node.js download client and mirrors, the limits of
// the npm runs.
struct InstallOptions {
  // The Node.js downloads' client: defaults, 20 s to connect, 30 s a request.
  std::optional<kovra_core::http::ClientOptions> http;
  kovra_agents::install::NodeInstallOptions node;
  std::chrono::milliseconds npm_limit = kovra_agents::install::kNpmLimit;
  kovra_agents::codex_cli::UpdateLimits update;
  // Pinned package versions in place of the newest.
  std::optional<std::string> codex_package;
  std::optional<std::string> claude_package;
};

// A progress callback that sends each report as an install_progress event.
kovra_agents::install::ProgressFn progress_events(state::App& app);

// The caller holds the configuration lock and an EnvironmentMutation.
// Installs or reuses Codex, checks for an update, records the receipt and
// sets up PATH (manifest saved on every way out after the install).
Result<CodexCliInstallResult> install_codex_cli(state::App& app,
                                                const InstallOptions& options = {});

// The Codex set-up: lock, mutation, install_codex_cli, "desktop-checking",
// the desktop detection (not applicable here), reply.
Result<CodexSetupInstallResult> install_codex(state::App& app, const InstallOptions& options = {});

// The Claude Code installation with its lock and mutation: "checking"; a
// working Claude Code is reused ("existing installation"; PATH set up again
// when it is ours); else Node.js 22 or later is made sure of, the package
// installed, its receipt recorded and PATH set up.
Result<CodexInstallResult> install_claude(state::App& app, const InstallOptions& options = {});

// Adds a receipt for a program this system placed in `bin_dir`: nothing for
// a path outside it or an "existing installation"; the path once in
// `binaries`, its current hash (when readable) in `binary_sha256`.
void record_installed_binary(kovra_agents::manifest::Manifest& manifest,
                             const CodexInstallResult& result,
                             const std::filesystem::path& bin_dir);

// Lowercase hex SHA-256 of the whole file, links followed; none when it
// cannot be read.
std::optional<std::string> binary_sha256(const std::filesystem::path& path);

// False only when the file's hash equals the recorded one.
bool binary_changed_from_receipt(const std::filesystem::path& path,
                                 const std::optional<std::string>& recorded);

// Whether `path` lies inside `dir`, compared by path components.
bool inside_folder(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace kovra_app::agents
