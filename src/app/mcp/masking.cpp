/*
 * Replaces secret-looking values with a placeholder for display and puts the stored ones back when
 * a form returns them unaltered. restore_hidden_field masks the stored value again and compares
 * the result with the submission, so it must use the same safe_display and safe_args that produced
 * the shown text.
 */
#include "app/mcp/masking.h"

#include <algorithm>
#include <array>

#include "core/net/url.h"
#include "core/redact.h"
#include "core/text.h"

namespace kovra_app::mcp {

using kovra_core::text::ascii_lower;
using kovra_core::ErrorCode;

namespace {

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool looks_secret(std::string_view value) {
  if (Result<kovra_core::url::Url> url = kovra_core::url::Url::parse(value); url.ok()) {
    if (!url->username().empty() || !url->password().empty() || url->query().has_value() ||
        url->fragment().has_value()) {
      return true;
    }
  }
  const std::string folded = ascii_lower(value);
  for (std::string_view word : {"token", "secret", "password", "apikey", "api_key"}) {
    if (contains(folded, word)) return true;
  }
  // Whatever the log redactor would hide is hidden here too.
  return kovra_core::redact::full_mask(value) != value;
}

// Matches inside longer text, since safe_args can leave a name and "=" before the placeholder.
bool carries_placeholder(const Json& v) {
  if (v.is_string()) return contains(v.get_ref<const std::string&>(), kHiddenPlaceholder);
  if (v.is_array()) {
    return std::any_of(v.begin(), v.end(), [](const Json& e) {
      return e.is_string() && contains(e.get_ref<const std::string&>(), kHiddenPlaceholder);
    });
  }
  return false;
}

KovraError refused(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

}  // namespace

std::optional<std::string> safe_display(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  if (looks_secret(*value)) return std::string(kHiddenPlaceholder);
  return value;
}

// "--Api_Key" reduces to "apikey" and matches. The short words below must match whole, so "--key"
// is sensitive and "--keyboard" is not.
bool sensitive_arg_name(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  std::string reduced;
  for (char c : name) {
    if (c != '-' && c != '_') reduced.push_back(c);
  }
  reduced = ascii_lower(reduced);
  for (std::string_view word : {"token", "secret", "password", "apikey", "authorization"}) {
    if (contains(reduced, word)) return true;
  }
  static constexpr std::array<std::string_view, 7> kWhole = {
      "env", "key", "header", "headers", "accesskey", "credential", "credentials"};
  return std::find(kWhole.begin(), kWhole.end(), reduced) != kWhole.end();
}

std::vector<std::string> safe_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  const std::string hidden_value = "=" + std::string(kHiddenPlaceholder);
  bool hide_next = false;
  for (const std::string& arg : args) {
    // Hides whatever follows a sensitive flag, even another flag: "--token", "abc" keeps only the
    // first. One output per input keeps positions aligned.
    if (hide_next) {
      hide_next = false;
      out.emplace_back(kHiddenPlaceholder);
      continue;
    }
    if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
      const std::string_view name = std::string_view(arg).substr(0, eq);
      const std::string value = arg.substr(eq + 1);
      // The name stays visible: "KEY=1" keeps "KEY=" and loses the 1.
      if ((contains(value, "://") && looks_secret(value)) || sensitive_arg_name(name)) {
        out.push_back(std::string(name) + hidden_value);
        continue;
      }
    }
    const std::string folded = ascii_lower(arg);
    if (starts_with(folded, "authorization:") || starts_with(folded, "x-api-key:") ||
        starts_with(folded, "bearer ")) {
      out.emplace_back(kHiddenPlaceholder);
      continue;
    }
    if (starts_with(arg, "-") && sensitive_arg_name(arg)) hide_next = true;
    // A key the log redactor recognises (a bare "sk-…", a JWT) is hidden
    // wherever it stands.
    const bool redacted = kovra_core::redact::full_mask(arg) != arg;
    out.push_back(contains(arg, "://") || redacted ? *safe_display(arg) : arg);
  }
  return out;
}

Result<Json> restore_hidden_field(const Json* stored_spec, std::string_view field,
                                  const Json& submitted) {
  // Without a placeholder the submission is simply the new value.
  if (!carries_placeholder(submitted)) return submitted;
  if (stored_spec == nullptr || !stored_spec->is_object() ||
      !stored_spec->contains(std::string(field))) {
    return refused(kPlaceholderWithoutCopyMessage);
  }
  const Json& stored = stored_spec->at(std::string(field));
  Json shown;
  if (field == "args") {
    if (!stored.is_array()) return refused(kStoredArgsInvalidMessage);
    std::vector<std::string> texts;
    for (const Json& e : stored) {
      if (!e.is_string()) return refused(kStoredArgsInvalidMessage);
      texts.push_back(e.get<std::string>());
    }
    shown = Json(safe_args(texts));
  } else {
    // Null never equals a submission carrying a placeholder, so a stored value that is not a
    // string leads to the refusal.
    shown = stored.is_string() ? Json(*safe_display(stored.get<std::string>())) : Json(nullptr);
  }
  // All or nothing: changing one visible argument while another stays hidden is refused, because
  // the list is compared whole.
  if (submitted == shown) return stored;
  return refused(kHiddenFieldChangedMessage);
}

}  // namespace kovra_app::mcp
