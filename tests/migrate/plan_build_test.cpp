// The provider migration's plan builder on Codex homes built here: which
// first lines and cells it plans, how history offsets move, and every case
// in which it refuses to plan at all.
#include "migrate/plan_build.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <memory>
#include <tuple>

#include "codex_home.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "migrate/step_hook.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
namespace plan = kovra_migrate::transaction::plan;
using kovra_core::ErrorCode;
using kovra_migrate_test::CodexHome;
using kovra_migrate_test::meta_line;
using kovra_migrate_test::rollout_name;
using kovra_migrate_test::uuid;

constexpr const char* kTarget = "kovra-relay";
// The test's .jsonl sessions go in this one dated folder unless a test says otherwise. It has no
// leading slash, because plan paths and stored rollout paths are compared relative to the home.
const std::string kDir = "sessions/2025/03/01/";

std::string rel(const std::string& id) { return kDir + rollout_name(id); }

// The last option stays false in each case here. rewrite decides whether first lines are planned
// at all: with false the plan holds cells only.
kovra_migrate::MigrateOptions options(const CodexHome& home, const std::string& target = kTarget,
                                      bool rewrite = true) {
  return {home.path(), target, rewrite, false};
}

// Plan files carry their first lines as base64, so tests decode before comparing. The result is
// dereferenced unchecked, so the input must be valid base64.
std::string bytes(const std::string& base64) { return *kovra_core::encoding::base64_decode(base64); }

struct Refusal {
  ErrorCode code;
  std::string message;
};

// Both code and message must match, since many refusals share ConfigAmbiguous and only the message
// tells which check fired. A fatal assertion needs a void function and leaves only this helper, so
// the calling test goes on to its next case.
void expect_refused(const kovra_core::Result<plan::Plan>& r, const Refusal& want) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), want.code) << r.error().to_string();
  EXPECT_EQ(r.error().message(), want.message);
}

