// The read-only diagnosis over Codex homes: plans, issues and tokens of
// plain and zstd session files, forks, compactions and sub-agents, the
// limits of the walk and the state-database check.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "core/digest.h"
#include "core/file_key.h"
#include "migrate/chat_repair/effective.h"
#include "migrate/chat_repair/engine.h"
#include "migrate/chat_repair/scanner.h"
#include "migrate/chat_repair/storage.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace cr = kovra_migrate::chat_repair;
using chat_fixture::Home;
using chat_fixture::kSite;
using kovra_migrate_test::uuid;

std::vector<std::string> codes(const cr::Plan& plan) {
  std::vector<std::string> out;
  for (const auto& i : plan.issues) out.push_back(i.code + "@" + std::to_string(i.line));
  return out;
}

// A failed scan is recorded as a test failure and gives an empty plan, so the caller's checks run
// on without touching a missing value.
cr::Plan scan(const Home& h) {
  auto plan = cr::scanner::build_observed(h.path(), kSite);
  EXPECT_TRUE(plan.ok()) << plan.error().to_string();
  return plan.ok() ? *plan : cr::Plan{};
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ChatScan, NotificationBecomesASameLengthUserMessage) {
  Home h;
  // The 120 asks for filler in the line. The rewritten message needs room for its added text, and
  // a notification made with 0 gets no edit in the rule cases below.
  const std::string line = chat_fixture::notification("hi", 120, ",\"status\":\"completed\"");
  h.session(uuid(1), {chat_fixture::meta(uuid(1)), chat_fixture::user("start"), line});
  const cr::Plan plan = scan(h);
  ASSERT_EQ(plan.files.size(), 1u);
  EXPECT_THAT(codes(plan), ElementsAre("NOTIFICATION_AS_TOOL_OUTPUT@3"));
  ASSERT_EQ(plan.files[0].edits.size(), 1u);
  const cr::Edit& e = plan.files[0].edits[0];
  EXPECT_EQ(e.before, line);
  // Equal length keeps the byte offset of whatever follows the line, including the ends that forks
  // and indexes refer to. Spaces before the line feed take up the rest.
  EXPECT_EQ(e.after.size(), e.before.size());
  EXPECT_TRUE(e.after.ends_with(" \n"));
  // Strips the padding spaces and the line feed, leaving the bare JSON for the comparison.
  const std::string json = e.after.substr(0, e.after.find_last_not_of(" \n") + 1);
  EXPECT_EQ(json,
            "{\"timestamp\":\"2025-03-01T08:16:00.000Z\",\"type\":\"response_item\",\"payload\":{\"type\":\"message\","
            "\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"[来源：codex_app.send_message_to_"
            "thread]\\n<codex_delegation>hi</codex_delegation>\"}],\"status\":\"completed\"}}");
  EXPECT_TRUE(plan.issues[0].repairable);
  // An issue names its file by 16 characters, not by its path.
  EXPECT_EQ(plan.issues[0].file_id.size(), 16u);

  // An unchanged home gives the same token twice; one byte more changes it.
  const std::string first = *cr::scanner::token(plan);
  EXPECT_EQ(*cr::scanner::token(scan(h)), first);
  EXPECT_EQ(first.size(), 64u);
  // Writes the same session again with one character more in the user message. The notification
  // itself stays as it was, so the token covers lines that need no repair as well.
  h.session(uuid(1), {chat_fixture::meta(uuid(1)), chat_fixture::user("start!"), line});
  EXPECT_NE(*cr::scanner::token(scan(h)), first);
}

TEST(ChatScan, NotificationRuleCases) {
  using cr::scanner::notification;
  // Calls the rule for a single line with a start offset of 0, without a home or a scan around it.
  // The parsed value and the raw text are both needed, because the rule also looks at how the line
  // is written.
  const auto edit = [](const std::string& line) {
    auto v = kovra_core::json::Json::parse(line);
    return notification(v, line, 0);
  };
  const std::string ok = chat_fixture::notification();
  EXPECT_TRUE(edit(ok));
  // CR LF endings stay, a last line without ending gets none.
  std::string crlf = ok.substr(0, ok.size() - 1) + "\r\n";
  ASSERT_TRUE(edit(crlf));
  // The padding goes in front of both characters of the ending, so the line still closes with CR
  // LF.
  EXPECT_TRUE(edit(crlf)->after.ends_with(" \r\n"));
  std::string bare = ok.substr(0, ok.size() - 1);
  ASSERT_TRUE(edit(bare));
  EXPECT_TRUE(edit(bare)->after.ends_with(" "));
  // Without a line ending the padding simply closes the text, and the length still matches.
  EXPECT_EQ(edit(bare)->after.size(), bare.size());
  // No candidate when the rule does not hold or the line has no room.
  EXPECT_FALSE(edit(chat_fixture::notification("x", 0)));
  std::string unclosed = ok;
  // Cuts the 19 characters of the closing tag, so the delegation text never ends and the line is
  // no longer the known form.
  unclosed.replace(unclosed.find("</codex_delegation>"), 19, "");
  EXPECT_FALSE(edit(unclosed));
  // A member the rule does not know would be lost or misplaced in the rewrite, so it prevents the
  // edit.
  EXPECT_FALSE(edit(chat_fixture::notification("hi", 120, ",\"extra\":1")));
  // A real call id ties the output to a call, which makes it an ordinary tool output. A blank one,
  // as in the next line, counts as none.
  EXPECT_FALSE(edit(chat_fixture::notification("hi", 120, ",\"call_id\":\"c1\"")));
  EXPECT_TRUE(edit(chat_fixture::notification("hi", 120, ",\"call_id\":\"  \"")));
  // Re-encoding would rewrite how a number is written: no candidate.
  std::string number = ok;
  // Inserted right after the opening brace. The value 1E2 would be written differently when
  // encoded again, whereas 12 below comes out as it went in.
  number.insert(1, "\"n\":1E2,");
  EXPECT_FALSE(edit(number));
  std::string plain_number = ok;
  plain_number.insert(1, "\"n\":12,");
  EXPECT_TRUE(edit(plain_number));
  // Metadata first, then status; id and call_id are dropped.
  auto kept = edit(chat_fixture::notification(
      "hi", 160, ",\"status\":\"s\",\"internal_chat_message_metadata_passthrough\":{\"k\":1},\"call_id\":null"));
  ASSERT_TRUE(kept);
  // The input has the status first and the output has it last: the rewrite uses a fixed order of
  // its own.
  EXPECT_NE(kept->after.find("}],\"internal_chat_message_metadata_passthrough\":{\"k\":1},\"status\":\"s\"}"),
            std::string::npos);
  // The filler belongs to the part that is dropped, which is where the room for the new text comes
  // from.
  EXPECT_EQ(kept->after.find("xxxx"), std::string::npos);
}

TEST(ChatScan, ZstdFilesAreReadAsLogicalContent) {
  Home h;
  const std::string a = chat_fixture::meta(uuid(2)) + chat_fixture::user("one");
  const std::string b = chat_fixture::notification();
  // Two frames: the reader goes on across the frame boundary.
  const std::string rel = "sessions/2025/03/01/" + kovra_migrate_test::rollout_name(uuid(2)) + ".zst";
  // Joined frames are one valid zstd file. A reader that stopped after the first frame would miss
  // the notification, which lies in the second.
  h.write(rel, chat_fixture::zstd(a) + chat_fixture::zstd(b));
  const cr::Plan plan = scan(h);
  ASSERT_EQ(plan.files.size(), 1u);
  EXPECT_TRUE(plan.files[0].compressed);
  // Two sizes are kept for a compressed file: the logical one counts the decompressed text, and
  // the other is the size on disk.
  EXPECT_EQ(plan.files[0].logical_size, a.size() + b.size());
  EXPECT_EQ(plan.files[0].size, fs::file_size(h.path() / rel));
  ASSERT_EQ(plan.files[0].edits.size(), 1u);
  // The start of an edit counts in decompressed text, so the notification starts where the first
  // frame's content ends.
  EXPECT_EQ(plan.files[0].edits[0].start, a.size());

  // The rewrite of a compressed file is one level-3 frame that zstd reads back.
  kovra_core::Fd src(::open((h.path() / rel).c_str(), O_RDONLY));
  const fs::path out = h.path() / "out.zst";
  kovra_core::Fd dst(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  // The source descriptor is handed over while the target is only lent, so the target is closed
  // separately before zstd reads the result.
  ASSERT_TRUE(cr::storage::rewrite(std::move(src), dst.get(), plan.files[0]).ok());
  dst.reset();
  EXPECT_EQ(kovra_test::run_process({"/usr/bin/zstd", "-q", "-t", out.string()}).exit_code, 0);
  auto decoded = kovra_test::run_process({"/usr/bin/zstd", "-q", "-dc", out.string()});
  // The untouched first part and the edited line follow each other, so the rewrite alters just the
  // planned range.
  EXPECT_EQ(decoded.out, a + plan.files[0].edits[0].after);
}

TEST(ChatScan, DamagedZstdStopsTheFileWithTheLastCompleteLine) {
  Home h;
  std::string lines = chat_fixture::meta(uuid(3));
  // Hash digits compress poorly, and 1500 lines with 128 of them make at least 192,000 bytes. That
  // is more than one zstd block of 128 KiB, so there is content that can be decoded before the
  // damage is reached.
  for (int i = 0; i < 1500; ++i) {
    lines += chat_fixture::user(kovra_core::digest::sha256_hex(std::to_string(i)) +
                                kovra_core::digest::sha256_hex(std::to_string(-i)));
  }
  const std::string dir = "sessions/2025/03/01/";
  // Made by the zstd program (with its checksum), then damaged.
  const fs::path plain = h.path() / "plain.txt";
  kovra_test::write_file(plain, lines);
  ASSERT_EQ(kovra_test::run_process({"/usr/bin/zstd", "-q", "-3", plain.string(), "-o", (h.path() / "z").string()})
                .exit_code,
            0);
  const std::string whole = kovra_test::read_file(h.path() / "z");
  fs::remove(plain);
  fs::remove(h.path() / "z");
  // The last 4 bytes are the checksum, so cutting 7 also takes 3 bytes from the compressed data
  // itself.
  h.write(dir + kovra_migrate_test::rollout_name(uuid(3)) + ".zst", whole.substr(0, whole.size() - 7));
  std::string flipped = whole;
  // Flips one bit in the middle of the file, leaving its length and its header intact.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  h.write(dir + kovra_migrate_test::rollout_name(uuid(4)) + ".zst", flipped);
  // Lacks the zstd signature, so reading fails before a first line exists.
  h.write(dir + kovra_migrate_test::rollout_name(uuid(5)) + ".zst", "not zstd at all\n");
  const cr::Plan plan = scan(h);
  ASSERT_EQ(plan.files.size(), 3u);
  std::vector<std::uint64_t> lines_at;
  for (const auto& i : plan.issues) {
    if (i.code == "INVALID_ZSTD") {
      EXPECT_EQ(i.message, "历史读取或解压失败，未修改。");
      lines_at.push_back(i.line);
    }
  }
  // The indexes below rely on the issues coming in the order the files were written above:
  // truncated, flipped, not zstd.
  ASSERT_EQ(lines_at.size(), 3u) << ::testing::PrintToString(codes(plan));
  // The truncated file keeps its plan and the lines read before the damage.
  EXPECT_GT(lines_at[0], 1u);
  EXPECT_GT(plan.files[0].logical_size, 0u);
  // The size counts just what could be decoded, so it stays below the full text.
  EXPECT_LT(plan.files[0].logical_size, lines.size());
  EXPECT_EQ(lines_at[2], 0u);
}

TEST(ChatScan, WalkFollowsFolderLinksRefusesFileLinksAndReportsLoops) {
  Home h;
  // The real folder lies outside sessions, so the walk can reach the chat through the links alone.
  const std::string real = h.session(uuid(6), {chat_fixture::meta(uuid(6))}, false, "elsewhere/2025");
  fs::create_directories(h.path() / "sessions");
  fs::create_directory_symlink(h.path() / "elsewhere", h.path() / "sessions/linked");
  // A second link to the same folder brings the walk to the same file again; it must not appear as
  // two chats.
  fs::create_directory_symlink(h.path() / "elsewhere", h.path() / "sessions/again");
  // A link to a single file is refused although its target lies in the same home. Links to folders
  // are followed.
  fs::create_symlink(h.path() / real, h.path() / "sessions/file-link.jsonl");
  // Points back at the folder that contains it. Following it without a check for folders already
  // on the path would never end.
  fs::create_directory_symlink(h.path() / "sessions", h.path() / "sessions/loop");
  const cr::Plan plan = scan(h);
  ASSERT_EQ(plan.files.size(), 1u);  // reached twice, read once
  std::vector<std::string> found = codes(plan);
  // The order of directory entries is not fixed, so the codes are sorted before they are compared.
  std::sort(found.begin(), found.end());
  EXPECT_THAT(found, ElementsAre("SCAN_INCOMPLETE@0", "UNSAFE_PATH@0"));
  for (const auto& i : plan.issues) {
    if (i.code == "UNSAFE_PATH") {
      EXPECT_EQ(i.message, "不支持的文件链接，未修改。");
    }
    if (i.code == "SCAN_INCOMPLETE") {
      EXPECT_EQ(i.message, "目录循环或读取失败，部分历史未扫描。");
    }
  }

  // Here sessions itself is the link and leads to a file, so there is no folder to walk and the
  // one issue concerns the root.
  Home file_root;
  file_root.write("target.jsonl", chat_fixture::meta(uuid(7)));
  fs::create_symlink(file_root.path() / "target.jsonl", file_root.path() / "sessions");
  const cr::Plan refused = scan(file_root);
  ASSERT_EQ(refused.issues.size(), 1u);
  EXPECT_EQ(refused.issues[0].message, "聊天目录链接无法读取。");
}

TEST(ChatScan, DepthLimitAndFileCount) {
  Home h;
  // The loop adds 23 folders. Counting the entries of sessions as level 1, whatever lies in the
  // last folder is at level 24.
  std::string deep = "sessions";
  for (int i = 1; i < 24; ++i) deep += "/d";
  // A file at level 24 is read; a folder at level 24 that holds something is reported.
  h.write(deep + "/" + kovra_migrate_test::rollout_name(uuid(8)), chat_fixture::meta(uuid(8)));
  // An empty folder at the limit hides no history, so it is not worth an issue.
  fs::create_directories(h.path() / (deep + "/empty"));
  EXPECT_EQ(scan(h).issues.size(), 0u);
  EXPECT_EQ(scan(h).files.size(), 1u);
  // Any content will do, even a file that is no session: the walk cannot look inside and has to
  // say that the scan is incomplete.
  h.write(deep + "/full/x.txt", "x");
  EXPECT_THAT(codes(scan(h)), ElementsAre("SCAN_INCOMPLETE@0"));
  EXPECT_EQ(scan(h).issues[0].message, "目录层级超过扫描范围。");
}

TEST(ChatScan, FileLimitOfTwentyThousand) {
  Home h;
  fs::create_directories(h.path() / "sessions");
  const std::string meta = chat_fixture::meta(uuid(9));
  // A limit of 50 stands for the 20000 the scan has unless told.
  EXPECT_EQ(cr::scanner::kMaxFiles, 20000u);
  const std::size_t limit = 50;
  for (std::size_t i = 0; i < limit; ++i) {
    // These names carry no session id, so the shared header cannot contradict them.
    kovra_test::write_file(h.path() / "sessions" / ("f" + std::to_string(i) + "_x.jsonl"), meta);
  }
  // The reading mode is the default spelled out, because the limit comes after it in the parameter
  // list.
  auto plan = cr::scanner::build_observed(h.path(), kSite, cr::scanner::Reading::Remembered, limit);
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  EXPECT_EQ(plan->files.size(), limit);
  // No file is added. Once the limit is reached, a second folder left to walk is enough to refuse,
  // while exactly 50 files in the first one passed.
  fs::create_directories(h.path() / "archived_sessions");
  auto over = cr::scanner::build_observed(h.path(), kSite, cr::scanner::Reading::Remembered, limit);
  // Going over the limit fails the whole scan and does not return a plan with an issue, so nobody
  // can act on a part of the home.
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "聊天文件数量超过诊断限制，未修改。");
}

TEST(ChatScan, LineAndFileSizeLimits) {
  Home h;
  const std::string meta = chat_fixture::meta(uuid(10));
  // A line of exactly 8 MiB with its line feed parses; one byte more does not.
  const std::string head = "{\"type\":\"x\",\"pad\":\"";
  const std::string tail = "\"}\n";
  const std::size_t limit = 8388608;
  // The filler makes up the difference, so that head, filler and tail, with its line feed, come to
  // exactly 8,388,608 bytes.
  std::string exact = head + std::string(limit - head.size() - tail.size(), 'p') + tail;
  h.session(uuid(10), {meta, exact});
  EXPECT_THAT(codes(scan(h)), IsEmpty());
  std::string over = head + std::string(limit - head.size() - tail.size() + 1, 'p') + tail;
  h.session(uuid(10), {meta, over});
  EXPECT_THAT(codes(scan(h)), ElementsAre("FILE_TOO_LARGE@2"));

  Home big;
  const std::string rel = big.session(uuid(11), {chat_fixture::meta(uuid(11))});
  // Truncating upwards makes a sparse file of 512 MiB plus one byte, which takes almost no space
  // or time to create.
  ASSERT_EQ(::truncate((big.path() / rel).c_str(), 536870913), 0);
  const cr::Plan plan = scan(big);
  EXPECT_THAT(codes(plan), ElementsAre("FILE_TOO_LARGE@0"));
  EXPECT_EQ(plan.issues[0].message, "单份历史过大，未自动修复。");
  // Unlike a file with one long line, a file over the size limit is not taken into the plan, so it
  // cannot be given edits.
  EXPECT_TRUE(plan.files.empty());
}

TEST(ChatScan, HeadersNamesAndBlocking) {
  Home h;
  // Byte-order mark before the header, upper-case id in the name: consistent.
  std::string upper = uuid(12);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The three bytes of the mark come before the first brace and must not count as broken JSON. The
  // id is compared without regard to case.
  h.write("sessions/a/rollout-2025-03-01T08-15-02-" + upper + ".jsonl", "\xEF\xBB\xBF" + chat_fixture::meta(uuid(12)));
  EXPECT_THAT(codes(scan(h)), IsEmpty());
  // A repairable notification elsewhere is blocked by a broken line here.
  h.session(uuid(13), {chat_fixture::meta(uuid(13)), chat_fixture::notification()});
  // The name says id 14 and the header id 15, which gives SESSION_ID_MISMATCH@1.
  h.write("sessions/b/rollout-2025-03-01T08-15-02-" + uuid(14) + ".jsonl", chat_fixture::meta(uuid(15)));
  h.write("sessions/c/empty.jsonl", "");
  h.write("sessions/d/broken.jsonl", chat_fixture::meta(uuid(16)) + "{oops\n");
  const cr::Plan plan = scan(h);
  std::vector<std::string> found = codes(plan);
  std::sort(found.begin(), found.end());
  // The notification of session 13 shows up as INCOMPLETE_HISTORY_GRAPH and not under its usual
  // code: while some history cannot be read, it is not certain who builds on it.
  EXPECT_THAT(found, ElementsAre("INCOMPLETE_HISTORY_GRAPH@2", "INVALID_JSONL@2", "INVALID_SESSION_META@1",
                                 "SESSION_ID_MISMATCH@1"));
  // Edits are withheld from the whole home, not just from the broken files.
  for (const auto& f : plan.files) EXPECT_TRUE(f.edits.empty());
}

TEST(ChatScan, DuplicateMembersOnlyOnTheNamedKinds) {
  Home h;
  const std::string dup_call =
      "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"call_id\":\"   \",\"name\":\"a\",\"name\":\"b\"}}\n";
  const std::string dup_message =
      "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\",\"role\":\"user\"}}\n";
  h.session(uuid(17), {chat_fixture::meta(uuid(17)), dup_message, dup_call});
  EXPECT_THAT(codes(scan(h)), ElementsAre("DUPLICATE_JSON_KEYS@3"));
}

TEST(ChatScan, StateDatabaseCheck) {
  Home h;
  h.session(uuid(20), {chat_fixture::meta(uuid(20))});
  // The older database has a missing path as well. It must not be reported, because the one with
  // the higher number counts; as text, state_4 would sort after state_12.
  h.codex().sql("state_4.sqlite", "CREATE TABLE threads(id TEXT, rollout_path TEXT);"
                                  "INSERT INTO threads VALUES('gone','/nowhere/a.jsonl');");
  // Of the four rows two are missing. The first has a wrong path, but its session was read under
  // the same id; x and y point to nothing, one absolute and one relative; z exists in a folder the
  // walk does not visit.
  h.codex().sql("state_12.sqlite",
                "CREATE TABLE threads(id TEXT, rollout_path TEXT);"
                "INSERT INTO threads VALUES('" + uuid(20) + "','/nowhere/read.jsonl');"
                "INSERT INTO threads VALUES('x','/nowhere/b.jsonl');"
                "INSERT INTO threads VALUES('y','sessions/relative-missing.jsonl');"
                "INSERT INTO threads VALUES('z','" + h.session(uuid(21), {chat_fixture::meta(uuid(21))}, false, "kept") + "');");
  cr::Plan plan = scan(h);
  EXPECT_THAT(codes(plan), ElementsAre("MISSING_HISTORY@0", "MISSING_HISTORY@0"));
  // The plus sign still reads as the number 13, which makes this the newest database. It has no
  // threads table, so the check is unavailable, and the scan does not fall back to state_12, whose
  // two issues disappear.
  h.codex().sql("state_+13.sqlite", "CREATE TABLE other(x);");
  plan = scan(h);
  EXPECT_THAT(codes(plan), ElementsAre("INDEX_SCAN_UNAVAILABLE@0"));
  // For a database the id is the first 16 hex digits of the SHA-256 of its file name.
  EXPECT_EQ(plan.issues[0].file_id, kovra_core::digest::sha256_hex("state_+13.sqlite").substr(0, 16));
}

TEST(ChatScan, SiteAndHomeRefusals) {
  // Too long at 41 characters, a dot, a letter outside ASCII, and empty. The home does not exist
  // either, so the message shows that the site is checked first.
  for (const std::string& site : {std::string(41, 'a'), std::string("a.b"), std::string("é"), std::string()}) {
    auto r = cr::scanner::build_observed("/definitely/not/here", site);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "助手站点标识无效。");
  }
  auto r = cr::scanner::build_observed("/definitely/not/here", kSite);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "找不到当前 Codex 聊天目录，未修改。");
}

