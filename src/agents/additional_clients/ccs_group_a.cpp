#include "agents/additional_clients/ccs_group_a.h"

#include <cstdlib>
#include <filesystem>

#include "agents/additional_clients/ccs_group_c.h"
#include "agents/additional_clients/entry_rules.h"
#include "core/encoding.h"
#include "core/formats/jsonc.h"
#include "core/net/url.h"
#include "core/paths.h"
#include "core/text.h"

namespace kovra_agents::additional_clients::plan_for_site {

namespace yaml = kovra_core::yaml;

bool contains_alias(const yaml::Node* node) {
  if (node == nullptr) return false;
  if (node->kind != yaml::Kind::Scalar && node->kind != yaml::Kind::Mapping && node->kind != yaml::Kind::Sequence) {
    return true;
  }
  for (const yaml::Pair& p : node->pairs) {
    if (contains_alias(p.key.get()) || contains_alias(p.value.get())) return true;
  }
  for (const yaml::Item& i : node->items) {
    if (contains_alias(i.value.get())) return true;
  }
  return false;
}

bool reject_special(const yaml::Tagged& value) {
  if (!value.tag.empty()) return true;
  for (const yaml::Tagged& e : value.elements) {
    if (reject_special(e)) return true;
  }
  return false;
}

}  // namespace kovra_agents::additional_clients::plan_for_site

