#include "agents/additional_clients/ccs_group_c.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

#include "agents/additional_clients/entry_rules.h"
#include "core/encoding.h"
#include "core/net/url.h"
#include "core/paths.h"
#include "core/text.h"

namespace kovra_agents::additional_clients::ccs_group_c {

namespace yaml = kovra_core::yaml;
using kovra_core::error::ErrorCode;

KovraError failure(std::string message) { return KovraError(ErrorCode::ConfigAmbiguous, std::move(message)); }

namespace {

const char* kCredentialsFallback = "version: 1\nrefs: {}\nrecords: {}\n";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The document's %TAG directives, handle to prefix: the "%" lines before its
// "---". Further on, a line reading "%TAG" is text (a block scalar's), and
// a document without "---" has no directives.
using TagDirectives = std::map<std::string, std::string, std::less<>>;

TagDirectives tag_directives(std::string_view text) {
  TagDirectives found;
  text = skip_boms(text);
  std::size_t p = 0;
  while (p < text.size()) {
    const std::size_t eol = std::min(text.find('\n', p), text.size());
    std::string_view line = text.substr(p, eol - p);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    p = eol + 1;
    if (line.substr(0, 3) == "---") return found;
    if (line.substr(0, 4) == "%TAG" && line.size() > 4 && (line[4] == ' ' || line[4] == '\t')) {
      std::vector<std::string_view> words;
      for (std::size_t i = 4; i < line.size();) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t from = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > from) words.push_back(line.substr(from, i - from));
      }
      if (words.size() >= 2) found[std::string(words[0])] = std::string(words[1]);
      continue;
    }
    const std::size_t first = line.find_first_not_of(" \t");
    if (line.empty() || line[0] == '%' || first == std::string_view::npos || line[first] == '#') continue;
    break;
  }
  return {};
}

// A tag as written, resolved against the directives to its full name; empty
// for the non-specific "!" and for a handle no directive names.
std::string resolve_tag(std::string_view tag, const TagDirectives& directives) {
  if (tag.substr(0, 2) == "!<" && tag.size() > 3 && tag.back() == '>') {
    return std::string(tag.substr(2, tag.size() - 3));
  }
  const std::size_t second = tag.find('!', 1);
  const std::string_view handle = second == std::string_view::npos ? tag.substr(0, 1) : tag.substr(0, second + 1);
  const std::string_view suffix = tag.substr(handle.size());
  if (suffix.empty()) return {};
  if (auto it = directives.find(handle); it != directives.end()) return it->second + std::string(suffix);
  if (handle == "!!") return "tag:yaml.org,2002:" + std::string(suffix);
  if (handle == "!") return "!" + std::string(suffix);
  return {};
}

// Tags are allowed only as "!!js" (by its full name) with a value; aliases
// never.
bool unsupported(const yaml::Node* n, bool tags_allowed, const TagDirectives& directives) {
  if (n == nullptr) return false;
  if (n->kind == yaml::Kind::Alias) return true;
  if (!n->tag.empty()) {
    return !tags_allowed || n->empty || resolve_tag(n->tag, directives) != "tag:yaml.org,2002:js";
  }
  for (const yaml::Pair& p : n->pairs) {
    if (unsupported(p.key.get(), false, directives)) return true;
    if (unsupported(p.value.get(), tags_allowed, directives)) return true;
  }
  for (const yaml::Item& i : n->items) {
    if (unsupported(i.value.get(), tags_allowed, directives)) return true;
  }
  return false;
}

Result<yaml::Document> dsh_document(const Text& text, std::string_view fallback) {
  const std::string_view raw = text ? std::string_view(*text) : std::string_view();
  if (!kovra_core::encoding::is_valid_utf8(raw)) return failure("DSH 配置编码无效。");
  std::string_view body = skip_boms(raw);
  if (kovra_core::text::is_blank(body)) body = fallback;
  auto doc = yaml::Document::parse(body);
  if (!doc.ok()) return failure("DSH 配置无法解析。");
  return std::move(doc).value();
}

