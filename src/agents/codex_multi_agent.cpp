#include "agents/codex_multi_agent.h"

#include <array>

#include "core/text.h"

namespace kovra_agents::codex_multi_agent {

namespace toml = kovra_core::toml;
using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {

struct Managed {
  std::string_view table;
  std::string_view key;
};
constexpr std::array<Managed, 4> kFields = {{
    {"features", "multi_agent"},
    {"agents", "enabled"},
    {"agents", "max_threads"},
    {"agents", "max_concurrent_threads_per_session"},
}};

KovraError ambiguous(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

constexpr std::string_view kNonTable = "Codex multi-agent configuration contains a non-table section";
constexpr std::string_view kProfileNotTable = "Codex active profile is not a table";

bool is_thread_limit(std::string_view table, std::string_view key) {
  return table == "agents" && (key == "max_threads" || key == "max_concurrent_threads_per_session");
}

std::optional<std::string> item_text(const toml::Table& scope, std::string_view table,
                                     std::string_view key) {
  const toml::Table* t = scope.get_table(table);
  if (t == nullptr) return std::nullopt;
  const toml::Item* it = t->get(key);
  if (it == nullptr) return std::nullopt;
  return it->to_string();
}

void remove_key(toml::Table& scope, std::string_view table, std::string_view key) {
  if (toml::Table* t = scope.get_table(table)) t->remove(key);
}

// `features` and `agents` of a scope are absent or tables.
Result<void> check_sections(const toml::Table& scope) {
  for (std::string_view name : {"features", "agents"}) {
    const toml::Item* it = scope.get(name);
    if (it != nullptr && !it->is_table_like()) return ambiguous(kNonTable);
  }
  return {};
}

Result<toml::Table*> profile_table(toml::Table& root, const std::string& name) {
  toml::Table* profiles = root.get_table("profiles");
  toml::Table* t = profiles == nullptr ? nullptr : profiles->get_table(name);
  if (t == nullptr) return ambiguous(kProfileNotTable);
  return t;
}

Result<const toml::Table*> profile_table(const toml::Table& root, const std::string& name) {
  const toml::Table* profiles = root.get_table("profiles");
  const toml::Table* t = profiles == nullptr ? nullptr : profiles->get_table(name);
  if (t == nullptr) return ambiguous(kProfileNotTable);
  return t;
}

bool scope_matches(const toml::Table& scope, const CodexMultiAgent& s) {
  const toml::Table* features = scope.get_table("features");
  const toml::Table* agents = scope.get_table("agents");
  auto get = [](const toml::Table* t, std::string_view key) -> const toml::Item* {
    return t == nullptr ? nullptr : t->get(key);
  };
  if (!s.enabled) {
    for (const Managed& f : kFields) {
      if (get(f.table == "features" ? features : agents, f.key) != nullptr) return false;
    }
    return true;
  }
  const toml::Item* multi = get(features, "multi_agent");
  const toml::Item* enabled = get(agents, "enabled");
  const toml::Item* threads = get(agents, "max_threads");
  return multi != nullptr && multi->as_bool() == std::optional<bool>(true) && enabled != nullptr &&
         enabled->as_bool() == std::optional<bool>(true) && threads != nullptr &&
         threads->as_integer() == std::optional<std::int64_t>(s.max_threads) &&
         get(agents, "max_concurrent_threads_per_session") == nullptr;
}

// Copies the managed fields of the expected types from `from` into `to`.
Result<bool> copy_preview_fields(const toml::Table& from, toml::Table& to) {
  bool copied = false;
  for (const Managed& f : kFields) {
    const toml::Table* t = from.get_table(f.table);
    const toml::Item* it = t == nullptr ? nullptr : t->get(f.key);
    if (it == nullptr) continue;
    std::optional<toml::Value> v;
    if (f.key == "multi_agent" || f.key == "enabled") {
      if (auto b = it->as_bool()) v = toml::Value::boolean(*b);
    } else if (auto i = it->as_integer()) {
      v = toml::Value::integer(*i);
    }
    if (!v) continue;
    KOVRA_TRY(set(to, f.table, f.key, toml::Item(std::move(*v))));
    copied = true;
  }
  return copied;
}

}  // namespace

Result<std::optional<std::string>> active_profile(const toml::Document& doc) {
  const toml::Table& root = doc.root();
  const toml::Item* name = root.get("profile");
  if (name == nullptr) return std::optional<std::string>();
  const std::string* s = name->as_string();
  if (s == nullptr || kovra_core::text::is_blank(*s)) {
    return ambiguous("Codex profile must name an existing inline configuration profile");
  }
  const toml::Table* profiles = root.get_table("profiles");
  const toml::Table* entry = profiles == nullptr ? nullptr : profiles->get_table(*s);
  if (entry == nullptr) {
    return ambiguous(
        "Codex active profile is missing or external; its multi-agent settings cannot be changed "
        "safely");
  }
  if (entry->contains("profile")) {
    return ambiguous("Codex active profile contains an unsupported nested profile");
  }
  return std::optional<std::string>(*s);
}

Result<void> set(toml::Table& scope, std::string_view table, std::string_view key,
                 toml::Item item) {
  if (!scope.contains(table)) scope.set(table, toml::Item(toml::Value::inline_table()));
  toml::Table* t = scope.get_table(table);
  if (t == nullptr) return ambiguous(kNonTable);
  const toml::Item* old = t->get(key);
  if (old != nullptr && old->is_value() && item.is_value()) {
    t->set_keep_decor(key, std::move(*item.as_value()));
  } else {
    t->set(key, std::move(item));
  }
  return {};
}

Result<ScopeReceipt> apply_scope(toml::Table& scope, const std::optional<std::string>& profile,
                                 std::uint32_t max_threads, bool enabled) {
  ScopeReceipt receipt;
  receipt.profile = profile;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const Managed& f = kFields[i];
    FieldReceipt field{std::string(f.table), std::string(f.key), item_text(scope, f.table, f.key),
                       std::nullopt};
    if (enabled && i < 3) {
      toml::Value v = i == 2 ? toml::Value::integer(max_threads) : toml::Value::boolean(true);
      KOVRA_TRY(set(scope, f.table, f.key, toml::Item(std::move(v))));
    } else {
      remove_key(scope, f.table, f.key);
    }
    field.after = item_text(scope, f.table, f.key);
    receipt.fields.push_back(std::move(field));
  }
  return receipt;
}

Result<std::optional<Json>> apply(toml::Document& doc,
                                  const std::optional<CodexMultiAgent>& settings) {
  if (!settings) return std::optional<Json>();
  KOVRA_TRY(settings->validate());
  const std::optional<std::string> profile = KOVRA_TRY(active_profile(doc));
  toml::Table& root = doc.root();
  KOVRA_TRY(check_sections(root));
  if (profile) {
    const toml::Table* p = KOVRA_TRY(profile_table(std::as_const(root), *profile));
    KOVRA_TRY(check_sections(*p));
  }
  if (settings->enabled) {
    if (!root.contains("features")) root.set("features", toml::Item(toml::Table()));
    if (!root.contains("agents")) root.set("agents", toml::Item(toml::Table()));
  }
  Receipt receipt;
  receipt.scopes.push_back(
      KOVRA_TRY(apply_scope(root, std::nullopt, settings->max_threads, settings->enabled)));
  if (profile) {
    toml::Table* p = KOVRA_TRY(profile_table(root, *profile));
    receipt.scopes.push_back(
        KOVRA_TRY(apply_scope(*p, profile, settings->max_threads, settings->enabled)));
  }
  Json out = kovra_core::json::write(receipt);
  if (!out.is_object()) return ambiguous("Codex multi-agent undo receipt could not be created");
  return std::optional<Json>(std::move(out));
}

Result<void> verify(std::string_view config_text, const std::optional<CodexMultiAgent>& settings) {
  if (!settings) return {};
  KOVRA_TRY(settings->validate());
  Result<toml::Document> doc = toml::Document::parse(config_text);
  if (!doc.ok()) return ambiguous("Codex config.toml is invalid TOML");
  return verify(*doc, settings);
}

Result<void> verify(const toml::Document& doc, const std::optional<CodexMultiAgent>& settings) {
  if (!settings) return {};
  KOVRA_TRY(settings->validate());
  const std::optional<std::string> profile = KOVRA_TRY(active_profile(doc));
  std::vector<const toml::Table*> scopes{&doc.root()};
  if (profile) scopes.push_back(KOVRA_TRY(profile_table(std::as_const(doc.root()), *profile)));
  for (const toml::Table* scope : scopes) {
    KOVRA_TRY(check_sections(*scope));
    if (!scope_matches(*scope, *settings)) {
      return ambiguous("Codex multi-agent settings did not match the requested configuration");
    }
  }
  return {};
}

Result<void> restore(toml::Document& doc, const std::optional<Json>& receipt_json) {
  if (!receipt_json) return {};
  Result<Receipt> read = kovra_core::json::read<Receipt>(*receipt_json);
  if (!read.ok()) return ambiguous("Codex multi-agent undo receipt is invalid");
  const Receipt& receipt = read.value();
  toml::Table& root = doc.root();
  for (const ScopeReceipt& sr : receipt.scopes) {
    toml::Table* scope = &root;
    if (sr.profile) {
      toml::Table* profiles = root.get_table("profiles");
      scope = profiles == nullptr ? nullptr : profiles->get_table(*sr.profile);
      if (scope == nullptr) continue;
    }
    bool limits_changed = false;
    for (const FieldReceipt& f : sr.fields) {
      if (is_thread_limit(f.table, f.key) && item_text(*scope, f.table, f.key) != f.after) {
        limits_changed = true;
      }
    }
    for (const FieldReceipt& f : sr.fields) {
      bool managed = false;
      for (const Managed& m : kFields) managed = managed || (m.table == f.table && m.key == f.key);
      if (!managed) return ambiguous("Codex multi-agent undo receipt contains an unmanaged field");
      if (item_text(*scope, f.table, f.key) != f.after) continue;
      if (limits_changed && is_thread_limit(f.table, f.key)) continue;
      if (!f.before) {
        remove_key(*scope, f.table, f.key);
        continue;
      }
      Result<toml::Document> parsed = toml::Document::parse("setting =" + *f.before);
      if (!parsed.ok()) return ambiguous("Codex multi-agent prior value is invalid");
      const toml::Item* item = parsed->root().get("setting");
      if (item == nullptr) return ambiguous("Codex multi-agent prior value is missing");
      KOVRA_TRY(set(*scope, f.table, f.key, *item));
    }
  }
  return {};
}

Result<void> append_preview(const toml::Document& source, toml::Document& preview) {
  KOVRA_TRY(copy_preview_fields(source.root(), preview.root()));
  const std::optional<std::string> profile = KOVRA_TRY(active_profile(source));
  if (!profile) return {};
  const toml::Table* p = KOVRA_TRY(profile_table(source.root(), *profile));
  toml::Table copied;
  if (!KOVRA_TRY(copy_preview_fields(*p, copied))) return {};
  toml::Table& root = preview.root();
  root.set("profile", toml::Item(toml::Value::string(*profile)));
  root.set("profiles", toml::Item(toml::Table()));
  root.get_table("profiles")->set(*profile, toml::Item(std::move(copied)));
  return {};
}

}  // namespace kovra_agents::codex_multi_agent

