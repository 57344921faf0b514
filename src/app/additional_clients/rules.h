// Which additional clients the commands accept and which of a key's models
// each client may use. Pure: no state, no input or output.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "core/error.h"

namespace kovra_app::additional_clients {

using kovra_core::KovraError;
using kovra_core::Result;

inline constexpr std::string_view kUnknownClientMessage = "未知客户端。";
inline constexpr std::string_view kNeedsGeminiTextModelMessage =
    "此客户端需要 Gemini 文本对话模型，不能使用绘图、音频或嵌入模型。请清空模型输入框以自动选择。";
inline constexpr std::string_view kDesktopModelMessage =
    "Claude Desktop 不支持此模型名称，请选择兼容的 Claude 模型。";
inline constexpr std::string_view kModelNotInKeyMessage = "所选密钥无法使用此模型。";
inline constexpr std::string_view kNoUsableModelMessage =
    "所选密钥没有此客户端可用的模型，请更换密钥或输入兼容模型。";

// The refusal used across the system: CONFIG_AMBIGUOUS, `message`, no params.
KovraError failure(std::string_view message);

// "gemini", "codex_cli", "workbuddy", "antigravity", "claude_desktop".
Result<void> valid(std::string_view client);

// The way back of `client` refused by its receipt's rollback because the
// user changed what this application wrote in one of its files: the
// refusal names the client, the file (param "path", also "client") and the
// way out (param "way_out"). Any other error is returned as it is.
KovraError way_back_refusal(std::string_view client, KovraError error);

// A Gemini text-chat model (judged by the last "/" segment, ASCII case
// ignored): "gemini-…", no white space, no image/audio/embedding kinds.
bool gemini_text_model(std::string_view name);

// With the key's limits enabled, keeps only the entries the limits name.
void restrict_catalog(std::vector<std::string>& models, const kovra_api::types::UserKey* key);

// Whether Claude desktop accepts a model name (the desktop client's own rule).
using DesktopModelRule = std::function<bool(std::string_view)>;

bool platform_model_supported(std::string_view client, std::string_view model);

// The model to write into `client`: the requested one (trimmed) when the key
// offers it and the client can use it, else the client's preferred or best
// usable entry.
Result<std::string> choose(const std::vector<std::string>& models,
                           const std::optional<std::string>& requested, std::string_view client,
                           const DesktopModelRule& desktop_model_supported);

namespace workbuddy {

inline constexpr std::string_view kPickTextModelMessage = "请选择当前密钥可用的文本对话模型。";
inline constexpr std::string_view kNoTextModelMessage = "此密钥没有 WorkBuddy 可用的文本模型。";

// A non-blank name without control characters or a non-chat kind.
bool compatible(std::string_view model);
Result<std::string> choose(const std::vector<std::string>& models,
                           const std::optional<std::string>& requested);

}  // namespace workbuddy

}  // namespace kovra_app::additional_clients
