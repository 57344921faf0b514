// The line-probe commands over the application object: start, read and
// cancel of the synthetic probe runs.
#pragma once

#include <memory>

#include "app/state.h"
#include "desktop/app_state.h"
#include "desktop/commands.h"
#include "lines/line_probes.h"

namespace kovra_desktop {

// The probe runs of the process as the application object sees them: it
// cancels the active run on sign-out.
class LineProbeRuns final : public kovra_app::state::LineProbeControl {
 public:
  void cancel_active() override { manager->cancel_active(); }

  const std::shared_ptr<kovra_lines::line_probes::LineProbeManager> manager =
      std::make_shared<kovra_lines::line_probes::LineProbeManager>();
};

// The probe context of the application object: its site, its probe-key
// resolution, its secure store and its events.
kovra_lines::line_probes::ProbeContext probe_context(std::shared_ptr<kovra_app::state::App> app);

// start_line_probe, get_line_probe and cancel_line_probe; nothing when
// `state` is not the application object or it holds no LineProbeRuns.
void register_line_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state);

}  // namespace kovra_desktop