TEST(PlanBuild, PlansFirstLinesAndProviderCellsExactly) {
  CodexHome home;
  home.file("config.toml", "model_provider = \"kovra-relay\"\n");
  // A provider in text, null with spaces, absent (with BOM and CRLF),
  // already on the target, an empty file, a record of another type.
  home.session(uuid(1), {meta_line(uuid(1), "openai"), "{\"type\":\"event\"}\n"});
  // The odd spacing around the colon is deliberate: the expected line below keeps it, which shows
  // that only the value null is replaced and the line isn't serialised anew.
  home.file(rel(uuid(2)), R"({"type":"session_meta","payload":{"id":")" + uuid(2) +
                              R"(","model_provider" : null,"cwd":"/w"}})" "\n{}\n");
  // The body is the four bytes "rest" with no newline at the end, so the file's size is the first
  // line plus 4.
  home.file("archived_sessions/" + rollout_name(uuid(3)),
            "\xEF\xBB\xBF{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + uuid(3) + "\",\"n\":1}}\r\nrest");
  // This session already names the target, so it gives no planned file, and it isn't counted as
  // skipped either.
  home.session(uuid(4), {meta_line(uuid(4), kTarget)});
  home.file(kDir + "empty.jsonl", "");
  home.file(kDir + "array.jsonl", "[1,2]\n");
  home.file(kDir + "notes.json", "{}");
  // A link to a single session file is passed over: it is neither planned, counted nor refused.
  // Linking the whole sessions folder is refused, as RefusesWhatItCannotProve shows.
  fs::create_symlink(home / rel(uuid(1)), home / (kDir + "link.jsonl"));
  home.state_db();
  // Of these five rows three become cells. Thread 4 is already on the target and thread 5 belongs
  // to host 'remote', so both are left out. Thread 2 has an empty host and still counts, and its
  // NULL provider is a value to replace.
  home.sql("state_5.sqlite",
           "INSERT INTO threads VALUES ('" + uuid(1) + "','" + rel(uuid(1)) + "','openai',NULL,NULL,'local');"
           "INSERT INTO threads VALUES ('" + uuid(2) + "',NULL,NULL,NULL,NULL,'');"
           "INSERT INTO threads VALUES ('" + uuid(4) + "',NULL,'kovra-relay',NULL,NULL,'local');"
           "INSERT INTO threads VALUES ('" + uuid(5) + "',NULL,'openai',NULL,NULL,'remote');"
           "INSERT INTO local_thread_catalog VALUES ('" + uuid(2) + "','openai','local');");
  // This table has no host_id column, so the key of its cell is the id alone, while rows of
  // state_5.sqlite are keyed by id and host_id.
  home.sql("sqlite/extra.db", "CREATE TABLE threads(id TEXT, model_provider TEXT);"
                              "INSERT INTO threads VALUES ('" + uuid(1) + "','openai');");

  auto built = plan::build(options(home));
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  const plan::Plan& p = *built;
  EXPECT_EQ(p.home, home.path());
  EXPECT_EQ(p.edition, "kovrani");
  EXPECT_TRUE(p.config_hash.has_value());
  EXPECT_EQ(p.skipped, 2u);  // the empty file and the array
  ASSERT_EQ(p.files.size(), 3u);
  // Sorted by path: archived_sessions before sessions.
  EXPECT_EQ(p.files[0].path, fs::path("archived_sessions") / rollout_name(uuid(3)));
  // With no provider in the payload, the member is added as its last one. The BOM in front and the
  // CRLF behind stay, and the CRLF is part of the stored line.
  EXPECT_EQ(bytes(p.files[0].after), "\xEF\xBB\xBF{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + uuid(3) +
                                         "\",\"n\":1,\"model_provider\":\"kovra-relay\"}}\r\n");
  EXPECT_EQ(p.files[0].original_size, bytes(p.files[0].before).size() + 4);
  EXPECT_EQ(p.files[1].path, fs::path(rel(uuid(1))));
  EXPECT_EQ(bytes(p.files[1].after), meta_line(uuid(1), kTarget));
  // "openai" has 6 characters and "kovra-relay" 11, so the line grows by 5. History offsets behind
  // the line have to move by this amount.
  EXPECT_EQ(p.files[1].delta, 5);
  EXPECT_EQ(p.files[1].thread_id, uuid(1));
  EXPECT_EQ(bytes(p.files[2].after), R"({"type":"session_meta","payload":{"id":")" + uuid(2) +
                                         R"(","model_provider" : "kovra-relay","cwd":"/w"}})" "\n");

  // State databases first in path order: the extra folder's after state_5.
  ASSERT_EQ(p.cells.size(), 4u);
  // Paths compare as text: "sqlite/extra.db" precedes "state_5.sqlite" because 'q' sorts before
  // 't'.
  EXPECT_EQ(p.cells[0].db, "sqlite/extra.db");
  EXPECT_EQ(p.cells[0].key, (std::vector<plan::KeyPair>{{"id", uuid(1)}}));
  EXPECT_EQ(p.cells[1].table, "threads");
  EXPECT_EQ(p.cells[1].key, (std::vector<plan::KeyPair>{{"id", uuid(1)}, {"host_id", std::string("local")}}));
  // A NULL cell is recorded as an explicit Null value, distinct from any text, so the earlier
  // state isn't lost.
  EXPECT_EQ(p.cells[2].before, plan::Value(plan::Null{}));
  EXPECT_EQ(p.cells[3].table, "local_thread_catalog");
  EXPECT_EQ(p.cells[3].after, plan::Value(std::string(kTarget)));
  EXPECT_TRUE(p.offsets.empty());

  // Deterministic over unchanged files; the options are fingerprinted.
  auto again = plan::build(options(home));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, p);
  EXPECT_EQ(*plan::token(*again), *plan::token(p));
  // Without rewriting, nothing is counted as skipped and the cells are the same as before. The
  // token still differs, so a token from one kind of preview doesn't match the other.
  auto cells_only = plan::build(options(home, kTarget, false));
  ASSERT_TRUE(cells_only.ok());
  EXPECT_TRUE(cells_only->files.empty());
  EXPECT_EQ(cells_only->skipped, 0u);
  EXPECT_EQ(cells_only->cells, p.cells);
  EXPECT_NE(*plan::token(*cells_only), *plan::token(p));
}

