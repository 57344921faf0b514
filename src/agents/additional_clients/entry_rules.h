// How the system's own entries are found in community clients' JSON
// documents (and DSH's YAML read as JSON): which member identifies an entry,
// which containers a planner creates when they are missing, and the
// positions, copies and removals of matching elements. Pure functions on
// parsed values; objects keep their member order, lists their element order.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/formats/json.h"

namespace kovra_agents::additional_clients::entry_rules {

using Json = kovra_core::json::Json;

// Fixed identities written into the clients' files.
inline constexpr std::string_view kProviderName = "kovra_desktop";  // Copilot
inline constexpr std::string_view kProviderId = "kovra-desktop";    // ZCode, DSH

// Whether element is an object whose member is a string equal to value, byte
// for byte. A missing member, or one of another type, never matches.
bool matches(const Json& element, std::string_view member, std::string_view value);

// Positions (0-based, in list order) of the matching elements; a list that
// is absent (null pointer) or not an array has none.
std::vector<std::size_t> positions(const Json* list, std::string_view member, std::string_view value);

// Copies of the matching elements, in list order.
std::vector<Json> copies(const Json* list, std::string_view member, std::string_view value);

// Removes the matching elements, keeping the order of the rest.
void remove_matching(Json& list, std::string_view member, std::string_view value);
// Removes every string equal to value; other elements stay.
void remove_string(Json& list, std::string_view value);

// The member of object, inserted at the end with `fallback` when missing (the
// caller checks the type of an existing one).
Json& member_or(Json& object, std::string_view key, Json fallback);

// ZCode's model rules as a planner creates them: two empty lists, in order.
Json empty_model_rules();

// A member of an object, or null when the value is not an object or lacks it.
const Json* find(const Json& object, std::string_view key);

}  // namespace kovra_agents::additional_clients::entry_rules
