// Gemini CLI as an additional client: its detection, its installation from
// the official npm package into a private prefix with a launcher in the
// product's bin folder, and the two files that connect it to a relay through
// its own API-key sign-in:
//
//   <gemini dir>/settings.json   "security"."auth"."selectedType" =
//                                "gemini-api-key", "model"."name" = the model
//   <gemini dir>/.env            the user's other lines, then
//                                GEMINI_API_KEY='…'
//                                GOOGLE_GEMINI_BASE_URL='…'
//                                GEMINI_MODEL='…'
//                                GOOGLE_GENAI_USE_VERTEXAI='false'
//
// The plan is a pure text-to-text function; the guarded write returns the
// undo receipt of what it wrote.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/additional_clients/undo.h"
#include "agents/detection.h"
#include "core/error.h"

namespace kovra_agents::additional_clients {

inline constexpr std::string_view kGeminiPackage = "@google/gemini-cli";
inline constexpr std::string_view kGeminiTypeMessage = "Gemini 配置字段类型无效。";
inline constexpr std::string_view kGeminiAuthTypeMessage = "Gemini 认证配置类型无效。";
inline constexpr std::string_view kGeminiEnforcedMessage =
    "Gemini 已强制使用其他认证方式，请先解除对应设置。";
inline constexpr std::string_view kGeminiEnvEncodingMessage = "Gemini 环境配置编码无效。";
inline constexpr std::string_view kGeminiValueMessage = "Gemini 配置值包含不支持的字符。";
inline constexpr std::string_view kGeminiDirMessage = "Gemini 配置目录不是普通目录。";
inline constexpr std::string_view kGeminiChangedMessage = "客户端配置已变化，请刷新后重试。";
inline constexpr std::string_view kGeminiNodeMessage = "Gemini CLI 需要 Node.js 22 或更新版本及 npm。";
inline constexpr std::string_view kGeminiDownloadMessage =
    "Gemini CLI 官方包安装失败，请检查网络后重试。";
inline constexpr std::string_view kGeminiEntryMissingMessage = "Gemini CLI 官方程序文件缺失。";
inline constexpr std::string_view kGeminiLauncherExistsMessage =
    "Gemini 启动文件已存在但未通过检测，请先检查现有安装。";
inline constexpr std::string_view kGeminiNotDetectedMessage =
    "Gemini CLI 安装完成，但版本检测未通过。";

// The four variables of ".env" this system writes, in the order it writes them.
inline constexpr std::string_view kGeminiManagedVariables[] = {
    "GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL", "GEMINI_MODEL", "GOOGLE_GENAI_USE_VERTEXAI"};

struct GeminiFiles {
  std::string settings;  // pretty JSON, two-space indentation, no final line feed
  std::string env;
};

// Plans both files from their current contents (nullopt: the file does not
// exist). Refuses a "security" or "model" member that is not an object, an
// "auth" that is not an object, an administrator's "enforcedType" naming
// another sign-in method, a ".env" that is not UTF-8 and a value holding a
// control character or one of $ ' \ `. Writes nothing.
kovra_core::Result<GeminiFiles> gemini_plan(const std::optional<std::string>& settings,
                                            const std::optional<std::string>& env,
                                            std::string_view relay_base_url,
                                            std::string_view api_key, std::string_view model);

// Lower-case SHA-256 hex of the compact {"auth": settings' "/security/auth"
// or null, "env": the GEMINI_API_KEY, GOOGLE_GEMINI_BASE_URL and
// GOOGLE_GENAI_USE_VERTEXAI lines as written, in file order}. The model is
// not part of it: a model the user picks in the tool is no drift.
kovra_core::Result<std::string> gemini_fingerprint();
kovra_core::Result<std::string> gemini_fingerprint(const std::filesystem::path& dir);

// Test seam: called before each file is written ("settings", "env"); an
// error there fails that write.
using GeminiWriteHook = std::function<kovra_core::Result<void>(std::string_view file)>;

// Compares the fingerprint with `expected` when given, plans both files and
// writes "settings.json" then ".env" (atomic, 0600). A failed write rolls
// back what was written. Returns the receipt.
kovra_core::Result<ConfigUndo> gemini_apply_with_receipt(
    std::string_view relay_base_url, std::string_view api_key, std::string_view model,
    const std::optional<std::string>& expected_fingerprint);
kovra_core::Result<ConfigUndo> gemini_apply_with_receipt(
    const std::filesystem::path& dir, std::string_view relay_base_url, std::string_view api_key,
    std::string_view model, const std::optional<std::string>& expected_fingerprint,
    const GeminiWriteHook& hook = {});

// The launcher script that runs the package's entry script with `node`,
// passing every argument on.
std::string gemini_launcher_script(const std::filesystem::path& node,
                                   const std::filesystem::path& entry);

// The first candidate (the product's launcher, then "gemini" in each folder
// of the search path) that answers "--version" with a semantic version
// within 12 s. Never fails.
Detection detect_gemini();

// Installs the official package into the private prefix and writes the
// launcher, unless a working Gemini CLI is already found. Needs Node.js 22
// or later and npm. Runs up to about ten minutes.
kovra_core::Result<Detection> install_gemini();

}  // namespace kovra_agents::additional_clients
