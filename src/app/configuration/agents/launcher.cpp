/*
 * Starts a connected tool: Codex through its desktop launcher, Claude Code in a terminal window of
 * its own. launch holds the configuration lock throughout and verifies the connection before
 * anything is detected or started. For Claude Code it then detects the program on the blocking
 * pool, verifies again and runs start_claude there, which checks the executable, home folder and
 * terminal before it detaches the process. Each step returns the first error it meets, so nothing
 * is started after a failed check.
 */
#include "app/configuration/agents/launcher.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "agents/codex_desktop.h"
#include "app/configuration/agents/blocking.h"
#include "app/configuration/connection_state.h"
#include "app/state.h"
#include "core/paths.h"
#include "core/runtime/runtime.h"

namespace kovra_app::launcher {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
namespace process = kovra_agents::process;

namespace {

// The first match in search order wins. The error_code overload makes an unreadable folder count
// as no match, where the other overload would throw; access() then skips files this user may not
// execute.
std::optional<fs::path> on_search_path(const std::string& name) {
  for (const fs::path& dir : process::split_search_path(process::command_search_path())) {
    std::error_code ec;
    const fs::path candidate = dir / name;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

Result<void> start_claude(const kovra_agents::Detection& detection) {
  const fs::path executable = KOVRA_TRY(checked_executable(detection));
  const std::optional<fs::path> home = kovra_core::paths::absolute_home_dir();
  std::error_code ec;
  // The home folder becomes the terminal's working folder, so it must be absolute and exist.
  if (!home || !home->is_absolute() || !fs::is_directory(*home, ec))
    return failure("找不到用户主目录，无法确定工具的启动位置");
  const std::optional<fs::path> terminal = find_terminal();
  if (!terminal)
    return KovraError(ErrorCode::Io,
                      "无法打开工具终端：未找到终端程序（x-terminal-emulator 或 $TERMINAL）");
  Result<void> started = process::start_detached(terminal_command(*terminal, executable, *home));
  if (!started.ok())
    return KovraError(ErrorCode::Io, "无法打开工具终端：" + started.error().message());
  return {};
}

}  // namespace

Result<Tool> parse_tool(std::string_view id) {
  if (id == "codex") return Tool::Codex;
  if (id == "claude") return Tool::Claude;
  return failure("仅支持启动 Codex App 或 Claude Code");
}

KovraError failure(std::string message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::move(message));
}

Result<fs::path> checked_executable(const kovra_agents::Detection& detection) {
  // An installed tool without a version is refused as well, since nothing shows that it can run.
  if (!detection.installed || !detection.version || detection.version->empty())
    return failure("未找到可运行的工具，请先安装或重新连接");
  if (!detection.path) return failure("工具安装路径缺失，请先重新检测安装");
  const fs::path path = *detection.path;
  std::error_code ec;
  // The detection may be older than the file system's present state, so the file is looked up
  // again right before use.
  if (!path.is_absolute() || !fs::is_regular_file(path, ec))
    return failure("工具程序已移动或删除，请先重新检测安装");
  return path;
}

// The system's terminal alternative comes before $TERMINAL. "xterm" is searched for on the path,
// "/opt/t/term" must itself be an executable file with no search as a fallback, and "bin/term" is
// refused. The value is taken as one program name, so arguments in it are not split off.
std::optional<fs::path> find_terminal() {
  if (auto found = on_search_path("x-terminal-emulator")) return found;
  const char* named = std::getenv("TERMINAL");
  if (named == nullptr || *named == '\0') return std::nullopt;
  const fs::path program = named;
  if (program.is_absolute()) {
    std::error_code ec;
    if (fs::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  if (program.has_parent_path()) return std::nullopt;  // relative to the working folder
  return on_search_path(program.string());
}

process::Command terminal_command(const fs::path& terminal, const fs::path& executable,
                                  const fs::path& working_dir) {
  process::Command command;
  command.program = terminal;
  // With sh -c the word after the script becomes $0, so the working folder arrives as $1 and the
  // executable as $2. Passing them as arguments, not pasted into the script text, keeps spaces and
  // quotes in a path from being read as shell syntax; their order must match what kLaunchScript
  // expects.
  command.args = {"-e",
                  "/bin/sh",
                  "-c",
                  std::string(kLaunchScript),
                  std::string(kScriptName),
                  working_dir.string(),
                  executable.string()};
  command.env = process::process_environment();
  command.working_dir = working_dir;
  return command;
}

Result<void> launch(state::App& app, std::string_view tool_id) {
  const Tool tool = KOVRA_TRY(parse_tool(tool_id));
  // Held until the function returns, which includes the wait for the start task.
  auto held = app.config_lock.lock();
  const std::string agent(tool_id);
  KOVRA_TRY(connection_state::verify_current(app, agent));
  if (tool == Tool::Codex) return kovra_agents::codex_desktop::launch();

  auto& runtime = kovra_core::runtime::Runtime::global();
  auto detect = runtime.run_blocking([] { return kovra_agents::claude::detect(); });
  const Result<kovra_agents::Detection> detection = agents::joined(detect, "");
  if (!detection.ok()) return failure("Claude Code 检测未完成");
  // Verified a second time because detection takes a while; a connection that no longer holds
  // stops here, before a terminal opens.
  KOVRA_TRY(connection_state::verify_current(app, agent));
  // The detection is copied into the task, so the task does not depend on this function's locals.
  auto start = runtime.run_blocking([d = *detection] { return start_claude(d); });
  // The outer Result covers a start task that threw, with the prefix before its text; the inner
  // one is start_claude's own answer and is returned unchanged.
  Result<Result<void>> done = agents::joined(start, "工具启动任务未完成：");
  if (!done.ok()) return std::move(done).error();
  return *done;
}

}  // namespace kovra_app::launcher
