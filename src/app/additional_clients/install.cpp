#include "agents/additional_clients/claude_desktop.h"
#include "agents/additional_clients/gemini.h"
#include "agents/additional_clients/workbuddy.h"
#include "agents/manifest.h"
#include "agents/path_setup.h"
#include "app/additional_clients/page.h"
#include "app/additional_clients/rules.h"
#include "app/state.h"
#include "core/runtime/runtime.h"

namespace kovra_app::additional_clients {

namespace files = kovra_agents::additional_clients;
namespace install_tools = kovra_agents::install;
using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {

// Runs `work` on the blocking pool; a task that ends without a result is
// refused with `unfinished`.
template <class F>
auto on_pool(F work, std::string_view unfinished) -> decltype(work()) {
  auto task = kovra_core::runtime::Runtime::global().run_blocking(std::move(work));
  try {
    return task.join();
  } catch (...) {
    return failure(unfinished);
  }
}

bool node_ready(const PageServices& s) {
  const install_tools::ToolCheck node =
      s.check_nodejs ? s.check_nodejs() : install_tools::check_nodejs_at_least(22);
  if (!install_tools::node_supports_claude(node)) return false;
  const install_tools::ToolCheck npm = s.check_npm ? s.check_npm() : install_tools::check_npm_for(node);
  return npm.usable();
}

Result<void> make_node_ready(const PageServices& s) {
  kovra_core::http::ClientOptions http;
  if (s.node_http) {
    http = *s.node_http;
  } else {
    http.connect_timeout = std::chrono::seconds(20);
    http.timeout = std::chrono::seconds(30);
  }
  const kovra_core::http::Client client(http);
  install_tools::NodeInstallOptions options = s.node;
  options.minimum_major = 22;
  options.progress = [](const install_tools::Progress&) {};
  const install_tools::NodeInstallResult installed =
      KOVRA_TRY(s.install_nodejs ? s.install_nodejs(client, options)
                                 : install_tools::install_nodejs_minimum(client, options));
  if (!installed.ready || installed.manual_handoff)
    return KovraError(ErrorCode::NodeInstallRequired, std::string(kNodeRequiredMessage));
  return {};
}

Result<void> put_on_path(const PageServices& s) {
  if (s.ensure_on_path) return s.ensure_on_path();
  kovra_agents::manifest::Manifest manifest = KOVRA_TRY(kovra_agents::manifest::Manifest::load());
  auto added = kovra_agents::path_setup::ensure_on_path(manifest);
  // What was added is recorded even when a later step of the set-up failed.
  Result<void> saved = manifest.save();
  if (!added.ok()) return std::move(added).error();
  return saved;
}

Result<Detection> install_gemini_cli(const PageServices& s) {
  if (!node_ready(s)) KOVRA_TRY(make_node_ready(s));
  auto work = s.install_gemini ? s.install_gemini : std::function<Result<Detection>()>(&files::install_gemini);
  const Detection detection = KOVRA_TRY(on_pool(work, kGeminiInstallUnfinishedMessage));
  KOVRA_TRY(put_on_path(s));
  return detection;
}

Result<Detection> install_locked(const PageServices& s, state::App& app, std::string_view tool) {
  if (tool == "antigravity") return failure(kAntigravityInstallMessage);
  if (tool == "codex_cli") {
    if (!s.install_codex_cli) return failure(kClientUnavailableMessage);
    KOVRA_TRY(s.install_codex_cli(app));
    return s.detect_codex_cli ? s.detect_codex_cli() : kovra_agents::codex::detect();
  }
  if (tool == "workbuddy") {
    Detection found = s.detect_workbuddy ? s.detect_workbuddy() : files::workbuddy::detect();
    if (!found.installed) return failure(kWorkbuddyInstallMessage);
    return found;
  }
  if (tool == "gemini") return install_gemini_cli(s);
  auto work = s.install_claude_desktop ? s.install_claude_desktop
                                       : std::function<Result<Detection>()>(&files::install_claude_desktop);
  return on_pool(work, kClaudeInstallUnfinishedMessage);
}

}  // namespace

Result<Detection> install(const PageServices& services, state::App& app, std::string_view tool) {
  KOVRA_TRY(valid(tool));
  Result<Detection> done = [&] {
    auto held = app.config_lock.lock();
    return install_locked(services, app, tool);
  }();
  if (done.ok()) cache().lock()->reset();
  return done;
}

Result<Detection> install(state::App& app, std::string_view tool) {
  return install(installed_page_services(), app, tool);
}

}  // namespace kovra_app::additional_clients
