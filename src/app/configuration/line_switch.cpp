#include "app/configuration/line_switch.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "app/community_clients.h"
#include "app/configuration/local_providers/binding_store.h"
#include "app/configuration/local_providers/community.h"
#include "app/configuration/plan.h"
#include "app/configuration/recovery.h"
#include "lines/lines.h"

namespace kovra_app::configuration {

using kovra_core::ErrorCode;
using kovra_core::settings::AgentState;
namespace lp = local_providers;

namespace {

constexpr std::string_view kUnknownLine = "未知线路";
constexpr std::string_view kLocalProviderSource = "local_provider";

// The tool identifier of a settings key.
std::string tool_of(const std::string& key) {
  return key == "claude_code" ? std::string("claude") : key;
}

// Connected, and not bound to a local provider: those never follow a
// platform line.
bool in_scope(const AgentState& state) {
  if (!state.connected) return false;
  return !(state.applied_binding &&
           state.applied_binding->credential_ref.source == kLocalProviderSource);
}

// The tools in scope, split into those the switch moves and those it cannot
// (an identifier it has no writer for, or an additional client without its
// fingerprint service here): one such tool must not hold back the others.
// `skipped` also names the connected tools that use a saved provider of
// their own, which a line switch leaves as they are: whoever switches must
// learn which tools still use the old line.
struct Scope {
  std::map<std::string, AgentState> moved;
  std::vector<std::string> skipped;
};

void name_once(std::vector<std::string>& names, const std::string& tool) {
  if (std::find(names.begin(), names.end(), tool) == names.end()) names.push_back(tool);
}

Scope scope_tools(const LineSwitchContext& ctx) {
  Scope out;
  std::map<std::string, kovra_core::settings::LocalProvider> providers;
  {
    auto settings = ctx.app->settings.read();
    for (const auto& [key, state] : settings->agents) {
      if (!state.connected) continue;
      const std::string tool = tool_of(key);
      if (!in_scope(state)) {
        name_once(out.skipped, tool);
        continue;
      }
      const bool movable = is_additional_client(tool) ? static_cast<bool>(ctx.client_fingerprint)
                                                      : validate_agent(tool).ok();
      if (movable) {
        out.moved.emplace(key, state);
      } else {
        name_once(out.skipped, tool);
      }
    }
    providers = settings->local_providers;
  }
  // Gemini CLI and OpenCode keep their provider bindings in the binding
  // library, the community clients in their own files. A store that cannot
  // be read names nothing: it must not stop the switch of the others.
  std::set<std::string> bound;
  if (auto library = lp::clients::Library::native(); library.ok()) {
    if (auto store = library->load(); store.ok()) {
      for (const auto& [client, binding] : store->clients) bound.insert(client);
    }
  }
  for (const auto& [id, provider] : providers) {
    if (!community_clients::supports(provider.agent) || bound.contains(provider.agent)) continue;
    auto uses = lp::community::uses(*ctx.app->vault, provider.agent, id);
    if (uses.ok() && *uses) bound.insert(provider.agent);
  }
  for (const std::string& client : bound) {
    const bool moved = std::any_of(out.moved.begin(), out.moved.end(),
                                   [&](const auto& entry) { return tool_of(entry.first) == client; });
    if (!moved) name_once(out.skipped, client);
  }
  return out;
}

Result<kovra_core::site::LineConfig> find_line(state::App& app, const std::string& line_id) {
  auto site = app.site.read();
  for (const auto& line : site->lines) {
    if (line.id == line_id) return line;
  }
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(kUnknownLine));
}

// Records the line the tools now use: the settings, then "lines.json".
// Returns the line that was active before.
Result<std::optional<std::string>> record_line(state::App& app,
                                               const kovra_core::site::LineConfig& line) {
  KOVRA_TRY(app.update_settings([&](kovra_core::settings::Settings& s) {
    s.relay_base_url = line.base_url;
    s.pinned_line = line.id;
  }));
  return kovra_lines::set_active_line(line.id);
}

std::set<std::string> binding_handles(const kovra_core::settings::Settings& settings) {
  std::set<std::string> out;
  for (const auto& [key, state] : settings.agents) {
    if (state.applied_binding && !state.applied_binding->vault_handle.empty()) {
      out.insert(state.applied_binding->vault_handle);
    }
  }
  return out;
}

// The tools moved, but their line could not be recorded: the switch is
// undone as a whole, so that the record and the files agree again and the
// error the switch reports is true. The settings held in memory go back with
// the file; the keys stored for the bindings the switch made go once nothing
// names them. What cannot be put back now stays marked, and the next start
// puts it back; `error` then says what is left.
void undo_switch(state::App& app, LineSwitchStep& step, const kovra_core::settings::Settings& before,
                 KovraError& error) {
  const Result<bool> undone = step.roll_back();
  std::set<std::string> made;
  {
    auto held = app.settings.write();
    made = binding_handles(*held);
    *held = before;
  }
  if (!undone.ok()) {
    error.set("restore_error", Json(undone.error().message()));
    return;
  }
  if (!*undone) return;
  const std::set<std::string> kept = binding_handles(before);
  for (const std::string& handle : made) {
    if (!kept.contains(handle)) (void)app.vault->remove(handle);
  }
}

// The result of a tool whose re-apply was refused.
ConfigTargetResult refused(const std::string& tool, KovraError error) {
  ConfigTargetResult r;
  r.agent = tool;
  r.status = "failed";
  // A client's step that could not take back its writes left them in place
  // for the next start to put back.
  if (error.param("restore_error")) {
    r.configuration_written = true;
    r.rollback = "failed";
  }
  r.error = std::move(error);
  return r;
}

}  // namespace

