// The OpenCode stores: databases of the three layouts built with the sqlite3
// program, and hand-made trees of the older JSON store.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <chrono>
#include <map>
#include <optional>

#include "app/sessions/file_index.h"
#include "app/sessions/files.h"
#include "app/sessions/opencode.h"
#include "app/sessions/sessions_test_support.h"
#include "core/encoding.h"
#include "core/file_key.h"

namespace kovra_test::sessions {
namespace {

using namespace kovra_app::sessions;
namespace fs = std::filesystem;

// Runs SQL through the sqlite3 program.
void sql(const fs::path& db, const std::string& text) {
  // The database's folder has to exist before the sqlite3 program is asked to create the file in
  // it. The ASSERT below returns from this function only: a failed script marks the test failed,
  // but the calling test runs on to its own checks.
  fs::create_directories(db.parent_path());
  // The SQL goes through a file and not the command line, so quotes and JSON in it never meet the
  // shell. Each call writes script.sql anew beside the database. The two paths stand in single
  // quotes and so must hold none themselves.
  const fs::path script = db.parent_path() / "script.sql";
  write_file(script, text);
  const std::string cmd = "sqlite3 '" + db.string() + "' < '" + script.string() + "'";
  // Only the first 200 bytes of the SQL are printed on failure, since some tests pass scripts with
  // many rows.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << text.substr(0, 200);
}

// Gives the command's standard output as it came, with the newline at its end, so callers compare
// with "0\n" and not "0". The exit status is not returned; a failing command shows itself by its
// text.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// In this layout a message's text lives in separate part rows. Both message and part carry the
// session's id, and the data column holds JSON.
constexpr const char* kOlder =
    "CREATE TABLE session(id TEXT PRIMARY KEY, title TEXT, directory TEXT NOT NULL, time_updated INTEGER);"
    "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);"
    "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created INTEGER, data TEXT);";
// Here a message's row holds its whole content in data, with no part table, and seq gives its
// place. The kv table can record a migration from the older tables; session_pending and
// event_sequence hold further rows by session that a removal has to clear as well.
constexpr const char* kNewer =
    "CREATE TABLE session_v2(id TEXT PRIMARY KEY, title TEXT, directory TEXT NOT NULL, time_updated INTEGER);"
    "CREATE TABLE session_message(id TEXT PRIMARY KEY, session_id TEXT, type TEXT, seq INTEGER, time_created "
    "INTEGER, time_updated INTEGER, data TEXT);"
    "CREATE TABLE kv(key TEXT PRIMARY KEY, value TEXT, time_created INTEGER, time_updated INTEGER);"
    "CREATE TABLE session_pending(session_id TEXT); CREATE TABLE event_sequence(aggregate_id TEXT);";

// Builds the inserts for one session whose messages each have one text part and tokens of 2 in and
// 1 out. With three messages a read should count 6 input tokens. Ids and times go into the SQL
// unescaped, so an id must hold no single quote.
std::string older_session(const std::string& id, std::int64_t updated, int messages) {
  std::string s = "INSERT INTO session VALUES('" + id + "','T " + id + "','/p'," + std::to_string(updated) + ");";
  for (int i = 0; i < messages; ++i) {
    // For "ses_a" and i = 1 this gives message msg_ses_a_1 with part prt_msg_ses_a_1, time 1001
    // and text "hello 1". Rising times make the order of reading the order of i.
    const std::string mid = "msg_" + id + "_" + std::to_string(i);
    s += "INSERT INTO message VALUES('" + mid + "','" + id + "'," + std::to_string(1000 + i) +
         ",'{\"role\":\"user\",\"tokens\":{\"input\":2,\"output\":1}}');";
    s += "INSERT INTO part VALUES('prt_" + mid + "','" + mid + "','" + id + "'," + std::to_string(1000 + i) +
         ",'{\"type\":\"text\",\"text\":\"hello " + std::to_string(i) + "\"}');";
  }
  return s;
}

TEST(OpencodeContent, PartsToBlocks) {
  // A tool part gives a call from its state's input, printed as "null" when there is none, and a
  // result when output or error is present. Output wins: "o" beside error "e" gives "o", and error
  // alone gives "e". An output of null still counts as present and gives the result "null", while
  // an empty state gives the call alone.
  struct Case {
    Json part;
    std::vector<std::pair<std::string, std::string>> blocks;  // kind, text
  } cases[] = {
      {Json{{"type", "tool"}, {"tool", "bash"}, {"state", {{"input", "ls"}, {"output", "o"}, {"error", "e"}}}},
       {{"tool_call", "ls"}, {"tool_result", "o"}}},
      {Json{{"type", "tool"}, {"tool", "bash"}, {"state", {{"error", "e"}}}}, {{"tool_call", "null"}, {"tool_result", "e"}}},
      {Json{{"type", "tool"}, {"state", {{"output", nullptr}}}}, {{"tool_call", "null"}, {"tool_result", "null"}}},
      {Json{{"type", "tool"}, {"state", Json::object()}}, {{"tool_call", "null"}}},
      {Json{{"type", "file"}, {"mime", "image/"}, {"url", "https://x"}},
       {{"image", "图片记录（外部地址、未知格式或超过 512 KiB，未加载）"}}},
      {Json{{"type", "file"}, {"mime", "application/pdf"}, {"filename", "a.pdf"}}, {{"attachment", "附件记录（未读取外部文件）"}}},
      {Json{{"type", "step"}}, {{"event", "{\n  \"type\": \"step\"\n}"}}},
      // The marks around a model step show nothing.
      {Json{{"type", "step-start"}, {"snapshot", "4b825dc6"}}, {}},
      {Json{{"type", "step-finish"}, {"reason", "stop"}, {"cost", 0}, {"tokens", {{"input", 9}, {"output", 2}}}}, {}},
      {Json{{"text", "x"}}, {{"event", "{\n  \"text\": \"x\"\n}"}}},
  };
  for (const Case& c : cases) {
    std::vector<Block> got = opencode::read_parts({c.part});
    // The sizes must agree before the loop indexes both lists by the same i; the two step marks
    // expect no block, so their loop does not run.
    ASSERT_EQ(got.size(), c.blocks.size()) << c.part.dump();
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.blocks[i].first);
      EXPECT_EQ(got[i].text, c.blocks[i].second);
    }
  }
  // One object takes all three offers. Each has a valid output of 1 beside an input that is
  // negative, a fraction or a string, so an empty pair at the end shows that half a pair is not
  // kept.
  opencode::Tokens t;
  for (const char* bad : {R"({"tokens":{"input":-5,"output":1}})", R"({"tokens":{"input":1.5,"output":1}})",
                          R"({"tokens":{"input":"1","output":1}})"})
    t.offer(Json::parse(bad));
  EXPECT_FALSE(t.pair().has_value());
  // The command is given only for an id of the expected form: an underscore after "ses" passes, a
  // dash gives no command at all.
  EXPECT_EQ(opencode::resume("ses_abc"), "opencode -s ses_abc");
  EXPECT_EQ(opencode::resume("ses-abc"), std::nullopt);
}

