/*
 * Hashes the parts of config.toml and auth.json that decide provider and credential, in a current
 * and a legacy form, and checks whether the files carry a given provider, URL and key. The current
 * hash and the binding check read config.toml through a View, in which the active profile hides
 * the root; the legacy hash walks root and profile itself. Each fingerprint joins a config hash
 * and an auth hash and is missing when either is. matches_binding only builds the API URL and
 * hands over to matches_api_binding, where the first failed condition ends the check.
 */
#include "agents/codex_connection.h"

#include <array>

#include "agents/canonical_json.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/formats/json.h"
#include "core/text.h"
#include "core/formats/toml.h"
#include "core/net/url.h"

namespace kovra_agents::codex_connection {

namespace toml = kovra_core::toml;
using kovra_core::json::Json;

namespace {

// Read through View::layered, so the active profile's value counts before the root's. Only keys
// that are set enter the subset, so extending this list changes the hash of just the
// configurations using the new key.
constexpr std::array<std::string_view, 4> kAuthRouteKeys = {
    "preferred_auth_method", "forced_login_method", "forced_chatgpt_workspace_id",
    "cli_auth_credentials_store"};
constexpr std::array<std::string_view, 8> kProviderKeys = {
    "base_url",    "wire_api",     "env_key",          "experimental_bearer_token",
    "requires_openai_auth", "http_headers", "env_http_headers", "query_params"};
// Read from the root only. Unlike the current subset this includes the model, approval and sandbox
// settings, so changing `model` alters the legacy hash and leaves the current one as it was.
constexpr std::array<std::string_view, 11> kLegacyRootKeys = {
    "model",          "model_provider",        "model_reasoning_effort",
    "service_tier",   "preferred_auth_method", "forced_login_method",
    "forced_chatgpt_workspace_id", "cli_auth_credentials_store", "approval_policy",
    "sandbox_mode",   "profile"};

std::string hex(std::string_view bytes) {
  return kovra_core::digest::sha256_hex(bytes);
}

std::optional<toml::Document> parse_config(std::string_view config) {
  if (!kovra_core::encoding::is_valid_utf8(config)) return std::nullopt;
  auto doc = toml::Document::parse(config);
  if (!doc.ok()) return std::nullopt;
  return std::move(doc).value();
}

// The configuration as the fingerprints and bindings read it: the root and
// the active profile, when one is named.
struct View {
  // Both point into the Document given to view_of, which must outlive the View.
  const toml::Table* root = nullptr;
  const toml::Table* profile = nullptr;

