// The line-probe commands over the application object: start, read and
// cancel of the synthetic probe runs.
#pragma once

#include <memory>

#include "app/configuration/line_switch.h"
#include "app/state.h"
#include "desktop/agent_commands.h"
#include "desktop/app_state.h"
#include "desktop/commands.h"
#include "lines/connection.h"
#include "lines/line_probes.h"
#include "lines/lines.h"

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

// kovra_agents::additional_clients::fingerprint.
Result<std::string> real_client_fingerprint(std::string_view tool);

struct LineCommandOptions {
  // How the speed test reaches the lines (tests trust their own CA).
  kovra_lines::connection::SpeedTestOptions speed_test;
  // The client of the simple probe; the product's defaults when unset.
  std::optional<kovra_core::http::ClientOptions> probe_client;
  // The engine of the line switch's re-applies.
  agents::AgentCommandOptions agents;
  // The additional clients' fingerprints, of their files where they lie;
  // unset: those clients are left out of a switch and named.
  kovra_app::configuration::ClientFingerprint client_fingerprint = real_client_fingerprint;
};

// The active site's lines, copied under its read lock.
std::vector<kovra_core::site::LineConfig> site_lines(const kovra_app::state::App& app);

// The simple probe of every line with the chosen key; its results are
// recorded into "lines.json" under the store's lock.
kovra_core::Result<std::vector<kovra_lines::ProbeResult>> probe_lines(
    std::shared_ptr<kovra_app::state::App> app,
    const std::optional<kovra_core::settings::CredentialRef>& credential_ref,
    const LineCommandOptions& options = {});

// The line switch over the application object and its engine.
kovra_app::configuration::LineSwitchContext line_switch_context(
    kovra_app::state::App& app, kovra_app::configuration::Engine& engine,
    const LineCommandOptions& options = {});

// start_line_probe, get_line_probe and cancel_line_probe (nothing when the
// application object holds no LineProbeRuns), probe_lines, the two
// measurements, preview_line_switch and switch_line; nothing at all when
// `state` is not the application object.
void register_line_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                            const LineCommandOptions& options = {});

}  // namespace kovra_desktop
