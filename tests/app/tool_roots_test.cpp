/*
 * Checks how four locations are resolved from HOME and three environment variables. One table sets
 * the variables, calls the four resolvers and compares text; a refusal is turned into text as
 * well, so paths and errors share the same expected columns.
 */
#include "app/tool_roots.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kovra_test::EnvGuard;
namespace roots = kovra_app::tool_roots;

TEST(ToolRoots, VariablesAndDefaults) {
  EnvGuard home("HOME", "/h");
  struct Case {
    const char* codex;
    const char* claude;
    const char* gemini;
    std::string codex_home, claude_dir, claude_file, gemini_dir;  // "!" + message: refused
  };
  // The variables are not treated alike. An empty CODEX_HOME or GEMINI_CLI_HOME falls back to the
  // default, but an empty CLAUDE_CONFIG_DIR is refused. Setting that one to /cc puts the JSON file
  // inside it, /cc/.claude.json, where the default keeps it beside the folder as /h/.claude.json.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "/h/.codex", "/h/.claude", "/h/.claude.json", "/h/.gemini"},
      {"", nullptr, "", "/h/.codex", "/h/.claude", "/h/.claude.json", "/h/.gemini"},
      {"/c", "/cc", "/g", "/c", "/cc", "/cc/.claude.json", "/g/.gemini"},
      {"rel", "rel", "rel", "!" + std::string(roots::kCodexHomeRelativeMessage),
       "!" + std::string(roots::kClaudeConfigDirRelativeMessage),
       "!" + std::string(roots::kClaudeConfigDirRelativeMessage),
       "!" + std::string(roots::kGeminiCliHomeRelativeMessage)},
      {nullptr, "", nullptr, "/h/.codex", "!" + std::string(roots::kClaudeConfigDirEmptyMessage),
       "!" + std::string(roots::kClaudeConfigDirEmptyMessage), "/h/.gemini"},
  };
  auto show = [](const kovra_core::Result<fs::path>& r) {
    if (!r.ok()) {
      EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::ConfigAmbiguous);
      return "!" + r.error().message();
    }
    return r->string();
  };
  for (const Case& c : cases) {
    // Null becomes nullopt and so stays distinct from an empty string, a difference the
    // CLAUDE_CONFIG_DIR rows depend on.
    EnvGuard codex("CODEX_HOME", c.codex ? std::optional<std::string>(c.codex) : std::nullopt);
    EnvGuard claude("CLAUDE_CONFIG_DIR", c.claude ? std::optional<std::string>(c.claude) : std::nullopt);
    EnvGuard gemini("GEMINI_CLI_HOME", c.gemini ? std::optional<std::string>(c.gemini) : std::nullopt);
    EXPECT_EQ(show(roots::codex_home()), c.codex_home);
    EXPECT_EQ(show(roots::claude_dir()), c.claude_dir);
    EXPECT_EQ(show(roots::claude_file()), c.claude_file);
    EXPECT_EQ(show(roots::gemini_dir()), c.gemini_dir);
  }
}

}  // namespace
