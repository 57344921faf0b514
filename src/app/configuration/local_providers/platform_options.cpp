/*
 * Holds the address, option and key-limit rules that platform.cpp applies when it lists, saves and
 * rechecks bound providers, and the writers that put advanced options into client settings.
 * endpoint() turns a line base, a format and an optional custom address into one checked address
 * without a trailing slash, which callers can compare as text. validate() decides which options
 * fit a client; the writers do not repeat that check, so it has to come first. The writers edit
 * the parsed document in place, and a refusal can leave it partly changed.
 */
#include "app/configuration/local_providers/platform_options.h"

#include <algorithm>

#include "app/accounts/personal_key_cache.h"
#include "app/configuration/local_providers/local_providers.h"
#include "core/net/url.h"
#include "core/text.h"

namespace kovra_app::configuration::local_providers::platform {

using kovra_core::json::Json;
using kovra_core::settings::ProviderAdvanced;

bool valid_model_id(std::string_view id) {
  return !id.empty() && id.size() <= 200 && !kovra_core::text::has_control(id);
}

bool key_allows(const kovra_api::types::UserKey& key, std::string_view model) {
  if (!key.model_limits_enabled) return true;
  // Walks the list by shortening a view, without copying. For "a, b" and model "b", the first item
  // "a" fails, the rest " b" is trimmed and matches. With no comma left, substr takes the whole
  // rest, so the last item is tested before the loop gives up. Empty items are skipped, so an
  // empty model name does not match "a,,b".
  std::string_view rest = key.model_limits;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view item = kovra_core::text::trim(rest.substr(0, comma));
    if (!item.empty() && item == model) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

Result<void> ensure_secret_current(const AccountContext& account,
                                   const kovra_core::settings::CredentialRef& credential,
                                   std::string_view secret) {
  const bool current = KOVRA_TRY(personal_key_cache_matches(account, credential, secret));
  if (!current) return refusal("密钥已变化或缓存已过期，请重新获取模型。");
  return {};
}

namespace options {
namespace {

// Slashes go first, or "/x/v1/" would not end in "/v1". The loop also removes a doubled suffix:
// /x/v1/v1 becomes /x.
std::string_view without_v1(std::string_view s) {
  s = kovra_core::text::trim_trailing_slashes(s);
  while (s.ends_with("/v1")) s.remove_suffix(3);
  return s;
}

// For a line at the root the path "/" becomes empty, so the prefix test in endpoint() compares
// with "/" and not "//".
std::string path_of(const kovra_core::url::Url& url) {
  return std::string(kovra_core::text::trim_trailing_slashes(url.pathname()));
}

}  // namespace

std::string model_base(std::string_view base) {
  return std::string(without_v1(base));
}

Result<std::string> endpoint(std::string_view line_base, std::string_view api_format,
                             const std::optional<std::string>& custom) {
  // "gemini_native" keeps a "/v1" that belongs to the line; the other formats lose it, and the
  // OpenAI ones get exactly one back. Line path /x/v1 gives /x/v1 for "openai_chat" but /x for a
  // format that is neither OpenAI nor Gemini.
  const std::string base(api_format == "gemini_native"
                             ? kovra_core::text::trim_trailing_slashes(line_base)
                             : without_v1(line_base));
  const bool openai = api_format == "openai_chat" || api_format == "openai_responses";
  std::string candidate = openai ? base + "/v1" : base;
  if (custom) {
    // A blank custom address counts as none and leaves the default in place.
    std::string_view trimmed = kovra_core::text::trim(*custom);
    if (!trimmed.empty()) candidate = std::string(trimmed);
  }
  auto line = kovra_core::url::Url::parse(base);
  if (!line.ok()) return refusal("平台线路地址无效。");
  auto target = kovra_core::url::Url::parse(candidate);
  if (!target.ok()) return refusal("请输入完整的 API 请求地址。");
  const std::string prefix = path_of(*line);
  const std::string path = target->pathname();
  // The slash after the prefix makes the match end at a whole path segment: with prefix /x, the
  // paths /x and /x/v2 pass and /xy is refused. The origin test keeps the key's requests on the
  // chosen line's host, and user info, a query or a fragment is refused even there.
  const bool on_line = (target->scheme() == "http" || target->scheme() == "https") &&
                       target->origin() == line->origin() && !target->has_credentials() &&
                       !target->query() && !target->fragment() &&
                       (path == prefix || path.starts_with(prefix + "/"));
  if (!on_line) {
    return refusal(
        "API 地址须使用所选平台线路的域名与路径前缀，可调整协议路径；请通过线路选择更换域名。");
  }
  return std::string(kovra_core::text::trim_trailing_slashes(target->href()));
}

Result<void> validate(std::string_view client, const ProviderAdvanced& a,
                      const std::vector<std::string>& models) {
  // An absent option passes; only a value that is present must be in the list.
  auto one_of = [](const std::optional<std::string>& v, std::initializer_list<std::string_view> ok) {
    return !v || std::find(ok.begin(), ok.end(), *v) != ok.end();
  };
  if (!one_of(a.reasoning_effort, {"none", "minimal", "low", "medium", "high", "xhigh"}) ||
      !one_of(a.approval_policy, {"untrusted", "on-request", "never"}) ||
      !one_of(a.sandbox_mode, {"read-only", "workspace-write", "danger-full-access"}) ||
      !one_of(a.claude_permission_mode, {"default", "acceptEdits", "plan", "bypassPermissions"})) {
    return refusal("高级选项包含无效的客户端设置。");
  }
  // The options are grouped by the client that understands them. "codex" takes its own group and
  // the context window, "claude" only its own group, "kimi" and "grokbuild" require the window and
  // take nothing else, and other clients take no advanced option.
  const bool codex = a.reasoning_effort || a.review_model || a.approval_policy || a.sandbox_mode ||
                     a.model_auto_compact_token_limit;
  const bool claude = a.claude_opus_model || a.claude_sonnet_model || a.claude_haiku_model ||
                      a.claude_permission_mode;
  const bool window = a.model_context_window.has_value();
  bool refused = false;
  if (client == "codex") {
    refused = claude;
  } else if (client == "claude") {
    refused = codex || window;
  } else if (client == "kimi" || client == "grokbuild") {
    refused = codex || claude;
    if (!refused && !window) return refusal("请填写模型实际支持的上下文长度。");
  } else {
    refused = codex || claude || window;
  }
  if (refused) return refusal("高级选项与当前客户端不兼容。");
  // An option naming a model outside the chosen list would point the client at a model that save()
  // had not checked against the relay and the key.
  for (const auto* m : {&a.review_model, &a.claude_opus_model, &a.claude_sonnet_model,
                        &a.claude_haiku_model}) {
    if (*m && std::find(models.begin(), models.end(), **m) == models.end()) {
      return refusal("高级选项中的模型必须在已选模型列表中。");
    }
  }
  if ((a.model_context_window && *a.model_context_window < 1) ||
      (a.model_auto_compact_token_limit && *a.model_auto_compact_token_limit < 1)) {
    return refusal("上下文与压缩阈值须为正整数 tokens。");
  }
  // Equal values pass: a window of 200000 allows a threshold of 200000 but not 200001.
  if (a.model_context_window && a.model_auto_compact_token_limit &&
      *a.model_auto_compact_token_limit > *a.model_context_window) {
    return refusal("自动压缩阈值不能超过最大上下文。");
  }
  return {};
}

Result<void> apply_claude(Json& document, const ProviderAdvanced& advanced,
                          const std::function<std::string(const std::string&)>& map) {
  if (!document.is_object()) return refusal("Claude 配置不是对象，请先检查 settings.json。");
  const std::pair<const std::optional<std::string>*, const char*> models[] = {
      {&advanced.claude_opus_model, "ANTHROPIC_DEFAULT_OPUS_MODEL"},
      {&advanced.claude_sonnet_model, "ANTHROPIC_DEFAULT_SONNET_MODEL"},
      {&advanced.claude_haiku_model, "ANTHROPIC_DEFAULT_HAIKU_MODEL"},
  };
  for (const auto& [value, name] : models) {
    if (!*value) continue;
    // Looked up only once a model is set, so without model options no empty "env" is added. After
    // the insert it is looked up again, because the old iterator was end(). An existing "env" that
    // is not an object, null included, is refused and not overwritten.
    auto env = document.find("env");
    if (env == document.end()) {
      document["env"] = Json::object();
      env = document.find("env");
    }
    if (!env->is_object()) return refusal("Claude 环境变量配置不是对象，请先检查 settings.json。");
    (*env)[name] = map(**value);
  }
  if (advanced.claude_permission_mode) {
    auto permissions = document.find("permissions");
    if (permissions == document.end()) {
      document["permissions"] = Json::object();
      permissions = document.find("permissions");
    } else if (!permissions->is_object()) {
      // The model names may already be in "env" at this point, so the caller must not write the
      // document out after an error.
      return refusal("Claude 权限配置不是对象，请先检查 settings.json。");
    }
    (*permissions)["defaultMode"] = *advanced.claude_permission_mode;
  }
  return {};
}

Result<void> apply_codex(kovra_core::toml::Document& document, const ProviderAdvanced& a,
                         const std::optional<std::string>& review_model) {
  namespace toml = kovra_core::toml;
  // Collected once so that the root and the active profile receive the same values. Absent options
  // are not added, which leaves existing entries for them as they are.
  std::vector<std::pair<std::string_view, toml::Value>> settings;
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) settings.emplace_back(key, toml::Value::string(*v));
  };
  auto number = [&](std::string_view key, const std::optional<std::int64_t>& v) {
    if (v) settings.emplace_back(key, toml::Value::integer(*v));
  };
  text("model_reasoning_effort", a.reasoning_effort);
  text("review_model", review_model);
  text("approval_policy", a.approval_policy);
  text("sandbox_mode", a.sandbox_mode);
  number("model_context_window", a.model_context_window);
  number("model_auto_compact_token_limit", a.model_auto_compact_token_limit);
  toml::Table& root = document.root();
  for (const auto& [key, value] : settings) root.set_keep_decor(key, value);
  // Without a "profile" string at the root, the root settings are enough and the work ends here.
  const toml::Value* profile = root.get_value("profile");
  if (profile == nullptr || profile->as_string() == nullptr) return {};
  const std::string name = *profile->as_string();
  toml::Table* profiles = root.get_table("profiles");
  toml::Table* entry = profiles != nullptr ? profiles->get_table(name) : nullptr;
  if (entry == nullptr) return refusal("Codex 当前 profile 无效，请先修复客户端配置。");
  // Codex lets a profile's values override the root's, so an old value in the active profile would
  // otherwise hide the one just written.
  for (const auto& [key, value] : settings) entry->set_keep_decor(key, value);
  return {};
}

}  // namespace options

// A base saved with path /x and format "openai_chat" becomes /x/v1, and one already at /x/v1 stays
// so, because endpoint() strips the suffix before adding it. Other addresses are returned without
// a check.
Result<std::string> effective_base(const kovra_core::settings::LocalProvider& provider) {
  if (provider.platform && !provider.platform->line_base_url) {
    return options::endpoint(provider.base_url, provider.api_format, std::nullopt);
  }
  return provider.base_url;
}
}  // namespace kovra_app::configuration::local_providers::platform
