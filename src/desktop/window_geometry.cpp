/*
 * Works out a minimum and a starting inner size from a screen's work area and scale, applies them,
 * centres the window and shows it. plan handles each axis separately in logical units and converts
 * to whole physical pixels at the end, so the caps mean the same at every scale.
 * initialize_and_show runs the steps in order, and the window is shown whether or not a plan
 * exists or could be applied.
 */
#include "desktop/window_geometry.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kovra_desktop::window_geometry {
namespace {

constexpr double kFrameWidth = 16;  // logical, when it cannot be measured
constexpr double kFrameHeight = 40;
constexpr double kMinWidthCap = 768;
constexpr double kMinHeightCap = 600;
constexpr double kShare = 0.85;
constexpr double kPreferredWidthCap = 1120;
constexpr double kPreferredHeightCap = 780;
constexpr double kMaxMargin = 32;

// Rounds down, so 601 logical at scale 1.25 gives 751 rather than 752. The negated test also
// catches NaN, which becomes 1, and the upper bound is checked first because casting an
// out-of-range double is undefined.
std::uint32_t to_physical(double logical, double scale) {
  const double v = std::floor(logical * scale);
  if (!(v >= 1)) return 1;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

struct Axis {
  double min;
  double target;
};

// With 1920 of work, a frame of 16, scale 1 and the width caps, available is 1904, largest 1840,
// min 768 and target 1120. With 800 of work, largest is 720, so min drops to 720 and the 680
// target is raised to it.
Axis solve(double work_physical, double frame_physical, double scale, double min_cap,
           double preferred_cap) {
  const double work = work_physical / scale;
  const double available = work - frame_physical / scale;
  // The margin shrinks on tiny areas so that one unit is left for the window: 41 available gives a
  // margin of 20 and a largest of 1.
  const double margin = std::clamp((available - 1) / 2, 0.0, kMaxMargin);
  const double largest = std::max(available - 2 * margin, 1.0);
  const double min = std::min(largest, min_cap);
  double target = std::min(kShare * work, preferred_cap);
  // Since min is at most largest, the cap on the next line cannot push target below min again.
  target = std::max(target, min);
  target = std::min(target, largest);
  return {min, target};
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::optional<Plan> plan(const WorkArea& area, std::optional<Size> inner,
                         std::optional<Size> outer) {
  const double s = area.scale;
  if (area.width == 0 || area.height == 0 || !std::isfinite(s) || s <= 0) return std::nullopt;
  Size frame;
  if (inner && outer) {
    // The sizes are unsigned, so an outer size smaller than the inner one must give 0 instead of
    // wrapping round.
    frame.width = outer->width > inner->width ? outer->width - inner->width : 0;
    frame.height = outer->height > inner->height ? outer->height - inner->height : 0;
  } else {
    frame.width = static_cast<std::uint32_t>(kFrameWidth * s);
    frame.height = static_cast<std::uint32_t>(kFrameHeight * s);
  }
  const Axis x = solve(area.width, frame.width, s, kMinWidthCap, kPreferredWidthCap);
  const Axis y = solve(area.height, frame.height, s, kMinHeightCap, kPreferredHeightCap);
  Plan p;
  p.min_inner = {to_physical(x.min, s), to_physical(y.min, s)};
  p.inner = {to_physical(x.target, s), to_physical(y.target, s)};
  p.frame = frame;
  return p;
}

Point centre(const WorkArea& area, Size outer) {
  // Widened to signed 64 bits before subtracting, because a window larger than the area needs a
  // negative offset: 1000 minus 1200 gives -100.
  const std::int64_t dx = (static_cast<std::int64_t>(area.width) - outer.width) / 2;
  const std::int64_t dy = (static_cast<std::int64_t>(area.height) - outer.height) / 2;
  return {clamp_i32(area.x + dx), clamp_i32(area.y + dy)};
}

kovra_core::Result<void> initialize_and_show(kovra_platform::Window& window) {
  const std::optional<WorkArea> area = window.work_area();
  std::optional<Plan> p;
  if (area) p = plan(*area, window.inner_size(), window.outer_size());
  if (p) {
    auto apply = [&]() -> kovra_core::Result<void> {
      // The first step that fails ends the sequence, and what was already applied stays in place.
      KOVRA_TRY(window.set_min_inner_size(p->min_inner));
      KOVRA_TRY(window.set_inner_size(p->inner));
      // Measured after resizing, so centring uses the size the window really got. The planned size
      // plus frame stands in when it cannot be read.
      Size outer =
          window.outer_size().value_or(Size{saturating_add(p->inner.width, p->frame.width),
                                            saturating_add(p->inner.height, p->frame.height)});
      KOVRA_TRY(window.set_outer_position(centre(*area, outer)));
      return {};
    };
    if (auto applied = apply(); !applied) {
      spdlog::warn("Initial window sizing unavailable; showing configured window error=\"{}\"",
                   applied.error().to_string());
    }
  }
  return window.show();
}

bool hide_on_close(std::optional<bool> close_to_tray) {
  return close_to_tray.value_or(true);
}

}  // namespace kovra_desktop::window_geometry
