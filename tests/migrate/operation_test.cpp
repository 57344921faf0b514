// The history recovery end to end on Codex homes built here: what it moves,
// what it refuses, how it stops, and what a crash at each step of a group's
// commit leaves after the next run.
#include "migrate/recover/operation.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "codex_home.h"
#include "migrate/lock.h"
#include "migrate/step_hook.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
namespace recover = kovra_migrate::recover;
using kovra_migrate_test::CodexHome;
using kovra_migrate_test::FakeProcessSource;
using kovra_migrate_test::meta_line;
using kovra_migrate_test::rollout_name;
using kovra_migrate_test::uuid;
using kovra_test::read_file;

// Eleven bytes against the six of "openai", so each replaced marker makes its file 5 bytes longer.
// Every stored byte offset behind a marker has to move, which a target of equal length would not
// bring to light.
constexpr const char* kTarget = "kovra-relay";
const std::string kDir = "sessions/2025/03/01/";

// The path relative to the home, as the rollout_path column stores it. It has to name the file
// that the home's session helper writes, since the tests also read the files through it.
std::string rel(const std::string& id) { return kDir + rollout_name(id); }

// Three conversations: T1 in two files (the second continues the first),
// with history rows; T2 already on the target; T3 with NULL providers and a
// row of another machine.
struct Fixture {
  // Built anew for each scenario, because a run changes the files and databases in place.
  CodexHome home;
  std::string i0, i1, i2;  // lines of T1's first file

  Fixture() {
    const std::string u1 = uuid(1);
    // T1 names its provider in two places, in the session_meta payload here and as
    // model_provider_id in the settings on the next line. The third line names none and only
    // shifts.
    i0 = R"({"type":"session_meta","ordinal":0,"payload":{"id":")" + u1 + R"(","model_provider":"openai"}})" "\n";
    i1 = R"({"type":"event_msg","ordinal":1,"payload":{"thread_settings":{"model_provider_id":"openai"}}})" "\n";
    i2 = R"({"type":"response_item","ordinal":2,"payload":{"text":"hello"}})" "\n";
    // The length of T1's first file before the move. The second file's history_base, the end of
    // the turn and the projection state all store this number, so all of them go stale once the
    // file grows.
    const std::size_t size_i = i0.size() + i1.size() + i2.size();
    home.session(u1, {i0, i1, i2});
    // Named after another id, but the payload carries T1's, so it belongs to the same
    // conversation. It continues after ordinal 2, which is why end_ordinal_exclusive is 3.
    home.session(uuid(11),
                 {R"({"type":"session_meta","ordinal":3,"payload":{"id":")" + u1 +
                      R"(","model_provider":"openai","history_base":{"thread_id":")" + u1 +
                      R"(","end_ordinal_exclusive":3,"end_byte_offset":)" + std::to_string(size_i) + "}}}\n",
                  R"({"type":"response_item","ordinal":4,"payload":{}})" "\n"});
    home.session(uuid(2), {meta_line(uuid(2), kTarget), "{\"type\":\"event_msg\"}\n"});
    // An explicit null counts as a conversation to move, not as a malformed one.
    home.session(uuid(3), {R"({"type":"session_meta","payload":{"id":")" + uuid(3) + R"(","model_provider":null}})" "\n"});
    home.file("config.toml", "model_provider = \"kovra-relay\"\n");
    home.state_db();
    home.sql("state_5.sqlite",
             "INSERT INTO threads VALUES ('" + u1 + "','" + rel(u1) + "','openai','gpt-5','high','local');"
             "INSERT INTO threads VALUES ('" + uuid(2) + "','" + rel(uuid(2)) + "','kovra-relay',NULL,NULL,'');"
             "INSERT INTO threads VALUES ('" + uuid(3) + "','" + rel(uuid(3)) + "',NULL,NULL,NULL,'local');"
             "INSERT INTO local_thread_catalog VALUES ('" + uuid(3) + "',NULL,'local'),('" + uuid(3) +
                 "','openai','other-machine');");
    home.history_db();
    // The turn starts right after the first line, at i0.size(), and ends with the file. Its two
    // offsets therefore move by different amounts: 5 bytes for the start and 10 for the end.
    home.sql("thread_history_1.sqlite",
             "INSERT INTO thread_turns VALUES ('" + u1 + "','t1',1," + std::to_string(i0.size()) + ",2," +
                 std::to_string(size_i) + ");"
                 "INSERT INTO thread_history_projection_state VALUES ('" + u1 + "'," + std::to_string(size_i) +
                 ",3);");
  }

  recover::Target target() const { return {home.path(), kTarget}; }
};