TEST(ChatScan, SafePathRule) {
  Home h;
  fs::create_directories(h.path() / "sessions/real");
  fs::create_directory_symlink(h.path() / "sessions/real", h.path() / "sessions/link");
  fs::create_directory_symlink(h.path() / "sessions", h.path() / "outside-link");
  // A null message means that the path is accepted. Links below sessions may be followed, but
  // outside-link is refused although it leads to sessions, because the link itself lies elsewhere.
  // Paths must be relative and free of dot parts, and they need not exist.
  const struct {
    const char* rel;
    const char* message;
  } cases[] = {
      {"sessions/link/new.jsonl", nullptr},
      {"sessions/link", nullptr},
      {"../x", "聊天文件路径无效。"},
      {"./sessions", "聊天文件路径无效。"},
      {"/abs", "聊天文件路径无效。"},
      {"outside-link/x", "路径包含不支持的文件链接，未修改。"},
      {"chat_diagnostic_backups/kovrani/1", nullptr},
  };
  for (const auto& c : cases) {
    auto r = cr::scanner::safe(h.path(), c.rel);
    EXPECT_EQ(r.ok() ? std::string() : r.error().message(), c.message ? c.message : "") << c.rel;
  }
  // What comes back is the real location behind the link, not the path that was asked for.
  EXPECT_EQ(*cr::scanner::safe(h.path(), "sessions/link"), h.path() / "sessions/real");
  EXPECT_TRUE(cr::storage::session_file("rollout-x.jsonl"));
  EXPECT_TRUE(cr::storage::session_file("a.jsonl.zst"));
  EXPECT_TRUE(cr::storage::session_file(".jsonl.zst"));
  // The suffix is compared with its case. The bare name .jsonl is refused while .jsonl.zst passes:
  // to std::filesystem the first has no extension at all, and the second has .zst.
  for (const char* no : {"a.JSONL", "a.jsonl.gz", "a.zst", "notes.json", ".jsonl"}) {
    EXPECT_FALSE(cr::storage::session_file(no)) << no;
  }
}

