/*
 * Follows a connect request from JSON text to its outcome: parsing the argument record, merging it
 * with saved settings into a configuration run, and condensing that run into the result written
 * back as JSON. The ConnectTest cases drive connect() against the fixture's app and look at
 * refusals, also confirming that no client configuration file appears. The ConnectRunTest cases
 * call connect_run_request() and connect_result() directly on hand-built values, so they need no
 * app.
 */
#include "app/configuration/agents/connect.h"

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "app/accounts/account_app.h"
#include "core/formats/json.h"

namespace kovra_app::agents {
namespace {

namespace json = kovra_core::json;
using kovra_agents_app_test::AgentsAppTest;
using kovra_core::ErrorCode;

Result<ConnectRequest> read(const std::string& text) {
  return json::read_text<ConnectRequest>(text);
}

TEST(ConnectRequestTest, TheArgumentRecord) {
  // A null model and members beyond those asserted below, such as "extra", must not make the parse
  // fail.
  auto full = read(R"({"agent":"claude","model":null,"full_access":true,"extra":1,)"
                   R"("claude_models":null,"skip_smoke":true})");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->agent, "claude");
  EXPECT_EQ(full->full_access, true);
  EXPECT_TRUE(full->skip_smoke);
  auto minimal = read(R"({"agent":"codex"})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->full_access, std::nullopt);
  EXPECT_FALSE(minimal->skip_smoke);
  // The record may also arrive as an array, read by position: the first three elements land in
  // agent, model and full_access.
  auto array = read(R"(["codex","gpt-5",false,null,false])");
  ASSERT_TRUE(array.ok()) << array.error().message();
  EXPECT_EQ(array->model, "gpt-5");
  EXPECT_EQ(array->full_access, false);
  // Each text breaks a different rule: no agent, a repeated key, null for skip_smoke, a number as
  // agent, a string as full_access. Note that skip_smoke may be left out, as in the minimal record
  // above, but may not be null.
  for (const char* bad : {R"({"model":"x"})", R"({"agent":"codex","agent":"claude"})",
                          R"({"agent":"codex","skip_smoke":null})", R"({"agent":1})",
                          R"({"agent":"codex","full_access":"yes"})"}) {
    EXPECT_FALSE(read(bad).ok()) << bad;
  }
}

TEST(ConnectResultTest, EveryMemberIsWrittenInOrder) {
  ConnectResult r;
  r.notes = {std::string(kBackupNote)};
  // The whole text is compared, so renaming or reordering a member fails here. An unset report
  // must appear as null instead of being dropped.
  EXPECT_EQ(json::write(r).dump(),
            R"({"diff_before":"","diff_after":"","notes":["已保存本次操作备份；配置在新会话中生效"],)"
            R"("smoke_ok":false,"diagnostics_report":null,"recommended_retry_applied":false})");
}

using ConnectTest = AgentsAppTest;

TEST_F(ConnectTest, WithoutAnAccountNothingIsWritten) {
  // The account is handed over as a callback that yields the secret. This one fails with
  // AuthFailed, yet connect() answers with ApiKeyInvalid and its own message, so the callback's
  // error is not what the caller sees.
  const AccountContext account = account_context(*app_, [] {
    return Result<kovra_core::SecretString>(
        kovra_core::KovraError(ErrorCode::AuthFailed, "请先登录账户"));
  });
  ConnectRequest request;
  request.agent = "codex";
  auto r = connect(*app_, account, request);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::ApiKeyInvalid);
  EXPECT_EQ(r.error().message(), "尚未选择或导入密钥");
  EXPECT_FALSE(std::filesystem::exists(home() / ".codex" / "config.toml"));
}

TEST_F(ConnectTest, AClientUnderAConnectionModeIsRefusedAsByTheOtherDoors) {
  // With a key stored, the missing-key refusal of the previous test is ruled out as the reason for
  // the refusals below.
  ASSERT_TRUE(app_->store_cli_key("sk-default-key-0123456789").ok());
  const AccountContext account = account_context(*app_, [] {
    return Result<kovra_core::SecretString>(kovra_core::KovraError(ErrorCode::AuthFailed, "请先登录账户"));
  });
  for (const char* tool : {"codex", "claude"}) {
    ASSERT_TRUE(app_->update_settings([&](kovra_core::settings::Settings& s) {
      s.connection_modes[tool].mode = "direct";
    }));
    ConnectRequest request;
    request.agent = tool;
    request.skip_smoke = true;
    auto r = connect(*app_, account, request);
    ASSERT_FALSE(r.ok()) << tool;
    EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous) << tool;
    EXPECT_EQ(r.error().message(),
              "此客户端正在由接入模式管理，请先在接入配置中恢复原始配置，再执行此操作。")
        << tool;
  }
  EXPECT_FALSE(std::filesystem::exists(home() / ".codex" / "config.toml"));
  EXPECT_FALSE(std::filesystem::exists(home() / ".claude" / "settings.json"));
}

}  // namespace
}  // namespace kovra_app::agents

