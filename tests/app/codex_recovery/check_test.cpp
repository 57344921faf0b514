// The recovery centre's check: the view it builds from the history scan and
// the connection check, its status rules, token, backups and report.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "centre_fixture.h"
#include "core/digest.h"

namespace {

using centre_fixture::Centre;
using centre_fixture::outcome;
using centre_fixture::verified;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::json::Json;
namespace recovery = kovra_app::codex_recovery;
namespace fs = std::filesystem;

// Flattens the rows to "name=status" in view order, so one comparison covers names, statuses,
// order and count.
std::vector<std::string> rows(const recovery::CodexRecoveryView& v) {
  std::vector<std::string> out;
  for (const auto& r : v.verification) out.push_back(r.name + "=" + r.status);
  return out;
}

// Does the same for findings as "category:code". Messages are left out and are checked separately
// where they matter.
std::vector<std::string> codes(const recovery::CodexRecoveryView& v) {
  std::vector<std::string> out;
  for (const auto& f : v.findings) out.push_back(f.category + ":" + f.code);
  return out;
}

// The old-chat row is skipped even here, and the status is still "verified", so that row alone
// does not hold the status back.
TEST(RecoveryCheck, HealthyHomeIsVerified) {
  Centre c;
  c.codex().session(kovra_migrate_test::uuid(1),
                    {chat_fixture::meta(kovra_migrate_test::uuid(1)), chat_fixture::user("hello")});
  auto view = recovery::scan(c.app(), c.deps());
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  EXPECT_EQ(view->codex_home, c.home());
  EXPECT_EQ(view->provider_origin, "https://relay.test:8443");
  EXPECT_EQ(view->status, "verified");
  EXPECT_EQ(codes(*view), std::vector<std::string>{"tls:verified"});
  EXPECT_EQ(rows(*view), (std::vector<std::string>{"有效聊天历史=passed", "严格 TLS=passed", "WSS 握手=passed",
                                                   "旧对话续聊=skipped"}));
  EXPECT_EQ(view->verification[0].message, "已扫描 1 个历史文件；可修复 0 条，需人工确认 0 条。此项仅检查格式及引用。");
  EXPECT_EQ(view->verification[2].message, "仅验证升级握手，不发送生成请求或业务工具。");
  EXPECT_TRUE(view->changes.empty());
  EXPECT_TRUE(view->backups.empty());
  EXPECT_FALSE(view->can_repair);
  EXPECT_FALSE(view->restart_required);

  // The token is the digest of the four inputs the view was made from.
  auto history = kovra_migrate::chat_repair::scan(c.home(), c.site());
  ASSERT_TRUE(history.ok());
  // The order of the array is part of the token: home, site, history token, connection token.
  // Serialising them as JSON keeps the borders between the values, which plain concatenation would
  // lose.
  Json inputs = Json::array({c.home().string(), c.site(), history->scan_token, "snapshot-1"});
  EXPECT_EQ(view->scan_token, kovra_core::digest::sha256_hex(inputs.dump()));

  const Json page = view->to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : page.items()) keys.push_back(k);
  // Compares the keys as a sequence, so moving a field in the page fails the test just as removing
  // one does.
  EXPECT_EQ(keys, (std::vector<std::string>{"scan_token", "codex_home", "provider_origin", "status", "findings",
                                            "changes", "verification", "restart_required", "running_processes",
                                            "can_repair", "backups", "report"}));
  EXPECT_EQ(page["findings"][0].dump(),
            "{\"code\":\"verified\",\"message\":\"检测结果：verified\",\"repairable\":false,\"category\":\"tls\"}");
  // The expected text is parsed and dumped again with an indent of 2, so its layout here is free
  // while the report's own layout is still compared exactly. The report has codes, statuses and a
  // backup count, but not the home path, the provider's origin or the messages.
  EXPECT_EQ(view->report, Json::parse(R"({"feature":"codex_recovery","version":")" + kovra_app::state::app_version() +
                                      R"(","status":"verified","restart_required":false,
      "findings":[{"code":"verified","category":"tls","repairable":false}],
      "checks":[{"name":"有效聊天历史","status":"passed"},{"name":"严格 TLS","status":"passed"},
                {"name":"WSS 握手","status":"passed"},{"name":"旧对话续聊","status":"skipped"}],
      "backups":0,"conversation_generation_test":"not_run"})")
                              .dump(2));
  // The check is read-only and leaves the lock free.
  EXPECT_FALSE(fs::exists(c.home() / "chat_diagnostic_backups"));
  // Taking the lock here would fail if the scan had kept it after returning.
  EXPECT_TRUE(c.app().config_lock.try_lock().has_value());
}

