/*
 * Works out the text of a Codex configuration in which the selected provider's entry also stands
 * under `custom`, renamed with an alias. The plan first checks provider, endpoint, credentials and
 * any existing `custom` entry, then inserts the copy, prints the document and compares the
 * reparsed result with a separately built expectation. It writes no file: the caller gets text or
 * a refusal.
 */
#include "migrate/legacy_repair/config.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/encoding.h"
#include "core/formats/json.h"
#include "core/net/url.h"

#ifndef KOVRA_OPENAI_API_HOST
#error "KOVRA_OPENAI_API_HOST must be set by the build"
#endif

namespace kovra_migrate::legacy_repair {

namespace toml = kovra_core::toml;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

// The comparison is exact, so only these two spellings match.
bool legacy(std::string_view provider) { return provider == "openai" || provider == "OpenAI"; }

namespace config {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kOfficialHost = KOVRA_OPENAI_API_HOST;
// Provider ids that plan refuses as a target. With `custom` as target, the copy would land on its
// own source.
constexpr std::array<std::string_view, 5> kReserved = {"openai", "OpenAI", "ollama", "custom", "lmstudio"};

KovraError refuse(std::string_view message) { return KovraError(ErrorCode::ConfigAmbiguous, std::string(message)); }

std::string_view without_boms(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// The value tree of a printed text: a fresh parse, compared with
// toml::same_value (tables as maps, arrays in order).
Result<toml::Document> tree(std::string_view text, std::string_view message) {
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) return refuse(message);
  return std::move(*doc);
}

// A new standard table holding the members of `source`: the entry is copied
// by value, never by its header, so that printing it cannot repeat the
// provider's own section name.
toml::Table fresh_table(const toml::Table& source) {
  toml::Table out;
  for (const toml::Table::Entry& e : source.entries()) {
    const toml::Item& item = e.item();
    if (const toml::Value* v = item.as_value()) {
      out.set(e.key().name(), toml::Item(*v));
    } else if (const toml::Table* t = item.as_table()) {
      // Sub-tables are rebuilt in the same way, because their headers carry the provider's path as
      // well.
      out.set(e.key().name(), toml::Item(fresh_table(*t)));
    } else if (const toml::ArrayOfTables* a = item.as_array_of_tables()) {
      toml::ArrayOfTables copy;
      for (std::size_t i = 0; i < a->size(); ++i) copy.push_back(fresh_table((*a)[i]));
      out.set(e.key().name(), toml::Item(std::move(copy)));
    }
  }
  return out;
}

// The alias entry: a copy of the provider entry named with the alias name.
toml::Item alias_entry(const toml::Item& provider, const std::string& name) {
  if (const toml::Table* t = provider.as_table()) {
    toml::Table copy = fresh_table(*t);
    copy.set_plain("name", toml::Value::string(name));
    return toml::Item(std::move(copy));
  }
  // What is not a section must be an inline table here, or the dereferences below would hit null.
  // plan ensures this by first reading wire_api through as_table_like.
  toml::Item copy(*provider.as_value());
  copy.as_value()->as_inline_table()->set_plain("name", toml::Value::string(name));
  return copy;
}

// Null both when the member is missing and when it is not a table, so callers need a single test.
const toml::Table* providers_of(const toml::Table& root) {
  const toml::Item* item = root.get("model_providers");
  return item != nullptr ? item->as_table_like() : nullptr;
}

std::string trim_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Step 9: the relay key in the bearer-token form or in auth.json.
Result<void> check_auth(const toml::Table& entry, const std::string* auth, std::string_view key) {
  const KovraError e1 = refuse("当前认证与助手已验证记录不一致，请先重新连接 Codex。");
  std::optional<bool> requires_auth;
  if (const toml::Item* r = entry.get("requires_openai_auth")) requires_auth = r->as_bool();
  const toml::Item* token = entry.get("experimental_bearer_token");
  const std::string* token_text = token != nullptr ? token->as_string() : nullptr;
  if (token != nullptr && !requires_auth) return e1;
  if (token_text != nullptr) {
    // The flag has a value here, since a token without a readable flag was refused above.
    if (*requires_auth) return e1;
    if (*token_text != key) return e1;
    return kovra_core::ok();
  }
  // Without a token, a missing flag counts as false and is refused.
  if (!requires_auth.value_or(false)) return e1;
  if (auth == nullptr) return refuse("当前认证配置缺失，请先重新连接 Codex。");
  auto doc = kovra_core::json::parse(*auth);
  if (!doc.ok()) return refuse("当前认证配置无法解析，请先重新连接 Codex。");
  const kovra_core::json::Json& v = doc->value();
  const KovraError mismatch = refuse("旧式认证与已验证密钥不一致，请先通过助手重新连接。");
  if (!v.is_object()) return mismatch;
  // A null `tokens` member counts as absent; with any other value the file is refused even if the
  // API key matches.
  if (auto it = v.find("tokens"); it != v.end() && !it->is_null()) return mismatch;
  if (auto it = v.find("auth_mode"); it != v.end() && it->is_string() && it->get_ref<const std::string&>() != "apikey") {
    return mismatch;
  }
  auto it = v.find("OPENAI_API_KEY");
  if (it == v.end() || !it->is_string() || it->get_ref<const std::string&>() != key) return mismatch;
  return kovra_core::ok();
}

// Step 10: a `custom` entry the user made is not overwritten.
Result<void> check_foreign_custom(const toml::Table& providers, const RepairTarget& target) {
  const toml::Item* custom = providers.get(kCustom);
  if (custom == nullptr) return kovra_core::ok();
  const toml::Table* table = custom->as_table_like();
  if (table == nullptr) return kovra_core::ok();
  const toml::Item* name = table->get("name");
  // An entry bearing exactly this name is the alias of an earlier run and may be replaced. The
  // name contains the provider id, so an alias made for another provider does not match and goes
  // through the tests below.
  if (name != nullptr && name->as_string() != nullptr && *name->as_string() == alias_name(target.provider_id)) {
    return kovra_core::ok();
  }
  std::string base;
  if (const toml::Item* b = table->get("base_url"); b != nullptr && b->as_string() != nullptr) base = *b->as_string();
  base = trim_slashes(std::move(base));
  // An absent or empty address and the official one, with or without trailing slashes, do not
  // count as a user's own route.
  if (!base.empty() && base != official_base_url()) {
    return refuse("custom 服务商已有用户配置，为保护其线路和认证设置，未进行覆盖。");
  }
  if (const toml::Item* t = table->get("experimental_bearer_token");
      t != nullptr && t->as_string() != nullptr && *t->as_string() != target.key.view()) {
    return refuse("custom 服务商使用其他密钥，未覆盖用户配置。");
  }
  return kovra_core::ok();
}

}  // namespace

// The name doubles as the mark of ownership: plan writes it, and check_foreign_custom and
// has_owned_alias look for it. With a different wording, aliases already written would no longer
// be recognised.
std::string alias_name(std::string_view provider_id) { return "Kovra legacy route: " + std::string(provider_id); }

std::string official_base_url() { return "https://" + std::string(kOfficialHost) + "/v1"; }

Result<toml::Document> parsed(std::string_view config) {
  if (!kovra_core::encoding::is_valid_utf8(config)) return refuse("Codex 配置不是有效 UTF-8，未修改。");
  // Leading byte-order marks are removed before the parse, so the document is built from text
  // without them.
  auto doc = toml::Document::parse(without_boms(config));
  if (!doc.ok()) return refuse("Codex 配置无法解析，请先在工具配置中确认。");
  return std::move(*doc);
}

// Brings an address to one spelling so that two can be compared as strings. The paths /api/,
// /api/v1 and /api/v1// all become /api/v1, and a bare / becomes /v1.
Result<std::string> endpoint(std::string_view text) {
  auto url = kovra_core::url::Url::parse(text);
  if (!url.ok()) return refuse("已保存的接口地址无效。");
  // Only the path is rewritten below, so user info, a query or a fragment would remain in the
  // result; an address with one of them is refused instead.
  if (url->scheme() != "https" || !url->has_host() || url->hostname().empty() || url->hostname() == kOfficialHost ||
      !url->username().empty() || !url->password().empty() || url->query().has_value() ||
      url->fragment().has_value()) {
    return refuse("旧对话修复只适用于已确认的 HTTPS 中转 Responses 接口。");
  }
  std::string path = trim_slashes(url->pathname());
  if (!path.ends_with("/v1")) path += "/v1";
  url->set_pathname(path);
  return url->href();
}

// All checks come before the first change to the document. The result is the complete new text, or
// `config` byte for byte when the alias would change no value.
Result<std::string> plan(std::string_view config, const std::string* auth, const RepairTarget& target) {
  const bool reserved =
      std::find(kReserved.begin(), kReserved.end(), std::string_view(target.provider_id)) != kReserved.end();
  if (target.key.empty() || reserved) return refuse("请先在助手中连接 Codex，确认中转服务商与密钥。");
  toml::Document doc = KOVRA_TRY(parsed(config));
  toml::Table& root = doc.root();

  const toml::Item* selected = root.get("model_provider");
  if (selected == nullptr || selected->as_string() == nullptr || *selected->as_string() != target.provider_id) {
    return refuse("当前服务商与助手已验证记录不一致，请先确认 Codex 连接。");
  }
  const toml::Table* providers = providers_of(root);
  const toml::Item* provider = providers != nullptr ? providers->get(target.provider_id) : nullptr;
  if (provider == nullptr) return refuse("当前中转服务商配置缺失。");
  // A provider may be written as a section or as an inline table; both are read through the same
  // view.
  const toml::Table* entry = provider->as_table_like();
  const toml::Item* wire = entry != nullptr ? entry->get("wire_api") : nullptr;
  if (wire == nullptr || wire->as_string() == nullptr || *wire->as_string() != "responses") {
    return refuse("当前服务商不是 Responses 接口，未修改旧对话。");
  }
  const toml::Item* base = entry->get("base_url");
  if (base == nullptr || base->as_string() == nullptr) return refuse("当前中转地址缺失。");
  const std::string file_url = KOVRA_TRY(endpoint(*base->as_string()));
  // Both addresses pass through endpoint, so a trailing slash or a missing /v1 is not taken for a
  // different route.
  const std::string target_url = KOVRA_TRY(endpoint(target.endpoint));
  if (file_url != target_url) return refuse("当前接口与已验证线路不一致，请先确认 Codex 连接。");
  // check_auth does not look at these members, so their mere presence refuses the entry, whatever
  // the value.
  for (const char* k : {"env_key", "auth", "env_http_headers"}) {
    if (entry->contains(k)) return refuse("当前服务商使用其他认证方式，请先通过助手重新连接。");
  }
  KOVRA_TRY(check_auth(*entry, auth, target.key.view()));
  KOVRA_TRY(check_foreign_custom(*providers, target));

  const std::string name = alias_name(target.provider_id);
  // Copied while `provider` still points into `doc`. The insertion below changes that table, so
  // `provider` and `entry` must not be used after it.
  toml::Item alias = alias_entry(*provider, name);
  // Must be taken before the insertion. Both sides of the later comparison have then been printed
  // and parsed once, so differences of layout do not count.
  const toml::Document before = KOVRA_TRY(tree(doc.to_string(), "配置校验失败。"));
  // Replaces an existing `custom` entry, which check_foreign_custom has let through. The pointers
  // are not null, since `providers` was found the same way.
  root.get("model_providers")->as_table_like()->set(kCustom, std::move(alias));
  const std::string printed = doc.to_string();
  const toml::Document after = KOVRA_TRY(tree(printed, "修复后的配置校验失败。"));

  // The expected tree: the text before, with the provider's copy under
  // `custom`. Anything else the insertion moved shows up here.
  toml::Table expected = before.root();
  toml::Item* expected_providers = expected.get("model_providers");
  if (expected_providers == nullptr || expected_providers->as_table_like() == nullptr) {
    return refuse("配置服务商表无效。");
  }
  toml::Table& expected_table = *expected_providers->as_table_like();
  const toml::Item* expected_provider = expected_table.get(target.provider_id);
  if (expected_provider == nullptr) return refuse("配置服务商表缺失。");
  // A plain copy is enough here, unlike in alias_entry, because this tree is compared by value and
  // never printed.
  toml::Item copy = *expected_provider;
  if (toml::Table* t = copy.as_table_like()) t->set_plain("name", toml::Value::string(name));
  expected_table.set(kCustom, std::move(copy));
  // If the printed text reads back differently, for example because a member ended up under
  // another header, it is dropped and the plan refused.
  if (!toml::same_value(expected, after.root())) return refuse("配置中存在不明确的表边界，未进行修改。");

  // `doc` already holds the alias, so the input is parsed afresh. If `custom` held the same values
  // before, the caller gets its own bytes back with layout and byte-order mark, and planning again
  // on a repaired file changes nothing.
  const toml::Document input = KOVRA_TRY(parsed(config));
  const toml::Document input_tree = KOVRA_TRY(tree(input.to_string(), "配置校验失败。"));
  if (toml::same_value(input_tree.root(), after.root())) return std::string(config);
  return printed;
}

// Fails only when the configuration cannot be read. A missing or differently shaped table, entry
// or name each leads to false, and the address and token of the entry are not compared.
Result<bool> has_owned_alias(std::string_view config, const RepairTarget& target) {
  const toml::Document doc = KOVRA_TRY(parsed(config));
  const toml::Table* providers = providers_of(doc.root());
  const toml::Item* custom = providers != nullptr ? providers->get(kCustom) : nullptr;
  const toml::Table* table = custom != nullptr ? custom->as_table_like() : nullptr;
  const toml::Item* name = table != nullptr ? table->get("name") : nullptr;
  return name != nullptr && name->as_string() != nullptr && *name->as_string() == alias_name(target.provider_id);
}

}  // namespace config
}  // namespace kovra_migrate::legacy_repair
