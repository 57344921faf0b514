// The conversation transition on Codex homes with real session files and
// SQLite databases: the configuration written and the conversations moved,
// the lock and the snapshot checks, the configuration put back when the
// recovery fails or moves nothing (removed when there was none, left alone
// when edited since), Codex starting after the write, and a process killed
// right after the write leaving a home the next transition completes.
#include "app/configuration/migration/transition.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "agents/codex.h"
#include "agents/manifest.h"
#include "migrate/codex_home.h"
#include "app/configuration/migration/projects.h"
#include "app/configuration/recovery.h"
#include "migrate/lock.h"
#include "migrate/recover/intent.h"
#include "support/commit_points.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace migration = kovra_app::migration;
namespace recover = kovra_migrate::recover;
using kovra_core::ErrorCode;
using kovra_migrate_test::CodexHome;
using kovra_migrate_test::FakeProcessSource;
using kovra_migrate_test::meta_line;
using kovra_migrate_test::uuid;
using kovra_test::read_file;
using kovra_test::write_file;

constexpr const char* kIssuer = "https://platform.example";
// The user's configuration at the start of each test. It is compared byte for byte, so a rewrite
// that keeps the meaning but changes the text also fails.
constexpr const char* kBefore = "model = \"o3\"\nmodel_provider = \"openai\"\n";

// Builds a home with two conversations under openai, a site with a verified binding and a fake
// process table. The member order matters: the folders come before the environment guards that
// name them, and the vault is opened after KOVRA_VAULT_FILE points into dir_. Destruction runs the
// other way, so the guards end before the folders go.
class Transition : public ::testing::Test {
 protected:
  CodexHome home_;
  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", home_.path().string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard provider_{"CODEX_MODEL_PROVIDER", std::nullopt};
  // Stands in for the machine's process table, so a Codex really running here cannot change a
  // result. Tests set running_from against calls to choose the look at which Codex first appears.
  FakeProcessSource processes_;
  kovra_platform::ScopedProcessSource scoped_{processes_};
  kovra_core::site::SiteConfig site_;
  kovra_core::settings::Settings settings_ = kovra_core::settings::Settings::defaults();
  kovra_core::vault::Vault vault_ = kovra_core::vault::Vault::open();

  void SetUp() override {
    site_.issuer = kIssuer;
    site_.display_name = "Kovra";
    site_.codex_provider_id = "kovra";
    site_.lines = {{"main", "Main", "https://relay.example", 1, std::nullopt}};
    settings_.issuer = kIssuer;
    // The binding agrees with site_ on issuer, provider id and relay address, and its vault_handle
    // is the name under which the key is stored below.
    kovra_core::settings::AppliedBinding b;
    b.codex_provider_id = "kovra";
    b.credential_ref = {"user", kIssuer, "u1", 7, std::nullopt};
    b.vault_handle = "codex-binding-key";
    b.model = "gpt-relay";
    b.relay_base_url = "https://relay.example";
    b.verified_at = "2026-01-01T00:00:00Z";
    b.verification = "passed";
    settings_.agents["codex"].applied_binding = b;
    ASSERT_TRUE(vault_.set("codex-binding-key", "sk-site-key-0123456789").ok());
    home_.file("config.toml", kBefore);
    // Both conversations have a session file, but just the first gets an index row. That is why
    // the moves count two conversations while the query on threads gives a single provider.
    home_.session(uuid(1), {meta_line(uuid(1), "openai"), "{\"type\":\"response_item\"}\n"});
    home_.session(uuid(2), {meta_line(uuid(2), "openai")});
    home_.state_db();
    home_.sql("state_5.sqlite", "INSERT INTO threads VALUES ('" + uuid(1) + "','sessions/2025/03/01/" +
                                    kovra_migrate_test::rollout_name(uuid(1)) + "','openai',NULL,NULL,'local');");
  }

