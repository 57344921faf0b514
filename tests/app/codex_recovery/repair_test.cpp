// The recovery centre's one-click repair: a stale view is refused before
// anything is written, the history is repaired with a backup through the
// chat-repair engine, and what stopped the repair is a finding of the
// fresh view rather than a failure.
#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "centre_fixture.h"

namespace {

using centre_fixture::Centre;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;
namespace recovery = kovra_app::codex_recovery;
namespace cr = kovra_migrate::chat_repair;
namespace fs = std::filesystem;

// The expected text of the change line, compared as a whole string. The order of its two slots
// matters: files come first, then records.
constexpr const char* kRepairLine = "已备份并修复 {} 个文件中的 {} 条已确认通知；保留历史序号与未压缩字节偏移。";

// Each replace searches from the start of the text, so the second one finds the second slot
// because the first is already filled: repair_line(2, 1) puts 2 in the leading slot, then 1 in the
// one that is left. With fewer than two slots in the text, find would return npos and replace
// would throw std::out_of_range.
std::string repair_line(int files, int records) {
  std::string s = kRepairLine;
  s.replace(s.find("{}"), 2, std::to_string(files));
  s.replace(s.find("{}"), 2, std::to_string(records));
  return s;
}

// Keeps the order of rels, so two snapshots are equal just when the same files hold the same
// bytes. The paths are relative to the Codex home.
std::vector<std::string> contents(const Centre& c, const std::vector<std::string>& rels) {
  std::vector<std::string> out;
  for (const auto& rel : rels) out.push_back(kovra_test::read_file(c.home() / rel));
  return out;
}

// Runs a scan and returns the token that ties a later run() to what the scan saw. A failed scan is
// recorded with EXPECT, because ASSERT cannot be used in a function that returns a value; the
// caller then gets an empty token, which run() refuses.
std::string token(Centre& c, const recovery::Deps& deps) {
  auto view = recovery::scan(c.app(), deps);
  EXPECT_TRUE(view.ok()) << view.error().to_string();
  return view.ok() ? view->scan_token : std::string();
}

TEST(RecoveryRepair, RepairThenRestoreLeavesSessionsAndDatabasesAsTheyWere) {
  Centre c;
  const auto rels = c.repairable(2);
  const auto before = contents(c, rels);
  // The databases are compared by dump and not by raw bytes: a change that is undone can leave an
  // SQLite file laid out differently with the same content.
  const std::string state_before = kovra_migrate_test::dump(c.home() / "state_5.sqlite");
  const std::string index_before = kovra_migrate_test::dump(c.home() / "thread_history_1.sqlite");

  // The scan inside token() finishes before run() starts, and nothing touches the home in between,
  // so the token still matches.
  auto repaired = recovery::run(c.app(), token(c, c.deps()), c.deps());
  ASSERT_TRUE(repaired.ok()) << repaired.error().to_string();
  // Two files with one notification each, so both numbers are 2.
  EXPECT_EQ(repaired->changes, std::vector<std::string>{repair_line(2, 2)});
  EXPECT_TRUE(repaired->restart_required);
  EXPECT_EQ(repaired->status, "configuration_saved");
  EXPECT_FALSE(repaired->can_repair);
  // The report is JSON text with its own copy of the status, which has to agree with the field of
  // the view.
  EXPECT_EQ(Json::parse(repaired->report)["status"], "configuration_saved");
  EXPECT_NE(contents(c, rels), before);
  // One run makes one backup for both files, so a single restore has to bring both back.
  ASSERT_EQ(repaired->backups.size(), 1u);
  const recovery::Backup backup = repaired->backups[0];
  // The prefix is part of the identifier: restore() reads it to choose the history engine, so the
  // id is passed on below as it is.
  EXPECT_TRUE(backup.id.starts_with("history:"));
  EXPECT_EQ(backup.status, "repaired");
  EXPECT_TRUE(backup.restorable);
  EXPECT_TRUE(fs::is_regular_file(backup.path / "manifest.json"));

  auto restored = recovery::restore(c.app(), backup.id, c.deps());
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(restored->status, "restored");
  EXPECT_EQ(restored->changes,
            std::vector<std::string>{"已恢复所选备份。还原不代表故障消失，请重开 Codex 并查看最新检测结果。"});
  EXPECT_TRUE(restored->restart_required);
  EXPECT_EQ(Json::parse(restored->report)["status"], "restored");
  EXPECT_EQ(contents(c, rels), before);
  // Integrity is checked apart from the dumps, because equal content alone would not show a
  // damaged file structure.
  for (const char* db : {"state_5.sqlite", "thread_history_1.sqlite"}) {
    EXPECT_EQ(kovra_migrate_test::integrity(c.home() / db), "ok") << db;
  }
  EXPECT_EQ(kovra_migrate_test::dump(c.home() / "state_5.sqlite"), state_before);
  EXPECT_EQ(kovra_migrate_test::dump(c.home() / "thread_history_1.sqlite"), index_before);
  // The restored home offers the repair again; the backup is spent.
  EXPECT_TRUE(restored->can_repair);
  EXPECT_FALSE(restored->backups[0].restorable);

  // A second restore of the same backup changes nothing and asks no restart.
  auto again = recovery::restore(c.app(), backup.id, c.deps());
  // The repeat counts as a success with the same status as the first restore; restart_required is
  // what tells the two apart.
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->status, "restored");
  EXPECT_FALSE(again->restart_required);
  EXPECT_EQ(contents(c, rels), before);
}

