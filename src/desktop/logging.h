// The process's log: formatted text records on standard output, secrets
// masked, at the level that KOVRA_LOG asks for.
#pragma once

#include <string_view>

#include <spdlog/common.h>

namespace kovra_desktop::logging {

inline constexpr const char* kLevelVariable = "KOVRA_LOG";

// KOVRA_LOG holds comma-separated directives, each a level ("warn") or
// "target=level"; the most verbose valid level applies (the process has one
// log). Directives that cannot be read are ignored; absent, empty or wholly
// unreadable text gives errors only.
spdlog::level::level_enum parse_level(std::string_view directives);

// Installs the logger; a second call ends the process, as a second global
// subscriber would.
void install();

}  // namespace kovra_desktop::logging