namespace kovra_core::json {
namespace {
using namespace kovra_agents::codex_multi_agent;
const auto& field_receipt_fields() {
  static const auto table = std::make_tuple(fields::required("table", &FieldReceipt::table),
                                            fields::required("key", &FieldReceipt::key),
                                            fields::optional("before", &FieldReceipt::before),
                                            fields::optional("after", &FieldReceipt::after));
  return table;
}
const auto& scope_receipt_fields() {
  static const auto table = std::make_tuple(fields::optional("profile", &ScopeReceipt::profile),
                                            fields::required("fields", &ScopeReceipt::fields));
  return table;
}
const auto& receipt_fields() {
  static const auto table = std::make_tuple(fields::required("scopes", &Receipt::scopes));
  return table;
}
}  // namespace
KOVRA_DEFINE_TABLE_CODEC(kovra_agents::codex_multi_agent::FieldReceipt, "FieldReceipt",
                         field_receipt_fields);
KOVRA_DEFINE_TABLE_CODEC(kovra_agents::codex_multi_agent::ScopeReceipt, "ScopeReceipt",
                         scope_receipt_fields);
KOVRA_DEFINE_TABLE_CODEC(kovra_agents::codex_multi_agent::Receipt, "Receipt", receipt_fields);
}  // namespace kovra_core::json
