// The legacy repair's planning and its journal store: which first lines and
// catalog rows qualify and what exactly changes in them, the scan token, the
// strict journal reader, the validation every restore relies on and the
// backup listing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/backup.h"
#include "core/encoding.h"
#include <fstream>
#include "legacy_home.h"
#include "migrate/legacy_repair/persistence.h"
#include "migrate/legacy_repair/storage.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace storage = kovra_migrate::legacy_repair::storage;
namespace persistence = kovra_migrate::legacy_repair::storage::persistence;
using kovra_legacy_test::cli_meta_line;
using kovra_legacy_test::LegacyHome;
using kovra_legacy_test::target;
using kovra_migrate_test::CodexHome;
using kovra_migrate_test::uuid;

// Dereferences the decoded result without testing it, so it suits only base64 that the plan or a
// test has just encoded.
std::string decoded(const std::string& b64) { return *kovra_core::encoding::base64_decode(b64); }

// Folds success and refusal into one string, so that a table of cases can hold the expected result
// in a single column. On failure it is the exact message that is compared, not the error code.
template <class T>
std::string outcome(const kovra_core::Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

// Checks the plan against a home with three qualifying first lines and five qualifying rows. The
// tests further down index into this same plan, so its order matters to them too: rows[0] is a
// catalog row keyed by thread_id, rows[1] a threads row keyed by id and host_id.
TEST(LegacyPlan, FirstLinesAndRowsOfALegacyHome) {
  LegacyHome h;
  auto plan = storage::build_plan(h.path(), target());
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  ASSERT_EQ(plan->files.size(), 3u);
  // "archived_sessions" sorts before "sessions", which puts the archived conversation first.
  EXPECT_EQ(plan->files[0].path, fs::path("archived_sessions/2025/02/01") / kovra_migrate_test::rollout_name(uuid(3)));
  for (std::size_t i = 0; i < plan->files.size(); ++i) {
    const storage::FileChange& f = plan->files[i];
    const std::string old_line = decoded(f.old_line);
    const std::string new_line = decoded(f.new_line);
    // "openai", "OpenAI" and "custom" are all six bytes long, so the marker is replaced in place
    // and neither the line length nor any later byte position in the file moves. The hard-coded 6
    // in the checks below rests on the same fact.
    EXPECT_EQ(old_line.size(), new_line.size());
    EXPECT_TRUE(kovra_migrate::legacy_repair::legacy(old_line.substr(f.offset, 6)));
    EXPECT_EQ(new_line.substr(f.offset, 6), "custom");
    // Together with the next check this shows that the six bytes at the offset are the whole
    // change: what stands before them and what stands after them is compared byte for byte.
    EXPECT_EQ(old_line.substr(0, f.offset), new_line.substr(0, f.offset));
    EXPECT_EQ(old_line.substr(f.offset + 6), new_line.substr(f.offset + 6));
    // The recorded size is that of the whole file, not of its first line, so lines appended later
    // show up as a change.
    EXPECT_EQ(f.size, fs::file_size(h.path() / f.path));
  }
  // Databases in the listing's path order ("sqlite/x.db" before
  // "state_5.sqlite"), threads before the catalog, rows by key.
  ASSERT_EQ(plan->rows.size(), 5u);
  using Keys = std::vector<storage::KeyPair>;
  EXPECT_EQ(plan->rows[0].db, fs::path("sqlite/x.db"));
  EXPECT_EQ(plan->rows[0].keys, (Keys{{"thread_id", uuid(2)}}));
  EXPECT_EQ(plan->rows[1].keys, (Keys{{"id", uuid(1)}, {"host_id", "local"}}));
  // An empty host is kept as a key of its own with the value "", not dropped from the list.
  EXPECT_EQ(plan->rows[2].keys, (Keys{{"id", uuid(2)}, {"host_id", ""}}));
  // The old value keeps its own capitalisation, since putting the row back needs "OpenAI" and not
  // a normalised "openai".
  EXPECT_EQ(plan->rows[2].old_value, "OpenAI");
  EXPECT_EQ(plan->rows[3].keys, (Keys{{"id", uuid(3)}, {"host_id", "local"}}));
  EXPECT_EQ(plan->rows[4].table, "local_thread_catalog");
  EXPECT_EQ(plan->rows[4].db, fs::path("state_5.sqlite"));
  EXPECT_TRUE(plan->config_change());
  EXPECT_FALSE(plan->auth_hash.has_value());
  // The same home plans the same token; a changed qualifying size does not.
  auto again = storage::build_plan(h.path(), target());
  EXPECT_EQ(*storage::token(*again), *storage::token(*plan));
  // Three bytes go onto the end of a qualifying file; its first line stays as it was, so it is the
  // size alone that changes the token. The stream is a temporary and closes at the end of the
  // statement, which puts the bytes on disk before the next plan reads the file.
  std::ofstream(h.sessions[0], std::ios::app) << "{}\n";
  EXPECT_NE(*storage::token(*storage::build_plan(h.path(), target())), *storage::token(*plan));
}

TEST(LegacyPlan, FirstLineShapes) {
  struct Case {
    std::string name;
    // Not always the first line of the finished file. The case without a line feed runs on into
    // the next string, giving ten bytes of metadata followed by "{}", which does not parse. The
    // empty case leaves "{}" as the first line, which is valid and simply skipped.
    std::string line;
    std::string outcome;  // "file", "skip" or the refusal
  } cases[] = {
      {"spaces around the colon", cli_meta_line(uuid(1), "\"model_provider\" \t:  \"openai\""), "file"},
      {"nested second marker",
       cli_meta_line(uuid(1), "\"model_provider\":\"openai\"", ",\"extra\":{\"model_provider\":\"OpenAI\"}"),
       "会话服务商元数据存在歧义，未修改旧对话。"},
      {"escaped payload value, plain nested one",
       cli_meta_line(uuid(1), "\"model_provider\":\"open\\u0061i\"", ",\"x\":{\"model_provider\":\"OpenAI\"}"),
       "会话服务商元数据不一致，未修改旧对话。"},
      {"escaped payload value alone", cli_meta_line(uuid(1), "\"model_provider\":\"open\\u0061i\""),
       "会话服务商元数据存在歧义，未修改旧对话。"},
      {"custom", cli_meta_line(uuid(1), "\"model_provider\":\"custom\""), "skip"},
      {"other spelling", cli_meta_line(uuid(1), "\"model_provider\":\"OPENAI\""), "skip"},
      {"not session_meta", "{\"type\":\"response_item\",\"payload\":{\"model_provider\":\"openai\"}}\n", "skip"},
      {"no line feed", cli_meta_line(uuid(1), "\"model_provider\":\"openai\"").substr(0, 10), "部分会话首行无法解析，未修改旧对话。"},
      {"empty", "", "skip"},
  };
  for (const Case& c : cases) {
    CodexHome home;
    home.file("config.toml", kovra_legacy_test::bearer_config());
    home.session(uuid(1), {c.line, "{}\n"});
    auto plan = storage::build_plan(home.path(), target());
    // The refusal has to be tested first, because a failed result holds no plan whose files could
    // be read.
    const std::string got = !plan.ok() ? plan.error().message() : plan->files.empty() ? "skip" : "file";
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

// Each file here carries a first line that would qualify, so what keeps it out is its extension or
// the fact that it is a link.
TEST(LegacyPlan, FilesThatAreNotConsidered) {
  CodexHome home;
  home.file("config.toml", kovra_legacy_test::bearer_config());
  const std::string line = cli_meta_line(uuid(1), "\"model_provider\":\"openai\"");
  home.file("sessions/a.jsonl.zst", line);
  home.file("sessions/a.json", line);
  const fs::path real = home.file("elsewhere/b.jsonl", line);
  // A linked session file is passed over and the plan still succeeds, whereas a linked sessions
  // folder stops the whole plan, as the next test shows.
  fs::create_symlink(real, home / "sessions/b.jsonl");
  auto plan = storage::build_plan(home.path(), target());
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  EXPECT_TRUE(plan->files.empty());
  // Nothing found: the alias is not added where no conversation needs it.
  EXPECT_FALSE(plan->needs_repair());
  EXPECT_EQ(plan->config_after, plan->config_before);
}

// The linked folder is empty, so the refusal comes from the link itself and not from anything
// found behind it.
TEST(LegacyPlan, SessionsFolderThroughALinkStops) {
  CodexHome home;
  home.file("config.toml", kovra_legacy_test::bearer_config());
  fs::create_directories(home / "real");
  fs::create_directory_symlink(home / "real", home / "sessions");
  EXPECT_EQ(outcome(storage::build_plan(home.path(), target())),
            "修复目标包含符号链接或目录连接，已停止以保护数据。");
}

TEST(LegacyPlan, FirstLineCap) {
  // Tries both sides of the limit: a line of exactly the cap is planned, one byte more is refused.
  for (const std::size_t total : {storage::kFirstLineCap, storage::kFirstLineCap + 1}) {
    CodexHome home;
    home.file("config.toml", kovra_legacy_test::bearer_config());
    std::string line = cli_meta_line(uuid(1), "\"model_provider\":\"openai\"", ",\"pad\":\"");
    line.pop_back();  // "\n"
    const std::string tail = "\"}}\n";
    // cli_meta_line ends with the git member; rebuild it with padding before.
    line = cli_meta_line(uuid(1), "\"model_provider\":\"openai\"");
    // Cuts off the three closing bytes so that the padding member can go in; the tail then ends
    // the padding string and puts the same braces and line feed back, which keeps the JSON
    // balanced.
    const std::string head = line.substr(0, line.size() - 3);  // before "}}\n"
    const std::string pad_open = ",\"pad\":\"";
    // The opening text is 8 bytes and the tail 4, so a head of 200 bytes would take total - 212
    // bytes of padding. The tail includes the line feed, which means the cap counts it as well.
    const std::size_t pad = total - head.size() - pad_open.size() - tail.size();
    const std::string big = head + pad_open + std::string(pad, 'x') + tail;
    ASSERT_EQ(big.size(), total);
    home.session(uuid(1), {big, "{}\n"});
    auto plan = storage::build_plan(home.path(), target());
    if (total == storage::kFirstLineCap) {
      ASSERT_TRUE(plan.ok()) << plan.error().to_string();
      EXPECT_EQ(plan->files.size(), 1u);
    } else {
      EXPECT_EQ(outcome(plan), "会话元数据过大，未修改旧对话。");
    }
  }
}

TEST(LegacyPlan, CatalogRules) {
  CodexHome home;
  home.file("config.toml", kovra_legacy_test::bearer_config());
  home.sql("state_5.sqlite",
           "CREATE TABLE threads(id TEXT, title TEXT);"  // no model_provider: skipped
           "CREATE TABLE local_thread_catalog(thread_id TEXT, model_provider TEXT, host_id TEXT);"
           "INSERT INTO local_thread_catalog VALUES ('a','openai',''),('b','openai','remote'),('c','OpenAI','local');");
  auto plan = storage::build_plan(home.path(), target());
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  // Row "b" belongs to the host "remote" and is left out, although its provider would qualify.
  // Rows with an empty host and with "local" are taken.
  ASSERT_EQ(plan->rows.size(), 2u);
  EXPECT_EQ(plan->rows[0].keys, (std::vector<storage::KeyPair>{{"thread_id", "a"}, {"host_id", ""}}));
  EXPECT_EQ(plan->rows[1].keys[0].second, "c");

  // A threads table without host_id: keyed by id alone.
  home.sql("sqlite/y.db", "CREATE TABLE threads(id TEXT PRIMARY KEY, model_provider TEXT);"
                          "INSERT INTO threads VALUES ('t','OpenAI'),('u','custom');");
  auto more = storage::build_plan(home.path(), target());
  ASSERT_TRUE(more.ok()) << more.error().to_string();
  // "sqlite/y.db" sorts before "state_5.sqlite", so the new row takes index 0 and the two catalog
  // rows move to 1 and 2. The row already on "custom" is not planned.
  ASSERT_EQ(more->rows.size(), 3u);
  EXPECT_EQ(more->rows[0].db, fs::path("sqlite/y.db"));
  EXPECT_EQ(more->rows[0].keys, (std::vector<storage::KeyPair>{{"id", "t"}}));
  EXPECT_EQ(*persistence::where_row(more->rows[0]), "\"id\"=?1");
  // The placeholders follow the order of the keys, so ?1 has to be bound to the first key's value
  // and ?2 to the second's.
  EXPECT_EQ(*persistence::where_row(more->rows[1]), "\"thread_id\"=?1 AND \"host_id\"=?2");

  // The table declares no primary key, so SQLite accepts a second row for "a" with an empty host.
  // The other capitalisation does not tell the two apart: a condition built from the keys would
  // match both, and so the plan is refused.
  home.sql("state_5.sqlite", "INSERT INTO local_thread_catalog VALUES ('a','OpenAI','');");
  EXPECT_EQ(outcome(storage::build_plan(home.path(), target())), "本地会话索引存在重复主键，未修改旧对话。");
  // The old rows are deleted first; otherwise the duplicate from the step above would still be
  // there and could be what gets reported instead of the NULL key.
  home.sql("state_5.sqlite", "DELETE FROM local_thread_catalog; INSERT INTO local_thread_catalog VALUES (NULL,'openai','');");
  auto null_key = storage::build_plan(home.path(), target());
  ASSERT_FALSE(null_key.ok());
  EXPECT_EQ(null_key.error().code(), kovra_core::ErrorCode::Io);
  EXPECT_EQ(null_key.error().message(), "无法读取或更新 Codex 本地索引，请退出 Codex 后重新扫描。");
}

TEST(LegacyPlan, FilesOfTheHome) {
  CodexHome home;
  // The home has no config.toml yet. Without it there is no plan at all, while a missing auth.json
  // is accepted with the bearer config of the tests above.
  auto missing = storage::build_plan(home.path(), target());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), kovra_core::ErrorCode::Io);
  home.file("config.toml", kovra_legacy_test::auth_file_config());
  home.file("auth.json", kovra_legacy_test::auth_json());
  auto plan = storage::build_plan(home.path(), target());
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  // The hash is taken over the exact bytes of auth.json, so even a change of white space in that
  // file gives a different value.
  EXPECT_EQ(plan->auth_hash, kovra_core::backup::sha256_hex(kovra_legacy_test::auth_json()));
  EXPECT_EQ(outcome(storage::build_plan(home.path(), target("other"))), "未知助手版本，无法确定修复备份归属。");
}

// The path is judged by its components as well as by what is on disk. A target need not exist, but
// "." and ".." are refused even where the path would end up inside the home, and a link is refused
// both on the way and as the last component.
TEST(LegacyPlan, PathSafety) {
  CodexHome home;
  fs::create_directories(home / "real");
  fs::create_directory_symlink(home / "real", home / "link");
  struct Case {
    fs::path path;
    std::string outcome;
  } cases[] = {
      {home / "sessions/a.jsonl", "<ok>"},
      {home / "missing/deeper/x", "<ok>"},
      {home.path(), "<ok>"},
      {home.path().parent_path() / "x", "修复目标不在当前 Codex 数据目录内。"},
      {home / "sessions/../x", "修复目标路径无效。"},
      {home / "./x", "修复目标路径无效。"},
      {home / "link/x", "修复目标包含符号链接或目录连接，已停止以保护数据。"},
      {home / "link", "修复目标包含符号链接或目录连接，已停止以保护数据。"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(storage::safe(home.path(), c.path)), c.outcome) << c.path;
}

// ---- Journal --------------------------------------------------------------

persistence::Journal journal_of(const LegacyHome& h) {
  // The version keeps its default, which the array form in the next test shows to be 1. The time
  // is fixed, so that the listing's JSON can be compared as literal text.
  persistence::Journal j;
  j.created_at = "2026-12-14T18:05:07.000000042+00:00";
  j.status = "completed";
  // The plan records the home it was built for, so a journal made here passes validation only
  // against that same home.
  j.plan = *storage::build_plan(h.path(), target());
  return j;
}

TEST(LegacyJournal, ReaderRules) {
  LegacyHome h;
  const persistence::Journal j = journal_of(h);
  const kovra_core::json::Json value = *persistence::to_json(j);
  const std::string text = value.dump(2);
  EXPECT_EQ(*persistence::parse(text), j);
  // A future member is skipped; a member given twice is refused.
  EXPECT_EQ(*persistence::parse(text.substr(0, text.size() - 2) + ",\n  \"future\": [1, {}]\n}"), j);
  // Puts a second "status" in front of the real one by dropping the opening brace of the text and
  // writing a new one. The text is still well-formed JSON, so it is the repeated name that gets it
  // refused.
  const std::string twice = "{\"status\":\"x\"," + text.substr(1);
  EXPECT_EQ(outcome(persistence::parse(twice)), "修复备份无法解析。");
  // White space after the closing brace is accepted and any other byte is not. The size test at
  // the end pads its journal with blanks and depends on this.
  EXPECT_EQ(outcome(persistence::parse(text + " \n\t")), "<ok>");
  EXPECT_EQ(outcome(persistence::parse(text + "x")), "修复备份无法解析。");
  // The array form of every record.
  kovra_core::json::Json plan = value["plan"];
  // In the array form a value is known by its place alone, so the order written here has to be the
  // reader's own: path, old, new, size, offset for a file and db, table, keys, old for a row.
  kovra_core::json::Json files = kovra_core::json::Json::array();
  for (const auto& f : plan["files"]) files.push_back({f["path"], f["old"], f["new"], f["size"], f["offset"]});
  kovra_core::json::Json rows = kovra_core::json::Json::array();
  for (const auto& r : plan["rows"]) rows.push_back({r["db"], r["table"], r["keys"], r["old"]});
  // A place cannot be left out of an array, so the missing auth_hash is written as an explicit
  // null between config_after and the files.
  kovra_core::json::Json as_array = {1, j.created_at, j.status,
                                     {plan["home"], plan["site_id"], plan["config_before"], plan["config_after"],
                                      nullptr, files, rows}};
  EXPECT_EQ(*persistence::parse(as_array.dump()), j);
  // auth_hash missing reads as null, with the token of null.
  kovra_core::json::Json without = value;
  without["plan"].erase("auth_hash");
  auto read = persistence::parse(without.dump());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*storage::token(read->plan), *storage::token(j.plan));
  // The version has to be a non-negative integer: the second value is 2 to the power of 32, one
  // more than 32 unsigned bits can hold, and the third is a string.
  for (const char* bad : {R"("version":-1)", R"("version":4294967296)", R"("version":"1")"}) {
    kovra_core::json::Json v = value;
    // The good version is removed before the bad one goes in; with both present the text would be
    // refused for the repeated member and would say nothing about the range.
    v.erase("version");
    std::string t = v.dump();
    t.insert(1, std::string(bad) + ",");
    EXPECT_EQ(outcome(persistence::parse(t)), "修复备份无法解析。") << bad;
  }
}

// Each case damages one thing in a journal that is otherwise valid, so the message names the rule
// that caught it.
TEST(LegacyJournal, Validation) {
  LegacyHome h;
  const persistence::Journal good = journal_of(h);
  using Edit = std::function<void(persistence::Journal&)>;
  const auto b64 = [](const std::string& s) { return kovra_core::encoding::base64_encode(s); };
  struct Case {
    std::string name;
    Edit edit;
    std::string message;
  } cases[] = {
      {"as written", [](persistence::Journal&) {}, "<ok>"},
      {"version", [](persistence::Journal& j) { j.version = 2; }, "修复备份与当前助手或 Codex 数据目录不匹配。"},
      {"other home", [](persistence::Journal& j) { j.plan.home = "/elsewhere"; },
       "修复备份与当前助手或 Codex 数据目录不匹配。"},
      {"other site", [](persistence::Journal& j) { j.plan.site_id = "tikovra"; },
       "修复备份与当前助手或 Codex 数据目录不匹配。"},
      {"status", [](persistence::Journal& j) { j.status = "done"; }, "修复备份与当前助手或 Codex 数据目录不匹配。"},
      {"path through ..", [](persistence::Journal& j) { j.plan.files[0].path = "sessions/../config.toml"; },
       "修复目标路径无效。"},
      {"path outside sessions", [](persistence::Journal& j) { j.plan.files[0].path = "other/a.jsonl"; },
       "修复备份的会话目标无效。"},
      {"not jsonl", [](persistence::Journal& j) { j.plan.files[0].path = "sessions/a.json"; },
       "修复备份的会话目标无效。"},
      {"old not base64", [](persistence::Journal& j) { j.plan.files[0].old_line = "a b"; }, "修复备份格式无效。"},
      {"offset past the end", [](persistence::Journal& j) { j.plan.files[0].offset = 1u << 30; },
       "修复备份的元数据位置无效。"},
      {"offset elsewhere", [](persistence::Journal& j) { j.plan.files[0].offset = 0; }, "修复备份的元数据位置无效。"},
      {"other capitalisation",
       [&](persistence::Journal& j) {
         std::string line = decoded(j.plan.files[0].old_line);
         // The replacement has the same length, so the offset still points at the provider value
         // and the spelling alone is at fault.
         line.replace(j.plan.files[0].offset, 6, "OPENAI");
         j.plan.files[0].old_line = b64(line);
       },
       "修复备份的元数据位置无效。"},
      {"new changes more",
       [&](persistence::Journal& j) {
         std::string line = decoded(j.plan.files[0].new_line);
         // Byte 1 lies ahead of the marker, so the two lines now differ outside the six bytes that
         // a repair may change.
         line[1] = 'X';
         j.plan.files[0].new_line = b64(line);
       },
       "修复备份包含超出服务商标记的会话变更。"},
      {"db not a catalog", [](persistence::Journal& j) { j.plan.rows[0].db = "other.sqlite"; },
       "修复备份的索引文件不属于当前 Codex。"},
      {"table", [](persistence::Journal& j) { j.plan.rows[0].table = "turns"; }, "修复备份的索引表无效。"},
      {"catalog keyed by id",
       [](persistence::Journal& j) { j.plan.rows[0].keys[0].first = "id"; }, "修复备份的索引主键无效。"},
      {"foreign host", [](persistence::Journal& j) { j.plan.rows[1].keys[1].second = "remote"; },
       "修复备份的索引主键无效。"},
      {"old not legacy", [](persistence::Journal& j) { j.plan.rows[0].old_value = "custom"; },
       "修复备份的索引主键无效。"},
      {"config not utf-8", [&](persistence::Journal& j) { j.plan.config_after = b64("a = \"\xff\"\n"); },
       "修复配置备份编码无效。"},
      {"config not toml", [&](persistence::Journal& j) { j.plan.config_after = b64("a = \n"); }, "修复配置备份无效。"},
      {"config changes the model",
       [&](persistence::Journal& j) { j.plan.config_after = b64("service_tier = \"x\"\n" + decoded(j.plan.config_after)); },
       "修复备份包含超出兼容服务商的配置变更。"},
      {"config changes only custom",
       [&](persistence::Journal& j) {
         // Starts from the config before the repair and adds nothing but the custom provider
         // table. That this passes shows that validation limits what may change and does not
         // insist on the text the planner would have written.
         j.plan.config_after = b64(decoded(j.plan.config_before) + "\n[model_providers.custom]\nname = \"x\"\n");
       },
       "<ok>"},
  };
  for (const Case& c : cases) {
    // Works on a fresh copy, so one case's damage does not reach the next.
    persistence::Journal j = good;
    c.edit(j);
    EXPECT_EQ(outcome(persistence::validate(h.path(), "kovrani", j)), c.message) << c.name;
  }
}

TEST(LegacyJournal, IdentifiersAndListing) {
  LegacyHome h;
  // No such folder exists, so this checks the identifier alone: 80 characters are still allowed
  // and 81 are not. A hyphen is fine, as the identifiers below show, but underscores, dots, blanks
  // and slashes are not.
  EXPECT_EQ(outcome(persistence::directory(h.path(), "kovrani", std::string(80, 'a'))), "<ok>");
  for (const std::string& bad : {std::string(81, 'a'), std::string(), std::string("a_b"), std::string("a.b"),
                                std::string("a b"), std::string("../x")}) {
    EXPECT_EQ(outcome(persistence::directory(h.path(), "kovrani", bad)), "修复备份编号无效。") << bad;
  }
  // A home without a backup folder gives an empty list, not an error.
  EXPECT_TRUE(persistence::list_backups(h.path(), "kovrani")->empty());
  EXPECT_EQ(outcome(persistence::list_backups(h.path(), "other")), "未知助手版本，无法确定修复备份归属。");

  const fs::path root = h.path() / "kovra_401_backups/kovrani";
  persistence::Journal j = journal_of(h);
  // The newer identifier is deliberately not created first. "with blank" gets a good journal too,
  // but its name is not a valid identifier, so it has to be missing from the list.
  for (const char* id : {"20261214T180507000000041-913", "20261214T180507000000042-812", "with blank"}) {
    fs::create_directories(root / id);
    ASSERT_TRUE(persistence::save(root / id, j).ok());
  }
  fs::create_directories(root / "20270101T000000000000000-1");  // no journal
  kovra_test::write_file(root / "20270101T000000000000000-2", "a file");
  fs::create_directories(root / "20270101T000000000000000-3");
  // A readable journal that belongs to another site. Like the two entries before it, it is dated
  // 2027 and would come first in the list if it were let through.
  persistence::Journal foreign = j;
  foreign.plan.site_id = "tikovra";
  ASSERT_TRUE(persistence::save(root / "20270101T000000000000000-3", foreign).ok());
  auto list = persistence::list_backups(h.path(), "kovrani");
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  // Newest first. Both journals hold the same created_at, so the identifiers decide: ...042 comes
  // before ...041 even though its suffix 812 is smaller than 913.
  EXPECT_EQ((*list)[0].id, "20261214T180507000000042-812");
  EXPECT_EQ((*list)[1].id, "20261214T180507000000041-913");
  EXPECT_EQ((*list)[0].status, "completed");
  EXPECT_EQ((*list)[0].to_json().dump(),
            R"({"id":"20261214T180507000000042-812","created_at":"2026-12-14T18:05:07.000000042+00:00","status":"completed"})");
  struct stat st {};
  ASSERT_EQ(::stat((root / "20261214T180507000000042-812/journal.json").c_str(), &st), 0);
  // The journal holds the full config in base64, so only the owner may read or write it. The mask
  // removes the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LegacyJournal, SizeCap) {
  LegacyHome h;
  const fs::path folder = h.path() / "kovra_401_backups/kovrani/20261214T180507000000042-812";
  fs::create_directories(folder);
  const std::string text = persistence::to_json(journal_of(h))->dump(2);
  // Exactly the cap is read, one byte more is refused; the cap is 64 MiB
  // unless told.
  const std::uint64_t cap = text.size() + 4096;
  for (const std::uint64_t size : {cap, cap + 1}) {
    // The padding is white space, which the reader accepts after the JSON, so the two files differ
    // in nothing but their size.
    kovra_test::write_file(folder / "journal.json", text + std::string(size - text.size(), ' '));
    auto read = persistence::read(h.path(), "kovrani", "20261214T180507000000042-812", cap);
    EXPECT_EQ(outcome(read), size == cap ? "<ok>" : "修复备份过大，未自动恢复。") << size;
  }
  EXPECT_EQ(persistence::kJournalCap, 64ull * 1024 * 1024);
  // Extending the file this way fills it with zero bytes without writing 64 MiB. Those bytes would
  // not parse, so getting the size message shows that the size is checked before the content.
  ASSERT_EQ(::truncate((folder / "journal.json").c_str(), static_cast<off_t>(persistence::kJournalCap + 1)), 0);
  EXPECT_EQ(outcome(persistence::read(h.path(), "kovrani", "20261214T180507000000042-812")),
            "修复备份过大，未自动恢复。");
}

}  // namespace
