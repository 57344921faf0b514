/*
 * Tests relay lines with the tool's key and judges whether the Codex set-up works as a whole. A
 * run copies the settings and site, inspects the configuration and credentials on disk, tests the
 * lines, and then derives the recommendation, verdict and report in that order. The retry path
 * first checks that the binding and the recommended line are still the ones the caller confirmed.
 * Only then does it reapply the tool on that line and run everything again. That whole sequence
 * needs the configuration lock, which the outer function takes and the _locked form expects to be
 * held.
 */
#include "app/configuration/diagnostics/final_run.h"

#include <algorithm>

#include "app/accounts/credentials.h"
#include "core/net/url.h"
#include "core/text.h"

namespace kovra_app::diagnostics {

using kovra_core::ErrorCode;
using kovra_core::SecretString;
using kovra_core::settings::AppliedBinding;
using kovra_core::settings::Settings;
using kovra_core::site::LineConfig;

namespace {

KovraError ambiguous(std::string message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::move(message));
}

// None covers both a missing codex entry and an entry without an applied binding. diagnostics_key
// has to tell these apart, so it looks the entry up itself.
std::optional<AppliedBinding> codex_binding(const Settings& s) {
  auto it = s.agents.find("codex");
  if (it == s.agents.end()) return std::nullopt;
  return it->second.applied_binding;
}

LineOutcome test_line(state::App& app, const std::string& base, std::string_view key,
                      std::string_view model) {
  // This check comes before any client exists, so a refused address gets no request at all. Both
  // tests then report the same refusal, and the line shows as failed instead of ending the run.
  if (!key_may_travel_to(base)) {
    const KovraError refused(ErrorCode::ApiError,
                             "refused: the line is neither https nor loopback, the key was not sent");
    return {refused, refused};
  }
  const kovra_api::client::ApiClient client = app.api.read()->with_relay_base(base);
  // The ok value only fills the field until the second test replaces it. That test runs even when
  // the model listing failed, so each line reports on both.
  LineOutcome out{client.relay_models(key), kovra_core::ok()};
  out.responses = client.relay_smoke(key, model);
  return out;
}

// Passes only if the address in use was itself tested and passed both tests. The configuration
// must also name the expected provider without a reported problem, the desktop app requirement
// must be met, and a credential must exist. Another line that works does not help.
bool verdict(const FinalDiagnostics& d, std::string_view provider_id) {
  if (!d.current_base_url) return false;
  auto current = std::find_if(d.lines.begin(), d.lines.end(),
                              [&](const auto& l) { return l.base_url == *d.current_base_url; });
  if (current == d.lines.end() || !current->models_ok || !current->responses_ok) return false;
  const auto& c = d.config;
  // The comparison is between optionals, so a configuration without a model provider is unequal
  // and fails.
  if (!c.exists || c.parse_error || c.model_provider != std::optional<std::string>(provider_id) ||
      c.credential_missing || c.chatgpt_leak_risk) {
    return false;
  }
  if (!desktop_app_satisfied(d.codex)) return false;
  return d.auth.has_api_key || c.provider_has_bearer;
}

// A binding of the access page to one of the current account's platform
// providers: its key is one of the account's and may go to the site's lines.
bool platform_provider_binding(const Settings& s, const AppliedBinding& binding) {
  if (binding.credential_ref.source != "local_provider" || !binding.credential_ref.local_handle) return false;
  auto it = s.local_providers.find(*binding.credential_ref.local_handle);
  // An empty issuer in the settings is rejected first; otherwise it would equal an empty issuer
  // stored with the provider.
  return it != s.local_providers.end() && it->second.platform && !s.issuer.empty() &&
         it->second.platform->issuer == s.issuer;
}

// The Codex provider section the applied binding wrote: the access page's
// own for its providers, else the site's.
Result<std::string> applied_provider_id(state::App& app, const std::optional<AppliedBinding>& binding) {
  if (binding && binding->credential_ref.source == "local_provider" && binding->codex_provider_id) {
    return *binding->codex_provider_id;
  }
  return app.configured_codex_provider_id();
}

// The key of the Codex binding, else the command-line key.
Result<SecretString> diagnostics_key(state::App& app) {
  const Settings settings = *app.settings.read();
  // The command-line key serves only when there is no codex entry. An entry without a binding goes
  // on to tool_secret with an empty optional and does not fall back to that key.
  auto codex = settings.agents.find("codex");
  if (codex == settings.agents.end()) {
    auto key = app.cli_key();
    if (!key) return KovraError(ErrorCode::ApiKeyInvalid, "尚未选择密钥");
    return SecretString(std::move(*key));
  }
  const auto& binding = codex->second.applied_binding;
  // The run sends one key to every line it tests, so a saved provider's own key is turned away
  // here unless it belongs to the account's platform.
  if (binding && binding->credential_ref.source == "local_provider" &&
      !platform_provider_binding(settings, *binding)) {
    return ambiguous("本地服务商不参与平台线路诊断，请在对应客户端中测试 API。");
  }
  AccountContext ctx;
  ctx.vault = app.vault;
  return tool_secret(ctx, binding);
}

}  // namespace

