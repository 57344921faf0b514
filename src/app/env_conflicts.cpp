/*
 * Searches shell start-up files for assignments that match a client's name prefixes. check() lists
 * the files, those in the home directory first, and check_file() appends its findings to one
 * shared vector, which gives the order of the result. Lines are matched as text and not run, so an
 * assignment in a branch the shell would skip is reported too.
 */
#include "app/env_conflicts.h"

#include <filesystem>

#include "core/paths.h"
#include "core/text.h"

namespace kovra_app::env_conflicts {
namespace fs = std::filesystem;

namespace {

// Filters out code that merely contains "=": for "echo a=b" the part before the sign is "echo a",
// and the space refuses it.
bool is_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void check_file(const fs::path& path, const std::vector<std::string_view>& prefixes,
                std::vector<EnvConflict>& out) {
  const auto lines = kovra_core::text::read_utf8_lines(path);
  // A file that cannot be read adds no findings and does not stop the others.
  if (!lines) return;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    std::string_view line = kovra_core::text::trim_ascii((*lines)[i]);
    if (line.starts_with('#')) continue;
    // "export " has seven characters, which the size test guarantees. Further spaces after it are
    // trimmed with the name below.
    if (line.size() > 6 && line.starts_with("export ")) line.remove_prefix(7);
    if (line.starts_with('#')) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = kovra_core::text::trim_ascii(line.substr(0, eq));
    if (!is_name(name)) continue;
    // Matching ignores case, so openai_api_key is found for "OPENAI", but it is reported as
    // written.
    const std::string upper = ascii_upper(name);
    for (std::string_view prefix : prefixes) {
      if (upper.starts_with(prefix)) {
        out.push_back({std::string(name), path.string() + ":" + std::to_string(i + 1)});
        // One finding per line, even if several prefixes fit.
        break;
      }
    }
  }
}

}  // namespace

nlohmann::ordered_json to_json(const EnvConflict& conflict) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["var_name"] = conflict.var_name;
  j["source"] = conflict.source;
  return j;
}

// Prefixes must be upper case, because they are compared with the upper-cased name. The views
// point at literals and stay valid.
std::vector<std::string_view> prefixes_of(std::string_view client) {
  if (client == "codex") return {"OPENAI"};
  if (client == "claude") return {"ANTHROPIC"};
  if (client == "gemini") return {"GEMINI", "GOOGLE_GEMINI", "GOOGLE_GENAI", "GOOGLE_API_KEY"};
  if (client == "opencode") return {"OPENCODE_CONFIG_CONTENT", "OPENCODE_DISABLE"};
  return {};
}

std::vector<EnvConflict> check(std::string_view client) {
  const std::vector<std::string_view> prefixes = prefixes_of(client);
  std::vector<EnvConflict> out;
  if (prefixes.empty()) return out;
  std::vector<fs::path> files;
  // Without a home only the system-wide files are read.
  if (const auto home = kovra_core::paths::absolute_home_dir()) {
    for (const char* name : {".bashrc", ".bash_profile", ".zshrc", ".zprofile", ".profile"}) {
      files.push_back(*home / name);
    }
  }
  files.emplace_back("/etc/profile");
  files.emplace_back("/etc/bashrc");
  for (const fs::path& file : files) check_file(file, prefixes, out);
  return out;
}

}  // namespace kovra_app::env_conflicts
