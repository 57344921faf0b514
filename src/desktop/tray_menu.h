// The tray icon's base menu and the routing of its items.
#pragma once

#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace kovra_desktop::tray_menu {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTooltip = "Kovra Desktop";

// "打开 <title>" (id "show") and "退出" (id "quit").
std::vector<kovra_platform::MenuItem> base_menu(std::string_view window_title);

enum class Action { RefreshProviders, Show, Quit, Provider, None };

// By exact id; any id beginning "provider:" goes to the provider menu.
Action route(std::string_view id);

}  // namespace kovra_desktop::tray_menu