TEST(PlanBuild, TargetsAreCheckedAsGiven) {
  CodexHome home;
  // The limit lies between 128 and 129 letters. A leading space is accepted and kept, because the
  // target isn't trimmed. A tab or U+0085 is refused as a control character even beside a letter,
  // and a target of nothing but spaces is refused, including the ideographic space U+3000.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {" lead", true},
      {"a\tb", false},               {"   ", false},                  {"", false},
      {"\xE3\x80\x80", false},       {"a\xC2\x85", false}};
  for (const auto& [target, accepted] : cases) {
    SCOPED_TRACE(target);
    auto r = plan::build(options(home, target));
    EXPECT_EQ(r.ok(), accepted);
    if (accepted) {
      EXPECT_EQ(r->target, target);
      EXPECT_FALSE(r->config_hash);  // no config.toml
    } else {
      EXPECT_EQ(r.error().message(), "迁移目标服务商标识无效。");
    }
  }
}

TEST(PlanBuild, RefusesWhatItCannotProve) {
  const std::string id = uuid(1);
  const Refusal parse{ErrorCode::ConfigAmbiguous, "部分会话首行无法解析，未生成可执行迁移计划。"};
  // Each first line breaks one rule. A blank first line is refused, while an empty file is merely
  // skipped. A missing payload counts like a null one. A nested model_provider is refused both
  // beside a real one and alone, since then the place to insert is unclear. The 1.50 line is valid
  // JSON and still refused, and the last line exceeds the cap by its spaces alone.
  const std::vector<std::pair<std::string, Refusal>> lines = {
      {"\n", parse},
      {"{\"type\":\"session_meta\",\"payload\":null}\n",
       {ErrorCode::ConfigAmbiguous, "会话payload不是对象，未生成迁移计划。"}},
      {"{\"type\":\"session_meta\"}\n", {ErrorCode::ConfigAmbiguous, "会话payload不是对象，未生成迁移计划。"}},
      {"{\"type\":\"session_meta\",\"payload\":{\"model_provider\":3}}\n",
       {ErrorCode::ConfigAmbiguous, "会话服务商字段不是文本或空值，未生成迁移计划。"}},
      {"{\"type\":\"session_meta\",\"payload\":{\"model_provider\":\"a\",\"x\":{\"model_provider\":\"b\"}}}\n",
       {ErrorCode::ConfigAmbiguous, "会话服务商元数据存在歧义，未生成迁移计划。"}},
      {"{\"type\":\"session_meta\",\"payload\":{\"x\":{\"model_provider\":\"b\"}}}\n",
       {ErrorCode::ConfigAmbiguous, "会话其他位置包含服务商字段，无法确认缺省字段插入位置。"}},
      {"{\"type\":\"session_meta\",\"payload\":{\"t\":1.50}}\n",
       {ErrorCode::ConfigAmbiguous, "会话服务商替换范围无法确认，未修改聊天记录。"}},
      {"{\"type\":\"session_meta\",\"payload\":{\"t\":\"\xFF\"}}\n",
       {ErrorCode::ConfigAmbiguous, "部分会话元数据编码无效，未生成可执行迁移计划。"}},
      {std::string(plan::kFirstLineCap + 1, ' '), {ErrorCode::ConfigAmbiguous, "会话首行过大，未迁移此目录。"}},
  };
  for (const auto& [line, want] : lines) {
    // The trace is cut to 80 characters because one case is longer than the first-line cap.
    SCOPED_TRACE(line.substr(0, 80));
    CodexHome home;
    // Each case gets a fresh home, so the refusal can come only from this line.
    home.file(rel(id), line + "{}\n");
    expect_refused(plan::build(options(home)), want);
  }

  const Refusal link{ErrorCode::ConfigAmbiguous, "迁移目标包含符号链接或目录连接，未修改聊天记录。"};
  {
    CodexHome home;
    home.file("elsewhere/x.jsonl", meta_line(id, "openai"));
    // The link's target lies inside the same home, and the plan is still refused: what counts is
    // the link itself, not where it leads.
    fs::create_directory_symlink(home / "elsewhere", home / "sessions");
    expect_refused(plan::build(options(home)), link);
  }
  {
    CodexHome home;
    home.file("real.toml", "");
    fs::create_symlink(home / "real.toml", home / "config.toml");
    expect_refused(plan::build(options(home)), link);
  }
  {
    CodexHome home;
    home.state_db();
    // The two threads rows have different ids and are fine. The catalog rows share id 'a' and host
    // 'local' but name providers 'x' and 'y', so a key would no longer pick out one row.
    home.sql("state_5.sqlite", "INSERT INTO threads VALUES ('a',NULL,'x',NULL,NULL,'local'),('b',NULL,'x',NULL,NULL,'');"
                               "INSERT INTO local_thread_catalog VALUES ('a','x','local'),('a','y','local');");
    expect_refused(plan::build(options(home)),
                   {ErrorCode::ConfigAmbiguous, "本地聊天索引存在重复主键，无法安全迁移。"});
  }
  {
    CodexHome home;
    // The columns have no declared type, so SQLite stores 7 as an integer. A TEXT column would
    // have turned it into '7', and the id would have been readable as text.
    home.sql("state_5.sqlite", "CREATE TABLE threads(id, model_provider);INSERT INTO threads VALUES (7,'x');");
    expect_refused(plan::build(options(home)),
                   {ErrorCode::Io, "无法读取或更新 Codex 本地索引，请退出 Codex 后重新预览。"});
  }
  {
    CodexHome home;
    // The name matches a state database but is a directory. The build refuses instead of passing
    // it over, unlike a linked session file.
    fs::create_directories(home / "state_1.sqlite");
    expect_refused(plan::build(options(home)), {ErrorCode::ConfigAmbiguous, "本地索引目标不是普通文件。"});
  }
}