TEST(OpencodeDatabase, OlderLayoutListReadAndDelete) {
  Homes h;
  // Four sessions go in and three are expected back: "ses-bad" has an id of the wrong form and is
  // left out of the list. "ses_c" has an empty title and one message without parts, and the lowest
  // update time of those listed, so it comes last.
  sql(h.opencode_db, std::string(kOlder) + older_session("ses_a", 1'700'000'000'000, 3) +
                         older_session("ses_b", 1'600'000'000'000, 1) +
                         "INSERT INTO session VALUES('ses-bad','x','/p',5);"
                         "INSERT INTO session VALUES('ses_c','','/p',4);"
                         "INSERT INTO message VALUES('msg_np','ses_c',1,'{\"role\":\"user\",\"tokens\":{\"input\":9,\"output\":9}}');");
  auto c = opencode::list(h.opencode_db);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  ASSERT_EQ(c->sessions.size(), 3u);
  EXPECT_EQ(c->sessions[0].session_id, "ses_a");
  // The column holds milliseconds: 1,700,000,000,000 is 1,700,000,000 seconds after the epoch,
  // which is 22:13:20 UTC on 14 November 2023.
  EXPECT_EQ(c->sessions[0].updated_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(c->sessions[0].message_count, 3u);
  EXPECT_EQ(c->sessions[0].storage, "database");
  EXPECT_EQ(c->sessions[2].title, "未命名 OpenCode 会话");
  // The list's id is the token of the database path and the session's own id, which is why other
  // tests can build an id without listing first.
  EXPECT_EQ(c->sessions[0].id, opencode::token(h.opencode_db, "ses_a"));

  // A message with no parts shows nothing and does not count towards the total, yet its tokens
  // still enter the statistics: 0 messages, 9 input tokens.
  auto noparts = opencode::read(h.opencode_db, c->sessions[2].id);
  ASSERT_TRUE(noparts.ok());
  EXPECT_EQ(noparts->total, 0u);
  EXPECT_EQ(noparts->statistics.input_tokens, 9u);

  auto t = opencode::read(h.opencode_db, c->sessions[0].id);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->total, 3u);
  EXPECT_EQ(t->messages[1].blocks[0].text, "hello 1");
  // Three messages of 2 input tokens each, as older_session writes them.
  EXPECT_EQ(t->statistics.input_tokens, 6u);
  EXPECT_EQ(t->resume_command, "opencode -s ses_a");

  // A message added after the read makes that revision stale.
  sql(h.opencode_db, "INSERT INTO message VALUES('msg_late','ses_a',9999,'{\"role\":\"user\"}');");
  // The revision passed here is from the read made before msg_late was added, so the removal must
  // refuse and leave the rows alone.
  auto stale = opencode::remove(h.opencode_db, c->sessions[0].id, t->revision);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "OpenCode 会话已变化或读取不完整，请重新读取后再确认删除。");
  // Leaving the revision out is no way round the check: it is refused with a message of its own,
  // which asks for a read first.
  auto none = opencode::remove(h.opencode_db, c->sessions[0].id, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "请先读取最新会话再确认删除 OpenCode 数据库记录。");

  // A new read takes in msg_late, so its revision matches the rows and the removal goes through.
  const std::string fresh = opencode::read(h.opencode_db, c->sessions[0].id)->revision;
  ASSERT_TRUE(opencode::remove(h.opencode_db, c->sessions[0].id, fresh).ok());
  EXPECT_EQ(sh("sqlite3 '" + h.opencode_db.string() + "' \"SELECT count(*) FROM message WHERE session_id='ses_a'\""), "0\n");
  // The three parts of ses_a are gone. The one left belongs to ses_b, which shows that the removal
  // is bound to its session.
  EXPECT_EQ(sh("sqlite3 '" + h.opencode_db.string() + "' \"SELECT count(*) FROM part\""), "1\n");
  EXPECT_EQ(sh("sqlite3 '" + h.opencode_db.string() + "' 'PRAGMA integrity_check'"), "ok\n");
  // The same revision a second time finds no session, and the error says so instead of calling the
  // revision stale.
  auto again = opencode::remove(h.opencode_db, c->sessions[0].id, fresh);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "OpenCode 会话已移除或不在当前数据库中，请刷新列表。");
}

