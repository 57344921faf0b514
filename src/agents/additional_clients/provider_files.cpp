// Copilot's providers.json, CodeBuddy's models.json and ZCode's
// provider_config.json: the plans and the Copilot and ZCode restores.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "agents/additional_clients/ccs_group_c.h"
#include "agents/additional_clients/entry_rules.h"
#include "core/net/url.h"
#include "core/text.h"

namespace kovra_agents::additional_clients::ccs_group_c {

namespace yaml = kovra_core::yaml;
namespace rules = entry_rules;

namespace {

// Each node reports only its own object's repeated keys, so the walk goes down through objects and
// arrays to reach nested ones: {"a":{"b":1,"b":2}} is found at the second level. Strings, numbers
// and other plain values have none.
bool any_duplicate(const kovra_core::json::Node& n) {
  const Json& v = n.value();
  if (v.is_object()) {
    if (!n.duplicates().empty()) return true;
    for (const Json& m : v) {
      if (any_duplicate(n.child(m))) return true;
    }
  } else if (v.is_array()) {
    for (const Json& m : v) {
      if (any_duplicate(n.child(m))) return true;
    }
  }
  return false;
}

// A query or fragment is refused because codebuddy_url appends a path to the end of the text:
// after "?x=1" the added "/v1/chat/completions" would land in the query instead of the path.
bool is_https_relay(const kovra_core::url::Url& u) {
  return u.scheme() == "https" && u.has_host() && u.username().empty() && u.password().empty() &&
         !u.query().has_value() && !u.fragment().has_value();
}

bool is_string_in(const Json& v, std::initializer_list<std::string_view> allowed) {
  if (!v.is_string()) return false;
  for (std::string_view a : allowed) {
    if (v.get_ref<const std::string&>() == a) return true;
  }
  return false;
}

bool non_blank_string(const Json* v) {
  return v != nullptr && v->is_string() && !kovra_core::text::is_blank(v->get_ref<const std::string&>());
}

// Runs check on the member when present.
bool member_ok(const Json& object, std::string_view key, const std::function<bool(const Json&)>& check) {
  // A missing member passes, but one that is present and null goes to check like any other value,
  // so {"type": null} fails a test for a string.
  const Json* m = rules::find(object, key);
  return m == nullptr || check(*m);
}

bool is_token_count(const Json& v) {
  // Whole numbers from 0 to 4,294,967,295 pass, the range of 32 unsigned bits. 4294967296 and -1
  // are refused, and so is 128000.0, which is read as a floating-point number.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 4'294'967'295ULL;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 4'294'967'295LL;
  return false;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return kovra_core::text::ascii_lower(a) == kovra_core::text::ascii_lower(b);
}

// The common steps of the Copilot and CodeBuddy plan: the inputs and the
// current document.
Result<Json> common_plan_document(const Text& current, std::string_view base_url, std::string_view key,
                                  std::string_view model) {
  // The inputs are checked before the document, so a bad key or address is reported even when the
  // file is broken too. An absent or empty file becomes an empty object; the size limit is applied
  // before parsing, and a document whose top level is not an object is refused.
  if (!usable_value(key) || !usable_value(model)) return failure("密钥或模型无效。");
  auto url = kovra_core::url::Url::parse(base_url);
  if (!url.ok()) return failure("接口地址无效。");
  if (!is_https_relay(*url)) return failure("接口地址必须为安全的 HTTPS 地址。");
  if (!current || current->empty()) return Json::object();
  if (current->size() > kMaxFileBytes) return failure("客户端配置过大。");
  auto doc = parse_strict(*current);
  if (!doc) return failure("客户端配置无法解析，已保留原文件。");
  if (!doc->is_object()) return failure("客户端配置格式无效。");
  return std::move(*doc);
}

// Checks one existing provider and, only when it passes, adds its name to names. Called in list
// order with the same vector, it thereby refuses the second of two equal names, and the finished
// vector is what the models are checked against. Optional members may be missing but not of the
// wrong type.
Result<void> validate_copilot_provider(const Json& p, std::vector<std::string>& names) {
  if (!p.is_object()) return failure("Copilot 供应商格式无效。");
  const bool protocols = member_ok(p, "type", [](const Json& v) { return is_string_in(v, {"azure", "anthropic", "openai"}); }) &&
                         member_ok(p, "wireApi", [](const Json& v) { return is_string_in(v, {"responses", "completions"}); }) &&
                         member_ok(p, "transport", [](const Json& v) { return is_string_in(v, {"websockets", "http"}); });
  if (!protocols) return failure("Copilot 供应商协议格式无效。");
  for (const char* k : {"apiKey", "bearerToken", "modelProvider"}) {
    if (!member_ok(p, k, [](const Json& v) { return v.is_string(); })) return failure("Copilot 供应商字段类型无效。");
  }
  const bool extensions =
      member_ok(p, "hasBearerTokenProvider", [](const Json& v) { return v.is_boolean(); }) &&
      member_ok(p, "azure", [](const Json& v) { return v.is_object(); }) &&
      member_ok(p, "headers", [](const Json& v) {
        if (!v.is_object()) return false;
        for (const Json& h : v) {
          if (!h.is_string()) return false;
        }
        return true;
      });
  if (!extensions) return failure("Copilot 供应商扩展字段无效。");
  const Json* name = rules::find(p, "name");
  // non_blank_string also covers a missing name, so the dereferences here and below have a string
  // to work on.
  if (!non_blank_string(name) || name->get_ref<const std::string&>().find('/') != std::string::npos) {
    return failure("Copilot 供应商名称无效。");
  }
  const std::string& n = name->get_ref<const std::string&>();
  if (std::find(names.begin(), names.end(), n) != names.end() || !non_blank_string(rules::find(p, "baseUrl"))) {
    return failure("Copilot 供应商重复或缺少地址。");
  }
  const Json* transport = rules::find(p, "transport");
  // "websockets" needs an explicit "responses" beside it: a provider without "wireApi" does not
  // match and is refused.
  if (transport != nullptr && *transport == "websockets" && !rules::matches(p, "wireApi", "responses")) {
    return failure("Copilot 现有供应商协议格式无效。");
  }
  names.push_back(n);
  return kovra_core::ok();
}

// Needs the complete list of provider names, so it runs after all providers have been checked. A
// model is identified by provider and id together: id "m" may appear once under "a" and once under
// "b", but a second "m" under "a" is refused, as is one whose provider is not in names.
Result<void> validate_copilot_model(const Json& m, const std::vector<std::string>& names,
                                    std::vector<std::pair<std::string, std::string>>& seen) {
  if (!m.is_object()) return failure("Copilot 模型格式无效。");
  for (const char* k : {"wireModel", "modelId", "name"}) {
    if (!member_ok(m, k, [](const Json& v) { return v.is_string(); })) return failure("Copilot 模型字段类型无效。");
  }
  for (const char* k : {"maxPromptTokens", "maxContextWindowTokens", "maxOutputTokens"}) {
    if (!member_ok(m, k, is_token_count)) return failure("Copilot 模型令牌数无效。");
  }
  for (const char* k : {"capabilities", "systemMessage", "metadata"}) {
    if (!member_ok(m, k, [](const Json& v) { return v.is_object(); })) return failure("Copilot 模型扩展字段无效。");
  }
  const Json* id = rules::find(m, "id");
  if (!non_blank_string(id)) return failure("Copilot 模型编号无效。");
  const Json* provider = rules::find(m, "provider");
  if (provider == nullptr || !provider->is_string()) return failure("Copilot 模型缺少供应商。");
  std::pair<std::string, std::string> pair{provider->get<std::string>(), id->get<std::string>()};
  if (std::find(names.begin(), names.end(), pair.first) == names.end() ||
      std::find(seen.begin(), seen.end(), pair) != seen.end()) {
    return failure("Copilot 模型重复或引用了不存在的供应商。");
  }
  seen.push_back(std::move(pair));
  return kovra_core::ok();
}

// Works in three stages: build the new provider, check all existing entries, then edit doc. An
// unsupported protocol is therefore refused before the existing lists are looked at, and one bad
// entry of the user's stops the plan even if it has nothing to do with ours.
Result<std::string> plan_copilot(Json doc, std::string_view base_url, std::string_view key, std::string_view model,
                                 std::string_view api_format, bool replace_existing) {
  Json provider = Json::object();
  provider["name"] = std::string(rules::kProviderName);
  if (api_format == "anthropic") {
    provider["type"] = "anthropic";
  } else if (api_format == "openai_chat" || api_format == "openai_responses") {
    provider["type"] = "openai";
  } else {
    return failure("Copilot CLI 不支持此协议。");
  }
  provider["baseUrl"] = std::string(base_url);
  provider["apiKey"] = std::string(key);
  if (api_format == "openai_chat") provider["wireApi"] = "completions";
  if (api_format == "openai_responses") provider["wireApi"] = "responses";

  for (const char* list : {"providers", "models"}) {
    const Json* l = rules::find(doc, list);
    if (l != nullptr && !l->is_array()) return failure("Copilot 配置列表格式无效。");
  }
  std::vector<std::string> names;
  if (const Json* providers = rules::find(doc, "providers")) {
    for (const Json& p : *providers) KOVRA_TRY(validate_copilot_provider(p, names));
  }
  std::vector<std::pair<std::string, std::string>> seen;
  if (const Json* models = rules::find(doc, "models")) {
    for (const Json& m : *models) KOVRA_TRY(validate_copilot_model(m, names, seen));
  }

  Json& providers = rules::member_or(doc, "providers", Json::array());
  // At most one position can come back, since the check above refuses equal provider names;
  // front() is therefore the whole result. The provider is replaced as a whole at its old
  // position, so members added to it by hand are lost, while the other providers keep their order.
  const auto own = rules::positions(&providers, "name", rules::kProviderName);
  if (!own.empty() && !replace_existing) return failure("Copilot 已有同名供应商，请先检查原配置。");
  if (own.empty()) providers.push_back(std::move(provider));
  else providers[own.front()] = std::move(provider);

  Json& models = rules::member_or(doc, "models", Json::array());
  // Clears the models of an earlier plan, so going from model "m1" to "m2" leaves only "m2" under
  // our provider. The new entry goes to the end of the list.
  rules::remove_matching(models, "provider", rules::kProviderName);
  Json entry = Json::object();
  entry["id"] = std::string(model);
  entry["provider"] = std::string(rules::kProviderName);
  models.push_back(std::move(entry));

  auto text = kovra_core::json::to_pretty(doc);
  if (!text.ok()) return failure("无法生成客户端配置。");
  return std::move(text).value();
}

// The chat endpoint CodeBuddy calls: the base without trailing slashes, one
// "/v1", then "/chat/completions".
std::string codebuddy_url(std::string_view base_url) {
  std::string base(kovra_core::text::trim_trailing_slashes(base_url));
  if (!(base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0)) base += "/v1";
  return base + "/chat/completions";
}

// Entries are found by the model's id, not by a name of ours, so an entry the user made for the
// same model counts as existing and needs replace_existing. Two entries with that id are refused
// even then, as there is no telling which one to replace. An entry written for another model stays
// in the list.
Result<std::string> plan_codebuddy(Json doc, std::string_view base_url, std::string_view key, std::string_view model,
                                   std::string_view api_format, bool replace_existing) {
  if (api_format != "openai_chat") return failure("CodeBuddy 需要 OpenAI Chat 格式。");
  Json& models = rules::member_or(doc, "models", Json::array());
  if (!models.is_array()) return failure("CodeBuddy 模型列表格式无效。");
  const auto found = rules::positions(&models, "id", model);
  if (found.size() > 1 || (found.size() == 1 && !replace_existing)) {
    return failure("CodeBuddy 已有同名模型，请先检查原配置。");
  }
  // Starts from a copy of the existing entry, so members not set below survive the replacement,
  // unlike in the Copilot plan.
  Json entry = found.empty() ? Json::object() : models[found.front()];
  if (!entry.is_object()) return failure("CodeBuddy 模型格式无效。");
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    // Compared without regard to ASCII case, so "Headers" is caught like "headers". For a new
    // entry the object is still empty and the loop finds nothing.
    for (std::string_view own : {"api", "headers", "bearerToken", "authorization"}) {
      if (ascii_iequal(it.key(), own)) return failure("CodeBuddy 模型含有自定义认证或协议，请先检查原配置。");
    }
  }
  entry["id"] = std::string(model);
  entry["name"] = std::string(model);
  entry["vendor"] = "Kovra";
  entry["url"] = codebuddy_url(base_url);
  entry["apiKey"] = std::string(key);
  entry["supportsToolCall"] = true;
  if (found.empty()) models.push_back(std::move(entry));
  else models[found.front()] = std::move(entry);

