// The recovery centre's restore dispatch and its safe reopen, and that
// nothing of Codex's connection or trust is ever written.
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "centre_fixture.h"

namespace {

using centre_fixture::Centre;
using kovra_agents::codex_recovery::LaunchOutcome;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;
namespace recovery = kovra_app::codex_recovery;
namespace cr = kovra_migrate::chat_repair;
namespace fs = std::filesystem;

// Two refusals from two steps: this one when the prefix names no known kind of backup, the next
// when the prefix is "tls:" but the rest is malformed.
constexpr const char* kInvalidId = "备份编号无效。";
constexpr const char* kInvalidCa = "无效的 CA 备份标识。";

TEST(RecoveryRestore, DispatchOnTheIdentifier) {
  struct Case {
    std::string id;
    // Where the identifier went: "ca:<id>", "history:<id>", or the refusal.
    std::string reached;
    // nullopt means that the restore succeeds. A code can come from the dispatch itself or from
    // the engine that was reached.
    std::optional<ErrorCode> code;
  };
  // The prefix needs its colon and is case-sensitive, so "tls" and "TLS:ca-1" are unknown kinds.
  // After "tls:" the rest has to begin with "ca-"; a slash, dot, underscore or non-ASCII letter is
  // refused, while a bare "ca-" passes. What follows "history:" goes to the engine unchecked, even
  // when it is empty.
  const Case cases[] = {
      {"x", kInvalidId, ErrorCode::ConfigRestoreFailed},
      {"", kInvalidId, ErrorCode::ConfigRestoreFailed},
      {"tls", kInvalidId, ErrorCode::ConfigRestoreFailed},
      {"history", kInvalidId, ErrorCode::ConfigRestoreFailed},
      {"TLS:ca-1", kInvalidId, ErrorCode::ConfigRestoreFailed},
      {"ca-1", kInvalidId, ErrorCode::ConfigRestoreFailed},
      {"tls:ca-a/b", kInvalidCa, ErrorCode::ConfigAmbiguous},
      {"tls:ca-a.b", kInvalidCa, ErrorCode::ConfigAmbiguous},
      {"tls:ca-a_b", kInvalidCa, ErrorCode::ConfigAmbiguous},
      {"tls:ca-é", kInvalidCa, ErrorCode::ConfigAmbiguous},
      {"tls:ca", kInvalidCa, ErrorCode::ConfigAmbiguous},
      {"tls:x", kInvalidCa, ErrorCode::ConfigAmbiguous},
      {"tls:", kInvalidCa, ErrorCode::ConfigAmbiguous},
      {"tls:ca-", "ca:ca-", std::nullopt},
      {"tls:ca-2025-03-01-AbZ9", "ca:ca-2025-03-01-AbZ9", std::nullopt},
      {"history:", "history:", ErrorCode::ConfigAmbiguous},
      {"history:1700000000000-1-1", "history:1700000000000-1-1", ErrorCode::Io},
  };
  Centre c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    // A new list for each case, shared with the two callbacks, so calls from an earlier case
    // cannot count.
    auto reached = std::make_shared<std::vector<std::string>>();
    auto deps = c.deps();
    deps.restore_ca = [reached](const fs::path&, std::string_view id) -> Result<void> {
      // The identifier arrives here without its "tls:" prefix, so the entry for "tls:ca-" reads
      // "ca:ca-".
      reached->push_back("ca:" + std::string(id));
      return kovra_core::ok();
    };
    // The real function is copied out before the member is replaced; calling it through deps would
    // make the wrapper call itself.
    auto real = deps.history_restore;
    deps.history_restore = [reached, real](const fs::path& home, std::string_view site, std::string_view id,
                                           const cr::HomeCheck& check) {
      reached->push_back("history:" + std::string(id));
      return real(home, site, id, check);
    };
    auto r = recovery::restore(c.app(), k.id, deps);
    if (k.code) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), *k.code);
      // The message is compared just when no callback ran, because then the expected value holds
      // the refusal text instead of a route.
      if (reached->empty()) {
        EXPECT_EQ(r.error().message(), k.reached);
      }
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->status, "restored");
    }
    if (reached->empty()) {
      EXPECT_TRUE(k.reached == kInvalidId || k.reached == kInvalidCa) << "nothing was reached";
    } else {
      // Comparing the whole list also shows that exactly one callback ran, and ran once.
      EXPECT_EQ(*reached, std::vector<std::string>{k.reached});
    }
  }
  // The engine's own refusals pass unchanged.
  auto empty = recovery::restore(c.app(), "history:", c.deps());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "聊天修复备份编号无效。");
}