  // Takes a snapshot of the home as it is at the moment of the call, so a test that changes
  // config.toml or auth.json must decide whether to plan before or after. A failed plan is
  // reported with EXPECT because gtest's ASSERT macros need a function returning void.
  migration::Plan plan() {
    auto p = migration::plan_with(site_, settings_, vault_, false, false);
    EXPECT_TRUE(p.ok()) << p.error().to_string();
    return std::move(*p);
  }
  std::string config() const { return read_file(home_ / "config.toml"); }
  // Returns the whole text of conversation n's session file; callers search it for the
  // model_provider pair.
  std::string provider_of(int n) const {
    return read_file(home_ / ("sessions/2025/03/01/" + kovra_migrate_test::rollout_name(uuid(n))));
  }
};

// A recovery that moves nothing and reports what the test chose, which reaches the outcomes after
// the configuration write directly. The report is captured by value, so the caller's copy may
// change or go away.
migration::Recovery returning(recover::RecoverReport report) {
  return [report](const migration::Plan&) -> kovra_core::Result<recover::RecoverReport> { return report; };
}

TEST_F(Transition, WritesTheConfigAndMovesEveryConversation) {
  const migration::Plan p = plan();
  auto report = migration::execute(p);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->threads_recovered, 2u) << report->to_json().dump();
  EXPECT_EQ(report->issue_count, 0u);
  // The plan already holds the complete new file, and execute must write exactly that text.
  EXPECT_EQ(config(), p.planned_config);
  // The mask perms::all keeps the nine permission bits, so this demands mode 0600 exactly.
  EXPECT_EQ(fs::status(home_ / "config.toml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(provider_of(1).find("\"model_provider\":\"kovra\""), std::string::npos);
  EXPECT_EQ(home_.query("state_5.sqlite", "SELECT model_provider FROM threads"), "kovra");
  EXPECT_EQ(kovra_migrate_test::integrity(home_ / "state_5.sqlite"), "ok");
  // The lock file stays behind after a finished move; its presence alone does not mean that a
  // transition is running.
  EXPECT_TRUE(fs::is_regular_file(home_ / migration::kTransitionLockName));

  // A home with nothing to move keeps the new configuration too.
  CodexHome empty;
  // Points CODEX_HOME at the empty home for the rest of the test, so plan() and execute both work
  // there. That home has no config.toml yet, so the move creates one.
  kovra_test::EnvGuard other{"CODEX_HOME", empty.path().string()};
  const migration::Plan q = plan();
  auto nothing = migration::execute(q);
  ASSERT_TRUE(nothing.ok()) << nothing.error().to_string();
  EXPECT_EQ(nothing->issue_count, 0u);
  EXPECT_EQ(read_file(empty / "config.toml"), q.planned_config);
}

// The transition records no undo values of its own: the file from before it
// stays what "restore original" brings back, unless an earlier one is kept.
TEST_F(Transition, LeavesTheConfigFromBeforeAsTheWayBack) {
  ASSERT_TRUE(migration::execute(plan()).ok());
  // Without a real change here, the comparison at the end would hold even if nothing had been
  // restored.
  ASSERT_NE(config(), kBefore);
  auto m = kovra_agents::manifest::Manifest::load();
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(kovra_agents::codex::has_pinned_original(*m));
  // A second transition keeps the first one's copy.
  ASSERT_TRUE(migration::execute(plan()).ok());
  // Loaded again so that the restore works from what the second transition left on disk. That
  // transition started from the file the first one wrote, so if its copy had replaced the earlier
  // one, the restore would give back the relay configuration instead of kBefore.
  m = kovra_agents::manifest::Manifest::load();
  ASSERT_TRUE(kovra_agents::codex::restore_original(*m).ok());
  EXPECT_EQ(config(), kBefore);
}

