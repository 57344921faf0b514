#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "agents/additional_clients/claude_desktop.h"
#include "agents/additional_clients/gemini.h"
#include "agents/additional_clients/workbuddy.h"
#include "app/additional_clients/page.h"
#include "app/additional_clients/rules.h"
#include "app/state.h"
#include "core/paths.h"
#include "core/runtime/runtime.h"
#include "core/store/secret.h"

namespace kovra_app::additional_clients {

namespace fs = std::filesystem;
namespace files = kovra_agents::additional_clients;
namespace process = kovra_agents::process;
using kovra_core::SecretString;
using kovra_core::settings::AppliedBinding;

namespace {

// What the launch worker gets: copies, the key wiped with the order.
struct LaunchOrder {
  std::string client;
  SecretString key;
  std::string model;
  std::string relay_base_url;
};

bool executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

Detection detect_for_launch(const PageServices& s, std::string_view client) {
  if (client == "gemini") return s.detect_gemini ? s.detect_gemini() : files::detect_gemini();
  if (client == "codex_cli") return s.detect_codex_cli ? s.detect_codex_cli() : kovra_agents::codex::detect();
  if (client == "workbuddy") return s.detect_workbuddy ? s.detect_workbuddy() : files::workbuddy::detect();
  return s.detect_claude_desktop ? s.detect_claude_desktop() : files::detect_claude_desktop();
}

Result<void> start(const PageServices& s, const process::Command& command) {
  return s.start ? s.start(command) : process::start_detached(command);
}

Result<void> run_launch(const PageServices& s, const LaunchOrder& order) {
  const Detection detection = detect_for_launch(s, order.client);
  if (!detection.path || !fs::path(*detection.path).is_absolute()) return failure(kNotInstalledMessage);
  std::error_code ec;
  const fs::file_status status = fs::status(*detection.path, ec);
  if (ec || !fs::exists(status)) return failure(kNotInstalledMessage);
  const fs::path found = *detection.path;
  if (order.client == "workbuddy" || order.client == "claude_desktop")
    return s.open_app ? s.open_app(found) : open_app(found);

  if (!s.terminal_command) return failure(kClientUnavailableMessage);
  const fs::path home = s.home ? *s.home : kovra_core::paths::home_dir();
  process::Command command = KOVRA_TRY(s.terminal_command(found, home));
  if (order.client == "gemini") {
    if (!command.env) command.env = process::process_environment();
    for (auto& [name, value] :
         gemini_launch_environment(order.key.view(), order.relay_base_url, order.model))
      (*command.env)[name] = std::move(value);
  }
  Result<void> started = start(s, command);
  if (command.env) {
    if (auto it = command.env->find("GEMINI_API_KEY"); it != command.env->end())
      kovra_core::wipe(it->second);
  }
  return started;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> gemini_launch_environment(
    std::string_view key, std::string_view relay_base_url, std::string_view model) {
  return {{"GEMINI_API_KEY", std::string(key)},
          {"GOOGLE_GEMINI_BASE_URL", std::string(relay_base_url)},
          {"GEMINI_MODEL", std::string(model)},
          {"GOOGLE_GENAI_USE_VERTEXAI", "false"},
          {"NODE_USE_SYSTEM_CA", "1"}};
}

Result<void> open_app(const fs::path& app, const std::function<Result<void>(const fs::path&)>& open_entry) {
  std::error_code ec;
  fs::path program;
  if (app.extension() == ".desktop" && fs::is_regular_file(app, ec)) {
    if (!open_entry) return failure(kNotInstalledMessage);
    return open_entry(app);
  }
  if (executable_file(app)) {
    program = app;
  } else if (fs::is_directory(app, ec)) {
    std::string own = app.filename().string();
    std::string lower = own;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
      return c == ' ' ? '-' : static_cast<char>(std::tolower(c));
    });
    for (const std::string& name : {lower, own, std::string("AppRun")}) {
      if (executable_file(app / name)) {
        program = app / name;
        break;
      }
    }
  }
  if (program.empty()) return failure(kNotInstalledMessage);
  process::Command command;
  command.program = program;
  command.working_dir = program.parent_path();
  return process::start_detached(command);
}

Result<void> launch(const Services& services, const PageServices& page, state::App& app,
                    std::string_view tool) {
  KOVRA_TRY(valid(tool));
  if (tool == "antigravity") return failure(kOpenAntigravityMessage);
  auto held = app.config_lock.lock();

  std::optional<AppliedBinding> binding;
  {
    auto settings = app.settings.read();
    if (auto it = settings->agents.find(settings_key(tool)); it != settings->agents.end())
      binding = it->second.applied_binding;
  }
  if (!binding) return failure(kConfigureFirstMessage);
  if (!binding_configuration_saved(tool, *binding)) return failure(kVerifyFirstMessage);

  if (tool == "codex_cli") {
    if (!page.verify_codex) return failure(kClientUnavailableMessage);
    KOVRA_TRY(page.verify_codex(app));
  } else {
    if (!services.files.fingerprint) return failure(kClientUnavailableMessage);
    const std::optional<std::string> current = KOVRA_TRY(services.files.fingerprint(tool));
    if (!current || *current != binding->configuration_fingerprint) return failure(kReconfigureMessage);
  }

  std::optional<SecretString> key = KOVRA_TRY(app.vault->get(binding->vault_handle));
  if (!key) return failure(kCredentialGoneMessage);

  auto order = std::make_shared<LaunchOrder>(
      LaunchOrder{std::string(tool), std::move(*key), binding->model, binding->relay_base_url});
  auto task = kovra_core::runtime::Runtime::global().run_blocking(
      [page, order] { return run_launch(page, *order); });
  try {
    return task.join();
  } catch (...) {
    return failure(kLaunchUnfinishedMessage);
  }
}

Result<void> launch(state::App& app, std::string_view tool) {
  return launch(installed_services(), installed_page_services(), app, tool);
}

}  // namespace kovra_app::additional_clients
