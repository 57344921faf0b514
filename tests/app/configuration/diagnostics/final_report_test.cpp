// The pure steps of the final diagnostics: relay bases, the run's model, the
// redacted detail and category of a tested line, the recommendation and the
// English report.
#include <gtest/gtest.h>

#include "app/configuration/diagnostics/final_report.h"

namespace {

namespace dg = kovra_app::diagnostics;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

TEST(FinalReport, NormalizeRelayTable) {
  // The expected values fix the order of steps: trim white space, Unicode spaces included, drop
  // trailing slashes, drop one lower-case /v1, then drop slashes again. So "//v1" leaves nothing
  // after the host, while "/v1/v1" keeps one. " / // " is trimmed to "/ //" and loses its slashes
  // to become "/ "; the space now at the end stays, as trimming is not repeated.
  const std::pair<const char*, const char*> cases[] = {
      {"https://relay.example/v1", "https://relay.example"},
      {"https://relay.example/v1//", "https://relay.example"},
      {"  https://relay.example/v1/ \t", "https://relay.example"},
      {"\u3000https://relay.example/api/\u00a0", "https://relay.example/api"},
      {"https://relay.example/v1/v1", "https://relay.example/v1"},
      {"https://relay.example//v1", "https://relay.example"},
      {"https://relay.example/V1", "https://relay.example/V1"},
      {"HTTPS://Relay.Example:8443/Path/", "HTTPS://Relay.Example:8443/Path"},
      {" /// ", ""},
      {" / // ", "/ "},
      {"/v1", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dg::normalize_relay(in), out) << in;
}

// The settings are filled from the weakest source to the strongest, and each step must override
// the one before: the site's model, the selected model, the model of Codex's applied binding, then
// the model asked for.
TEST(FinalReport, DiagnosticModelFirstMatchWins) {
  kovra_core::settings::Settings s;
  EXPECT_EQ(dg::diagnostic_model(std::nullopt, s, "site-model"), "site-model");
  s.selection_model = "selected";
  EXPECT_EQ(dg::diagnostic_model(std::nullopt, s, "site-model"), "selected");
  // An entry without a binding does not count.
  s.agents["codex"] = {};
  EXPECT_EQ(dg::diagnostic_model(std::nullopt, s, "site-model"), "selected");
  s.agents["codex"].applied_binding = kovra_core::settings::AppliedBinding{};
  s.agents["codex"].applied_binding->model = "bound";
  // A request of nothing but white space counts as no request, so the binding's model is used.
  EXPECT_EQ(dg::diagnostic_model(std::string(" \t"), s, "site-model"), "bound");
  // White space is only looked at to decide whether a model was asked for; the value itself comes
  // back with its spaces.
  EXPECT_EQ(dg::diagnostic_model(std::string(" asked "), s, "site-model"), " asked ");
}

TEST(FinalReport, ApiErrorDetailMasksAndPrefixesANumericStatus) {
  // This key has no recognisable form, so it can only be masked by comparing with the key passed
  // in. The sk- key in the message is not the one passed in and has to be caught by its pattern.
  const std::string key = "plainkey-without-pattern";
  KovraError e(ErrorCode::ApiKeyInvalid, "bad key plainkey-without-pattern or sk-abcdefghijkl");
  EXPECT_EQ(dg::api_error_detail(e, key), "bad key [REDACTED] or [REDACTED]");
  EXPECT_EQ(dg::api_error_detail(e.with("status", 401), key), "HTTP 401: bad key [REDACTED] or [REDACTED]");
  // The status must be a number: the string "502" adds no prefix although it reads as one.
  EXPECT_EQ(dg::api_error_detail(e.with("status", "502"), key), "bad key [REDACTED] or [REDACTED]");
  // A negative number is not an HTTP status and adds no prefix either.
  EXPECT_EQ(dg::api_error_detail(e.with("status", -1), key), "bad key [REDACTED] or [REDACTED]");
  // An empty key changes nothing but the pattern's matches.
  EXPECT_EQ(dg::api_error_detail(e, ""), "bad key plainkey-without-pattern or [REDACTED]");
  // A tool's coloured error output, and a key after a C escape.
  EXPECT_EQ(dg::api_error_detail(KovraError(ErrorCode::ApiKeyInvalid,
                                            "\x1b[31merror:\x1b[0m key \x1b[1msk-Zq3xY7mN2pL9vB4c\x1b[0m"
                                            R"( refused, "key\x3dhf_Wq7tYh2xMc9dLp")")
                                     .with("status", 401),
                                 ""),
            "HTTP 401: \x1b[31merror:\x1b[0m key \x1b[1m[REDACTED]\x1b[0m"
            R"( refused, "key\x3d[REDACTED]")");
  // A key the pattern takes only up to its dot goes whole, tail and all.
  const std::string dotted = "sk-abcdefgh.tail-9Zq";
  // Masking by pattern first would turn the text into "[REDACTED].tail-9Zq", and the whole key
  // would no longer be there to be found. The exact key therefore has to be matched before the
  // pattern can cut it.
  EXPECT_EQ(dg::api_error_detail(KovraError(ErrorCode::ApiKeyInvalid, "bad key " + dotted), dotted),
            "bad key [REDACTED]");
}

TEST(FinalReport, CategoryTable) {
  using Models = Result<std::vector<std::string>>;
  // Returns the bare error, which converts to either Result type, so one helper fills both columns
  // of the table.
  const auto fail = [](ErrorCode c) { return KovraError(c, "x"); };
  const std::vector<std::string> two = {"a", "b"};
  struct Case {
    Models models;
    Result<void> responses;
    const char* category;
    bool models_ok;
  };
  // Where both requests fail, the category comes from the responses error: an unreachable model
  // list with a quota refusal gives the quota category. A models error counts once the stream has
  // completed, and an empty list gives API_MODELS_EMPTY only then. The models_ok column is false
  // for an empty list although that request succeeded.
  const Case cases[] = {
      {two, kovra_core::ok(), "OK", true},
      {std::vector<std::string>{}, kovra_core::ok(), "API_MODELS_EMPTY", false},
      {std::vector<std::string>{}, fail(ErrorCode::QuotaInsufficient), "API_KEY_QUOTA_INSUFFICIENT", false},
      {fail(ErrorCode::NetworkUnreachable), fail(ErrorCode::QuotaInsufficient), "API_KEY_QUOTA_INSUFFICIENT", false},
      {fail(ErrorCode::RateLimited), kovra_core::ok(), "API_UPSTREAM_SATURATED", false},
      {two, fail(ErrorCode::RateLimited), "API_UPSTREAM_SATURATED", true},
      {two, fail(ErrorCode::NetworkUnreachable), "NETWORK_UNREACHABLE", true},
      {two, fail(ErrorCode::AuthFailed), "API_KEY_INVALID", true},
      {two, fail(ErrorCode::ApiKeyInvalid), "API_KEY_INVALID", true},
      {two, fail(ErrorCode::GroupUnavailable), "API_KEY_GROUP_OR_MODEL_UNAVAILABLE", true},
      {two, fail(ErrorCode::GroupOrModelUnavailable), "API_KEY_GROUP_OR_MODEL_UNAVAILABLE", true},
      {two, fail(ErrorCode::Internal), "API_ERROR", true},
      {fail(ErrorCode::ApiKeyInvalid), kovra_core::ok(), "API_KEY_INVALID", false},
  };
  for (const Case& c : cases) {
    dg::LineOutcome o{c.models, c.responses};
    // The last argument is the key to mask. It is empty here because the errors carry no key and
    // only the category and the flags are compared.
    const auto d = dg::line_diagnostic({"l", "Line", "https://x", 1, std::nullopt}, "https://x", o, "");
    EXPECT_EQ(d.category, c.category) << c.category;
    EXPECT_EQ(d.models_ok, c.models_ok) << c.category;
    EXPECT_EQ(d.responses_ok, c.responses.ok()) << c.category;
  }
  dg::LineOutcome empty{std::vector<std::string>{}, kovra_core::ok()};
  auto d = dg::line_diagnostic({"l", "L", "", 1, std::nullopt}, "b", empty, "");
  // The request worked, so there is no error text to show; the detail has to say why models_ok is
  // false.
  EXPECT_EQ(d.models_detail, "empty model list");
  EXPECT_EQ(d.responses_detail, "OK");
  dg::LineOutcome fine{two, kovra_core::ok()};
  // The detail carries the size of the list, here the two entries "a" and "b".
  EXPECT_EQ(dg::line_diagnostic({"l", "L", "", 1, std::nullopt}, "b", fine, "").models_detail, "OK (2 models)");
}

// One flag sets both checks and the category, so a row either passes entirely or fails entirely.
// The display name "n" differs from the configured names, which shows later where a recommendation
// takes its name from.
dg::CodexApiLineDiagnostic row(std::string id, std::string base, bool pass) {
  return {std::move(id), "n", std::move(base), pass, pass, "", "", pass ? "OK" : "API_ERROR"};
}

TEST(FinalReport, RecommendationTable) {
  // Line A is configured with "/v1/" at its end while the rows hold bare addresses, so the
  // configured form must not leak into the result unnormalised.
  const std::vector<kovra_core::site::LineConfig> configured = {
      {"a", "Line A", "https://a.example/v1/", 1, std::nullopt},
      {"b", "Line B", "https://b.example", 1, std::nullopt},
      {"c", "Line C", "https://c.example", 1, std::nullopt},
  };
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::vector<dg::CodexApiLineDiagnostic> rows;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"no current: first passing", std::nullopt,
       {row("a", "https://a.example", false), row("b", "https://b.example", true), row("c", "https://c.example", true)},
       "b"},
      {"the passing current line is passed over", std::string("https://b.example/v1/"),
       {row("b", "https://b.example", true), row("c", "https://c.example", true)}, "c"},
      {"only the current line passes", std::string("https://b.example"),
       {row("b", "https://b.example", true), row("c", "https://c.example", false)}, std::nullopt},
      {"only the applied line passes", std::nullopt,
       {row("applied", "https://z.example", true), row("a", "https://a.example", false)}, std::nullopt},
      {"a line no longer configured", std::nullopt,
       {row("gone", "https://g.example", true), row("a", "https://a.example", true)}, "a"},
  };
  for (const Case& c : cases) {
    auto r = dg::choose_recommended_line(c.current, c.rows, configured);
    // A fatal check, because the lines below dereference both optionals. An expected empty result
    // has then been confirmed and the loop moves on.
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->line_id, *c.expected) << c.name;
    EXPECT_EQ(r->reason, dg::kRecommendationReason);
  }
  auto a = dg::choose_recommended_line(std::nullopt, {row("a", "https://a.example", true)}, configured);
  // The name is the configured "Line A", not the row's "n".
  EXPECT_EQ(a->display_name, "Line A");
  EXPECT_EQ(a->base_url, "https://a.example");
}