namespace kovra_app::agents {
namespace {

namespace cfg = kovra_app::configuration;

TEST(ConnectRunTest, FullAccessComesFromTheRequestElseTheToolsSavedState) {
  kovra_core::settings::Settings s = kovra_core::settings::Settings::defaults();
  s.selection_model = "gpt-5";
  s.pinned_line = "backup";
  s.agents["claude_code"].full_access = true;
  kovra_core::settings::CredentialRef ref;
  ref.source = "external";
  struct Case {
    std::string agent;
    std::optional<bool> full_access;
    bool want;
  };
  // A value in the request wins in both directions: claude with false stays false although true is
  // saved, and codex with true needs no saved state. Only nullopt falls back to the settings.
  const Case cases[] = {
      {"claude", std::nullopt, true},  // read under "claude_code"
      {"codex", std::nullopt, false},  // no saved state
      {"claude", false, false},
      {"codex", true, true},
  };
  for (const Case& c : cases) {
    ConnectRequest request;
    request.agent = c.agent;
    request.full_access = c.full_access;
    request.model = "m";
    const cfg::ConfigRunRequest run = connect_run_request(s, ref, request);
    EXPECT_EQ(run.full_access, c.want) << c.agent;
    EXPECT_EQ(run.target_tools, std::vector<std::string>{c.agent});
    // The saved selection and the requested model travel separately: "gpt-5" from the settings
    // becomes preferred_model, while "m" from the request becomes model.
    EXPECT_EQ(run.preferred_model, "gpt-5");
    EXPECT_EQ(run.relay_line_id, "backup");
    EXPECT_EQ(run.model, "m");
    EXPECT_EQ(run.credential_ref, ref);
    EXPECT_FALSE(run.codex_cli_only);
    EXPECT_FALSE(run.make_default);
    EXPECT_EQ(run.expected_binding, std::nullopt);
  }
}

TEST(ConnectRunTest, TheRunResultCondensed) {
  cfg::ConfigRunResult run;
  // A run without targets is an error, not an empty success.
  EXPECT_EQ(connect_result(run).error().message(), "配置结果缺失");

  cfg::ConfigTargetResult target;
  target.agent = "claude";
  target.status = "failed";
  run.result.targets = {target};
  auto incomplete = connect_result(run);
  EXPECT_EQ(incomplete.error().code(), ErrorCode::ApiError);
  EXPECT_EQ(incomplete.error().message(), "配置未完成");
  // Once the target carries an error of its own, its message replaces the general one.
  run.result.targets[0].error = kovra_core::KovraError(ErrorCode::Io, "disk");
  EXPECT_EQ(connect_result(run).error().message(), "disk");

  // The "disk" error set above is still in the target, so the success below shows that the status
  // decides and a leftover error does not.
  run.result.targets[0].status = "success";
  run.result.targets[0].verified = true;
  run.result.targets[0].diagnostics_report = "report";
  // Two changed files in one target: their old texts "a0" and "b0" are joined by a newline into
  // diff_before, and their new texts likewise into diff_after. The differing last flag drops
  // neither of them.
  run.preview.targets = {{"claude", {{"a", "a0", "a1", false}, {"b", "b0", "b1", true}}}};
  auto ok = connect_result(run);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->diff_before, "a0\nb0");
  EXPECT_EQ(ok->diff_after, "a1\nb1");
  EXPECT_EQ(ok->notes, std::vector<std::string>{std::string(kRestartNote)});
  EXPECT_TRUE(ok->smoke_ok);
  EXPECT_EQ(ok->diagnostics_report, "report");
  EXPECT_FALSE(ok->recommended_retry_applied);
  // With a backup id the backup note takes the place of the restart note; the two are not listed
  // together.
  run.result.targets[0].backup_id = "op/claude";
  EXPECT_EQ(connect_result(run)->notes, std::vector<std::string>{std::string(kBackupNote)});
}

}  // namespace
}  // namespace kovra_app::agents