const yaml::Node* value_of(const yaml::Node* map, std::string_view key) {
  if (map == nullptr || map->kind != yaml::Kind::Mapping) return nullptr;
  for (const yaml::Pair& p : map->pairs) {
    if (p.key->scalar == key) return p.value.get();
  }
  return nullptr;
}

bool is_id(const Json& entry, std::string_view id) { return entry_rules::matches(entry, "id", id); }

}  // namespace

bool usable_value(std::string_view s) {
  if (kovra_core::text::is_blank(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const std::size_t n = kovra_core::encoding::decode_utf8_at(s, i, c);
    if (n == 0) return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    i += n;
  }
  return true;
}

std::string_view skip_boms(std::string_view s) {
  while (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return s;
}

Result<std::string> path(std::string_view client) {
  const std::filesystem::path home = kovra_core::paths::home_dir();
  std::filesystem::path p;
  if (client == "copilot") {
    if (auto v = env("COPILOT_PROVIDERS_CONFIG")) p = *v;
    else if (auto h = env("COPILOT_HOME")) p = std::filesystem::path(*h) / "providers.json";
    else p = home / ".copilot" / "providers.json";
  } else if (client == "codebuddy") {
    if (auto d = env("CODEBUDDY_CONFIG_DIR")) p = std::filesystem::path(*d) / "models.json";
    else p = home / ".codebuddy" / "models.json";
  } else if (client == "zcode") {
    p = home / ".zcode" / "v2" / "provider_config.json";
  } else {
    return failure("不支持此客户端配置。");
  }
  if (!p.is_absolute()) return failure("客户端配置路径必须是绝对路径。");
  return p.string();
}

Result<void> validate_common(std::string_view base_url, std::string_view api_key, std::string_view model) {
  auto url = kovra_core::url::Url::parse(base_url);
  if (!url.ok()) return failure("接口地址无效。");
  const bool ok = url->scheme() == "https" && url->has_host() && url->username().empty() &&
                  url->password().empty() && !url->query().has_value() && !url->fragment().has_value() &&
                  usable_value(api_key) && usable_value(model);
  if (!ok) return failure("接口地址、密钥或模型无效。");
  return kovra_core::ok();
}

Result<Json> yaml_document(const Text& text, const Json& fallback) {
  if (!text) return fallback;
  if (text->size() > kMaxFileBytes) return failure("DeepSeek Harness 配置过大。");
  if (!kovra_core::encoding::is_valid_utf8(*text)) return failure("DeepSeek Harness 配置编码无效。");
  const std::string_view body = skip_boms(*text);
  if (kovra_core::text::is_blank(body)) return fallback;
  auto v = yaml::read_json(body);
  if (!v.ok()) return failure("DeepSeek Harness 配置无法解析。");
  return std::move(v).value();
}

Result<yaml::Document> dsh_profile_document(const Text& text) {
  auto doc = KOVRA_TRY(dsh_document(text, "[]\n"));
  const yaml::Node* root = doc.root();
  if (root == nullptr || root->kind != yaml::Kind::Sequence) return failure("DSH 档案格式无效。");
  const TagDirectives directives = tag_directives(doc.text());
  for (const yaml::Item& item : root->items) {
    const yaml::Node* e = item.value.get();
    if (e->kind != yaml::Kind::Mapping) return failure("DSH 插件格式无效。");
    if (!e->tag.empty() || !e->anchor.empty()) return failure("DSH 配置包含无法安全修改的 YAML 引用或标签。");
    const yaml::Node* id = value_of(e, "id");
    const bool other_plugin = id != nullptr && id->kind == yaml::Kind::Scalar && id->scalar != "llm-pi-ai" &&
                              id->scalar != "credentials";
    for (const yaml::Pair& p : e->pairs) {
      const bool tags = other_plugin && p.key->scalar == "config";
      if (unsupported(p.key.get(), false, directives) || unsupported(p.value.get(), tags, directives)) {
        return failure("DSH 配置包含无法安全修改的 YAML 引用或标签。");
      }
    }
  }
  return doc;
}

Result<yaml::Document> dsh_credentials_document(const Text& text) {
  auto doc = KOVRA_TRY(dsh_document(text, kCredentialsFallback));
  const yaml::Node* root = doc.root();
  if (root == nullptr || root->kind != yaml::Kind::Mapping) return failure("DSH 凭据格式无效。");
  if (unsupported(root, false, tag_directives(doc.text()))) return failure("DSH 配置包含无法安全修改的 YAML 引用或标签。");
  return doc;
}

Result<std::string> verify_dsh_document(const yaml::Document& doc, const Json& planned) {
  auto back = yaml::read_json(doc.text());
  if (!back.ok()) return failure("生成的 DSH 配置无效。");
  if (!yaml::same_value(*back, planned)) return failure("DSH 配置校验不一致，未写入文件。");
  return doc.text();
}

bool dsh_provider_plugin_disabled(const Json& entry) {
  return is_id(entry, "llm-pi-ai") && entry.contains("disabled") && entry["disabled"].is_boolean() &&
         entry["disabled"].get<bool>();
}

Result<bool> dsh_profile_provider_disabled(const Text& text) {
  const Json v = KOVRA_TRY(yaml_document(text, Json::array()));
  if (!v.is_array()) return failure("DSH 档案格式无效。");
  for (const Json& e : v) {
    if (dsh_provider_plugin_disabled(e)) return true;
  }
  return false;
}

Result<void> check_dsh_home_patch(const Text& text) {
  if (!text) return kovra_core::ok();
  if (text->size() > kMaxFileBytes) return failure("DSH 根目录补丁过大。");
  if (!kovra_core::encoding::is_valid_utf8(*text)) return failure("DSH 根目录补丁编码无效。");
  const std::string_view body = skip_boms(*text);
  if (kovra_core::text::is_blank(body)) return kovra_core::ok();
  // The tag-keeping reader; tags are looked through here.
  auto v = yaml::read_tagged(body);
  if (!v.ok()) return failure("DSH 根目录补丁无法解析。");
  const Json& root = v->value;
  if (root.is_null()) return kovra_core::ok();
  if (!root.is_array()) return failure("DSH 根目录补丁必须是列表。");
  for (const Json& e : root) {
    if (!is_id(e, "llm-pi-ai")) continue;
    const bool config = e.contains("config") && !e["config"].is_null();
    const bool disabled = e.contains("disabled") && e["disabled"] == true;
    if (config || disabled) {
      return failure("DSH 根目录补丁覆盖供应商配置或禁用了供应商插件，请先检查根目录 cordis.patch.yml。");
    }
  }
  return kovra_core::ok();
}

Result<std::string> edit_dsh_profile(const Text& text, const Json& planned, std::size_t provider_index,
                                     bool headless) {
  auto doc = KOVRA_TRY(dsh_profile_document(text));
  if (doc.root() == nullptr || doc.root()->items.size() <= provider_index) {
    KOVRA_TRY(doc.append({}, Json::object({{"id", "llm-pi-ai"}, {"config", Json::object()}})));
  }
  const yaml::Path entry{provider_index};
  const yaml::Node* item = doc.at(entry);
  if (item == nullptr || item->kind != yaml::Kind::Mapping) return failure("DSH 插件格式无效。");
  const yaml::Node* config = value_of(item, "config");
  if (config == nullptr) {
    if (!doc.set(entry, "config", Json::object()).ok()) return failure("DSH 插件设置无效。");
  } else if (config->kind != yaml::Kind::Mapping) {
    return failure("DSH 插件设置无效。");
  }
  const yaml::Path config_path{provider_index, std::string("config")};
  const yaml::Node* providers = value_of(doc.at(config_path), "providers");
  if (providers == nullptr) {
    if (!doc.set(config_path, "providers", Json::object()).ok()) return failure("DSH 供应商格式无效。");
  } else if (providers->kind != yaml::Kind::Mapping) {
    return failure("DSH 供应商格式无效。");
  }
  const Json* planned_record = nullptr;
  if (planned.is_array() && provider_index < planned.size()) {
    const Json& e = planned[provider_index];
    if (e.contains("config") && e["config"].contains("providers") &&
        e["config"]["providers"].contains(std::string(kDshProviderId))) {
      planned_record = &e["config"]["providers"][std::string(kDshProviderId)];
    }
  }
  if (planned_record == nullptr || !planned_record->is_object()) return failure("DSH 供应商格式无效。");
  Json record = Json::object();
  for (const char* k : {"displayName", "api", "baseURL", "apiKeyEnv"}) {
    if (!planned_record->contains(k) || !(*planned_record)[k].is_string()) return failure("DSH 供应商字段无效。");
    record[k] = (*planned_record)[k];
  }
  const Json& models = planned_record->value("models", Json());
  if (!models.is_array() || models.empty() || !models[0].is_object() || !models[0].contains("id") ||
      !models[0]["id"].is_string()) {
    return failure("DSH 模型无效。");
  }
  record["models"] = Json::array({Json::object({{"id", models[0]["id"]}, {"name", models[0]["id"]}})});
  const yaml::Path providers_path{provider_index, std::string("config"), std::string("providers")};
  if (!doc.set(providers_path, kDshProviderId, record).ok()) return failure("DSH 供应商格式无效。");
  if (headless && doc.root()->items.size() < planned.size()) {
    KOVRA_TRY(doc.append({}, Json::object({{"id", "credentials"}, {"disabled", false}})));
  }
  return verify_dsh_document(doc, planned);
}

Result<std::string> edit_dsh_credentials(const Text& text, const Json& planned, std::string_view api_key) {
  auto doc = KOVRA_TRY(dsh_credentials_document(text));
  const yaml::Node* refs = value_of(doc.root(), "refs");
  if (refs == nullptr) {
    KOVRA_TRY(doc.set({}, "refs", Json::object()));
  } else if (refs->kind != yaml::Kind::Mapping) {
    return failure("DSH 凭据引用格式无效。");
  }
  KOVRA_TRY(doc.set({std::string("refs")}, kDshKeyRef, Json(std::string(api_key))));
  return verify_dsh_document(doc, planned);
}

Result<DshPlan> plan_dsh(const Text& credentials, const std::vector<DshProfile>& profiles,
                         std::string_view base_url, std::string_view api_key, std::string_view model,
                         std::string_view protocol, bool /*update*/) {
  KOVRA_TRY(validate_common(base_url, api_key, model));
  if (profiles.empty()) return failure("未找到 DeepSeek Harness 配置档案。");
  std::string api;
  if (protocol == "anthropic") api = "anthropic-messages";
  else if (protocol == "openai_responses") api = "openai-responses";
  else if (protocol == "openai_chat") api = "openai-completions";
  else return failure("客户端不支持此协议。");

  const Json fallback = Json::object({{"version", 1}, {"refs", Json::object()}, {"records", Json::object()}});
  Json creds = KOVRA_TRY(yaml_document(credentials, fallback));
  if (!creds.is_object() || !creds.contains("version") || !creds["version"].is_number_integer() ||
      creds["version"] != 1) {
    return failure("DeepSeek Harness 凭据版本不支持。");
  }
  if (!creds.contains("refs")) creds["refs"] = Json::object();
  if (!creds["refs"].is_object()) return failure("DeepSeek Harness 凭据引用格式无效。");
  if (creds["refs"].contains(std::string(kDshKeyRef))) return failure("DeepSeek Harness 凭据编号已被占用。");
  creds["refs"][std::string(kDshKeyRef)] = std::string(api_key);

  const Json record = Json::object({{"displayName", "kovrani"},
                                    {"api", api},
                                    {"baseURL", std::string(base_url)},
                                    {"apiKeyEnv", std::string(kDshKeyRef)},
                                    {"models", Json::array({Json::object({{"id", std::string(model)},
                                                                          {"name", std::string(model)}})})}});
  DshPlan plan;
  for (const DshProfile& profile : profiles) {
    const std::string& t = profile.target;
    if (t != "web" && t != "desktop" && t != "headless" && t != "acp") {
      return failure("不支持 DeepSeek Harness 档案。");
    }
    Json list = KOVRA_TRY(yaml_document(profile.text, Json::array()));
    if (!list.is_array()) return failure("DeepSeek Harness 档案必须是列表。");
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!is_id(list[i], "llm-pi-ai")) continue;
      if (at) return failure("DeepSeek Harness 档案含重复插件。");
      at = i;
    }
    if (!at) {
      list.push_back(Json::object({{"id", "llm-pi-ai"}, {"config", Json::object({{"providers", Json::object()}})}}));
      at = list.size() - 1;
    }
    Json& entry = list[*at];
    if (dsh_provider_plugin_disabled(entry)) return failure("DSH 档案已禁用供应商插件，请先在客户端启用。");
    if (!entry.contains("config")) entry["config"] = Json::object();
    if (!entry["config"].is_object()) return failure("DeepSeek Harness 插件设置无效。");
    if (!entry["config"].contains("providers")) entry["config"]["providers"] = Json::object();
    Json& providers = entry["config"]["providers"];
    if (!providers.is_object()) return failure("DeepSeek Harness 供应商格式无效。");
    if (providers.contains(std::string(kDshProviderId))) return failure("DeepSeek Harness 供应商编号已被占用。");
    providers[std::string(kDshProviderId)] = record;
    if (t == "headless") {
      std::size_t stores = 0;
      bool disabled = false;
      for (const Json& e : list) {
        if (!is_id(e, "credentials")) continue;
        ++stores;
        disabled = e.contains("disabled") && e["disabled"] == true;
      }
      if (stores > 1 || (stores == 1 && disabled)) {
        return failure("DeepSeek Harness headless 凭据存储已禁用或重复，请先检查配置。");
      }
      if (stores == 0) list.push_back(Json::object({{"id", "credentials"}, {"disabled", false}}));
    }
    plan.profiles.push_back(KOVRA_TRY(edit_dsh_profile(profile.text, list, *at, t == "headless")));
  }
  plan.credentials = KOVRA_TRY(edit_dsh_credentials(credentials, creds, api_key));
  return plan;
}

