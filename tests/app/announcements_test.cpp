/*
 * Tests which announcements count as unread and how that is kept per account. ReadState holds a
 * baseline of old ids and a list of acknowledged ones, and AnnouncementState stores it as one JSON
 * file per scope, a hash that names the account. get() and acknowledge() work on that state
 * through Sources, whose functions the fixture replaces with fakes; get() has to succeed for an
 * account before acknowledge() can. The last test derives a scope from a session stored in the
 * vault.
 */
#include "app/announcements.h"

#include <gtest/gtest.h>

#include "core/digest.h"
#include "support/temp_dir.h"

namespace {

namespace an = kovra_app::announcements;
using kovra_core::ErrorCode;
using kovra_core::SecretString;
using kovra_test::TempDir;

std::vector<an::Announcement> list(std::initializer_list<const char*> ids) {
  std::vector<an::Announcement> out;
  for (const char* id : ids) out.push_back({id, std::string("t-") + id, "c", std::nullopt});
  return out;
}

TEST(ReadStateTest, BaselineAndAcknowledgement) {
  // The scope is the SHA-256 of a compact JSON array. Trailing slashes of the second part are
  // removed first, so "b/" and "b//" name the same scope, and JSON escaping keeps a quote inside a
  // part from being taken for its end.
  EXPECT_EQ(an::make_scope("a", "b/", "c"), kovra_core::digest::sha256_hex(R"(["a","b","c"])"));
  EXPECT_EQ(an::make_scope("a", "b//", "c"), an::make_scope("a", "b", "c"));
  EXPECT_EQ(an::make_scope("a\"", "b", "c\n"),
            kovra_core::digest::sha256_hex(R"(["a\"","b","c\n"])"));

  an::ReadState s;
  // The first item stays out of the baseline, so a new reader sees A as unread and B and C as old.
  // An id that turns up later, such as D, is in neither list and is unread too.
  s.initialize(list({"A", "B", "C"}));
  EXPECT_EQ(s.view("sc", list({"A", "B", "C"})).unread_ids, std::vector<std::string>{"A"});
  EXPECT_EQ(s.view("sc", list({"D", "A", "B", "C"})).unread_ids,
            (std::vector<std::string>{"D", "A"}));
  s.initialize(list({"X"}));  // only once per scope
  EXPECT_EQ(s.baseline_ids, (std::set<std::string>{"B", "C"}));

  ASSERT_TRUE(s.acknowledge({"B"}, list({"A", "B", "C"})).ok());
  // The first call moved B out of the baseline; repeating it must not record B twice.
  ASSERT_TRUE(s.acknowledge({"B"}, list({"A", "B", "C"})).ok());
  EXPECT_EQ(s.baseline_ids, std::set<std::string>{"C"});
  EXPECT_EQ(s.acknowledged_ids, std::vector<std::string>{"B"});
  EXPECT_TRUE(s.acknowledge({}, {}).ok());

  // A refused call changes nothing. The cases are 101 ids, an unknown Z beside a valid A, and an
  // empty list; in the second, A must not be recorded on its own.
  const an::ReadState before = s;
  std::vector<std::string> too_many(101, "A");
  for (const auto& [ids, items] :
       std::vector<std::pair<std::vector<std::string>, std::vector<an::Announcement>>>{
           {too_many, list({"A"})}, {{"A", "Z"}, list({"A", "B"})}, {{"A"}, {}}}) {
    auto r = s.acknowledge(ids, items);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::ApiError);
    EXPECT_EQ(r.error().message(), "公告已变化，请刷新后重试");
    EXPECT_EQ(s.acknowledged_ids, before.acknowledged_ids);
    EXPECT_EQ(s.baseline_ids, before.baseline_ids);
  }

  // An empty first list still counts as the baseline, so an announcement that appears later is
  // unread.
  an::ReadState empty;
  empty.initialize({});
  EXPECT_TRUE(empty.initialized);
  EXPECT_EQ(empty.view("s", list({"N"})).unread_ids, std::vector<std::string>{"N"});
}

