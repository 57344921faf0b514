// Ending the running processes of one family of outside clients: "claude"
// (Claude Code and the Claude desktop app) or "codex" (the Codex tool, the
// Codex and ChatGPT desktop apps), recognised by the path of their
// executable alone.
//
// Each candidate is first asked to quit (SIGTERM); after a grace period the
// survivors are killed (SIGKILL). Every signal goes through a pidfd opened
// for the process and checked again against the listing (executable, owner,
// start time), so a pid that was reused after the listing is never hit.
// The application's own process, its ancestors and the processes of other
// users are never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "desktop/commands.h"

namespace kovra_desktop {

struct StopProcessesResult {
  std::string target;
  std::uint64_t stopped = 0;  // processes that exited or were killed
  std::uint64_t failed = 0;   // processes that could not be signalled

  kovra_core::json::Json to_json() const;
};

// One row of the process table.
struct ProcessEntry {
  pid_t pid = 0;
  std::optional<pid_t> parent;
  std::optional<uid_t> uid;
  std::optional<std::string> executable;
  std::optional<std::uint64_t> start_time;  // clock ticks after boot

  bool operator==(const ProcessEntry&) const = default;
};

// The whole table, read from /proc now.
std::vector<ProcessEntry> list_processes();
// One process's row read again now; nullopt when it is gone.
std::optional<ProcessEntry> read_process(pid_t pid);

// Whether the process at `executable` belongs to `target`; a pure function
// of its three texts (paths compared after UTF-8 repair, "\\" as "/" and
// ASCII lower case).
bool client_process_matches(std::string_view target, std::string_view executable,
                            std::string_view home);

// The processes of `target` that may be stopped in `table`: not `self` nor
// one of its ancestors, owned by the owner of `self`, with a matching
// executable. None when `self` is not in the table or its owner is unknown.
std::vector<ProcessEntry> stop_candidates(const std::vector<ProcessEntry>& table, pid_t self,
                                          std::string_view target, std::string_view home);

struct StopOptions {
  // The table to pick candidates from; list_processes() when unset.
  std::function<std::vector<ProcessEntry>()> list;
  pid_t self = 0;  // 0: this process
  std::chrono::milliseconds grace{5000};
};

// The stopping step itself. Never fails: what cannot be signalled counts
// under `failed`.
StopProcessesResult stop_processes(const std::string& target, const StopOptions& options = {});

// The command's body: CONFIG_AMBIGUOUS "不支持的客户端进程目标。" for a target
// other than "claude" or "codex" (exact), before anything is read; the step
// on the blocking pool, INTERNAL "客户端进程关闭任务未完成。" when it does not
// complete.
kovra_core::Result<StopProcessesResult> stop_client_processes(const std::string& target,
                                                              const StopOptions& options = {});

void register_process_commands(commands::CommandTable& table, const StopOptions& options = {});

}  // namespace kovra_desktop
