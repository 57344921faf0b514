/*
 * Turns the raw results of a diagnostics run into the texts and records shown for it, without
 * touching the network or the disk. Relay addresses are first brought to one canonical form, so
 * that later steps can compare them as plain strings. Each line's two test results become a record
 * with masked details and a category. Those records feed the choice of a recommended line, and the
 * report is rendered from the filled FinalDiagnostics. The JSON form copies the stored report
 * instead of rendering it, so the report has to be set before to_json is called.
 */
#include "app/configuration/diagnostics/final_report.h"

#include <algorithm>

#include "core/redact.h"
#include "core/text.h"

namespace kovra_app::diagnostics {

using kovra_core::ErrorCode;

namespace {

// The start of the last UTF-8 sequence of `s` (not empty).
std::size_t last_sequence(std::string_view s) {
  // An empty view would wrap this index round. The loop steps back over at most three continuation
  // bytes, enough for the longest UTF-8 sequence of four. For E3 80 80 it moves from index 2 to
  // index 0.
  std::size_t i = s.size() - 1;
  for (int n = 0; n < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++n) --i;
  return i;
}

// The code point of a well-formed sequence, or nullopt.
std::optional<char32_t> decode(std::string_view seq) {
  // The size must agree with the length marked in the lead byte, so a stray or cut sequence falls
  // through to nullopt. The later bytes are not checked here, because last_sequence has stepped
  // back over continuation bytes only. E3 80 80 gives 3 << 12, which is U+3000.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(seq[i]); };
  if (seq.size() == 1 && b(0) < 0x80) return b(0);
  if (seq.size() == 2 && (b(0) & 0xE0) == 0xC0) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (seq.size() == 3 && (b(0) & 0xF0) == 0xE0)
    return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  if (seq.size() == 4 && (b(0) & 0xF8) == 0xF0)
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  return std::nullopt;
}

// The end is trimmed one whole sequence at a time, since removing single bytes could split a
// multi-byte character. Bytes that do not decode count as content and stop the trimming.
std::string_view trim(std::string_view s) {
  s = kovra_core::text::trim_start(s);
  while (!s.empty()) {
    const std::size_t start = last_sequence(s);
    auto c = decode(s.substr(start));
    if (!c || !kovra_core::text::is_white_space(*c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Shortens the caller's view in place and leaves the characters alone. A view of slashes only ends
// up empty.
void drop_trailing_slashes(std::string_view& s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
}

// Keeps an absent value apart from an empty one: none becomes null, while "" stays a string.
Json text_or_null(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// The predicate below knows this record by its one evidence entry. A second entry here would make
// it look like an app that is merely missing.
kovra_agents::Detection desktop_app_not_applicable() {
  kovra_agents::Detection d;
  d.evidence.push_back(std::string(kDesktopAppNotApplicable));
  return d;
}

// The evidence must be exactly this one text, so a real detection that found nothing but noted
// other evidence does not match.
bool desktop_app_not_applicable(const kovra_agents::Detection& d) {
  return !d.installed && d.evidence == std::vector<std::string>{std::string(kDesktopAppNotApplicable)};
}

bool desktop_app_satisfied(const kovra_agents::Detection& d) {
  return d.installed || desktop_app_not_applicable(d);
}

// The slashes are dropped twice, because "/v1" is recognised only at the very end and may leave a
// slash behind. " host//v1/ " becomes "host//v1", then "host//", then "host". One "/v1" is removed
// per call, so "host/v1/v1" gives "host/v1".
std::string normalize_relay(std::string_view base) {
  std::string_view s = trim(base);
  drop_trailing_slashes(s);
  if (s.ends_with("/v1")) {
    s.remove_suffix(3);
    drop_trailing_slashes(s);
  }
  return std::string(s);
}

// The first source that has a value wins: the request, the model of the applied Codex binding, the
// saved selection, then the default. Only the request is tested for being blank, and it is
// returned untrimmed.
std::string diagnostic_model(const std::optional<std::string>& requested,
                             const kovra_core::settings::Settings& settings,
                             std::string_view default_model) {
  if (requested && !kovra_core::text::is_blank(*requested)) return *requested;
  auto codex = settings.agents.find("codex");
  if (codex != settings.agents.end() && codex->second.applied_binding) {
    return codex->second.applied_binding->model;
  }
  if (settings.selection_model) return *settings.selection_model;
  return std::string(default_model);
}

std::string replace_secret(std::string text, std::string_view secret) {
  // An empty search text matches at every position, so without this return the loop would insert
  // masks forever.
  if (secret.empty()) return text;
  constexpr std::string_view kMask = "[REDACTED]";
  std::size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    text.replace(at, secret.size(), kMask);
    // Continues behind the inserted mask. Otherwise a secret that occurs inside the mask, such as
    // "RED", would be found again in the replacement without end.
    at += kMask.size();
  }
  return text;
}

std::string api_error_detail(const KovraError& error, std::string_view key) {
  std::string text = kovra_core::redact::full_mask(replace_secret(error.message(), key));
  // A non-negative status counts whether the JSON value is stored as signed or unsigned. Status
  // 429 puts "HTTP 429: " before the text, while a negative number or a string adds no prefix.
  const Json* status = error.param("status");
  if (status && (status->is_number_unsigned() ||
                 (status->is_number_integer() && status->get<std::int64_t>() >= 0))) {
    return "HTTP " + std::to_string(status->get<std::uint64_t>()) + ": " + text;
  }
  return text;
}

// The responses error decides before the models error, because it comes from the test of an actual
// model request. If models fails with AuthFailed and responses with RateLimited, the category is
// API_UPSTREAM_SATURATED.
std::string category_of(const LineOutcome& outcome) {
  const KovraError* deciding = nullptr;
  if (!outcome.responses.ok()) {
    deciding = &outcome.responses.error();
  } else if (!outcome.models.ok()) {
    deciding = &outcome.models.error();
  }
  // No deciding error means that both results are ok, so the model list may be read here.
  if (!deciding) return outcome.models->empty() ? "API_MODELS_EMPTY" : "OK";
  switch (deciding->code()) {
    case ErrorCode::RateLimited: return "API_UPSTREAM_SATURATED";
    case ErrorCode::NetworkUnreachable: return "NETWORK_UNREACHABLE";
    case ErrorCode::AuthFailed:
    case ErrorCode::ApiKeyInvalid: return "API_KEY_INVALID";
    case ErrorCode::GroupUnavailable:
    case ErrorCode::GroupOrModelUnavailable: return "API_KEY_GROUP_OR_MODEL_UNAVAILABLE";
    case ErrorCode::QuotaInsufficient: return "API_KEY_QUOTA_INSUFFICIENT";
    default: return "API_ERROR";
  }
}

CodexApiLineDiagnostic line_diagnostic(const kovra_core::site::LineConfig& line,
                                       const std::string& base, const LineOutcome& outcome,
                                       std::string_view key) {
  CodexApiLineDiagnostic d;
  d.line_id = line.id;
  d.display_name = line.display_name;
  d.base_url = base;
  if (outcome.models.ok()) {
    // A successful call that lists no models still counts as a failed models test. This agrees
    // with category_of, so the category is "OK" exactly when both flags are true. Three models
    // give "OK (3 models)".
    d.models_ok = !outcome.models->empty();
    d.models_detail = outcome.models->empty()
                          ? "empty model list"
                          : "OK (" + std::to_string(outcome.models->size()) + " models)";
  } else {
    d.models_detail = api_error_detail(outcome.models.error(), key);
  }
  d.responses_ok = outcome.responses.ok();
  d.responses_detail = d.responses_ok ? "OK" : api_error_detail(outcome.responses.error(), key);
  d.category = category_of(outcome);
  return d;
}

// Returns the first line, in tested order, that passed both tests and is not the one in use.
// Without a current base nothing is excluded on that ground. No qualifying line gives nullopt.
std::optional<RecommendedCodexLine> choose_recommended_line(
    const std::optional<std::string>& current_base,
    const std::vector<CodexApiLineDiagnostic>& lines,
    const std::vector<kovra_core::site::LineConfig>& configured) {
  // The tested lines carry normalised addresses, so the current one must have the same form for
  // the comparison below to exclude it.
  const std::optional<std::string> current =
      current_base ? std::optional<std::string>(normalize_relay(*current_base)) : std::nullopt;
  for (const CodexApiLineDiagnostic& line : lines) {
    if (!line.models_ok || !line.responses_ok) continue;
    if (current && line.base_url == *current) continue;
    // The line must also be configured under its id. A line added only for the test, such as the
    // applied one, can therefore pass its checks without being recommended, as long as no
    // configured line has its id.
    auto found = std::find_if(configured.begin(), configured.end(),
                              [&](const auto& c) { return c.id == line.line_id; });
    if (found == configured.end()) continue;
    return RecommendedCodexLine{found->id, found->display_name, normalize_relay(found->base_url),
                                std::string(kRecommendationReason)};
  }
  return std::nullopt;
}

std::string render_final_report(const FinalDiagnostics& d, std::string_view key) {
  // The dash stands for an absent value only; a present but empty text is printed as empty.
  const auto or_dash = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  std::vector<std::string> out;
  out.push_back("Codex Final Diagnostics");
  out.push_back(std::string("Overall: ") + (d.ok ? "OK" : "CHECK_NEEDED"));
  if (desktop_app_not_applicable(d.codex)) {
    out.push_back("Codex App: not applicable");
  } else {
    out.push_back("Codex App: " + or_dash(d.codex.path) + " " + d.codex.version.value_or(""));
  }
  out.push_back("Current base URL: " + or_dash(d.current_base_url));
  out.push_back("Model: " + d.model);
  out.push_back("Config provider: " + or_dash(d.config.model_provider));
  out.push_back(std::string("Auth API key: ") + (d.auth.has_api_key ? "present" : "missing"));
  out.push_back("");
  out.push_back("[API lines]");
  for (const CodexApiLineDiagnostic& l : d.lines) {
    out.push_back(l.display_name + " (" + l.base_url + "): " + l.category +
                  "; models=" + l.models_detail + "; responses=" + l.responses_detail);
  }
  if (d.lines.empty()) out.push_back("-");
  if (d.recommendation) {
    const auto& r = *d.recommendation;
    out.push_back("Recommendation: " + r.display_name + " (" + r.base_url + ") - " + r.reason);
  } else {
    out.push_back("Recommendation: -");
  }
  out.push_back(std::string("Recommended retry applied: ") +
                (d.recommended_retry_applied ? "true" : "false"));
  std::string text;
  // The separator goes before every entry but the first, so the report has no trailing line break.
  for (std::size_t i = 0; i < out.size(); ++i) text += (i ? "\n" : "") + out[i];
  // Details were masked when the line records were built, but addresses, names, the path and the
  // model enter here as they are. The replacement therefore runs over the joined text.
  return kovra_core::redact::full_mask(replace_secret(std::move(text), key));
}

Json FinalDiagnostics::to_json() const {
  Json lines_json = Json::array();
  for (const CodexApiLineDiagnostic& l : lines) {
    lines_json.push_back(kovra_core::json::object({{"line_id", l.line_id},
                                                   {"display_name", l.display_name},
                                                   {"base_url", l.base_url},
                                                   {"models_ok", l.models_ok},
                                                   {"responses_ok", l.responses_ok},
                                                   {"models_detail", l.models_detail},
                                                   {"responses_detail", l.responses_detail},
                                                   {"category", l.category}}));
  }
  // Stays null when there is no recommendation, so the key is present in the output either way.
  Json rec = nullptr;
  if (recommendation) {
    rec = kovra_core::json::object({{"line_id", recommendation->line_id},
                                    {"display_name", recommendation->display_name},
                                    {"base_url", recommendation->base_url},
                                    {"reason", recommendation->reason}});
  }
  return kovra_core::json::object({{"ok", ok},
                                   {"codex", kovra_agents::to_json(codex)},
                                   {"config", kovra_core::json::write(config)},
                                   {"auth", kovra_core::json::write(auth)},
                                   {"model", model},
                                   {"current_base_url", text_or_null(current_base_url)},
                                   {"lines", std::move(lines_json)},
                                   {"recommendation", std::move(rec)},
                                   {"report", report},
                                   {"recommended_retry_applied", recommended_retry_applied}});
}

}  // namespace kovra_app::diagnostics