namespace kovra_agents::additional_clients::ccs_group_a {

namespace fs = std::filesystem;
namespace toml = kovra_core::toml;
namespace yaml = kovra_core::yaml;
namespace jsonc = kovra_core::jsonc;
namespace rules = entry_rules;
using Json = kovra_core::json::Json;
using kovra_core::KovraError;

namespace {

KovraError refused() { return ccs_group_c::failure("客户端配置无效、存在冲突或不支持此协议，已停止写入。"); }
KovraError no_context() { return ccs_group_c::failure("请填写该模型的实际最大上下文（正整数）。"); }

std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Result<std::string> absolute_path(const fs::path& p) {
  if (!p.is_absolute()) return refused();
  return p.string();
}

// ---- TOML: Kimi and Grok ----

Result<toml::Document> toml_document(std::string_view text) {
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) return refused();
  return std::move(doc).value();
}

toml::Table plain_table(std::initializer_list<std::pair<std::string_view, toml::Value>> members) {
  toml::Table t;
  for (const auto& [k, v] : members) t.set(k, toml::Item(v));
  return t;
}

Result<std::string> plan_kimi(std::string_view text, std::string_view base_url, std::string_view api_key,
                              std::string_view model, std::string_view protocol, bool replace_existing,
                              std::int64_t context_size) {
  toml::Document doc = KOVRA_TRY(toml_document(text));
  std::string type;
  if (protocol == "anthropic") type = "anthropic";
  else if (protocol == "openai_chat") type = "openai";
  else if (protocol == "openai_responses") type = "openai_responses";
  else if (protocol == "gemini_native") type = "google-genai";
  else return refused();
  if (const toml::Item* d = doc.root().get("default_model"); d != nullptr && d->as_string() == nullptr) {
    return refused();
  }
  if (!replace_existing) {
    if (KOVRA_TRY(table(doc, "providers"))->contains(kProviderKey)) return refused();
    if (KOVRA_TRY(table(doc, "models"))->contains(kModelAlias)) return refused();
  }
  KOVRA_TRY(table(doc, "providers"))
      ->set(kProviderKey, toml::Item(plain_table({{"type", toml::Value::string(type)},
                                                  {"base_url", toml::Value::string(std::string(base_url))},
                                                  {"api_key", toml::Value::string(std::string(api_key))}})));
  KOVRA_TRY(table(doc, "models"))
      ->set(kModelAlias, toml::Item(plain_table({{"provider", toml::Value::string(std::string(kProviderKey))},
                                                 {"model", toml::Value::string(std::string(model))},
                                                 {"max_context_size", toml::Value::integer(context_size)}})));
  doc.root().set_keep_decor("default_model", toml::Value::string(std::string(kModelAlias)));
  return doc.to_string();
}

Result<std::string> plan_grok(std::string_view text, std::string_view base_url, std::string_view api_key,
                              std::string_view model, std::string_view protocol, bool replace_existing,
                              std::int64_t context_size) {
  toml::Document doc = KOVRA_TRY(toml_document(text));
  if (protocol != "openai_responses") return refused();
  toml::Table* models = KOVRA_TRY(table(doc, "models"));
  if (const toml::Item* d = models->get("default"); d != nullptr && d->as_string() == nullptr) return refused();
  toml::Table* entries = KOVRA_TRY(table(doc, "model"));
  if (!replace_existing && entries->contains(kProviderKey)) return refused();
  entries->set(kProviderKey, toml::Item(plain_table({{"model", toml::Value::string(std::string(model))},
                                                     {"name", toml::Value::string(std::string(model))},
                                                     {"base_url", toml::Value::string(std::string(base_url))},
                                                     {"api_key", toml::Value::string(std::string(api_key))},
                                                     {"api_backend", toml::Value::string("responses")},
                                                     {"context_window", toml::Value::integer(context_size)}})));
  KOVRA_TRY(table(doc, "models"))->set_keep_decor("default", toml::Value::string(std::string(kProviderKey)));
  return doc.to_string();
}

// An entry of a root table: the table's key (empty for a root key) and the key.
struct Watched {
  std::string_view table;
  std::string_view key;
};

const toml::Item* watched_item(const toml::Document& doc, const Watched& w) {
  if (w.table.empty()) return doc.root().get(w.key);
  const toml::Item* t = doc.root().get(w.table);
  if (t == nullptr || t->as_table_like() == nullptr) return nullptr;
  return t->as_table_like()->get(w.key);
}

Result<Text> restore_toml(std::string_view client, const std::string& current, const std::string& before,
                          const std::string& written) {
  toml::Document cur = KOVRA_TRY(toml_document(current));
  const toml::Document old = KOVRA_TRY(toml_document(before));
  const toml::Document wrote = KOVRA_TRY(toml_document(written));
  std::vector<Watched> watched;
  if (client == "kimi") watched = {{"providers", kProviderKey}, {"models", kModelAlias}, {"", "default_model"}};
  else watched = {{"model", kProviderKey}, {"models", "default"}};
  for (const Watched& w : watched) {
    const toml::Item* a = watched_item(cur, w);
    const toml::Item* b = watched_item(wrote, w);
    if ((a == nullptr) != (b == nullptr)) return refused();
    if (a != nullptr && !toml::same_value(*a, *b)) return refused();
  }
  for (const Watched& w : watched) {
    const toml::Item* earlier = watched_item(old, w);
    if (w.table.empty()) {
      if (earlier != nullptr) cur.root().set(w.key, *earlier);
      else cur.root().remove(w.key);
      continue;
    }
    toml::Table* t = KOVRA_TRY(table(cur, w.table));
    if (earlier != nullptr) t->set(w.key, *earlier);
    else t->remove(w.key);
    if (old.root().get(w.table) == nullptr && t->empty()) cur.root().remove(w.table);
  }
  return Text(cur.to_string());
}

// ---- JSON with comments: Qoder ----

Result<jsonc::JsoncDocument> qoder_document(std::string_view text) {
  std::string_view body = ccs_group_c::skip_boms(text);
  if (kovra_core::text::is_blank(text)) body = "{}";
  return jsonc::JsoncDocument::parse(body);
}

Result<std::string> plan_qoder(std::string_view text, std::string_view base_url, std::string_view api_key,
                               std::string_view model, std::string_view protocol, bool replace_existing) {
  std::string wire;
  if (protocol == "anthropic") wire = "anthropic";
  else if (protocol == "openai_chat") wire = "openai";
  else if (protocol == "openai_responses") wire = "openai-responses";
  else return refused();
  auto doc = KOVRA_TRY(qoder_document(text));
  if (KOVRA_TRY(doc.root_key_count("providers")) > 1 || KOVRA_TRY(doc.root_key_count("model")) > 1) return refused();
  Json value = doc.value();
  const Json* providers = rules::find(value, "providers");
  const Json* selection = rules::find(value, "model");
  if ((providers != nullptr && !providers->is_object()) || (selection != nullptr && !selection->is_object())) {
    return refused();
  }
  if (selection != nullptr) {
    const Json* name = rules::find(*selection, "name");
    if (name != nullptr && !name->is_string()) return refused();
  }
  Json& providers_out = rules::member_or(value, "providers", Json::object());
  if (!replace_existing && providers_out.contains(std::string(kProviderKey))) return refused();
  Json entry = Json::object();
  entry["displayName"] = "Kovra";
  entry["type"] = "openai-compatible";
  entry["protocol"] = wire;
  entry["baseUrl"] = std::string(base_url);
  entry["apiKey"] = std::string(api_key);
  entry["model"] = std::string(model);
  entry["models"] = Json::array({Json::object({{"model", std::string(model)}})});
  providers_out[std::string(kProviderKey)] = std::move(entry);
  Json& selection_out = rules::member_or(value, "model", Json::object());
  selection_out["name"] = std::string(kModelPrefix) + std::string(model);
  KOVRA_TRY(doc.apply(std::move(value)));
  return doc.validated_source();
}

const Json* qoder_entry(const Json& v) {
  const Json* providers = rules::find(v, "providers");
  return providers == nullptr ? nullptr : rules::find(*providers, kProviderKey);
}

const Json* qoder_selection(const Json& v) {
  const Json* selection = rules::find(v, "model");
  return selection == nullptr ? nullptr : rules::find(*selection, "name");
}

bool same_or_absent(const Json* a, const Json* b) {
  if ((a == nullptr) != (b == nullptr)) return false;
  return a == nullptr || yaml::same_value(*a, *b);
}

Result<Text> restore_qoder(const std::string& current, const std::string& before, const std::string& written) {
  auto cur = KOVRA_TRY(qoder_document(current));
  const auto old = KOVRA_TRY(qoder_document(before));
  const auto wrote = KOVRA_TRY(qoder_document(written));
  if (!same_or_absent(qoder_entry(cur.value()), qoder_entry(wrote.value())) ||
      !same_or_absent(qoder_selection(cur.value()), qoder_selection(wrote.value()))) {
    return refused();
  }
  Json value = cur.value();
  // Puts back what `before` held under object.key, or removes it; an object
  // that `before` did not have and that is now empty goes too.
  auto undo = [&](const char* object, std::string_view key, const Json* earlier) -> Result<void> {
    Json* o = value.contains(object) ? &value[object] : nullptr;
    if (o == nullptr || !o->is_object()) return refused();
    if (earlier != nullptr) (*o)[std::string(key)] = *earlier;
    else o->erase(std::string(key));
    if (!old.value().contains(object) && o->empty()) value.erase(object);
    return kovra_core::ok();
  };
  KOVRA_TRY(undo("providers", kProviderKey, qoder_entry(old.value())));
  KOVRA_TRY(undo("model", "name", qoder_selection(old.value())));
  KOVRA_TRY(cur.apply(std::move(value)));
  return Text(KOVRA_TRY(cur.validated_source()));
}

// ---- YAML: mcode ----

struct Yaml {
  Json value;
  yaml::Tagged tagged;
};

// The plain value, and with `tags` the tag-keeping one as well.
Result<Yaml> read_yaml(std::string_view text, bool tags) {
  if (kovra_core::text::is_blank(text)) text = "{}\n";
  auto value = yaml::read_json(text);
  if (!value.ok()) return refused();
  Yaml out{std::move(value).value(), {}};
  if (tags) {
    auto tagged = yaml::read_tagged(text);
    if (!tagged.ok()) return refused();
    out.tagged = std::move(tagged).value();
  }
  return out;
}

const Json* mcode_entry(const Json& v) {
  const Json* providers = rules::find(v, "custom_provider");
  return providers == nullptr ? nullptr : rules::find(*providers, kProviderKey);
}

// The lossless document of an mcode file, refused when its root is no
// mapping or a top-level entry holds an alias or anything holds a tag.
Result<yaml::Document> mcode_document(std::string_view text) {
  if (kovra_core::text::is_blank(text)) text = "{}\n";
  auto parsed = yaml::Document::parse(text);
  if (!parsed.ok()) return refused();
  yaml::Document doc = std::move(parsed).value();
  const yaml::Node* root = doc.root();
  if (root == nullptr || root->kind != yaml::Kind::Mapping) return refused();
  for (const yaml::Pair& p : root->pairs) {
    if (plan_for_site::contains_alias(p.key.get()) || plan_for_site::contains_alias(p.value.get())) return refused();
  }
  for (const yaml::Construct& c : doc.constructs()) {
    if (c.type == yaml::Construct::Type::Tag) return refused();
  }
  return doc;
}

const yaml::Node* mapping_value(const yaml::Node* map, std::string_view key) {
  if (map == nullptr || map->kind != yaml::Kind::Mapping) return nullptr;
  for (const yaml::Pair& p : map->pairs) {
    if (p.key->scalar == key) return p.value.get();
  }
  return nullptr;
}

Result<std::string> plan_mcode(std::string_view text, std::string_view base_url, std::string_view api_key,
                               std::string_view model, std::string_view protocol, bool replace_existing) {
  std::string api;
  if (protocol == "anthropic") api = "anthropic-messages";
  else if (protocol == "openai_chat") api = "openai-completions";
  else if (protocol == "openai_responses") api = "openai-responses";
  else return refused();
  const Yaml plain = KOVRA_TRY(read_yaml(text, true));
  if (!plain.value.is_object() || plan_for_site::reject_special(plain.tagged)) return refused();
  if (const Json* providers = rules::find(plain.value, "custom_provider")) {
    if (!providers->is_object()) return refused();
    if (!replace_existing && providers->contains(std::string(kProviderKey))) return refused();
  }
  const std::string reference = std::string(kModelPrefix) + std::string(model);
  for (const char* key : {"defaultModel", "defaultLightModel"}) {
    const Json* d = rules::find(plain.value, key);
    if (d == nullptr) continue;
    if (!d->is_string()) return refused();
    const std::string& s = d->get_ref<const std::string&>();
    if (s.rfind(kModelPrefix, 0) == 0 && s != reference) return refused();
  }
  yaml::Document doc = KOVRA_TRY(mcode_document(text));
  const yaml::Node* providers = mapping_value(doc.root(), "custom_provider");
  if (providers == nullptr) {
    if (!doc.set({}, "custom_provider", Json::object()).ok()) return refused();
  } else if (providers->kind != yaml::Kind::Mapping) {
    return refused();
  }
  Json options = Json::object();
  options["baseURL"] = std::string(base_url);
  options["apiKey"] = std::string(api_key);
  Json models = Json::object();
  models[std::string(model)] = Json::object({{"name", std::string(model)}});
  Json entry = Json::object();
  entry["name"] = "Kovra";
  entry["kind"] = "custom";
  entry["enabled"] = true;
  entry["api"] = api;
  entry["options"] = std::move(options);
  entry["models"] = std::move(models);
  if (!doc.set({std::string("custom_provider")}, kProviderKey, entry).ok()) return refused();
  auto back = yaml::read_json(doc.text());
  if (!back.ok()) return refused();
  const Json* written = mcode_entry(*back);
  const Json* written_options = written == nullptr ? nullptr : rules::find(*written, "options");
  const Json* key = written_options == nullptr ? nullptr : rules::find(*written_options, "apiKey");
  if (key == nullptr || !key->is_string() || key->get_ref<const std::string&>() != api_key) return refused();
  return doc.text();
}

Result<Text> restore_mcode(const std::string& current, const std::string& before, const std::string& written) {
  const Yaml cur = KOVRA_TRY(read_yaml(current, false));
  const Yaml wrote = KOVRA_TRY(read_yaml(written, false));
  const Yaml old = KOVRA_TRY(read_yaml(before, false));
  for (const char* key : {"defaultModel", "defaultLightModel"}) {
    const Json* d = rules::find(cur.value, key);
    if (d == nullptr) continue;
    if (!d->is_string() || d->get_ref<const std::string&>().rfind(kModelPrefix, 0) == 0) return refused();
  }
  if (!same_or_absent(mcode_entry(cur.value), mcode_entry(wrote.value))) return refused();
  if (mcode_entry(old.value) != nullptr) return refused();
  yaml::Document doc = KOVRA_TRY(mcode_document(current));
  const yaml::Node* providers = mapping_value(doc.root(), "custom_provider");
  if (providers == nullptr || providers->kind != yaml::Kind::Mapping) return refused();
  if (!doc.remove({std::string("custom_provider")}, kProviderKey).ok()) return refused();
  providers = mapping_value(doc.root(), "custom_provider");
  if (rules::find(old.value, "custom_provider") == nullptr && providers != nullptr && providers->pairs.empty()) {
    if (!doc.remove({}, "custom_provider").ok()) return refused();
  }
  auto back = yaml::read_json(doc.text());
  if (!back.ok() || mcode_entry(*back) != nullptr) return refused();
  return Text(doc.text());
}

bool is_https_relay(std::string_view base_url) {
  auto u = kovra_core::url::Url::parse(base_url);
  return u.ok() && u->scheme() == "https" && u->has_host() && u->username().empty() && u->password().empty() &&
         !u->query().has_value() && !u->fragment().has_value();
}

}  // namespace

