#include "app/env_conflicts.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kovra_app::env_conflicts {
namespace {

using kovra_test::EnvGuard;
using kovra_test::TempDir;
using kovra_test::write_file;

// Findings of the system-wide files are left out: the machine's own.
std::vector<EnvConflict> in_home(std::string_view client, const TempDir& home) {
  std::vector<EnvConflict> out;
  for (EnvConflict& c : check(client)) {
    if (c.source.rfind(home.path().string(), 0) == 0) out.push_back(std::move(c));
  }
  return out;
}

TEST(EnvConflictCheck, ReportsAssignmentsByClientPrefixWithFileAndLine) {
  TempDir home;
  EnvGuard home_var("HOME", home.path().string());
  write_file(home / ".bashrc",
             "# export OPENAI_API_KEY=x\n"
             "export openai_model=gpt\n"
             "alias OPENAI =x\n"
             "  OPENAI_BASE_URL = https://x  \n"
             "export #OPENAI_X=1\n"
             "ANTHROPIC_BASE_URL=https://a\n"
             "OPENAI-DASH=1\n"
             "OPENCODE_CONFIG=/x\n"
             "OPENCODE_CONFIG_CONTENT={}\n"
             "export OPENCODE_DISABLE_AUTOUPDATE=1\n"
             "GOOGLE_API_KEY_2=k\n");
  write_file(home / ".zshrc", "export OPENAI_API_KEY=sk\r\n");
  const std::string bashrc = (home / ".bashrc").string();
  EXPECT_EQ(in_home("codex", home),
            (std::vector<EnvConflict>{{"openai_model", bashrc + ":2"},
                                      {"OPENAI_BASE_URL", bashrc + ":4"},
                                      {"OPENAI_API_KEY", (home / ".zshrc").string() + ":1"}}));
  EXPECT_EQ(in_home("claude", home),
            (std::vector<EnvConflict>{{"ANTHROPIC_BASE_URL", bashrc + ":6"}}));
  EXPECT_EQ(in_home("opencode", home),
            (std::vector<EnvConflict>{{"OPENCODE_CONFIG_CONTENT", bashrc + ":9"},
                                      {"OPENCODE_DISABLE_AUTOUPDATE", bashrc + ":10"}}));
  EXPECT_EQ(in_home("gemini", home),
            (std::vector<EnvConflict>{{"GOOGLE_API_KEY_2", bashrc + ":11"}}));
  EXPECT_TRUE(check("cursor").empty());
  EXPECT_EQ(to_json(EnvConflict{"A", "f:1"}).dump(), R"({"var_name":"A","source":"f:1"})");
}

}  // namespace
}  // namespace kovra_app::env_conflicts
