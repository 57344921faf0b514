// The Claude desktop app, connected to the relay in its "3p" deployment mode:
// the app's two configuration files select that mode, and an entry of its
// configuration library (with the library's index) names the relay gateway,
// the key and the models the app is offered. Where the app and its four files
// are, the model names it accepts, the planned contents of the four files
// and their fingerprint; the guarded write is in client_files.h.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/additional_clients/desktop_models.h"
#include "agents/additional_clients/undo.h"
#include "agents/detection.h"
#include "core/error.h"

namespace kovra_agents::additional_clients {

inline constexpr std::string_view kDesktopEntryName = "Kovra Desktop";
inline constexpr std::size_t kDesktopModelLimit = 200;

// Configuration file, 3p configuration file, library entry, library index.
using DesktopPaths = std::array<std::filesystem::path, 4>;
// The four files' contents in that order (nullopt: no file).
using DesktopSnapshot = std::vector<std::optional<std::string>>;

// The four files under the platform's support folder; refused when the
// "Claude", "Claude-3p" or library folder exists and is not a real folder.
Result<DesktopPaths> desktop_paths();

// The first of the platform's candidate app folders that is a folder.
Detection detect_claude_desktop();

// The detection when the app is there; otherwise a refusal that sends the
// user to the official download page. Installs nothing.
Result<Detection> install_claude_desktop();

// The supported names among `models`, sorted and without duplicates, with
// the chosen model first when the app accepts it.
std::vector<std::string> claude_model_catalog(std::string_view model, const std::vector<std::string>& models);

// The four new contents (pretty JSON), in file order.
Result<std::array<std::string, 4>> desktop_plan(const DesktopSnapshot& snapshot, std::string_view relay_base_url,
                                                std::string_view api_key, std::string_view model,
                                                const std::vector<std::string>& models);

// SHA-256 of the members that make the connection, ignoring everything else.
Result<std::string> desktop_snapshot_fingerprint(const DesktopSnapshot& snapshot);

// Reads the four files, in order.
Result<DesktopSnapshot> read_snapshot(const DesktopPaths& paths);

}  // namespace kovra_agents::additional_clients
