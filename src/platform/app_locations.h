// Where this platform's desktop apps live: the folders the Claude desktop
// app, Antigravity and WorkBuddy install into, the Claude desktop support
// folder and Antigravity's administrator policy file. Header-only, so that
// the client adapters can use it without linking the window layer.
//
// Tests replace the whole table with set_override().
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"

namespace kovra_platform::app_locations {

struct Locations {
  // Application folders (or single-file apps), in the order searched.
  std::vector<std::filesystem::path> claude;
  std::vector<std::filesystem::path> antigravity;
  std::vector<std::filesystem::path> workbuddy;
  // The file inside an Antigravity application folder that marks a real
  // installation.
  std::filesystem::path antigravity_product = "resources/app/product.json";
  // Antigravity's administrator policy.
  std::filesystem::path antigravity_policy = "/etc/antigravity/admin_settings.json";
  // The folder that holds the Claude desktop app's "Claude" and "Claude-3p".
  std::filesystem::path claude_support;
};

inline std::optional<Locations>& override_slot() {
  static std::optional<Locations> slot;
  return slot;
}

// Tests only; not synchronised with readers.
inline void set_override(std::optional<Locations> locations) { override_slot() = std::move(locations); }

// $XDG_CONFIG_HOME when absolute, else home/.config.
inline std::filesystem::path config_home() {
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && *v != '\0') {
    std::filesystem::path p(v);
    if (p.is_absolute()) return p;
  }
  return kovra_core::paths::home_dir() / ".config";
}

// The table of this machine, read afresh (the home folder may change).
inline Locations current() {
  if (override_slot()) return *override_slot();
  Locations l;
  l.claude = {"/usr/lib/claude-desktop", "/opt/Claude"};
  l.antigravity = {"/usr/share/antigravity", "/opt/Antigravity"};
  l.workbuddy = {"/opt/WorkBuddy", "/opt/WorkBuddyAI", "/opt/WorkBuddy AI"};
  // Apps the user unpacked into ~/Applications count only under a real home.
  if (auto home = kovra_core::paths::absolute_home_dir()) {
    const auto apps = *home / "Applications";
    l.claude.push_back(apps / "Claude");
    l.antigravity.push_back(apps / "Antigravity");
    for (const char* name : {"WorkBuddy", "WorkBuddyAI", "WorkBuddy AI"}) l.workbuddy.push_back(apps / name);
  }
  l.claude_support = config_home();
  return l;
}

}  // namespace kovra_platform::app_locations
