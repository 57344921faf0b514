/*
 * Builds the plan for a move and reports whether one can be made. plan_with resolves the Codex
 * home, takes the raw bytes of config.toml and auth.json, and gives the config without its byte
 * order mark to the adapter for the chosen target, which returns the new text. The config must
 * parse and name a valid provider before an adapter sees it. recovery_status runs the same
 * planning in its strict form and turns a refusal into the reason it shows.
 */
#include "app/configuration/migration/plan.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "agents/codex_migration.h"
#include "app/state.h"
#include "core/atomic.h"
#include "core/encoding.h"
#include "core/formats/toml.h"
#include "core/paths.h"
#include "core/runtime/runtime.h"
#include "core/text.h"
#include "migrate/running.h"

extern char** environ;

namespace kovra_app::migration {

namespace fs = std::filesystem;
namespace toml = kovra_core::toml;
using kovra_core::ErrorCode;
using kovra_core::json::Json;

namespace {

constexpr const char* kConfigEncoding = "Codex 配置编码无效。";
constexpr const char* kFileKind = "Codex 配置文件类型异常，请检查文件位置。";

// The result is a view into the argument's bytes, so the owner of the text must outlive it.
// Repeated marks are all removed.
std::string_view strip_bom(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// The limit counts bytes, not characters: 43 three-byte characters make 129 bytes and are refused.
// Control characters are refused too, both below 0x20 and from 0x7F to 0x9F.
bool valid_provider_id(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  std::size_t i = 0;
  while (i < id.size()) {
    char32_t c = 0;
    const std::size_t n = kovra_core::encoding::decode_utf8_at(id, i, c);
    // A length of zero would leave `i` where it is and the loop would never end, so it counts as a
    // refusal.
    if (n == 0) return false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    i += n;
  }
  return true;
}

bool non_blank_string(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !kovra_core::text::is_blank(it->get_ref<const std::string&>());
}

// Lets two spellings of one relay compare equal: "host/v1//" and "host/v1" both give "host/v1".
std::string trim_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

std::string_view target_name(MigrationTarget target) {
  return target == MigrationTarget::official ? "official" : "site";
}

Result<MigrationTarget> decode_target(const Json& value) {
  const auto by_name = [](const std::string& name) -> Result<MigrationTarget> {
    if (name == "site") return MigrationTarget::site;
    if (name == "official") return MigrationTarget::official;
    return KovraError::from_json("unknown variant `" + name + "`, expected `site` or `official`");
  };
  if (value.is_string()) return by_name(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // Checked before begin() is used, since an empty object has no member to look at.
    if (value.size() != 1) return KovraError::from_json("invalid length " + std::to_string(value.size()) +
                                                        ", expected map with a single key");
    const auto it = value.begin();
    const MigrationTarget target = KOVRA_TRY(by_name(it.key()));
    if (!it.value().is_null()) return kovra_core::json::invalid_type(it.value(), "unit variant");
    return target;
  }
  return kovra_core::json::invalid_type(value, "string or map");
}

Json RecoveryStatus::to_json() const {
  Json out = Json::object();
  out["codex_home"] = codex_home;
  out["target"] = std::string(target_name(target));
  // An unset optional is written as null rather than left out, so the object has the same keys in
  // every state.
  out["current_provider"] = current_provider ? Json(*current_provider) : Json(nullptr);
  out["target_provider"] = target_provider;
  out["auth_status"] = auth_status;
  out["running_processes"] = running_processes;
  out["can_migrate"] = can_migrate;
  out["blocking_reason"] = blocking_reason ? Json(*blocking_reason) : Json(nullptr);
  return out;
}

KovraError invalid(std::string message) { return KovraError(ErrorCode::ConfigAmbiguous, std::move(message)); }

Result<std::optional<std::string>> read_regular(const fs::path& path) {
  struct stat st {};
  // lstat describes a link itself, so a link to a regular file fails the S_ISREG test below.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT means absent. Other errors are passed on, or an unreadable file would be planned
    // for as if it were empty.
    if (errno == ENOENT) return std::optional<std::string>();
    return KovraError::last_os_error();
  }
  if (!S_ISREG(st.st_mode)) return invalid(kFileKind);
  return kovra_core::atomic::read_optional(path);
}

Result<std::string> configured_target(const std::optional<std::string>& config) {
  const std::string_view bytes = config ? std::string_view(*config) : std::string_view();
  if (!kovra_core::encoding::is_valid_utf8(bytes)) return invalid(kConfigEncoding);
  auto doc = toml::Document::parse(strip_bom(bytes));
  if (!doc.ok()) return invalid("Codex 配置无法解析，请先修正配置文件。");
  const toml::Table& root = doc->root();
  const toml::Item* chosen = nullptr;
  if (const toml::Item* profile = root.get("profile")) {
    const std::string* name = profile->as_string();
    const toml::Item* profiles = root.get("profiles");
    const toml::Table* table = profiles ? profiles->as_table_like() : nullptr;
    const toml::Item* entry = (name && table) ? table->get(*name) : nullptr;
    const toml::Table* selected = entry ? entry->as_table_like() : nullptr;
    // A profile that is named but not found in this text is refused, not ignored: falling back to
    // the root provider could report one that Codex does not use.
    if (!selected) return invalid("当前 Codex 配置档不在主配置文件中，请先切回默认配置档。");
    chosen = selected->get("model_provider");
  }
  // A profile without its own model_provider takes the root's. With profile = "work", an empty
  // [profiles.work] and a root model_provider of "x", the result is "x".
  if (!chosen) chosen = root.get("model_provider");
  if (!chosen) return std::string("openai");
  const std::string* id = chosen->as_string();
  if (!id || !valid_provider_id(*id)) return invalid("Codex 服务商标识无效。");
  return *id;
}

// Answers false, not an error, for text that does not parse. An API key outweighs the tokens: a
// file with both is no official login. A missing auth_mode is accepted, and only a string other
// than "chatgpt" rules the file out.
bool official_login(const std::optional<std::string>& auth) {
  if (!auth) return false;
  auto doc = kovra_core::json::parse(*auth);
  if (!doc.ok() || !doc->value().is_object()) return false;
  const Json& v = doc->value();
  if (auto mode = v.find("auth_mode"); mode != v.end() && mode->is_string() && *mode != "chatgpt") return false;
  if (non_blank_string(v, "OPENAI_API_KEY")) return false;
  auto tokens = v.find("tokens");
  if (tokens == v.end() || !tokens->is_object()) return false;
  return non_blank_string(*tokens, "access_token") && non_blank_string(*tokens, "refresh_token");
}

// Looser than official_login: tokens are not looked at, so a signed-out file passes. It still has
// to be a JSON object if it exists.
Result<void> validate_quick_official_auth(const std::optional<std::string>& auth) {
  if (!auth) return kovra_core::ok();
  auto doc = kovra_core::json::parse(*auth);
  if (!doc.ok()) return invalid("Codex 登录文件无法解析，请先在 Codex 中检查登录状态。");
  const Json& v = doc->value();
  if (!v.is_object()) return invalid("Codex 登录文件格式无效，请先检查。");
  auto key = v.find("OPENAI_API_KEY");
  // Null and blank strings count as no key. Any other value, even a number or false, is refused.
  if (key != v.end() && !key->is_null() &&
      !(key->is_string() && kovra_core::text::is_blank(key->get_ref<const std::string&>()))) {
    return invalid("当前 Codex 使用全局 API 密钥，请先在 Codex 中退出 API 密钥登录并登录 ChatGPT。");
  }
  return kovra_core::ok();
}

Result<std::pair<kovra_core::settings::AppliedBinding, kovra_core::SecretString>> site_binding(
    const kovra_core::vault::Vault& vault, const kovra_core::site::SiteConfig& site,
    const std::optional<kovra_core::settings::AppliedBinding>& binding) {
  // Two states count as verified: "passed" with a time, or "configured" without a time but with a
  // fingerprint. A "configured" binding that carries a time fits neither and is refused.
  const bool verified =
      binding && ((binding->verification == "passed" && binding->verified_at) ||
                  (binding->verification == "configured" && !binding->verified_at &&
                   !binding->configuration_fingerprint.empty()));
  if (!verified) return invalid("请先在助手首页连接一次 Codex 到本站，再回来迁移对话。");
  bool on_line = false;
  const std::string relay = trim_slashes(binding->relay_base_url);
  for (const auto& line : site.lines) on_line = on_line || trim_slashes(line.base_url) == relay;
  // Issuer, provider and line must all still match the current site, so a binding whose relay has
  // since left site.lines needs a new connection. `binding` can be dereferenced here because
  // `verified` is false without one.
  if (binding->credential_ref.issuer != site.issuer || !binding->codex_provider_id ||
      *binding->codex_provider_id != site.codex_provider_id || !on_line) {
    return invalid("保存的 Codex 连接不属于当前站点或线路已失效，请先重新连接。");
  }
  // The store is asked only after the binding has proved to belong to this site.
  std::optional<kovra_core::SecretString> key = KOVRA_TRY(vault.get(binding->vault_handle));
  if (!key || kovra_core::text::is_blank(key->view())) return invalid("本站 Codex 密钥不可用，请先重新连接。");
  return std::pair{*binding, std::move(*key)};
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // The first "=" splits the entry, so "A=b=c" gives "A" and "b=c". An entry without one is
    // skipped.
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(kovra_core::encoding::utf8_lossy(entry.substr(0, eq)),
                     kovra_core::encoding::utf8_lossy(entry.substr(eq + 1)));
  }
  return out;
}

// `quick` matters only when `official` is true. The site branch needs a verified binding and its
// key in either case.
Result<Plan> plan_with(const kovra_core::site::SiteConfig& site, const kovra_core::settings::Settings& settings,
                       const kovra_core::vault::Vault& vault, bool official, bool quick) {
  Plan plan;
  plan.official = official;
  std::error_code ec;
  // canonical() fails for a path that does not exist, so a missing home ends here. The resolved
  // form is what the transition later compares with.
  plan.codex_home = fs::canonical(kovra_core::paths::codex_home(), ec);
  if (ec) return invalid("未找到当前用户的 Codex 数据目录，请先打开一次 Codex。");
  if (!fs::is_directory(plan.codex_home, ec)) return invalid("Codex 数据路径不是目录。");
  // The bytes are kept exactly as read, byte order mark included, because execute compares them
  // with the file again and restore_config writes them back.
  plan.config_before = KOVRA_TRY(read_regular(plan.codex_home / "config.toml"));
  plan.auth_before = KOVRA_TRY(read_regular(plan.codex_home / "auth.json"));
  (void)KOVRA_TRY(configured_target(plan.config_before));
  const std::string_view raw = plan.config_before ? std::string_view(*plan.config_before) : std::string_view();
  if (!kovra_core::encoding::is_valid_utf8(raw)) return invalid(kConfigEncoding);
  const std::string_view config = strip_bom(raw);

  namespace adapter = kovra_agents::codex_migration;
  if (official) {
    if (quick) {
      if (plan.auth_before && !kovra_core::encoding::is_valid_utf8(*plan.auth_before)) {
        return invalid("Codex 登录文件编码无效。");
      }
      KOVRA_TRY(validate_quick_official_auth(plan.auth_before));
      plan.planned_config = KOVRA_TRY(adapter::official_plan(config));
    } else {
      // The strict path needs a complete login now, while the quick path above also accepts a
      // missing auth.json.
      if (!official_login(plan.auth_before)) {
        return invalid("请先在 Codex 登录官方 ChatGPT 会员账号，再退出 Codex 并重试检查。不会把 API 密钥当作会员登录。");
      }
      std::vector<std::string> lines;
      for (const auto& line : site.lines) lines.push_back(line.base_url);
      plan.planned_config = KOVRA_TRY(adapter::official_plan_for_site(config, site.codex_provider_id, lines));
    }
    plan.target_provider = "openai";
  } else {
    if (settings.issuer != site.issuer) return invalid("助手账户来源与本站配置不一致，请重新登录。");
    std::optional<kovra_core::settings::AppliedBinding> applied;
    // Without a "codex" entry `applied` stays empty, which site_binding refuses as not verified.
    if (auto it = settings.agents.find("codex"); it != settings.agents.end()) applied = it->second.applied_binding;
    auto [binding, key] = KOVRA_TRY(site_binding(vault, site, applied));
    kovra_agents::ConnectSpec spec;
    spec.provider_id = site.codex_provider_id;
    spec.provider_name = site.display_name;
    spec.relay_base_url = binding.relay_base_url;
    // The spec gets a SecretString of its own, built from the view, because `key` itself is moved
    // into the plan below.
    spec.key = kovra_core::SecretString(key.view());
    spec.model = binding.model;
    plan.planned_config = KOVRA_TRY(adapter::site_plan(config, spec));
    plan.target_provider = site.codex_provider_id;
    plan.binding = std::move(binding);
    plan.key = std::move(key);
  }

  // A variable can override what config.toml says, so a plan that is otherwise complete is still
  // refused here. The name is compared without regard to case and a blank value is harmless:
  // "codex_model_provider=x" is refused, "CODEX_MODEL_PROVIDER=" is not.
  const auto env = environment();
  KOVRA_TRY(adapter::validate_environment(official, env));
  for (const auto& [name, value] : env) {
    if (kovra_core::text::ascii_lower(name) == "codex_model_provider" && !kovra_core::text::is_blank(value)) {
      return invalid("检测到 CODEX_MODEL_PROVIDER 覆盖，请移除后重试。");
    }
  }
  return plan;
}

Result<Plan> plan_with_login_policy(const state::App& app, bool official, bool quick) {
  // Site and settings are copied so that read access ends with each statement and is not held
  // during the file and vault work of planning.
  const kovra_core::site::SiteConfig site = *app.site.read();
  const kovra_core::settings::Settings settings = *app.settings.read();
  return plan_with(site, settings, *app.vault, official, quick);
}

Result<RecoveryStatus> recovery_status(const kovra_core::site::SiteConfig& site,
                                       const kovra_core::settings::Settings& settings,
                                       const kovra_core::vault::Vault& vault, MigrationTarget target) {
  RecoveryStatus status;
  status.target = target;
  const fs::path configured = kovra_core::paths::codex_home();
  std::error_code ec;
  const fs::path canonical = fs::canonical(configured, ec);
  // The unresolved path is the fallback, so the page can still show where the home was expected.
  const fs::path home = ec ? configured : canonical;
  status.codex_home = kovra_core::encoding::utf8_lossy(home.native());
  auto config = read_regular(home / "config.toml");
  // Errors are dropped here and current_provider stays empty. plan_with reads the file again
  // below, and its refusal becomes the blocking reason.
  if (config.ok()) {
    auto current = configured_target(*config);
    if (current.ok()) status.current_provider = *current;
  }
  const bool official = target == MigrationTarget::official;
  status.target_provider = official ? std::string("openai") : site.codex_provider_id;
  {
    // The one failure of the status: the process table could not be read.
    auto listing = kovra_core::runtime::run_blocking([] { return kovra_migrate::codex_running(); });
    try {
      status.running_processes = listing.join();
    } catch (...) {
      return invalid("无法检查 Codex 运行状态。");
    }
  }
  // With `quick` false, a missing auth.json blocks the official target here although the quick
  // switch would accept it.
  auto plan = plan_with(site, settings, vault, official, false);
  if (!plan.ok()) {
    status.auth_status = "接入条件尚未满足";
    status.blocking_reason = plan.error().message();
  } else {
    status.auth_status = official ? "已检测到官方登录记录" : "已找到本站 Codex 密钥，迁移前将验证连接";
    // Running processes become the reason only when the plan itself succeeded; otherwise the
    // plan's refusal is the one shown.
    if (!status.running_processes.empty()) status.blocking_reason = "请保存工作并完全退出 Codex，再重试检查。";
  }
  // Derived from the reason alone, so the two cannot disagree: a good plan with one running
  // process gives a reason and false.
  status.can_migrate = !status.blocking_reason;
  return status;
}

Result<RecoveryStatus> recovery_status(const state::App& app, MigrationTarget target) {
  const kovra_core::site::SiteConfig site = *app.site.read();
  const kovra_core::settings::Settings settings = *app.settings.read();
  return recovery_status(site, settings, *app.vault, target);
}

}  // namespace kovra_app::migration
