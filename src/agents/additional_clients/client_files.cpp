#include "agents/additional_clients/client_files.h"

#include "agents/additional_clients/antigravity.h"
#include "agents/additional_clients/client_json.h"
#include "agents/additional_clients/gemini.h"
#include "agents/additional_clients/workbuddy.h"
#include "core/atomic.h"
#include "core/backup.h"

namespace kovra_agents::additional_clients {

using kovra_core::KovraError;
using kovra_core::json::Json;

namespace {

Result<std::string> antigravity_fingerprint() {
  KOVRA_TRY(antigravity::ensure_no_conflicts());
  const Json root = KOVRA_TRY(object(KOVRA_TRY(read(antigravity::config_path()))));
  const Json default_id = copy_at(root, {"models", "defaultModelId"});
  Json selected = nullptr;
  if (const Json* list = member_at(root, {"models", "list"}); list != nullptr && list->is_array()) {
    for (const Json& element : *list) {
      const Json* id = member(element, "modelId");
      const bool match = default_id.is_null() ? id == nullptr : (id != nullptr && *id == default_id);
      if (match) {
        selected = element;
        break;
      }
    }
  }
  Json document = Json::object();
  document["gateway"] = copy_at(root, {"gateway"});
  document["defaultModelId"] = default_id;
  document["selectedModel"] = std::move(selected);
  const std::string compact = KOVRA_TRY(kovra_core::json::to_compact(document));
  return kovra_core::backup::sha256_hex(compact);
}

Result<std::string> claude_desktop_fingerprint() {
  const DesktopPaths paths = KOVRA_TRY(desktop_paths());
  return desktop_snapshot_fingerprint(KOVRA_TRY(read_snapshot(paths)));
}

// The rollback's error when it fails, else `error`.
KovraError after_rollback(const ConfigUndo& receipt, KovraError error) {
  auto undone = receipt.rollback();
  if (!undone.ok()) return std::move(undone).error();
  return error;
}

}  // namespace

Result<std::string> fingerprint(std::string_view client) {
  if (client == "gemini") return gemini_fingerprint();
  if (client == "antigravity") return antigravity_fingerprint();
  if (client == "claude_desktop") return claude_desktop_fingerprint();
  if (client == "workbuddy") return workbuddy::fingerprint();
  return refusal(kUnknownClientMessage);
}

Result<void> write_desktop_files(const DesktopPaths& paths, const DesktopSnapshot& snapshot,
                                 const std::array<std::string, 4>& planned, ConfigUndo& receipt) {
  if (snapshot.size() != paths.size()) return refusal("Claude 配置快照不完整。");
  for (std::size_t i = 0; i < paths.size(); ++i) {
    test_hooks::run_before_recheck(paths[i]);
    auto now = read(paths[i]);
    if (!now.ok()) return after_rollback(receipt, std::move(now).error());
    if (*now != snapshot[i]) return after_rollback(receipt, refusal(kClaudeChangedMessage));
    const auto bits = original_bits(paths[i], snapshot[i]);
    auto written = kovra_core::atomic::write_atomic(paths[i], planned[i], true);
    if (!written.ok()) {
      KovraError cause = std::move(written).error();
      KovraError wrapped(cause.code(), "写入 Claude 桌面配置 " + paths[i].string() + " 失败：" + cause.message());
      return after_rollback(receipt, std::move(wrapped));
    }
    receipt.files.push_back(UndoFile{paths[i], snapshot[i], planned[i], bits});
  }
  return kovra_core::ok();
}

Result<ConfigUndo> apply_with_receipt(std::string_view client, std::string_view relay_base_url,
                                      std::string_view api_key, std::string_view model,
                                      const std::vector<std::string>& models,
                                      const std::optional<std::string>& expected_fingerprint,
                                      const std::optional<ConfigUndo>& previous) {
  if (client != "gemini" && client != "antigravity" && client != "claude_desktop" && client != "workbuddy") {
    return refusal(kUnknownClientMessage);
  }
  if (expected_fingerprint) {
    const std::string now = KOVRA_TRY(fingerprint(client));
    if (now != *expected_fingerprint) return refusal(kClientChangedMessage);
  }
  ConfigUndo receipt;
  if (client == "gemini") {
    return gemini_apply_with_receipt(relay_base_url, api_key, model, expected_fingerprint);
  }
  if (client == "claude_desktop") {
    const DesktopPaths paths = KOVRA_TRY(desktop_paths());
    const DesktopSnapshot snapshot = KOVRA_TRY(read_snapshot(paths));
    if (expected_fingerprint && KOVRA_TRY(desktop_snapshot_fingerprint(snapshot)) != *expected_fingerprint) {
      return refusal(kClientChangedMessage);
    }
    const auto planned = KOVRA_TRY(desktop_plan(snapshot, relay_base_url, api_key, model, models));
    KOVRA_TRY(write_desktop_files(paths, snapshot, planned, receipt));
    return receipt;
  }
  if (client == "antigravity") {
    KOVRA_TRY(antigravity::ensure_no_conflicts());
    return antigravity_apply(antigravity::config_path(), relay_base_url, api_key, model, previous);
  }
  // WorkBuddy: the earlier connection's record is passed on, so that a
  // reconnection may replace the row it wrote.
  workbuddy::ConfigurationTarget target = KOVRA_TRY(workbuddy::inspect());
  return std::move(target).apply_with_previous(relay_base_url, api_key, model, previous);
}

}  // namespace kovra_agents::additional_clients
