// Probing node, npm and the tools: which candidate answers `--version` with a
// semantic version, under a time limit and in an environment where the
// user's Node.js and npm settings cannot change the answer. Also the
// environments the npm runs and the Codex update get, and the small quoting
// helpers the installers share.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/process.h"
#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_agents::install {

// The child-process helpers every installer step runs its commands with.
using process::Command;
using process::CommandOutput;
using process::Environment;
using process::command_candidates;
using process::controlled_probe_environment;
using process::lead_search_path;
using process::private_node_dir;
using process::run_command_timeout;

inline constexpr std::chrono::seconds kProbeLimit{10};
// Output of a failed probe that reaches a message is cut to this many
// characters (after masking secrets).
inline constexpr std::size_t kProbeDetailChars = 512;

// The result of probing one tool. Not found: all absent. Found: executable
// and version. Failed: executable (the first candidate) and error.
struct ToolCheck {
  std::optional<std::filesystem::path> executable;
  std::optional<std::string> version;  // as printed, leading "v"s removed
  std::optional<std::string> error;

  bool usable() const { return executable && version && !error; }
  bool operator==(const ToolCheck&) const = default;
};

// {"executable", "version", "error"} in this order, null when absent.
nlohmann::ordered_json to_json(const ToolCheck& check);

// Runs each candidate of `names` (one or two) with "--version" in its
// controlled probe environment and stops at the first that prints a
// semantic version as its last word. `limit` is the time limit of each run.
ToolCheck check_tool(const std::vector<std::string>& names, std::string_view display_name,
                     std::chrono::milliseconds limit = kProbeLimit);
// The same probe of one known executable (no search); its failure message is
// the error without the "all ... candidates failed" frame.
ToolCheck check_executable(const std::filesystem::path& executable,
                           std::chrono::milliseconds limit = kProbeLimit);
ToolCheck check_nodejs();  // "node", "nodejs": "Node.js"
ToolCheck check_npm();     // "npm": "npm"

// Whether the probe found Node.js 22 or later.
bool node_supports_claude(const ToolCheck& node);

// The major number of a usable probe's version; nullopt when the probe is
// not usable or its version is not a semantic version.
std::optional<std::uint64_t> major_version(const ToolCheck& check);

// The first Node.js candidate (in check_nodejs()'s order) whose major version
// is at least `minimum_major`, so that a current Node.js in the private folder
// counts even when an older one comes first on PATH; check_nodejs()'s answer
// when no candidate is that new.
ToolCheck check_nodejs_at_least(std::uint64_t minimum_major);
// The npm that comes with `node` (beside it in its folder) when there is one,
// else check_npm().
ToolCheck check_npm_for(const ToolCheck& node);

// A command for `program` with no arguments and our environment.
Command tool_command(const std::filesystem::path& program);

// Node.js, and npm with it, trusts only the roots it was built with, not
// the system's: a network that re-signs TLS with a root the system trusts
// would fail every download. This adds the system's bundle
// (kovra_core::http::system_ca_file) to Node's roots through
// NODE_EXTRA_CA_CERTS, when that file exists.
void trust_system_roots(Environment& env);

// `base` without the variables that redirect npm or Node.js (options,
// configuration files, registry, prefix, shells, shell start-up hooks), with
// PATH led by `first_dir` and then `prefix`/bin, and the system's roots
// trusted (trust_system_roots).
Environment controlled_npm_environment(Environment base,
                                       const std::optional<std::filesystem::path>& first_dir,
                                       const std::optional<std::filesystem::path>& prefix);

// The first `n` code points of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

// Removes a folder tree on every way out.
class TreeGuard {
 public:
  explicit TreeGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~TreeGuard() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;

 private:
  std::filesystem::path path_;
};

// 'text' for a POSIX shell: every ' becomes '\''.
std::string shell_quote(std::string_view text);
// "text" as an AppleScript string literal: \ doubled first, then " escaped.
std::string applescript_quote(std::string_view text);

// CONFIG_AMBIGUOUS "Codex home exists but is not a directory: <path>" when
// the Codex home is something other than a folder; a missing one passes.
kovra_core::Result<void> ensure_codex_home_usable();

}  // namespace kovra_agents::install

namespace kovra_agents::codex_cli {

// Only the variables the Codex update needs to find the user's home and
// temporary folder and to keep its language: HOME, TMPDIR, TMP, TEMP, LANG,
// LC_ALL, APPDATA, LOCALAPPDATA, HOMEPATH, HOMEDRIVE, USERPROFILE (names
// compared in upper case, kept as they are).
install::Environment update_environment(const install::Environment& variables);

}  // namespace kovra_agents::codex_cli
