#include "app/configuration/agents/agents_view.h"

#include <algorithm>
#include <exception>

#include "agents/codex_desktop.h"
#include "agents/manifest.h"
#include "app/configuration/agents/blocking.h"
#include "app/configuration/plan.h"
#include "app/configuration/point_marks.h"
#include "app/configuration/local_providers/modes.h"
#include "app/state.h"
#include "core/paths.h"
#include "core/runtime/runtime.h"

namespace kovra_app::agents {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
namespace json = kovra_core::json;
namespace rt = kovra_core::runtime;

json::Json to_json(const AgentsView& v) {
  json::Json out = json::Json::object();
  out["codex"] = kovra_agents::to_json(v.codex);
  if (v.codex_desktop) out["codex_desktop"] = kovra_agents::to_json(*v.codex_desktop);
  out["codex_desktop_applicable"] = v.codex_desktop_applicable;
  out["codex_home_usable"] = v.codex_home_usable;
  out["node_download_page"] = v.node_download_page;
  out["node"] = kovra_agents::install::to_json(v.node);
  out["npm"] = kovra_agents::install::to_json(v.npm);
  out["claude"] = kovra_agents::to_json(v.claude);
  out["codex_config"] = json::write(v.codex_config);
  out["codex_auth"] = json::write(v.codex_auth);
  json::Json conflicts = json::Json::array();
  for (const auto& c : v.env_conflicts) conflicts.push_back(kovra_agents::env_conflicts::to_json(c));
  out["env_conflicts"] = std::move(conflicts);
  out["managed"] = v.managed;
  out["drifted"] = v.drifted;
  out["configuration_drift"] = json::write(v.configuration_drift);
  json::Json kept = json::Json::array();
  for (const auto& k : v.kept_after_interrupted_writes) {
    json::Json item = json::Json::object();
    item["tool"] = k.tool;
    item["folder"] = k.folder.string();
    item["files"] = k.files;
    item["copies"] = k.copies;
    item["message"] = k.message;
    kept.push_back(std::move(item));
  }
  out["kept_after_interrupted_writes"] = std::move(kept);
  json::Json cut = json::Json::array();
  for (const auto& c : v.cut_short) {
    json::Json item = json::Json::object();
    item["tool"] = c.tool;
    item["path"] = c.path;
    item["point"] = c.point;
    item["base_url"] = c.base_url ? json::Json(*c.base_url) : json::Json(nullptr);
    item["recorded"] = c.recorded;
    cut.push_back(std::move(item));
  }
  out["cut_short"] = std::move(cut);
  return out;
}

Result<EnvironmentView> probe_environment() {
  rt::Runtime& runtime = rt::Runtime::global();
  auto codex = runtime.run_blocking([] { return kovra_agents::codex::detect(); });
  auto node = runtime.run_blocking([] { return kovra_agents::install::check_nodejs(); });
  auto npm = runtime.run_blocking([] { return kovra_agents::install::check_npm(); });
  auto claude = runtime.run_blocking([] { return kovra_agents::claude::detect(); });
  const kovra_agents::Detection desktop = kovra_agents::codex_desktop::detect();
  constexpr std::string_view prefix = "环境检测未完成：";
  // Every task ends before any result is looked at.
  Result<kovra_agents::Detection> codex_r = joined(codex, prefix);
  Result<kovra_agents::install::ToolCheck> node_r = joined(node, prefix);
  Result<kovra_agents::install::ToolCheck> npm_r = joined(npm, prefix);
  Result<kovra_agents::Detection> claude_r = joined(claude, prefix);
  if (!codex_r.ok()) return std::move(codex_r).error();
  if (!node_r.ok()) return std::move(node_r).error();
  if (!npm_r.ok()) return std::move(npm_r).error();
  if (!claude_r.ok()) return std::move(claude_r).error();
  return EnvironmentView{*codex_r, *claude_r, desktop, *node_r, *npm_r};
}

Result<AgentsView> inspect(const EnvironmentView& environment,
                           const std::map<std::string, kovra_core::settings::AgentState>& agents,
                           const kovra_core::vault::Vault& vault, std::string_view provider_id,
                           std::string_view relay_base_url, const std::vector<std::string>& also_managed) {
  const kovra_agents::manifest::Manifest manifest =
      KOVRA_TRY(kovra_agents::manifest::Manifest::load());
  auto state_of = [&](const char* key) -> std::optional<kovra_core::settings::AgentState> {
    const auto it = agents.find(key);
    if (it == agents.end()) return std::nullopt;
    return it->second;
  };
  auto drift = [&](const char* tool, const char* key) {
    const Result<bool> changed = connection_state::changed_for(tool, state_of(key), manifest, vault);
    return !changed.ok() || *changed;
  };
  AgentsView view;
  view.configuration_drift.codex = drift("codex", "codex");
  view.configuration_drift.claude = drift("claude", "claude_code");
  view.codex_home_usable = kovra_agents::install::ensure_codex_home_usable().ok();
  view.node_download_page = std::string(kNodeDownloadPage);
  // A Codex home that is not a folder holds no files: they are reported as
  // missing rather than failing the view on the read error.
  if (view.codex_home_usable) {
    view.codex_config = KOVRA_TRY(kovra_agents::codex::inspect_config(provider_id, relay_base_url));
    view.codex_auth = KOVRA_TRY(kovra_agents::codex::inspect_auth_json());
  }
  view.env_conflicts = kovra_agents::env_conflicts::scan();
  for (const auto& [id, file] : manifest.files) {
    // A copy kept for a later restore is no file under management.
    if (id != kovra_agents::manifest::kCodexConfigOriginal) view.managed.push_back(file.path);
  }
  for (const auto& path : also_managed) {
    if (std::find(view.managed.begin(), view.managed.end(), path) == view.managed.end()) {
      view.managed.push_back(path);
    }
  }
  view.drifted = view.configuration_drift.codex || view.configuration_drift.claude;
  view.kept_after_interrupted_writes = configuration::kept_after_interrupted_writes();
  // Codex's file after a connection a crash cut short, its record lost: the
  // pages tell the connection the file holds, not the record's absence.
  const auto codex_state = state_of("codex");
  const bool recorded_state = codex_state && codex_state->connected;
  if (!recorded_state && view.codex_config.model_provider == provider_id && view.codex_config.provider_has_bearer) {
    for (const configuration::KeptPoint& point : configuration::kept_points()) {
      if (point.tool != "codex") continue;
      const std::string path = kovra_core::paths::codex_config_path().string();
      view.cut_short.push_back({"codex", path, point.folder.string(), view.codex_config.provider_base_url,
                                manifest.files.contains(std::string(kovra_agents::manifest::kCodexConfig))});
      if (std::find(view.managed.begin(), view.managed.end(), path) == view.managed.end()) {
        view.managed.push_back(path);
      }
      break;
    }
  }
  view.codex = environment.codex;
  view.codex_desktop = environment.codex_desktop;
  view.codex_desktop_applicable = kovra_agents::codex_desktop::applicable();
  view.node = environment.node;
  view.npm = environment.npm;
  view.claude = environment.claude;
  return view;
}

Result<AgentsView> view_with_cache(state::App& app, bool force_refresh, EnvironmentCache& cache,
                                   const EnvironmentCache::Probe& probe) {
  const kovra_core::settings::Settings settings = *app.settings.read();
  std::optional<kovra_core::settings::AppliedBinding> binding;
  if (const auto it = settings.agents.find("codex"); it != settings.agents.end())
    binding = it->second.applied_binding;
  // A Codex connected on the access page runs on the provider section that
  // connection wrote, not on the site's.
  const std::string provider_id =
      binding && binding->credential_ref.source == "local_provider" && binding->codex_provider_id
          ? *binding->codex_provider_id
          : KOVRA_TRY(app.configured_codex_provider_id());
  const std::string relay = binding ? binding->relay_base_url : settings.relay_base_url;
  // The files a connection mode (the access page's switch or route) wrote
  // are under management as well as those the manifest records.
  std::vector<std::string> mode_files;
  for (const auto& [client, mode] : settings.connection_modes) {
    if (mode.members.empty()) continue;
    for (const auto& path : configuration::target_paths(client)) mode_files.push_back(path.string());
  }
  const std::shared_ptr<kovra_core::vault::Vault> vault = app.vault;

  const EnvironmentView environment =
      KOVRA_TRY(cache.get_or_probe(environment_identity(), force_refresh, probe));
  auto task = rt::Runtime::global().run_blocking([&] {
    return inspect(environment, settings.agents, *vault, provider_id, relay, mode_files);
  });
  Result<Result<AgentsView>> done = joined(task, "配置检测未完成：");
  if (!done.ok()) return std::move(done).error();
  AgentsView view = KOVRA_TRY(std::move(*done));
  // The files a connection mode rewrote are under management as much as the
  // ones the manifest records.
  for (const auto& [client, mode] : settings.connection_modes) {
    for (const std::filesystem::path& path :
         kovra_app::configuration::local_providers::modes::mode_paths(client)) {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) continue;
      if (std::find(view.managed.begin(), view.managed.end(), path.string()) == view.managed.end()) {
        view.managed.push_back(path.string());
      }
    }
  }
  return view;
}

Result<AgentsView> view_with_refresh(state::App& app, bool force_refresh) {
  return view_with_cache(app, force_refresh, environment_cache(), probe_environment);
}

}  // namespace kovra_app::agents
