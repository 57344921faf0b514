// The final diagnostics run over the application object: Codex's files as
// the system left them, then the relay line in use (or every relay line)
// tested end to end with the key, line after line: the model list, then one
// streamed Responses request. And the confirmed retry that moves Codex to the
// recommended line when nothing changed since the user saw it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/configuration/diagnostics/final_report.h"
#include "app/configuration/engine.h"
#include "app/state.h"

namespace kovra_app::diagnostics {

struct DiagnosticsOptions {
  // The Codex desktop app's detection. Unset: the platform has no such app
  // and every requirement of it is not applicable.
  std::function<kovra_agents::Detection()> detect_desktop_app;
};

// Whether a relay base may carry the key: https, or plain http to a
// loopback address.
bool key_may_travel_to(std::string_view base);

Result<FinalDiagnostics> run_final_diagnostics_impl(state::App& app,
                                                    const std::optional<std::string>& requested_model,
                                                    const std::optional<std::string>& provider_id,
                                                    std::string_view key, bool check_all_lines,
                                                    const DiagnosticsOptions& options = {});

// With the key of the Codex binding (or the command-line key when Codex has
// no entry), every line, no requested model.
Result<FinalDiagnostics> run_final_diagnostics(state::App& app,
                                               const DiagnosticsOptions& options = {});

Result<void> ensure_confirmed_binding(const std::optional<kovra_core::settings::AppliedBinding>& current,
                                      const kovra_core::settings::AppliedBinding& expected);
Result<void> ensure_confirmed_recommendation(std::string_view recommended, std::string_view expected);

// The caller holds the configuration lock; `engine` is the engine over
// `app` that re-applies Codex.
Result<FinalDiagnostics> run_final_diagnostics_with_retry_locked(
    state::App& app, configuration::Engine& engine, const std::string& expected_line_id,
    const kovra_core::settings::AppliedBinding& expected_binding,
    const DiagnosticsOptions& options = {});
// Takes the configuration lock around the above.
Result<FinalDiagnostics> run_final_diagnostics_with_retry(
    state::App& app, configuration::Engine& engine, const std::string& expected_line_id,
    const kovra_core::settings::AppliedBinding& expected_binding,
    const DiagnosticsOptions& options = {});

}  // namespace kovra_app::diagnostics