TEST(ReadStateTest, KeepsAtMost4096AcknowledgedIds) {
  an::ReadState s;
  // Going from 4100 to 4096 drops four. old-0 and old-2 are in the current list and stay, so
  // old-1, old-3, old-4 and old-5 go and old-6 moves to index 2.
  for (int i = 0; i < 4100; ++i) s.acknowledged_ids.push_back("old-" + std::to_string(i));
  // Ids still in the list stay; the earliest others go first.
  ASSERT_TRUE(s.acknowledge({}, list({"old-0", "old-2"})).ok());
  ASSERT_EQ(s.acknowledged_ids.size(), 4096u);
  EXPECT_EQ(s.acknowledged_ids[0], "old-0");
  EXPECT_EQ(s.acknowledged_ids[1], "old-2");
  EXPECT_EQ(s.acknowledged_ids[2], "old-6");
  an::ReadState t;
  for (int i = 0; i < 4098; ++i) t.acknowledged_ids.push_back(std::to_string(i));
  ASSERT_TRUE(t.acknowledge({}, {}).ok());
  EXPECT_EQ(t.acknowledged_ids.front(), "2");
}

TEST(ReadStateTest, FileLimitsAndForms) {
  TempDir dir;
  an::AnnouncementState state(dir / "announcements");
  ASSERT_TRUE(state.select_scope("s1").ok());
  an::ReadState s;
  s.initialized = true;
  s.baseline_ids = {"b", "a"};
  s.acknowledged_ids = {"z", "y"};
  ASSERT_TRUE(state.save(s).ok());
  // The baseline is a set and is written sorted. Acknowledged ids keep their order, which trimming
  // needs to find the earliest.
  EXPECT_EQ(kovra_test::read_file(dir / "announcements" / "s1.json"),
            R"({"initialized":true,"baseline_ids":["a","b"],"acknowledged_ids":["z","y"]})");
  EXPECT_EQ(std::filesystem::status(dir / "announcements" / "s1.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  struct Case {
    std::string text;
    const char* error;  // nullptr: read
  };
  const std::string big_ok = R"({"initialized":false,"baseline_ids":[],"acknowledged_ids":[]})";
  // The limit is inclusive: text padded to exactly 1048576 bytes is read, one byte more is not. A
  // missing field or a repeated key is refused, while an array with the fields by position is
  // accepted.
  const Case cases[] = {
      {big_ok + std::string(1'048'576 - big_ok.size(), ' '), nullptr},
      {big_ok + std::string(1'048'577 - big_ok.size(), ' '), "公告已读记录过大"},
      {R"({"initialized":true,"baseline_ids":[]})", "公告已读记录暂时无法读取"},
      {R"({"initialized":true,"initialized":true,"baseline_ids":[],"acknowledged_ids":[]})",
       "公告已读记录暂时无法读取"},
      {R"([true,["x"],[]])", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string scope = "case" + std::to_string(n++);
    kovra_test::write_file(dir / "announcements" / (scope + ".json"), c.text);
    auto r = state.select_scope(scope);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << scope;
      EXPECT_EQ(state.scope, scope);
    } else {
      ASSERT_FALSE(r.ok()) << scope;
      EXPECT_EQ(r.error().code(), ErrorCode::Io);
      EXPECT_EQ(r.error().message(), c.error);
      // A failed load must not switch to the new scope, or a later save would overwrite the record
      // that could not be read.
      EXPECT_NE(state.scope, scope);
    }
  }
}

// Reading and acknowledging over a fake account, token and platform.
class AnnouncementFlowTest : public ::testing::Test {
 protected:
  // The fakes capture this and read the members when called, so a test can change the account or
  // the list between calls. dir is declared before state and so exists when the path is built from
  // it.
  AnnouncementFlowTest() : state(an::AnnouncementState(dir / "announcements")) {
    sources.current_scope = [this]() -> kovra_core::Result<std::string> {
      if (subject.empty()) return kovra_core::KovraError(ErrorCode::SessionExpired, "请先登录账户");
      return an::make_scope("site", "https://issuer", subject);
    };
    sources.access_token = [] {
      return kovra_core::Result<SecretString>(SecretString(std::string_view("at")));
    };
    sources.fetch =
        [this](std::string_view token) -> kovra_core::Result<std::vector<an::Announcement>> {
      ++fetches;
      EXPECT_EQ(token, "at");
      // Runs after get() has taken the scope but before the list returns, the moment at which a
      // test can switch the account.
      if (on_fetch) on_fetch();
      if (!published)
        return kovra_core::KovraError(ErrorCode::NetworkUnreachable, "平台公告暂时无法读取");
      return *published;
    };
    sources.clock = &clock;
  }

  TempDir dir;
  kovra_core::runtime::Mutex<an::AnnouncementState> state;
  kovra_core::runtime::ManualClock clock;
  an::Sources sources;
  std::string subject = "u1";
  std::optional<std::vector<an::Announcement>> published;
  std::function<void()> on_fetch;
  int fetches = 0;
};

TEST_F(AnnouncementFlowTest, FetchesAtMostEvery30Seconds) {
  EXPECT_EQ(an::acknowledge(state, sources, an::make_scope("site", "https://issuer", "u1"), {"A"})
                .error()
                .message(),
            "请先读取当前账户公告");
  published = list({"A", "B", "C"});
  auto first = an::get(state, sources);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->unread_ids, std::vector<std::string>{"A"});
  EXPECT_TRUE(std::filesystem::exists(dir / "announcements" / (first->scope + ".json")));
  published = list({"D", "A", "B", "C"});
  // At 29 seconds the held list is returned and the new D is not seen; at 30 the next call fetches
  // again.
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(an::get(state, sources)->unread_ids, std::vector<std::string>{"A"});
  EXPECT_EQ(fetches, 1);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(an::get(state, sources)->unread_ids, (std::vector<std::string>{"D", "A"}));
  EXPECT_EQ(fetches, 2);

  auto acked = an::acknowledge(state, sources, first->scope, {"D"});
  ASSERT_TRUE(acked.ok()) << acked.error().to_string();
  EXPECT_EQ(acked->unread_ids, std::vector<std::string>{"A"});
  EXPECT_EQ(acked->to_json().at("items").at(0).dump(),
            R"({"id":"D","title":"t-D","content":"c","published_at":null})");
}

