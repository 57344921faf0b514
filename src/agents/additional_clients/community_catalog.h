// The community catalogue clients pi, Oh My Pi ("omp"), hermes and openclaw:
// where each keeps its configuration, the file's new text with this system's
// provider "kovra-kovrani" added, and the text with it taken out again.
// Pure text-to-text functions: reading, writing and locking are the
// callers'. JSON files go through the comment-keeping JSONC editor; in a
// YAML file only this system's entry in its top-level block is written,
// through the YAML editor, and everything else, the user's other entries in
// that block included, stays byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_agents::additional_clients::community_catalog {

using kovra_core::Result;
using Text = std::optional<std::string>;  // a file's bytes; absent: no file

inline constexpr std::string_view kProviderName = "kovra-kovrani";
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;
inline constexpr std::string_view kYamlRefusal =
    "YAML 配置存在不支持的结构或注释，已保留原文件。请先手动检查配置。";
inline constexpr std::string_view kChangedRefusal = "客户端配置在应用后发生变化，已停止恢复以保留当前内容。";

bool supports(std::string_view client);

// The absolute path of the client's file.
Result<std::string> path(std::string_view client);

// The relay base as written: parsed and serialised by the URL Standard,
// without trailing "/"; refused unless HTTPS with a host and without user,
// password, query or fragment.
Result<std::string> normalised_base(std::string_view base_url);

// The whole new text. `replace`: the file already carries a connection this
// system applied, so its own entry may be taken over.
Result<std::string> plan(std::string_view client, const Text& current, std::string_view base_url,
                         std::string_view key, std::string_view model, std::string_view api_format, bool replace);

// The text once the provider is taken out (or put back as it was), or none
// when the file is to be removed.
Result<Text> restore(std::string_view client, const Text& current, const Text& original, const std::string& applied);

// The object member `key` of `map`, inserted empty when missing; refused when
// it is something else.
Result<kovra_core::json::Json*> child_object(kovra_core::json::Json& map, std::string_view key);

}  // namespace kovra_agents::additional_clients::community_catalog
