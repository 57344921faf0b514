// The recovery centre's page commands through the dispatcher over the real
// application object: arguments decoded, answers and error records.
#include "desktop/recovery_commands.h"

#include <gtest/gtest.h>

#include "desktop/dispatcher.h"
#include "desktop/real_app_state.h"
#include "platform/process_source.h"
#include "support/temp_dir.h"

namespace {

using kovra_desktop::Dispatcher;
using kovra_desktop::commands::CommandTable;
using kovra_desktop::commands::Json;
using kovra_desktop::commands::Reply;
namespace fs = std::filesystem;

// The name table alone drives these tests: executable() knows no path for any pid, so a process
// can only be recognised by its name.
class Processes final : public kovra_platform::ProcessSource {
 public:
  std::vector<kovra_platform::ProcessName> table;
  std::vector<kovra_platform::ProcessName> processes() override { return table; }
  std::optional<std::string> executable(pid_t) override { return std::nullopt; }
};

class RecoveryCommands : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so dir_ exists before the guards take paths
  // inside it, and the environment and process source are in place before the body creates the
  // application state. Moving dir_ below the guards would break this.
  RecoveryCommands()
      : data_("KOVRA_DATA_DIR", (dir_ / "data").string()),
        vault_("KOVRA_VAULT_FILE", (dir_ / "vault.json").string()),
        codex_("CODEX_HOME", (dir_ / "codex").string()),
        scoped_(processes_) {
    // The directory has to exist because fs::canonical in the test throws on a missing path. It is
    // left empty, so the scan finds no configuration.
    fs::create_directories(dir_ / "codex");
    auto state = kovra_desktop::RealAppState::create();
    EXPECT_TRUE(state.ok()) << state.error().to_string();
    table_ = CommandTable::standard();
    if (state.ok()) kovra_desktop::register_recovery_commands(table_, *state);
  }
  // The name must already be registered, because the lookup result is dereferenced directly.
  // Arguments default to an empty object, which is how the missing-key cases are produced.
  Reply run(std::string_view name, const Json& args = Json::object()) {
    return Dispatcher::run(*table_.find(name), args);
  }

  kovra_test::TempDir dir_;
  kovra_test::EnvGuard data_;
  kovra_test::EnvGuard vault_;
  kovra_test::EnvGuard codex_;
  Processes processes_;
  kovra_platform::ScopedProcessSource scoped_;
  CommandTable table_;
};

TEST_F(RecoveryCommands, FourDoors) {
  // A home without a configuration: the connection check is skipped.
  Reply scanned = run("codex_recovery_scan");
  ASSERT_EQ(scanned.kind, Reply::Kind::Ok) << scanned.value.dump();
  EXPECT_EQ(scanned.value["codex_home"], fs::canonical(dir_ / "codex").string());
  EXPECT_EQ(scanned.value["status"], "diagnosed");
  EXPECT_EQ(scanned.value["findings"][0]["code"], "OFFICIAL_ENDPOINT_UNAVAILABLE");
  const std::string token = scanned.value["scan_token"];

  Reply missing = run("codex_recovery_run");
  ASSERT_EQ(missing.kind, Reply::Kind::ArgumentError);
  EXPECT_EQ(missing.value, "invalid args `scanToken` for command `codex_recovery_run`: command codex_recovery_run "
                           "missing required key scanToken");
  Reply wrong_type = run("codex_recovery_run", Json{{"scanToken", 7}});
  ASSERT_EQ(wrong_type.kind, Reply::Kind::ArgumentError);
  // One extra character makes the token differ from the one the scan issued. The refused attempt
  // does not use up the real token: the next call still succeeds with it.
  Reply stale = run("codex_recovery_run", Json{{"scanToken", token + "0"}});
  ASSERT_EQ(stale.kind, Reply::Kind::Failed);
  EXPECT_EQ(stale.value, Json::parse(R"({"code":"CONFIG_AMBIGUOUS",
      "message":"检测后目录、配置或历史发生变化，请重新检测后再修复。"})"));
  Reply repaired = run("codex_recovery_run", Json{{"scanToken", token}});
  ASSERT_EQ(repaired.kind, Reply::Kind::Ok) << repaired.value.dump();
  EXPECT_EQ(repaired.value["changes"], Json::array());

  ASSERT_EQ(run("codex_recovery_restore").kind, Reply::Kind::ArgumentError);
  Reply unknown = run("codex_recovery_restore", Json{{"backupId", "x"}});
  ASSERT_EQ(unknown.kind, Reply::Kind::Failed);
  EXPECT_EQ(unknown.value, Json::parse(R"({"code":"CONFIG_RESTORE_FAILED","message":"备份编号无效。"})"));
  // An id that starts with tls:ca- is answered with its own message, where the plain x above gets
  // the general one.
  Reply bad_ca = run("codex_recovery_restore", Json{{"backupId", "tls:ca-a/b"}});
  ASSERT_EQ(bad_ca.kind, Reply::Kind::Failed);
  EXPECT_EQ(bad_ca.value["message"], "无效的 CA 备份标识。");

  Reply reopened = run("codex_recovery_reopen");
  ASSERT_EQ(reopened.kind, Reply::Kind::Ok) << reopened.value.dump();
  EXPECT_EQ(reopened.value, Json::parse(R"({"status":"not_applicable",
      "message":"此平台没有 Codex 桌面应用。请在终端重新运行 codex，继续原来的对话。"})"));
  // Processes are looked up again on each call, so replacing the table changes the next answer. A
  // process named codex yields a waiting status, while CODEX-APP below is a failure, and its
  // capitals show that the match ignores case.
  processes_.table = {{41, "codex"}};
  EXPECT_EQ(run("codex_recovery_reopen").value["status"], "waiting_exit");
  processes_.table = {{42, "CODEX-APP"}};
  Reply refused = run("codex_recovery_reopen");
  ASSERT_EQ(refused.kind, Reply::Kind::Failed);
  EXPECT_EQ(refused.value["code"], "CODEX_RUNNING");
}

}  // namespace
