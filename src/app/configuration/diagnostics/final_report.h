// The final diagnostics of a Codex set-up as records, and the pure steps
// that derive their texts: the canonical relay base, the model of a run, the
// redacted detail of a failed test, the category of a tested line, the line
// to recommend and the English report. Nothing here locks, reads or writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex.h"
#include "agents/detection.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/site/site.h"
#include "core/store/settings.h"

namespace kovra_app::diagnostics {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;

// Evidence of the Codex desktop app's detection where that app does not
// exist: every requirement of the app is then not applicable.
inline constexpr std::string_view kDesktopAppNotApplicable =
    "not applicable: there is no Codex desktop app on this platform";

inline constexpr std::string_view kRecommendationReason =
    "configured Codex API line passed both /models and /responses checks";
inline constexpr std::string_view kAppliedLineId = "applied";
inline constexpr std::string_view kAppliedLineName = "当前工具已应用的线路";

struct CodexApiLineDiagnostic {
  std::string line_id;
  std::string display_name;
  std::string base_url;
  bool models_ok = false;
  bool responses_ok = false;
  std::string models_detail;
  std::string responses_detail;
  std::string category;

  bool operator==(const CodexApiLineDiagnostic&) const = default;
};

struct RecommendedCodexLine {
  std::string line_id;
  std::string display_name;
  std::string base_url;
  std::string reason;

  bool operator==(const RecommendedCodexLine&) const = default;
};

struct FinalDiagnostics {
  bool ok = false;
  kovra_agents::Detection codex;
  kovra_agents::codex::ConfigState config;
  kovra_agents::codex::AuthJsonState auth;
  std::string model;
  std::optional<std::string> current_base_url;
  std::vector<CodexApiLineDiagnostic> lines;
  std::optional<RecommendedCodexLine> recommendation;
  std::string report;
  bool recommended_retry_applied = false;

  Json to_json() const;
};

// The detection of a desktop app that cannot exist here.
kovra_agents::Detection desktop_app_not_applicable();
bool desktop_app_not_applicable(const kovra_agents::Detection& d);
// The app is installed, or the platform has none to require.
bool desktop_app_satisfied(const kovra_agents::Detection& d);

// White space trimmed, trailing "/" removed, then one final "/v1" and the
// "/" before it.
std::string normalize_relay(std::string_view base);

std::string diagnostic_model(const std::optional<std::string>& requested,
                             const kovra_core::settings::Settings& settings,
                             std::string_view default_model);

// The error's message with the key replaced by "[REDACTED]", then masked
// (the key goes first, so that a key the mask matches only in part leaves no
// tail), after "HTTP <status>: " when the error holds a numeric status.
std::string api_error_detail(const KovraError& error, std::string_view key);

// The outcome of one line's two tests.
struct LineOutcome {
  Result<std::vector<std::string>> models;
  Result<void> responses;
};
std::string category_of(const LineOutcome& outcome);
// The line's record from its tests; `base` is already normalised.
CodexApiLineDiagnostic line_diagnostic(const kovra_core::site::LineConfig& line,
                                       const std::string& base, const LineOutcome& outcome,
                                       std::string_view key);

std::optional<RecommendedCodexLine> choose_recommended_line(
    const std::optional<std::string>& current_base,
    const std::vector<CodexApiLineDiagnostic>& lines,
    const std::vector<kovra_core::site::LineConfig>& configured);

// Lines joined by "\n", the key replaced by "[REDACTED]", then masked.
std::string render_final_report(const FinalDiagnostics& d, std::string_view key);

// Every occurrence of `secret` (when not empty) replaced by "[REDACTED]".
std::string replace_secret(std::string text, std::string_view secret);

}  // namespace kovra_app::diagnostics
