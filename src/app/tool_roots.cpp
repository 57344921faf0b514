/*
 * Maps environment variables and the home directory to the folders where the coding tools keep
 * their files. Each lookup starts from a copied variable value, checks that an override is
 * absolute before using it, and otherwise falls back to a dot folder under home. Refusals travel
 * back as error results, so a caller gets either a path or a message, never a guessed folder.
 */
#include "app/tool_roots.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/paths.h"

namespace kovra_app::tool_roots {

using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {

// Keeps unset (nullopt) apart from set but empty (an empty string), a difference claude_dir()
// depends on.
std::optional<std::string> variable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

KovraError refused(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

}  // namespace

Result<std::filesystem::path> codex_home() {
  const auto v = variable("CODEX_HOME");
  if (v && !v->empty()) {
    std::filesystem::path p(*v);
    if (!p.is_absolute()) return refused(kCodexHomeRelativeMessage);
    return p;
  }
  return kovra_core::paths::home_dir() / ".codex";
}

Result<std::filesystem::path> claude_dir() {
  const auto v = variable("CLAUDE_CONFIG_DIR");
  if (v) {
    if (v->empty()) return refused(kClaudeConfigDirEmptyMessage);
    std::filesystem::path p(*v);
    if (!p.is_absolute()) return refused(kClaudeConfigDirRelativeMessage);
    return p;
  }
  return kovra_core::paths::home_dir() / ".claude";
}

Result<std::filesystem::path> claude_file() {
  // Tests only that the variable is set, so an empty value still goes through claude_dir() and is
  // refused instead of falling back to home.
  if (variable("CLAUDE_CONFIG_DIR")) return KOVRA_TRY(claude_dir()) / ".claude.json";
  return kovra_core::paths::home_dir() / ".claude.json";
}

Result<std::filesystem::path> gemini_dir() {
  const auto v = variable("GEMINI_CLI_HOME");
  if (v && !v->empty()) {
    std::filesystem::path p(*v);
    if (!p.is_absolute()) return refused(kGeminiCliHomeRelativeMessage);
    // The variable names the parent folder here: /srv/g gives /srv/g/.gemini, whereas CODEX_HOME
    // is used as the folder itself.
    return p / ".gemini";
  }
  return kovra_core::paths::home_dir() / ".gemini";
}

std::filesystem::path opencode_dir() { return kovra_core::paths::opencode_dir(); }

}  // namespace kovra_app::tool_roots
