/*
 * Registers the update commands on a standard command table and calls them by name, checking that
 * a build with an unusable key answers through status objects instead of failed commands. The
 * calls share one table and run in order: the idle status is read before the check that moves the
 * phase to "unavailable".
 */
#include "desktop/update_commands.h"

#include <gtest/gtest.h>

#include "core/site/build_settings.h"

namespace {

using kovra_desktop::commands::Args;
using kovra_desktop::commands::CommandTable;
using kovra_desktop::commands::Json;

Json call(const CommandTable& table, std::string_view name, const Json& args) {
  const auto* command = table.find(name);
  EXPECT_NE(command, nullptr) << name;
  EXPECT_TRUE(static_cast<bool>(command->handler)) << name;
  auto result = command->handler(Args(name, args));
  EXPECT_TRUE(result.ok()) << name;
  return result.ok() ? *result : Json();
}

// This build carries the placeholder key: online updates are off, and the
// page is told so through the status, never a failed command.
TEST(UpdateCommands, ThePlaceholderKeyOfTheBuildLeavesUpdatesOff) {
  EXPECT_NE(kovra_core::build_settings::update_public_key().find("REPLACE"), std::string::npos);
  const auto config = kovra_desktop::build_updater_config();
  // Fatal on a mismatch, because the next lines index element 0.
  ASSERT_EQ(config.endpoints.size(), 1u);
  // Both placeholders are still unfilled in the configuration.
  EXPECT_TRUE(config.endpoints[0].ends_with("/kovra-desktop/updater/{{target}}/{{arch}}.json"));
  EXPECT_TRUE(config.endpoints[0].starts_with("https://"));

  // Declared before the table, so it outlives the handlers registered there.
  kovra_core::runtime::Runtime runtime;
  CommandTable table = CommandTable::standard();
  kovra_desktop::register_update_commands(table, kovra_desktop::make_app_updates(&runtime));

  const Json idle = call(table, "get_app_update_status", Json::object());
  EXPECT_EQ(idle["phase"], "idle");
  EXPECT_EQ(idle["current_version"], KOVRA_VERSION);
  EXPECT_EQ(idle.size(), 8u);

  const Json checked = call(table, "check_app_update", Json{{"force", false}});
  EXPECT_EQ(checked["phase"], "unavailable");
  EXPECT_EQ(checked["error"], "此版本尚未配置可用的在线更新。");

  // No update was found, so the refusal arrives in the error field of a successful result, as
  // call() demands.
  EXPECT_EQ(call(table, "download_app_update", Json::object())["error"],
            "请重新检查更新后再下载。");
  EXPECT_EQ(call(table, "install_app_update", Json::object())["error"], "请先下载并验证更新包。");
}

}  // namespace