TEST(RecoveryRepair, AStaleViewIsRefusedBeforeAnyBackup) {
  Centre c;
  const auto rels = c.repairable(1);
  // Taken before the new chat is written, which is what makes it stale.
  const std::string old = token(c, c.deps());
  // Codex wrote another chat after the check.
  c.codex().session(kovra_migrate_test::uuid(7),
                    {chat_fixture::meta(kovra_migrate_test::uuid(7)), chat_fixture::user("new")});
  const auto before = contents(c, rels);
  // An outdated token, no token and a cut-off token must get the same error, so a missing or
  // partial token is not taken as consent to repair. The id is compared before the engine runs, as
  // the missing backup folder below shows.
  for (const std::string& given : {old, std::string(), old.substr(0, 63)}) {
    auto refused = recovery::run(c.app(), given, c.deps());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::ConfigAmbiguous);
    EXPECT_EQ(refused.error().message(), "检测后目录、配置或历史发生变化，请重新检测后再修复。");
  }
  // A changed connection snapshot is refused the same way.
  const std::string fresh = token(c, c.deps());
  // The fresh token already covers the new chat, so the changed snapshot is the one thing left
  // that can make it stale.
  c.diagnose(centre_fixture::verified("snapshot-2"));
  EXPECT_FALSE(recovery::run(c.app(), fresh, c.deps()).ok());
  EXPECT_FALSE(fs::exists(c.home() / "chat_diagnostic_backups"));
  EXPECT_EQ(contents(c, rels), before);
  // A refusal has to give the configuration lock back, or the next operation that needs it would
  // be blocked.
  EXPECT_TRUE(c.app().config_lock.try_lock().has_value());
}

TEST(RecoveryRepair, RunningCodexLeavesTheHistoryAlone) {
  Centre c;
  const auto rels = c.repairable(1);
  const auto before = contents(c, rels);
  // Set before the token is taken, so the check and the repair see the same running process and
  // the run gets past the token comparison.
  c.processes.table = {{31, "codex"}};
  auto view = recovery::run(c.app(), token(c, c.deps()), c.deps());
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  EXPECT_EQ(view->status, "needs_attention");
  ASSERT_FALSE(view->findings.empty());
  // The whole finding is compared, text included, and it has to be the last one: the repair adds
  // its result after those of the check.
  EXPECT_EQ(view->findings.back(),
            recovery::finding("runtime", "HISTORY_WAITING_EXIT",
                              "历史尚未修改。请保存工作并完全退出 Codex，再点击一键修复。", false));
  // The second check's own findings come first.
  EXPECT_EQ(view->findings[view->findings.size() - 2].code, "CODEX_RUNNING");
  EXPECT_TRUE(view->changes.empty());
  EXPECT_EQ(contents(c, rels), before);
  EXPECT_FALSE(fs::exists(c.home() / "chat_diagnostic_backups"));
  EXPECT_EQ(Json::parse(view->report)["findings"].back()["code"], "HISTORY_WAITING_EXIT");
}

