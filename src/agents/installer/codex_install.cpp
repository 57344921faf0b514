/*
 * Reuses a Codex that detection already finds, and otherwise installs one with npm once Node.js
 * and npm both answer as usable. Control runs straight down: each step either returns its result
 * or error at once or leaves the next step something it can rely on. The tool checks are the
 * shared state, and they are taken again after a Node.js installation because the first answers no
 * longer hold.
 */
#include "agents/installer/codex_install.h"

#include "agents/detection.h"
#include "agents/installer/tool_check.h"

namespace kovra_agents::install {

namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

void report(const ProgressFn& progress, std::string stage) {
  if (progress) progress(Progress{std::move(stage), 0, std::nullopt});
}

// A recorded error wins over everything else, and a tool found without a version still reads "not
// found".
std::string check_text(const ToolCheck& check) {
  if (check.error) return *check.error;
  if (check.executable && check.version) return "OK";
  return "not found";
}

}  // namespace

Result<CodexInstallResult> install_codex_detailed(const kovra_core::http::Client& client,
                                                  const CodexInstallOptions& options) {
  // This comes before detection, so an unusable Codex home is an error even when Codex is already
  // installed.
  KOVRA_TRY(ensure_codex_home_usable());
  report(options.progress, "checking");
  if (const auto found = find_installed_codex()) {
    return CodexInstallResult{*found, codex::version_of(*found).value_or(""),
                              "existing installation"};
  }

  report(options.progress, "checking-node");
  ToolCheck node = check_nodejs();
  report(options.progress, "checking-npm");
  ToolCheck npm = check_npm();
  if (!node.usable() || !npm.usable()) {
    report(options.progress, "node-install");
    NodeInstallOptions node_options = options.node;
    node_options.progress = options.progress;
    // A minimum major version the caller left in options.node is dropped on this copy and does not
    // reach the Node.js installation.
    node_options.minimum_major.reset();
    const NodeInstallResult installed = KOVRA_TRY(install_nodejs_minimum(client, node_options));
    // A manual handoff arrives as a successful result although Node.js is not in place yet, so it
    // is turned into an error here before npm is tried.
    if (installed.manual_handoff) {
      report(options.progress, "manual-handoff");
      return KovraError(ErrorCode::NodeInstallRequired, installed.message);
    }
    report(options.progress, "recheck");
    report(options.progress, "checking-node");
    node = check_nodejs();
    report(options.progress, "checking-npm");
    npm = check_npm();
    if (!node.usable() || !npm.usable())
      return KovraError(ErrorCode::NodeInstallRequired,
                        "Node.js/npm remain unavailable after installation. Node.js: " +
                            check_text(node) + "; npm: " + check_text(npm));
  }

  Result<CodexInstallResult> installed =
      npm_install_codex_detailed(
      NpmInstallOptions{options.progress, options.npm_limit, options.package});
  if (!installed.ok())
    return KovraError(installed.error().code(),
                      "Codex CLI install failed: " + installed.error().message());
  return installed;
}

}  // namespace kovra_agents::install
