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

// The real Codex command-line tool of tests/peers-codex (scripts/setup.sh
// installs it), or nullopt when it is not installed.
std::optional<std::string> codex_cli();
// Codex with `args` under a three-minute limit, with the given Codex and
// user homes, no key or base URL from this process's environment, and
// `extra` on top.
ProcessResult run_codex(const std::string& cli, const std::string& codex_home, const std::string& home,
                        const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& extra = {});
// run_codex of `codex exec` asking one short question.
ProcessResult run_codex_exec(const std::string& cli, const std::string& codex_home,
                             const std::string& home,
                             const std::map<std::string, std::optional<std::string>>& extra = {});

}  // namespace kovra_test