TEST(OpencodeDatabase, NewerAndMidMigrationLayouts) {
  Homes h;
  // The kv row has 50 as its creation time and 60 as its update time, and 60 is the boundary. An
  // older session updated at 61 was written after the migration and is listed; one at exactly 60
  // counts as migrated and is not. With 50 as the boundary both would appear.
  sql(h.opencode_db,
      std::string(kOlder) + kNewer +
          "INSERT INTO session_v2 VALUES('ses_n','New','/n',100);"
          "INSERT INTO session_message VALUES('m1','ses_n','user',1,10,200,'{\"text\":\"hi\"}');"
          "INSERT INTO session_message VALUES('m2','ses_n','assistant',2,11,300,'{\"text\":\"yo\"}');"
          "INSERT INTO session_message VALUES('m3','ses_n','assistant',3,12,301,'{\"x\":1}');"
          "INSERT INTO session_message VALUES('m4','ses_n','assistant',4,13,302,'not json');"
          "INSERT INTO kv VALUES('migration.v1-v2','',50,60);" +
          older_session("ses_after", 61, 1) + older_session("ses_at", 60, 1) +
          "INSERT INTO session_pending VALUES('ses_n'); INSERT INTO event_sequence VALUES('ses_n');");
  auto c = opencode::list(h.opencode_db);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  ASSERT_EQ(c->sessions.size(), 2u);
  EXPECT_EQ(c->sessions[0].session_id, "ses_n");
  // The newest message time decides here, not the session's row: the row says 100, the messages go
  // up to 302. The damaged m4 is the one with 302, so the listing takes its time from the column
  // even though its data can't be parsed.
  EXPECT_EQ(c->sessions[0].updated_at, millis_text(302));
  EXPECT_EQ(c->sessions[1].session_id, "ses_after");

  auto t = opencode::read(h.opencode_db, c->sessions[0].id);
  ASSERT_TRUE(t.ok());
  // Four rows give three messages. m4 is not JSON and becomes the warning below; m3 is valid JSON
  // without known text and is kept as an "event" block.
  ASSERT_EQ(t->total, 3u);
  EXPECT_EQ(t->messages[0].role, "user");
  EXPECT_EQ(t->messages[1].blocks[0].text, "yo");
  EXPECT_EQ(t->messages[2].blocks[0].kind, "event");
  EXPECT_EQ(t->warnings, std::vector<std::string>{"OpenCode 会话包含损坏消息。"});
  // The revision is current, but the read it came from was incomplete. A session with a damaged
  // row can't be removed, as the user has not seen all that would be lost.
  auto damaged = opencode::remove(h.opencode_db, c->sessions[0].id, t->revision);
  ASSERT_FALSE(damaged.ok());

  // With the damaged row gone the session reads whole. The rows have changed, so a new revision is
  // read before the removal.
  sql(h.opencode_db, "DELETE FROM session_message WHERE id='m4';");
  const std::string rev = opencode::read(h.opencode_db, c->sessions[0].id)->revision;
  ASSERT_TRUE(opencode::remove(h.opencode_db, c->sessions[0].id, rev).ok());
  // The three counts are added up, so the sum is 0 only if each table is empty: the removal has to
  // clear the side tables along with the session's own row.
  EXPECT_EQ(sh("sqlite3 '" + h.opencode_db.string() +
               "' \"SELECT (SELECT count(*) FROM session_pending)+(SELECT count(*) FROM event_sequence)+(SELECT "
               "count(*) FROM session_v2)\""),
            "0\n");
}

TEST(OpencodeDatabase, BusyLinkedAndMissing) {
  Homes h;
  // A database that does not exist is an empty list and no error, since OpenCode may not be
  // installed. Reading a given id from it does fail, with an Io error.
  EXPECT_TRUE(opencode::list(h.opencode_db)->sessions.empty());
  EXPECT_EQ(opencode::read(h.opencode_db, "opencode:" + std::string(64, 'a')).error().code(),
            kovra_core::ErrorCode::Io);
  sql(h.opencode_db, std::string(kOlder) + older_session("ses_a", 1, 1));
  // The link points at a good database, so the refusal can come only from the path being a link.
  fs::create_symlink(h.opencode_db, h.base / "link.db");
  EXPECT_EQ(opencode::list(h.base / "link.db").error().message(),
            "OpenCode 数据库路径经过链接或非常规文件，已停止操作。");

  const std::string id = opencode::list(h.opencode_db)->sessions.at(0).id;
  const std::string rev = opencode::read(h.opencode_db, id)->revision;
  // A second connection takes SQLite's write lock. BEGIN IMMEDIATE takes it at once without
  // writing anything, so the data and its revision stay as read and the removal fails on the lock
  // alone.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(h.opencode_db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto busy = opencode::remove(h.opencode_db, id, rev);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), opencode::kDatabaseFailure);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The same id and revision work once the lock is released, which shows that the failed attempt
  // changed nothing in the session.
  EXPECT_TRUE(opencode::remove(h.opencode_db, id, rev).ok());
}

TEST(OpencodeDatabase, RowAndPartLimits) {
  Homes h;
  // Limits of 50 messages and 100 parts stand for the 20,000 and 40,000 a
  // read has unless told; 51 messages and 101 parts in one session, built
  // by the program.
  const opencode::ReadLimits defaults;
  EXPECT_EQ(defaults.messages, 20000u);
  EXPECT_EQ(defaults.parts, 40000u);
  const opencode::ReadLimits limits{50, 100};
  // The recursive queries count from 1 to 51 and to 101. Part i goes to message (i+1)/2 in whole
  // numbers: parts 1 and 2 to message 1, 99 and 100 to message 50, and 101 to message 51. The ids
  // are padded to six digits, so they sort as the numbers do.
  sql(h.opencode_db, std::string(kOlder) +
                         "INSERT INTO session VALUES('ses_m','M','/p',1);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<51) "
                         "INSERT INTO message SELECT printf('msg_%06d',i),'ses_m',i,'{\"role\":\"user\"}' FROM n;"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<101) "
                         "INSERT INTO part SELECT printf('prt_%06d',i),printf('msg_%06d',(i+1)/2),'ses_m',i,"
                         "'{\"type\":\"text\",\"text\":\"p\"}' FROM n;");
  const std::string id = opencode::token(h.opencode_db, "ses_m");
  auto over = opencode::read(h.opencode_db, id, limits);
  ASSERT_TRUE(over.ok()) << over.error().to_string();
  EXPECT_EQ(over->total, 50u);
  // Each limit is one short of what is stored, and each gives its own warning, the one for
  // messages first.
  EXPECT_EQ(over->warnings, (std::vector<std::string>{"OpenCode 会话超出读取限制，内容未完整加载。",
                                                      "OpenCode 会话部件超出读取限制，内容未完整加载。"}));
  // Taking away the last row of each table leaves exactly 50 and 100. A session that just fills
  // its limits is complete and must give no warning.
  sql(h.opencode_db, "DELETE FROM message WHERE id='msg_000051'; DELETE FROM part WHERE id='prt_000101';");
  auto exact = opencode::read(h.opencode_db, id, limits);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->total, 50u);
  EXPECT_TRUE(exact->warnings.empty());
}

// ---- the older JSON tree ----------------------------------------------------

