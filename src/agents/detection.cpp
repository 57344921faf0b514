#include "agents/detection.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "core/encoding.h"
#include "core/paths.h"
#include "core/semver.h"
#include "core/text.h"

namespace kovra_agents {
namespace fs = std::filesystem;
using kovra_core::Result;
using kovra_core::json::Json;
namespace semver = kovra_core::semver;

namespace {

std::string display(const fs::path& p) { return kovra_core::encoding::utf8_lossy(p.native()); }

// Pieces of UTF-8 text between runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = kovra_core::encoding::decode_utf8_at(text, i, cp);
    const bool space = len != 0 && kovra_core::text::is_white_space(cp);
    if (len == 0) len = 1;
    if (space) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(i, len));
    }
    i += len;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

// The text without Unicode white space at either end.
std::string trim_white_space(std::string_view text) {
  text = kovra_core::text::trim_start(text);
  std::size_t end = 0;  // just past the last character that is not white space
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = kovra_core::encoding::decode_utf8_at(text, i, cp);
    const bool space = len != 0 && kovra_core::text::is_white_space(cp);
    if (len == 0) len = 1;
    i += len;
    if (!space) end = i;
  }
  return std::string(text.substr(0, end));
}

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_regular_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> probe_version(const fs::path& executable,
                                         std::optional<std::string> (*parse)(std::string_view)) {
  Result<process::CommandOutput> run =
      codex::run_with_timeout(executable, {"--version"}, probe_limit(kVersionProbeLimit));
  if (!run.ok() || !run->success()) return std::nullopt;
  if (auto v = parse(run->out)) return v;
  return parse(run->err);
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

Json to_json(const Detection& d) {
  Json out = Json::object();
  out["installed"] = d.installed;
  out["path"] = d.path ? Json(*d.path) : Json(nullptr);
  out["version"] = d.version ? Json(*d.version) : Json(nullptr);
  out["evidence"] = d.evidence;
  out["warnings"] = d.warnings;
  return out;
}

Json to_json(const std::optional<Detection>& d) { return d ? to_json(*d) : Json(nullptr); }

namespace {
std::atomic<std::int64_t> probe_floor_seconds{0};
}  // namespace

void set_probe_limit_floor(std::chrono::seconds floor) { probe_floor_seconds.store(floor.count()); }

std::chrono::seconds probe_limit(std::chrono::seconds nominal) {
  return std::max(nominal, std::chrono::seconds(probe_floor_seconds.load()));
}

namespace codex {

void push_unique(std::vector<fs::path>& list, const fs::path& p) {
  for (const fs::path& listed : list) {
    if (listed == p) return;
  }
  list.push_back(p);
}

Result<process::CommandOutput> run_with_timeout(const fs::path& executable,
                                                const std::vector<std::string>& arguments,
                                                std::chrono::seconds limit) {
  process::Command command;
  command.program = executable;
  command.args = arguments;
  command.env = process::controlled_probe_environment(executable);
  return process::run_command_timeout(command, limit);
}

std::vector<fs::path> candidate_binaries() {
  const fs::path home = kovra_core::paths::home_dir();
  std::vector<fs::path> out;
  push_unique(out, kovra_core::paths::kovra_bin_dir() / "codex");
  for (const fs::path& dir : process::split_search_path(process::command_search_path())) {
    push_unique(out, dir / "codex");
  }

  std::vector<std::string> prefixes;
  auto add_prefix = [&](std::string prefix) {
    for (const std::string& p : prefixes) {
      if (p == prefix) return;
    }
    prefixes.push_back(std::move(prefix));
  };
  if (auto p = env_value("npm_config_prefix")) add_prefix(*p);
  if (auto p = env_value("NPM_CONFIG_PREFIX")) add_prefix(*p);
  for (const fs::path& npm : process::command_candidates({"npm"})) {
    Result<process::CommandOutput> run =
        run_with_timeout(npm, {"config", "get", "prefix"}, probe_limit(kNpmPrefixProbeLimit));
    if (!run.ok() || !run->success()) continue;
    const std::string trimmed = trim_white_space(kovra_core::encoding::utf8_lossy(run->out));
    if (trimmed.empty() || trimmed.find('\n') != std::string::npos) continue;
    add_prefix(trimmed);
  }
  for (const std::string& prefix : prefixes) {
    push_unique(out, fs::path(prefix) / "codex");
    push_unique(out, fs::path(prefix) / "bin" / "codex");
  }

  push_unique(out, home / ".local" / "bin" / "codex");
  push_unique(out, home / ".codex-setup" / "npm-global" / "bin" / "codex");
  push_unique(out, kovra_core::paths::kovra_runtime_dir() / "npm-global" / "bin" / "codex");
  push_unique(out, "/opt/homebrew/bin/codex");
  push_unique(out, "/usr/local/bin/codex");
  return out;
}

std::optional<std::string> parse_version_output(std::string_view bytes) {
  const std::string text = kovra_core::encoding::utf8_lossy(bytes);
  const std::vector<std::string> pieces = split_white_space(text);
  auto keep = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.';
  };
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string_view piece = *it;
    // Strips whole characters: a byte that is not kept may be part of a
    // multi-byte character, which is never kept either.
    while (!piece.empty() && !keep(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && !keep(piece.back())) piece.remove_suffix(1);
    if (!piece.empty() && piece.front() == 'v') piece.remove_prefix(1);
    if (auto v = semver::Version::parse(piece)) return v->to_string();
  }
  return std::nullopt;
}

bool version_meets_minimum(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  const std::optional<semver::Version> v = semver::Version::parse(version);
  if (!v) return false;
  const semver::Version minimum = *semver::Version::parse(kMinimumVersion);
  return semver::compare_precedence(*v, minimum) >= 0;
}

std::optional<std::string> version_of(const fs::path& executable) {
  return probe_version(executable, &parse_version_output);
}

Detection detect() {
  Detection d;
  for (const fs::path& candidate : candidate_binaries()) {
    if (!exists_following_links(candidate)) continue;
    const std::string shown = display(candidate);
    d.evidence.push_back("found " + shown);
    if (std::optional<std::string> version = version_of(candidate)) {
      d.installed = version_meets_minimum(*version);
      d.path = shown;
      d.version = *version;
      if (!d.installed) d.warnings.push_back("CODEX_VERSION_TOO_OLD:" + *version);
      break;
    }
    d.warnings.push_back(shown + " did not answer --version within 10 s");
  }
  const fs::path config = kovra_core::paths::codex_config_path();
  if (exists_following_links(config)) d.evidence.push_back("config " + display(config));
  return d;
}

}  // namespace codex

