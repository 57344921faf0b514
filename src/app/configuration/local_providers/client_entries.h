// What a saved provider becomes inside the files of the clients that hold
// several providers: the API formats each client accepts, OpenCode's entry
// "provider"."kovra_desktop" with the root "model", and the reading of
// Gemini CLI's ".env" lines and "settings.json" with the fields this system
// manages there. Pure functions of their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/store/provider_records.h"

namespace kovra_app::configuration::local_providers::clients {

using kovra_core::Result;
using kovra_core::json::Json;

// The one provider key this system owns in OpenCode's "provider" table.
inline constexpr std::string_view kOpenCodeEntry = "kovra_desktop";

inline constexpr std::string_view kUnsupportedProviderClientMessage = "不支持的服务商客户端。";
inline constexpr std::string_view kIncompatibleFormatMessage = "API 协议与客户端不兼容，请重新选择。";
inline constexpr std::string_view kOpenCodeReferenceMessage =
    "OpenCode 配置值不能包含环境变量或文件引用，请输入实际值。";
inline constexpr std::string_view kOpenCodeNotObjectMessage = "OpenCode 服务商配置不是对象，已保留原文件。";
inline constexpr std::string_view kOpenCodeSameNameMessage =
    "OpenCode 已存在同名外部服务商，请先处理 kovra_desktop 项，避免覆盖或 V2 屏蔽。";
inline constexpr std::string_view kOpenCodeListsMessage =
    "OpenCode 的服务商允许/禁用列表未允许 kovra_desktop，请先调整该列表。";
inline constexpr std::string_view kGeminiInvalidJsonMessage = "Gemini 配置不是有效 JSON，已保留原文件。";
inline constexpr std::string_view kGeminiNotObjectMessage = "Gemini 配置必须是对象。";

// The format to use for `client`: the requested one (absent or empty: the
// client's default) when the client accepts it, compared exactly.
Result<std::string> api_format(std::string_view client, const std::optional<std::string>& requested);

// The npm package OpenCode loads for an API format.
std::string package(std::string_view api_format);

// The new text of the OpenCode file (nullopt: it does not exist) holding the
// provider under "provider"."kovra_desktop" and the root "model"
// "kovra_desktop/<model>", comments and layout kept. `bound`: the entry
// there was written by this system (a binding exists), so it may be replaced.
Result<std::string> opencode_plan(const std::optional<std::string>& current,
                                  const kovra_core::settings::LocalProvider& provider,
                                  std::string_view secret, bool bound);

// The variable name a ".env" line sets: trimmed, "export " dropped, the text
// before the first "=" trimmed.
std::string env_name(std::string_view line);
// Whether the line sets one of the four variables the Gemini plan writes.
bool managed_env_line(std::string_view line);

// "settings.json" as an object in file order; nullopt reads as "{}". Strict
// JSON: comments are refused.
Result<Json> json_object(const std::optional<std::string>& text);

}  // namespace kovra_app::configuration::local_providers::clients