// ---- effective contexts ------------------------------------------------------

TEST(ChatScan, ForksCompactionsAndSubagents) {
  struct Case {
    const char* what;
    std::function<void(Home&)> build;
    std::vector<std::string> expected;  // sorted
  };
  const std::string parent_meta = chat_fixture::meta(uuid(30));
  const std::string parent_line = chat_fixture::user("p");
  // The boundary is the combined length of the parent's two lines, so the fork takes over the
  // parent's whole history and starts right after a line end.
  const std::string base = ",\"history_base\":{\"thread_id\":\"" + uuid(30) + "\",\"end_byte_offset\":" +
                           std::to_string(parent_meta.size() + parent_line.size()) + "}";
  const std::vector<Case> cases = {
      {"fork continues its parent",
       [&](Home& h) {
         h.session(uuid(30), {parent_meta, parent_line});
         h.session(uuid(31), {chat_fixture::meta(uuid(31), base), chat_fixture::notification()});
       },
       {"NOTIFICATION_AS_TOOL_OUTPUT@2"}},
      {"missing base",
       [&](Home& h) { h.session(uuid(31), {chat_fixture::meta(uuid(31), base), chat_fixture::notification()}); },
       {"HISTORY_CONTEXT_UNCERTAIN@2", "MISSING_HISTORY_BASE@1"}},
      {"boundary inside a parent line",
       [&](Home& h) {
         // Byte 3 lies within the parent's first line, and a boundary has to fall on the end of a
         // line.
         h.session(uuid(30), {parent_meta, parent_line});
         h.session(uuid(31), {chat_fixture::meta(uuid(31), ",\"history_base\":{\"thread_id\":\"" + uuid(30) +
                                                              "\",\"end_byte_offset\":3}")});
       },
       {"INVALID_HISTORY_BOUNDARY@1"}},
      {"two sessions continue each other",
       [&](Home& h) {
         // The header contains the offset that should equal its own length, so the loop repeats
         // until the two agree. If a header with offset 0 had 198 bytes, writing 198 would make it
         // 200, and writing 200 keeps it at 200. Both headers are equally long, so each boundary
         // falls on a line end in the other file and the cycle is the only thing wrong.
         const auto meta_to = [](int self, int other, std::size_t offset) {
           return chat_fixture::meta(uuid(self), ",\"history_base\":{\"thread_id\":\"" + uuid(other) +
                                                     "\",\"end_byte_offset\":" + std::to_string(offset) + "}");
         };
         std::size_t offset = 0;
         while (meta_to(32, 33, offset).size() != offset) offset = meta_to(32, 33, offset).size();
         h.session(uuid(32), {meta_to(32, 33, offset)});
         h.session(uuid(33), {meta_to(33, 32, offset)});
       },
       {"HISTORY_REFERENCE_CYCLE@1", "HISTORY_REFERENCE_CYCLE@1"}},
      {"compaction replaces what came before",
       [&](Home& h) {
         // The empty replacement history takes the place of the earlier lines, so the notification
         // is no longer part of what the chat uses and needs no repair.
         h.session(uuid(34), {chat_fixture::meta(uuid(34)), chat_fixture::notification(),
                              "{\"type\":\"compacted\",\"payload\":{\"message\":\"\",\"replacement_history\":[]}}\n"});
       },
       {"IGNORED_COMPACTED@2"}},
      {"compaction without a rebuilt history",
       [&](Home& h) {
         // Without replacement_history nothing tells what survived the compaction, so the session
         // and the notification are both marked uncertain.
         h.session(uuid(35), {chat_fixture::meta(uuid(35)), chat_fixture::notification(),
                              "{\"type\":\"compacted\",\"payload\":{\"message\":\"\"}}\n"});
       },
       {"HISTORY_CONTEXT_UNCERTAIN@1", "HISTORY_CONTEXT_UNCERTAIN@2"}},
      {"open call of the same name makes it uncertain",
       [&](Home& h) {
         // The call c1 is still open under the same tool name, so the output without an id might
         // be its answer.
         h.session(uuid(36), {chat_fixture::meta(uuid(36)), chat_fixture::call("c1", "shell"),
                              chat_fixture::output(std::nullopt, "shell")});
       },
       {"CALL_ASSOCIATION_UNCERTAIN@3"}},
      {"output without call id and nothing open",
       [&](Home& h) {
         // With no call open there is nothing it could answer, so the code is definite.
         h.session(uuid(37), {chat_fixture::meta(uuid(37)), chat_fixture::output(std::nullopt, "functions.shell")});
       },
       {"MISSING_CALL_ID@2"}},
      {"completed sub-agent",
       [&](Home& h) {
         // The header marks the session as a sub-agent and the last event marks its task as
         // complete, so its faulty output no longer matters.
         h.session(uuid(38), {chat_fixture::meta(uuid(38), ",\"source\":{\"subagent\":\"review\"}"),
                              chat_fixture::output(std::nullopt, "x"), chat_fixture::event("task_complete")});
       },
       {"IGNORED_COMPLETED_SUBAGENT@2"}},
      {"failures: current, recovered, archived",
       [&](Home& h) {
         // The first error is followed by a finished turn and counts as recovered; the second has
         // nothing after it and is current. The capital in "Certificate" makes no difference.
         h.session(uuid(39), {chat_fixture::meta(uuid(39)), chat_fixture::event("error", "bad certificate"),
                              chat_fixture::event("turn_complete"), chat_fixture::event("error", "Certificate expired")});
         // In the archive folder an error is reported as archived, although no finished turn
         // follows it.
         h.session(uuid(40), {chat_fixture::meta(uuid(40)), chat_fixture::event("stream_error", "compact failed")}, false,
                   "archived_sessions/2025");
       },
       {"ARCHIVED_HISTORY_ERROR@2", "CURRENT_TLS_ERROR@4", "HISTORICAL_ERROR_RECOVERED@2"}},
  };
  for (const Case& c : cases) {
    Home h;
    c.build(h);
    std::vector<std::string> found = codes(scan(h));
    // Several files are involved in some cases, so the codes are sorted, as the expected lists
    // are.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.expected) << c.what;
  }
}

