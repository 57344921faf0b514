/*
 * Rebuilds a server description in two independent steps. merge_public_spec() lays the form's
 * members over a copy of the held description and drops the members of the other transport.
 * apply_map_changes() then edits one nested object, such as environment variables or headers, from
 * a list of names to set or remove. Both go through put_member() and remove_member(), so the
 * member order follows the store's rules.
 */
#include "app/mcp/spec_merge.h"

#include <set>
#include <vector>

#include "core/text.h"

namespace kovra_app::mcp {

using kovra_core::ErrorCode;
using kovra_core::text::ascii_lower;
using kovra_core::text::has_control;

namespace {

KovraError refused(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_token_char(unsigned char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_name(std::string_view name, bool header_mode) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (header_mode) {
    for (char c : name) {
      if (!is_token_char(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  const auto first = static_cast<unsigned char>(name.front());
  if (!is_alpha(first) && first != '_') return false;
  for (char c : name.substr(1)) {
    const auto u = static_cast<unsigned char>(c);
    if (!is_alpha(u) && !is_digit(u) && u != '_') return false;
  }
  return true;
}

}  // namespace

Json merge_public_spec(const Json* held, const Json& public_members, std::string_view transport) {
  // Without a held object the merge starts from an empty one, so a new server takes the same path
  // as an edited one.
  Json out = held != nullptr && held->is_object() ? *held : Json::object();
  if (public_members.is_object()) {
    for (auto it = public_members.begin(); it != public_members.end(); ++it) {
      put_member(out, it.key(), it.value());
    }
  }
  if (transport == "stdio") {
    remove_member(out, "type");
    remove_member(out, "url");
  } else {
    remove_member(out, "command");
    remove_member(out, "args");
  }
  return out;
}

// All work happens on `entries`, a copy; `spec` is written only after the last check, which is
// what keeps it unchanged on a refusal.
Result<void> apply_map_changes(Json& spec, std::string_view member, const ChangeList& changes,
                               bool header_mode) {
  if (changes.empty()) return kovra_core::ok();
  if (changes.size() > kMaxChanges) return refused(kTooManyChangesMessage);
  const std::string key(member);
  Json entries = Json::object();
  if (const auto found = spec.find(key); found != spec.end()) {
    if (!found->is_object()) return refused(kMemberNotObjectMessage);
    entries = *found;
  }
  std::set<std::string> seen;
  for (const auto& [name, value] : changes) {
    if (!valid_name(name, header_mode)) return refused(kBadNameMessage);
    // The list is a map, so exact names cannot repeat; only header mode can fail here, for example
    // with both "X-Key" and "x-key".
    if (!seen.insert(header_mode ? ascii_lower(name) : name).second) {
      return refused(kCaseDuplicateMessage);
    }
    if (value) {
      const bool bad = value->size() > kMaxValueBytes ||
                       value->find('\0') != std::string::npos ||
                       (header_mode && has_control(*value));
      if (bad) return refused(kBadValueMessage);
    }
    if (header_mode) {
      const std::string folded = ascii_lower(name);
      Json kept = Json::object();
      // Drops every spelling of the header before adding the new one, so setting "x-key" replaces
      // "X-Key". Unlike put_member(), this moves a changed header to the end.
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (ascii_lower(it.key()) != folded) kept[it.key()] = it.value();
      }
      entries = std::move(kept);
      if (value) entries[name] = *value;
    } else if (value) {
      put_member(entries, name, *value);
    } else {
      remove_member(entries, name);
    }
  }
  // Counted after all changes: with 128 entries held, removing one and adding one in the same list
  // still passes.
  if (entries.size() > kMaxEntries) return refused(kTooManyEntriesMessage);
  // An emptied object is taken out entirely instead of being left as {}.
  if (entries.empty()) {
    remove_member(spec, key);
  } else {
    put_member(spec, key, std::move(entries));
  }
  return kovra_core::ok();
}

}  // namespace kovra_app::mcp