bool is_additional_client(std::string_view tool) {
  return tool == "gemini" || tool == "antigravity" || tool == "workbuddy" ||
         tool == "claude_desktop";
}

Result<LineSwitchPreview> line_switch_preview_locked(const LineSwitchContext& ctx,
                                                     const std::string& line_id) {
  state::App& app = *ctx.app;
  const auto desktop = KOVRA_TRY(app.current_desktop_config());
  const auto version = desktop.version();
  const auto line = KOVRA_TRY(find_line(app, line_id));
  Scope scope = scope_tools(ctx);
  const std::map<std::string, AgentState>& tools = scope.moved;

  std::map<std::string, std::optional<std::string>> files;
  std::vector<LineSwitchTarget> targets;
  for (const auto& [key, state] : tools) {
    const std::string tool = tool_of(key);
    if (is_additional_client(tool)) {
      files["additional-client:" + tool] = KOVRA_TRY(ctx.client_fingerprint(tool));
    } else {
      for (const auto& path : target_paths(tool)) {
        files[path.string()] = KOVRA_TRY(fingerprint(path));
      }
    }
    LineSwitchTarget target;
    target.agent = tool;
    target.model = state.model;
    if (state.applied_binding) {
      target.credential_ref = state.applied_binding->credential_ref;
      target.relay_base_url = state.applied_binding->relay_base_url;
    }
    targets.push_back(std::move(target));
  }

  LineSwitchPreview preview;
  preview.desktop_config = version;
  preview.line_id = line.id;
  preview.relay_base_url = line.base_url;
  preview.scope_fingerprint =
      KOVRA_TRY(scope_fingerprint(line.id, line.base_url, tools, files, version));
  preview.targets = std::move(targets);
  preview.skipped = std::move(scope.skipped);
  return preview;
}

Result<LineSwitchPreview> preview_line_switch(const LineSwitchContext& ctx,
                                              const std::string& line_id) {
  auto held = ctx.app->config_lock.lock();
  KOVRA_TRY(ctx.app->refresh_desktop_config_locked(false));
  return line_switch_preview_locked(ctx, line_id);
}

Result<ConfigApplyResult> switch_line(const LineSwitchContext& ctx, const std::string& line_id,
                                      const std::string& expected_scope) {
  state::App& app = *ctx.app;
  // Before the lock: a probe run must not keep measuring the old line while
  // the switch waits.
  if (app.line_probes) app.line_probes->cancel_active();
  auto held = app.config_lock.lock();
  KOVRA_TRY(app.refresh_desktop_config_locked(false));
  const LineSwitchPreview preview = KOVRA_TRY(line_switch_preview_locked(ctx, line_id));
  KOVRA_TRY(ensure_confirmed_scope(expected_scope, preview.scope_fingerprint));
  const auto line = KOVRA_TRY(find_line(app, line_id));

  const Scope scope = scope_tools(ctx);
  std::vector<std::string> tools;
  for (const auto& [key, state] : scope.moved) tools.push_back(tool_of(key));

  // The tools move together with the recorded line: a crash in between is
  // rolled back at the next start, and a record that cannot be written
  // rolls the switch back at once, the additional clients' records of their
  // originals with their files, so that no tool is left on the other line.
  const kovra_core::settings::Settings before = *app.settings.read();
  LineSwitchStep step = KOVRA_TRY(LineSwitchStep::begin(tools, *app.vault));

  ConfigApplyResult out;
  out.skipped = scope.skipped;
  bool all_success = true;
  for (const std::string& tool : tools) {
    Result<ConfigTargetResult> r = reapply_tool_locked(*ctx.engine, tool, line.id);
    ConfigTargetResult result = r.ok() ? std::move(r).value() : refused(tool, std::move(r).error());
    all_success = all_success && result.status == "success";
    out.targets.push_back(std::move(result));
  }
  out.operation_id = operation_id();
  out.default_updated = false;
  if (!all_success) {
    // The result says which tool moved and which did not.
    step.end();
    return out;
  }

  Result<std::optional<std::string>> recorded = record_line(app, line);
  if (!recorded.ok()) {
    KovraError error = std::move(recorded).error();
    undo_switch(app, step, before, error);
    return error;
  }
  step.end();
  app.emit(LineSwitched{*recorded, line.id, tools, scope.skipped});
  return out;
}

}  // namespace kovra_app::configuration