kovra_core::Result<recover::RecoverReport> run(const recover::Target& t, const std::optional<std::string>& model = {},
                                               recover::operation::StopCheck stop = {}) {
  // An empty stop check is replaced by one that always lets the run go on. A test that passes its
  // own check decides at which call the run is stopped or disturbed.
  if (!stop) stop = [] { return kovra_core::ok(); };
  return recover::operation::run_internal(t, stop, model);
}

// Every line of the file decodes as JSON (Python's reader).
void expect_lines_decode(const fs::path& file) {
  // Uses a JSON reader that shares no code with the recovery, so a mistake made both in writing
  // and in reading would still be seen. A line that does not decode ends Python with an exception,
  // and its text is shown with the failure.
  const kovra_test::ProcessResult r = kovra_test::run_process(
      {"/usr/bin/python3", "-c",
       "import json,sys\nfor l in open(sys.argv[1],'rb').read().splitlines():\n json.loads(l.decode('utf-8-sig'))",
       file.string()});
  EXPECT_EQ(r.exit_code, 0) << file << r.err;
}

TEST(Recovery, MovesEveryConversationWithItsOffsets) {
  Fixture f;
  FakeProcessSource none;
  // Puts an empty process list in place of the machine's own, so a Codex that happens to be
  // running there does not make the run refuse.
  kovra_platform::ScopedProcessSource scoped(none);
  auto report = recover::migrate_history(f.target(), std::nullopt);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // The two recovered conversations are T1 and T3, and T2 is the unchanged one. The three files
  // are T1's two and T3's one; the three rows are the threads rows of T1 and T3 and the local
  // catalog row of T3.
  EXPECT_EQ(report->to_json().dump(),
            R"({"scanned_files":4,"threads_recovered":2,"session_files_updated":3,"sqlite_rows_updated":3,)"
            R"("history_offsets_repaired":3,"history_caches_reset":0,"files_skipped":0,"unchanged_threads":1,)"
            R"("issue_count":0,"issue_counts":{},"issues":[]})");

  const std::string i = read_file(f.home / rel(uuid(1)));
  const std::size_t grow = std::string(kTarget).size() - std::string("openai").size();
  // Two markers in this file, so it grows by 2 * 5 = 10 bytes.
  EXPECT_EQ(i.size(), f.i0.size() + f.i1.size() + f.i2.size() + 2 * grow);
  // Where the second line starts after the move, which is i0.size() + 5; the start of the turn has
  // to point there.
  const std::size_t l1 = i.find('\n') + 1;
  const std::size_t end2 = i.size();
  EXPECT_EQ(f.home.query("thread_history_1.sqlite", "SELECT rollout_byte_offset FROM thread_turns"), std::to_string(l1));
  EXPECT_EQ(f.home.query("thread_history_1.sqlite", "SELECT rollout_end_byte_offset FROM thread_turns"),
            std::to_string(end2));
  EXPECT_EQ(f.home.query("thread_history_1.sqlite", "SELECT next_rollout_byte_offset FROM thread_history_projection_state"),
            std::to_string(end2));
  const std::string j = read_file(f.home / rel(uuid(11)));
  // This offset stands in the second file but counts bytes of the first, so it has to follow the
  // first file's growth and not its own.
  EXPECT_NE(j.find("\"end_byte_offset\":" + std::to_string(end2) + "}"), std::string::npos) << j;
  EXPECT_NE(j.find("\"model_provider\":\"kovra-relay\""), std::string::npos);
  EXPECT_EQ(f.home.query("state_5.sqlite", "SELECT group_concat(coalesce(model_provider,'NULL'),',') FROM threads"),
            "kovra-relay,kovra-relay,kovra-relay");
  // The row of the other machine keeps its provider, although it names the same conversation as
  // the local row next to it.
  EXPECT_EQ(f.home.query("state_5.sqlite",
                         "SELECT group_concat(model_provider||'@'||host_id,',') FROM local_thread_catalog"),
            "kovra-relay@local,openai@other-machine");
  for (const char* db : {"state_5.sqlite", "thread_history_1.sqlite"}) EXPECT_EQ(kovra_migrate_test::integrity(f.home / db), "ok");
  for (const std::string& id : {uuid(1), uuid(11), uuid(2), uuid(3)}) expect_lines_decode(f.home / rel(id));
  // Nothing is left behind, and a second run finds everything in place.
  for (const auto& e : fs::recursive_directory_iterator(f.home.path())) {
    EXPECT_EQ(e.path().filename().string().find(".kovra-recover"), std::string::npos) << e.path();
  }
  const std::string dump = kovra_migrate_test::dump(f.home / "state_5.sqlite");
  auto again = run(f.target());
  ASSERT_TRUE(again.ok());
  // All three conversations now count as unchanged, and the equal dump shows that the second run
  // changed nothing in the database either.
  EXPECT_EQ(again->unchanged_threads, 3u);
  EXPECT_EQ(again->threads_recovered, 0u);
  EXPECT_EQ(kovra_migrate_test::dump(f.home / "state_5.sqlite"), dump);
}