TEST(FinalReport, ReportMatchesLineForLine) {
  // Without a recognisable pattern, this key disappears from the report only if the renderer
  // compares with the key it is given. It is placed in Line B's display name to show that names
  // are masked too.
  const std::string key = "relaykey-unpatterned-42";
  dg::FinalDiagnostics d;
  d.ok = false;
  d.codex.installed = true;
  d.codex.path = "/Applications/Codex.app";
  d.codex.version = "1.0.3";
  d.config.model_provider = "kovrani";
  d.model = "gpt-5";
  d.current_base_url = "https://a.example";
  d.lines = {
      {"a", "Line A", "https://a.example", false, false, "HTTP 401: denied", "HTTP 401: denied", "API_KEY_INVALID"},
      {"b", "Line B relaykey-unpatterned-42", "https://b.example", true, true, "OK (3 models)", "OK", "OK"},
  };
  d.recommendation = dg::RecommendedCodexLine{"b", "Line B", "https://b.example", std::string(dg::kRecommendationReason)};
  // The text is compared whole, so wording, order and the lack of a final newline are all fixed.
  // The key line reads "missing" because has_api_key is left unset.
  EXPECT_EQ(dg::render_final_report(d, key),
            "Codex Final Diagnostics\n"
            "Overall: CHECK_NEEDED\n"
            "Codex App: /Applications/Codex.app 1.0.3\n"
            "Current base URL: https://a.example\n"
            "Model: gpt-5\n"
            "Config provider: kovrani\n"
            "Auth API key: missing\n"
            "\n"
            "[API lines]\n"
            "Line A (https://a.example): API_KEY_INVALID; models=HTTP 401: denied; responses=HTTP 401: denied\n"
            "Line B [REDACTED] (https://b.example): OK; models=OK (3 models); responses=OK\n"
            "Recommendation: Line B (https://b.example) - configured Codex API line passed both /models and /responses checks\n"
            "Recommended retry applied: false");

  // No lines, nothing detected, the app absent on this platform.
  dg::FinalDiagnostics empty;
  empty.ok = true;
  empty.auth.has_api_key = true;
  empty.recommended_retry_applied = true;
  empty.codex.installed = false;
  // Empty values are not all shown alike. The address, provider, lines and recommendation become
  // "-", the model stays blank after its colon, and the app line is a dash for the path, a space
  // and an empty version.
  EXPECT_EQ(dg::render_final_report(empty, ""),
            "Codex Final Diagnostics\nOverall: OK\nCodex App: - \nCurrent base URL: -\nModel: \n"
            "Config provider: -\nAuth API key: present\n\n[API lines]\n-\nRecommendation: -\n"
            "Recommended retry applied: true");
  // On a platform without the app, "not applicable" takes the place of both path and version.
  empty.codex = dg::desktop_app_not_applicable();
  EXPECT_NE(dg::render_final_report(empty, "").find("\nCodex App: not applicable\n"), std::string::npos);

  // A key the pattern takes only up to its dot leaves no tail in the report.
  const std::string dotted = "sk-abcdefgh.tail-9Zq";
  empty.model = dotted;
  const std::string report = dg::render_final_report(empty, dotted);
  // The key is put in the model field, so the masking must reach values that are not error
  // details.
  EXPECT_NE(report.find("\nModel: [REDACTED]\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("tail-9Zq"), std::string::npos) << report;
}

// Comparing vectors fixes the order of the keys as well as their names; an object type that sorted
// its keys would put "auth" first and fail here.
TEST(FinalReport, JsonKeysInOrder) {
  dg::FinalDiagnostics d;
  d.lines.push_back(row("a", "https://a", true));
  auto j = d.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "codex", "config", "auth", "model", "current_base_url", "lines",
                                            "recommendation", "report", "recommended_retry_applied"}));
  // A value that is not set is written as null, and its key stays in the object.
  EXPECT_EQ(j["current_base_url"], nullptr);
  EXPECT_EQ(j["recommendation"], nullptr);
  keys.clear();
  for (auto it = j["lines"][0].begin(); it != j["lines"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"line_id", "display_name", "base_url", "models_ok", "responses_ok",
                                            "models_detail", "responses_detail", "category"}));
}

}  // namespace
