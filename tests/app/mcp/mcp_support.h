// Shared by the MCP library tests: a private home in which every tool's
// folder and the data directory live, and small file helpers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/library.h"
#include "support/temp_dir.h"

namespace kovra_test {

// HOME, the data directory and every tool variable pointed into one
// temporary folder (or unset), for the test's lifetime.
class McpHome {
 public:
  // Members are initialized in the order they are declared, not the order written here. dir_ and
  // home_ must stay declared before the guards, whose values are built from them.
  McpHome()
      : home_(dir_.path() / "home"),
        home_guard_("HOME", home_.string()),
        data_guard_("KOVRA_DATA_DIR", (dir_.path() / "data").string()),
        codex_guard_("CODEX_HOME", (home_ / ".codex").string()),
        claude_guard_("CLAUDE_CONFIG_DIR", std::nullopt),
        gemini_guard_("GEMINI_CLI_HOME", std::nullopt),
        xdg_guard_("XDG_CONFIG_HOME", (home_ / ".config").string()),
        opencode_guard_("OPENCODE_CONFIG", std::nullopt) {
    // Only the home folder is made. The data folder and the tools' own folders do not exist until
    // something writes to them.
    std::filesystem::create_directories(home_);
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path codex_file() const { return home_ / ".codex" / "config.toml"; }
  // Holds only while CLAUDE_CONFIG_DIR is unset; a test that sets it has to work out the path
  // itself.
  std::filesystem::path claude_file() const { return home_ / ".claude.json"; }
  std::filesystem::path gemini_file() const { return home_ / ".gemini" / "settings.json"; }
  std::filesystem::path opencode_file() const { return home_ / ".config" / "opencode" / "opencode.json"; }
  std::filesystem::path store() const { return dir_.path() / "data" / "mcp" / "servers.json"; }
  std::filesystem::path journal() const {
    return dir_.path() / "data" / "mcp" / "servers.transaction.json";
  }

  kovra_app::mcp::McpLibrary library() const { return kovra_app::mcp::McpLibrary::standard(); }

 private:
  // Declared first and so destroyed last: the guards end before the folder they point into.
  TempDir dir_;
  std::filesystem::path home_;
  EnvGuard home_guard_;
  EnvGuard data_guard_;
  EnvGuard codex_guard_;
  EnvGuard claude_guard_;
  EnvGuard gemini_guard_;
  EnvGuard xdg_guard_;
  EnvGuard opencode_guard_;
};

inline void put_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  write_file(p, text);
}

inline std::optional<std::string> file_or_none(const std::filesystem::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and goes on to
  // read_file. The error_code overload does not throw, and a failed lookup gives nullopt just like
  // a missing file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) return std::nullopt;
  return read_file(p);
}

// A CONFIG_AMBIGUOUS refusal with exactly `message`.
template <class R>
::testing::AssertionResult refused_with(const R& result, std::string_view message) {
  // Success is ruled out first because error() is read only from a failed result.
  if (result.ok()) return ::testing::AssertionFailure() << "succeeded, expected: " << message;
  // Code and message must both match, so the right text under another error code still fails.
  if (result.error().code() != kovra_core::ErrorCode::ConfigAmbiguous ||
      result.error().message() != message) {
    return ::testing::AssertionFailure() << result.error().to_string() << ", expected: " << message;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kovra_test