TEST(Recovery, ModelCellsAndTheirRefusals) {
  {
    Fixture f;
    // Giving a model also clears the reasoning effort: T1 starts with "gpt-5" and "high" and ends
    // with the new model and NULL.
    auto report = run(f.target(), "gpt-relay");
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(f.home.query("state_5.sqlite", "SELECT model||'/'||coalesce(reasoning_effort,'NULL') FROM threads WHERE id='" +
                                                 uuid(1) + "'"),
              "gpt-relay/NULL");
  }
  {
    Fixture f;
    // Rebuilds the table with an INTEGER model column. SELECT * copies by position, so the new
    // table has to keep the old column order.
    f.home.sql("state_5.sqlite", "ALTER TABLE threads RENAME TO old; CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT, "
                                 "model_provider TEXT, model INTEGER, reasoning_effort TEXT, host_id TEXT);"
                                 "INSERT INTO threads SELECT * FROM old; DROP TABLE old;");
    const std::string before = read_file(f.home / rel(uuid(1)));
    auto report = run(f.target(), "gpt-relay");
    ASSERT_TRUE(report.ok());
    // T2 is counted too: its provider is already right, but the requested model would still have
    // to be written to its row.
    EXPECT_EQ(report->issue_counts.at("UNSUPPORTED_MODEL_SCHEMA"), 3u);
    EXPECT_EQ(report->issues[0].message, "某组会话的索引不支持安全切换当前模型，已保留该组对话和模型设置。");
    // The group is left alone as a whole. Its provider is not moved on its own when the model
    // cannot be set.
    EXPECT_EQ(read_file(f.home / rel(uuid(1))), before);
  }
  // The home does not exist, yet the message is about the model, so the arguments are checked
  // before the home is opened. The same goes for the provider names below.
  EXPECT_EQ(run({"/nonexistent", "p"}, std::string(513, 'm')).error().message(), "迁移目标模型无效。");
  EXPECT_EQ(run({"/nonexistent", "p"}, std::string("  ")).error().message(), "迁移目标模型无效。");
  for (const std::string& bad : {std::string(), std::string(129, 'p'), std::string("a\tb")}) {
    EXPECT_EQ(run({"/nonexistent", bad}).error().message(), "当前服务商标识无效。");
  }
}

TEST(Recovery, ForkIntoAnotherConversationIsLeftWhole) {
  CodexHome home;
  const std::string parent0 = R"({"type":"session_meta","ordinal":0,"payload":{"id":")" + uuid(5) + R"(","model_provider":"openai"}})" "\n";
  const std::string parent1 = R"({"type":"event_msg","ordinal":1})" "\n";
  home.session(uuid(5), {parent0, parent1});
  home.session(uuid(6), {R"({"type":"session_meta","ordinal":1,"payload":{"id":")" + uuid(6) +
                             R"(","model_provider":"openai","history_base":{"thread_id":")" + uuid(5) +
                             R"(","end_ordinal_exclusive":1,"end_byte_offset":)" + std::to_string(parent0.size()) + "}}}\n"});
  const std::string before5 = read_file(home / rel(uuid(5)));
  auto report = run({home.path(), kTarget});
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->issue_counts.at("HISTORY_LINEAGE_DEPENDENCY"), 2u);
  EXPECT_EQ(report->files_skipped, 2u);
  EXPECT_EQ(read_file(home / rel(uuid(5))), before5);
}

TEST(Recovery, OddDatabaseNamesAttachWithoutCreatingFiles) {
  CodexHome home;
  home.session(uuid(1), {meta_line(uuid(1), "openai")});
  // "?", "&" and "#" have a meaning in SQLite's URI file names. Unescaped, this one would be read
  // as the file "state_a" with mode=rwc, which creates the file if it is missing; the check for
  // "state_a" below looks for that.
  const std::string odd = "state_a?mode=rwc&x#.sqlite";
  home.state_db(odd);
  home.sql(odd, "INSERT INTO threads(id, rollout_path, model_provider, host_id) VALUES ('" + uuid(1) + "','" + rel(uuid(1)) +
                    "','openai','local');");
  auto report = run({home.path(), kTarget});
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->threads_recovered, 1u) << report->to_json().dump();
  EXPECT_EQ(home.query(odd, "SELECT model_provider FROM threads"), kTarget);
  EXPECT_FALSE(fs::exists(home / "state_a"));
  std::size_t entries = 0;
  // Adds 1 for a regular file and 0 for a folder, so the sessions folder does not count.
  for (const auto& e : fs::directory_iterator(home.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2u);  // the database and the lock file
}

