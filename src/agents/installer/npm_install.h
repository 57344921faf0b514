// Installing the Codex command-line tool and Claude Code from their npm
// packages. Neither install needs administrator rights: npm runs as the user
// with a private prefix under the product's runtime folder, empty private
// npm configuration files and the controlled npm environment, and the
// product's bin folder gets a link to the installed program:
//
//   runtime/npm-global        Codex's prefix (bin/codex is npm's link)
//   runtime/claude-code       Claude Code's prefix, swapped in whole after
//                             a staged install verified
//   runtime/claude-install-XXXXXX, runtime/npm-install-XXXXXX
//                             staging of one run, removed when it ends
//   bin/codex, bin/claude     the links the user and the probes run
//
// npm's output reaches a message only masked and cut.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/installer/node_download.h"
#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_agents::install {

inline constexpr std::string_view kNpmjsRegistry = "https://registry.npmjs.org";
inline constexpr std::string_view kNpmMirrorRegistry = "https://registry.npmmirror.com";
inline constexpr std::string_view kCodexPackage = "@openai/codex";
inline constexpr std::string_view kClaudePackage = "@anthropic-ai/claude-code";
inline constexpr std::chrono::seconds kNpmLimit{600};
// npm output in a Claude Code failure message is cut to this many characters.
inline constexpr std::size_t kNpmDetailChars = 2000;
// An install that failed because npm could not verify a registry's
// certificate: DOWNLOAD_FAILED with this message, the certificate error's
// code under "reason" and what the message would otherwise have said (npm's
// masked output) under "log".
inline constexpr std::string_view kNpmCertificateMessage =
    "npm 无法验证软件源的 HTTPS 证书，安装未完成。若此网络会重新签发 HTTPS 证书，请确认其根证书已加入系统信任后重试。";

// The first certificate error code of Node.js's TLS that npm's output
// names (SELF_SIGNED_CERT_IN_CHAIN, UNABLE_TO_GET_ISSUER_CERT_LOCALLY, ...).
std::optional<std::string> certificate_failure(std::string_view npm_output);

struct CodexInstallResult {
  std::filesystem::path path;
  std::string version;
  std::string source;  // the registry, or "existing installation"
};

// {"path", "version", "source"}.
nlohmann::ordered_json to_json(const CodexInstallResult& result);

struct NpmInstallOptions {
  ProgressFn progress;
  std::chrono::milliseconds limit = kNpmLimit;  // of each npm run
  // The package to install, when not the tool's own name (a pinned version).
  std::optional<std::string> package = std::nullopt;
  // The folder of the node and npm to use (a Node.js the installer just put
  // in place) instead of the first ones the search finds, which may be an
  // older system copy.
  std::optional<std::filesystem::path> node_dir = std::nullopt;
};

// CODEX_SETUP_NPM_REGISTRY's comma-separated entries that valid_https_url
// accepts (each text once), then the official registry, then the mirror.
std::vector<std::string> npm_registries();

// "install", "-g", "@openai/codex", "--registry=<registry>" and, when given,
// "--prefix=<prefix>".
std::vector<std::string> npm_install_args(std::string_view registry,
                                          const std::optional<std::filesystem::path>& prefix);

// kovra_runtime_dir()/npm-global and kovra_runtime_dir()/claude-code.
std::filesystem::path codex_npm_prefix();
std::filesystem::path claude_npm_prefix();

// The first Codex candidate (codex::candidate_binaries) that is a regular
// file, links followed, and answers with a version that meets the minimum.
std::optional<std::filesystem::path> find_installed_codex();

// Installs Codex into codex_npm_prefix() from each registry in turn until
// one gives a Codex that meets the minimum version, then exposes it. Stages
// "npm-install-npmjs" / "npm-install-npmmirror" / "npm-install-custom" per
// registry, "npm-fallback" after a failed one.
kovra_core::Result<CodexInstallResult> npm_install_codex_detailed(
    const NpmInstallOptions& options = {});

// bin/codex pointing at `binary`: the link when it is (or now is) ours, the
// binary's own path when something else holds the name.
kovra_core::Result<std::filesystem::path> expose_codex_binary(const std::filesystem::path& binary);

// The program a Claude Code package installed under `prefix` declares as its
// "claude" command (package.json "bin", an object's "claude" entry or a
// single string), when that file exists inside the package; else npm's link
// prefix/bin/claude followed to its target. nullopt when neither exists.
std::optional<std::filesystem::path> claude_package_binary(const std::filesystem::path& prefix);

// Installs Claude Code from the official registry into a staging prefix,
// verifies its program answers --version, moves the prefix to
// claude_npm_prefix() and links bin/claude to the program. Stages
// "npm-install-npmjs", then "verified" (1 of 1).
kovra_core::Result<CodexInstallResult> npm_install_claude_detailed(
    const NpmInstallOptions& options = {});

// A link at `destination` to `target`. An existing link to `target` is kept;
// anything else there: CONFIG_AMBIGUOUS, left as it is.
kovra_core::Result<void> publish_tool_link(const std::filesystem::path& target,
                                           const std::filesystem::path& destination);

}  // namespace kovra_agents::install
