#include "agents/additional_clients/antigravity.h"

#include <sys/stat.h>

#include <cerrno>

#include "agents/additional_clients/client_json.h"
#include "core/atomic.h"
#include "core/net/url.h"
#include "core/paths.h"
#include "platform/app_locations.h"

extern char** environ;

namespace kovra_agents::additional_clients::antigravity {

namespace fs = std::filesystem;
using kovra_core::json::Json;

fs::path config_path() { return kovra_core::paths::home_dir() / ".gemini" / "config" / "config.json"; }

Result<std::string> validate_relay(std::string_view base_url) {
  auto parsed = kovra_core::url::Url::parse(kovra_core::text::trim(base_url));
  if (!parsed.ok()) return refusal("Antigravity 线路地址无效。");
  const kovra_core::url::Url& url = *parsed;
  if (url.scheme() != "https" || !url.has_host() || url.hostname().empty() || url.has_credentials() ||
      url.query().has_value() || url.fragment().has_value()) {
    return refusal("Antigravity 线路必须使用有效的 HTTPS 地址。");
  }
  std::string base(kovra_core::text::trim_trailing_slashes(url.href()));
  if (base.ends_with("/v1beta")) {
    base.resize(base.size() - 7);
  } else if (base.ends_with("/v1")) {
    base.resize(base.size() - 3);
  }
  return std::string(kovra_core::text::trim_trailing_slashes(base));
}

Result<void> ensure_no_conflicts() {
  for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
    std::string_view entry(*env);
    const std::string name = kovra_core::text::ascii_lower(entry.substr(0, entry.find('=')));
    // Upper-cased comparison: the prefix is ASCII, so lower-casing both sides
    // is the same test.
    if (name.starts_with(kovra_core::text::ascii_lower(kEnvironmentPrefix))) {
      return refusal("检测到 Antigravity 网关环境变量，请先检查并移除后再配置。");
    }
  }
  const fs::path policy = kovra_platform::app_locations::current().antigravity_policy;
  struct stat st {};
  if (::lstat(policy.c_str(), &st) == 0) return refusal("检测到 Antigravity 管理员策略，请先检查策略后再配置。");
  if (errno != ENOENT && errno != ENOTDIR) return refusal("无法检查 Antigravity 管理员策略，已停止配置。");
  return kovra_core::ok();
}

namespace {

bool same_ascii_name(std::string_view a, std::string_view b) {
  return kovra_core::text::ascii_lower(a) == kovra_core::text::ascii_lower(b);
}

}  // namespace

Result<std::string> plan(const std::optional<std::string>& current, std::string_view base_url,
                         std::string_view api_key, std::string_view model) {
  const std::string base = KOVRA_TRY(validate_relay(base_url));
  if (!usable_text(api_key) || !usable_text(model)) return refusal("Antigravity 密钥或模型无效。");
  Json root = KOVRA_TRY(object(current));
  for (std::string_view name : {"gateway", "models"}) {
    const Json* m = member(root, name);
    if (m != nullptr && !m->is_object()) return refusal("Antigravity 配置字段类型无效，已保留原文件。");
  }
  Json& gateway = root["gateway"];
  if (gateway.is_null()) gateway = Json::object();
  if (const Json* headers = member(gateway, "customHeaders")) {
    if (!headers->is_object()) return refusal("Antigravity 自定义请求头格式无效。");
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      if (!same_ascii_name(it.key(), "x-goog-api-key")) {
        return refusal("Antigravity 已设置自定义请求头，请先检查并移除后再切换线路。");
      }
    }
  }
  gateway["enabled"] = true;
  gateway["url"] = base;
  gateway["apiKey"] = std::string(api_key);
  gateway["wireProtocol"] = "genai";
  Json headers = Json::object();
  headers["x-goog-api-key"] = std::string(api_key);
  gateway["customHeaders"] = std::move(headers);

  Json& models = root["models"];
  if (models.is_null()) models = Json::object();
  Json& list = models["list"];
  if (list.is_null()) list = Json::array();
  if (!list.is_array()) return refusal("Antigravity 模型列表格式无效，已保留原文件。");
  bool listed = false;
  for (const Json& element : list) {
    const Json* id = member(element, "modelId");
    if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == model) listed = true;
  }
  if (!listed) {
    Json entry = Json::object();
    entry["modelId"] = std::string(model);
    list.push_back(std::move(entry));
  }
  models["defaultModelId"] = std::string(model);
  auto text = kovra_core::json::to_pretty(root);
  if (!text.ok()) return refusal("无法生成 Antigravity 配置。");
  return std::move(text).value();
}

Detection detect() {
  const auto locations = kovra_platform::app_locations::current();
  for (const fs::path& candidate : locations.antigravity) {
    std::error_code ec;
    if (!fs::is_directory(candidate, ec)) continue;
    if (!fs::is_regular_file(candidate / locations.antigravity_product, ec)) continue;
    Detection d;
    d.installed = true;
    d.path = candidate.string();
    d.evidence = {std::string(kDetectionEvidence)};
    return d;
  }
  return Detection{};
}

}  // namespace kovra_agents::additional_clients::antigravity

namespace kovra_agents::additional_clients {

namespace fs = std::filesystem;

namespace {

// Exists and is something other than a real folder (a link to one counts).
bool exists_not_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

Result<ConfigUndo> antigravity_apply(const fs::path& path, std::string_view base_url, std::string_view api_key,
                                     std::string_view model, const std::optional<ConfigUndo>& previous) {
  const fs::path parent = path.parent_path();
  if (exists_not_directory(parent) || exists_not_directory(parent.parent_path())) {
    return refusal("Antigravity 配置目录不是普通目录。");
  }
  const std::optional<std::string> current = KOVRA_TRY(read(path));
  if (previous) {
    for (const UndoFile& entry : previous->files) {
      if (entry.path != path) continue;
      const kovra_core::json::Json written = KOVRA_TRY(object(entry.written));
      const kovra_core::json::Json now = KOVRA_TRY(object(current));
      const kovra_core::json::Json* a = member_at(written, {"models", "list"});
      const kovra_core::json::Json* b = member_at(now, {"models", "list"});
      const bool same = (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && *a == *b);
      if (!same) return refusal("Antigravity 模型列表已由其他程序修改，未覆盖；请先检查原配置。");
      break;
    }
  }
  const std::string planned = KOVRA_TRY(antigravity::plan(current, base_url, api_key, model));
  test_hooks::run_before_recheck(path);
  const std::optional<std::string> again = KOVRA_TRY(read(path));
  if (again != current) return refusal("Antigravity 配置在写入期间发生变化，请重试。");
  const auto bits = original_bits(path, current);
  KOVRA_TRY(kovra_core::atomic::write_atomic(path, planned, true));
  return ConfigUndo({UndoFile{path, current, planned, bits}});
}

}  // namespace kovra_agents::additional_clients