TEST(Recovery, RefusesASecondRunAndStopsWhenCodexStartsOrTheConfigChanges) {
  {
    Fixture f;
    // The lock stays in this scope while the run below is tried, so the run finds it taken.
    auto held = kovra_migrate::try_lock(f.home / kovra_migrate::kRepairLockName);
    ASSERT_TRUE(held.ok() && held->has_value());
    EXPECT_EQ(run(f.target()).error().message(), "另一个 Codex 对话迁移操作正在进行，请等待完成。");
  }
  {
    // Codex starts in the commit of the first group: it is put back and
    // nothing of the run is kept.
    Fixture f;
    const std::string before = read_file(f.home / rel(uuid(1)));
    FakeProcessSource source;
    // Chosen to fall inside the first group's commit, while the 12 in the next block falls after
    // it. Both values are tied to the sequence of checks a run makes, so adding or removing a
    // check can move them off the point they are meant to hit.
    source.running_from = 8;
    kovra_platform::ScopedProcessSource scoped(source);
    auto report = recover::migrate_history(f.target(), std::nullopt);
    // Being stopped midway is not an error: the report comes back with an issue in it. Only a
    // Codex found at the start, as in the last block, makes the call itself fail.
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->issue_counts.at("OPERATION_PAUSED"), 1u);
    EXPECT_EQ(report->threads_recovered, 0u);
    // All four files of the home, since no group was finished.
    EXPECT_EQ(report->files_skipped, 4u);
    EXPECT_EQ(read_file(f.home / rel(uuid(1))), before);
    EXPECT_EQ(f.home.query("state_5.sqlite", "SELECT model_provider FROM threads WHERE id='" + uuid(1) + "'"), "openai");
  }
  {
    // Codex starts after the first group committed: it stays.
    Fixture f;
    FakeProcessSource source;
    source.running_from = 12;
    kovra_platform::ScopedProcessSource scoped(source);
    auto report = recover::migrate_history(f.target(), std::nullopt);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->threads_recovered, 1u);
    EXPECT_EQ(report->issue_counts.at("OPERATION_PAUSED"), 1u);
    EXPECT_EQ(report->issues.back().item_id.size(), 12u);
    EXPECT_EQ(f.home.query("state_5.sqlite", "SELECT model_provider FROM threads WHERE id='" + uuid(1) + "'"), kTarget);
  }
  {
    Fixture f;
    int calls = 0;
    auto report = run(f.target(), std::nullopt, [&]() -> kovra_core::Result<void> {
      // The check changes the config from within the run and still answers ok, so the run has to
      // notice the new provider by itself and not through the stop check.
      if (++calls == 3) kovra_test::write_file(f.home / "config.toml", "model_provider = \"other\"\n");
      return kovra_core::ok();
    });
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->issue_counts.at("CONFIG_CHANGED"), 1u);
    EXPECT_EQ(report->threads_recovered, 0u);
  }
  {
    FakeProcessSource source;
    // Codex is in the process list from the start, so the run is refused with an error code and
    // gives no report.
    source.table = {{9, "codex"}};
    kovra_platform::ScopedProcessSource scoped(source);
    Fixture f;
    auto refused = recover::migrate_history(f.target(), std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), kovra_core::ErrorCode::CodexRunning);
  }
}

TEST(Recovery, UnreadableFileBlocksItsConversation) {
  Fixture f;
  // The first file of T1 cannot be confirmed: T1 stays whole, T3 moves.
  kovra_test::write_file(f.home / rel(uuid(1)),
                         R"({"type":"session_meta","payload":{"id":")" + uuid(1) + R"(","model_provider":7}})" "\n");
  // The provider in the replaced file is the number 7, neither a string nor null. The line is
  // valid JSON, so it is the type that makes the session malformed.
  auto report = run(f.target());
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->issue_counts.at("MALFORMED_SESSION"), 1u);
  // Its second file continues a file that could not be read.
  EXPECT_EQ(report->issue_counts.at("HISTORY_LINEAGE_DEPENDENCY"), 1u);
  EXPECT_EQ(report->threads_recovered, 1u);
  // The row stays with its files: it is not moved while a file of the same conversation cannot be.
  EXPECT_EQ(f.home.query("state_5.sqlite", "SELECT model_provider FROM threads WHERE id='" + uuid(1) + "'"), "openai");
}

