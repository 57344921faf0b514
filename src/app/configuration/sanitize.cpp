#include "app/configuration/sanitize.h"

#include <string>
#include <utility>

#include "core/redact.h"
#include "core/text.h"

namespace kovra_app::configuration {

using kovra_core::KovraError;
using Json = KovraError::Json;

namespace {

constexpr std::string_view kHidden = "[已隐藏]";

std::string mask(std::string_view text, std::string_view key) {
  return kovra_core::redact::mask_with_key(text, key, kHidden);
}

Json mask_value(const Json& value, std::string_view key) {
  if (value.is_string()) return Json(mask(value.get_ref<const std::string&>(), key));
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(mask_value(item, key));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[mask(it.key(), key)] = mask_value(it.value(), key);
    }
    return out;
  }
  return value;
}

}  // namespace

KovraError sanitize_error(KovraError error, std::string_view key) {
  KovraError out(error.code(), mask(error.message(), key));
  const Json params = mask_value(error.params(), key);
  for (auto it = params.begin(); it != params.end(); ++it) out.set(it.key(), it.value());
  return out;
}

}  // namespace kovra_app::configuration
