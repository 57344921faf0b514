// The Codex recovery centre: one health view of the local Codex set-up
// (chat history, the strict TLS and WebSocket check of its provider, the
// running Codex programs) with a one-click history repair, the restore of a
// listed backup and a safe reopen. It never changes Codex's connection or
// any trust setting.
//
// Every entry point takes the application's configuration lock once and
// holds it to the end; nothing below takes it again, so the history work
// goes to the chat-repair engine directly.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex_recovery/records.h"
#include "agents/codex_recovery/safe_launch.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "migrate/chat_repair/engine.h"
#include "migrate/chat_repair/records.h"

namespace kovra_app::state {
class App;
}

namespace kovra_app::codex_recovery {

namespace fs = std::filesystem;
using kovra_agents::codex_recovery::TlsRecoveryView;
using kovra_core::Result;
using kovra_core::json::Json;
using kovra_migrate::chat_repair::ChatRepairResult;
using kovra_migrate::chat_repair::ChatRepairView;

struct Finding {
  std::string code;
  std::string message;
  bool repairable = false;
  std::string category;  // "history", "configuration", "tls" or "runtime"

  bool operator==(const Finding&) const = default;
  Json to_json() const;
};

Finding finding(std::string_view category, std::string_view code, std::string_view message, bool repairable);

struct Verification {
  std::string name;
  std::string status;  // "passed", "skipped" or "failed"
  std::string message;

  bool operator==(const Verification&) const = default;
  Json to_json() const;
};

Verification check(std::string_view name, std::string_view status, std::string_view message);

struct Backup {
  std::string id;  // "history:<chat-repair id>" or "tls:<CA backup id>"
  fs::path path;
  std::string created_at;
  std::string status;
  bool restorable = false;

  bool operator==(const Backup&) const = default;
  Json to_json() const;
};

struct CodexRecoveryView {
  std::string scan_token;
  fs::path codex_home;
  std::string provider_origin;
  std::string status;
  std::vector<Finding> findings;
  std::vector<std::string> changes;
  std::vector<Verification> verification;
  bool restart_required = false;
  std::vector<std::string> running_processes;
  bool can_repair = false;
  std::vector<Backup> backups;
  std::string report;

  Json to_json() const;
};

// A check's view with the two views it was built from, each absent when
// that half of the check failed.
struct Inspection {
  CodexRecoveryView view;
  std::optional<ChatRepairView> history;
  std::optional<TlsRecoveryView> diagnosis;
};

struct ReopenResult {
  std::string status;  // "waiting_exit", "launched" or "not_applicable"
  std::string message;

  bool operator==(const ReopenResult&) const = default;
  Json to_json() const;
};

// What the centre takes from its neighbours. Each default is the real
// operation; tests replace the ones that would reach the network or the
// desktop.
struct Deps {
  std::function<Result<fs::path>()> discover_home = kovra_agents::codex_recovery::discover_home;
  std::function<Result<void>(const fs::path&)> require_current_home =
      kovra_agents::codex_recovery::require_current_home;
  std::function<Result<TlsRecoveryView>(const fs::path&)> diagnose = [](const fs::path& home) {
    return kovra_agents::codex_recovery::diagnose(home);
  };
  std::function<Result<ChatRepairView>(const fs::path&, std::string_view)> history_scan =
      [](const fs::path& home, std::string_view site) { return kovra_migrate::chat_repair::scan(home, site); };
  std::function<Result<ChatRepairResult>(const fs::path&, std::string_view, std::string_view,
                                         const kovra_migrate::chat_repair::HomeCheck&)>
      history_repair = kovra_migrate::chat_repair::run_with_home_check;
  std::function<Result<ChatRepairResult>(const fs::path&, std::string_view, std::string_view,
                                         const kovra_migrate::chat_repair::HomeCheck&)>
      history_restore = kovra_migrate::chat_repair::restore_with_home_check;
  std::function<Result<void>(const fs::path&, std::string_view)> restore_ca = kovra_agents::codex_recovery::restore_ca;
  std::function<Result<kovra_agents::codex_recovery::LaunchOutcome>()> launch =
      kovra_agents::codex_recovery::safe_launch;
};

// "passed" for "ok", "valid", "passed", "verified"; "skipped" for
// "skipped", "not_checked", "not_configured"; "failed" otherwise.
std::string verification_status(std::string_view state);

// The overall status of a view; `changed` and `repair_problems` are set
// only by a repair.
std::string final_status(const CodexRecoveryView& view, bool changed, bool repair_problems);

// Rebuilds `report` (pretty JSON without messages); empty when it cannot be
// written.
void update_report(CodexRecoveryView& view);

// The check of `home` for `site`: history scan and connection check run
// side by side, then the view with its token, status, sorted backups and
// report. Changes nothing on disk. The caller holds the configuration lock.
Result<Inspection> inspect(const fs::path& home, const std::string& site, const Deps& deps = {});

// The page's doors; each holds the configuration lock for its whole run.
Result<CodexRecoveryView> scan(state::App& app, const Deps& deps = {});
Result<CodexRecoveryView> run(state::App& app, const std::string& scan_token, const Deps& deps = {});
Result<CodexRecoveryView> restore(state::App& app, const std::string& backup_id, const Deps& deps = {});
Result<ReopenResult> reopen(state::App& app, const Deps& deps = {});

}  // namespace kovra_app::codex_recovery
