/*
 * Checks the scan for watched variables in the process environment, the shell profiles and the
 * Codex .env file, and the masking of the values it reports. Conflicts come back in that order of
 * sources. The fixture unsets the watched names and uses an empty home, so a test sees only what
 * it sets or writes.
 */
#include "agents/installer/env_conflicts.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kovra_agents::env_conflicts {
namespace {

using kovra_test::EnvGuard;
using kovra_test::TempDir;
using kovra_test::write_file;

// Every watched variable unset, so that the machine's own do not show.
class EnvConflictsTest : public ::testing::Test {
 protected:
  TempDir home_;
  EnvGuard home_var_{"HOME", home_.path().string()};
  EnvGuard codex_{"CODEX_HOME", std::nullopt};  // watched too; ~/.codex then
  EnvGuard g1_{"OPENAI_API_KEY", std::nullopt}, g2_{"OPENAI_BASE_URL", std::nullopt},
      g3_{"ANTHROPIC_API_KEY", std::nullopt}, g4_{"ANTHROPIC_AUTH_TOKEN", std::nullopt},
      g5_{"ANTHROPIC_BASE_URL", std::nullopt}, g6_{"HTTP_PROXY", std::nullopt},
      g7_{"HTTPS_PROXY", std::nullopt}, g8_{"ALL_PROXY", std::nullopt},
      g9_{"http_proxy", std::nullopt}, g10_{"https_proxy", std::nullopt},
      g11_{"all_proxy", std::nullopt};
};

TEST_F(EnvConflictsTest, EnvironmentThenProfilesThenCodexDotenv) {
  EnvGuard lower("https_proxy", "http://proxy.local:8080");
  EnvGuard capitalised("Https_Proxy", "http://other:1");  // not watched: names are exact
  // A variable set to an empty value is no conflict, so the list has no entry for it from the
  // environment.
  EnvGuard empty("OPENAI_API_KEY", "");
  // Covers the line forms of a profile: with and without export, either kind of quotes, a Windows
  // line ending, a comment, and a last line without a newline. The quotes and the carriage return
  // are not part of the value.
  write_file(home_ / ".zshrc",
             "export OPENAI_BASE_URL=\"https://relay.example/v1\"\r\n"
             "  # export OPENAI_BASE_URL=https://commented\n"
             "ANTHROPIC_API_KEY='abc'\n"
             "alias x=1");
  write_file(home_ / ".profile", "\xff\xfe OPENAI_API_KEY=x\n");  // not UTF-8: skipped
  write_file(home_ / ".bashrc", "  export HTTPS_PROXY=http://0123456789\n");
  std::filesystem::create_directories(home_ / ".codex");
  write_file(home_ / ".codex" / ".env",
             "OPENAI_API_KEY=sk-secret-value\n# OPENAI_BASE_URL=x\nexport CODEX_HOME=/x\n");
  const std::vector<Conflict> found = scan();
  const std::string zshrc = (home_ / ".zshrc").string();
  EXPECT_EQ(found, (std::vector<Conflict>{
                       {"https_proxy", "http:/…8080", "process environment"},
                       {"OPENAI_BASE_URL", "https:…e/v1", zshrc},
                       {"ANTHROPIC_API_KEY", "***", zshrc},
                       {"HTTPS_PROXY", "http:/…6789", (home_ / ".bashrc").string()},
                       {"OPENAI_API_KEY", "…", (home_ / ".codex" / ".env").string()},
                   }));
  EXPECT_EQ(to_json(found[2]).dump(),
            R"({"name":"ANTHROPIC_API_KEY","masked_value":"***","source":")" + zshrc + "\"}");
}

TEST_F(EnvConflictsTest, MaskLengthsAtTheTenCharacterBoundary) {
  // Ten characters are still fully starred. With eleven, the first six and last four show, and
  // only the 6 is hidden.
  EnvGuard ten("OPENAI_API_KEY", "0123456789");
  EnvGuard eleven("ANTHROPIC_API_KEY", "0123456789a");
  const std::vector<Conflict> found = scan();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].masked_value, "**********");
  EXPECT_EQ(found[1].masked_value, "012345…789a");
}

}  // namespace
}  // namespace kovra_agents::env_conflicts