TEST(RecoveryRestore, CaBackupOutcomes) {
  Centre c;
  auto deps = c.deps();
  // A backup already marked restored: nothing changes, the fresh view says
  // "restored" and asks for no restart of its own.
  deps.restore_ca = [](const fs::path&, std::string_view) -> Result<void> { return kovra_core::ok(); };
  // The CA callback does no work, so this pins what the centre adds by itself: the status and the
  // change line, but no restart.
  auto done = recovery::restore(c.app(), "tls:ca-1", deps);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(done->status, "restored");
  EXPECT_FALSE(done->restart_required);
  EXPECT_EQ(done->changes,
            std::vector<std::string>{"已恢复所选备份。还原不代表故障消失，请重开 Codex 并查看最新检测结果。"});
  const Json report = Json::parse(done->report);
  EXPECT_EQ(report["status"], "restored");
  // The status comes from the restore while the findings come from the new check, so "restored"
  // stands beside a "verified" finding.
  EXPECT_EQ(report["findings"][0]["code"], "verified");

  deps.restore_ca = [](const fs::path&, std::string_view) -> Result<void> {
    return KovraError(ErrorCode::ConfigAmbiguous, "另一个证书操作正在运行。");
  };
  // An error returned by the CA store is passed to the caller as it is.
  auto busy = recovery::restore(c.app(), "tls:ca-1", deps);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "另一个证书操作正在运行。");

  deps.history_restore = [](const fs::path&, std::string_view, std::string_view,
                            const cr::HomeCheck&) -> Result<cr::ChatRepairResult> {
    // Unlike in a repair, where an exception becomes a finding, here it turns into an Internal
    // error with a fixed text that points to the backup's status.
    throw std::runtime_error("fault");
  };
  auto unfinished = recovery::restore(c.app(), "history:1-1-1", deps);
  ASSERT_FALSE(unfinished.ok());
  EXPECT_EQ(unfinished.error().code(), ErrorCode::Internal);
  EXPECT_EQ(unfinished.error().message(), "还原任务未完成，请查看备份状态。");
  // The lock must be free again even after the callback threw.
  EXPECT_TRUE(c.app().config_lock.try_lock().has_value());
}

