// Assignments in the shell start-up files (the user's and the system-wide
// ones) of variables that a client reads in place of its configuration, by
// name prefix per client, each with its file and line. Only reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/formats/json.h"

namespace kovra_app::env_conflicts {

struct EnvConflict {
  std::string var_name;  // as written in the file
  std::string source;    // "<file>:<1-based line>"

  bool operator==(const EnvConflict&) const = default;
};

// {"var_name", "source"} in this order.
nlohmann::ordered_json to_json(const EnvConflict& conflict);

// The prefixes of a client ("codex", "claude", "gemini", "opencode"); empty
// for any other client.
std::vector<std::string_view> prefixes_of(std::string_view client);

// Findings in ~/.bashrc, ~/.bash_profile, ~/.zshrc, ~/.zprofile, ~/.profile,
// /etc/profile, /etc/bashrc, in file and line order.
std::vector<EnvConflict> check(std::string_view client);

}  // namespace kovra_app::env_conflicts
