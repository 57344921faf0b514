/*
 * Decides whether a command-line tool is usable by running it with --version and parsing the last
 * word it prints as a semantic version. Searches by name and checks of a given path both go
 * through probe, and their ToolCheck carries the executable with either a version or an error. The
 * Node.js and npm checks build on these results to apply a minimum major version or pair npm with
 * its node. The rest prepares what child processes get: cleaned environments and quoted strings.
 */
#include "agents/installer/tool_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "agents/detection.h"
#include "core/encoding.h"
#include "core/net/http.h"
#include "core/paths.h"
#include "core/redact.h"
#include "core/semver.h"
#include "core/text.h"

namespace kovra_agents::install {
namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

namespace {

// Gives "1.2.3" for "tool 1.2.3" and an empty view for blank input. The result points into the
// caller's text, which must outlive it.
std::string_view last_word(std::string_view s) {
  s = kovra_core::text::trim_ascii(s);
  std::size_t start = s.size();
  while (start > 0 && !kovra_core::text::is_ascii_space(s[start - 1])) --start;
  return s.substr(start);
}

std::string_view strip_leading_v(std::string_view s) {
  while (s.starts_with('v')) s.remove_prefix(1);
  return s;
}

}  // namespace

// The first `n` code points of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    char32_t cp = 0;
    // Advancing by at least one byte keeps the loop moving should the decoder report no length.
    // With n = 1, a text starting with a two-byte character yields both bytes, so no character is
    // split.
    i += std::max<std::size_t>(1, kovra_core::encoding::decode_utf8_at(text, i, cp));
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

nlohmann::ordered_json to_json(const ToolCheck& check) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The three keys are written in every case, with null for an absent value, so readers need not
  // test for a missing key.
  j["executable"] = check.executable ? nlohmann::ordered_json(check.executable->string()) : nullptr;
  j["version"] = check.version ? nlohmann::ordered_json(*check.version) : nullptr;
  j["error"] = check.error ? nlohmann::ordered_json(*check.error) : nullptr;
  return j;
}

namespace {

// The version a candidate prints, or why it is not usable.
struct ProbeAnswer {
  std::optional<std::string> version;
  // Empty when version is set.
  std::string failure;
};

ProbeAnswer probe(const fs::path& candidate, std::chrono::milliseconds limit) {
  Command command = tool_command(candidate);
  command.args = {"--version"};
  command.env = controlled_probe_environment(candidate);
  const auto floor = std::chrono::duration_cast<std::chrono::milliseconds>(probe_limit(std::chrono::seconds(0)));
  // A caller's limit below the floor is raised to it, so a very short limit cannot make a slow but
  // working tool look broken.
  Result<CommandOutput> run = run_command_timeout(command, std::max(limit, floor));
  if (!run.ok()) return {std::nullopt, candidate.string() + ": " + run.error().message()};
  const std::string& raw = run->out.empty() ? run->err : run->out;
  const std::string text(kovra_core::text::trim_ascii(kovra_core::encoding::utf8_lossy(raw)));
  // A version printed by a run that failed is not accepted, and neither is a successful run that
  // printed nothing.
  if (text.empty() || !run->success()) {
    const std::string detail =
        run->success() ? std::string()
                       : first_chars(kovra_core::redact::full_mask(text), kProbeDetailChars);
    return {std::nullopt, candidate.string() + " exited " + run->status_text() + ": " + detail};
  }
  // "v22.11.0" becomes "22.11.0" and parses. Output such as "2.1.0 (beta)" ends in "(beta)" and is
  // rejected. Both views point into text, so the version is copied on return.
  const std::string_view version = strip_leading_v(last_word(text));
  if (!kovra_core::semver::Version::parse(version))
    return {std::nullopt, candidate.string() + " returned an invalid version"};
  return {std::string(version), {}};
}

}  // namespace

// The first candidate that answers wins, even if a later one is newer. Without candidates the
// result is empty, with no error text, so callers supply their own wording. When all fail, the
// first candidate is named and the error lists the reason for each.
ToolCheck check_tool(const std::vector<std::string>& names, std::string_view display_name,
                     std::chrono::milliseconds limit) {
  const std::vector<fs::path> candidates = command_candidates(names);
  if (candidates.empty()) return {};
  std::string failures;
  for (const fs::path& candidate : candidates) {
    ProbeAnswer answer = probe(candidate, limit);
    if (answer.version) return ToolCheck{candidate, std::move(answer.version), std::nullopt};
    if (!failures.empty()) failures += "; ";
    failures += answer.failure;
  }
  return ToolCheck{candidates.front(), std::nullopt,
                   "all " + std::string(display_name) + " candidates failed: " + failures};
}

// Probes just this path, so a missing file shows up as the probe's failure text and not as an
// empty result.
ToolCheck check_executable(const fs::path& executable, std::chrono::milliseconds limit) {
  ProbeAnswer answer = probe(executable, limit);
  if (answer.version) return ToolCheck{executable, std::move(answer.version), std::nullopt};
  return ToolCheck{executable, std::nullopt, std::move(answer.failure)};
}

ToolCheck check_nodejs() { return check_tool({"node", "nodejs"}, "Node.js"); }

ToolCheck check_npm() { return check_tool({"npm"}, "npm"); }