Result<std::string> directory(std::string_view variable, std::string_view default_folder) {
  if (auto v = env(std::string(variable))) return absolute_path(fs::path(*v));
  return absolute_path(kovra_core::paths::home_dir() / default_folder);
}

Result<std::string> path(std::string_view client) {
  fs::path folder;
  if (client == "kimi") {
    folder = KOVRA_TRY(directory("KIMI_CODE_HOME", ".kimi-code"));
    return absolute_path(folder / "config.toml");
  }
  if (client == "mcode") {
    if (auto v = env("MINIMAX_DATA_DIR")) folder = *v;
    else folder = KOVRA_TRY(directory("MAVIS_DATA_DIR", ".minimax"));
    return absolute_path(folder / "config.yaml");
  }
  if (client == "qoder") return absolute_path(fs::path(KOVRA_TRY(directory("QODER_CONFIG_DIR", ".qoder"))) / "settings.json");
  if (client == "qoder_cn") {
    return absolute_path(fs::path(KOVRA_TRY(directory("QODERCN_CONFIG_DIR", ".qoder-cn"))) / "settings.json");
  }
  // Grok has no variable; a home that cannot be found (".") is refused as
  // for the others rather than naming a file in the working directory.
  if (client == "grokbuild") return absolute_path(kovra_core::paths::home_dir() / ".grok" / "config.toml");
  return refused();
}