struct Tree {
  fs::path root;
  // The file is named after the id inside it, which the store checks. Every session gets the same
  // update time, so a test that looks for a certain one should go by its id unless order is what
  // it tests.
  void session(const std::string& id, const std::string& title = "T") {
    write_file(root / "session" / "global" / (id + ".json"),
               OJson{{"id", id}, {"title", title}, {"directory", "/d"}, {"time", {{"updated", 1'700'000'000'000}}}}.dump());
  }
  // Writes the message's file under its session and one part file under the message's own folder.
  // The part's text repeats the message id, as in "t msg_1", so a test can tell from a block which
  // message it came from.
  void message(const std::string& sid, const std::string& mid, std::int64_t created) {
    write_file(root / "message" / sid / (mid + ".json"),
               OJson{{"id", mid}, {"sessionID", sid}, {"role", "user"}, {"time", {{"created", created}}}}.dump());
    write_file(root / "part" / mid / "prt_1.json",
               OJson{{"id", "prt_1"}, {"messageID", mid}, {"type", "text"}, {"text", "t " + mid}}.dump());
  }
};

// Fails the n-th rename, or stands in for OpenCode writing a new file at the
// first moved file's place just before the failure.
struct FailingRename : FileOps {
  // Counts from 1, and every rename through this object adds to the count. Only the call that
  // equals it fails; later ones reach the real rename, so a rollback after the failure can still
  // move files back.
  int fail_at;
  // Left empty, the failure is a plain one and no file is written.
  fs::path recreate;
  int calls = 0;
  int rename_noreplace(const char* from, const char* to) override {
    if (++calls == fail_at) {
      if (!recreate.empty()) write_file(recreate, "{}");
      // Reports failure as the system call does, with -1 and the reason in errno.
      errno = EIO;
      return -1;
    }
    return FileOps::rename_noreplace(from, to);
  }
};

TEST(OpencodeLegacy, ListReadAndOrder) {
  Homes h;
  Tree t{h.storage};
  // Blanks count as no title, and the 300 characters of the next one are cut to 160 code points.
  // The ses_c file holds another id than its name, so it is left out of the list with a warning
  // and does not stop the others.
  t.session("ses_a", "   ");
  t.session("ses_b", std::string(300, 'x'));
  write_file(h.storage / "session" / "global" / "ses_c.json", OJson{{"id", "ses_other"}}.dump());
  // Written out of order on purpose. Messages sort by creation time and then by id, so the two at
  // 5 come as msg_1, msg_2, and msg_0 at 9 comes last although its id is the lowest.
  t.message("ses_a", "msg_2", 5);
  t.message("ses_a", "msg_1", 5);
  t.message("ses_a", "msg_0", 9);
  auto c = opencode_legacy::list(h.storage);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  ASSERT_EQ(c->sessions.size(), 2u);
  EXPECT_EQ(c->sessions[0].title, "未命名 OpenCode 会话");
  EXPECT_EQ(kovra_core::encoding::code_points(c->sessions[1].title), 160u);
  EXPECT_EQ(c->warnings, std::vector<std::string>{"OpenCode 历史会话标识与索引文件不匹配。"});
  auto r = opencode_legacy::read(h.storage, c->sessions[0].id);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->total, 3u);
  EXPECT_EQ(r->messages[0].blocks[0].text, "t msg_1");
  EXPECT_EQ(r->messages[2].blocks[0].text, "t msg_0");
  EXPECT_EQ(r->session.storage, "legacy");
}

TEST(OpencodeLegacy, DeleteRollsBackAndNeverOverwrites) {
  Homes h;
  Tree t{h.storage};
  t.session("ses_a");
  t.message("ses_a", "msg_1", 1);
  t.message("ses_a", "msg_2", 2);
  SessionLibrary lib = h.library();
  const std::string id = opencode_legacy::list(h.storage)->sessions.at(0).id;
  const std::string rev = lib.read(id, 0, 10)->revision;
  // Files in path order: message/ses_a/msg_1, message/ses_a/msg_2, part/msg_1/prt_1, ...
  const fs::path first = h.storage / "message" / "ses_a" / "msg_1.json";
  const std::string before = file_text(first);
  {
    FailingRename ops;
    // A failure on the third rename comes after some files have moved, so there is something to
    // put back.
    ops.fail_at = 3;
    ScopedFileOps scope(ops);
    auto r = lib.delete_with_revision(id, rev);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::Io);
  }
  // The rollback has to return the moved file with its old bytes and leave no staging folder. The
  // search from position 0 gives 0 only when the name starts with the prefix.
  EXPECT_EQ(file_text(first), before);
  for (const auto& e : fs::directory_iterator(h.storage))
    EXPECT_NE(e.path().filename().string().rfind(".kovra-session-delete-", 0), 0u);
  {
    // A new object starts its count at zero again. The id and revision from before still hold,
    // because the first rollback restored every file.
    FailingRename ops;
    ops.fail_at = 3;
    ops.recreate = first;
    ScopedFileOps scope(ops);
    auto r = lib.delete_with_revision(id, rev);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "历史会话删除中断，部分文件保留在 OpenCode 存储中的 .kovra-session-delete-* 目录。请按 manifest.json "
              "恢复，未覆盖外部新文件。");
  }
  // The file that appeared in the meantime keeps its content. The rollback must not replace it, so
  // the original can't go home and stays in the staging folder.
  EXPECT_EQ(file_text(first), "{}");
  fs::path staging;
  for (const auto& e : fs::directory_iterator(h.storage))
    if (e.path().filename().string().rfind(".kovra-session-delete-", 0) == 0) staging = e.path();
  ASSERT_FALSE(staging.empty());
  const OJson manifest = OJson::parse(file_text(staging / "manifest.json"));
  // A staged file's name is its index in the manifest's list: file "0" is the first entry,
  // message/ses_a/msg_1.json. This is what someone needs to restore by hand.
  EXPECT_EQ(manifest["files"][0], "message/ses_a/msg_1.json");
  EXPECT_EQ(file_text(staging / "0"), before);
  // Exactly read and write for the owner, nothing for group or others.
  EXPECT_EQ(fs::status(staging / "manifest.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A staging folder left behind does not make listing fail; it comes up as a warning until
  // someone restores the files.
  auto c = lib.list();
  ASSERT_TRUE(c.ok());
  EXPECT_NE(std::find(c->warnings.begin(), c->warnings.end(),
                      "OpenCode 存储中有未完成的会话移除暂存，请根据其中的 manifest.json 恢复文件后再继续管理。"),
            c->warnings.end());
}

TEST(OpencodeLegacy, DeleteWithTheRevisionRemovesFilesAndKeepsFolders) {
  Homes h;
  Tree t{h.storage};
  t.session("ses_a");
  t.session("ses_b");
  t.message("ses_a", "msg_1", 1);
  SessionLibrary lib = h.library();
  std::string id;
  const auto listed = opencode_legacy::list(h.storage);
  ASSERT_TRUE(listed.ok());
  // Both sessions have the same update time, so the id is looked up by name and not by place.
  for (const Session& s : listed->sessions)
    if (s.session_id == "ses_a") id = s.id;
  const std::string rev = lib.read(id, 0, 10)->revision;
  // A part added after the read belongs to the session's revision too, so the old revision is
  // refused. The read that follows takes in prt_2, and the removal then takes both parts.
  write_file(h.storage / "part" / "msg_1" / "prt_2.json", OJson{{"type", "text"}, {"text", "new"}}.dump());
  auto stale = lib.delete_with_revision(id, rev);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "历史会话已变化，请重新读取后确认删除。");
  ASSERT_TRUE(lib.delete_with_revision(id, lib.read(id, 0, 10)->revision).ok());
  // is_empty would throw if the folder were missing, so this checks two things: the folder is
  // still there, and it has no files.
  EXPECT_TRUE(fs::is_empty(h.storage / "message" / "ses_a"));
  EXPECT_TRUE(fs::is_empty(h.storage / "part" / "msg_1"));
  auto c = lib.list();
  ASSERT_EQ(c->sessions.size(), 1u);
  EXPECT_EQ(c->sessions[0].session_id, "ses_b");
}

