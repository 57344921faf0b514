#include "agents/additional_clients/claude_desktop.h"

#include <sys/stat.h>

#include <algorithm>

#include "agents/additional_clients/client_json.h"
#include "core/backup.h"
#include "core/site/build_settings.h"
#include "platform/app_locations.h"

namespace kovra_agents::additional_clients {

namespace fs = std::filesystem;
using kovra_core::json::Json;

Result<DesktopPaths> desktop_paths() {
  const fs::path support = kovra_platform::app_locations::current().claude_support;
  const fs::path app = support / "Claude";
  const fs::path third = support / "Claude-3p";
  const fs::path library = third / "configLibrary";
  for (const fs::path& dir : {app, third, library}) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return refusal("Claude 配置目录不是普通目录，已停止操作。");
    }
  }
  return DesktopPaths{app / "claude_desktop_config.json", third / "claude_desktop_config.json",
                      library / (std::string(kLibraryEntryId) + ".json"), library / "_meta.json"};
}

Detection detect_claude_desktop() {
  for (const fs::path& candidate : kovra_platform::app_locations::current().claude) {
    std::error_code ec;
    if (!fs::is_directory(candidate, ec)) continue;
    Detection d;
    d.installed = true;
    d.path = candidate.string();
    return d;
  }
  return Detection{};
}

Result<Detection> install_claude_desktop() {
  Detection d = detect_claude_desktop();
  if (d.installed) return d;
  return refusal("请先从 " + std::string(kovra_core::build_settings::claude_download_host()) +
                 "/download 安装 Claude 桌面端。");
}

std::vector<std::string> claude_model_catalog(std::string_view model, const std::vector<std::string>& models) {
  std::vector<std::string> kept;
  for (const std::string& name : models) {
    if (desktop_model_supported(name)) kept.push_back(name);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::erase(kept, std::string(model));
  if (desktop_model_supported(model)) kept.insert(kept.begin(), std::string(model));
  return kept;
}

Result<DesktopSnapshot> read_snapshot(const DesktopPaths& paths) {
  DesktopSnapshot snapshot;
  for (const fs::path& path : paths) snapshot.push_back(KOVRA_TRY(read(path)));
  return snapshot;
}

Result<std::array<std::string, 4>> desktop_plan(const DesktopSnapshot& snapshot, std::string_view relay_base_url,
                                                std::string_view api_key, std::string_view model,
                                                const std::vector<std::string>& models) {
  if (!desktop_model_supported(model)) {
    return refusal("Claude Desktop 不支持此模型名称，请选择兼容的 Claude 模型。");
  }
  if (snapshot.size() != 4) return refusal("Claude 配置快照不完整。");
  std::array<Json, 4> docs;
  for (std::size_t i = 0; i < 4; ++i) docs[i] = KOVRA_TRY(object(snapshot[i]));

  docs[0]["deploymentMode"] = "3p";
  docs[1]["deploymentMode"] = "3p";

  Json& entry = docs[2];
  entry["inferenceProvider"] = "gateway";
  entry["inferenceGatewayBaseUrl"] = std::string(kovra_core::text::trim_trailing_slashes(relay_base_url));
  entry["inferenceGatewayApiKey"] = std::string(api_key);
  entry["inferenceGatewayAuthScheme"] = "bearer";
  if (!entry.contains("disableDeploymentModeChooser")) entry["disableDeploymentModeChooser"] = true;
  entry["modelDiscoveryEnabled"] = false;
  Json list = Json::array();
  for (const std::string& name : claude_model_catalog(model, models)) {
    if (list.size() == kDesktopModelLimit) break;
    Json one = Json::object();
    one["name"] = name;
    list.push_back(std::move(one));
  }
  entry["inferenceModels"] = std::move(list);

  Json& index = docs[3];
  if (!index.contains("entries")) index["entries"] = Json::array();
  Json& entries = index["entries"];
  if (!entries.is_array()) return refusal("Claude 配置库索引格式无效，已保留原文件。");
  bool found = false;
  for (Json& element : entries) {
    const Json* id = member(element, "id");
    if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == kLibraryEntryId) {
      element["name"] = std::string(kDesktopEntryName);
      found = true;
      break;
    }
  }
  if (!found) {
    Json mine = Json::object();
    mine["id"] = std::string(kLibraryEntryId);
    mine["name"] = std::string(kDesktopEntryName);
    entries.push_back(std::move(mine));
  }
  index["appliedId"] = std::string(kLibraryEntryId);

  std::array<std::string, 4> out;
  for (std::size_t i = 0; i < 4; ++i) out[i] = KOVRA_TRY(kovra_core::json::to_pretty(docs[i]));
  return out;
}

Result<std::string> desktop_snapshot_fingerprint(const DesktopSnapshot& snapshot) {
  if (snapshot.size() != 4) return refusal("Claude 配置快照不完整。");
  std::array<Json, 4> docs;
  for (std::size_t i = 0; i < 4; ++i) docs[i] = KOVRA_TRY(object(snapshot[i]));
  Json deployment = Json::array({copy_at(docs[0], {"deploymentMode"}), copy_at(docs[1], {"deploymentMode"})});
  Json profile = Json::object();
  for (std::string_view name : {"bootstrapUrl", "configServerUrl", "inferenceCredentialHelper",
                                "inferenceGatewayApiKey", "inferenceGatewayAuthScheme", "inferenceGatewayBaseUrl",
                                "inferenceGatewayOidc", "inferenceModels", "inferenceProvider",
                                "modelDiscoveryEnabled"}) {
    profile[std::string(name)] = copy_at(docs[2], {name});
  }
  bool has_entry = false;
  if (const Json* entries = member(docs[3], "entries"); entries != nullptr && entries->is_array()) {
    for (const Json& element : *entries) {
      const Json* id = member(element, "id");
      if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == kLibraryEntryId) has_entry = true;
    }
  }
  Json document = Json::object();
  document["deployment"] = std::move(deployment);
  document["profile"] = std::move(profile);
  document["appliedId"] = copy_at(docs[3], {"appliedId"});
  document["has_entry"] = has_entry;
  document["policy"] = Json::object();
  const std::string compact = KOVRA_TRY(kovra_core::json::to_compact(document));
  return kovra_core::backup::sha256_hex(compact);
}

}  // namespace kovra_agents::additional_clients