namespace {

// The index of the one provider plugin entry, none, or a refusal.
Result<std::optional<std::size_t>> provider_entry(const Json& list, const KovraError& refusal) {
  if (!list.is_array()) return refusal;
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!is_id(list[i], "llm-pi-ai")) continue;
    if (at) return refusal;
    at = i;
  }
  return at;
}

const Json* provider_of(const Json& entry) {
  if (!entry.contains("config") || !entry["config"].is_object()) return nullptr;
  const Json& config = entry["config"];
  if (!config.contains("providers") || !config["providers"].is_object()) return nullptr;
  auto it = config["providers"].find(std::string(kDshProviderId));
  return it == config["providers"].end() ? nullptr : &*it;
}

Result<std::vector<std::size_t>> store_entries(const Json& list, const KovraError& refusal) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; list.is_array() && i < list.size(); ++i) {
    if (is_id(list[i], "credentials")) out.push_back(i);
  }
  if (out.size() > 1) return refusal;
  return out;
}

}  // namespace

Result<Text> restore_dsh_profile(const Text& current, const Text& before, const std::string& written) {
  const KovraError refusal = failure("DSH 档案在应用后发生变化，已保留当前文件。");
  if (!current) return refusal;
  if (*current == written) return before;
  Json cur = KOVRA_TRY(yaml_document(current, Json::array()));
  const Json old = KOVRA_TRY(yaml_document(before, Json::array()));
  const Json wrote = KOVRA_TRY(yaml_document(written, Json::array()));
  const auto cur_at = KOVRA_TRY(provider_entry(cur, refusal));
  const auto old_at = KOVRA_TRY(provider_entry(old, refusal));
  const auto wrote_at = KOVRA_TRY(provider_entry(wrote, refusal));
  if (!cur_at || !wrote_at) return refusal;
  const Json* cur_p = provider_of(cur[*cur_at]);
  const Json* wrote_p = provider_of(wrote[*wrote_at]);
  if ((cur_p == nullptr) != (wrote_p == nullptr)) return refusal;
  if (cur_p != nullptr && !yaml::same_value(*cur_p, *wrote_p)) return refusal;
  if (old_at && provider_of(old[*old_at]) != nullptr) return refusal;
  Json& cur_entry = cur[*cur_at];
  if (!cur_entry.contains("config") || !cur_entry["config"].is_object() ||
      !cur_entry["config"].contains("providers") || !cur_entry["config"]["providers"].is_object()) {
    return refusal;
  }
  cur_entry["config"]["providers"].erase(std::string(kDshProviderId));

  auto doc = KOVRA_TRY(dsh_profile_document(current));
  const yaml::Path providers_path{*cur_at, std::string("config"), std::string("providers")};
  const yaml::Node* providers = doc.at(providers_path);
  if (providers == nullptr || providers->kind != yaml::Kind::Mapping) return refusal;
  if (!doc.remove(providers_path, kDshProviderId).ok()) return refusal;

  std::vector<std::size_t> drop;
  const Json emptied = Json::object({{"id", "llm-pi-ai"}, {"config", Json::object({{"providers", Json::object()}})}});
  if (!old_at && yaml::same_value(cur_entry, emptied)) drop.push_back(*cur_at);
  const auto cur_stores = KOVRA_TRY(store_entries(cur, refusal));
  const auto old_stores = KOVRA_TRY(store_entries(old, refusal));
  const auto wrote_stores = KOVRA_TRY(store_entries(wrote, refusal));
  if (old_stores.empty() && wrote_stores.size() == 1) {
    if (cur_stores.size() != 1 || !yaml::same_value(cur[cur_stores[0]], wrote[wrote_stores[0]])) return refusal;
    drop.push_back(cur_stores[0]);
  }
  std::sort(drop.begin(), drop.end());
  for (auto it = drop.rbegin(); it != drop.rend(); ++it) {
    cur.erase(cur.begin() + static_cast<std::ptrdiff_t>(*it));
    if (!doc.erase({}, *it).ok()) return refusal;
  }
  return Text(KOVRA_TRY(verify_dsh_document(doc, cur)));
}