// The connection check's outcomes as the view shows them.
TEST(RecoveryCheck, ConnectionOutcomes) {
  struct Case {
    const char* what;
    kovra_core::Result<kovra_agents::codex_recovery::TlsRecoveryView> answer;
    std::vector<std::string> findings;
    std::vector<std::string> rows;
    const char* status;
    const char* origin;
  };
  const std::vector<std::string> none;
  // A check that answers gives both a TLS and a WSS row. With an error it depends on the reason:
  // "official_endpoint_unavailable" means there was nothing to test, so both rows are skipped and
  // the status is "diagnosed". The other two errors give a failed TLS row, no WSS row and
  // "needs_attention". In the "private root" case TLS fails and WSS is skipped, and the failure
  // decides the status.
  Case cases[] = {
      {"upgrade refused", outcome("valid", "valid", "http_404"), {"tls:valid"},
       {"有效聊天历史=passed", "严格 TLS=passed", "WSS 握手=failed", "旧对话续聊=skipped"}, "needs_attention",
       "https://relay.test:8443"},
      {"private root", outcome("unknown_issuer", "unknown_issuer", "not_checked"), {"tls:unknown_issuer"},
       {"有效聊天历史=passed", "严格 TLS=failed", "WSS 握手=skipped", "旧对话续聊=skipped"}, "needs_attention",
       "https://relay.test:8443"},
      {"official login",
       KovraError(ErrorCode::ConfigAmbiguous, "默认官方配置没有显式 API 地址，网络检查跳过。")
           .with("reason", "official_endpoint_unavailable"),
       {"configuration:OFFICIAL_ENDPOINT_UNAVAILABLE"},
       {"有效聊天历史=passed", "严格 TLS=skipped", "WSS 握手=skipped", "旧对话续聊=skipped"}, "diagnosed", ""},
      {"other reason", KovraError(ErrorCode::ConfigAmbiguous, "x").with("reason", "something_else"),
       {"configuration:ConfigAmbiguous"}, {"有效聊天历史=passed", "严格 TLS=failed", "旧对话续聊=skipped"},
       "needs_attention", ""},
      {"io", KovraError(ErrorCode::Io, "read failed"), {"configuration:Io"},
       {"有效聊天历史=passed", "严格 TLS=failed", "旧对话续聊=skipped"}, "needs_attention", ""},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A new Centre for each case, so no answer or history carries over from the one before.
    Centre c;
    c.diagnose(k.answer);
    auto view = recovery::scan(c.app(), c.deps());
    ASSERT_TRUE(view.ok()) << view.error().to_string();
    EXPECT_EQ(codes(*view), k.findings);
    EXPECT_EQ(rows(*view), k.rows);
    EXPECT_EQ(view->status, k.status);
    EXPECT_EQ(view->provider_origin, k.origin);
    if (!k.answer.ok()) {
      EXPECT_FALSE(view->findings[0].repairable);
      // A failed check enters the token as null.
      auto history = kovra_migrate::chat_repair::scan(c.home(), c.site());
      // Null keeps the failed check's place in the array, so the token still has four inputs and
      // the others do not shift.
      Json inputs = Json::array({c.home().string(), c.site(), history->scan_token, nullptr});
      EXPECT_EQ(view->scan_token, kovra_core::digest::sha256_hex(inputs.dump()));
    }
  }
}