TEST_F(Transition, RefusesBeforeWritingAnything) {
  // One plan serves the blocks below. Each block undoes its own change before it ends, so the next
  // refusal has a single cause.
  const migration::Plan p = plan();
  {  // another transition holds the lock
    // The lock is held by this variable until the block closes, so execute must meet it as taken.
    auto held = kovra_migrate::try_lock(home_ / migration::kTransitionLockName);
    ASSERT_TRUE(held.ok() && *held);
    auto r = migration::execute(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "另一个助手正在迁移 Codex 对话，请稍后重试。");
    EXPECT_EQ(config(), kBefore);
  }
  {  // config.toml edited since planning
    // Just a TOML comment is added and the settings mean the same, yet the move is refused: the
    // text is compared, not the parsed values.
    home_.file("config.toml", std::string(kBefore) + "# edit\n");
    auto r = migration::execute(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Codex 目录、配置或登录状态在检查期间发生变化，请重试。");
    home_.file("config.toml", kBefore);
  }
  {  // auth.json appeared since planning
    home_.file("auth.json", "{}");
    EXPECT_EQ(migration::execute(p).error().message(), "Codex 目录、配置或登录状态在检查期间发生变化，请重试。");
    fs::remove(home_ / "auth.json");
  }
  {  // Codex runs at the start
    // The next look at the process table, number calls + 1, is the first to find Codex running. It
    // must be reset afterwards, or later blocks would be refused for this reason instead of their
    // own.
    processes_.running_from = processes_.calls + 1;
    auto r = migration::execute(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::CodexRunning);
    EXPECT_EQ(r.error().message(), "请先保存工作并完全退出 Codex，再迁移对话。");
    processes_.running_from.reset();
  }
  {  // the home moved
    CodexHome other;
    // The plan still names the first home while the environment now names another. The guard ends
    // with the block, which brings the first home back for the checks below.
    kovra_test::EnvGuard moved{"CODEX_HOME", other.path().string()};
    EXPECT_EQ(migration::execute(p).error().message(), "Codex 数据目录在检查期间发生变化，请重试。");
  }
  // After all the refusals above, both the configuration and the first conversation are as they
  // were.
  EXPECT_EQ(config(), kBefore);
  EXPECT_NE(provider_of(1).find("\"model_provider\":\"openai\""), std::string::npos);

  // config.toml missing at planning and created before execution
  fs::remove(home_ / "config.toml");
  // This plan records that there was no file. An empty file is not the same as none, so creating
  // one counts as a change.
  const migration::Plan absent = plan();
  home_.file("config.toml", "");
  EXPECT_EQ(migration::execute(absent).error().message(), "Codex 目录、配置或登录状态在检查期间发生变化，请重试。");
}

TEST_F(Transition, PutsTheConfigBackWhenTheRecoveryFailsOrMovesNothing) {
  const migration::Plan p = plan();
  {  // the recovery's own lock is held: its refusal, the configuration restored
    // This is the recovery's lock, not the transition's. Execute therefore gets past its own lock
    // and writes the configuration before the recovery refuses, and the old text must come back.
    auto held = kovra_migrate::try_lock(home_ / kovra_migrate::kRepairLockName);
    ASSERT_TRUE(held.ok() && *held);
    auto r = migration::execute(p);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message(), "");
    EXPECT_EQ(config(), kBefore);
  }
  {  // Codex starts once the configuration is written
    // Look calls + 1 happens before the write and finds nothing; look calls + 2 finds Codex
    // running. With + 1 the move would stop before writing, and the restore would not be tested.
    processes_.running_from = processes_.calls + 2;
    auto r = migration::execute(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::CodexRunning);
    EXPECT_EQ(config(), kBefore);
    processes_.running_from.reset();
  }
  // One issue and no conversation recovered or already on the target: the outcome that counts as
  // having moved nothing.
  recover::RecoverReport issues;
  issues.issue("item", "SESSION_UNREADABLE", "x");
  {  // issues and nothing on the target: restored, the report in the error
    auto r = migration::execute(p, returning(issues));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "未迁移任何对话，已保留原服务商配置。请查看未处理原因后重试。");
    // The pointer is asserted first because the next line reads through it. The error carries the
    // full report, so the reasons are not lost when the move is undone.
    ASSERT_NE(r.error().param("migration_report"), nullptr);
    EXPECT_EQ(*r.error().param("migration_report"), issues.to_json());
    EXPECT_EQ(config(), kBefore);
  }
  {  // issues, but one conversation already on the target: the configuration stays
    recover::RecoverReport stays = issues;
    // One conversation already on the target is enough to keep the new configuration, as going
    // back would leave that conversation under the wrong provider.
    stays.unchanged_threads = 1;
    auto r = migration::execute(p, returning(stays));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(config(), p.planned_config);
    // Puts back the text that p was planned on; otherwise the next execute would stop at its
    // snapshot check.
    home_.file("config.toml", kBefore);
  }
  {  // edited by someone else after the write: nothing restored
    // The recovery runs after the configuration write, so this edit lands on top of the planned
    // file, and then the error asks for a restore. Since the file no longer holds what the move
    // wrote, it must be left alone, or the other program's edit would be lost.
    auto r = migration::execute(p, [&](const migration::Plan&) -> kovra_core::Result<recover::RecoverReport> {
      home_.file("config.toml", "model_provider = \"theirs\"\n");
      return kovra_core::KovraError(ErrorCode::Io, "boom");
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "迁移停止且 Codex 配置已被其他程序修改，请检查当前服务商设置。");
    EXPECT_EQ(config(), "model_provider = \"theirs\"\n");
    home_.file("config.toml", kBefore);
  }
  // No configuration before: the written one is removed again.
  fs::remove(home_ / "config.toml");
  // The plan remembers that no file existed, so undoing means removing the written file, not
  // leaving an empty one.
  const migration::Plan absent = plan();
  auto r = migration::execute(absent, returning(issues));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(home_ / "config.toml"));
}