Result<Text> restore_dsh_credentials(const Text& current, const Text& before, const std::string& written) {
  const KovraError refusal = failure("DSH 凭据在应用后发生变化，已保留当前文件。");
  if (!current) return refusal;
  if (*current == written) return before;
  Json cur = KOVRA_TRY(yaml_document(current, Json::object()));
  const Json old = KOVRA_TRY(yaml_document(before, Json::object()));
  const Json wrote = KOVRA_TRY(yaml_document(written, Json::object()));
  const std::string key(kDshKeyRef);
  auto ref = [&](const Json& v) -> const Json* {
    if (!v.is_object() || !v.contains("refs") || !v["refs"].is_object() || !v["refs"].contains(key)) return nullptr;
    return &v["refs"][key];
  };
  const Json* cur_ref = ref(cur);
  const Json* wrote_ref = ref(wrote);
  if ((cur_ref == nullptr) != (wrote_ref == nullptr)) return refusal;
  if (cur_ref != nullptr && !yaml::same_value(*cur_ref, *wrote_ref)) return refusal;
  if (!cur.is_object() || !cur.contains("refs") || !cur["refs"].is_object()) return refusal;
  const Json* old_ref = ref(old);
  if (old_ref != nullptr) cur["refs"][key] = *old_ref;
  else cur["refs"].erase(key);

  auto doc = KOVRA_TRY(dsh_credentials_document(current));
  const yaml::Node* refs = value_of(doc.root(), "refs");
  if (refs == nullptr || refs->kind != yaml::Kind::Mapping) return refusal;
  if (old_ref != nullptr) {
    if (!old_ref->is_string()) return refusal;
    if (!doc.set({std::string("refs")}, key, *old_ref).ok()) return refusal;
  } else if (!doc.remove({std::string("refs")}, key).ok()) {
    return refusal;
  }
  return Text(KOVRA_TRY(verify_dsh_document(doc, cur)));
}

}  // namespace kovra_agents::additional_clients::ccs_group_c
