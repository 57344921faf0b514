// The history-index transaction over real thread_history databases: the
// attach limit, quoting, verification of whole row lists, and writes that
// either all commit or leave nothing behind.
#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "migrate/chat_repair/indexes.h"

namespace {

namespace fs = std::filesystem;
namespace indexes = kovra_migrate::chat_repair::indexes;
using chat_fixture::Home;

// Fills the scope's fields by position: database, table, column, thread, then the row lists before
// and after the operation. Every scope here concerns thread t1 and rollout_byte_offset, and each
// row value pairs a rowid with a number.
indexes::Scope turns(const std::string& db, std::vector<indexes::RowValue> before,
                     std::vector<indexes::RowValue> after) {
  return {db, "thread_turns", "rollout_byte_offset", "t1", std::move(before), std::move(after)};
}

// The rows get rowid 1, 2 and 3 in the order they are inserted. Rows 1 and 2 belong to t1 with
// offsets 0 and 100; row 3 belongs to t2, so a scope for t1 does not list it.
struct Databases {
  Home h;
  Databases() {
    h.codex().history_db("thread_history_1.sqlite");
    h.codex().sql("thread_history_1.sqlite",
                  "INSERT INTO thread_turns VALUES('t1','a',0,0,1,100);"
                  "INSERT INTO thread_turns VALUES('t1','b',1,100,2,250);"
                  "INSERT INTO thread_turns VALUES('t2','c',0,0,1,10);");
  }
  std::string offset(int row) const {
    return h.codex().query("thread_history_1.sqlite",
                           "SELECT rollout_byte_offset FROM thread_turns WHERE rowid=" + std::to_string(row));
  }
};

// With no scopes there is no database to attach, and the transaction must still open, verify,
// write and commit, because a chat repair need not touch an index.
TEST(ChatIndexes, EmptyListsStillOpenAndCommit) {
  Home h;
  auto a = indexes::Attached::open(h.path(), {});
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_TRUE(a->verify({}, false, false).ok());
  EXPECT_TRUE(a->write({}, true).ok());
  EXPECT_TRUE(indexes::Attached::commit(std::move(*a)).ok());
}

TEST(ChatIndexes, VerifyWriteAndCommitTogether) {
  Databases d;
  // The scope lists both rows of t1 although only row 2 moves, from 100 to 130: row 1 stands in
  // both lists with the same 0.
  const std::vector<indexes::Scope> scopes = {turns("thread_history_1.sqlite", {{1, 0}, {2, 100}}, {{1, 0}, {2, 130}})};
  const std::vector<indexes::Cell> cells = {{"thread_history_1.sqlite", "thread_turns", "rollout_byte_offset", 2, 100, 130}};
  {
    // The inner block ends the life of the uncommitted transaction before the offset is read and
    // before a second one opens on the same database.
    auto a = indexes::Attached::open(d.h.path(), scopes);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(a->verify(scopes, false, false).ok());
    ASSERT_TRUE(a->write(cells, true).ok());
    // Dropped without commit: nothing written survives.
  }
  EXPECT_EQ(d.offset(2), "100");
  auto a = indexes::Attached::open(d.h.path(), scopes);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a->write(cells, true).ok());
  ASSERT_TRUE(indexes::Attached::commit(std::move(*a)).ok());
  EXPECT_EQ(d.offset(2), "130");
  EXPECT_EQ(kovra_migrate_test::integrity(d.h.path() / "thread_history_1.sqlite"), "ok");

  auto b = indexes::Attached::open(d.h.path(), scopes);
  ASSERT_TRUE(b.ok());
  // Row 2 now holds 130, which is the after value, so the before list with 100 no longer matches
  // and the strict check fails. Either flag on its own makes the same rows acceptable, as the next
  // two calls show.
  auto strict = b->verify(scopes, false, false);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message(), "聊天索引在操作后发生变化，未覆盖现有记录。");
  EXPECT_TRUE(b->verify(scopes, true, false).ok());
  EXPECT_TRUE(b->verify(scopes, false, true).ok());
}

TEST(ChatIndexes, Refusals) {
  Databases d;
  // Each of the nine scopes names its own database, numbered 10 to 18, and each file exists. The
  // refusal therefore comes from their number and not from a missing file.
  std::vector<indexes::Scope> nine;
  for (int i = 0; i < 9; ++i) {
    const std::string name = "thread_history_" + std::to_string(i + 10) + ".sqlite";
    d.h.codex().history_db(name);
    nine.push_back(turns(name, {}, {}));
  }
  auto many = indexes::Attached::open(d.h.path(), nine);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message(), "本地索引版本过多。");

  auto moved = indexes::Attached::open(d.h.path(), {turns("thread_history_99.sqlite", {}, {})});
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "聊天索引已被移动，请重新扫描。");

  const std::vector<indexes::Scope> scopes = {turns("thread_history_1.sqlite", {{1, 0}, {2, 100}}, {{1, 0}, {2, 100}})};
  {
    auto a = indexes::Attached::open(d.h.path(), scopes);
    ASSERT_TRUE(a.ok());
    // Compared with the accepted cells, this one names the column turn_id instead of an offset
    // column.
    auto bad = a->write({{"thread_history_1.sqlite", "thread_turns", "turn_id", 1, 0, 5}}, true);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "备份索引类型无效。");
  }
  // A deleted row: the update changes nothing, and the earlier write in the
  // same transaction does not survive either.
  d.h.codex().sql("thread_history_1.sqlite", "DELETE FROM thread_turns WHERE rowid=3;");
  {
    auto b = indexes::Attached::open(d.h.path(), scopes);
    ASSERT_TRUE(b.ok());
    // The first cell is valid and would turn row 1 from 0 to 7; the second names the row just
    // deleted. The order matters, since it puts a successful write before the failure.
    auto gone = b->write({{"thread_history_1.sqlite", "thread_turns", "rollout_byte_offset", 1, 0, 7},
                          {"thread_history_1.sqlite", "thread_turns", "rollout_byte_offset", 3, 0, 7}},
                         true);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message(), "聊天索引记录已变化。");
  }
  // Reads 0 and not 7, which shows that the failed call took the first cell back with it.
  EXPECT_EQ(d.offset(1), "0");
}

}  // namespace