TEST(RecoveryReopen, ProcessChecksAndLaunch) {
  struct Case {
    const char* what;
    std::vector<kovra_platform::ProcessName> table;
    // The outer optional tells "use the real launch" apart from a prepared Result, which may
    // itself hold an error.
    std::optional<Result<LaunchOutcome>> launch;  // nullopt: the real safe launch
    std::string status;                            // or the error's code
  };
  // "codex" gives the waiting answer, while the desktop app's name is refused with an error by the
  // launch. That name is matched without regard to case and with or without ".EXE", but as a
  // whole: "codex-app-helper" does not count as the app.
  const Case cases[] = {
      {"Codex open", {{5, "codex"}}, std::nullopt, "waiting_exit"},
      {"desktop app open", {{6, "CODEX-APP"}}, std::nullopt, "CODEX_RUNNING"},
      {"desktop app open elsewhere", {{7, "Codex-App.EXE"}}, std::nullopt, "CODEX_RUNNING"},
      {"nothing open", {{8, "bash"}, {9, "codex-app-helper"}}, std::nullopt, "not_applicable"},
      {"a desktop app started", {}, Result<LaunchOutcome>(LaunchOutcome::Launched), "launched"},
      {"launch fails", {},
       Result<LaunchOutcome>(KovraError(ErrorCode::CodexNotInstalled, "请先安装 Codex App")),
       "CODEX_NOT_INSTALLED"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Centre c;
    c.processes.table = k.table;
    auto deps = c.deps();
    // Both branches are converted to the same std::function type, because a capturing lambda and a
    // plain function have no common type for the conditional operator.
    deps.launch = k.launch ? std::function<Result<LaunchOutcome>()>([r = *k.launch] { return r; })
                           : std::function<Result<LaunchOutcome>()>(kovra_agents::codex_recovery::safe_launch);
    auto r = recovery::reopen(c.app(), deps);
    if (r.ok()) {
      EXPECT_EQ(r->status, k.status);
    } else {
      // Failures are compared by the wire name of their code, so one status column serves both
      // outcomes.
      EXPECT_EQ(kovra_core::error::wire_name(r.error().code()), k.status) << r.error().to_string();
    }
    if (k.status == "waiting_exit") {
      EXPECT_EQ(r->message, "请先保存工作并完全退出 Codex，再点击安全重开。不会强制结束正在工作的聊天。");
    } else if (k.status == "CODEX_RUNNING") {
      EXPECT_EQ(r.error().message(), "Codex 仍在运行。请保存工作并自行完全退出，再点击重新打开；不会强制结束聊天。");
    } else if (k.status == "not_applicable") {
      // Comparing the dumped text pins the field names and their order as well as the message.
      EXPECT_EQ(r->to_json().dump(),
                "{\"status\":\"not_applicable\",\"message\":\"此平台没有 Codex 桌面应用。请在终端重新运行 "
                "codex，继续原来的对话。\"}");
    } else if (k.status == "launched") {
      EXPECT_EQ(r->message, "已携带最新 CA 配置启动 Codex。请回到原对话继续使用；启动成功不等于旧对话已验证。");
    }
  }
}

// The whole centre with its real neighbours: the only file it may create
// is the CA store's operation lock (with the folders on its way).
TEST(RecoveryRestore, NothingButTheOperationLockIsWritten) {
  Centre c;
  // Unset for the length of the test, so a CA setting of the machine can neither steer the check
  // nor hide a change made by the centre.
  kovra_test::EnvGuard ca("CODEX_CA_CERTIFICATE", std::nullopt);
  kovra_test::EnvGuard ssl("SSL_CERT_FILE", std::nullopt);
  c.codex().session(kovra_migrate_test::uuid(1),
                    {chat_fixture::meta(kovra_migrate_test::uuid(1)), chat_fixture::user("hello")});
  const fs::path data = c.app().data_dir();
  // The snapshot maps each relative path to its bytes, with "<dir>" standing for a folder, so new
  // empty folders show up too.
  const auto data_before = centre_fixture::tree(data);
  const auto home_before = centre_fixture::tree(c.home());

  const recovery::Deps real;
  auto view = recovery::scan(c.app(), real);
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  // The chat holds nothing to repair, so the run succeeds without a history backup.
  ASSERT_TRUE(recovery::run(c.app(), view->scan_token, real).ok());
  // These identifiers are well formed and get past the dispatch, but no such backup exists.
  // Repeating the first one shows that a failed attempt leaves nothing behind that would make the
  // next succeed.
  for (const char* id : {"tls:ca-1", "tls:ca-missing", "tls:ca-1"}) {
    EXPECT_FALSE(recovery::restore(c.app(), id, real).ok()) << id;
  }
  EXPECT_TRUE(recovery::reopen(c.app(), real).ok());

  EXPECT_EQ(centre_fixture::tree(c.home()), home_before);
  const auto data_after = centre_fixture::tree(data);
  // A path that was there before must keep its bytes; a new one has to pass the rule below.
  for (const auto& [rel, bytes] : data_after) {
    const auto was = data_before.find(rel);
    if (was != data_before.end()) {
      EXPECT_EQ(was->second, bytes) << rel << " changed";
      continue;
    }
    // A new folder under "codex-recovery" passes, and so does an empty "operation.lock" there. A
    // lock file with content, or a file of another name, fails.
    const bool allowed = rel.starts_with("codex-recovery") &&
                         (bytes == "<dir>" || (fs::path(rel).filename() == "operation.lock" && bytes.empty()));
    EXPECT_TRUE(allowed) << rel << " was written";
  }
  // Still unset in this process, so the centre did not export a CA path while it scanned,
  // repaired, restored or reopened.
  EXPECT_EQ(std::getenv("CODEX_CA_CERTIFICATE"), nullptr);
  EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
}

}  // namespace