TEST(RecoveryCheck, HistoryOutcomes) {
  Centre c;
  c.repairable(2);
  auto view = recovery::scan(c.app(), c.deps());
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  EXPECT_TRUE(view->can_repair);
  // Repairable records make the history row "skipped", neither passed nor failed. That leads to
  // "diagnosed", while a record that needs the user turns the row to "failed" further down.
  EXPECT_EQ(rows(*view)[0], "有效聊天历史=skipped");
  EXPECT_EQ(view->verification[0].message, "已扫描 2 个历史文件；可修复 2 条，需人工确认 0 条。此项仅检查格式及引用。");
  EXPECT_EQ(view->status, "diagnosed");
  // Two repairable chats and the connection check give at least three findings, with history first
  // and the connection last.
  ASSERT_GE(view->findings.size(), 3u);
  EXPECT_EQ(view->findings[0].category, "history");
  EXPECT_TRUE(view->findings[0].repairable);
  EXPECT_EQ(view->findings.back().code, "verified");

  // A chat the repair cannot settle needs the user.
  c.codex().session(kovra_migrate_test::uuid(9), {chat_fixture::meta(kovra_migrate_test::uuid(9)),
                                                  chat_fixture::output(std::nullopt, "shell"),
                                                  chat_fixture::event("error", "certificate")});
  auto unresolved = recovery::scan(c.app(), c.deps());
  ASSERT_TRUE(unresolved.ok());
  EXPECT_EQ(rows(*unresolved)[0], "有效聊天历史=failed");
  EXPECT_EQ(unresolved->status, "needs_attention");
  // The new session changes the history token, which in turn changes the view's token. One taken
  // before the chat appeared therefore no longer matches.
  EXPECT_NE(unresolved->scan_token, view->scan_token);

  // A failed scan is a finding named by its error code, the processes come
  // from the running-Codex list, and the token carries null.
  c.processes.table = {{77, "codex"}};
  // `deps()` builds a new object on each call, so replacing the history scan here does not affect
  // later calls.
  auto deps = c.deps();
  deps.history_scan = [](const fs::path&, std::string_view) -> kovra_core::Result<recovery::ChatRepairView> {
    return KovraError(ErrorCode::Io, "denied");
  };
  auto failed = recovery::scan(c.app(), deps);
  // A scan that returns an error does not fail the check: the connection half and the process list
  // are still reported. Only the history row and its finding show the failure.
  ASSERT_TRUE(failed.ok()) << failed.error().to_string();
  EXPECT_EQ(codes(*failed), (std::vector<std::string>{"history:Io", "tls:verified", "runtime:CODEX_RUNNING"}));
  EXPECT_EQ(failed->verification[0].message, "历史检测未完成，未修改聊天。");
  EXPECT_EQ(failed->running_processes, std::vector<std::string>{"codex (PID 77)"});
  EXPECT_EQ(failed->status, "needs_attention");
  Json inputs = Json::array({c.home().string(), c.site(), nullptr, "snapshot-1"});
  EXPECT_EQ(failed->scan_token, kovra_core::digest::sha256_hex(inputs.dump()));

  // A history task that ends without an answer fails the whole check.
  deps.history_scan = [](const fs::path&, std::string_view) -> kovra_core::Result<recovery::ChatRepairView> {
    // Throwing differs from returning an error. There is no Result to turn into a finding, so the
    // whole check ends with an Internal error.
    throw std::runtime_error("fault");
  };
  auto broken = recovery::scan(c.app(), deps);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code(), ErrorCode::Internal);
  EXPECT_EQ(broken.error().message(), "历史检查任务未完成。");
}

TEST(RecoveryCheck, RunningCodexIsAFindingOnly) {
  Centre c;
  // The table has PID 12 before PID 3 and the view lists them the other way round, so the view
  // does not simply keep the table's order.
  c.processes.table = {{12, "codex"}, {3, "Codex"}};
  auto view = recovery::scan(c.app(), c.deps());
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(codes(*view), (std::vector<std::string>{"tls:verified", "runtime:CODEX_RUNNING"}));
  EXPECT_EQ(view->findings[1].message, "Codex 正在运行。请保存工作并退出后再修复历史；助手不会强制终止聊天。");
  EXPECT_EQ(view->running_processes, (std::vector<std::string>{"Codex (PID 3)", "codex (PID 12)"}));
  // Running processes add a finding but no verification row, and no restart is pending, so the
  // status stays "verified".
  EXPECT_EQ(view->status, "verified");
}

TEST(RecoveryCheck, TokenFollowsEveryInput) {
  Centre c;
  c.repairable(1);
  auto first = recovery::scan(c.app(), c.deps());
  ASSERT_TRUE(first.ok());
  // Scanning again with nothing changed gives the same token, so neither the time nor a random
  // value goes into it.
  EXPECT_EQ(recovery::scan(c.app(), c.deps())->scan_token, first->scan_token);
  c.diagnose(verified("snapshot-2"));
  const std::string other_snapshot = recovery::scan(c.app(), c.deps())->scan_token;
  EXPECT_NE(other_snapshot, first->scan_token);
  // This session has just its meta record, with nothing to repair, and it still has to change the
  // token. From here on one input at a time differs from the previous scan, so each inequality
  // points to a single cause.
  c.codex().session(kovra_migrate_test::uuid(5), {chat_fixture::meta(kovra_migrate_test::uuid(5))});
  const std::string other_history = recovery::scan(c.app(), c.deps())->scan_token;
  EXPECT_NE(other_history, other_snapshot);
  EXPECT_NE(other_history, first->scan_token);
}