// Plain http is accepted for loopback only, where the key does not leave the machine. An address
// that does not parse, or has another scheme, is refused.
bool key_may_travel_to(std::string_view base) {
  auto url = kovra_core::url::Url::parse(base);
  if (!url.ok()) return false;
  if (url->scheme() == "https") return true;
  if (url->scheme() != "http") return false;
  return kovra_core::url::is_loopback(*url);
}

Result<FinalDiagnostics> run_final_diagnostics_impl(state::App& app,
                                                    const std::optional<std::string>& requested_model,
                                                    const std::optional<std::string>& provider_id,
                                                    std::string_view key, bool check_all_lines,
                                                    const DiagnosticsOptions& options) {
  // The settings and site are copied once, so the model, binding and line list stay the same while
  // the slow network tests run.
  const Settings settings = *app.settings.read();
  const kovra_core::site::SiteConfig site = *app.site.read();
  const std::optional<AppliedBinding> binding = codex_binding(settings);
  std::string provider;
  // The same id is used to inspect the configuration and later for the verdict, so both refer to
  // one provider section.
  if (provider_id) {
    provider = *provider_id;
  } else {
    provider = KOVRA_TRY(applied_provider_id(app, binding));
  }

  FinalDiagnostics d;
  d.model = diagnostic_model(requested_model, settings, site.codex_default_model);
  d.config = KOVRA_TRY(kovra_agents::codex::inspect_config(provider, settings.relay_base_url));
  // Normalised here once, so the comparisons with line addresses below and in verdict are plain
  // string equality.
  if (d.config.provider_base_url) d.current_base_url = normalize_relay(*d.config.provider_base_url);
  d.auth = KOVRA_TRY(kovra_agents::codex::inspect_auth_json());
  // Without a detector the app counts as not applicable, which meets the desktop requirement.
  d.codex = options.detect_desktop_app ? options.detect_desktop_app() : desktop_app_not_applicable();

  std::vector<LineConfig> lines = site.lines;
  // The address in use may come from the binding without being a site line. It is then put first
  // and tested, because verdict looks for the current address among the tested lines and would
  // fail without it.
  if (check_all_lines && binding && d.current_base_url &&
      *d.current_base_url == kovra_core::text::trim_trailing_slashes(binding->relay_base_url)) {
    const bool listed = std::any_of(lines.begin(), lines.end(), [&](const LineConfig& l) {
      return normalize_relay(l.base_url) == *d.current_base_url;
    });
    if (!listed) {
      lines.insert(lines.begin(), LineConfig{std::string(kAppliedLineId), std::string(kAppliedLineName),
                                             binding->relay_base_url, 0, std::nullopt});
    }
  }
  for (const LineConfig& line : lines) {
    const std::string base = normalize_relay(line.base_url);
    // When only the current line is wanted, a missing current address means that no line is tested
    // and the verdict is false.
    if (!check_all_lines && (!d.current_base_url || base != *d.current_base_url)) continue;
    d.lines.push_back(line_diagnostic(line, base, test_line(app, base, key, d.model), key));
  }
  // The site's own list is passed, not the local one that may hold the added applied line.
  d.recommendation = choose_recommended_line(d.current_base_url, d.lines, site.lines);
  d.ok = verdict(d, provider);
  d.recommended_retry_applied = false;
  // Rendered last, because the text includes the verdict, the recommendation and the retry flag
  // set above.
  d.report = render_final_report(d, key);
  return d;
}

Result<FinalDiagnostics> run_final_diagnostics(state::App& app, const DiagnosticsOptions& options) {
  // The run receives only a view, so this owner must live until the call returns.
  SecretString key = KOVRA_TRY(diagnostics_key(app));
  return run_final_diagnostics_impl(app, std::nullopt, std::nullopt, key.view(), true, options);
}

