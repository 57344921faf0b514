#include <array>
#include <utility>

#include "agents/codex.h"
#include "agents/codex_multi_agent.h"
#include "core/paths.h"
#include "core/text.h"

namespace kovra_agents::codex {

namespace toml = kovra_core::toml;
using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {

KovraError ambiguous(std::string message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::move(message));
}

// Root keys that provider switching leaves as they were.
constexpr std::array<std::string_view, 5> kSwitchKeptKeys = {
    "localeOverride", "model_reasoning_effort", "service_tier", "approval_policy", "sandbox_mode"};

void set_keep(toml::Table& t, std::string_view key, std::string value) {
  t.set_keep_decor(key, toml::Value::string(std::move(value)));
}

void set_or_remove(toml::Table& t, std::string_view key, const std::optional<std::string>& v) {
  if (v) {
    set_keep(t, key, *v);
  } else {
    t.remove(key);
  }
}

// A provider's recorded body: the table's own lines as text, also for a
// provider written as an inline table, so that disconnecting puts its
// settings back instead of dropping them.
Json prior_provider(const toml::Item* entry) {
  if (entry == nullptr) return Json(nullptr);
  if (const toml::Table* t = entry->as_table_like()) return Json(t->body_text());
  return prior_item(*entry);
}

// The legacy alias: a table's body as text, any other item (an inline table
// included) in the item encoding.
Json prior_alias(const toml::Item* entry) {
  if (entry != nullptr && entry->is_table()) return Json(entry->as_table()->body_text());
  return entry == nullptr ? Json(nullptr) : prior_item(*entry);
}

void write_provider_keys(toml::Table& t, const ConnectSpec& spec, const std::string& base_url) {
  set_str(t, spec.provider_name);
  set_keep(t, "base_url", base_url);
  set_keep(t, "wire_api", "responses");
  t.set_plain("supports_websockets", toml::Value::boolean(true));
  set_keep(t, "experimental_bearer_token", std::string(spec.key.view()));
  t.remove("env_key");
  t.remove("env_key_instructions");
  t.set_plain("requires_openai_auth", toml::Value::boolean(false));
}

bool copyable(const toml::Item* it) {
  return it != nullptr && (it->as_string() || it->as_integer() || it->as_bool());
}

toml::Value plain_copy(const toml::Item& it) {
  if (const std::string* s = it.as_string()) return toml::Value::string(*s);
  if (auto i = it.as_integer()) return toml::Value::integer(*i);
  return toml::Value::boolean(*it.as_bool());
}

}  // namespace

Json prior_item(const toml::Item& item) {
  if (const std::string* s = item.as_string()) return Json(*s);
  Json out = Json::object();
  out[std::string(kPriorItemKey)] = item.to_string();
  return out;
}

toml::Value string_item_with_decor(const toml::Item* existing, std::string value) {
  toml::Value v = toml::Value::string(std::move(value));
  if (existing != nullptr && existing->is_value()) {
    v.set_decor(existing->as_value()->prefix(), existing->as_value()->suffix());
  }
  return v;
}

void set_str(toml::Table& table, std::string value) {
  set_keep(table, "name", std::move(value));
}

std::string legacy_alias_name(std::string_view provider_id) {
  return "Kovra legacy route: " + std::string(provider_id);
}

bool owned_legacy_alias(const toml::Table& custom, std::string_view provider_id) {
  if (provider_id == "custom") return false;
  const toml::Item* name = custom.get("name");
  return name != nullptr && name->as_string() != nullptr &&
         *name->as_string() == legacy_alias_name(provider_id);
}

Result<Plan> plan(const std::optional<std::string>& current, const ConnectSpec& spec) {
  return plan_connection(current, spec, std::nullopt);
}

Result<Plan> plan_provider(const std::optional<std::string>& current, const ConnectSpec& spec,
                           std::string_view base_url) {
  return plan_connection(current, spec, std::string(base_url));
}

