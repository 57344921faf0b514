// Applying a project's snapshot: each tool is switched to the snapshot's
// provider, then the managed MCP servers, skill copies and prompts are
// enabled or disabled so that exactly the snapshot's selection is enabled.
// Every decision is one line of the reply; a failing item is reported and
// the run goes on. Nothing is undone.
//
// Prompts are disabled before any is enabled, so a snapshot that moves a
// tool from one prompt to another ends with the new one enabled in one run
// (enabling first would be refused while the old one is still enabled).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/configuration/local_providers/local_providers.h"
#include "app/configuration/local_providers/modes.h"
#include "app/projects/library.h"
#include "core/error.h"
#include "desktop/proxy_commands.h"

namespace kovra_desktop::project_snapshot {

namespace lp = kovra_app::configuration::local_providers;

inline constexpr std::string_view kNoSnapshotMessage = "该项目还没有配置快照，请先保存当前配置。";

// The provider side of a run, so the libraries can be driven without the
// proxy; the shell binds them to the real services.
struct ProviderSteps {
  std::function<kovra_core::Result<std::vector<lp::ProviderView>>()> views;
  std::function<kovra_core::Result<lp::modes::View>(std::string_view client)> mode_view;
  std::function<kovra_core::Result<void>(const lp::SwitchProvider&)> switch_provider;
  // The tray refresh and the "local-providers-changed" event; every run.
  std::function<void()> changed;
};

// The provider side the shell runs: the application's providers, their
// client's mode view, and the page's and the tray's own switch
// (`switch_profile`); `changed` rebuilds the tray's menu (`tray_refresh`,
// when given) and sends "local-providers-changed".
ProviderSteps live_provider_steps(std::shared_ptr<kovra_app::state::App> app,
                                  std::shared_ptr<ProxyCommandsHost> host,
                                  std::function<void()> tray_refresh);

kovra_core::Result<kovra_app::projects::ApplyResult> apply(std::string_view project_id,
                                                           const ProviderSteps& steps);

}  // namespace kovra_desktop::project_snapshot
