/*
 * Checks, through a table of directive strings, which level parse_level picks, with err for empty
 * or unrecognised text.
 */
#include "desktop/logging.h"

#include <gtest/gtest.h>

namespace kovra_desktop::logging {
namespace {

TEST(Logging, LevelFromDirectives) {
  using L = spdlog::level::level_enum;
  struct Case {
    const char* text;
    L level;
  };
  // Malformed pieces leave an earlier valid level standing, so "info,bogus,=,x=" still gives info.
  const Case cases[] = {
      {"", L::err},
      {"nonsense", L::err},
      {"warn", L::warn},
      {"WARN", L::warn},
      {"kovra_desktop=debug", L::debug},
      {"info,bogus,=,x=", L::info},
      {"error, trace", L::trace},
      {"off", L::off},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_level(c.text), c.level) << c.text;
}

}  // namespace
}  // namespace kovra_desktop::logging