Result<Plan> plan_connection(const std::optional<std::string>& current, const ConnectSpec& spec,
                             const std::optional<std::string>& base_url, PlanReadings* readings) {
  toml::Document doc;
  if (current) {
    Result<toml::Document> parsed = toml::Document::parse(*current);
    if (!parsed.ok()) return ambiguous("config.toml does not parse: " + parsed.error().message());
    doc = std::move(parsed).value();
    if (readings != nullptr)
      readings->carried_connection = carries_connection(doc, spec.provider_id);
  }
  toml::Table& root = doc.root();

  std::array<std::optional<toml::Item>, kSwitchKeptKeys.size()> snapshot;
  for (std::size_t i = 0; i < kSwitchKeptKeys.size(); ++i) {
    if (const toml::Item* it = root.get(kSwitchKeptKeys[i])) snapshot[i] = *it;
  }

  Json prior = Json::object();
  std::optional<Json> receipt = KOVRA_TRY(codex_multi_agent::apply(doc, spec.codex_multi_agent));
  if (receipt) prior[std::string(kPriorMultiAgent)] = std::move(*receipt);
  for (std::string_view key : kManagedRootKeys) {
    const toml::Item* it = root.get(key);
    prior[std::string(key)] = it == nullptr ? Json(nullptr) : prior_item(*it);
  }

  const std::string provider_key = "model_providers." + spec.provider_id;
  if (const toml::Item* mp = root.get("model_providers"); mp != nullptr && mp->is_value() &&
                                                          mp->as_value()->is_inline_table()) {
    // Written between braces, the provider list cannot take a provider table
    // of its own without rewriting the user's line; leave it to the user.
    return ambiguous("model_providers is an inline table; write it as [model_providers] tables");
  }
  if (const toml::Item* mp = root.get("model_providers"); mp == nullptr || !mp->is_table()) {
    root.set("model_providers", toml::Item(toml::Table()));
  }
  toml::Table& providers = *root.get_table("model_providers");
  prior[provider_key] = prior_provider(providers.get(spec.provider_id));

  set_keep(root, "model", spec.model);
  set_keep(root, "localeOverride", "zh-CN");
  set_keep(root, "model_provider", spec.provider_id);
  set_or_remove(root, "model_reasoning_effort", spec.model_reasoning_effort);
  set_or_remove(root, "service_tier", spec.service_tier);
  set_keep(root, "preferred_auth_method", "apikey");
  if (spec.full_access) {
    root.set_plain("approval_policy", toml::Value::string("never"));
    root.set_plain("sandbox_mode", toml::Value::string("danger-full-access"));
  } else {
    root.remove("approval_policy");
    root.remove("sandbox_mode");
  }

  if (!providers.contains(spec.provider_id)) {
    toml::Table fresh;
    providers.set(spec.provider_id, toml::Item(std::move(fresh)));
  }
  const toml::Item* entry = providers.get(spec.provider_id);
  if (entry == nullptr) return ambiguous("provider table disappeared while planning");
  toml::Table* provider = providers.get_table(spec.provider_id);
  if (provider == nullptr) return ambiguous("model provider " + spec.provider_id + " is not a table");
  const std::string base =
      base_url ? *base_url : std::string(kovra_core::text::trim_trailing_slashes(spec.relay_base_url)) + "/v1";
  write_provider_keys(*provider, spec, base);
  providers.set_implicit(true);

  if (const toml::Table* custom = providers.get_table("custom");
      custom != nullptr && owned_legacy_alias(*custom, spec.provider_id)) {
    prior["model_providers.custom"] = prior_alias(providers.get("custom"));
    const toml::Item* source = providers.get(spec.provider_id);
    if (source == nullptr) return ambiguous("source provider missing while updating legacy route");
    if (source->as_table_like() == nullptr) return ambiguous("source provider is not a table");
    toml::Table copy = *source->as_table_like();
    set_str(copy, legacy_alias_name(spec.provider_id));
    providers.set("custom", toml::Item(std::move(copy)));
  }

  if (base_url) {
    for (std::size_t i = 0; i < kSwitchKeptKeys.size(); ++i) {
      if (snapshot[i]) {
        root.set(kSwitchKeptKeys[i], *snapshot[i]);
      } else {
        root.remove(kSwitchKeptKeys[i]);
      }
    }
    if (const toml::Item* name = root.get("profile"); name != nullptr && name->as_string()) {
      const std::string profile_name = *name->as_string();
      toml::Table* profiles = root.get_table("profiles");
      toml::Table* profile = profiles == nullptr ? nullptr : profiles->get_table(profile_name);
      if (profile == nullptr) return ambiguous("active profile is missing or invalid");
      const toml::Item* old_model = profile->get("model");
      prior[std::string(kPriorProfileModel)] = Json::object(
          {{"name", profile_name},
           {"value", old_model == nullptr ? Json(nullptr) : prior_item(*old_model)}});
      set_keep(*profile, "model", spec.model);
    }
  }

  Plan out;
  out.after = doc.to_string();
  // The checks read the printed text as it reads back: the edited document
  // itself where the editor shows that the text reads back as it, else the
  // text parsed once more.
  if (!current || !doc.reads_back(*current, out.after)) {
    Result<toml::Document> reread = toml::Document::parse(out.after);
    if (!reread.ok()) {
      KOVRA_TRY(codex_multi_agent::verify(out.after, spec.codex_multi_agent));
      return ambiguous(reread.error().message());
    }
    doc = std::move(reread).value();
  }
  KOVRA_TRY(codex_multi_agent::verify(doc, spec.codex_multi_agent));
  KOVRA_TRY(preflight_with_auth(doc, spec.provider_id, true));
  if (readings != nullptr) readings->checked = std::move(doc);
  out.config_path = kovra_core::paths::codex_config_path().string();
  out.before = current.value_or(std::string());
  out.prior_values = std::move(prior);
  out.creates_file = !current.has_value();
  return out;
}

