// The stored formats of the chat repair: the hashed backup manifest, its
// acceptance rules, the index records it embeds and the duplicate-member
// check.
#include <functional>

#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "core/digest.h"
#include "migrate/chat_repair/persistence.h"
#include "migrate/chat_repair/unique_keys.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace persistence = kovra_migrate::chat_repair::persistence;
namespace indexes = kovra_migrate::chat_repair::indexes;
using chat_fixture::kSite;
using kovra_core::json::Json;

// A manifest that passes the acceptance rules as it stands, so each test can break one thing at a
// time. The optional members are left unset, and the digests are merely 64 characters long, since
// no chat file is there to compare with.
persistence::Manifest sample(const fs::path& home, const std::string& id) {
  persistence::Manifest m;
  m.home = home;
  m.site = kSite;
  m.id = id;
  m.created_at = "2025-03-01T08:15:02.123+00:00";
  m.status = "prepared";
  persistence::SavedFile f;
  f.path = "sessions/2025/03/01/rollout-a.jsonl";
  f.before = std::string(64, 'a');
  f.after = std::string(64, 'b');
  f.before_size = 10;
  f.after_size = 10;
  f.records = 1;
  m.files.push_back(f);
  m.unresolved = 2;
  return m;
}

// One backup folder in a home of its own. `home` is declared first because `dir` is derived from
// its path. The constructor creates the folder but no manifest, so load() fails until put() or
// persistence::save has written one.
struct Store {
  chat_fixture::Home home;
  fs::path dir;
  std::string id = "1700000000000000-42-0";
  Store() {
    dir = home.path() / "chat_diagnostic_backups" / kSite / id;
    fs::create_directories(dir);
  }
  void put(const std::string& text) const { kovra_test::write_file(dir / "manifest.json", text); }
  kovra_core::Result<persistence::Manifest> load() const { return persistence::load(home.path(), kSite, id); }
};

// Turns success and failure into one string, so a single comparison covers both and a mismatch
// prints the actual message.
std::string message_of(const kovra_core::Result<persistence::Manifest>& r) {
  return r.ok() ? std::string("accepted") : r.error().message();
}

