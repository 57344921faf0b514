// The additional-clients page: one view of the five clients (Antigravity,
// the Claude desktop app, the Codex command-line tool, Gemini CLI,
// WorkBuddy) with what is installed, configured and changed since, and the
// flows that install, start and restore them.
//
// Detection is slow (file probes and version runs), so the view keeps its
// result for 120 s in one process-wide cache; a forced view or a successful
// installation detects afresh. Installation, launch and restore hold the
// application's configuration lock for their whole run; the view never
// takes it.
//
// A launch never builds shell text: desktop apps are spawned with an
// argument vector (or opened from their desktop entry), the command-line
// clients run in a terminal through the fixed launcher script, and Gemini
// CLI's key travels only in the started child's environment.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/detection.h"
#include "agents/installer/node_install.h"
#include "agents/installer/tool_check.h"
#include "agents/process.h"
#include "app/additional_clients/configure.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/net/http.h"
#include "core/runtime/runtime_clock.h"
#include "core/runtime/runtime_sync.h"
#include "core/store/settings.h"

namespace kovra_app::state {
class App;
}

namespace kovra_app::additional_clients {

using kovra_agents::Detection;
using kovra_core::Result;

inline constexpr std::string_view kDetectionUnfinishedMessage = "客户端检测未完成。";
inline constexpr std::string_view kAntigravityInstallMessage = "请先从 Antigravity 官网安装桌面端。";
inline constexpr std::string_view kWorkbuddyInstallMessage =
    "请先从 WorkBuddy 官网安装桌面端，然后返回助手连接。";
inline constexpr std::string_view kDownloadClientMessage = "无法准备安装下载。";
inline constexpr std::string_view kNodeRequiredMessage = "请完成 Node.js 安装后重试。";
inline constexpr std::string_view kGeminiInstallUnfinishedMessage = "Gemini 安装任务未完成。";
inline constexpr std::string_view kClaudeInstallUnfinishedMessage = "Claude 桌面端安装任务未完成。";
inline constexpr std::string_view kOpenAntigravityMessage = "请自行打开 Antigravity。";
inline constexpr std::string_view kConfigureFirstMessage = "请先配置此客户端。";
inline constexpr std::string_view kVerifyFirstMessage = "请先完成连接验证。";
inline constexpr std::string_view kReconfigureMessage = "客户端配置已变化，请重新配置。";
inline constexpr std::string_view kCredentialGoneMessage = "客户端凭据不可用，请重新配置。";
inline constexpr std::string_view kNotInstalledMessage = "未找到客户端，请先安装。";
inline constexpr std::string_view kLaunchUnfinishedMessage = "客户端启动未完成。";
inline constexpr std::string_view kNoOriginalMessage = "没有找到桌面端原始配置记录。";
inline constexpr std::string_view kRestoreUncompensatedMessage =
    "恢复设置失败，客户端配置未能自动补偿，请检查客户端配置。";

// How long a detection is reused; exactly 120 s still counts.
inline constexpr std::chrono::seconds kDetectionFreshFor{120};

// The five clients in identifier (byte) order.
inline constexpr std::string_view kPageClients[] = {"antigravity", "claude_desktop", "codex_cli",
                                                    "gemini", "workbuddy"};

using DetectionMap = std::map<std::string, Detection, std::less<>>;

struct CachedDetections {
  kovra_core::runtime::TimePoint at;
  DetectionMap detections;
};

// The process-wide detection cache, empty at start.
using DetectionCache = kovra_core::runtime::Mutex<std::optional<CachedDetections>>;
DetectionCache& cache();

// One row of the page.
struct ClientView {
  std::string tool;
  Detection detection;
  bool configured = false;
  bool changed = false;
  std::optional<std::string> model;
  std::optional<std::string> relay_base_url;
  std::optional<std::string> configuration_path;
};

// {"tool","detection","configured","changed","model","relay_base_url",
// "configuration_path"}; absent texts null.
kovra_core::json::Json to_json(const ClientView& row);
kovra_core::json::Json to_json(const std::vector<ClientView>& rows);

// Whether a saved binding counts as configured: "codex_cli" when
// "configured" without verified_at and with a fingerprint, or "passed" with
// verified_at; every other client when "passed".
bool binding_configuration_saved(std::string_view client,
                                 const kovra_core::settings::AppliedBinding& binding);

// The settings entry of a client: "codex" for "codex_cli".
std::string settings_key(std::string_view client);

// What the page's flows need from outside this module. Unset members use
// the real services where this library has them; the Codex checks, the
// Codex installation and the terminal are wired by the application.
struct PageServices {
  // One detector per client; unset: the real one.
  std::function<Detection()> detect_codex_cli;
  std::function<Detection()> detect_gemini;
  std::function<Detection()> detect_antigravity;
  std::function<Detection()> detect_workbuddy;
  std::function<Detection()> detect_claude_desktop;
  // Monotonic clock of the cache; unset: the system's.
  const kovra_core::runtime::Clock* clock = nullptr;

