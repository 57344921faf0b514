// WorkBuddy, a desktop client that keeps its custom models in "models.json"
// inside its configuration folder. The system adds one model row of its own,
// tagged "kovra-managed:kovrani". The folder is resolved to a stable absolute
// location and checked again before the write; the file is compared with what
// was inspected, and with what the previous connection wrote, before it is
// replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/additional_clients/undo.h"
#include "agents/detection.h"
#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_agents::additional_clients::workbuddy {

inline constexpr std::string_view kManagedTag = "kovra-managed:kovrani";
inline constexpr std::string_view kManagedTagPrefix = "kovra-managed:";
inline constexpr std::size_t kMaxModelsBytes = 4 * 1024 * 1024;

// $WORKBUDDY_CONFIG_DIR, else $CODEBUDDY_CONFIG_DIR (each only when not
// empty), else home/.workbuddy.
std::filesystem::path directory();
// The absolute folder with every link resolved; missing trailing parts are
// kept as written below the existing ancestor.
Result<std::filesystem::path> resolved_directory(const std::filesystem::path& path);
// Refused when `configured` no longer resolves to `expected`.
Result<void> unchanged_directory(const std::filesystem::path& configured, const std::filesystem::path& expected);

// The models document: an array of rows, or an object whose "models" is one.
// Absent content is an empty array.
Result<kovra_core::json::Json> document(const std::optional<std::string>& content);
// The rows of an accepted document.
kovra_core::json::Json& rows(kovra_core::json::Json& document);
const kovra_core::json::Json& rows(const kovra_core::json::Json& document);

struct ConfigurationTarget {
  std::filesystem::path directory;
  std::filesystem::path resolved;
  std::optional<std::string> current;

  std::filesystem::path path() const { return resolved / "models.json"; }
  // Writes the planned file when the folder and file are still as inspected
  // and the model row is this system's to replace.
  Result<ConfigUndo> apply_with_previous(std::string_view base_url, std::string_view key, std::string_view model,
                                         const std::optional<ConfigUndo>& previous) &&;
};

Result<ConfigurationTarget> inspect();
// Digest of this system's rows (id, url, apiKey, useCustomProtocol, disabled),
// sorted by id; refused when there is none.
Result<std::string> fingerprint();
// The same for a given content (no file access).
Result<std::string> rows_fingerprint(const std::optional<std::string>& content);
// Digest of the models file's path and exact bytes.
Result<std::string> target_fingerprint();
Result<std::string> target_fingerprint_of(const std::filesystem::path& path, const std::optional<std::string>& content);
// The new models file.
Result<std::string> plan(const std::optional<std::string>& current, std::string_view base_url, std::string_view key,
                         std::string_view model);

Detection detect();

}  // namespace kovra_agents::additional_clients::workbuddy

namespace kovra_agents::additional_clients::workbuddy_detection {

inline constexpr std::string_view kEvidence = "应用目录";

// The first of the platform's candidates that is a regular file or a folder,
// with the version from a "version" file inside the folder found.
Detection detect();

}  // namespace kovra_agents::additional_clients::workbuddy_detection
