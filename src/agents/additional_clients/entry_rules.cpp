/*
 * Builds list searches and edits on one string comparison: find looks up a member, matches tests
 * it, and positions, copies and remove_matching apply that test along a list. Values of an
 * unexpected type count as having no match, so the removals leave a non-array as it is and report
 * nothing to the caller. member_or and empty_model_rules supply containers that a document lacks.
 */
#include "agents/additional_clients/entry_rules.h"

#include <string>

namespace kovra_agents::additional_clients::entry_rules {

const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool matches(const Json& element, std::string_view member, std::string_view value) {
  const Json* m = find(element, member);
  return m != nullptr && m->is_string() && m->get_ref<const std::string&>() == value;
}

std::vector<std::size_t> positions(const Json* list, std::string_view member, std::string_view value) {
  std::vector<std::size_t> out;
  if (list == nullptr || !list->is_array()) return out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (matches((*list)[i], member, value)) out.push_back(i);
  }
  return out;
}

std::vector<Json> copies(const Json* list, std::string_view member, std::string_view value) {
  std::vector<Json> out;
  for (std::size_t i : positions(list, member, value)) out.push_back((*list)[i]);
  return out;
}

void remove_matching(Json& list, std::string_view member, std::string_view value) {
  if (!list.is_array()) return;
  // Kept elements are moved into a new array that replaces the list at the end, so positions taken
  // earlier no longer hold.
  Json kept = Json::array();
  for (Json& e : list) {
    if (!matches(e, member, value)) kept.push_back(std::move(e));
  }
  list = std::move(kept);
}

void remove_string(Json& list, std::string_view value) {
  if (!list.is_array()) return;
  Json kept = Json::array();
  for (Json& e : list) {
    if (!(e.is_string() && e.get_ref<const std::string&>() == value)) kept.push_back(std::move(e));
  }
  list = std::move(kept);
}

Json& member_or(Json& object, std::string_view key, Json fallback) {
  const std::string k(key);
  // An existing member wins even when it is null or of another type; fallback is used only when
  // the key is absent.
  if (!object.contains(k)) object[k] = std::move(fallback);
  return object[k];
}

Json empty_model_rules() {
  Json rules = Json::object();
  rules["providerModelRules"] = Json::array();
  rules["manualProviderModelRules"] = Json::array();
  return rules;
}

}  // namespace kovra_agents::additional_clients::entry_rules
