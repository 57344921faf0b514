// The project-level Codex configuration that could defeat a move of Codex
// between the site relay and the official login: every `.codex/config.toml`
// of a trusted project, of a folder a conversation was held in, or of one
// of their parent folders. Only reads; links on the way are refused, never
// followed. Refusals are CONFIG_AMBIGUOUS; those about a file or folder end
// with "：" and its path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace kovra_app::migration::projects {

// Refuses while a project configuration overrides provider, model or login
// settings or cannot be read with certainty. `config_text` is the user
// config.toml as captured (absent: an empty document).
kovra_core::Result<void> check(const std::filesystem::path& codex_home, const std::optional<std::string>& config_text);

// true when every component of the absolute path is a directory reached
// without links, false when one is missing; refusals otherwise.
kovra_core::Result<bool> directory_exists(const std::filesystem::path& path);

// One project config.toml: success when absent or harmless.
kovra_core::Result<void> check_project_file(const std::filesystem::path& path);

}  // namespace kovra_app::migration::projects