std::optional<std::uint64_t> major_version(const ToolCheck& check) {
  if (!check.usable()) return std::nullopt;
  const auto parsed = kovra_core::semver::Version::parse(*check.version);
  if (!parsed) return std::nullopt;
  return parsed->major;
}

ToolCheck check_nodejs_at_least(std::uint64_t minimum_major) {
  const ToolCheck first = check_nodejs();
  // An unusable first result is returned at once: check_nodejs has by then probed the candidates
  // and none answered, so a second pass would only repeat the failures.
  if (const auto major = major_version(first); !first.usable() || (major && *major >= minimum_major))
    return first;
  for (const fs::path& candidate : command_candidates({"node", "nodejs"})) {
    // This one has been probed already and is too old.
    if (first.executable && candidate == *first.executable) continue;
    ToolCheck found = check_executable(candidate);
    if (const auto major = major_version(found); major && *major >= minimum_major) return found;
  }
  // The result may still be below the minimum, so the caller has to look at its version. With a
  // minimum of 22 and only 18.0.0 found, the 18.0.0 check comes back.
  return first;
}

// Prefers the npm in the same folder as the given node, so that the two belong together, and falls
// back to the general search when it is missing or does not answer.
ToolCheck check_npm_for(const ToolCheck& node) {
  if (node.executable) {
    const fs::path beside = node.executable->parent_path() / "npm";
    std::error_code ec;
    if (fs::is_regular_file(beside, ec)) {
      ToolCheck npm = check_executable(beside);
      if (npm.usable()) return npm;
    }
  }
  return check_npm();
}

bool node_supports_claude(const ToolCheck& node) {
  const auto major = major_version(node);
  return major && *major > 21;
}

Command tool_command(const fs::path& program) {
  Command command;
  command.program = program;
  return command;
}

void trust_system_roots(Environment& env) {
  const std::string bundle = kovra_core::http::system_ca_file();
  std::error_code ec;
  // Node.js adds the certificates in this file to its built-in roots. The variable is left
  // untouched when no bundle is found.
  if (!bundle.empty() && fs::is_regular_file(bundle, ec)) env["NODE_EXTRA_CA_CERTS"] = bundle;
}

Environment controlled_npm_environment(Environment base, const std::optional<fs::path>& first_dir,
                                       const std::optional<fs::path>& prefix) {
  // Each name is listed in upper and lower case because environment names are case-sensitive. The
  // size must match the list: a missing entry would be a null pointer, which erase cannot turn
  // into a name.
  static constexpr std::array<const char*, 28> kRemoved = {
      "NODE_OPTIONS",           "node_options",           "NODE_EXTRA_CA_CERTS",
      "node_extra_ca_certs",    "NODE_PATH",              "node_path",
      "NODE_DEBUG",             "node_debug",             "NPM_CONFIG_USERCONFIG",
      "npm_config_userconfig",  "NPM_CONFIG_REGISTRY",    "npm_config_registry",
      "NPM_CONFIG_PREFIX",      "npm_config_prefix",      "NPM_CONFIG_GLOBALCONFIG",
      "npm_config_globalconfig", "NPM_CONFIG_SCRIPT_SHELL", "npm_config_script_shell",
      "NPM_CONFIG_SHELL",       "npm_config_shell",       "NPM_CONFIG_NODE_OPTIONS",
      "npm_config_node_options", "BASH_ENV",              "bash_env",
      "ENV",                    "env",                    "CDPATH",
      "cdpath"};
  for (const char* name : kRemoved) base.erase(name);
  // This has to follow the removal, which drops NODE_EXTRA_CA_CERTS and would otherwise delete the
  // value set here.
  trust_system_roots(base);
  std::vector<std::string> dirs;
  if (first_dir) dirs.push_back(first_dir->string());
  if (prefix) dirs.push_back((*prefix / "bin").string());
  lead_search_path(base, dirs);
  return base;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'. Empty text gives ''.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string applescript_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Backslashes are doubled as well as quotes being escaped; otherwise a backslash in the text
    // would combine with the character after it.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Result<void> ensure_codex_home_usable() {
  const fs::path home = kovra_core::paths::codex_home();
  struct stat st {};
  // stat follows links, so a link to a folder passes. A path that cannot be examined, such as one
  // that does not exist yet, passes too.
  if (::stat(home.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  return KovraError(ErrorCode::ConfigAmbiguous,
                    "Codex home exists but is not a directory: " + home.string());
}

}  // namespace kovra_agents::install

namespace kovra_agents::codex_cli {

// Copies only the listed variables, so others, PATH among them, are dropped. Names are compared in
// upper case but kept as spelled: "temp" matches TEMP and is copied as "temp".
install::Environment update_environment(const install::Environment& variables) {
  static constexpr std::array<std::string_view, 11> kKept = {
      "HOME", "TMPDIR", "TMP", "TEMP", "LANG", "LC_ALL", "APPDATA", "LOCALAPPDATA",
      "HOMEPATH", "HOMEDRIVE", "USERPROFILE"};
  install::Environment out;
  for (const auto& [name, value] : variables) {
    std::string upper = kovra_core::encoding::utf8_lossy(name);
    // Only a to z are changed, independent of the locale; other bytes stay as they are.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    if (std::find(kKept.begin(), kKept.end(), upper) != kKept.end()) out.emplace(name, value);
  }
  return out;
}

}  // namespace kovra_agents::codex_cli