  // The Codex command-line tool: its saved binding still matches its files
  // (unset: always changed), and its installation (the caller holds the
  // configuration lock; unset: refused as unavailable).
  std::function<Result<void>(state::App&)> verify_codex;
  std::function<Result<void>(state::App&)> install_codex_cli;

  // Gemini CLI's installation steps; unset: the installer's own.
  std::function<kovra_agents::install::ToolCheck()> check_nodejs;
  std::function<kovra_agents::install::ToolCheck()> check_npm;
  // Client of the Node.js downloads (defaults, 20 s to connect, 30 s in
  // all) and the options of the Node.js installation (mirrors).
  std::optional<kovra_core::http::ClientOptions> node_http;
  kovra_agents::install::NodeInstallOptions node;
  std::function<Result<kovra_agents::install::NodeInstallResult>(
      const kovra_core::http::Client&, const kovra_agents::install::NodeInstallOptions&)>
      install_nodejs;
  std::function<Result<Detection>()> install_gemini;
  // Puts the product's launcher folder on the user's PATH (manifest loaded
  // and saved); unset: Manifest::load and ensure_on_path.
  std::function<Result<void>()> ensure_on_path;
  std::function<Result<Detection>()> install_claude_desktop;

  // Starts a desktop app from its detected path (a folder, a single-file
  // app or a desktop entry); unset: open_app below.
  std::function<Result<void>(const std::filesystem::path& app)> open_app;
  // The terminal command that runs `executable` in `home` (not started);
  // unset: refused as unavailable.
  std::function<Result<kovra_agents::process::Command>(const std::filesystem::path& executable,
                                                       const std::filesystem::path& home)>
      terminal_command;
  // Starts a command without waiting for it; unset: start_detached.
  std::function<Result<void>(const kovra_agents::process::Command&)> start;
  // Home folder of the command-line clients; unset: the user's.
  std::optional<std::filesystem::path> home;
};

// The services the application was started with; set once at start-up.
void install_page_services(PageServices services);
PageServices installed_page_services();

// The five detections (codex_cli, gemini, antigravity, workbuddy,
// claude_desktop), each a task of its own on the blocking pool, all at once;
// fails when one of them could not finish. Not to be called from the
// blocking pool itself.
Result<DetectionMap> detect_all(const PageServices& services);

// The page's rows, one per client in identifier order; detection reused for
// 120 s unless `force`.
Result<std::vector<ClientView>> view(state::App& app, bool force);
Result<std::vector<ClientView>> view(const Services& services, const PageServices& page,
                                     state::App& app, bool force);

// Installs (or finds) one client and empties the detection cache on success.
Result<Detection> install(state::App& app, std::string_view tool);
Result<Detection> install(const PageServices& services, state::App& app, std::string_view tool);

// The environment Gemini CLI is started with, in this order.
std::vector<std::pair<std::string, std::string>> gemini_launch_environment(
    std::string_view key, std::string_view relay_base_url, std::string_view model);

// Starts a configured, verified and unchanged client.
Result<void> launch(state::App& app, std::string_view tool);
Result<void> launch(const Services& services, const PageServices& page, state::App& app,
                    std::string_view tool);

// The real app launcher: a desktop entry (".desktop") through `open_entry`
// when given; an executable file spawned with no arguments in its own
// session; a folder through the first executable of its own name
// (lower case, spaces as "-"), its own name, "AppRun". Never a shell.
Result<void> open_app(const std::filesystem::path& app,
                      const std::function<Result<void>(const std::filesystem::path&)>& open_entry = {});

// Puts a desktop client's original files back, forgets its binding and
// deletes its undo record. Takes the configuration lock. When the settings
// cannot be saved, only the client's own entries and the handle queued here
// are put back (other changes made meanwhile stay), and the files are
// written again as the configuration had left them.
Result<void> restore_client(state::App& app, std::string_view client);
Result<void> restore_client(const Services& services, state::App& app, std::string_view client);
// restore_client() for a caller that holds the configuration lock.
Result<void> restore_client_locked(const Services& services, state::App& app, std::string_view client);

}  // namespace kovra_app::additional_clients
