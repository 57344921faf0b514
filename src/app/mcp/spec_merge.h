// Rebuilding a server description from the page's form: the public members
// laid over the held description, and the change lists of environment
// variables and headers, whose values the page never sees.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/mcp/store.h"

namespace kovra_app::mcp {

// Name -> new value, or nullopt to remove the name; applied in key order.
using ChangeList = std::map<std::string, std::optional<std::string>>;

inline constexpr std::size_t kMaxChanges = 128;
inline constexpr std::size_t kMaxEntries = 128;
inline constexpr std::size_t kMaxNameBytes = 128;
inline constexpr std::size_t kMaxValueBytes = 8192;

inline constexpr std::string_view kTooManyChangesMessage = "MCP 高级字段一次最多修改 128 项。";
inline constexpr std::string_view kMemberNotObjectMessage =
    "原 MCP 高级字段不是对象，请先检查客户端配置。";
inline constexpr std::string_view kBadNameMessage = "MCP 环境变量名或请求头名称无效。";
inline constexpr std::string_view kCaseDuplicateMessage = "MCP 请求头存在大小写重复的名称。";
inline constexpr std::string_view kBadValueMessage = "MCP 高级字段值过长或包含不允许的控制字符。";
inline constexpr std::string_view kTooManyEntriesMessage = "MCP 环境变量或请求头最多保存 128 项。";

// `held` (when an object) with the members of `public_members` put over it;
// a "stdio" transport drops "type" and "url", any other drops "command" and
// "args". Every other held member stays.
Json merge_public_spec(const Json* held, const Json& public_members, std::string_view transport);

// Applies `changes` to the object under `member` of `spec`. Header mode
// matches names ignoring ASCII case and allows HTTP token characters only;
// otherwise names are environment variable names, matched exactly. A refusal
// leaves `spec` as it was.
Result<void> apply_map_changes(Json& spec, std::string_view member, const ChangeList& changes,
                               bool header_mode);

}  // namespace kovra_app::mcp