Result<void> ensure_confirmed_binding(const std::optional<AppliedBinding>& current,
                                      const AppliedBinding& expected) {
  // Compares the whole binding, so a change in any field it compares asks for a new confirmation,
  // as does a binding that is gone.
  if (!current || *current != expected) {
    return ambiguous("工具的凭据或配置已改变，请重新检测并确认");
  }
  return kovra_core::ok();
}

Result<void> ensure_confirmed_recommendation(std::string_view recommended, std::string_view expected) {
  // The empty test matters when both ids are empty: they would be equal, yet nothing was
  // recommended.
  if (recommended.empty() || recommended != expected) {
    return ambiguous("推荐线路已改变，请重新检测并确认");
  }
  return kovra_core::ok();
}

Result<FinalDiagnostics> run_final_diagnostics_with_retry_locked(
    state::App& app, configuration::Engine& engine, const std::string& expected_line_id,
    const AppliedBinding& expected_binding, const DiagnosticsOptions& options) {
  // The refresh precedes the binding check, so the confirmed binding is compared with the settings
  // as they stand afterwards.
  KOVRA_TRY(app.refresh_desktop_config_locked(false));
  KOVRA_TRY(ensure_confirmed_binding(codex_binding(*app.settings.read()), expected_binding));
  // A saved provider's line is its own address: it moves by an edit on the
  // access page, never by a rewrite from here.
  if (expected_binding.credential_ref.source == "local_provider") {
    return ambiguous("Codex 使用接入配置中保存的服务商，请在接入配置中编辑该服务商的线路。");
  }

  FinalDiagnostics first = KOVRA_TRY(run_final_diagnostics(app, options));
  // Nothing is rewritten if the set-up already works, or if the desktop app or a credential is
  // missing, which a change of line would not cure. The caller gets the first result with the
  // retry flag still false.
  if (first.ok || !desktop_app_satisfied(first.codex) ||
      !(first.auth.has_api_key || first.config.provider_has_bearer)) {
    return first;
  }
  if (!first.recommendation) return ambiguous("当前已无可用推荐线路，请重新检测");
  const RecommendedCodexLine recommended = *first.recommendation;
  KOVRA_TRY(ensure_confirmed_recommendation(recommended.line_id, expected_line_id));

  const std::vector<LineConfig> lines = app.site.read()->lines;
  // The site is read anew after the tests, so both id and address must still match. An id that now
  // points to another address would move the tool to a line that was not tested.
  auto line = std::find_if(lines.begin(), lines.end(), [&](const LineConfig& l) {
    return l.id == recommended.line_id && normalize_relay(l.base_url) == recommended.base_url;
  });
  if (line == lines.end()) {
    return KovraError(ErrorCode::Internal, "diagnostic recommendation is not a configured line");
  }

  configuration::ConfigTargetResult moved =
      KOVRA_TRY(configuration::reapply_tool_locked(engine, "codex", line->id));
  // A call that returns normally can still carry an unsuccessful status. Its own error is passed
  // on when there is one.
  if (moved.status != "success") {
    if (moved.error) return *moved.error;
    return KovraError(ErrorCode::ApiError, "线路重试未完成");
  }

  // The key is fetched again because reapplying may have changed the saved binding it is taken
  // from.
  SecretString key = KOVRA_TRY(diagnostics_key(app));
  FinalDiagnostics second = KOVRA_TRY(
      run_final_diagnostics_impl(app, std::nullopt, std::nullopt, key.view(), true, options));
  second.recommended_retry_applied = true;
  // The run above rendered its report with the flag false, so the text must be rendered again
  // after the flag is set. The second result is returned even if its verdict is still negative.
  second.report = render_final_report(second, key.view());
  return second;
}

Result<FinalDiagnostics> run_final_diagnostics_with_retry(state::App& app, configuration::Engine& engine,
                                                          const std::string& expected_line_id,
                                                          const AppliedBinding& expected_binding,
                                                          const DiagnosticsOptions& options) {
  // Held until the return, so the checks, both test runs and the rewrite form one step for other
  // users of this lock. A caller that already holds it uses the _locked form.
  auto held = app.config_lock.lock();
  return run_final_diagnostics_with_retry_locked(app, engine, expected_line_id, expected_binding,
                                                 options);
}

}  // namespace kovra_app::diagnostics
