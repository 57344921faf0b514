// Keeping an MCP server's secrets away from the page. The catalogue shows a
// server's command, address and arguments through these functions and never
// shows environment or header values at all; a save that sends a masked field
// back unchanged gets the stored value restored, and one that sends a
// placeholder anywhere else is refused, so a placeholder never reaches a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/mcp/store.h"

namespace kovra_app::mcp {

// What the page sees in place of a secret (11 bytes of UTF-8).
inline constexpr std::string_view kHiddenPlaceholder = "[已隐藏]";

inline constexpr std::string_view kPlaceholderWithoutCopyMessage =
    "不能把脱敏占位符保存为 MCP 配置，请填写完整的新值。";
inline constexpr std::string_view kStoredArgsInvalidMessage = "原 MCP 参数格式无效。";
inline constexpr std::string_view kHiddenFieldChangedMessage =
    "含隐藏值的字段已改变。请保持原字段不变，或填写不含脱敏占位符的完整新值。";

// The value, or the placeholder when it looks secret: an absolute URL with a
// user name, password, query or fragment; a text naming a token, secret,
// password or API key; or a text the log redactor would change (a bare
// "sk-…" key, a bearer token, a key inside a URL path).
std::optional<std::string> safe_display(const std::optional<std::string>& value);
// Whether a command-line flag name ("--api-key", "-H") announces a secret.
bool sensitive_arg_name(std::string_view name);
// The arguments with secret values hidden, one output per input, in order:
// values after or attached to a secret-bearing flag, header lines, addresses
// safe_display() hides, and anything the log redactor would change.
std::vector<std::string> safe_args(const std::vector<std::string>& args);
// The value to save for `field` ("command", "url" or "args") when the page
// sent `submitted`: itself when it carries no placeholder; the stored value
// when it equals exactly what the catalogue showed of it; else refused.
Result<Json> restore_hidden_field(const Json* stored_spec, std::string_view field,
                                  const Json& submitted);

}  // namespace kovra_app::mcp