TEST(RecoveryCheck, BackupsNewestFirstHistoryBeforeCaOnTies) {
  Centre c;
  kovra_agents::codex_recovery::TlsRecoveryView d = verified();
  // `ca-1` has the same time as `h-1` in the history list below, which is what sets up the tie.
  d.backups = {{"ca-2", "2025-03-02T00:00:00Z", "restored", "/r/ca-2"},
               {"ca-1", "2025-03-01T00:00:00Z", "installed", "/r/ca-1"}};
  c.diagnose(d);
  auto deps = c.deps();
  deps.history_scan = [](const fs::path& home, std::string_view) -> kovra_core::Result<recovery::ChatRepairView> {
    recovery::ChatRepairView v;
    v.codex_home = home;
    v.scan_token = "h";
    // The four history states show which backups can be restored: "repaired", "rollback_required"
    // and "prepared" can, while "restored" cannot because it has already been put back.
    v.backups = {{"h-3", "2025-03-03T00:00:00Z", "repaired", 1},
                 {"h-1", "2025-03-01T00:00:00Z", "restored", 1},
                 {"h-0", "2025-02-01T00:00:00Z", "rollback_required", 1},
                 {"h-p", "2025-01-01T00:00:00Z", "prepared", 1}};
    return v;
  };
  auto view = recovery::scan(c.app(), deps);
  ASSERT_TRUE(view.ok());
  std::vector<std::string> order;
  for (const auto& b : view->backups) order.push_back(b.id + (b.restorable ? "+" : "-"));
  // Both lists are merged by time and not simply joined: h-3 (3 March), ca-2 (2 March), then h-1
  // and ca-1 (both 1 March, history first), then h-0 and h-p. The ids gain a prefix for their
  // source, which keeps the two kinds apart.
  EXPECT_EQ(order, (std::vector<std::string>{"history:h-3+", "tls:ca-2-", "history:h-1-", "tls:ca-1-",
                                             "history:h-0+", "history:h-p+"}));
  // A history backup comes without a path, so the view builds it from the home, the site and the
  // id. A connection backup keeps the path it came with.
  EXPECT_EQ(view->backups[0].path, c.home() / "chat_diagnostic_backups" / c.site() / "h-3");
  EXPECT_EQ(view->backups[1].path, fs::path("/r/ca-2"));
  EXPECT_EQ(Json::parse(view->report)["backups"], 6);
}

TEST(RecoveryCheck, HalvesRunSideBySide) {
  Centre c;
  // Each half waits for the other to have started: run one after the other,
  // they would give up waiting.
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  // Counts the caller in, wakes the other half and waits until both have arrived. Run in sequence,
  // the first half would give up after 20 seconds and return false, while the second would find
  // the count at 2 and return true. That is why both results are checked. The time limit turns a
  // sequential run into a failure instead of a hang.
  auto meet = [&] {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == 2; });
  };
  std::atomic<bool> history_met{false}, diagnosis_met{false};
  auto deps = c.deps();
  // The original function is copied out before it is replaced. Calling `deps.history_scan` from
  // inside the new one would call itself without end.
  auto real_scan = deps.history_scan;
  deps.history_scan = [&](const fs::path& home, std::string_view site) {
    history_met = meet();
    return real_scan(home, site);
  };
  auto real_diagnose = deps.diagnose;
  deps.diagnose = [&](const fs::path& home) {
    diagnosis_met = meet();
    return real_diagnose(home);
  };
  auto view = recovery::scan(c.app(), deps);
  ASSERT_TRUE(view.ok());
  EXPECT_TRUE(history_met);
  EXPECT_TRUE(diagnosis_met);
}

// The first part works through the flag: it is set before the lock is released, so a scan that
// waited reads true. The join stands outside the block because the scan cannot finish while this
// thread holds the lock.
TEST(RecoveryCheck, ScanWaitsForTheConfigurationLockAndFailsWithoutAHome) {
  Centre c;
  std::atomic<bool> released{false};
  std::atomic<bool> after_release{false};
  std::thread scanner;
  {
    auto held = c.app().config_lock.lock();
    scanner = std::thread([&] {
      auto view = recovery::scan(c.app(), c.deps());
      after_release = view.ok() && released.load();
    });
    released = true;
  }
  scanner.join();
  EXPECT_TRUE(after_release);

  auto deps = c.deps();
  // Replaces the discovery of the home with a failure. Without a home there is nothing to check,
  // so the scan passes the error on instead of making a view with a finding.
  deps.discover_home = []() -> kovra_core::Result<fs::path> {
    return KovraError(ErrorCode::ConfigAmbiguous, "无法定位有效的 CODEX_HOME 目录，请检查当前用户环境配置。");
  };
  auto none = recovery::scan(c.app(), deps);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "无法定位有效的 CODEX_HOME 目录，请检查当前用户环境配置。");
}