TEST_F(Transition, AKillAfterTheConfigWriteLeavesAHomeTheNextRunCompletes) {
  const migration::Plan p = plan();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child dies inside the recovery, right after the configuration write. ::_exit skips
  // destructors and gtest's exit work, so the child does not delete the folders it shares with the
  // parent. Status 9 means the recovery was reached, 1 that execute returned without it.
  if (child == 0) {
    (void)migration::execute(p, [](const migration::Plan&) -> kovra_core::Result<recover::RecoverReport> {
      ::_exit(9);
    });
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
  // The configuration is already the new one while both conversations are still under openai: the
  // half-done state that the next run has to finish.
  EXPECT_EQ(config(), p.planned_config);

  const migration::Plan again = plan();
  // The new plan takes the already written configuration as its starting point. The old plan p
  // would fail its snapshot check here.
  EXPECT_EQ(again.config_before, std::optional<std::string>(p.planned_config));
  auto report = migration::execute(again);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->threads_recovered, 2u);
  EXPECT_EQ(config(), p.planned_config);
  EXPECT_EQ(home_.query("state_5.sqlite", "SELECT model_provider FROM threads"), "kovra");
}

TEST_F(Transition, ThePlannedOfficialMoveLeavesTheRelayAndMovesBack) {
  // Written before planning, because a login file that appears after the plan makes execute
  // refuse.
  home_.file("auth.json", R"({"tokens":{"access_token":"a","refresh_token":"r"}})");
  const migration::Plan site = plan();
  ASSERT_TRUE(migration::execute(site).ok());
  // The fourth argument asks for the official login instead of the site. This plan must come after
  // the first move, since its snapshot is the relay configuration.
  auto official = migration::plan_with(site_, settings_, vault_, true, false);
  ASSERT_TRUE(official.ok()) << official.error().to_string();
  auto report = migration::execute(*official);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->threads_recovered, 2u);
  EXPECT_EQ(*migration::configured_target(config()), "openai");
  // Leaving the relay must also take the site key out of config.toml, while the login file keeps
  // its exact bytes.
  EXPECT_EQ(config().find("sk-site-key"), std::string::npos);
  EXPECT_NE(provider_of(2).find("\"model_provider\":\"openai\""), std::string::npos);
  EXPECT_EQ(home_.query("state_5.sqlite", "SELECT model_provider FROM threads"), "openai");
  EXPECT_EQ(read_file(home_ / "auth.json"), R"({"tokens":{"access_token":"a","refresh_token":"r"}})");
}

