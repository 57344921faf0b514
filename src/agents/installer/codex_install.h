// The whole road to a usable Codex command-line tool: reuse one that is
// already there, else make sure Node.js and npm work (installing Node.js
// when they do not) and install Codex with npm. Blocks; run it on a task.
#pragma once

#include <chrono>

#include "agents/installer/node_install.h"
#include "agents/installer/npm_install.h"
#include "core/error.h"
#include "core/net/http.h"

namespace kovra_agents::install {

struct CodexInstallOptions {
  ProgressFn progress;
  // The Node.js installation's mirrors and limits (its progress is ours).
  NodeInstallOptions node;
  std::chrono::milliseconds npm_limit = kNpmLimit;
  std::optional<std::string> package = std::nullopt;  // see NpmInstallOptions
};

// Stages: "checking"; then for a reused Codex nothing more; else
// "checking-node", "checking-npm", when either is unusable "node-install"
// with the Node.js stages, "recheck", "checking-node", "checking-npm"; then
// the npm install's stages.
//
// Errors: the Codex home check's; the Node.js installation's;
// NODE_INSTALL_REQUIRED "Node.js/npm remain unavailable after installation.
// Node.js: {}; npm: {}"; the npm install's code with "Codex CLI install
// failed: " before its message.
kovra_core::Result<CodexInstallResult> install_codex_detailed(
    const kovra_core::http::Client& client, const CodexInstallOptions& options = {});

}  // namespace kovra_agents::install
