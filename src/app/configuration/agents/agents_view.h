// The agents page's one record: the tools and their versions (from the
// cached probe), what Codex's files say, the variables that would override
// the tools' routing, the files the system manages and whether the tools'
// files drifted from what the system wrote. Everything but the probe is read
// again on every call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex.h"
#include "agents/detection.h"
#include "agents/installer/env_conflicts.h"
#include "agents/installer/tool_check.h"
#include "app/configuration/agents/environment_cache.h"
#include "app/configuration/connection_state.h"
#include "app/configuration/recovery.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/store/settings_records.h"
#include "core/store/vault.h"

namespace kovra_app::state {
class App;
}

namespace kovra_app::agents {

inline constexpr std::string_view kNodeDownloadPage = "https://nodejs.org/en/download";

struct AgentsView {
  kovra_agents::Detection codex;
  std::optional<kovra_agents::Detection> codex_desktop;
  // Whether a Codex desktop app exists for this system at all; pages decide
  // on this, never on a message.
  bool codex_desktop_applicable = false;
  bool codex_home_usable = true;
  std::string node_download_page;
  kovra_agents::install::ToolCheck node;
  kovra_agents::install::ToolCheck npm;
  kovra_agents::Detection claude;
  kovra_agents::codex::ConfigState codex_config;
  kovra_agents::codex::AuthJsonState codex_auth;
  std::vector<kovra_agents::env_conflicts::Conflict> env_conflicts;
  std::vector<std::string> managed;
  bool drifted = false;
  connection_state::ConfigurationDrift configuration_drift;
  // Files that start-up left as they were after an interrupted write.
  std::vector<configuration::KeptAfterInterruption> kept_after_interrupted_writes;
  // Connections a crash cut short whose record is lost, as the files tell
  // them: a write start-up could not roll back, while the tool has no saved
  // state and its file still runs on this system's provider with a key.
  struct CutShort {
    std::string tool;                     // "codex"
    std::string path;                     // the file that carries the connection
    std::string point;                    // the folder the interrupted write left
    std::optional<std::string> base_url;  // where the file sends the tool
    bool recorded = false;                // the manifest records the file: a disconnect can undo it
  };
  std::vector<CutShort> cut_short;
};

// "codex", "codex_desktop" (left out when absent), "codex_desktop_applicable",
// "codex_home_usable", "node_download_page", "node", "npm", "claude",
// "codex_config", "codex_auth", "env_conflicts", "managed", "drifted",
// "configuration_drift", "kept_after_interrupted_writes" (a list of {"tool",
// "folder", "files", "copies", "message"}), "cut_short" (a list of {"tool",
// "path", "point", "base_url", "recorded"}).
kovra_core::json::Json to_json(const AgentsView& view);

// The four pooled tool probes and the desktop detection. A pooled probe
// that throws: INTERNAL "环境检测未完成：<what>".
Result<EnvironmentView> probe_environment();

// The part read on every call, on the calling thread: manifest, drift of
// both tools (a failing test counts as drifted), the Codex home check,
// Codex's files judged against `provider_id` and `relay_base_url`, the
// conflicting variables. `also_managed` names files under management that
// the manifest does not record (those of the connection modes).
Result<AgentsView> inspect(const EnvironmentView& environment,
                           const std::map<std::string, kovra_core::settings::AgentState>& agents,
                           const kovra_core::vault::Vault& vault, std::string_view provider_id,
                           std::string_view relay_base_url,
                           const std::vector<std::string>& also_managed = {});

// The page's view: the cached probe (re-probed when forced), then the
// inspection on the blocking pool (a failure there: INTERNAL
// "配置检测未完成：<what>").
Result<AgentsView> view_with_refresh(state::App& app, bool force_refresh);

// view_with_refresh over an explicit cache and probe (tests).
Result<AgentsView> view_with_cache(state::App& app, bool force_refresh, EnvironmentCache& cache,
                                   const EnvironmentCache::Probe& probe);

}  // namespace kovra_app::agents