// A conversation move killed at each of its commit points, then the next
// start: config.toml is as before or as planned, byte for byte and mode for
// mode; every conversation has its session file and its index row on the
// same provider; no temporary is left and nothing new holds the key; the move
// run again finishes the job, and restore-original then gives back the
// user's own config.toml.
TEST_F(Transition, AMoveKilledAtAnyCommitPointLeavesEveryConversationWholeAtTheNextStart) {
  // Mode 0640 differs from the 0600 that a move gives the file, so the final comparison shows
  // whether the user's mode comes back as well as the text.
  fs::permissions(home_ / "config.toml", fs::perms(0640));
  const auto original = kovra_test::file_state(home_ / "config.toml");
  const fs::path chat1 = home_ / ("sessions/2025/03/01/" + kovra_migrate_test::rollout_name(uuid(1)));
  const fs::path chat2 = home_ / ("sessions/2025/03/01/" + kovra_migrate_test::rollout_name(uuid(2)));
  // The first conversation goes on in a second file: its commit swaps two
  // files before its index row changes.
  const fs::path chat1b = home_.session(uuid(3), {meta_line(uuid(1), "openai")});
  constexpr const char* kKey = "sk-site-key-0123456789";
  struct Case {
    const char* name;
    bool official;
  };
  const Case cases[] = {{"to the site", false}, {"back to the official login", true}};
  // Reads the provider from the first line alone, where the meta record is. A file naming neither
  // provider gives "(other)", which matches no expected value and so fails visibly.
  const auto provider_in = [](const fs::path& chat) {
    const std::string line = read_file(chat).substr(0, read_file(chat).find('\n'));
    for (const char* p : {"kovra", "openai"}) {
      if (line.find("\"model_provider\":\"" + std::string(p) + "\"") != std::string::npos) return std::string(p);
    }
    return std::string("(other)");
  };
  const fs::path pristine = dir_ / "pristine";
  // Replaces home and data together, since a move writes to both. Each target is emptied first,
  // because a plain copy would leave behind files that an earlier round had added.
  const auto copy_homes = [&](const fs::path& from_home, const fs::path& from_data, const fs::path& to_home,
                              const fs::path& to_data) {
    for (const auto& [from, to] : {std::pair{from_home, to_home}, std::pair{from_data, to_data}}) {
      fs::remove_all(to);
      fs::create_directories(to);
      fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  };
  home_.file("auth.json", R"({"tokens":{"access_token":"a","refresh_token":"r"}})");
  fs::create_directories(dir_ / "data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The way back needs a home that is already on the site. This extra move also stores the
    // user's first config.toml as the original, which the restore at the end of each round must
    // still give back.
    if (c.official) ASSERT_TRUE(migration::execute(plan()).ok());
    auto planned = migration::plan_with(site_, settings_, vault_, c.official, false);
    ASSERT_TRUE(planned.ok()) << planned.error().to_string();
    const migration::Plan& p = *planned;
    // The starting point for each round. It is taken with the home as it was planned, so the
    // snapshot in p holds again after each copy back.
    copy_homes(home_.path(), dir_ / "data", pristine / "home", pristine / "data");
    const std::vector<fs::path> watched = {home_ / "config.toml", home_ / "auth.json", chat1, chat1b, chat2};
    const auto before = kovra_test::files_state(watched);
    // Files that already hold the key before the move are allowed to go on holding it. What counts
    // as a leak is a new place.
    std::set<std::string> held_before;
    for (const fs::path& root : {home_.path(), dir_ / "data"}) {
      for (const std::string& h : kovra_test::files_holding(root, kKey)) held_before.insert(h);
    }
    // A failed or partial move ends its process with status 3 instead of returning, so it cannot
    // pass for a finished one.
    const auto move = [&] {
      auto r = migration::execute(p);
      if (!r.ok() || r->threads_recovered != 2) ::_exit(3);
    };
    bool moved = false;
    // The limit of 1048576 is far beyond the commit points of one move, so this run goes through
    // to the end. It yields the finished state that each killed round is compared with.
    ASSERT_FALSE(kovra_test::run_until_commit(1 << 20, move, &moved));
    ASSERT_TRUE(moved);
    const auto after = kovra_test::files_state(watched);
    // If both states were equal, "before or after" would hold for a move that did nothing.
    ASSERT_NE(after, before);
    const std::string to = c.official ? "openai" : "kovra";

    bool finished = false;
    int points = 0;
    // Round n is killed at commit point n, until a round gets through unharmed. With five points,
    // rounds 1 to 5 would crash and round 6 would finish with points at 5. The bound of 100 stops
    // a move that never finishes, which the check after the loop then reports.
    for (int at = 1; !finished && at < 100; ++at) {
      SCOPED_TRACE(at);
      copy_homes(pristine / "home", pristine / "data", home_.path(), dir_ / "data");
      bool ok_exit = false;
      const bool crashed = kovra_test::run_until_commit(at, move, &ok_exit);
      // A round must either be killed at its point or finish well. Neither of the two means that
      // the move itself gave up.
      ASSERT_TRUE(crashed || ok_exit) << "the move failed";
      finished = !crashed;
      if (crashed) ++points;

      // The next start.
      ASSERT_TRUE(kovra_app::configuration::recover_tool_writes_at_start(vault_).ok());
      const auto config = kovra_test::file_state(home_ / "config.toml");
      // A kill may leave either the old or the new configuration, but not a mixture or a changed
      // mode.
      EXPECT_TRUE(config == before.at((home_ / "config.toml").string()) ||
                  config == after.at((home_ / "config.toml").string()))
          << "config.toml neither before nor after";
      EXPECT_EQ(kovra_test::file_state(home_ / "auth.json"), before.at((home_ / "auth.json").string()));
      // A conversation's file and its index row name one provider.
      const std::string row = home_.query("state_5.sqlite", "SELECT model_provider FROM threads");
      // The index row belongs to the first conversation, so both of its files must name the same
      // provider as the row, whichever one that is.
      EXPECT_EQ(provider_in(chat1), row) << "a conversation half moved";
      EXPECT_EQ(provider_in(chat1b), row) << "a conversation half moved";
      // The second conversation has no index row, so its file is checked here for being wholly old
      // or wholly new. The same holds for both files of the first.
      for (const fs::path& chat : {chat1, chat1b, chat2}) {
        const auto now = kovra_test::file_state(chat);
        EXPECT_TRUE(now == before.at(chat.string()) || now == after.at(chat.string())) << chat;
      }
      // In the round that was not killed, the start-up step must leave the finished result
      // untouched.
      if (finished) EXPECT_EQ(kovra_test::files_state(watched), after);
      for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name.find(".tmp") == std::string::npos && name.find(".kovra-tmp-") == std::string::npos &&
                    !name.starts_with(kovra_migrate::recover::intent::kPrefix))
            << "left behind: " << e.path();
      }
      for (const fs::path& root : {home_.path(), dir_ / "data"}) {
        for (const std::string& h : kovra_test::files_holding(root, kKey)) {
          // Of the places that did not hold the key before, config.toml is the one where it may
          // appear.
          const bool own = h == (home_ / "config.toml").string();
          EXPECT_TRUE(own || held_before.contains(h)) << h << " holds the key";
        }
      }
      // The way back: the move run again finishes, restore-original gives
      // back the user's own file.
      auto again = migration::plan_with(site_, settings_, vault_, c.official, false);
      ASSERT_TRUE(again.ok()) << again.error().to_string();
      // This runs a fresh plan, not p: after a late kill config.toml is already the planned one,
      // and p would be refused as out of date.
      auto done = migration::execute(*again);
      ASSERT_TRUE(done.ok()) << done.error().to_string();
      // Wherever the kill fell, the second run must bring all three files to the target.
      for (const fs::path& chat : {chat1, chat1b, chat2}) EXPECT_EQ(provider_in(chat), to) << chat;
      EXPECT_EQ(home_.query("state_5.sqlite", "SELECT model_provider FROM threads"), to);
      EXPECT_EQ(*migration::configured_target(read_file(home_ / "config.toml")), to);
      auto m = kovra_agents::manifest::Manifest::load();
      ASSERT_TRUE(m.ok());
      ASSERT_TRUE(kovra_agents::codex::restore_original(*m).ok());
      // Compares with the state from the top of the test, mode 0640 included. In the second case
      // that file is two moves back.
      EXPECT_EQ(kovra_test::file_state(home_ / "config.toml"), original);
    }
    EXPECT_TRUE(finished);
    // Guards against a run that meets hardly any commit points, where the loop would pass without
    // having tested a kill.
    EXPECT_GT(points, 3);
    // The last round ended with the original restored. Going back to the starting point gives the
    // next case a home in a known state.
    copy_homes(pristine / "home", pristine / "data", home_.path(), dir_ / "data");
  }
}

