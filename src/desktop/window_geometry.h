// Sizing and placing the main window once at start-up so that it fits the
// work area of its screen, and what closing it means.
#pragma once

#include <optional>

#include "platform/shell.h"

namespace kovra_desktop::window_geometry {

using kovra_platform::Point;
using kovra_platform::Size;
using kovra_platform::WorkArea;

// The sizes to apply, in physical pixels, and the frame (title bar and
// border) they were computed with.
struct Plan {
  Size min_inner;
  Size inner;
  Size frame;
  bool operator==(const Plan&) const = default;
};

// nullopt when the work area is empty or the scale is not a finite number
// above 0: the window is then shown as defined, without a warning.
std::optional<Plan> plan(const WorkArea& area, std::optional<Size> inner,
                         std::optional<Size> outer);

// The outer top-left corner that centres a window of outer size `outer` in
// the work area (halves truncated toward zero).
Point centre(const WorkArea& area, Size outer);

// Sizes, places and shows the window. Only a failure to show is returned;
// a sizing failure is logged as a warning and the window shown as it is.
kovra_core::Result<void> initialize_and_show(kovra_platform::Window& window);

// The close request of the main window: true hides the window (the default,
// and also when the settings cannot be read without waiting), false lets it
// close.
bool hide_on_close(std::optional<bool> close_to_tray);

}  // namespace kovra_desktop::window_geometry