  const toml::Item* layered(std::string_view key) const {
    // A key present in the profile wins whatever its type; a value of the wrong type does not fall
    // back to the root.
    if (profile != nullptr) {
      if (const toml::Item* it = profile->get(key)) return it;
    }
    return root->get(key);
  }
};

// nullopt when `profile` is set but names no table of `profiles`.
std::optional<View> view_of(const toml::Document& doc) {
  View v{&doc.root(), nullptr};
  const toml::Item* name = v.root->get("profile");
  // Without `profile` the root alone counts. The failures below do not fall back to it, as the
  // root's hash would then stand for a profile that cannot be read.
  if (name == nullptr) return v;
  const std::string* s = name->as_string();
  if (s == nullptr) return std::nullopt;
  const toml::Table* profiles = v.root->get_table("profiles");
  if (profiles == nullptr) return std::nullopt;
  const toml::Table* entry = profiles->get_table(*s);
  if (entry == nullptr) return std::nullopt;
  v.profile = entry;
  return v;
}

// The effective provider id; nullopt when `model_provider` is not a string
// and `strict` is set, "openai" for it otherwise.
std::optional<std::string> provider_of(const View& v, bool strict) {
  const toml::Item* it = v.layered("model_provider");
  if (it == nullptr) return std::string("openai");
  if (const std::string* s = it->as_string()) return *s;
  // Fingerprinting is strict and yields nothing here; the binding check is not, so a non-string
  // value can only match the provider id "openai".
  if (strict) return std::nullopt;
  return std::string("openai");
}

std::optional<Json> connection_subset(const toml::Document& doc) {
  std::optional<View> v = view_of(doc);
  if (!v) return std::nullopt;
  std::optional<std::string> provider = provider_of(*v, /*strict=*/true);
  if (!provider) return std::nullopt;
  Json subset = Json::object();
  subset["model_provider"] = *provider;
  for (std::string_view key : kAuthRouteKeys) {
    if (const toml::Item* it = v->layered(key)) subset[std::string(key)] = toml::to_json(*it);
  }
  if (const toml::Table* providers = v->root->get_table("model_providers")) {
    // Looked up in the root only. A provider without an entry leaves `active_provider` out, while
    // an entry with none of the kProviderKeys gives {}, so the two subsets differ. An entry that
    // is no table gives no hash.
    if (const toml::Item* entry = providers->get(*provider)) {
      const toml::Table* table = entry->as_table_like();
      if (table == nullptr) return std::nullopt;
      Json active = Json::object();
      for (std::string_view key : kProviderKeys) {
        if (const toml::Item* it = table->get(key)) active[std::string(key)] = toml::to_json(*it);
      }
      subset["active_provider"] = std::move(active);
    }
  }
  return subset;
}

// The credential subset of auth.json; nullopt for provider-scoped auth.
// Fails (outer nullopt) when the text is not a JSON object.
std::optional<std::optional<Json>> credential_subset(std::string_view auth) {
  auto doc = kovra_core::json::parse(auth);
  if (!doc.ok() || !doc->value().is_object()) return std::nullopt;
  const Json& root = doc->value();
  auto key = root.find("OPENAI_API_KEY");
  if (key == root.end() || !key->is_string() ||
      kovra_core::text::is_blank(key->get_ref<const std::string&>())) {
    // Engaged outside, empty inside: the file is readable but holds no usable key. A plain
    // std::nullopt here would report unreadable JSON instead.
    return std::optional<Json>();
  }
  Json subset = Json::object();
  subset["key"] = *key;
  auto mode = root.find("auth_mode");
  // Defaults are filled in so that equal logins hash alike: {"OPENAI_API_KEY":"k"} and the same
  // object with "auth_mode":"apikey" and "tokens":null both give key "k", mode "apikey", tokens
  // null.
  subset["mode"] = (mode == root.end() || mode->is_null()) ? Json("apikey") : *mode;
  auto tokens = root.find("tokens");
  subset["tokens"] = tokens == root.end() ? Json(nullptr) : *tokens;
  return std::optional<Json>(std::move(subset));
}

std::string pair_text(const std::string& a, const std::string& b) {
  return canonical_json::compact(Json::array({a, b}));
}

bool empty_or_absent(const toml::Item* it) {
  if (it == nullptr) return true;
  if (const std::string* s = it->as_string()) return s->empty();
  if (const toml::Table* t = it->as_table_like()) return t->empty();
  return false;
}

}  // namespace

std::optional<std::string> config_hash(const toml::Document& doc) {
  std::optional<Json> subset = connection_subset(doc);
  if (!subset) return std::nullopt;
  return std::string(kConfigPrefix) + hex(canonical_json::serialize(*subset));
}

std::optional<std::string> config_hash(std::string_view config) {
  std::optional<toml::Document> doc = parse_config(config);
  if (!doc) return std::nullopt;
  return config_hash(*doc);
}

std::optional<std::string> auth_hash(std::string_view auth) {
  std::optional<std::optional<Json>> subset = credential_subset(auth);
  if (!subset) return std::nullopt;
  // The fixed marker stands for an auth.json without a usable key, so changes to its tokens leave
  // the hash as it was. auth_hash_optional hashes the same marker for a missing file, which
  // therefore equals {}.
  const std::string input =
      *subset ? canonical_json::serialize(**subset) : std::string(kProviderScopedAuth);
  return std::string(kAuthPrefix) + hex(input);
}

std::optional<std::string> auth_hash_optional(std::optional<std::string_view> auth) {
  if (!auth) return std::string(kAuthPrefix) + hex(kProviderScopedAuth);
  return auth_hash(*auth);
}

std::optional<std::string> fingerprint_optional(std::string_view config,
                                                std::optional<std::string_view> auth) {
  std::optional<std::string> c = config_hash(config);
  std::optional<std::string> a = auth_hash_optional(auth);
  if (!c || !a) return std::nullopt;
  return std::string(kConnectionPrefix) + hex(pair_text(*c, *a));
}

// Takes the active profile and the provider entry whole, where config_hash picks keys. It is also
// more lenient: a `profile` that names nothing is skipped and a non-string provider counts as
// "openai", cases in which config_hash gives nullopt.
std::optional<std::string> legacy_config_hash(std::string_view config) {
  std::optional<toml::Document> doc = parse_config(config);
  if (!doc) return std::nullopt;
  const toml::Table& root = doc->root();
  Json subset = Json::object();
  for (std::string_view key : kLegacyRootKeys) {
    if (const toml::Item* it = root.get(key)) subset[std::string(key)] = toml::to_json(*it);
  }
  const toml::Item* active_profile = nullptr;
  if (const toml::Item* name = root.get("profile"); name != nullptr && name->as_string()) {
    if (const toml::Table* profiles = root.get_table("profiles")) {
      active_profile = profiles->get(*name->as_string());
    }
  }
  if (active_profile != nullptr) subset["active_profile"] = toml::to_json(*active_profile);
  const toml::Item* provider_item = nullptr;
  if (active_profile != nullptr && active_profile->is_table_like()) {
    provider_item = active_profile->as_table_like()->get("model_provider");
  }
  if (provider_item == nullptr) provider_item = root.get("model_provider");
  std::string provider = "openai";
  if (provider_item != nullptr && provider_item->as_string()) provider = *provider_item->as_string();
  if (const toml::Table* providers = root.get_table("model_providers")) {
    if (const toml::Item* entry = providers->get(provider)) {
      subset["active_provider"] = toml::to_json(*entry);
    }
  }
  return hex(canonical_json::compact(subset));
}

std::optional<std::string> legacy_auth_hash(std::string_view auth) {
  std::optional<std::optional<Json>> subset = credential_subset(auth);
  if (!subset) return std::nullopt;
  return hex(*subset ? canonical_json::compact(**subset) : std::string(kProviderScopedAuth));
}

std::optional<std::string> legacy_fingerprint(std::string_view config, std::string_view auth) {
  std::optional<std::string> c = legacy_config_hash(config);
  std::optional<std::string> a = legacy_auth_hash(auth);
  if (!c || !a) return std::nullopt;
  return std::string(kLegacyConnectionPrefix) + hex(pair_text(*c, *a));
}

bool same_relay(std::string_view a, std::string_view b) {
  // Trailing slashes go before parsing and the parsed forms are compared, so bases ending in "/v1"
  // and "/v1/" are the same relay. A URL that does not parse equals nothing, itself included.
  auto ua = kovra_core::url::Url::parse(kovra_core::text::trim_trailing_slashes(a));
  auto ub = kovra_core::url::Url::parse(kovra_core::text::trim_trailing_slashes(b));
  if (!ua.ok() || !ub.ok()) return false;
  if (ua->href() != ub->href()) return false;
  // Checking `a` alone is enough, as equal hrefs hold the same user info, query and fragment. Two
  // identical URLs with a query are refused too.
  return ua->username().empty() && ua->password().empty() && !ua->query().has_value() &&
         !ua->fragment().has_value();
}

bool matches_binding(std::string_view config, std::optional<std::string_view> auth,
                     std::string_view provider_id, std::string_view relay_base_url,
                     std::string_view key) {
  // Slashes are trimmed first so that a relay base ending in "/" gains "/v1" and not "//v1".
  return matches_api_binding(config, auth, provider_id,
                             std::string(kovra_core::text::trim_trailing_slashes(relay_base_url)) + "/v1", key);
}

bool matches_api_binding(std::string_view config, std::optional<std::string_view> auth,
                         std::string_view provider_id, std::string_view api_base_url,
                         std::string_view key) {
  if (provider_id.empty() || kovra_core::text::is_blank(key)) return false;
  std::optional<toml::Document> doc = parse_config(config);
  if (!doc) return false;
  std::optional<View> v = view_of(*doc);
  if (!v) return false;
  if (provider_of(*v, /*strict=*/false) != provider_id) return false;

  auto is_string_or_absent = [&](std::string_view k, std::string_view want) {
    const toml::Item* it = v->layered(k);
    return it == nullptr || (it->as_string() != nullptr && *it->as_string() == want);
  };
  if (!is_string_or_absent("preferred_auth_method", "apikey")) return false;
  if (!is_string_or_absent("forced_login_method", "api")) return false;
  if (v->layered("forced_chatgpt_workspace_id") != nullptr) return false;

  const toml::Table* providers = v->root->get_table("model_providers");
  if (providers == nullptr) return false;
  const toml::Item* entry = providers->get(provider_id);
  if (entry == nullptr || entry->as_table_like() == nullptr) return false;
  const toml::Table& table = *entry->as_table_like();
  const toml::Item* base = table.get("base_url");
  if (base == nullptr || base->as_string() == nullptr ||
      !same_relay(*base->as_string(), api_base_url)) {
    return false;
  }
  // Unlike the login keys above, wire_api must be spelled out; a missing one fails.
  const toml::Item* wire = table.get("wire_api");
  if (wire == nullptr || wire->as_string() == nullptr || *wire->as_string() != "responses") {
    return false;
  }
  // These could bring in another credential or alter the request, so only an absent key, an empty
  // string or an empty table passes.
  for (std::string_view k : {"env_key", "http_headers", "env_http_headers", "query_params"}) {
    if (!empty_or_absent(table.get(k))) return false;
  }
  bool requires_openai_auth = false;
  if (const toml::Item* r = table.get("requires_openai_auth")) {
    if (!r->as_bool()) return false;
    requires_openai_auth = *r->as_bool();
  }
  // First of two credential routes. A token that is present settles the answer here, whatever
  // auth.json holds; combined with requires_openai_auth = true it is refused.
  if (const toml::Item* token = table.get("experimental_bearer_token")) {
    if (requires_openai_auth) return false;
    return token->as_string() != nullptr && *token->as_string() == key;
  }
  // Second route: without a token the key has to come from auth.json, which takes
  // requires_openai_auth = true.
  if (!requires_openai_auth) return false;
  // The key is read from auth.json below, so a store other than "file" would leave it unproven.
  if (!is_string_or_absent("cli_auth_credentials_store", "file")) return false;
  if (!auth) return false;
  auto parsed = kovra_core::json::parse(*auth);
  if (!parsed.ok() || !parsed->value().is_object()) return false;
  const Json& root = parsed->value();
  auto k = root.find("OPENAI_API_KEY");
  if (k == root.end() || !k->is_string() || k->get_ref<const std::string&>() != key) return false;
  auto mode = root.find("auth_mode");
  if (mode != root.end() && !mode->is_null() && !(mode->is_string() && *mode == "apikey")) {
    return false;
  }
  auto tokens = root.find("tokens");
  // Non-null tokens, even {}, refuse the match: the key must be the only login in the file.
  return tokens == root.end() || tokens->is_null();
}

}  // namespace kovra_agents::codex_connection