// Start-up deletes only the temporaries of a move whose process ended, and
// leaves a home without them as it is, lock file included.
TEST_F(Transition, StartUpClearsOnlyWhatAnEndedMoveLeft) {
  // Linux process numbers end well below 999999999, so no process can have this one, while number
  // 1 is the init process and is running.
  const std::string dead = "999999999";
  const std::string alive = "1";
  const std::string chat = kovra_migrate_test::rollout_name(uuid(1));
  const std::string record = std::string(recover::intent::kPrefix) + "0123456789abcdef.json";
  // The flag beside each path is the expected outcome, true for a file that start-up must delete.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> files;  // path in the home, removed at start
    bool codex_running;
  };
  // A name qualifies with the right folder, an ended process number and, for session copies, a
  // numeric counter. Each file marked false breaks one of these conditions: process 1 still runs,
  // "x" is no number, a plain .tmp lacks the marker, the home's top folder is not a session
  // folder, and notes.json is no move record.
  const std::vector<Case> cases = {
      {"nothing left", {}, false},
      {"an ended move",
       {{"sessions/2025/03/01/." + chat + ".kovra-recover-" + dead + "-3.tmp", true},
        {"archived_sessions/." + chat + ".kovra-recover-" + dead + "-0.tmp", true},
        {record + ".tmp-" + dead, true},
        {"sessions/2025/03/01/." + chat + ".kovra-recover-" + alive + "-3.tmp", false},
        {"sessions/2025/03/01/." + chat + ".kovra-recover-" + dead + "-x.tmp", false},
        {"sessions/2025/03/01/" + chat + ".tmp", false},
        {"." + chat + ".kovra-recover-" + dead + "-3.tmp", false},
        {"notes.json.tmp-" + dead, false}},
       false},
      {"while Codex runs", {{"sessions/2025/03/01/." + chat + ".kovra-recover-" + dead + "-3.tmp", false}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [rel, removed] : c.files) home_.file(rel, "{\"copy\":1}\n");
    // Codex is seen at the first look, so even a temporary of an ended process must stay.
    if (c.codex_running) processes_.running_from = processes_.calls + 1;
    ASSERT_TRUE(kovra_app::configuration::recover_tool_writes_at_start(vault_).ok());
    processes_.running_from.reset();
    for (const auto& [rel, removed] : c.files) EXPECT_EQ(fs::exists(home_ / rel), !removed) << rel;
    // With nothing to clear, start-up must not even create the lock file. The empty case has to
    // stay first in the list, before a case with real work could create that file.
    if (c.files.empty()) EXPECT_FALSE(fs::exists(home_ / kovra_migrate::kRepairLockName));
    // Takes away what start-up rightly kept, so it cannot reach the next case. Removing a file
    // that is already gone is no error.
    for (const auto& [rel, removed] : c.files) fs::remove(home_ / rel);
  }
}

TEST(AssistantStateWarning, IsAlwaysListed) {
  recover::RecoverReport report;
  // Sixty issues are more than the list keeps, though the counters go on counting.
  for (int i = 0; i < 60; ++i) report.issue("x" + std::to_string(i), "C", "m");
  migration::warning(report, "ASSISTANT_STATE_SAVE_FAILED", "对话和 Codex 配置已处理，但助手状态保存失败；请重新打开助手检查。");
  EXPECT_EQ(report.issue_count, 61u);
  EXPECT_EQ(report.issue_counts["ASSISTANT_STATE_SAVE_FAILED"], 1u);
  // The list holds 50 of the 60 issues plus the warning, 51 in all, while issue_count is 60 + 1 =
  // 61. The warning is added past the limit, so the user sees it however many issues came before.
  ASSERT_EQ(report.issues.size(), 51u);
  EXPECT_EQ(report.issues.back().item_id, "assistant-state");
}

}  // namespace