TEST(OpencodeLegacy, LinksPipesAndDuplicates) {
  Homes h;
  Tree t{h.storage};
  t.session("ses_a");
  // A named pipe would block a reader that simply opened it. The listing refuses as a whole here
  // and does not skip the entry.
  ASSERT_EQ(::mkfifo((h.storage / "session" / "global" / "ses_p.json").c_str(), 0600), 0);
  EXPECT_EQ(opencode_legacy::list(h.storage).error().message(), "OpenCode 历史会话文件数量或类型超过限制。");
  fs::remove(h.storage / "session" / "global" / "ses_p.json");
  t.message("ses_a", "msg_1", 1);
  // A second file with the same message id, one folder further down. It is found there, and the
  // read refuses instead of choosing one of the two.
  write_file(h.storage / "message" / "ses_a" / "sub" / "msg_1.json",
             OJson{{"id", "msg_1"}, {"sessionID", "ses_a"}}.dump());
  const std::string id = opencode_legacy::list(h.storage)->sessions.at(0).id;
  EXPECT_EQ(opencode_legacy::read(h.storage, id).error().message(),
            "OpenCode 消息标识、归属或文件名不一致，已保留原文件。");
  // With the duplicate removed, the next refusal can come only from the link placed among the
  // parts.
  fs::remove(h.storage / "message" / "ses_a" / "sub" / "msg_1.json");
  fs::create_symlink(h.storage / "message", h.storage / "part" / "msg_1" / "linked.json");
  EXPECT_EQ(opencode_legacy::read(h.storage, id).error().message(),
            "OpenCode 历史会话路径经过链接或非常规文件，已停止操作。");
}

