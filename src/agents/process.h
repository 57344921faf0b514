// Running the tools the agents page looks after: where commands are found,
// the environment a version probe runs in, and a bounded run of a child
// process whose output goes to private capture files.
//
// Children always get an argument vector (never a shell command line) and
// lead a process group of their own, so that a time-out ends everything they
// started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kovra_agents::process {

using kovra_core::Result;

// Variable name to value, both raw bytes; names compare case-sensitively.
using Environment = std::map<std::string, std::string>;

// Output files larger than this stop a run.
inline constexpr std::uintmax_t kOutputLimit = 8u * 1024 * 1024;
inline constexpr std::string_view kOutputLimitMessage = "command output exceeded the safety limit";
inline constexpr std::string_view kTimedOutMessage = "command timed out";

// A child to run: the program's path, its arguments (argv[1..]), when set
// the whole environment it gets (else it inherits ours) and the folder it
// starts in (else ours). Standard input is the null device.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<Environment> env;
  std::optional<std::filesystem::path> working_dir = std::nullopt;
};

struct CommandOutput {
  int wait_status = 0;  // as waitpid reports it
  std::string out;
  std::string err;

  bool exited() const;
  // The exit code of a normal exit, nullopt after a signal.
  std::optional<int> exit_code() const;
  bool success() const { return exit_code() == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string status_text() const;
};

// The process environment as a map.
Environment process_environment();
// PATH of the process environment, empty when unset.
std::string command_search_path();
// PATH of `env`, empty when unset.
std::string environment_search_path(const Environment& env);
// The entries of a PATH value in order. Empty and relative entries are
// dropped: they would name folders under whatever the working directory is.
std::vector<std::filesystem::path> split_search_path(std::string_view path);

// Home + ".codex-setup" + "nodejs": the installer's private Node.js; nullopt
// when there is no absolute home directory (never the working directory).
std::optional<std::filesystem::path> private_node_dir();

// Whether two paths name one program: the same file (device and inode,
// links followed) reached through the same folder, as /bin/npm and
// /usr/bin/npm on a merged /usr. Such a program runs alike from either path
// (its folder leads the probe's PATH either way).
bool same_program(const std::filesystem::path& a, const std::filesystem::path& b);

// Existing regular files (links followed) named `names` (one or two) in the
// PATH directories, then /usr/local/bin, /opt/homebrew/bin, /usr/bin, /bin,
// then the private Node.js directories (when there is a home); each program
// once (same_program), under the first path it was found by.
std::vector<std::filesystem::path> command_candidates(const std::vector<std::string>& names);

// Sets PATH of `env` to `dirs` followed by its current PATH unchanged; PATH
// stays as it was when one of `dirs` holds ":" (it cannot be joined).
void lead_search_path(Environment& env, const std::vector<std::string>& dirs);

// Our environment without the Node.js option variables, with PATH led by the
// executable's own directory and then the directories of the node binaries
// we can find.
Environment controlled_probe_environment(const std::filesystem::path& executable);

// Runs `command` until it ends, its output passes kOutputLimit or `limit`
// passes (then its process group is killed: IO kOutputLimitMessage or
// kTimedOutMessage). Output goes to two capture files created exclusively
// with mode 0600 under random names in the temporary directory, removed on
// every way out.
Result<CommandOutput> run_command_timeout(const Command& command,
                                          std::chrono::milliseconds limit);

// Starts `command` in a session of its own with standard input, output and
// error on the null device and returns once it runs; it is not waited for
// (a detached thread reaps it when it ends). A program that cannot be
// started is an IO error.
Result<void> start_detached(const Command& command);

}  // namespace kovra_agents::process