TEST(PlanBuild, AFileGrowingWhileHashedIsRefused) {
  CodexHome home;
  const fs::path file = home.session(uuid(1), {meta_line(uuid(1), "openai"), "{}\n"});
  // The hook runs inside build at the step "plan.sized" and appends a line there. The temporary
  // stream closes at the end of the statement, so the bytes are in the file before build goes on
  // to find more than it had measured.
  kovra_migrate::step_hook::Scoped hook([&](std::string_view step) {
    if (step == "plan.sized") std::ofstream(file, std::ios::app) << "{\"late\":1}\n";
  });
  expect_refused(plan::build(options(home)),
                 {ErrorCode::ConfigAmbiguous, "聊天记录在预览时仍在写入，请退出 Codex 后重新预览。"});
}

TEST(PlanBuild, AFileWithoutIdTakesTheThreadWhoseRolloutPathNamesIt) {
  CodexHome home;
  home.file(rel("a"), "{\"type\":\"session_meta\",\"payload\":{\"model_provider\":\"openai\"}}\n");
  home.file(rel("b"), "{\"type\":\"session_meta\",\"payload\":{\"model_provider\":\"openai\"}}\n");
  home.state_db();
  // Thread t1 names file a by relative path. File b is named by t2 with an absolute path and by t3
  // with a relative one; both forms count as the same file, so b has two claimants.
  home.sql("state_5.sqlite", "INSERT INTO threads VALUES ('t1','" + rel("a") + "','x',NULL,NULL,'local');"
                             "INSERT INTO threads VALUES ('t2','" + (home / rel("b")).string() + "','x',NULL,NULL,'local');"
                             "INSERT INTO threads VALUES ('t3','" + rel("b") + "','x',NULL,NULL,'local');");
  auto p = plan::build(options(home));
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  ASSERT_EQ(p->files.size(), 2u);
  EXPECT_EQ(p->files[0].thread_id, "t1");
  // An unclear owner leaves the id empty instead of picking one. The build still succeeds, since
  // this home has no history database whose offsets would need the owner.
  EXPECT_EQ(p->files[1].thread_id, "");  // two threads name it
}