TEST(ChatScan, ContextLimitsAreCycles) {
  namespace eff = cr::effective;
  // A chain of 65 forks.
  std::vector<eff::Session> chain(65);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    chain[i].id = "s" + std::to_string(i);
    eff::Record r;
    r.line = 1;
    r.end = 10;
    // Each session continues the next one up to byte 10, which is the end of that session's single
    // record. The last has no base, so 65 sessions are tied by 64 references.
    if (i + 1 < chain.size()) r.history_base = eff::HistoryBase{"s" + std::to_string(i + 1), 10, std::nullopt};
    chain[i].records.push_back(r);
  }
  std::vector<std::size_t> stack;
  // The chain has no loop; its length alone makes it fail, and it is reported with the same kind
  // as a real cycle.
  auto deep = eff::context(chain, 0, 1, stack);
  ASSERT_TRUE(std::holds_alternative<eff::ContextFailure>(deep));
  EXPECT_EQ(std::get<eff::ContextFailure>(deep).kind, eff::ContextFailure::Cycle);
  chain.pop_back();
  // After the pop, session 63 would still refer to the removed one. Clearing its base makes it a
  // proper start, so that a chain of 64 can succeed.
  chain.back().records[0].history_base.reset();
  EXPECT_TRUE(std::holds_alternative<std::vector<eff::Located>>(eff::context(chain, 0, 1, stack)));
  // The same stack served the failed call and the successful one, and nothing of either is left on
  // it.
  EXPECT_TRUE(stack.empty());

  // 500,000 context entries pass, one more is a cycle; the uncertain rule
  // stays linear at that size.
  std::vector<eff::Session> wide(1);
  wide[0].id = "w";
  // The tool output has a name but no call id, and no record opens a call.
  eff::Tool out;
  out.name = "x";
  wide[0].records.resize(500000);
  for (std::size_t i = 0; i < wide[0].records.size(); ++i) {
    wide[0].records[i].line = i + 1;
    wide[0].records[i].tool = out;
  }
  const auto assessed = eff::inspect(wide);
  // Each output is therefore missing its id for certain, and none is uncertain.
  EXPECT_EQ(assessed[0].missing.size(), 500000u);
  EXPECT_TRUE(assessed[0].uncertain.empty());
  wide[0].records.push_back(wide[0].records.back());
  const auto over = eff::inspect(wide);
  // There are now 500,001 records and one notice more than that; the extra one, in first place, is
  // the cycle for the session.
  ASSERT_EQ(over[0].notices.size(), 500002u);
  EXPECT_EQ(over[0].notices[0].code, "HISTORY_REFERENCE_CYCLE");
}

