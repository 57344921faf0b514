// Small helpers the desktop clients' planners share: their one kind of
// refusal, member look-ups that never insert, and the check of a key or
// model that goes into a client file.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/text.h"

namespace kovra_agents::additional_clients {

// CONFIG_AMBIGUOUS with the message and no parameters.
inline kovra_core::KovraError refusal(std::string_view message) {
  return kovra_core::KovraError(kovra_core::ErrorCode::ConfigAmbiguous, std::string(message));
}

// The member `key` of an object, or null when `value` is not an object or has
// no such member.
inline const kovra_core::json::Json* member(const kovra_core::json::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The value at a path of member names (a JSON pointer without escapes), or
// null when any step is missing or not an object.
inline const kovra_core::json::Json* member_at(const kovra_core::json::Json& value,
                                               std::initializer_list<std::string_view> keys) {
  const kovra_core::json::Json* at = &value;
  for (std::string_view key : keys) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// A copy of the member at the path, or null when absent.
inline kovra_core::json::Json copy_at(const kovra_core::json::Json& value,
                                      std::initializer_list<std::string_view> keys) {
  const kovra_core::json::Json* at = member_at(value, keys);
  return at ? *at : kovra_core::json::Json(nullptr);
}

// A text that may go into a client file: something besides white space, and
// no control character.
inline bool usable_text(std::string_view s) {
  return !kovra_core::text::is_blank(s) && !kovra_core::text::has_control(s);
}

}  // namespace kovra_agents::additional_clients

namespace kovra_agents::additional_clients::test_hooks {

// Called by the guarded writers just before they read a file again to see
// whether it changed while they planned; tests change the file there.
inline std::function<void(const std::filesystem::path&)>& before_recheck() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

inline void run_before_recheck(const std::filesystem::path& path) {
  if (before_recheck()) before_recheck()(path);
}

}  // namespace kovra_agents::additional_clients::test_hooks