// History offsets: one thread, one file whose first line changes by ±7.
struct OffsetHome {
  CodexHome home;
  std::uint64_t length = 0;

  // Offsets are SQL text, so a case can pass "NULL" as well as a number. They go into
  // rollout_byte_offset, and rollout_end_byte_offset stays NULL. Rows are inserted in order, so
  // the first has rowid 1.
  OffsetHome(const std::string& from, const std::vector<std::string>& offsets) {
    const std::string line = meta_line("t1", from);
    length = line.size();
    home.file(rel("t1"), line + "{\"turn\":1}\n");
    home.history_db();
    std::string sql;
    int turn = 0;
    for (const std::string& v : offsets) {
      sql += "INSERT INTO thread_turns VALUES ('t1','turn" + std::to_string(turn++) + "',0," + v + ",0,NULL);";
    }
    // Thread t9 has no session file. Its offset 5 would lie inside the first line if it were taken
    // for t1's, and the build would be refused, so this row checks that other threads are left
    // alone.
    sql += "INSERT INTO thread_turns VALUES ('t9','other',0,5,0,5);";
    home.sql("thread_history_1.sqlite", sql);
  }
};

TEST(PlanOffsets, MoveEveryOffsetBehindTheFirstLine) {
  const std::string up = "openai";            // -> "openai-relay1": +7
  const std::string down = "openai-relay1";   // -> "openai": -7
  for (const auto& [from, to, delta] : {std::tuple{up, down, 7}, std::tuple{down, up, -7}}) {
    SCOPED_TRACE(delta);
    // The line's size, newline included, is also the offset of the first body byte, so L is the
    // smallest non-zero offset that may move.
    const std::uint64_t probe = meta_line("t1", from).size();
    const auto L = static_cast<std::int64_t>(probe);
    // L + 100 lies beyond the body, which is only 11 bytes long, and is still accepted and moved.
    OffsetHome f(from, {"0", std::to_string(L), std::to_string(L + 100), "NULL"});
    auto p = plan::build(options(f.home, to));
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    // Both offset columns of the thread, the end offsets all NULL.
    ASSERT_EQ(p->offsets.size(), 2u);
    EXPECT_EQ(p->offsets[1].column, "rollout_end_byte_offset");
    EXPECT_EQ(p->offsets[1].after, p->offsets[1].before);
    const plan::OffsetScope& s = p->offsets[0];
    EXPECT_EQ(s.table, "thread_turns");
    EXPECT_EQ(s.column, "rollout_byte_offset");
    // Each pair is a rowid and its offset. Going up, L becomes L + 7; going down, L - 7. Offset 0
    // means the start of the file and stays, and NULL stays NULL. The scope lists unmoved rows
    // too, whereas cells hold only real changes.
    EXPECT_EQ(s.before, (std::vector<plan::OffsetPair>{{1, 0}, {2, L}, {3, L + 100}, {4, std::nullopt}}));
    EXPECT_EQ(s.after,
              (std::vector<plan::OffsetPair>{{1, 0}, {2, L + delta}, {3, L + 100 + delta}, {4, std::nullopt}}));
    ASSERT_EQ(p->cells.size(), 2u);  // the NULLs and the 0 make no cell
    EXPECT_EQ(p->cells[0].key, (std::vector<plan::KeyPair>{{"rowid", std::int64_t{2}}}));
    EXPECT_EQ(p->cells[1].after, plan::Value(L + 100 + delta));

    // L - 1 is the first line's newline. An offset within the rewritten line has no sure new
    // position, so the plan is refused instead of guessing.
    OffsetHome inside(from, {std::to_string(L - 1)});
    expect_refused(plan::build(options(inside.home, to)),
                   {ErrorCode::OffsetPreconditionFailed, "历史索引偏移不在可确认的聊天正文范围，未修改记录。"});
    OffsetHome negative(from, {"-1"});
    expect_refused(plan::build(options(negative.home, to)),
                   {ErrorCode::OffsetPreconditionFailed, "历史索引偏移不在可确认的聊天正文范围，未修改记录。"});
  }
  // The largest 64-bit value plus 7 doesn't fit. This gives a ConfigAmbiguous error with its own
  // message, not the precondition failure used for offsets in a wrong place.
  OffsetHome overflow("openai", {std::to_string(std::numeric_limits<std::int64_t>::max())});
  expect_refused(plan::build(options(overflow.home, "openai-relay1")),
                 {ErrorCode::ConfigAmbiguous, "历史索引偏移超出范围。"});
}