TEST(ChatManifest, SavedManifestLoadsAndOptionalMembersStayOut) {
  Store s;
  const persistence::Manifest m = sample(s.home.path(), s.id);
  ASSERT_TRUE(persistence::save(s.dir, m).ok());
  const std::string text = kovra_test::read_file(s.dir / "manifest.json");
  EXPECT_EQ(text.find("\"resolved\""), std::string::npos);
  EXPECT_EQ(text.find("partial"), std::string::npos);
  EXPECT_EQ(text.find("in_progress"), std::string::npos);
  // The digest comes first in the envelope, ahead of the manifest it covers.
  EXPECT_TRUE(text.starts_with("{\"sha256\":\""));
  auto loaded = s.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(*loaded, m);
  // Masking with `all` drops the special bits; what remains must be 0600, readable and writable by
  // the owner alone.
  EXPECT_EQ(fs::status(s.dir / "manifest.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ChatManifest, DigestIsOverTheReserialisedManifest) {
  Store s;
  const persistence::Manifest m = sample(s.home.path(), s.id);
  const std::string body = *persistence::manifest_text(m);
  // The digest covers the manifest's own text, not the envelope around it.
  const std::string sha = kovra_core::digest::sha256_hex(body);
  Json manifest = Json::parse(body);
  // Reordered, re-indented and with a foreign member: still the same manifest.
  Json reordered = Json::object();
  reordered["foreign"] = 1;
  for (auto it = manifest.rbegin(); it != manifest.rend(); ++it) reordered[it.key()] = it.value();
  // The extra envelope member, the foreign manifest member, the indentation and the trailing white
  // space all change the file's bytes but not the digest, because load() hashes the manifest as it
  // serialises it again after reading.
  s.put("{\n  \"extra\": true,\n  \"manifest\": " + reordered.dump(2) + ",\n  \"sha256\": \"" + sha + "\"\n}\n \t\r\n");
  auto loaded = s.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(*loaded, m);

  // `message` is the expected error, or null when the manifest must be accepted. `rehash` false
  // keeps the digest of the unchanged manifest, or the one the case itself altered.
  struct Case {
    const char* what;
    std::function<void(Json&, std::string&)> change;
    const char* message;
    bool rehash = true;
  };
  // The first three cases fail on the digest. From "version 2" on the digest is made to fit, so a
  // refusal there comes from the rule being tested, even where the message is the same.
  const std::vector<Case> cases = {
      {"status changed", [](Json& j, std::string&) { j["status"] = "repaired"; }, "聊天修复备份校验失败，未覆盖任何记录。", false},
      {"size changed", [](Json& j, std::string&) { j["files"][0]["before_size"] = 11; }, "聊天修复备份校验失败，未覆盖任何记录。", false},
      {"upper-case digest",
       [](Json&, std::string& d) {
         // The manifest is untouched here: the same digest in capitals is refused, so the
         // comparison is case-sensitive. The cast matters because toupper is undefined for
         // negative char values.
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "聊天修复备份校验失败，未覆盖任何记录。", false},
      {"version 2", [](Json& j, std::string&) { j["version"] = 2; }, "聊天修复备份校验失败，未覆盖任何记录。"},
      {"other site", [](Json& j, std::string&) { j["site"] = "tikovra"; }, "聊天修复备份校验失败，未覆盖任何记录。"},
      {"other home", [](Json& j, std::string&) { j["home"] = "/elsewhere"; }, "聊天修复备份校验失败，未覆盖任何记录。"},
      {"unknown status", [](Json& j, std::string&) { j["status"] = "done"; }, "聊天修复备份校验失败，未覆盖任何记录。"},
      {"missing unresolved", [](Json& j, std::string&) { j.erase("unresolved"); }, "聊天修复备份清单损坏。"},
      {"negative size", [](Json& j, std::string&) { j["files"][0]["after_size"] = -1; }, "聊天修复备份清单损坏。"},
      {"same path twice", [](Json& j, std::string&) { j["files"].push_back(j["files"][0]); }, "备份包含无效聊天路径。"},
      {"other folder", [](Json& j, std::string&) { j["files"][0]["path"] = "history/rollout-a.jsonl"; }, "备份包含无效聊天路径。"},
      {"not a session file", [](Json& j, std::string&) { j["files"][0]["path"] = "sessions/a.json"; }, "备份包含无效聊天路径。"},
      {"scope in a subfolder",
       [](Json& j, std::string&) {
         // The database name itself is a known one; the folder in front of it is what gets the
         // scope refused.
         j["scopes"].push_back(Json::parse(
             R"({"db":"x/thread_history_1.sqlite","table":"thread_turns","column":"rollout_byte_offset","thread":"t","before":[],"after":[]})"));
       },
       "备份包含未知索引结构。"},
      {"scope with a foreign column",
       [](Json& j, std::string&) {
         // The table is known, but this column is not accepted for it, so table and column have to
         // match as a pair.
         j["scopes"].push_back(Json::parse(
             R"({"db":"thread_history_1.sqlite","table":"thread_turns","column":"next_rollout_byte_offset","thread":"t","before":[],"after":[]})"));
       },
       "备份包含未知索引结构。"},
      {"cell not covered",
       [](Json& j, std::string&) {
         // The scope says row 1 goes from 10 to 11, while the cell below claims 10 to 12. The two
         // disagree, so the cell isn't covered.
         j["scopes"].push_back(Json::parse(
             R"({"db":"thread_history_1.sqlite","table":"thread_turns","column":"rollout_byte_offset","thread":"t","before":[[1,10],[2,null]],"after":[[1,11],[2,null]]})"));
         j["cells"].push_back(Json::parse(
             R"({"db":"thread_history_1.sqlite","table":"thread_turns","column":"rollout_byte_offset","row":1,"before":10,"after":12})"));
       },
       "备份索引记录校验失败。"},
      {"covered cell and null values",
       [](Json& j, std::string&) {
         // Now scope and cell agree on row 1 going from 10 to 11. Row 2 is null on both sides and
         // needs no cell.
         j["scopes"].push_back(Json::parse(
             R"({"db":"thread_history_1.sqlite","table":"thread_turns","column":"rollout_byte_offset","thread":"t","before":[[1,10],[2,null]],"after":[[1,11],[2,null]]})"));
         // The array form lists the values by position: db, table, column, row, before, after.
         j["cells"].push_back(Json::parse(
             R"(["thread_history_1.sqlite","thread_turns","rollout_byte_offset",1,10,11])"));
       },
       nullptr},
      {"partial null reads as absent", [](Json& j, std::string&) { j["files"][0]["partial"] = nullptr; }, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    Json changed = manifest;
    std::string digest = sha;
    c.change(changed, digest);
    // Digest made over the changed manifest unless the case is about it.
    const std::string text = changed.dump();
    // Reading into the struct and serialising again gives the text load() will hash, so a null
    // `partial` or a cell in array form still gets a matching digest. A manifest that can't be
    // read has no such text and is hashed as dumped; it is refused as damaged anyway.
    if (c.rehash) {
      auto read = kovra_core::json::read<persistence::Manifest>(changed);
      digest = kovra_core::digest::sha256_hex(read.ok() ? *persistence::manifest_text(*read) : text);
    }
    s.put("{\"sha256\":\"" + digest + "\",\"manifest\":" + text + "}");
    EXPECT_EQ(message_of(s.load()), c.message ? c.message : "accepted") << c.what;
  }
}

TEST(ChatManifest, SizeLimitsHoldAtTheirEdges) {
  Store s;
  const std::string text = *persistence::envelope_text(sample(s.home.path(), s.id));
  // Trailing white space pads the file to exactly 16 MiB: read; one more: refused.
  s.put(text + std::string(persistence::kManifestLimit - text.size(), ' '));
  EXPECT_EQ(message_of(s.load()), "accepted");
  s.put(text + std::string(persistence::kManifestLimit - text.size() + 1, ' '));
  EXPECT_EQ(message_of(s.load()), "聊天修复备份清单过大。");
  // Only white space may follow the envelope; a single other character makes the file damaged, not
  // too large.
  s.put(text + "x");
  EXPECT_EQ(message_of(s.load()), "聊天修复备份清单损坏。");

  persistence::Manifest big = sample(s.home.path(), s.id);
  // Each added 'z' takes one byte in the JSON, so filling `room` brings the saved envelope exactly
  // to the limit. The next one goes over it, and save() refuses before load() would ever have to.
  const std::size_t room = persistence::kManifestLimit - text.size();
  big.created_at += std::string(room, 'z');
  EXPECT_TRUE(persistence::save(s.dir, big).ok());
  EXPECT_EQ(fs::file_size(s.dir / "manifest.json"), persistence::kManifestLimit);
  big.created_at += "z";
  auto refused = persistence::save(s.dir, big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "聊天修复备份清单超过安全限制，未开始修改。");
}

TEST(ChatManifest, IdentifiersAndNames) {
  // The id becomes a folder name below the backup directory, so dots and slashes must not pass:
  // "../x" would lead out of it. The length limit is 100, tested from both sides with 101 here and
  // 100 below.
  for (const std::string& bad : {std::string(), std::string(101, 'a'), std::string("a_b"), std::string("a.b"),
                                 std::string("../x"), std::string("a/b")}) {
    auto r = persistence::validate_id(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "聊天修复备份编号无效。");
  }
  EXPECT_TRUE(persistence::validate_id(std::string(100, '7')).ok());
  // The index is padded with zeros to five digits, so 3 becomes 00003 and 12345 already fills the
  // width.
  EXPECT_EQ(persistence::backup_path("/b", 3, false), fs::path("/b/00003.before"));
  EXPECT_EQ(persistence::backup_path("/b", 12345, true), fs::path("/b/12345.after"));
  // Two calls in a row must differ, and the result has to pass the same check as an id given from
  // outside.
  const std::string a = persistence::unique();
  const std::string b = persistence::unique();
  EXPECT_NE(a, b);
  EXPECT_TRUE(persistence::validate_id(a).ok());
}

TEST(ChatManifest, MissingManifestIsAnIoFailureAndGitRuleIsStrict) {
  Store s;
  // Nothing has been written yet, so this is the missing file, which is reported as Io and not as
  // a damaged manifest.
  auto r = s.load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::Io);

  ASSERT_TRUE(persistence::protect_backups_from_git(s.home.path()).ok());
  EXPECT_EQ(kovra_test::read_file(s.home.path() / "chat_diagnostic_backups/.gitignore"), "*\n");
  // The rule is compared byte for byte: a missing newline, a CRLF or an extra blank line is
  // refused, and the existing file is left as it was.
  for (const char* other : {"*", "*\r\n", "*\n\n"}) {
    kovra_test::write_file(s.home.path() / "chat_diagnostic_backups/.gitignore", other);
    auto refused = persistence::protect_backups_from_git(s.home.path());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "备份目录的 Git 排除规则不符合要求，未写入原始聊天备份。");
    EXPECT_EQ(kovra_test::read_file(s.home.path() / "chat_diagnostic_backups/.gitignore"), other);
  }
}

TEST(ChatIndexRecords, ReadBothFormsAndRefuseWrongTypes) {
  // The object form, with a negative row, which is valid because SQLite row ids are signed.
  auto cell = kovra_core::json::read_text<indexes::Cell>(
      R"({"db":"thread_history_1.sqlite","table":"thread_turns","column":"rollout_byte_offset","row":-3,"before":1,"after":2})");
  ASSERT_TRUE(cell.ok());
  EXPECT_EQ(cell->row, -3);
  // A cell needs a number on both sides, so null is refused here although a scope's rows may hold
  // it.
  EXPECT_FALSE(kovra_core::json::read_text<indexes::Cell>(
                   R"({"db":"d","table":"t","column":"c","row":1,"before":null,"after":2})")
                   .ok());
  EXPECT_FALSE(kovra_core::json::read_text<indexes::Cell>(R"({"db":"d","table":"t","column":"c","row":1,"before":1})").ok());
  EXPECT_FALSE(kovra_core::json::read_text<indexes::Cell>(
                   R"({"db":"d","table":"t","column":"c","row":1.5,"before":1,"after":2})")
                   .ok());
  // The array form of a scope. Its rows are pairs of row id and value, so `[1,null]` to `[1,5]`
  // reads as row 1 gaining the value 5.
  auto scope = kovra_core::json::read_text<indexes::Scope>(R"(["d","t","c","th",[[1,null]],[[1,5]]])");
  ASSERT_TRUE(scope.ok());
  EXPECT_EQ(scope->after[0].second, 5);
  EXPECT_FALSE(kovra_core::json::read_text<indexes::Scope>(R"(["d","t","c","th",[[1]],[]])").ok());
  EXPECT_FALSE(kovra_core::json::read_text<indexes::Scope>(R"(["d","t","c","th",[["1",2]],[]])").ok());
  // SQL identifiers escape an inner double quote by doubling it.
  EXPECT_EQ(indexes::quote("a\"b"), "\"a\"\"b\"");
}

TEST(UniqueKeys, DuplicateMembersAndNesting) {
  using kovra_migrate::chat_repair::scanner::unique_keys::Unique;
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":{"a":2}})", true},
      {R"({"a":1,"a":1})", false},
      {R"({"b":{"a":1,"a":2}})", false},
      {R"({"x":[{"k":1},{"k":2}]})", true},
      {R"({"x":[{"k":1,"k":2}]})", false},
      {R"({"a":1,"\u0061":2})", false},
      {"{\"a\":1} \t\r\n", true},
      {"{\"a\":1} x", false},
      {"{\"a\":", false},
      {std::string(127, '[') + std::string(127, ']'), true},
      {std::string(128, '[') + std::string(128, ']'), false},
  };
  // Cutting the text to 40 characters keeps a failing bracket case, up to 256 characters long,
  // readable in the output.
  for (const auto& c : cases) EXPECT_EQ(Unique::parse(c.text).ok(), c.ok) << c.text.substr(0, 40);
}

}  // namespace
