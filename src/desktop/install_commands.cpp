#include "desktop/install_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "agents/detection.h"
#include "agents/installer/tool_check.h"
#include "agents/manifest.h"
#include "app/configuration/connection_state.h"
#include "app/configuration/records.h"
#include "app/env_conflicts.h"
#include "core/paths.h"
#include "core/runtime/runtime.h"
#include "desktop/real_app_state.h"

namespace kovra_desktop::agents {

namespace fs = std::filesystem;
namespace install = kovra_agents::install;
namespace cs = kovra_app::connection_state;
using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {

constexpr std::string_view kLaunchRefusal = "仅支持启动 Codex App 或 Claude Code";

install::NpmInstallOptions progress_to(App& app) {
  install::NpmInstallOptions o;
  o.progress = [&app](const install::Progress& p) {
    app.emit(kovra_app::InstallProgress{p.stage, p.downloaded, p.total});
  };
  return o;
}

// The executable a detection found, checked before anything starts.
Result<fs::path> runnable(const kovra_agents::Detection& d) {
  if (!d.installed || !d.version || d.version->empty()) {
    return KovraError(ErrorCode::ConfigAmbiguous, "未找到可运行的工具，请先安装或重新连接");
  }
  if (!d.path) return KovraError(ErrorCode::ConfigAmbiguous, "工具安装路径缺失，请先重新检测安装");
  const fs::path exe(*d.path);
  std::error_code ec;
  if (!exe.is_absolute() || !fs::is_regular_file(exe, ec)) {
    return KovraError(ErrorCode::ConfigAmbiguous, "工具程序已移动或删除，请先重新检测安装");
  }
  return exe;
}

Result<fs::path> usable_home() {
  const fs::path home = kovra_core::paths::home_dir();
  std::error_code ec;
  if (!home.is_absolute() || !fs::is_directory(home, ec)) {
    return KovraError(ErrorCode::ConfigAmbiguous, "找不到用户主目录，无法确定工具的启动位置");
  }
  return home;
}

}  // namespace

Result<Json> install_codex(App& app, const InstallCommandOptions& options) {
  auto held = app.config_lock.lock();
  const auto installer = options.install_codex_cli ? options.install_codex_cli
                                                   : install::npm_install_codex_detailed;
  const install::CodexInstallResult cli = KOVRA_TRY(installer(progress_to(app)));
  app.emit(kovra_app::InstallProgress{"desktop-checking", 0, std::nullopt});
  // No Codex desktop app exists here: the command-line tool is the whole
  // set-up, and no desktop part is reported.
  Json out = Json::object();
  out["path"] = "";
  out["version"] = "";
  out["source"] = "existing Codex App";
  out["cli"] = install::to_json(cli);
  return out;
}

Result<Json> install_claude(App& app, const InstallCommandOptions& options) {
  auto held = app.config_lock.lock();
  const auto installer =
      options.install_claude ? options.install_claude : install::npm_install_claude_detailed;
  return install::to_json(KOVRA_TRY(installer(progress_to(app))));
}

Result<void> launch_agent(App& app, const std::string& agent, const InstallCommandOptions& options) {
  if (agent != "codex" && agent != "claude") {
    return KovraError(ErrorCode::ConfigAmbiguous, std::string(kLaunchRefusal));
  }
  auto held = app.config_lock.lock();
  KOVRA_TRY(cs::verify_current(app, agent));
  if (agent == "codex") {
    return KovraError(ErrorCode::CodexNotInstalled, "请先安装 Codex App");
  }
  kovra_agents::Detection detected;
  try {
    detected = kovra_core::runtime::run_blocking([] { return kovra_agents::claude::detect(); }).join();
  } catch (...) {
    return KovraError(ErrorCode::ConfigAmbiguous, "Claude Code 检测未完成");
  }
  KOVRA_TRY(cs::verify_current(app, agent));
  const fs::path exe = KOVRA_TRY(runnable(detected));
  const fs::path home = KOVRA_TRY(usable_home());
  const auto start = options.start_terminal ? options.start_terminal : start_in_terminal;
  try {
    return kovra_core::runtime::run_blocking([&] { return start(exe, home); }).join();
  } catch (const std::exception& e) {
    return KovraError(ErrorCode::Internal, std::string("工具启动任务未完成：") + e.what());
  }
}

Result<Json> agents_view(App& app) {
  auto work = [&app]() -> Result<Json> {
    Json out = Json::object();
    out["codex"] = kovra_agents::to_json(kovra_agents::codex::detect());
    out["claude"] = kovra_agents::to_json(kovra_agents::claude::detect());
    out["codex_desktop"] = nullptr;
    out["codex_desktop_app_applicable"] = false;
    out["node"] = install::to_json(install::check_nodejs());
    out["npm"] = install::to_json(install::check_npm());
    Json conflicts = Json::object();
    for (const char* client : {"codex", "claude"}) {
      Json list = Json::array();
      for (const auto& c : kovra_app::env_conflicts::check(client)) {
        list.push_back(kovra_app::env_conflicts::to_json(c));
      }
      conflicts[client] = std::move(list);
    }
    out["env_conflicts"] = std::move(conflicts);
    const auto m = KOVRA_TRY(kovra_agents::manifest::Manifest::load());
    Json managed = Json::array();
    for (const auto& [id, file] : m.files) managed.push_back(file.path);
    out["managed"] = std::move(managed);
    cs::ConfigurationDrift drift;
    for (const char* tool : {"codex", "claude_code"}) {
      std::optional<kovra_core::settings::AgentState> state;
      {
        auto s = app.settings.read();
        if (auto it = s->agents.find(tool); it != s->agents.end()) state = it->second;
      }
      const bool changed = KOVRA_TRY(cs::changed_for(tool, state, m, *app.vault));
      (std::string_view(tool) == "codex" ? drift.codex : drift.claude) = changed;
    }
    out["drifted"] = drift.codex || drift.claude;
    out["configuration_drift"] = kovra_core::json::write(drift);
    return out;
  };
  try {
    return kovra_core::runtime::run_blocking(work).join();
  } catch (...) {
    return KovraError(ErrorCode::Internal, "工具信息读取未完成。");
  }
}

Result<void> start_in_terminal(const fs::path& executable, const fs::path& home) {
  // The script takes the folder and the program as its arguments.
  const std::vector<std::string> argv = {"x-terminal-emulator", "-e", "sh", "-c",
                                         "cd -- \"$1\" && exec \"$2\"", "sh", home.string(),
                                         executable.string()};
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return KovraError::last_os_error();
  const pid_t child = ::fork();
  if (child < 0) return KovraError::last_os_error();
  if (child == 0) {
    // A grandchild runs the terminal, so nothing is left for us to reap.
    ::setsid();
    if (::fork() == 0) {
      if (::chdir(home.c_str()) != 0) ::_exit(127);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      const int err = errno;
      (void)::write(ready[1], &err, sizeof err);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  int err = 0;
  // The write end closes on a successful exec (close-on-exec) or after the error.
  const ssize_t got = ::read(ready[0], &err, sizeof err);
  ::close(ready[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    return KovraError(ErrorCode::Io, std::string("无法打开工具终端：") + std::strerror(err));
  }
  return {};
}

}  // namespace kovra_desktop::agents

namespace kovra_desktop {

using commands::Args;

void register_install_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                               const agents::InstallCommandOptions& options) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  if (!real) return;
  std::shared_ptr<kovra_app::state::App> app = real->app();
  table.set_handler("install_codex", [app, options](const Args&) -> Result<Json> {
    return agents::install_codex(*app, options);
  });
  table.set_handler("install_claude", [app, options](const Args&) -> Result<Json> {
    return agents::install_claude(*app, options);
  });
  table.set_handler("launch_agent", [app, options](const Args& a) -> Result<Json> {
    KOVRA_TRY(agents::launch_agent(*app, a.text("agent"), options));
    return Json(nullptr);
  });
  table.set_handler("agents_view", [app](const Args& a) -> Result<Json> {
    (void)a.opt_boolean("forceRefresh");  // nothing is cached yet
    return agents::agents_view(*app);
  });
}

}  // namespace kovra_desktop
