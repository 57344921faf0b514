// Codex's multi-agent settings in config.toml: `features.multi_agent`,
// `agents.enabled`, `agents.max_threads` (and the older
// `agents.max_concurrent_threads_per_session`, always removed), written at
// the top level and in the active profile. `apply` records, per key, the item
// text before and after (the undo receipt); `restore` puts back only the keys
// that are still as `apply` left them, and the two thread limits together or
// not at all.
//
// Item texts are compared byte for byte as the TOML editor prints an item on
// its own (value with its leading white space and same-line comment), so the
// same editor must produce and check them.
//
// Every error is CONFIG_AMBIGUOUS without params.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"
#include "core/store/settings_records.h"
#include "core/formats/toml.h"

namespace kovra_agents::codex_multi_agent {

using kovra_core::Result;
using kovra_core::json::Json;
using kovra_core::settings::CodexMultiAgent;

struct FieldReceipt {
  std::string table;
  std::string key;
  std::optional<std::string> before;
  std::optional<std::string> after;
  bool operator==(const FieldReceipt&) const = default;
};

struct ScopeReceipt {
  std::optional<std::string> profile;  // none: the top level
  std::vector<FieldReceipt> fields;
  bool operator==(const ScopeReceipt&) const = default;
};

struct Receipt {
  std::vector<ScopeReceipt> scopes;
  bool operator==(const Receipt&) const = default;
};

// Writes (or, disabled, removes) the settings in every scope; nullopt and no
// change without settings. A refused configuration is refused before any
// change; a later error leaves the document partly changed.
Result<std::optional<Json>> apply(kovra_core::toml::Document& doc,
                                  const std::optional<CodexMultiAgent>& settings);

// Whether `config_text` carries exactly the settings in every scope.
Result<void> verify(std::string_view config_text, const std::optional<CodexMultiAgent>& settings);
// The same over the document parsed from that text.
Result<void> verify(const kovra_core::toml::Document& doc,
                    const std::optional<CodexMultiAgent>& settings);

// Undoes a receipt where the user has not changed the keys since.
Result<void> restore(kovra_core::toml::Document& doc, const std::optional<Json>& receipt);

// Copies the multi-agent settings in force (booleans and integers only) from
// `source` into `preview`.
Result<void> append_preview(const kovra_core::toml::Document& source,
                            kovra_core::toml::Document& preview);

// The active profile's name; nullopt when the document names none.
Result<std::optional<std::string>> active_profile(const kovra_core::toml::Document& doc);


Result<ScopeReceipt> apply_scope(kovra_core::toml::Table& scope,
                                 const std::optional<std::string>& profile,
                                 std::uint32_t max_threads, bool enabled);

// Writes `item` under `table`.`key` of the scope, creating the table inline
// when missing; a replaced value keeps the old value's decoration.
Result<void> set(kovra_core::toml::Table& scope, std::string_view table, std::string_view key,
                 kovra_core::toml::Item item);

}  // namespace kovra_agents::codex_multi_agent

KOVRA_TABLE_CODEC(kovra_agents::codex_multi_agent::FieldReceipt);
KOVRA_TABLE_CODEC(kovra_agents::codex_multi_agent::ScopeReceipt);
KOVRA_TABLE_CODEC(kovra_agents::codex_multi_agent::Receipt);