TEST(RecoveryCheck, AHomeThatIsNotUtf8FailsTheToken) {
  Centre c;
  auto deps = c.deps();
  // The stub answers without touching the disk, since the path used below is not a folder made by
  // the test.
  deps.history_scan = [](const fs::path& home, std::string_view) -> kovra_core::Result<recovery::ChatRepairView> {
    recovery::ChatRepairView v;
    v.codex_home = home;
    return v;
  };
  // The byte 0xFF never occurs in valid UTF-8, so this path cannot be written as JSON text for the
  // token. `inspect` takes the home as an argument, which lets the test skip discovery, and the
  // failure comes back as an error rather than an exception.
  auto r = recovery::inspect(fs::path("/tmp/codex-\xff"), c.site(), deps);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Internal);
}

// The overall status rules, first match wins.
TEST(RecoveryCheck, FinalStatusTable) {
  using recovery::check;
  using recovery::finding;
  const auto passed = check("严格 TLS", "passed", "");
  const auto skipped = check("WSS 握手", "skipped", "");
  const auto failed = check("严格 TLS", "failed", "");
  // Like `skipped` it has the status "skipped", and differs in its name. The last two cases below
  // depend on that name being left out of account.
  const auto old_chat = check("旧对话续聊", "skipped", "");
  struct Case {
    const char* what;
    std::vector<recovery::Finding> findings;
    std::vector<recovery::Verification> rows;
    // Five flags in a row are given by position in the table: restart required, repair possible,
    // Codex running, configuration changed, repair problems.
    bool restart, can_repair, running, changed, problems;
    const char* status;
  };
  // Several cases set more than one condition to fix the order of the rules. "failed row" also has
  // a restart, a possible repair and a change, yet gives "needs_attention", so trouble comes
  // before the rest. With a restart pending, "configuration_saved" needs both a change and a
  // closed Codex: an open Codex, or no change, gives "waiting_restart". Without a restart, a
  // possible repair or a skipped row other than the old chat gives "diagnosed", and what is left
  // is "verified", even with no rows.
  const Case cases[] = {
      {"current history error", {finding("history", "CURRENT_TLS_ERROR", "", false)}, {passed}, false, false, false,
       false, false, "needs_attention"},
      {"interrupted compaction", {finding("history", "COMPACTION_INTERRUPTED", "", false)}, {}, true, true, false,
       true, false, "needs_attention"},
      {"CURRENT_ outside history", {finding("tls", "CURRENT_X", "", false)}, {passed}, false, false, false, false,
       false, "verified"},
      {"bare prefix is not enough", {finding("history", "CURRENT", "", false)}, {passed}, false, false, false, false,
       false, "verified"},
      {"repair problems", {}, {passed}, false, false, false, false, true, "needs_attention"},
      {"failed row", {}, {passed, failed}, true, true, false, true, false, "needs_attention"},
      {"saved, Codex closed", {}, {passed}, true, false, false, true, false, "configuration_saved"},
      {"saved, Codex open", {}, {passed}, true, false, true, true, false, "waiting_restart"},
      {"plain check with restart", {}, {passed}, true, false, false, false, false, "waiting_restart"},
      {"repair offered", {}, {passed}, false, true, false, false, false, "diagnosed"},
      {"no rows", {}, {}, false, false, false, false, false, "verified"},
      {"old chat row skipped only", {}, {passed, old_chat}, false, false, false, false, false, "verified"},
      {"a skipped row", {}, {passed, skipped, old_chat}, false, false, false, false, false, "diagnosed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    recovery::CodexRecoveryView v;
    v.findings = k.findings;
    v.verification = k.rows;
    v.restart_required = k.restart;
    v.can_repair = k.can_repair;
    // One made-up entry is enough to stand for an open Codex in this table.
    if (k.running) v.running_processes = {"codex (PID 1)"};
    EXPECT_EQ(recovery::final_status(v, k.changed, k.problems), k.status);
  }
  // The match is exact and case-sensitive: "valid" passes but "Valid" fails. An empty or
  // unfamiliar state counts as failed, so a new state has to be added to the mapping before it can
  // pass or be skipped.
  const std::pair<const char*, const char*> states[] = {
      {"ok", "passed"},          {"valid", "passed"},          {"passed", "passed"},
      {"verified", "passed"},    {"skipped", "skipped"},       {"not_checked", "skipped"},
      {"not_configured", "skipped"}, {"", "failed"},           {"http_404", "failed"},
      {"Valid", "failed"},       {"connection_failed", "failed"},
  };
  for (const auto& [state, row] : states) EXPECT_EQ(recovery::verification_status(state), row) << state;
}

}  // namespace