// Records nested past what the parser takes (a row of the newer layout in
// its "content", or as the whole row; a part of the older layout; a part
// file of the JSON tree) count as damaged, as any record the parser
// refuses: a warning, or the JSON tree's refusal, never the end of the
// process. One nested within it is read, printed to its bounded depth.
TEST(OpencodeStores, RecordsNestedPastTheParsersDepthAreDamagedNotFatal) {
  // nested(3) is "[[[]]]". It is valid JSON at any depth, so only the depth can make a parser
  // refuse it.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deep = nested(100000);
  const std::string tool = R"({"type":"tool","tool":"f","state":{"input":)" + nested(900) + "}}";
  enum Store { Newer, Older, Legacy };
  struct Case {
    const char* name;
    Store store;
    std::string data;  // the row or part file
    // At most one of warning and refusal is filled. With both empty the record must read and
    // export without complaint.
    std::string warning;
    std::string refusal;
  };
  // The data of the database rows is placed inside single quotes in SQL, so it must hold none. The
  // last row drops the opening brace of the tool text with substr(1), so that an id can be put in
  // front as the object's first member.
  const Case cases[] = {
      {"newer row, nested content", Newer, R"({"content":[)" + deep + "]}", "OpenCode 会话包含损坏消息。", ""},
      {"newer row, nested whole", Newer, R"({"x":)" + deep + "}", "OpenCode 会话包含损坏消息。", ""},
      {"older part, nested input", Older, R"({"type":"tool","tool":"f","state":{"input":)" + deep + "}}",
       "OpenCode 会话包含损坏的消息部件。", ""},
      {"legacy part file, nested input", Legacy,
       R"({"id":"prt_1","type":"tool","tool":"f","state":{"input":)" + deep + "}}", "",
       "OpenCode 历史会话 JSON 损坏，已保留原文件。"},
      {"newer row, 900 deep", Newer, R"({"content":[)" + tool + "]}", "", ""},
      {"older part, 900 deep", Older, tool, "", ""},
      {"legacy part file, 900 deep", Legacy, R"({"id":"prt_1",)" + tool.substr(1), "", ""},
  };
  for (const Case& c : cases) {
    Homes h;
    std::string id;
    if (c.store == Legacy) {
      Tree t{h.storage};
      t.session("ses_a");
      t.message("ses_a", "msg_1", 1);
      // Replaces the part that the call above has just written, under the same name.
      write_file(h.storage / "part" / "msg_1" / "prt_1.json", c.data);
      id = opencode_legacy::list(h.storage)->sessions.at(0).id;
    } else if (c.store == Newer) {
      // The first message is sound, so the page still has something to show when the second one is
      // damaged.
      sql(h.opencode_db, std::string(kNewer) + "INSERT INTO session_v2 VALUES('ses_n','N','/n',100);"
                         "INSERT INTO session_message VALUES('m1','ses_n','user',1,10,200,'{\"text\":\"q\"}');"
                         "INSERT INTO session_message VALUES('m2','ses_n','assistant',2,11,300,'" + c.data + "');");
      id = opencode::token(h.opencode_db, "ses_n");
    } else {
      sql(h.opencode_db, std::string(kOlder) + older_session("ses_o", 1, 1) +
                             "INSERT INTO part VALUES('prt_x','msg_ses_o_0','ses_o',2000,'" + c.data + "');");
      id = opencode::token(h.opencode_db, "ses_o");
    }
    const SessionLibrary lib = h.library();
    const Result<Transcript> page = lib.read(id, 0, 50);
    const Result<std::string> md = lib.markdown(id);
    // The JSON tree refuses the session outright, in the page and in the export, with the same
    // message.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(page.ok()) << c.name;
      EXPECT_EQ(page.error().message(), c.refusal) << c.name;
      ASSERT_FALSE(md.ok()) << c.name;
      EXPECT_EQ(md.error().message(), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().to_string();
    if (!c.warning.empty()) {
      EXPECT_EQ(page->warnings, std::vector<std::string>{c.warning}) << c.name;
      // A page may be shown with a warning, but the export refuses: an exported file would not
      // show that something is missing.
      ASSERT_FALSE(md.ok()) << c.name;
      EXPECT_EQ(md.error().message(), "会话存在未完整读取的内容，请先查看提示，避免导出不完整记录。") << c.name;
      continue;
    }
    EXPECT_TRUE(page->warnings.empty()) << c.name;
    ASSERT_TRUE(md.ok()) << c.name << ": " << md.error().to_string();
    // At two spaces a level, 900 levels of brackets printed in full would take about 1.6 million
    // spaces. The notice marks where printing stopped, and the size below 16 KiB shows that it
    // did.
    EXPECT_NE(md->find(kDeepNotice), std::string::npos) << c.name;
    EXPECT_LT(md->size(), 16u * 1024) << c.name;
  }
}

// The stores that read a session whole (both OpenCode stores, a Gemini
// chat) take the library's bounds as the JSON Lines files do: the export's
// cap on its text and what the reader holds beside it (tool calls nested 31
// deep print many times their bytes),
// and the page budget, so that a page holds what the budget lets in however
// much the whole session prints. The export does not depend on the page
// budget.
TEST(SessionStores, ExportAndPageTakeTheLibrarysBounds) {
  Homes h;
  // Wraps the number 1 in 31 objects. Each level adds the six bytes {"k":}, so the compact text is
  // 187 bytes, while the indented print grows with every level.
  OJson nested = 1;
  for (int i = 0; i < 31; ++i) nested = OJson{{"k", nested}};
  const OJson part{{"type", "tool"}, {"tool", "f"}, {"state", {{"input", nested}, {"output", "ok"}}}};
  constexpr int kMessages = 12;
  // Both layouts share one database. The migration is at 50 and ses_o was updated at 100, so the
  // older session still counts as its own and can be read.
  std::string newer = std::string(kOlder) + kNewer + "INSERT INTO session_v2 VALUES('ses_n','N','/n',100);" +
                      "INSERT INTO session VALUES('ses_o','O','/o',100);"
                      "INSERT INTO kv VALUES('migration.v1-v2','',50,50);";
  Tree tree{h.storage};
  tree.session("ses_l");
  for (int i = 0; i < kMessages; ++i) {
    const std::string n = std::to_string(i);
    newer += "INSERT INTO session_message VALUES('m" + n + "','ses_n','assistant'," + n + ",1,1,'" +
             OJson{{"content", OJson::array({part})}}.dump() + "');";
    newer += "INSERT INTO message VALUES('msg_o" + n + "','ses_o'," + n + ",'{\"role\":\"assistant\"}');";
    newer += "INSERT INTO part VALUES('prt_o" + n + "','msg_o" + n + "','ses_o'," + n + ",'" + part.dump() + "');";
    // Pads the number to two digits, so 3 gives msg_l03 and 11 gives msg_l11, and the file names
    // sort as the numbers do.
    const std::string mid = "msg_l" + std::string(2 - std::min<std::size_t>(2, n.size()), '0') + n;
    write_file(h.storage / "message" / "ses_l" / (mid + ".json"),
               OJson{{"id", mid}, {"sessionID", "ses_l"}, {"role", "assistant"}, {"time", {{"created", i}}}}.dump());
    OJson p = part;
    p["id"] = "prt_1";
    write_file(h.storage / "part" / mid / "prt_1.json", p.dump());
  }
  sql(h.opencode_db, newer);
  OJson chat{{"sessionId", kUuid}, {"messages", OJson::array()}};
  for (int i = 0; i < kMessages; ++i)
    chat["messages"].push_back({{"id", "m" + std::to_string(i)},
                                {"type", "gemini"},
                                {"toolCalls", OJson::array({{{"name", "f"}, {"args", nested}}})}});
  write_file(h.gemini / "tmp" / "p" / "chats" / "session-a.json", chat.dump());
  // Lists through the library and picks the session by its agent, as the test has only one Gemini
  // chat. With none found the id is empty and the export below fails.
  const auto gemini_id = [&] {
    const Result<Catalog> listed = h.library().list();
    for (const Session& s : listed->sessions)
      if (s.agent == "gemini") return s.id;
    return std::string();
  };
  struct Case {
    const char* name;
    std::string id;
  };
  const Case cases[] = {
      {"database, newer layout", opencode::token(h.opencode_db, "ses_n")},
      {"database, older layout", opencode::token(h.opencode_db, "ses_o")},
      {"JSON tree", opencode_legacy::list(h.storage)->sessions.at(0).id},
      {"Gemini chat", gemini_id()},
  };
  for (const Case& c : cases) {
    const SessionLibrary standard = h.library();
    const Result<std::string> whole = standard.markdown(c.id);
    ASSERT_TRUE(whole.ok()) << c.name << ": " << whole.error().to_string();
    // 12 messages times 187 bytes times 8 is 17,952. The export must be larger, which proves that
    // the text printed is many times the text stored.
    EXPECT_GT(whole->size(), kMessages * nested.dump().size() * 8) << c.name;
    EXPECT_EQ(standard.read(c.id, 0, 200)->messages.size(), std::size_t{kMessages}) << c.name;

    SessionLibrary lib = h.library();
    // Half the finished text can't hold the export, so it must refuse; a shortened text would be
    // wrong.
    lib.export_cap = whole->size() / 2;
    const Result<std::string> over = lib.markdown(c.id);
    ASSERT_FALSE(over.ok()) << c.name;
    EXPECT_EQ(over.error().message(), kExportTooLarge) << c.name;
    // (room for the rows, files or document, its scan and a message's texts)
    lib.export_cap = 2 * whole->size() + (4 << 20);
    EXPECT_EQ(lib.markdown(c.id).value_or(""), *whole) << c.name;

    // A budget of under two messages' text: a page of one, the next after it.
    const Result<Transcript> one = standard.read(c.id, 0, 1);
    ASSERT_TRUE(one.ok()) << c.name;
    // Measures one message the way the budget is set below, by the names and texts of its blocks.
    // All messages are alike, so half as much again holds one but not two: with 1,000 bytes each
    // the budget is 1,500 and the second would reach 2,000.
    std::uint64_t text = 0;
    for (const Block& b : one->messages.at(0).blocks) text += b.name.size() + b.text.size();
    lib.page_budget = text + text / 2;
    const Result<Transcript> first = lib.read(c.id, 0, 200);
    ASSERT_TRUE(first.ok()) << c.name;
    EXPECT_EQ(first->messages.size(), 1u) << c.name;
    // Total, tool calls and revision describe the whole session, not the page. A revision that
    // changed with the page size could not be used to confirm a removal.
    EXPECT_EQ(first->total, std::uint64_t{kMessages}) << c.name;
    EXPECT_EQ(first->statistics.tool_calls, std::uint64_t{kMessages}) << c.name;
    EXPECT_EQ(first->revision, one->revision) << c.name;
    // The start counts messages, so the page after a short one begins at 1, the number of messages
    // received so far.
    const Result<Transcript> next = lib.read(c.id, 1, 200);
    ASSERT_TRUE(next.ok()) << c.name;
    EXPECT_EQ(next->messages.size(), 1u) << c.name;
    EXPECT_EQ(lib.markdown(c.id).value_or(""), *whole) << c.name;
  }
}

// One message far larger than a page, in every store: a page (of a budget
// the test lowers) keeps that message's blocks up to the budget and says the
// rest is in the export, with the session's counts unchanged; the next page
// starts at the next message. The export counts what its reader holds beside
// the text (the line or document and its scan, the rows or files, the
// message's built texts) against its cap: a cap that the text alone would
// fit refuses, one with room for both gives the whole text.
TEST(SessionStores, AFatMessageStaysWithinThePageAndTheExportsBounds) {
  Homes h;
  constexpr int kCalls = 40;
  constexpr std::uint64_t kBudget = 16 * 1024;
  // A hundred ones inside eleven arrays. Printed one to a line, each takes 22 spaces, the digit, a
  // comma and a newline, so about 2,500 bytes from some 220 stored. Forty calls pass 64 KiB, four
  // times the page budget.
  OJson value = OJson::array();
  for (int i = 0; i < 100; ++i) value.push_back(1);
  for (int i = 0; i < 10; ++i) value = OJson::array({value});
  const std::string sid = kUuid;
  // Claude Code and Codex: one record of tool calls, then a short answer.
  OJson uses = OJson::array();
  for (int i = 0; i < kCalls; ++i) uses.push_back({{"type", "tool_use"}, {"name", "f"}, {"input", value}});
  const OJson answer = OJson::array({{{"type", "text"}, {"text", "second"}}});
  write_file(h.claude / "projects" / "p" / "a.jsonl",
             lines({claude_msg(sid, "assistant", uses), claude_msg(sid, "assistant", answer)}));
  // Starts from an ordinary message record and swaps its content for the tool calls, so that the
  // rest of the record stays in the usual shape.
  OJson fat = codex_msg("assistant", "");
  fat["payload"]["content"] = uses;
  write_file(h.codex / "sessions" / "2025" / "rollout-a.jsonl",
             lines({codex_meta(sid), fat, codex_msg("assistant", "second")}));
  // Gemini: a chat document and a JSON Lines log of function calls.
  OJson calls = OJson::array();
  for (int i = 0; i < kCalls; ++i) calls.push_back({{"functionCall", {{"name", "f"}, {"args", value}}}});
  const OJson first{{"id", "m1"}, {"type", "gemini"}, {"content", calls}};
  const OJson second{{"id", "m2"}, {"type", "gemini"}, {"content", "second"}};
  write_file(h.gemini / "tmp" / "p" / ".project_root", "/home/u/g");
  write_file(h.gemini / "tmp" / "p" / "chats" / "session-a.json",
             OJson{{"sessionId", sid}, {"messages", OJson::array({first, second})}}.dump());
  write_file(h.gemini / "tmp" / "p" / "chats" / "session-b.jsonl",
             lines({OJson{{"sessionId", kUuid2}, {"projectHash", "h"}}, first, second}));
  // OpenCode: tool parts in the newer and the older database layouts and in
  // the legacy files.
  const auto tool = [&](int i) {
    // Numbers from 100 to 139 all have three digits, so the parts sort by id in the order they
    // were made.
    return OJson{{"id", "prt_" + std::to_string(100 + i)}, {"type", "tool"}, {"tool", "f"}, {"state", {{"input", value}}}};
  };
  OJson parts = OJson::array();
  for (int i = 0; i < kCalls; ++i) parts.push_back(tool(i));
  std::string db = std::string(kOlder) + kNewer + "INSERT INTO session_v2 VALUES('ses_n','N','/n',100);" +
                   "INSERT INTO session VALUES('ses_o','O','/o',100);"
                   "INSERT INTO kv VALUES('migration.v1-v2','',50,50);";
  db += "INSERT INTO session_message VALUES('m1','ses_n','assistant',1,1,1,'" + OJson{{"content", parts}}.dump() + "');";
  db += "INSERT INTO session_message VALUES('m2','ses_n','assistant',2,2,2,'{\"content\":\"second\"}');";
  db += "INSERT INTO message VALUES('msg_1','ses_o',1,'{\"role\":\"assistant\"}');";
  db += "INSERT INTO message VALUES('msg_2','ses_o',2,'{\"role\":\"assistant\"}');";
  for (int i = 0; i < kCalls; ++i)
    db += "INSERT INTO part VALUES('prt_" + std::to_string(100 + i) + "','msg_1','ses_o',1,'" + tool(i).dump() + "');";
  db += "INSERT INTO part VALUES('prt_9','msg_2','ses_o',2,'{\"type\":\"text\",\"text\":\"second\"}');";
  sql(h.opencode_db, db);
  Tree tree{h.storage};
  tree.session("ses_l");
  for (const char* mid : {"msg_1", "msg_2"})
    write_file(h.storage / "message" / "ses_l" / (std::string(mid) + ".json"),
               OJson{{"id", mid}, {"sessionID", "ses_l"}, {"role", "assistant"}, {"time", {{"created", mid[4] - '0'}}}}.dump());
  for (int i = 0; i < kCalls; ++i)
    write_file(h.storage / "part" / "msg_1" / ("prt_" + std::to_string(100 + i) + ".json"), tool(i).dump());
  write_file(h.storage / "part" / "msg_2" / "prt_9.json", R"({"id":"prt_9","type":"text","text":"second"})");

  const SessionLibrary standard = h.library();
  // Finds the id of a session file by file name alone, which works because the names here all
  // differ. An empty result is caught at the start of each case.
  const auto file_id = [&](const fs::path& file) {
    const auto sources = standard.sources();
    for (const Source& s : sources->first)
      if (s.path.filename() == file.filename()) return id(s);
    return std::string();
  };
  struct Case {
    const char* name;
    std::string id;
    std::uint64_t bytes;  // of the store that holds it
  };
  const auto tree_bytes = [](const fs::path& root) {
    std::uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) n += e.file_size();
    return n;
  };
  // The two database layouts share one file, so both count its whole size, and the legacy store
  // counts every file in its tree.
  const Case cases[] = {
      {"Claude Code", file_id("a.jsonl"), fs::file_size(h.claude / "projects" / "p" / "a.jsonl")},
      {"Codex", file_id("rollout-a.jsonl"), fs::file_size(h.codex / "sessions" / "2025" / "rollout-a.jsonl")},
      {"Gemini chat", file_id("session-a.json"), fs::file_size(h.gemini / "tmp" / "p" / "chats" / "session-a.json")},
      {"Gemini JSON Lines", file_id("session-b.jsonl"),
       fs::file_size(h.gemini / "tmp" / "p" / "chats" / "session-b.jsonl")},
      {"OpenCode, newer layout", opencode::token(h.opencode_db, "ses_n"), fs::file_size(h.opencode_db)},
      {"OpenCode, older layout", opencode::token(h.opencode_db, "ses_o"), fs::file_size(h.opencode_db)},
      {"OpenCode legacy files", opencode_legacy::list(h.storage)->sessions.at(0).id, tree_bytes(h.storage)},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.id.empty()) << c.name;
    // Read with the usual budget, this holds both messages whole and is what the short pages are
    // compared with.
    const Result<Transcript> all = standard.read(c.id, 0, 200);
    ASSERT_TRUE(all.ok()) << c.name << ": " << all.error().to_string();
    ASSERT_EQ(all->messages.size(), 2u) << c.name;
    const std::vector<Block>& blocks = all->messages[0].blocks;
    ASSERT_EQ(blocks.size(), std::size_t{kCalls}) << c.name;
    std::uint64_t fat_bytes = 0;
    for (const Block& b : blocks) fat_bytes += block_size(b);
    ASSERT_GT(fat_bytes, 4 * kBudget) << c.name;

    SessionLibrary lib = h.library();
    lib.page_budget = kBudget;
    // Read whole, and (a file of Codex or Claude Code) from the index of
    // a whole read before it.
    for (const bool indexed : {false, true}) {
      // Declared inside the loop, so the changed settle time ends with this pass. Summaries are
      // cleared first in both passes; in the second a read of one message comes before the
      // measured one, so that it has something to start from.
      std::optional<kovra_core::ScopedSettle> at_once;
      forget_summaries();
      if (indexed) {
        at_once.emplace(std::chrono::nanoseconds(0));
        ASSERT_TRUE(lib.read(c.id, 0, 1).ok()) << c.name;
      }
      const Result<Transcript> page = lib.read(c.id, 0, 200);
      ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().to_string();
      // The short second message is not added to a page whose first message was cut, though 200
      // were asked for.
      ASSERT_EQ(page->messages.size(), 1u) << c.name;
      const std::vector<Block>& kept = page->messages[0].blocks;
      std::uint64_t page_bytes = 0;
      for (const Block& b : kept) page_bytes += block_size(b);
      // The sum includes the note, so the note too has to fit the budget. More than half must be
      // used, so a page holding only the note would fail.
      EXPECT_LE(page_bytes, kBudget) << c.name;
      EXPECT_GT(page_bytes, kBudget / 2) << c.name;
      ASSERT_GE(kept.size(), 2u) << c.name;
      EXPECT_EQ(kept.back().kind, kPageCutKind) << c.name;
      EXPECT_EQ(kept.back().text, kPageCutNotice) << c.name;
      // The blocks before the note are the message's first ones, the last of
      // them cut at the start of its text.
      for (std::size_t i = 0; i + 2 < kept.size(); ++i) EXPECT_EQ(kept[i], blocks[i]) << c.name << " block " << i;
      // The last block is the note, and the one before it may have been cut. Finding its text at
      // position 0 of the full block shows that the beginning was kept.
      const Block& cut = kept[kept.size() - 2];
      EXPECT_EQ(blocks[kept.size() - 2].text.rfind(cut.text, 0), 0u) << c.name;
      EXPECT_EQ(page->total, 2u) << c.name;
      EXPECT_EQ(page->statistics.tool_calls, all->statistics.tool_calls) << c.name;
      EXPECT_EQ(page->revision, all->revision) << c.name;
      const Result<Transcript> next = lib.read(c.id, 1, 200);
      ASSERT_TRUE(next.ok()) << c.name;
      ASSERT_EQ(next->messages.size(), 1u) << c.name;
      // The message after the fat one comes whole and equal to the one in the full read, so the
      // cut has not shifted where pages start.
      EXPECT_EQ(next->messages[0], all->messages[1]) << c.name;
    }

    const Result<std::string> whole = standard.markdown(c.id);
    ASSERT_TRUE(whole.ok()) << c.name << ": " << whole.error().to_string();
    // One byte more than the finished text needs, so a refusal can come only from what is counted
    // beside the text.
    lib.export_cap = whole->size() + 1;
    const Result<std::string> beside = lib.markdown(c.id);
    ASSERT_FALSE(beside.ok()) << c.name;
    EXPECT_EQ(beside.error().message(), kExportTooLarge) << c.name;
    // Room for the text twice and for 64 times the stored bytes. The result must equal the usual
    // export, and the low page budget, still set on this library, must not shorten it.
    lib.export_cap = 2 * whole->size() + 64 * c.bytes;
    EXPECT_EQ(lib.markdown(c.id).value_or(""), *whole) << c.name;
  }
}

}  // namespace
}  // namespace kovra_test::sessions