TEST_F(AnnouncementFlowTest, FailuresAndAccountChanges) {
  auto failed = an::get(state, sources);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(fetches, 1);
  const std::string scope = an::make_scope("site", "https://issuer", "u1");
  EXPECT_EQ(an::acknowledge(state, sources, scope, {}).error().message(), "请先读取公告");
  // A failure is held as well: the second call repeats the error without another fetch.
  auto again = an::get(state, sources);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), ErrorCode::NetworkUnreachable);
  EXPECT_EQ(again.error().message(), "平台公告暂时无法读取");
  EXPECT_EQ(fetches, 1);

  // The account changes while the list is on its way: refused, nothing kept.
  published = list({"A"});
  // Ends the hold left by the failed fetch; without it the next call would not fetch and the
  // callback would not run.
  clock.advance(std::chrono::seconds(30));
  on_fetch = [this] { subject = "u2"; };
  auto raced = an::get(state, sources);
  ASSERT_FALSE(raced.ok());
  EXPECT_EQ(raced.error().message(), "账户已变化，请重新读取公告");
  on_fetch = nullptr;
  EXPECT_EQ(an::acknowledge(state, sources, scope, {"A"}).error().message(),
            "账户已变化，请重新读取公告");
  // The other account gets its own state and a fresh fetch.
  auto other = an::get(state, sources);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->scope, an::make_scope("site", "https://issuer", "u2"));
  // One fetch failed, one was refused and one was for u2. The clock did not move after the refused
  // one, so the hold does not carry over to another account.
  EXPECT_EQ(fetches, 3);
}

TEST(ScopeOfSessionTest, NeedsASessionWithASubject) {
  TempDir dir;
  kovra_test::EnvGuard file("KOVRA_VAULT_FILE", (dir / "vault.json").string());
  const kovra_core::vault::Vault vault = kovra_core::vault::Vault::open();
  // nullptr stands for a vault with nothing stored. Unreadable text and an empty subject must
  // count as not signed in, just like no session. The cast gives the braced list a single element
  // type.
  for (const char* stored :
       {static_cast<const char*>(nullptr), "junk",
        R"({"refresh_token":"r","sub":"","scopes":[],"family_started_at":1})"}) {
    if (stored != nullptr) {
      ASSERT_TRUE(vault.set("oidc-session", stored).ok());
    }
    auto r = an::scope_of_session(vault, "site", "https://i");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::SessionExpired);
    EXPECT_EQ(r.error().message(), "请先登录账户");
  }
  ASSERT_TRUE(vault
                  .set("oidc-session",
                       R"({"refresh_token":"r","sub":"u","scopes":[],"family_started_at":1})")
                  .ok());
  EXPECT_EQ(*an::scope_of_session(vault, "site", "https://i/"),
            an::make_scope("site", "https://i", "u"));
}

}  // namespace
