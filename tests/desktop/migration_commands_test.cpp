#include "desktop/migration_commands.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovra_desktop {
namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

// A task that breaks down reaches the page as one fixed text, whatever its
// exception says: the JSON reader's message quotes what it read.
TEST(MigrationCommands, TaskThatBreaksDownGivesAFixedText) {
  const std::string secret = "{\"key\": sk-live-0123456789";
  const struct {
    const char* what;
    std::function<Result<int>()> job;
  } cases[] = {
      {"json", [&]() -> Result<int> { return static_cast<int>(nlohmann::json::parse(secret).size()); }},
      {"runtime_error", [&]() -> Result<int> { throw std::runtime_error("read " + secret); }},
      {"not an exception", []() -> Result<int> { throw 7; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<int> r = join_blocking(c.job);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::Internal);
    EXPECT_EQ(r.error().message(), "后台任务异常结束。");
    EXPECT_TRUE(r.error().params().empty());
  }
  EXPECT_EQ(*join_blocking([]() -> Result<int> { return 3; }), 3);
  Result<int> refused = join_blocking([]() -> Result<int> { return KovraError(ErrorCode::CodexRunning, "x"); });
  EXPECT_EQ(refused.error().code(), ErrorCode::CodexRunning);
}

}  // namespace
}  // namespace kovra_desktop
