/*
 * Installs or finds Codex, asks npm for the latest published version, and runs a second npm
 * command only when the Codex in effect is older. Both commands come from one NpmInvocation, so
 * they share registry, cache and environment. Until the latest version is known, trouble with npm
 * yields a skipped check and the installation stays usable; after that, a failed detection,
 * install or verification is an error. Detection runs again before the comparison and after the
 * install, since npm's success alone does not show which Codex is in effect.
 */
#include "agents/installer/codex_update.h"

#include "agents/detection.h"
#include "agents/installer/tool_check.h"
#include "core/encoding.h"
#include "core/paths.h"
#include "core/redact.h"
#include "core/semver.h"
#include "core/text.h"

namespace kovra_agents::codex_cli {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
namespace semver = kovra_core::semver;

namespace {

void report(const ProgressFn& progress, std::string stage) {
  if (progress) progress(install::Progress{std::move(stage), 0, std::nullopt});
}

KovraError failed(std::string message) {
  return KovraError(ErrorCode::DownloadFailed, std::move(message));
}

}  // namespace

// There is no default case, so a compiler that warns about unhandled enumerators can point out a
// new status. CheckSkipped shares the final return with values outside the enumeration.
std::string_view to_string(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::UpToDate:
      return "up_to_date";
    case UpdateStatus::NewerInstalled:
      return "newer_installed";
    case UpdateStatus::Updated:
      return "updated";
    case UpdateStatus::CheckSkipped:
      break;
  }
  return "check_skipped";
}

nlohmann::ordered_json to_json(const UpdateResult& result) {
  nlohmann::ordered_json out;
  out["status"] = std::string(to_string(result.status));
  out["installed_version"] = result.installed_version;
  // Naming the JSON type in the first branch lets nullptr convert to a JSON null, so the key is
  // present either way.
  out["latest_version"] =
      result.latest_version ? nlohmann::ordered_json(*result.latest_version) : nullptr;
  out["detail"] = result.detail;
  return out;
}

nlohmann::ordered_json to_json(const CodexCliInstallResult& result) {
  nlohmann::ordered_json out;
  out["path"] = result.path.string();
  out["version"] = result.version;
  out["source"] = result.source;
  if (result.desktop) out["desktop"] = codex_desktop::to_json(*result.desktop);
  out["update"] = to_json(result.update);
  return out;
}

fs::path update_cache_dir() {
  return kovra_core::paths::home_dir() / ".codex-setup" / ".kovra-update-cache";
}

std::optional<NpmInvocation> NpmInvocation::find() {
  const install::ToolCheck npm = install::check_npm();
  // A bare program name has no parent folder, which would leave nothing to put at the front of
  // PATH.
  if (!npm.usable() || !npm.executable->has_parent_path()) return std::nullopt;
  NpmInvocation invocation;
  invocation.program = *npm.executable;
  invocation.working_dir = npm.executable->parent_path();
  // A folder holding ":" cannot lead PATH; such an npm is not used.
  if (invocation.working_dir.string().find(':') != std::string::npos) return std::nullopt;
  invocation.prefix = install::codex_npm_prefix();
  return invocation;
}

process::Environment NpmInvocation::environment() const {
  process::Environment env = update_environment(process::process_environment());
  // PATH is overwritten after the allowlist is applied, so the user's own search path does not
  // reach npm. With npm at /opt/node/bin/npm it becomes
  // "/opt/node/bin:/usr/local/bin:/usr/bin:/bin", and a node beside npm is found before one
  // elsewhere.
  env["PATH"] = working_dir.string() + ":/usr/local/bin:/usr/bin:/bin";
  install::trust_system_roots(env);
  return env;
}

process::Command NpmInvocation::command(std::string_view subcommand,
                                        std::optional<std::string_view> version) const {
  process::Command command;
  command.program = program;
  command.args = leading_args;
  const std::string package(install::kCodexPackage);
  // Any subcommand other than "view" builds an install command; for "view" the version argument is
  // ignored.
  if (subcommand == "view") {
    for (const char* arg : {"view", "@openai/codex@latest", "version", "--json"})
      command.args.emplace_back(arg);
  } else {
    command.args.emplace_back("install");
    command.args.emplace_back("-g");
    command.args.push_back(package + "@" + std::string(version.value_or("latest")));
    if (prefix) command.args.push_back("--prefix=" + prefix->string());
    // The package declares no install scripts; none may run.
    command.args.emplace_back("--ignore-scripts=true");
  }
  const std::string registry(install::kNpmjsRegistry);
  command.args.push_back("--registry=" + registry);
  // npm prefers a registry set for a package's scope over the general one, so the @openai scope
  // has to be fixed as well. Options on the command line outrank npm's environment variables and
  // configuration files.
  command.args.push_back("--@openai:registry=" + registry);
  command.args.emplace_back("--strict-ssl=true");
  // An empty user configuration keeps settings in the user's .npmrc from applying.
  command.args.emplace_back("--userconfig=/dev/null");
  command.args.push_back("--script-shell=" + script_shell);
  command.args.push_back("--cache=" + update_cache_dir().string());
  // This makes npm revalidate cached metadata, so "latest" is not answered from an old cache
  // entry.
  command.args.emplace_back("--prefer-online=true");
  command.args.emplace_back("--offline=false");
  command.env = environment();
  command.working_dir = working_dir;
  return command;
}