TEST(PlanOffsets, PagedThreadsMoveOnlyWhenTheirFileIsCertain) {
  const Refusal unsure{ErrorCode::OffsetPreconditionFailed, "分页会话的历史偏移对应文件无法唯一确认，未修改聊天记录。"};
  // Builds a home in which every listed file claims thread t1, whose turn starts at 0 and ends at
  // 200. rollout is pasted in as SQL, so it is either NULL or a quoted path. The home lives on the
  // heap, so returning it passes on a pointer and the home itself stays put.
  const auto home_with = [](const std::vector<std::pair<std::string, std::string>>& files,
                            const std::string& rollout) {
    auto h = std::make_unique<CodexHome>();
    for (const auto& [name, provider] : files) h->file(rel(name), meta_line("t1", provider) + "{}\n");
    h->history_db();
    h->sql("thread_history_1.sqlite", "INSERT INTO thread_turns VALUES ('t1','a',0,0,0,200);");
    h->state_db();
    h->sql("state_5.sqlite", "INSERT INTO threads VALUES ('t1'," + rollout + ",'x',NULL,NULL,'local');");
    return h;
  };
  // Two pages changed alike: one mapping.
  auto alike = home_with({{"p1", "openai"}, {"p2", "openai"}}, "NULL");
  // Both first lines grow by 5, so offset 200 becomes 205 whichever page it belongs to, and the
  // owner need not be known.
  auto p = plan::build(options(*alike));
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->offsets.size(), 2u);
  // Differently: refused, unless the rollout path names one of them.
  auto differ = home_with({{"p1", "openai"}, {"p2", "open"}}, "NULL");
  // One page would move 200 to 205 and the other to 207, and nothing says which is right.
  expect_refused(plan::build(options(*differ)), unsure);
  auto named = home_with({{"p1", "openai"}, {"p2", "open"}}, "'" + rel("p2") + "'");
  p = plan::build(options(*named));
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  ASSERT_EQ(p->offsets.size(), 2u);
  EXPECT_EQ(p->offsets[1].after[0].second, 207);  // "open" to "kovra-relay" adds 7
  // A page already on the target, with the offsets possibly its own: refused
  // rather than moved with the other page.
  auto unchanged = home_with({{"p1", "openai"}, {"p2", kTarget}}, "NULL");
  expect_refused(plan::build(options(*unchanged)), unsure);
  // Named as the unchanged page: the offsets stay, no scope.
  auto stays = home_with({{"p1", "openai"}, {"p2", kTarget}}, "'" + rel("p2") + "'");
  // The named page doesn't change length, so its offsets are already right, even though the other
  // page is still to be rewritten.
  p = plan::build(options(*stays));
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_TRUE(p->offsets.empty());

  // A changed file without a thread id: only all-NULL offsets let it pass.
  CodexHome anonymous;
  // The file has no id and there is no state database to name its thread, so any thread in the
  // history could be its owner.
  anonymous.file(rel("x"), "{\"type\":\"session_meta\",\"payload\":{\"model_provider\":\"openai\"}}\n");
  anonymous.history_db();
  anonymous.sql("thread_history_1.sqlite", "INSERT INTO thread_turns VALUES ('t1','a',0,NULL,0,NULL);");
  EXPECT_TRUE(plan::build(options(anonymous)).ok());
  // One real offset is enough to refuse, though nothing ties t2 to this file: the link can't be
  // ruled out.
  anonymous.sql("thread_history_1.sqlite", "INSERT INTO thread_turns VALUES ('t2','a',0,NULL,0,3);");
  expect_refused(plan::build(options(anonymous)),
                 {ErrorCode::OffsetPreconditionFailed,
                  "部分旧会话缺少线程ID且无法关联本地索引，未迁移，以保护历史读取位置。"});
}