namespace claude {

std::vector<fs::path> candidate_binaries() {
  const fs::path home = kovra_core::paths::home_dir();
  std::vector<fs::path> out;
  out.push_back(kovra_core::paths::kovra_bin_dir() / "claude");
  for (const fs::path& dir : process::split_search_path(process::command_search_path())) {
    out.push_back(dir / "claude");
  }
  out.push_back(home / ".local" / "bin" / "claude");
  out.push_back(home / ".claude" / "local" / "claude");
  return out;
}

std::optional<std::string> parse_version(std::string_view bytes) {
  const std::string text = kovra_core::encoding::utf8_lossy(bytes);
  for (const std::string& piece : split_white_space(text)) {
    std::string_view rest = piece;
    while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
    if (auto v = semver::Version::parse(rest)) return v->to_string();
  }
  return std::nullopt;
}

std::optional<std::string> version_of(const fs::path& executable) {
  return probe_version(executable, &parse_version);
}

Detection detect() {
  Detection d;
  for (const fs::path& candidate : candidate_binaries()) {
    if (!is_regular_following_links(candidate)) continue;
    const std::string shown = display(candidate);
    d.evidence.push_back("found " + shown);
    if (std::optional<std::string> version = version_of(candidate)) {
      d.installed = true;
      d.path = shown;
      d.version = *version;
      break;
    }
    d.warnings.push_back(shown + " 未通过版本检测");
  }
  const fs::path settings = kovra_core::paths::claude_settings_path();
  if (exists_following_links(settings)) d.evidence.push_back("settings " + display(settings));
  return d;
}

}  // namespace claude

}  // namespace kovra_agents
