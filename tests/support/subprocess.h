// Runs another program and collects what it printed, for tests that need a
// second process (a fresh library state, another environment).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra_test {

struct ProcessResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv, this process's environment changed by
// `env` (a value sets the variable, nullopt removes it), and `input` on its
// standard input.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          const std::string& input = {});

}  // namespace kovra_test
