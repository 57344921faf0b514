// Group A community clients, each with one configuration file of its own:
// Kimi ("kimi", TOML), mcode ("mcode", YAML), Qoder ("qoder", "qoder_cn",
// JSON with comments) and Grok ("grokbuild", TOML). Where the file lies, the
// whole new text with the relay provider "kovra_desktop" added, and the text
// with it taken out again. Every edit goes through a format-preserving editor,
// so the user's comments, order and layout stay; anything the writers cannot
// read safely is refused and the caller leaves the file alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/formats/toml.h"
#include "core/formats/yaml.h"

namespace kovra_agents::additional_clients::ccs_group_a {

using kovra_core::Result;
using Text = std::optional<std::string>;

inline constexpr std::string_view kProviderKey = "kovra_desktop";
inline constexpr std::string_view kModelAlias = "kovra_desktop/selected";  // Kimi
inline constexpr std::string_view kModelPrefix = "kovra_desktop/";

// The folder named by `variable` when it is set and not empty, else
// `default_folder` in the home directory; refused unless absolute.
Result<std::string> directory(std::string_view variable, std::string_view default_folder);
// The configuration file of a group A client; refused unless absolute.
Result<std::string> path(std::string_view client);

// The whole new file text. context_size (tokens) is required, and positive,
// for Kimi and Grok; the others ignore it.
Result<std::string> plan_with_context(std::string_view client, const Text& current, std::string_view base_url,
                                      std::string_view api_key, std::string_view model, std::string_view protocol,
                                      bool replace_existing, std::optional<std::int64_t> context_size);

// The text once the provider is taken out, or none: no file is to remain.
Result<Text> restore(std::string_view client, const Text& current, const Text& before, const std::string& written);

// The root entry `name` of a TOML document as a table: created (standard,
// empty) when missing; a standard or inline table as it stands; refused
// otherwise.
Result<kovra_core::toml::Table*> table(kovra_core::toml::Document& document, std::string_view name);

}  // namespace kovra_agents::additional_clients::ccs_group_a

namespace kovra_agents::additional_clients::plan_for_site {

// Whether a lossless YAML node is, or holds at any depth (keys, values,
// items), a node that is neither a scalar, a mapping nor a sequence (an alias).
bool contains_alias(const kovra_core::yaml::Node* node);
// Whether a plain YAML value is, or holds at any depth, a tagged value.
bool reject_special(const kovra_core::yaml::Tagged& value);

}  // namespace kovra_agents::additional_clients::plan_for_site
