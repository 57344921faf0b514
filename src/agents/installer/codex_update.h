// Keeping the Codex command-line tool current: after Codex was installed or
// found, ask the official npm registry for the newest release and, when the
// Codex in effect (the one detection finds) is older, install that release
// with npm and check the result.
//
// npm runs as the user, never with administrator rights: the update goes
// into the product's private Codex prefix (install::codex_npm_prefix), whose
// link in the product's bin folder is the first place detection looks. npm
// gets a fixed command line (official registry, no user configuration,
// a cache of its own, no install scripts) and only an allowlist of our
// environment. Output reaches a message only masked and cut.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex_desktop.h"
#include "agents/installer/codex_install.h"
#include "agents/process.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/net/http.h"

namespace kovra_agents::codex_cli {

using install::CodexInstallResult;
using install::ProgressFn;

inline constexpr std::chrono::seconds kViewLimit{30};
inline constexpr std::chrono::seconds kUpdateLimit{600};
inline constexpr std::size_t kDetailChars = 3000;
inline constexpr std::string_view kNoUpdater =
    "No trusted Node.js/npm updater was found. The installed CLI remains usable; its freshness "
    "was not checked.";

enum class UpdateStatus { UpToDate, NewerInstalled, Updated, CheckSkipped };
// "up_to_date", "newer_installed", "updated", "check_skipped".
std::string_view to_string(UpdateStatus status);

struct UpdateResult {
  UpdateStatus status = UpdateStatus::CheckSkipped;
  std::string installed_version;
  std::optional<std::string> latest_version;
  std::string detail;

  bool operator==(const UpdateResult&) const = default;
};

// {"status", "installed_version", "latest_version" (null when absent), "detail"}.
nlohmann::ordered_json to_json(const UpdateResult& result);

struct CodexCliInstallResult {
  std::filesystem::path path;
  std::string version;
  std::string source;
  std::optional<codex_desktop::DesktopInstallResult> desktop;
  UpdateResult update;

  bool operator==(const CodexCliInstallResult&) const = default;
};

// {"path", "version", "source", ["desktop",] "update"}.
nlohmann::ordered_json to_json(const CodexCliInstallResult& result);

// How npm is run for the update.
struct NpmInvocation {
  std::filesystem::path program;
  std::vector<std::string> leading_args;
  std::filesystem::path working_dir;  // the folder holding npm
  std::string script_shell = "/bin/sh";
  std::optional<std::filesystem::path> prefix;
  bool elevation_allowed = false;

  // A usable npm (check_npm) whose folder can lead PATH, with the private
  // Codex prefix; none otherwise.
  static std::optional<NpmInvocation> find();
  // update_environment of ours, PATH = npm's folder, /usr/local/bin,
  // /usr/bin, /bin.
  process::Environment environment() const;
  // "view @openai/codex@latest version --json", or "install -g
  // @openai/codex@<version> [--prefix=…] --ignore-scripts=true", then the
  // fixed registry, configuration, shell, cache and online arguments.
  process::Command command(std::string_view subcommand,
                           std::optional<std::string_view> version = std::nullopt) const;
};

// home/.codex-setup/.kovra-update-cache.
std::filesystem::path update_cache_dir();

// "<exit status>: <first 3000 characters of standard error, else standard
// output, trimmed>", masked.
std::string output_detail(const process::CommandOutput& output);

// The Codex that detection finds, as {path, version, "existing
// installation"}; none unless it is installed with a path and a version.
std::optional<CodexInstallResult> detected_installation();

// The install result with a check_skipped update for `reason`.
CodexCliInstallResult skipped(const CodexInstallResult& install, std::string reason);

using DetectFn = std::function<std::optional<CodexInstallResult>()>;

struct UpdateLimits {
  std::chrono::milliseconds view = kViewLimit;
  std::chrono::milliseconds install = kUpdateLimit;
};

// The check and, for an older Codex, the update. Stages: "cli-update-skipped"
// | "cli-up-to-date" | "cli-updating", "cli-verifying", "cli-updated".
// Errors are DOWNLOAD_FAILED (see the messages in the source); a check that
// cannot be made is a check_skipped result, not an error. Blocks.
kovra_core::Result<CodexCliInstallResult> update_with(const CodexInstallResult& install,
                                                      const NpmInvocation& npm,
                                                      const DetectFn& detect,
                                                      const ProgressFn& progress,
                                                      const UpdateLimits& limits = {});

// install_codex_detailed, then "cli-checking-update" and update_with (or a
// skip when no npm can be trusted). Blocks.
kovra_core::Result<CodexCliInstallResult> install_or_update(
    const kovra_core::http::Client& client, const install::CodexInstallOptions& options = {},
    const UpdateLimits& limits = {});

}  // namespace kovra_agents::codex_cli