// The files and databases of a home, for comparing two homes.
std::map<std::string, std::string> snapshot(const CodexHome& home) {
  // Keyed by the path inside the home, so homes in different folders can be compared. Databases go
  // in as dumps, because equal content does not guarantee equal bytes in the file. Anything else,
  // such as the config or the lock file, is left out.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().lexically_relative(home.path()).string();
    if (name.ends_with(".jsonl")) out[name] = read_file(e.path());
    if (name.ends_with(".sqlite")) out[name] = kovra_migrate_test::dump(e.path());
  }
  return out;
}

TEST(RecoveryCrash, EveryStepOfACommitEndsWhollyBeforeOrWhollyAfter) {
  Fixture reference;
  const auto before = snapshot(reference.home);
  ASSERT_TRUE(run(reference.target()).ok());
  const auto after = snapshot(reference.home);

  // The second member says which occurrence of the step is meant. Swaps 1 and 2 are T1's two
  // files; the third belongs to T3, so there the run ends with T1 already committed and T3
  // halfway.
  const std::vector<std::pair<std::string, int>> points = {
      {"recover.cells_written", 1}, {"recover.intent_written", 1}, {"recover.swapped", 1},
      {"recover.swapped", 2},       {"recover.before_commit", 1},  {"recover.committed", 1},
      {"recover.before_record_delete", 1}, {"recover.swapped", 3}};
  for (const auto& [step, nth] : points) {
    SCOPED_TRACE(step + " #" + std::to_string(nth));
    Fixture f;
    // The run that gets killed is a child process, while the parent keeps the fixture and its
    // folder to look at afterwards.
    const pid_t child = ::fork();
    if (child == 0) {
      int seen = 0;
      kovra_migrate::step_hook::Scoped hook([&, s = step, n = nth](std::string_view reached) {
        // The counter goes up only when the name matches, so other steps in between do not count.
        // SIGKILL cannot be caught and runs no destructors, so whatever is on disk at that moment
        // stays as a crash would leave it.
        if (reached == s && ++seen == n) ::raise(SIGKILL);
      });
      (void)run(f.target());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that finished normally would leave a completed home, and the checks below would pass
    // without having tested anything. This catches a step that was renamed or is no longer
    // reached.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the step was not reached";

    // The next run settles what the ended one left, before any group.
    int calls = 0;
    auto settled = run(f.target(), std::nullopt, [&]() -> kovra_core::Result<void> {
      // The third check stops the run after it has settled the leftovers and before it starts a
      // group. What is compared below is therefore the settling alone.
      if (++calls == 3) return kovra_core::KovraError(kovra_core::ErrorCode::CodexRunning, "stop");
      return kovra_core::ok();
    });
    ASSERT_TRUE(settled.ok()) << settled.error().to_string();
    EXPECT_EQ(settled->issue_counts.count("THREAD_ROLLBACK_INCOMPLETE"), 0u);
    const auto now = snapshot(f.home);
    // T1's two files and its rows: all before or all after.
    const std::vector<std::string> t1 = {rel(uuid(1)), rel(uuid(11))};
    // The first file decides which side the crash fell on, and the second file and the history
    // have to agree with it. A mixture of old and new fails here.
    const bool t1_after = now.at(t1[0]) == after.at(t1[0]);
    for (const std::string& file : t1) EXPECT_EQ(now.at(file), (t1_after ? after : before).at(file)) << file;
    // This database holds rows of T1 only, so it can be compared whole. state_5.sqlite also has
    // T3's rows, which may be on the other side, so it gets no more than an integrity check here.
    EXPECT_EQ(now.at("thread_history_1.sqlite"), (t1_after ? after : before).at("thread_history_1.sqlite"));
    for (const char* db : {"state_5.sqlite", "thread_history_1.sqlite"}) {
      EXPECT_EQ(kovra_migrate_test::integrity(f.home / db), "ok");
    }
    for (const auto& e : fs::directory_iterator(f.home.path())) {
      // The record of an unfinished commit has to be gone once it is settled.
      EXPECT_FALSE(e.path().filename().string().starts_with(".kovra-recover-intent-")) << e.path();
    }
    // And a whole run then ends exactly where an uninterrupted one did.
    auto finished = run(f.target());
    ASSERT_TRUE(finished.ok());
    // Nothing of the interruption remains in the end, whichever way the first group was settled.
    EXPECT_EQ(snapshot(f.home), after);
  }
}

}  // namespace