Result<kovra_core::toml::Table*> table(toml::Document& document, std::string_view name) {
  toml::Item* item = document.root().get(name);
  if (item == nullptr) {
    toml::Table created;
    created.set_implicit(true);  // no bare header while it holds sub-tables only
    item = &document.root().set(name, toml::Item(std::move(created)));
  }
  if (item->is_table()) return item->as_table();
  if (item->is_value() && item->as_value()->is_inline_table()) return item->as_value()->as_inline_table();
  return refused();
}

Result<std::string> plan_with_context(std::string_view client, const Text& current, std::string_view base_url,
                                      std::string_view api_key, std::string_view model, std::string_view protocol,
                                      bool replace_existing, std::optional<std::int64_t> context_size) {
  if (!is_https_relay(base_url)) return refused();
  if (!ccs_group_c::usable_value(api_key) || !ccs_group_c::usable_value(model)) return refused();
  const std::string_view text = current ? std::string_view(*current) : std::string_view();
  if (!kovra_core::encoding::is_valid_utf8(text)) return refused();
  const bool toml_client = client == "kimi" || client == "grokbuild";
  if (toml_client && (!context_size || *context_size <= 0)) return no_context();
  if (client == "kimi") return plan_kimi(text, base_url, api_key, model, protocol, replace_existing, *context_size);
  if (client == "grokbuild") return plan_grok(text, base_url, api_key, model, protocol, replace_existing, *context_size);
  if (client == "qoder" || client == "qoder_cn") {
    return plan_qoder(text, base_url, api_key, model, protocol, replace_existing);
  }
  if (client == "mcode") return plan_mcode(text, base_url, api_key, model, protocol, replace_existing);
  return refused();
}

Result<Text> restore(std::string_view client, const Text& current, const Text& before, const std::string& written) {
  if (!current) return refused();
  if (*current == written) return before;
  const std::string earlier = before.value_or(std::string());
  for (std::string_view t : {std::string_view(*current), std::string_view(earlier), std::string_view(written)}) {
    if (!kovra_core::encoding::is_valid_utf8(t)) return refused();
  }
  if (client == "kimi" || client == "grokbuild") return restore_toml(client, *current, earlier, written);
  if (client == "qoder" || client == "qoder_cn") return restore_qoder(*current, earlier, written);
  if (client == "mcode") return restore_mcode(*current, earlier, written);
  return refused();
}

}  // namespace kovra_agents::additional_clients::ccs_group_a