// What a scan says of a home: its token covers every file's content hash,
// size, identity, issues and planned bytes.
std::string seen(const Home& h) {
  // Errors are turned into text as well, so two scans that fail can still be compared. The codes
  // are added to show in a failure message what differs.
  auto plan = cr::scanner::build_observed(h.path(), kSite);
  if (!plan.ok()) return plan.error().to_string();
  auto token = cr::scanner::token(*plan);
  std::string out = token.ok() ? *token : token.error().to_string();
  for (const std::string& c : codes(*plan)) out += " " + c;
  return out;
}

void set_old_time(const fs::path& p) {
  // Both times are set to the same past instant, down to the nanosecond, so the modification time
  // cannot give a change away. The system's own change time cannot be set this way and still
  // moves.
  struct timespec ts[2] = {{1'700'000'000, 7}, {1'700'000'000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// A remembered file scanned again after a change gives what a fresh scan
// gives, also when the change kept its length or put its time back.
TEST(ChatScan, ChangedFilesScanAsAFreshScanWould) {
  kovra_core::ScopedSettle at_once(std::chrono::nanoseconds(0));
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> change;
    // True puts a new file in place by rename, which changes the inode; false rewrites the
    // existing file.
    bool replace_file;
  } cases[] = {
      {"edited, same length", [](const std::string& s) {
         std::string o = s;
         // Each test file contains both "start" and "hello", so the searches in these changes find
         // their word.
         o[o.find("start")] = 'S';
         return o;
       }, false},
      {"appended", [](const std::string& s) { return s + chat_fixture::user("more") + "\n"; }, false},
      {"truncated to its first line", [](const std::string& s) { return s.substr(0, s.find('\n') + 1); }, false},
      {"cut inside a line", [](const std::string& s) { return s.substr(0, s.size() - 7); }, false},
      {"replaced by a file of the same length", [](const std::string& s) {
         std::string o = s;
         o[o.find("hello")] = 'j';
         return o;
       }, true},
  };
  for (const Case& c : cases) {
    Home h;
    std::vector<fs::path> files;
    files.push_back(h.path() / h.session(uuid(1), {chat_fixture::meta(uuid(1)), chat_fixture::user("start"),
                                                    chat_fixture::notification("hello", 120)}));
    files.push_back(h.path() / h.session(uuid(2), {chat_fixture::meta(uuid(2)), chat_fixture::user("start hello")},
                                         false, "archived_sessions/2025/03/02"));
    // The old time is set before the first scan too, so the remembered entry and the changed file
    // carry the same one.
    for (const fs::path& f : files) set_old_time(f);
    // Emptied first, so that `before` comes from real reading and not from what an earlier case
    // left in memory.
    cr::scanner::forget_files();
    const std::string before = seen(h);
    // File times can advance in steps of some milliseconds. The pause makes sure that the change
    // time differs from the one seen by the first scan.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const fs::path& f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string changed = c.change(text);
      if (c.replace_file) {
        const fs::path next = fs::path(f).concat(".new");
        // The temporary stream closes at the end of the statement, so the content is complete
        // before the rename.
        std::ofstream(next, std::ios::binary) << changed;
        fs::rename(next, f);
      } else {
        // Closed at once here too; a later flush would move the modification time after it has
        // been put back.
        std::ofstream(f, std::ios::binary | std::ios::trunc) << changed;
      }
      set_old_time(f);
    }
    // This scan has to come before the memory is emptied, since it is the one that may rely on
    // remembered files. The next one reads everything anew and serves as the reference.
    const std::string remembered = seen(h);
    cr::scanner::forget_files();
    const std::string fresh = seen(h);
    // Guards the comparison below: two scans that both missed the change would also be equal.
    EXPECT_NE(fresh, before) << c.name;
    EXPECT_EQ(remembered, fresh) << c.name;
  }
}

}  // namespace