TEST(PlanBuild, TheLockIsHeldByOneCallerAtATime) {
  CodexHome home;
  // The lock lives as long as the returned descriptor, so first has to stay in scope while the
  // others try.
  auto first = plan::lock(home.path());
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto second = plan::lock(home.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "另一个聊天修复或迁移操作正在进行，请等待完成。");
  // Another process is refused too (flock(1) without waiting).
  const auto r = kovra_test::run_process(
      {"/usr/bin/flock", "-n", (home / ".kovra-401-repair.lock").string(), "true"});
  EXPECT_NE(r.exit_code, 0);
  *first = kovra_core::Fd();
  // Assigning an empty Fd to first closed the held descriptor and so released the lock. It can
  // then be taken again in the same home.
  EXPECT_TRUE(plan::lock(home.path()).ok());
}

TEST(PlanBuild, SafeConfinesToTheHome) {
  CodexHome home;
  home.file("a/b.txt", "");
  fs::create_directory_symlink(home / "a", home / "l");
  EXPECT_EQ(*plan::safe(home.path(), home / "a" / "b.txt"), home / "a" / "b.txt");
  // A path that doesn't exist yet is accepted, so callers can check a destination before creating
  // it.
  EXPECT_EQ(*plan::safe(home.path(), home / "missing" / "x"), home / "missing" / "x");
  EXPECT_EQ(*plan::relative(home.path(), home / "a" / "b.txt"), fs::path("a/b.txt"));
  // Dots are refused by form: a/../a would end up inside the home, and path's / operator keeps
  // such parts instead of resolving them. The link l also leads to a folder within the home and is
  // refused all the same.
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {home.path().parent_path() / "x", "迁移目标超出当前 Codex 数据目录。"},
      {home / "a" / ".." / "a", "迁移目标路径无效。"},
      {home / "." / "a", "迁移目标路径无效。"},
      {home / "l" / "b.txt", "迁移目标包含符号链接或目录连接，未修改聊天记录。"}};
  for (const auto& [path, message] : refused) {
    auto r = plan::safe(home.path(), path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message(), message) << path;
  }
}

TEST(PlanBuild, HashBodyHashesFromAnOffsetUpToALimit) {
  CodexHome home;
  // "head\n" takes 5 bytes, so hashing from offset 5 covers just the run of x.
  const fs::path f = home.file("f", "head\n" + std::string(200000, 'x'));
  auto all = plan::hash_body(f, 5, std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->second, 200000u);
  EXPECT_EQ(all->first, kovra_core::digest::sha256_hex(std::string(200000, 'x')));
  // The limit counts bytes from the offset, not from the start of the file: 70000 bytes are
  // hashed, ending at position 70005. The second value returned is the number of bytes hashed.
  auto some = plan::hash_body(f, 5, 70000);
  EXPECT_EQ(some->second, 70000u);
  EXPECT_EQ(some->first, kovra_core::digest::sha256_hex(std::string(70000, 'x')));
}

}  // namespace