  if (Json* available = doc.contains("availableModels") ? &doc["availableModels"] : nullptr) {
    if (!available->is_array()) return failure("CodeBuddy 可用模型列表格式无效。");
    bool listed = false;
    for (const Json& a : *available) listed = listed || (a.is_string() && a.get_ref<const std::string&>() == model);
    // An absent or empty list is left that way; only one that already names models gains ours.
    // With model "b", ["a"] becomes ["a","b"], while [] stays [].
    if (!available->empty() && !listed) available->push_back(std::string(model));
  }
  auto text = kovra_core::json::to_pretty(doc);
  if (!text.ok()) return failure("无法生成客户端配置。");
  return std::move(text).value();
}

// Compares by position, so the same entries in another order count as different.
bool same_list(const std::vector<Json>& a, const std::vector<Json>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!yaml::same_value(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<Json> parse_strict(std::string_view text) {
  // The reader skips a leading byte-order mark; strict JSON has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // The duplicate check has to run before take(), which moves the value out of the document.
  // Top-level values other than objects are returned too, so callers test the type themselves.
  auto doc = kovra_core::json::parse(text);
  if (!doc.ok() || any_duplicate(doc->root())) return std::nullopt;
  return std::move(*doc).take();
}

Result<void> ensure_no_copilot_environment_conflict() {
  const char* v = std::getenv("COPILOT_PROVIDER_BASE_URL");
  // A variable that is set but empty counts as not set.
  if (v != nullptr && *v != '\0') {
    return failure("检测到 COPILOT_PROVIDER_BASE_URL 环境变量；Copilot 会忽略供应商文件，请先检查并移除该变量。");
  }
  return kovra_core::ok();
}

Result<std::string> plan(std::string_view client, const Text& current, std::string_view base_url,
                         std::string_view key, std::string_view model, std::string_view api_format,
                         bool replace_existing) {
  // Runs for both clients before the name is looked at, so bad input is reported ahead of an
  // unknown client. ZCode does not come through here; it has plan_zcode.
  Json doc = KOVRA_TRY(common_plan_document(current, base_url, key, model));
  if (client == "copilot") return plan_copilot(std::move(doc), base_url, key, model, api_format, replace_existing);
  if (client == "codebuddy") {
    return plan_codebuddy(std::move(doc), base_url, key, model, api_format, replace_existing);
  }
  return failure("不支持此客户端配置。");
}

Result<Text> restore_copilot(const Text& current, const Text& before, const std::string& written) {
  // The file is byte for byte what was written, so the earlier text comes back exactly, its
  // formatting included; an empty optional stands for no file before. Past this line the result is
  // a merge and is formatted anew.
  if (current && *current == written) return before;
  auto read = [](const Text& text) -> Result<Json> {
    // An empty file reads as the plan read it: no configuration yet.
    if (!text || text->empty()) return Json::object();
    if (text->size() > kMaxFileBytes) return failure("Copilot 配置过大，已停止恢复。");
    auto doc = parse_strict(*text);
    if (!doc) return failure("Copilot 配置无法解析，已停止恢复。");
    return std::move(*doc);
  };
  Json cur = KOVRA_TRY(read(current));
  const Json old = KOVRA_TRY(read(before));
  const Json wrote = KOVRA_TRY(read(written));

  auto own = [](const Json& doc, const char* list, const char* member) -> Result<std::vector<Json>> {
    const Json* l = rules::find(doc, list);
    if (l != nullptr && !l->is_array()) return failure("Copilot 配置列表无效，已停止恢复。");
    // Only our own entries are copied out, so changes the user made to other providers and models
    // do not take part in the comparison below.
    return rules::copies(l, member, rules::kProviderName);
  };
  const auto old_providers = KOVRA_TRY(own(old, "providers", "name"));
  const auto old_models = KOVRA_TRY(own(old, "models", "provider"));
  const auto cur_providers = KOVRA_TRY(own(cur, "providers", "name"));
  const auto wrote_providers = KOVRA_TRY(own(wrote, "providers", "name"));
  const auto cur_models = KOVRA_TRY(own(cur, "models", "provider"));
  const auto wrote_models = KOVRA_TRY(own(wrote, "models", "provider"));
  // Entries changed since the write stop the restore. A file deleted in the meantime is caught
  // here as well: it reads as an empty object with 0 providers of ours, where the text from
  // plan_copilot has 1.
  if (!same_list(cur_providers, wrote_providers) || !same_list(cur_models, wrote_models)) {
    return failure("Copilot 受管配置已被修改，已停止恢复。");
  }
  if (!cur.is_object()) return failure("Copilot 配置格式无效。");
  // Swaps our entries in the current document for the earlier ones and keeps everything else as it
  // is now. The earlier ones go to the end: with [ours, x] now and one old entry, the list becomes
  // [x, old].
  Json& providers = rules::member_or(cur, "providers", Json::array());
  rules::remove_matching(providers, "name", rules::kProviderName);
  for (const Json& p : old_providers) providers.push_back(p);
  Json& models = rules::member_or(cur, "models", Json::array());
  rules::remove_matching(models, "provider", rules::kProviderName);
  for (const Json& m : old_models) models.push_back(m);

  if (!before) {
    // With no file before and only our emptied lists left, the answer is again no file. One
    // provider added by the user, or another top-level member, is enough to keep the document.
    bool nothing_else = true;
    for (auto it = cur.begin(); it != cur.end(); ++it) {
      const bool own_list = (it.key() == "providers" || it.key() == "models") && it->is_array() && it->empty();
      nothing_else = nothing_else && own_list;
    }
    if (nothing_else) return Text();
  }
  auto text = kovra_core::json::to_pretty(cur);
  if (!text.ok()) return failure("无法恢复 Copilot 配置。");
  return Text(std::move(text).value());
}

// ---- ZCode ----

Result<std::string> plan_zcode(const Text& current, std::string_view base_url, std::string_view key,
                               std::string_view model, std::string_view api_format, bool replace_existing) {
  // Everything below works down from the top level to "providerRules", creating a container that
  // is missing and refusing one of the wrong type, so each step can rely on the one above it.
  KOVRA_TRY(validate_common(base_url, key, model));
  std::string protocol;
  if (api_format == "anthropic") protocol = "anthropic-messages";
  else if (api_format == "openai_chat") protocol = "openai-chat-completions";
  else if (api_format == "openai_responses") protocol = "openai-responses";
  else return failure("客户端不支持此协议。");

  Json doc = Json::object();
  if (current && !current->empty()) {
    if (current->size() > kMaxFileBytes) return failure("ZCode 配置过大。");
    auto parsed = parse_strict(*current);
    if (!parsed) return failure("ZCode 配置无法解析。");
    doc = std::move(*parsed);
  }
  if (!doc.is_object()) return failure("ZCode 配置格式无效。");
  // A new document gets version 1; an existing one must hold the integer 1, so 2, "1" and 1.0 are
  // refused.
  Json& version = rules::member_or(doc, "schemaVersion", 1);
  if (!version.is_number_integer() || version != 1) {
    return failure("ZCode 配置版本不支持。");
  }
  Json& config = rules::member_or(doc, "config", Json::object());
  if (!config.is_object()) return failure("ZCode 配置字段无效。");
  // The two empty lists are supplied only when the whole member is missing. An existing object
  // that lacks one of them is refused below, not completed.
  Json& model_rules = rules::member_or(config, "modelConfigRules", rules::empty_model_rules());
  if (!model_rules.is_object()) return failure("ZCode 模型规则无效。");
  for (const char* list : {"providerModelRules", "manualProviderModelRules"}) {
    const Json* l = rules::find(model_rules, list);
    if (l == nullptr || !l->is_array()) return failure("ZCode 模型规则不完整。");
  }
  Json& provider_rules = rules::member_or(config, "providerConfigRules", Json::object());
  if (!provider_rules.is_object()) return failure("ZCode 供应商规则无效。");
  Json& list = rules::member_or(provider_rules, "providerRules", Json::array());
  if (!list.is_array()) return failure("ZCode 供应商列表无效。");
  const auto own = rules::positions(&list, "providerId", rules::kProviderId);
  // Unlike for Copilot, no earlier check rules out two entries with our id, so that case is
  // refused here even with replace_existing.
  if (own.size() > 1 || (own.size() == 1 && !replace_existing)) return failure("ZCode 供应商编号已被占用。");

  Json access = Json::object();
  access["type"] = "api-key";
  access["apiKey"] = std::string(key);
  Json api = Json::object();
  api["type"] = protocol;
  api["baseUrl"] = std::string(base_url);
  Json rule_config = Json::object();
  rule_config["group"] = "standard-personal";
  rule_config["access"] = std::move(access);
  // Both lists name the one planned model, so replacing the rule also drops the models an earlier
  // plan put there.
  rule_config["personalModelIds"] = Json::array({std::string(model)});
  rule_config["modelOrder"] = Json::array({std::string(model)});
  rule_config["api"] = std::move(api);
  Json rule = Json::object();
  rule["providerId"] = std::string(rules::kProviderId);
  rule["providerName"] = "kovrani";
  rule["enabled"] = true;
  rule["config"] = std::move(rule_config);
  // An existing rule is replaced whole but keeps its place, so the order of the providers does not
  // change.
  if (own.empty()) list.push_back(std::move(rule));
  else list[own.front()] = std::move(rule);

  auto text = kovra_core::json::to_pretty(doc);
  if (!text.ok()) return failure("无法生成 ZCode 配置。");
  return std::move(text).value();
}

namespace {

// find gives a null pointer for a value that is not an object, so a path that breaks off at any
// level, or runs into a list, ends in null rather than an error.
const Json* at_path(const Json& doc, std::initializer_list<std::string_view> path) {
  const Json* v = &doc;
  for (std::string_view k : path) {
    v = rules::find(*v, k);
    if (v == nullptr) return nullptr;
  }
  return v;
}

// Takes our provider rule out of the current document and puts the earlier one back, if there was
// one. It first requires that the current rule still equals the written one. check_order and
// check_references add refusals for places in "config" that name our id, which would otherwise be
// left pointing at a provider no longer there. All refusals share one message.
Result<Text> zcode_restore(const Text& current, const Text& before, const std::string& written, bool check_order,
                           bool check_references) {
  const KovraError refusal = failure("ZCode 供应商配置已变化或仍被引用，已保留现有配置。");
  if (!current) return refusal;
  auto read = [&](const Text& text, bool empty_allowed) -> Result<Json> {
    // Only the text from before the write may be absent or empty; for the current and the written
    // text that is a refusal, as our rule could not be in them.
    if (empty_allowed && (!text || text->empty())) return Json::object();
    if (!text || text->size() > kMaxFileBytes) return refusal;
    auto doc = parse_strict(*text);
    if (!doc || !doc->is_object()) return refusal;
    return std::move(*doc);
  };
  Json cur = KOVRA_TRY(read(current, false));
  const Json wrote = KOVRA_TRY(read(written, false));
  const Json old = KOVRA_TRY(read(before, true));
  auto own = [&](const Json& doc) -> Result<std::vector<std::size_t>> {
    const Json* list = at_path(doc, {"config", "providerConfigRules", "providerRules"});
    if (list != nullptr && !list->is_array()) return refusal;
    auto at = rules::positions(list, "providerId", rules::kProviderId);
    if (at.size() > 1) return refusal;
    return at;
  };
  const auto cur_at = KOVRA_TRY(own(cur));
  const auto wrote_at = KOVRA_TRY(own(wrote));
  const auto old_at = KOVRA_TRY(own(old));
  if (cur_at.size() != 1 || wrote_at.size() != 1) return refusal;
  // cur_at holding one position proves that each level of this path exists, so the indexing finds
  // the list and adds nothing to cur.
  Json& cur_list = cur["config"]["providerConfigRules"]["providerRules"];
  const Json& wrote_list = *at_path(wrote, {"config", "providerConfigRules", "providerRules"});
  if (!yaml::same_value(cur_list[cur_at[0]], wrote_list[wrote_at[0]])) return refusal;
  const Json& config = cur["config"];
  if (!config.is_object()) return refusal;
  const Json* selection = rules::find(config, "defaultModelSelection");
  // A default selection that names another provider is no obstacle.
  if (check_references && selection != nullptr && rules::matches(*selection, "providerId", rules::kProviderId)) {
    return refusal;
  }
  if (check_order) {
    if (const Json* order = rules::find(config, "providerOrder")) {
      if (!order->is_array()) return refusal;
      for (const Json& e : *order) {
        if (e.is_string() && e.get_ref<const std::string&>() == rules::kProviderId) return refusal;
      }
    }
  }
  if (check_references) {
    if (const Json* model_rules = rules::find(config, "modelConfigRules")) {
      if (!model_rules->is_object()) return refusal;
      for (const char* name : {"providerModelRules", "manualProviderModelRules"}) {
        const Json* l = rules::find(*model_rules, name);
        // A missing list holds no reference and is passed over, unlike in plan_zcode, where both
        // lists are required.
        if (l == nullptr) continue;
        if (!l->is_array()) return refusal;
        if (!rules::positions(l, "providerId", rules::kProviderId).empty()) return refusal;
      }
    }
  }
  // Comes after the checks on purpose: even an unchanged file is refused while something in it
  // still refers to our provider.
  if (*current == written) return before;
  cur_list.erase(cur_list.begin() + static_cast<std::ptrdiff_t>(cur_at[0]));
  if (!old_at.empty()) {
    const Json& old_rule = (*at_path(old, {"config", "providerConfigRules", "providerRules"}))[old_at[0]];
    // The earlier rule takes the place ours had. [a, ours, b] becomes [a, b] after the erase, and
    // inserting at 1 gives [a, old, b]. Had ours been last, at 2 of 3, the insert would be at 2,
    // the end of the shortened list.
    const std::size_t at = std::min(cur_at[0], cur_list.size());
    cur_list.insert(cur_list.begin() + static_cast<std::ptrdiff_t>(at), old_rule);
  }
  auto text = kovra_core::json::to_pretty(cur);
  if (!text.ok()) return refusal;
  return Text(std::move(text).value());
}

}  // namespace

Result<Text> restore_zcode(const Text& current, const Text& before, const std::string& written) {
  // Both checks are on, because the provider may disappear altogether when there was none before.
  return zcode_restore(current, before, written, true, true);
}

Result<Text> validate_zcode_for_update(const Text& current, const Text& before, const std::string& written,
                                       bool model_changed) {
  // Makes the same comparison and builds the same result as restore_zcode, with fewer refusals: an
  // entry in "providerOrder" is accepted, and the default selection and model rules may name our
  // provider as long as model_changed is false.
  return zcode_restore(current, before, written, false, model_changed);
}

}  // namespace kovra_agents::additional_clients::ccs_group_c