std::string output_detail(const process::CommandOutput& output) {
  const std::string& raw = output.err.empty() ? output.out : output.err;
  // Invalid bytes are replaced first because this text can end up in JSON as the update's detail,
  // and nlohmann's dump throws on invalid UTF-8 by default.
  const std::string text = install::first_chars(kovra_core::encoding::utf8_lossy(raw), kDetailChars);
  return kovra_core::redact::full_mask(output.status_text() + ": " +
                                       std::string(kovra_core::text::trim(text)));
}

std::optional<CodexInstallResult> detected_installation() {
  const Detection found = codex::detect();
  if (!found.installed || !found.path || !found.version) return std::nullopt;
  return CodexInstallResult{*found.path, *found.version, "existing installation"};
}

CodexCliInstallResult skipped(const CodexInstallResult& install, std::string reason) {
  CodexCliInstallResult result;
  result.path = install.path;
  result.version = install.version;
  result.source = install.source;
  result.update = UpdateResult{UpdateStatus::CheckSkipped, install.version, std::nullopt,
                               std::move(reason)};
  return result;
}

Result<CodexCliInstallResult> update_with(const CodexInstallResult& install,
                                          const NpmInvocation& npm, const DetectFn& detect,
                                          const ProgressFn& progress, const UpdateLimits& limits) {
  // Past the skip below, an unset reason means that latest holds a version, which the later
  // dereferences depend on.
  std::optional<std::string> reason;
  std::optional<semver::Version> latest;
  Result<process::CommandOutput> view = process::run_command_timeout(npm.command("view"), limits.view);
  if (!view.ok()) {
    reason = view.error().message();
  } else if (!view->success()) {
    reason = output_detail(*view);
  } else {
    // npm prints the version as a quoted JSON string. Malformed output parses to a discarded
    // value, which is not a string either, so it takes the same branch as an array or object.
    const auto answer = nlohmann::json::parse(view->out, nullptr, /*allow_exceptions=*/false);
    if (!answer.is_string()) {
      reason = "Official npm returned an invalid version response";
    } else {
      latest = semver::Version::parse(answer.get<std::string>());
      if (!latest) reason = "Official npm returned an invalid semantic version";
    }
  }
  if (reason) {
    report(progress, "cli-update-skipped");
    return skipped(install, std::move(*reason));
  }

  // The caller's version may be out of date by now, so the comparison uses what detection finds at
  // this point; only the source label is kept from the caller.
  const std::optional<CodexInstallResult> found = detect();
  if (!found) return failed("Codex CLI changed during the version check. Recheck and retry.");
  const std::optional<semver::Version> current = semver::Version::parse(found->version);
  if (!current) return failed("Current Codex CLI version is invalid");

  CodexCliInstallResult result;
  result.path = found->path;
  result.version = found->version;
  result.source = install.source;
  // The result starts out as up to date, and the other outcomes overwrite only what differs.
  result.update = UpdateResult{UpdateStatus::UpToDate, found->version, latest->to_string(), ""};
  // Versions are compared by precedence and not as text: 1.10.0 ranks above 1.9.0.
  const auto order = semver::compare_precedence(*current, *latest);
  if (order == std::strong_ordering::equal) {
    report(progress, "cli-up-to-date");
    return result;
  }
  // A Codex newer than the published release is kept, never downgraded.
  if (order == std::strong_ordering::greater) {
    report(progress, "cli-up-to-date");
    result.update.status = UpdateStatus::NewerInstalled;
    return result;
  }

  report(progress, "cli-updating");
  // The install names the exact version just looked up, so a release published in between cannot
  // change what is checked afterwards.
  const std::string wanted = latest->to_string();
  Result<process::CommandOutput> run =
      process::run_command_timeout(npm.command("install", wanted), limits.install);
  if (!run.ok()) return failed("Codex CLI update failed: " + run.error().message());
  if (!run->success()) return failed("Codex CLI update failed: " + output_detail(*run));

  report(progress, "cli-verifying");
  const std::optional<CodexInstallResult> now = detect();
  if (!now)
    return failed(
        "npm completed, but the effective Codex CLI could not be verified. Check PATH and npm "
        "global locations.");
  const std::optional<semver::Version> updated = semver::Version::parse(now->version);
  if (!updated) return failed("Updated Codex CLI version is invalid");
  // Only an older version fails. If 1.3.0 was wanted, finding 1.2.0 means another copy is still in
  // effect, while 1.3.1 passes.
  if (semver::compare_precedence(*updated, *latest) == std::strong_ordering::less)
    return failed("npm completed, but the effective Codex CLI is still " + now->version +
                  " (expected at least " + wanted + "). Check PATH and npm global locations.");
  report(progress, "cli-updated");
  result.path = now->path;
  result.version = now->version;
  result.source = std::string(install::kNpmjsRegistry);
  // Only the status changes here: going from 1.2.0 to 1.3.0, update.installed_version still says
  // 1.2.0 while result.version says 1.3.0.
  result.update.status = UpdateStatus::Updated;
  return result;
}

Result<CodexCliInstallResult> install_or_update(const kovra_core::http::Client& client,
                                                const install::CodexInstallOptions& options,
                                                const UpdateLimits& limits) {
  const CodexInstallResult installed = KOVRA_TRY(install::install_codex_detailed(client, options));
  report(options.progress, "cli-checking-update");
  // Having no usable npm is not an error, because Codex is already installed at this point.
  if (const std::optional<NpmInvocation> npm = NpmInvocation::find())
    return update_with(installed, *npm, detected_installation, options.progress, limits);
  report(options.progress, "cli-update-skipped");
  return skipped(installed, std::string(kNoUpdater));
}

}  // namespace kovra_agents::codex_cli
