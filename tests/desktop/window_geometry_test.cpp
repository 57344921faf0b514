/*
 * Drives the window sizing code against a fake window and checks the minimum, size and position it
 * sets, the order of the calls, the warnings it logs and what it returns. A sizing problem must
 * never keep the window hidden: an unusable screen skips sizing silently, a refused resize only
 * warns, and just a failed show is returned as an error. The fake records its calls in a log, and
 * warnings are read by swapping the process-wide spdlog logger.
 */
#include "desktop/window_geometry.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "fakes.h"

namespace kovra_desktop::window_geometry {
namespace {

using kovra_platform::Point;
using kovra_platform::Size;
using kovra_platform::WorkArea;

// Captures warnings written while it lives.
struct LogCapture {
  // The sink keeps a reference to this stream, so the stream has to live until the destructor has
  // put the old logger back.
  std::ostringstream out;
  // Initialised before the constructor body runs, so it holds the logger that was the default
  // before the swap.
  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
  LogCapture() {
    auto logger = std::make_shared<spdlog::logger>(
        "capture", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
    logger->set_level(spdlog::level::warn);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous); }
};

TEST(WindowGeometry, SizesAndCentresOnTheExamples) {
  struct Case {
    const char* name;
    WorkArea area;
    std::optional<Size> frame;  // nullopt: cannot be measured
    bool outer_readable_after;
    Size min, size;
    Point position;
  };
  // The position centres the outer window, frame included: in the first case 743 + 28 = 771, (875
  // - 771) / 2 = 52, and 25 + 52 = 77. On 800x600 the margins leave 736x508, which also lowers the
  // minimum. With no measured frame the expected 392 and 130 imply a frame of 16x40: (1920 - 1136)
  // / 2 and (1080 - 820) / 2.
  const Case cases[] = {
      {"logical 1440x875 at scale 1",
       {0, 25, 1440, 875, 1},
       Size{0, 28},
       true,
       {768, 600},
       {1120, 743},
       {160, 77}},
      {"the same at scale 2",
       {0, 50, 2880, 1750, 2},
       Size{0, 56},
       true,
       {1536, 1200},
       {2240, 1487},
       {320, 153}},
      {"small 800x600", {0, 0, 800, 600, 1}, Size{0, 28}, true, {736, 508}, {736, 508}, {32, 32}},
      {"1920x1080 with an unmeasured frame",
       {0, 0, 1920, 1080, 1},
       std::nullopt,
       false,
       {768, 600},
       {1120, 780},
       {392, 130}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kovra_test::CallLog log;
    kovra_test::FakeWindow window(log);
    window.area = c.area;
    if (c.frame) {
      window.inner = Size{960, 640};
      window.outer = Size{960 + c.frame->width, 640 + c.frame->height};
    }
    if (c.outer_readable_after) window.frame_after_resize = c.frame;
    ASSERT_TRUE(initialize_and_show(window).ok());
    EXPECT_EQ(window.min, c.min);
    EXPECT_EQ(window.size, c.size);
    EXPECT_EQ(window.position, c.position);
    EXPECT_EQ(log.entries().back(), "show");
  }
}

TEST(WindowGeometry, UnusableScreensSizeNothingAndWarnNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::optional<WorkArea> areas[] = {
      WorkArea{0, 0, 0, 0, 1},
      WorkArea{0, 0, 1440, 0, 1},
      WorkArea{0, 0, 1440, 900, 0},
      WorkArea{0, 0, 1440, 900, nan},
      WorkArea{0, 0, 1440, 900, -1},
      WorkArea{0, 0, 1440, 900, std::numeric_limits<double>::infinity()},
      std::nullopt};
  for (const auto& area : areas) {
    LogCapture capture;
    kovra_test::CallLog log;
    kovra_test::FakeWindow window(log);
    window.area = area;
    ASSERT_TRUE(initialize_and_show(window).ok());
    // The exact list proves that no minimum, size or position was set before showing.
    EXPECT_EQ(log.entries(), std::vector<std::string>{"show"});
    EXPECT_EQ(capture.out.str(), "");
  }
}

TEST(WindowGeometry, SizingFailureWarnsAndStillShowsShowFailureIsReturned) {
  {
    LogCapture capture;
    kovra_test::CallLog log;
    kovra_test::FakeWindow window(log);
    window.area = WorkArea{0, 0, 1440, 900, 1};
    window.fail_resize = kovra_core::KovraError(kovra_core::ErrorCode::Internal, "resize refused");
    ASSERT_TRUE(initialize_and_show(window).ok());
    // The minimum is set before the resize, so it stays in the log; the refused resize adds no
    // entry.
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"min 768x600", "show"}));
    EXPECT_NE(
        capture.out.str().find("Initial window sizing unavailable; showing configured window"),
        std::string::npos);
    EXPECT_NE(capture.out.str().find("resize refused"), std::string::npos);
  }
  kovra_test::CallLog log;
  kovra_test::FakeWindow window(log);
  window.fail_show = kovra_core::KovraError(kovra_core::ErrorCode::Internal, "no show");
  EXPECT_FALSE(initialize_and_show(window).ok());
}

TEST(WindowGeometry, WindowWiderThanTheWorkAreaStartsLeftOfIt) {
  // Halves round toward zero: (500 - 701) / 2 = -100.5 becomes -100, and 100 - 100 = 0, where
  // rounding down would give -1.
  EXPECT_EQ(centre(WorkArea{100, 0, 500, 400, 1}, Size{701, 400}), (Point{0, 0}));
  EXPECT_EQ(centre(WorkArea{0, 0, 500, 400, 1}, Size{703, 401}), (Point{-101, 0}));
}

TEST(WindowGeometry, CloseHidesUnlessCloseToTrayIsOff) {
  EXPECT_TRUE(hide_on_close(true));
  EXPECT_FALSE(hide_on_close(false));
  EXPECT_TRUE(hide_on_close(std::nullopt));  // settings busy
}

}  // namespace
}  // namespace kovra_desktop::window_geometry
