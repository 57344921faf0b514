/*
 * Looks for one fixed list of variable names in three kinds of places and appends each hit to a
 * single vector, so the order of the scans is the order of the report. Shell profiles and the
 * ".env" file are matched line by line as text and never evaluated. A file that cannot be read
 * adds nothing.
 */
#include "agents/installer/env_conflicts.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/encoding.h"
#include "core/paths.h"
#include "core/redact.h"
#include "core/text.h"

namespace kovra_agents::env_conflicts {
namespace fs = std::filesystem;

namespace {

// Variable names are case-sensitive and programs differ in which proxy spelling they read, so both
// are listed.
constexpr std::array<std::string_view, 12> kWatched = {
    "OPENAI_API_KEY", "OPENAI_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_BASE_URL", "CODEX_HOME", "HTTP_PROXY", "HTTPS_PROXY",
    "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"};

// Double quotes go first, then single ones, and they need not be paired: "'x'" becomes x, while
// '"x"' keeps its inner double quotes.
std::string_view strip_quotes(std::string_view value) {
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  while (value.starts_with('\'')) value.remove_prefix(1);
  while (value.ends_with('\'')) value.remove_suffix(1);
  return value;
}

void scan_profile(const fs::path& path, std::vector<Conflict>& out) {
  const auto lines = kovra_core::text::read_utf8_lines(path);
  if (!lines) return;
  for (const std::string& raw : *lines) {
    const std::string_view line = kovra_core::text::trim_start(raw);
    if (line.starts_with('#')) continue;
    for (std::string_view name : kWatched) {
      const std::string assign = std::string(name) + "=";
      // The "=" is part of the match, so OPENAI_API_KEY_OLD=1 does not count as OPENAI_API_KEY.
      if (!line.starts_with("export " + assign) && !line.starts_with(assign)) continue;
      // The cut is at the first "=", so a value with its own "=" stays whole: ALL_PROXY=a=b gives
      // a=b.
      const std::string_view value = strip_quotes(line.substr(line.find('=') + 1));
      out.push_back({std::string(name), kovra_core::redact::prefix_suffix(value), path.string()});
    }
  }
}

void scan_dotenv(const fs::path& path, std::vector<Conflict>& out) {
  const auto lines = kovra_core::text::read_utf8_lines(path);
  if (!lines) return;
  for (const std::string& raw : *lines) {
    const std::string_view line = kovra_core::text::trim_start(raw);
    for (std::string_view name : kWatched) {
      // A commented line starts with "#" and cannot match a name, so it needs no check of its own.
      if (line.starts_with(std::string(name) + "=")) {
        // Only that it is set: Codex's own file may hold the key itself.
        out.push_back({std::string(name), "…", path.string()});
      }
    }
  }
}

}  // namespace

nlohmann::ordered_json to_json(const Conflict& conflict) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = conflict.name;
  j["masked_value"] = conflict.masked_value;
  j["source"] = conflict.source;
  return j;
}

std::vector<Conflict> scan() {
  std::vector<Conflict> out;
  for (std::string_view name : kWatched) {
    const char* value = std::getenv(std::string(name).c_str());
    // A variable set to nothing counts as unset. The null test has to come first, since the next
    // one reads the value.
    if (value == nullptr || *value == '\0' || !kovra_core::encoding::is_valid_utf8(value)) continue;
    out.push_back({std::string(name), kovra_core::redact::prefix_suffix(value),
                   kProcessEnvironmentSource});
  }
  // Without a home there are no profiles to read (not the working folder's).
  if (const auto home = kovra_core::paths::absolute_home_dir()) {
    for (const char* file : {".zshrc", ".zprofile", ".bashrc", ".bash_profile", ".profile"}) {
      scan_profile(*home / file, out);
    }
  }
  // This stands outside the home check, so Codex's file is scanned even when no absolute home
  // folder is found.
  scan_dotenv(kovra_core::paths::codex_home() / ".env", out);
  return out;
}

}  // namespace kovra_agents::env_conflicts
