/*
 * Turns one connect request into a single-target configuration run and condenses the outcome for
 * the page. connect resolves the credential, copies the settings, has connect_run_request merge
 * both with the request, runs the engine and hands the result to connect_result; the first error
 * on that path is returned and ends it. The merging and condensing steps take plain values and
 * touch no application state, so they can be exercised without an engine. The field tables at the
 * top drive the JSON form of the request and the reply.
 */
#include "app/configuration/agents/connect.h"

#include "app/accounts/credentials.h"
#include "app/configuration/app_engine.h"
#include "app/configuration/engine.h"
#include "app/state.h"

namespace kovra_core::json {

using kovra_app::agents::ConnectRequest;
using kovra_app::agents::ConnectResult;

namespace {

// The optional members stay unset when the key is absent, which lets connect_run_request tell "not
// given" from an explicit false; skip_smoke has no such third state and reads as false.
const auto& request_fields() {
  static const auto table = std::make_tuple(
      fields::required("agent", &ConnectRequest::agent),
      fields::optional("model", &ConnectRequest::model),
      fields::optional("full_access", &ConnectRequest::full_access),
      fields::optional("claude_models", &ConnectRequest::claude_models),
      fields::defaulted("skip_smoke", &ConnectRequest::skip_smoke, false));
  return table;
}

const auto& result_fields() {
  static const auto table = std::make_tuple(
      fields::required("diff_before", &ConnectResult::diff_before),
      fields::required("diff_after", &ConnectResult::diff_after),
      fields::required("notes", &ConnectResult::notes),
      fields::required("smoke_ok", &ConnectResult::smoke_ok),
      fields::optional("diagnostics_report", &ConnectResult::diagnostics_report),
      fields::required("recommended_retry_applied", &ConnectResult::recommended_retry_applied));
  return table;
}

}  // namespace

KOVRA_DEFINE_TABLE_CODEC(ConnectRequest, "ConnectRequest", request_fields)
KOVRA_DEFINE_TABLE_CODEC(ConnectResult, "ConnectResult", result_fields)

}  // namespace kovra_core::json

namespace kovra_app::agents {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
namespace cfg = kovra_app::configuration;

cfg::ConfigRunRequest connect_run_request(const kovra_core::settings::Settings& settings,
                                          const kovra_core::settings::CredentialRef& credential,
                                          const ConnectRequest& request) {
  // An explicit value in the request wins, even when it is false: with a saved true and a
  // requested false the run gets false. The saved entry is looked up under the engine's settings
  // key, not under the raw agent name.
  bool full_access = false;
  if (request.full_access) {
    full_access = *request.full_access;
  } else if (const auto it = settings.agents.find(cfg::settings_key(request.agent));
             it != settings.agents.end()) {
    full_access = it->second.full_access;
  }
  cfg::ConfigRunRequest run;
  run.credential_ref = credential;
  // One target only, which is why connect_result may judge the run by its first target.
  run.target_tools = {request.agent};
  run.model = request.model;
  run.preferred_model = settings.selection_model;
  run.relay_line_id = settings.pinned_line;
  run.claude_models = request.claude_models;
  run.codex_cli_only = false;
  run.make_default = false;
  run.full_access = full_access;
  return run;
}

Result<ConnectResult> connect_result(const cfg::ConfigRunResult& result) {
  // This has to come before front(), which is undefined on an empty vector.
  if (result.result.targets.empty()) return KovraError(ErrorCode::Internal, "配置结果缺失");
  const cfg::ConfigTargetResult& target = result.result.targets.front();
  // Every status other than "success" ends as an error; the target's own error is preferred
  // because it says more than the general text.
  if (target.status != "success") {
    if (target.error) return *target.error;
    return KovraError(ErrorCode::ApiError, "配置未完成");
  }
  ConnectResult out;
  // A flag, not a test for empty text, decides on the separator, because a file's text may itself
  // be empty. With before texts "" and "a" the result is "\na", so both sides keep the same number
  // of separators.
  bool first = true;
  for (const cfg::ConfigTargetPreview& t : result.preview.targets) {
    for (const cfg::ConfigFilePreview& f : t.files) {
      if (!first) {
        out.diff_before += '\n';
        out.diff_after += '\n';
      }
      first = false;
      out.diff_before += f.before;
      out.diff_after += f.after;
    }
  }
  out.notes.emplace_back(target.backup_id ? kBackupNote : kRestartNote);
  // A target can succeed without being verified, so a reply without an error may still carry false
  // here.
  out.smoke_ok = target.verified;
  out.diagnostics_report = target.diagnostics_report;
  out.recommended_retry_applied = false;
  return out;
}

Result<ConnectResult> connect(state::App& app, const AccountContext& account,
                              const ConnectRequest& request) {
  const kovra_core::settings::CredentialRef credential =
      KOVRA_TRY(kovra_app::default_credential_ref(account));
  // Copied out as a value, so the whole run works from one state of the settings.
  const kovra_core::settings::Settings settings = *app.settings.read();
  cfg::Engine engine = cfg::engine_for_app(app, account);
  const cfg::ConfigRunResult result =
      KOVRA_TRY(cfg::configure(engine, connect_run_request(settings, credential, request)));
  return connect_result(result);
}

}  // namespace kovra_app::agents
