// The application context: the fixed description of the application that
// the shell is built from (identity, the one window, the page's assets and
// policy, the deep-link scheme, the updater's settings, the default icon).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "desktop/assets.h"

namespace kovra_desktop::context {

inline constexpr std::string_view kProductName = "Kovra Desktop";
inline constexpr std::string_view kIdentifier = "com.kovrani.desktop";
inline constexpr std::string_view kDesktopEntry = "kovra-desktop";
inline constexpr std::string_view kPageScheme = "kovra";
inline constexpr std::string_view kStartUri = "kovra://app/index.html";
inline constexpr std::string_view kDeepLinkScheme = "kovradesktop";
inline constexpr std::string_view kIconPath = "/kovra-mark.png";

struct WindowSpec {
  std::string label = "main";
  std::string title = "Kovra 助手";
  std::uint32_t width = 960;  // logical pixels
  std::uint32_t height = 640;
  std::uint32_t min_width = 768;
  std::uint32_t min_height = 600;
  bool centred = true;
  bool visible = false;  // shown by the setup step once sized
  bool devtools = false;
};

struct UpdaterSettings {
  // "{{target}}" and "{{arch}}" are filled in by the update machine; the
  // host is a deployment setting.
  std::string endpoint_path = "/kovra-desktop/updater/{{target}}/{{arch}}.json";
  std::string public_key;  // empty until a release key is configured
};

struct AppContext {
  std::string product_name{kProductName};
  std::string version{KOVRA_VERSION};
  std::string identifier{kIdentifier};
  WindowSpec window;
  std::string deep_link_scheme{kDeepLinkScheme};
  UpdaterSettings updater;
  const assets::AssetTable* assets = nullptr;
  std::string default_icon_png;  // the document icon of the page
};

// Builds the context from the asset table; fails when the entry document or
// the icon is missing or damaged.
kovra_core::Result<AppContext> build(const assets::AssetTable& table);

// Builds the context on a thread of its own with an 8 MiB stack and waits
// for it. A thread that cannot be started is fatal (std::abort); a failed
// build is the returned error.
kovra_core::Result<AppContext> build_on_own_thread(const assets::AssetTable& table);

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

}  // namespace kovra_desktop::context