// What stops the history repair after the token matched: a finding, the
// history untouched, the command itself successful.
TEST(RecoveryRepair, ProblemsBecomeFindings) {
  // Each tweak changes one dependency of an otherwise working centre. The second argument is a
  // folder that exists but is not the Codex home.
  struct Case {
    const char* what;
    std::function<void(recovery::Deps&, const fs::path& elsewhere)> tweak;
    recovery::Finding expected;
  };
  // Three of the four cases end in this general finding. The engine's own error code and text do
  // not replace it, and neither does the text of an exception.
  const recovery::Finding incomplete = recovery::finding(
      "history", "HISTORY_REPAIR_INCOMPLETE", "历史修复未完成，请重新检测；未完成操作的备份保留在下方。", false);
  const Case cases[] = {
      {"home moved before the history repair",
       [](recovery::Deps& d, const fs::path& elsewhere) {
         // The counter is shared because copying a std::function copies its captures. Lookups 1
         // and 2 give the real home and lookup 3 the other folder, so the move shows up after the
         // checks that would refuse the whole command.
         auto calls = std::make_shared<int>(0);
         auto real = d.discover_home;
         d.discover_home = [calls, real, elsewhere]() -> Result<fs::path> {
           if (++*calls <= 2) return real();
           return elsewhere;
         };
       },
       recovery::finding("configuration", "CODEX_HOME_CHANGED", "Codex 目录指向已改变，历史未修改，请重新检测。",
                         false)},
      {"home moved under the engine",
       [](recovery::Deps& d, const fs::path&) {
         // discover_home keeps giving the right folder here; it is the separate check of the
         // current home that fails.
         d.require_current_home = [](const fs::path&) -> Result<void> {
           return KovraError(ErrorCode::ConfigAmbiguous, "CODEX_HOME 指向已改变，请重新检测；未覆盖另一目录的数据。");
         };
       },
       incomplete},
      {"engine refuses",
       [](recovery::Deps& d, const fs::path&) {
         d.history_repair = [](const fs::path&, std::string_view, std::string_view,
                               const cr::HomeCheck&) -> Result<cr::ChatRepairResult> {
           return KovraError(ErrorCode::Io, "disk");
         };
       },
       incomplete},
      {"engine task ends without an answer",
       [](recovery::Deps& d, const fs::path&) {
         d.history_repair = [](const fs::path&, std::string_view, std::string_view,
                               const cr::HomeCheck&) -> Result<cr::ChatRepairResult> {
           // The exception must not leave run(); it has to end in the same finding as an ordinary
           // error.
           throw std::runtime_error("fault");
         };
       },
       incomplete},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Centre c;
    kovra_test::TempDir elsewhere;
    const auto rels = c.repairable(1);
    const auto before = contents(c, rels);
    // Taken with untouched dependencies before the tweak, so the lookup counter counts just the
    // calls that run() makes.
    const std::string t = token(c, c.deps());
    auto deps = c.deps();
    k.tweak(deps, elsewhere.path());
    auto view = recovery::run(c.app(), t, deps);
    ASSERT_TRUE(view.ok()) << view.error().to_string();
    ASSERT_FALSE(view->findings.empty());
    EXPECT_EQ(view->findings.back(), k.expected);
    EXPECT_EQ(view->status, "needs_attention");
    EXPECT_TRUE(view->changes.empty());
    EXPECT_FALSE(view->restart_required);
    EXPECT_EQ(contents(c, rels), before);
  }
}

TEST(RecoveryRepair, AHomeThatMovesBeforeAnyChangeIsRefused) {
  Centre c;
  c.repairable(1);
  const std::string t = token(c, c.deps());
  kovra_test::TempDir elsewhere;
  auto deps = c.deps();
  auto calls = std::make_shared<int>(0);
  auto real = deps.discover_home;
  // One lookup earlier than in the case above: the second already gives the other folder. At that
  // point the whole command fails with an error instead of returning a view with a finding.
  deps.discover_home = [calls, real, to = elsewhere.path()]() -> Result<fs::path> {
    if (++*calls == 1) return real();
    return to;
  };
  auto moved = recovery::run(c.app(), t, deps);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().code(), ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(moved.error().message(), "Codex 目录指向已改变，请重新检测。");

  *calls = 0;
  // This lambda shares the counter that was just set back to zero, so again the second lookup is
  // the one that differs. Now it fails, and its own error reaches the caller unchanged.
  deps.discover_home = [calls, real]() -> Result<fs::path> {
    if (++*calls == 1) return real();
    return KovraError(ErrorCode::Io, "gone");
  };
  auto gone = recovery::run(c.app(), t, deps);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "gone");
  // Holds for both attempts above, since they ran against the same home.
  EXPECT_FALSE(fs::exists(c.home() / "chat_diagnostic_backups"));
}

TEST(RecoveryRepair, NothingOrNothingDone) {
  Centre c;
  // Nothing repairable: the engine is not called and the status is the
  // second check's own.
  auto deps = c.deps();
  deps.history_repair = [](const fs::path&, std::string_view, std::string_view,
                           const cr::HomeCheck&) -> Result<cr::ChatRepairResult> {
    ADD_FAILURE() << "no repair was offered";
    return cr::ChatRepairResult{};
  };
  auto plain = recovery::run(c.app(), token(c, deps), deps);
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  EXPECT_TRUE(plain->changes.empty());
  EXPECT_EQ(plain->status, "verified");

  // An "unchanged" answer still reports its line with two zeros.
  c.repairable(1);
  deps.history_repair = [](const fs::path&, std::string_view, std::string_view,
                           const cr::HomeCheck&) -> Result<cr::ChatRepairResult> {
    return cr::ChatRepairResult{"unchanged", 0, 0, 0, std::nullopt, false};
  };
  // A new token is needed, because adding the repairable chat changed the history since the last
  // one.
  auto unchanged = recovery::run(c.app(), token(c, deps), deps);
  ASSERT_TRUE(unchanged.ok()) << unchanged.error().to_string();
  EXPECT_EQ(unchanged->changes, std::vector<std::string>{repair_line(0, 0)});
  EXPECT_FALSE(unchanged->restart_required);
  EXPECT_EQ(unchanged->status, "diagnosed");
}

}  // namespace