Result<void> preflight_with_auth(std::string_view config_text, std::string_view provider_id,
                                 bool allow_openai_auth) {
  Result<toml::Document> doc = toml::Document::parse(config_text);
  if (!doc.ok()) return ambiguous(doc.error().message());
  return preflight_with_auth(*doc, provider_id, allow_openai_auth);
}

Result<void> preflight_with_auth(const toml::Document& config, std::string_view provider_id,
                                 bool allow_openai_auth) {
  const toml::Table& root = config.root();
  std::string active = "openai";
  if (const toml::Item* it = root.get("model_provider"); it && it->as_string()) {
    active = *it->as_string();
  }
  if (active != provider_id || active == "openai") return {};
  const toml::Table* providers = root.get_table("model_providers");
  const toml::Table* table = providers == nullptr ? nullptr : providers->get_table(active);
  if (table == nullptr) return ambiguous("active provider table missing");
  auto non_empty = [&](std::string_view key) {
    const toml::Item* it = table->get(key);
    return it != nullptr && it->as_string() != nullptr && !it->as_string()->empty();
  };
  if (non_empty("experimental_bearer_token") || non_empty("env_key")) return {};
  const toml::Item* r = table->get("requires_openai_auth");
  if (r != nullptr && r->as_bool() == std::optional<bool>(true)) {
    if (allow_openai_auth) return {};
    return KovraError(ErrorCode::OfficialAuthFallbackRefused,
                      "requires_openai_auth = true without a provider-scoped credential would send "
                      "the Codex login to a third-party endpoint");
  }
  return KovraError(ErrorCode::CredentialMissingInConfig, "provider table has no credential line");
}

std::optional<std::string> managed_preview(std::string_view config_text,
                                           std::string_view provider_id) {
  Result<toml::Document> doc = toml::Document::parse(config_text);
  if (!doc.ok()) return std::nullopt;
  toml::Document preview;
  if (!codex_multi_agent::append_preview(*doc, preview).ok()) return std::nullopt;
  const toml::Table& root = doc->root();
  for (std::string_view key : kManagedRootKeys) {
    const toml::Item* it = root.get(key);
    if (copyable(it)) preview.root().set_plain(key, plain_copy(*it));
  }
  const toml::Table* providers = root.get_table("model_providers");
  const toml::Table* provider = providers == nullptr ? nullptr : providers->get_table(provider_id);
  if (provider != nullptr) {
    toml::Table shown;
    for (std::string_view key : {"name", "base_url", "wire_api", "requires_openai_auth"}) {
      const toml::Item* it = provider->get(key);
      if (copyable(it)) shown.set_plain(key, plain_copy(*it));
    }
    if (!shown.empty()) {
      Result<toml::Table*> parent = preview.root().ensure_table({"model_providers"});
      if (!parent.ok()) return std::nullopt;
      (*parent)->set_implicit(true);
      (*parent)->set(provider_id, toml::Item(std::move(shown)));
    }
  }
  if (const toml::Table* windows = root.get_table("windows")) {
    const toml::Item* sandbox = windows->get("sandbox");
    if (copyable(sandbox)) {
      Result<toml::Table*> t = preview.root().ensure_table({"windows"});
      if (!t.ok()) return std::nullopt;
      (*t)->set_plain("sandbox", plain_copy(*sandbox));
    }
  }
  return preview.to_string();
}

}  // namespace kovra_agents::codex
