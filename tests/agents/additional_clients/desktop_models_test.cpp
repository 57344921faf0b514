// The model names the Claude desktop app accepts.
#include "agents/additional_clients/desktop_models.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A name passes in any letter case and with an `anthropic/` prefix, but it is not trimmed: a blank
// at either end fails. `claude-sonnet-` fails because nothing follows the family, and
// `claude-3-5-sonnet` because a number stands where the family name is expected.
TEST(DesktopModels, AcceptedNames) {
  using kovra_agents::additional_clients::desktop_model_supported;
  const std::pair<std::string, bool> cases[] = {
      {"claude-sonnet-4-5", true},
      {"anthropic/claude-opus-4.1", true},
      {"Claude-Haiku-4-5", true},
      {"claude-fable-1", true},
      {"claude-sonnet-", false},
      {"claude-3-5-sonnet", false},
      {"claude-sonnet-4[1m]", false},
      {"claude-sonnet-4[1M]", false},
      {" claude-sonnet-4", false},
      {"claude-sonnet-4 ", false},
      {"claude-sonnet-4_5", false},
      {"claude-sonnet-4\x7f", false},
      {"gpt-5", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(desktop_model_supported(name), want) << name;
}

}  // namespace
