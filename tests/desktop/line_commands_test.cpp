// The line-probe commands through the dispatcher over the application object.
#include "desktop/line_commands.h"

#include <gtest/gtest.h>

#include "desktop/dispatcher.h"
#include "desktop/real_app_state.h"
#include "support/temp_dir.h"

namespace {

using kovra_desktop::Dispatcher;
using kovra_desktop::commands::CommandTable;
using kovra_desktop::commands::Json;
using kovra_desktop::commands::Reply;

// Members are built in order and destroyed in reverse: dir comes first because both guards take
// their paths from it, and it outlives them.
struct LineCommandsTest : ::testing::Test {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard data{"KOVRA_DATA_DIR", (dir / "data").string()};
  kovra_test::EnvGuard vault{"KOVRA_VAULT_FILE", (dir / "vault.json").string()};
};

// Runs the handler through the dispatcher, so badly formed arguments come back as an ArgumentError
// reply, as they would for the page.
Reply call(const CommandTable& table, std::string_view name, const char* args) {
  const auto* command = table.find(name);
  EXPECT_TRUE(command != nullptr && command->handler) << name;
  return Dispatcher::run(*command, Json::parse(args));
}

TEST_F(LineCommandsTest, StartReadAndCancelOverTheApplicationsRuns) {
  auto state = kovra_desktop::RealAppState::create();
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  // The application object cancels the same runs on sign-out.
  ASSERT_TRUE(
      std::dynamic_pointer_cast<kovra_desktop::LineProbeRuns>((*state)->app()->line_probes));
  CommandTable table = CommandTable::standard();
  kovra_desktop::register_line_commands(table, *state);

  struct Case {
    const char* name;
    const char* args;
    Reply::Kind kind;
    const char* message;  // of a failure
  };
  // A missing req or a numeric runId is an argument error; a well-formed request that cannot be
  // met is a failure. Neither start request names a key, yet 45 seconds gets the duration message,
  // so the duration is checked first.
  const Case cases[] = {
      {"start_line_probe", R"({"req":{}})", Reply::Kind::Failed,
       "请先在配置步骤选择用于线路检测的密钥"},
      {"start_line_probe", R"({"req":{"duration_seconds":45}})", Reply::Kind::Failed,
       "duration must be one of 20, 30, 60, or 120 seconds"},
      {"start_line_probe", R"({})", Reply::Kind::ArgumentError, nullptr},
      {"get_line_probe", R"({"runId":"line-probe-0-0"})", Reply::Kind::Failed,
       "line-probe run is no longer available"},
      {"get_line_probe", R"({"runId":7})", Reply::Kind::ArgumentError, nullptr},
      {"cancel_line_probe", R"({"runId":"line-probe-0-0"})", Reply::Kind::Ok, nullptr},
  };
  for (const Case& c : cases) {
    const Reply r = call(table, c.name, c.args);
    EXPECT_EQ(r.kind, c.kind) << c.name << " " << c.args << " " << r.to_wire();
    if (c.message != nullptr && r.kind == Reply::Kind::Failed) {
      EXPECT_EQ(r.value.at("message"), c.message) << c.name;
    }
  }
  // Cancelling an unknown run succeeds and reports cancelled as false with no snapshot, so a page
  // may cancel a run that is already gone.
  EXPECT_EQ(call(table, "cancel_line_probe", R"({"runId":"line-probe-0-0"})").value,
            Json({{"run_id", "line-probe-0-0"}, {"cancelled", false}, {"snapshot", nullptr}}));
}

// With a null state the names stay in the standard table but have no handler. find() must still
// return an entry, since its result is dereferenced here.
TEST(LineCommands, StayUnavailableWithoutTheApplicationObject) {
  CommandTable table = CommandTable::standard();
  kovra_desktop::register_line_commands(table, nullptr);
  for (const char* name : {"start_line_probe", "get_line_probe", "cancel_line_probe"}) {
    EXPECT_FALSE(table.find(name)->handler) << name;
  }
}

}  // namespace
