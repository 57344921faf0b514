// Variables that would override the routing the app writes for Codex and
// Claude Code: found in our own environment, in the user's shell start-up
// files and in Codex's ".env", each reported with a masked value and where
// it is set. Only reads; never fails.
#pragma once

#include <string>
#include <vector>

#include "core/formats/json.h"

namespace kovra_agents::env_conflicts {

inline constexpr const char* kProcessEnvironmentSource = "process environment";

struct Conflict {
  std::string name;
  std::string masked_value;
  std::string source;  // kProcessEnvironmentSource or a file path

  bool operator==(const Conflict&) const = default;
};

// {"name", "masked_value", "source"} in this order.
nlohmann::ordered_json to_json(const Conflict& conflict);

// Environment first, then ~/.zshrc, ~/.zprofile, ~/.bashrc, ~/.bash_profile,
// ~/.profile, then <Codex home>/.env; a variable set in several places is
// reported once per place.
std::vector<Conflict> scan();

}  // namespace kovra_agents::env_conflicts
