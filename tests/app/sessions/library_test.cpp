#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "app/sessions/file_index.h"
#include "app/sessions/files.h"
#include "app/sessions/library.h"
#include "app/sessions/sessions_test_support.h"
#include "core/encoding.h"

namespace kovra_test::sessions {
namespace {

using namespace kovra_app::sessions;
namespace fs = std::filesystem;

// One Codex session file holding `text`, and the library that lists it.
struct OneCodexSession {
  Homes h;
  fs::path file = h.codex / "sessions" / "a.jsonl";
  SessionLibrary lib;
  std::string id;

  explicit OneCodexSession(const std::string& text) {
    write_file(file, text);
    lib = h.library();
    id = lib.list()->sessions.at(0).id;
  }
};

TEST(SessionRecords, TimesResumeImagesAndValueText) {
  EXPECT_EQ(millis_text(-1), "1969-12-31T23:59:59.999+00:00");
  EXPECT_EQ(millis_text(1'700'000'000'000), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(millis_text(INT64_MAX), "");
  EXPECT_EQ(resume("codex", kUuid), std::string("codex resume ") + kUuid);
  EXPECT_EQ(resume("codex", "abc"), std::nullopt);
  EXPECT_EQ(resume("opencode", kUuid), std::nullopt);
  EXPECT_EQ(value_text(nullptr), "null");
  EXPECT_EQ(value_text(Json(5)), "5");
  EXPECT_EQ(value_text(Json{{"a", 1}}), "{\n  \"a\": 1\n}");

  const std::string png = kovra_core::encoding::base64_decode(
                              "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
                              .value();
  const std::string b64 = kovra_core::encoding::base64_encode(png);
  const std::string big = kovra_core::encoding::base64_encode(png + std::string(600 * 1024, '\0'));
  struct Case {
    Json item;
    bool loaded;
  } cases[] = {
      {Json{{"image_url", "data:image/png;base64," + b64}}, true},
      {Json{{"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", b64}}}}, true},
      {Json{{"image_url", {{"url", "data:image/gif;base64," + b64}}}}, false},
      {Json{{"image_url", "https://example.com/a.png"}}, false},
      {Json{{"image_url", "data:image/png;base64," + big}}, false},
      {Json{{"image_url", "data:image/jpeg;base64," + b64}}, false},
      {Json{{"image_url", "data:image/png;base64," + b64.substr(0, b64.size() - 1)}}, false},
  };
  for (const Case& c : cases) {
    Block b = image_block(c.item);
    EXPECT_EQ(b.kind, "image");
    EXPECT_EQ(b.data_url.has_value(), c.loaded) << c.item.dump().substr(0, 80);
    if (c.loaded) {
      EXPECT_EQ(*b.data_url, "data:image/png;base64," + b64);
    }
  }
  Json j = to_json(block("text", "", "x"));
  EXPECT_EQ(j.dump(), R"({"kind":"text","name":"","text":"x"})");
}

void set_mtime(const fs::path& p, std::int64_t sec, long nsec = 0) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// Codex is walked first, but the newest files are Claude Code's: the cap
// keeps the most recently modified 5000 of both, in walk order.
TEST(SessionScan, OverFiveThousandFilesKeepTheNewestOfAllRootsWithOneWarning) {
  Homes h;
  std::vector<fs::path> all;
  for (int i = 0; i < 2600; ++i) {
    const fs::path codex = h.codex / "sessions" / ("d" + std::to_string(i % 3)) / ("c" + std::to_string(10000 + i) + ".jsonl");
    const fs::path claude = h.claude / "projects" / ("d" + std::to_string(i % 3)) / ("k" + std::to_string(10000 + i) + ".jsonl");
    for (const fs::path& f : {codex, claude}) {
      fs::create_directories(f.parent_path());
      std::ofstream(f) << "";
    }
    // Codex files on even seconds from 1000, Claude Code files on odd ones
    // from 1401: the 200 oldest are c10000 to c10199.
    set_mtime(codex, 1000 + 2 * i);
    set_mtime(claude, 1401 + 2 * i);
  }
  auto found = h.library().sources();
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->first.size(), 5000u);
  EXPECT_EQ(found->second, std::vector<std::string>{"会话超过 5000 个文件，本次仅显示最近修改的 5000 个。"});
  std::set<std::string> kept;
  for (const auto& s : found->first) kept.insert(s.path.filename().string());
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(kept.count("c" + std::to_string(10000 + i) + ".jsonl")) << i;
  for (int i = 0; i < 2600; ++i) EXPECT_TRUE(kept.count("k" + std::to_string(10000 + i) + ".jsonl")) << i;
  EXPECT_TRUE(kept.count("c10200.jsonl"));
  // Walk order stands: every Codex file before every Claude Code file, each
  // root in sorted depth-first order.
  EXPECT_EQ(found->first.front().agent, "codex");
  EXPECT_EQ(found->first.back().path.filename().string(), "k12597.jsonl");
  for (std::size_t i = 1; i < found->first.size(); ++i) {
    if (found->first[i].agent == found->first[i - 1].agent) {
      EXPECT_LT(found->first[i - 1].path, found->first[i].path);
    }
  }

  // A session left out is out of reach; the newest one is found.
  const fs::path old_one = h.codex / "sessions" / "d0" / "c10000.jsonl";
  kovra_app::sessions::Source left{old_one, "codex", false, h.codex / "sessions"};
  auto lookup = h.library().resolve_source(id(left));
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.error().message(), "会话已移除或不在支持的客户端目录中，请刷新。");
}

TEST(SessionScan, LinksAreSkippedWithWarningsAndMissingRootsAreSilent) {
  Homes h;
  EXPECT_TRUE(h.library().list()->warnings.empty());
  EXPECT_TRUE(h.library().list()->sessions.empty());
  const fs::path elsewhere = h.base / "elsewhere";
  write_file(elsewhere / "a.jsonl", lines({codex_meta(kUuid)}));
  fs::create_directories(h.codex);
  fs::create_symlink(elsewhere, h.codex / "sessions");
  fs::create_directories(h.claude / "projects");
  fs::create_symlink(elsewhere / "a.jsonl", h.claude / "projects" / "l.jsonl");
  auto found = h.library().sources();
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->first.empty());
  EXPECT_EQ(found->second,
            (std::vector<std::string>{"已跳过 codex 非普通会话目录。", "已跳过会话目录中的符号链接。"}));
}

TEST(SessionScan, RefusedRootIsLeftOutWithItsWarning) {
  Homes h;
  write_file(h.claude / "projects" / "a.jsonl", lines({claude_msg(kUuid, "user", "q")}));
  SessionLibrary lib = h.library();
  lib.refused_roots.emplace_back("codex", refusal("CODEX_HOME 是相对路径，请改为绝对路径后管理 Codex 配置。"));
  auto c = lib.list();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->sessions.size(), 1u);
  EXPECT_EQ(c->warnings, std::vector<std::string>{
                             "无法读取 codex 会话目录：CODEX_HOME 是相对路径，请改为绝对路径后管理 Codex 配置。"});
}

TEST(SessionLookup, IdentifierChecks) {
  OneCodexSession one(lines({codex_meta(kUuid)}));
  std::string upper = one.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string id, message;
  } cases[] = {{"xyz", "会话标识无效，请刷新列表。"},
               {upper, "会话已移除或不在支持的客户端目录中，请刷新。"},
               {"opencode-json:zz", "OpenCode 历史会话标识无效。"}};
  for (const Case& c : cases) {
    auto t = one.lib.read(c.id, 0, 1);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), c.message) << c.id;
  }
}

TEST(SessionList, NewestFirstThenByIdentifier) {
  Homes h;
  auto touch = [](const fs::path& p, std::int64_t sec) {
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  };
  const fs::path a = h.codex / "sessions" / "a.jsonl", b = h.codex / "sessions" / "b.jsonl",
                 c = h.claude / "projects" / "c.jsonl";
  write_file(a, lines({codex_meta(kUuid)}));
  write_file(b, lines({codex_meta(kUuid2)}));
  write_file(c, lines({claude_msg(kUuid, "user", "q")}));
  touch(a, 1000);
  touch(b, 1000);
  touch(c, 2000);
  auto list = h.library().list();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->sessions.size(), 3u);
  EXPECT_EQ(list->sessions[0].agent, "claude");
  EXPECT_EQ(list->sessions[0].updated_at, "1970-01-01T00:33:20+00:00");
  EXPECT_LT(list->sessions[1].id, list->sessions[2].id);
}

std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  const std::size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

std::vector<OJson> numbered(int n) {
  std::vector<OJson> recs{codex_meta(kUuid)};
  for (int i = 0; i < n; ++i) recs.push_back(codex_msg(i % 2 ? "assistant" : "user", "line " + std::to_string(i)));
  return recs;
}

TEST(SessionMarkdown, FourHundredFiftyMessagesExportInOrder) {
  OneCodexSession one(lines(numbered(450)));
  auto md = one.lib.markdown(one.id);
  ASSERT_TRUE(md.ok()) << md.error().to_string();
  EXPECT_EQ(md->rfind("# line 0\n\n客户端：codex\n\n项目：/home/user/p\n", 0), 0u);
  std::size_t pos = 0, count = 0;
  for (int i = 0; i < 450; ++i) {
    const std::string want = "    line " + std::to_string(i) + "\n";
    const std::size_t at = md->find(want, pos);
    ASSERT_NE(at, std::string::npos) << i;
    pos = at + want.size();
    ++count;
  }
  EXPECT_EQ(count, 450u);
}

TEST(SessionMarkdown, BlockFormatAndRefusals) {
  Message m{"user", "T", {block("text", "", "a\r\nb\n")}};
  Block img = block("image", "", "会话内嵌图片");
  img.data_url = "data:image/png;base64,AA==";
  m.blocks.push_back(img);
  std::string out;
  markdown_message(out, m);
  EXPECT_EQ(out, "\n## user T\n\n### text \n\n    a\n    b\n\n### image \n\n![会话内嵌图片](data:image/png;base64,AA==)\n\n"
                 "    会话内嵌图片\n");
  Session empty;
  EXPECT_EQ(markdown_header(empty).rfind("# \n\n", 0), 0u);

  OneCodexSession one(lines(numbered(3)) + "{bad\n");
  EXPECT_TRUE(one.lib.read(one.id, 0, 100).ok());
  auto md = one.lib.markdown(one.id);
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().message(), "会话存在未完整读取的内容，请先查看提示，避免导出不完整记录。");
}

// Tool inputs nested 31 deep print many times their bytes, the others about
// their own: the export's bound is one cap on the text (with what its reader
// holds beside it), whatever the file. A session whose Markdown is within it
// exports as it always did; one past it is refused, also when only the Codex
// event messages are shown.
TEST(SessionMarkdown, ExportPastTheCapIsRefused) {
  Homes h;
  OJson nested = 1;
  for (int i = 0; i < 31; ++i) nested = OJson{{"k", nested}};
  std::vector<OJson> deep;
  std::vector<OJson> plain;
  for (int i = 0; i < 20; ++i) {
    deep.push_back(
        claude_msg(kUuid, "assistant",
                   OJson::array({{{"type", "tool_use"}, {"name", "f"}, {"input", nested}}})));
    plain.push_back(claude_msg(kUuid2, "user", "line " + std::to_string(i)));
  }
  std::vector<OJson> events{codex_meta(kUuid)};
  for (int i = 0; i < 20; ++i) {
    events.push_back(
        {{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "ev"}}}});
  }
  write_file(h.claude / "projects" / "p" / "deep.jsonl", lines(deep));
  write_file(h.claude / "projects" / "p" / "plain.jsonl", lines(plain));
  write_file(h.codex / "sessions" / "events.jsonl", lines(events));
  const auto file_bytes = [&](const std::string& name) {
    return fs::file_size(name == "events.jsonl" ? h.codex / "sessions" / name : h.claude / "projects" / "p" / name);
  };
  const SessionLibrary standard = h.library();
  std::map<std::string, std::string> ids;  // file name -> session id
  const auto sources = standard.sources();
  ASSERT_TRUE(sources.ok());
  for (const Source& s : sources->first) ids[s.path.filename().string()] = id(s);
  ASSERT_EQ(ids.size(), 3u);
  const std::uint64_t deep_bytes = fs::file_size(h.claude / "projects" / "p" / "deep.jsonl");
  EXPECT_GT(standard.markdown(ids.at("deep.jsonl"))->size(), 6 * deep_bytes);

  // TheText: the text's length and room for what the reader holds (a line
  // and its scan, within a few dozen times the file).
  enum Cap { Standard, TheText, HalfTheText };
  struct Case {
    const char* name;
    const char* file;
    Cap cap;
    bool refused;
  };
  const Case cases[] = {
      {"deep, the standard cap", "deep.jsonl", Standard, false},
      {"deep, a cap of its text", "deep.jsonl", TheText, false},
      {"deep, a cap of half its text", "deep.jsonl", HalfTheText, true},
      {"plain, a cap of its text", "plain.jsonl", TheText, false},
      {"plain, a cap of half its text", "plain.jsonl", HalfTheText, true},
      {"events only, a cap of its text", "events.jsonl", TheText, false},
      {"events only, a cap of half its text", "events.jsonl", HalfTheText, true},
  };
  for (const Case& c : cases) {
    const std::string& id = ids.at(c.file);
    const Result<std::string> whole = standard.markdown(id);
    ASSERT_TRUE(whole.ok()) << c.name << ": " << whole.error().to_string();
    SessionLibrary lib = h.library();
    if (c.cap == TheText) lib.export_cap = whole->size() + 64 * file_bytes(c.file) + (1 << 20);
    if (c.cap == HalfTheText) lib.export_cap = whole->size() / 2;
    const Result<std::string> md = lib.markdown(id);
    if (c.refused) {
      ASSERT_FALSE(md.ok()) << c.name;
      EXPECT_EQ(md.error().message(), kExportTooLarge) << c.name;
    } else {
      ASSERT_TRUE(md.ok()) << c.name << ": " << md.error().to_string();
      EXPECT_EQ(*md, *whole) << c.name;
    }
  }
}

// A block's text far longer than the limit stops soon after passing it, and
// no later block is begun, in every form a block's text is written from: a
// text of its own, a string of the scanned line (plain or with escapes), a
// value printed from the line, one printed from its parsed document.
TEST(SessionMarkdown, ALongBlockStopsSoonAfterTheLimit) {
  constexpr std::size_t kLimit = 64 * 1024;
  constexpr std::size_t kStep = 400 * 1024;  // what one step may write past it
  const auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* name;
    std::string own;   // the block's own text, or
    std::string line;  // the scanned line whose root value is the text
  };
  const Case cases[] = {
      {"own text of short lines", repeat("ab\n", 200000), ""},
      {"own text of empty lines", std::string(200000, '\n'), ""},
      {"scanned plain string", "", "\"" + std::string(1 << 20, 'a') + "\""},
      {"scanned string with escapes", "", "\"" + repeat("ab\\n", 200000) + "\""},
      {"scanned value as it lies", "", "[" + repeat("1,", 60000) + "1]"},
      {"scanned value printed from its document", "", "{\"\\u0061\":[" + repeat("1,", 60000) + "1]}"},
  };
  for (const Case& c : cases) {
    Message m{"assistant", "T", {block("tool_call", "f", c.own), block("text", "", "after")}};
    LineScan scan;
    Pending pending;
    if (!c.line.empty()) {
      ASSERT_TRUE(scan.scan(c.line)) << c.name;
      pending = {scan.root(), std::nullopt};
    }
    std::string out;
    markdown_message(out, MessageView{m, pending}, kLimit);
    EXPECT_GT(out.size(), kLimit) << c.name;
    EXPECT_LT(out.size(), kLimit + kStep) << c.name;
    EXPECT_EQ(out.find("### text"), std::string::npos) << c.name;
    // Within the limit the block is whole, as without one.
    std::string whole;
    markdown_message(whole, MessageView{m, pending});
    EXPECT_GT(whole.size(), kLimit + kStep) << c.name;
    EXPECT_EQ(whole.compare(0, kLimit, out, 0, kLimit), 0) << c.name;
  }
}

// A session that a client appends to while it is exported gives no Markdown
// and the export's own refusal, not the reader's advice to open it again.
TEST(SessionMarkdown, SessionChangedDuringTheExportIsRefusedWithTheExportsText) {
  OneCodexSession one(lines(numbered(4000)));
  const fs::path& f = one.file;
  ASSERT_TRUE(one.lib.markdown(one.id).ok());

  std::atomic<bool> stop{false};
  std::thread client([&] {
    const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string line = lines({codex_msg("user", "typed while exporting")});
    while (!stop.load()) {
      ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(fd);
  });
  int refused = 0;
  for (int i = 0; i < 200 && refused < 3; ++i) {
    const Result<std::string> md = one.lib.markdown(one.id);
    if (md.ok()) continue;  // nothing was appended while that one read
    ++refused;
    EXPECT_EQ(md.error().code(), kovra_core::ErrorCode::ConfigAmbiguous);
    EXPECT_EQ(md.error().message(), kChangedDuringExport);
  }
  stop = true;
  client.join();
  EXPECT_EQ(refused, 3);
}

// A delete with `rev` is refused and leaves the file; one with the revision
// read now removes it.
void expect_stale_then_fresh(const SessionLibrary& lib, const std::string& id, const std::string& rev,
                             const fs::path& f) {
  auto stale = lib.delete_with_revision(id, rev);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "会话已被更新，请重新读取后确认删除。");
  EXPECT_TRUE(fs::exists(f));
  EXPECT_TRUE(lib.delete_with_revision(id, lib.read(id, 0, 1)->revision).ok());
  EXPECT_FALSE(fs::exists(f));
}

// Appends a line to the file the first time the reader's after-check looks,
// standing in for a tool that writes while we read.
TEST(SessionTranscript, AppendBetweenTheTwoLooksIsRefused) {
  OneCodexSession one(lines(numbered(2)));
  const fs::path& f = one.file;
  const SessionLibrary& lib = one.lib;
  const std::string& id = one.id;
  OpenRefusal refused;
  auto opened = open_file(f, 1 << 20, refused);
  ASSERT_TRUE(opened.ok() && opened->has_value());
  {
    std::ofstream out(f, std::ios::app);
    out << lines({codex_msg("user", "late")});
  }
  EXPECT_FALSE(unchanged(**opened, f));
  const std::string rev = lib.read(id, 0, 1)->revision;
  {
    std::ofstream out(f, std::ios::app);
    out << lines({codex_msg("user", "later")});
  }
  expect_stale_then_fresh(lib, id, rev, f);
}

// A whole read takes what the file holds when it is read, also what was
// written after it was opened (which unchanged() then refuses), up to one
// byte past its bound; either form of the bytes holds the same.
TEST(SessionFiles, WholeReadsTakeTheFileAsItIsUpToOneBytePastTheirBound) {
  struct Case {
    const char* name;
    std::size_t at_open;
    std::size_t appended;
    std::size_t cap;
    std::size_t want;
  };
  const Case cases[] = {
      {"as opened", 5000, 0, 1 << 20, 5000},
      {"empty", 0, 0, 1 << 20, 0},
      {"grown past its first buffer", 3, 100000, 1 << 20, 100003},
      {"grown past the bound", 10, 50000, 20000, 20001},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path f = dir.path() / "a.json";
    std::string bytes;
    for (std::size_t i = 0; i < c.at_open + c.appended; ++i) bytes += static_cast<char>('a' + i * 7 % 26);
    write_file(f, bytes.substr(0, c.at_open));
    OpenRefusal refused;
    auto opened = open_file(f, 1 << 20, refused);
    ASSERT_TRUE(opened.ok() && opened->has_value()) << c.name;
    {
      std::ofstream out(f, std::ios::app | std::ios::binary);
      out << bytes.substr(c.at_open);
    }
    const Result<std::string> text = read_all(**opened, c.cap);
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_EQ(*text, bytes.substr(0, c.want)) << c.name;
    ASSERT_EQ(::lseek((*opened)->fd.get(), 0, SEEK_SET), 0) << c.name;
    const Result<FileBytes> raw = read_bytes(**opened, c.cap);
    ASSERT_TRUE(raw.ok()) << c.name;
    EXPECT_EQ(raw->view(), bytes.substr(0, c.want)) << c.name;
  }
}

// A tool that rewrites a session in place at the same length and puts its
// modification time back leaves the length and that time as they were: the
// revision read before still no longer deletes it.
TEST(SessionDelete, RevisionFromBeforeAnEditWithTheTimePutBackIsRefused) {
  Homes h;
  const fs::path f = h.codex / "sessions" / "a.jsonl";
  const std::string text = lines(numbered(2));
  write_file(f, text);
  set_mtime(f, 1'700'000'000, 5);
  SessionLibrary lib = h.library();
  const std::string id = lib.list()->sessions.at(0).id;
  const std::string rev = lib.read(id, 0, 1)->revision;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(f, std::ios::binary | std::ios::trunc) << replace_once(text, "line 1", "LINE 1");
  set_mtime(f, 1'700'000'000, 5);
  expect_stale_then_fresh(lib, id, rev, f);
}

TEST(SessionArchive, MovesBothWaysUnderOneIdentifierAndNeverOverwrites) {
  Homes h;
  const fs::path active = h.codex / "sessions" / "2025" / "01" / "05" / "x.jsonl";
  const fs::path archived = h.codex / "archived_sessions" / "2025" / "01" / "05" / "x.jsonl";
  write_file(active, lines(numbered(1)));
  SessionLibrary lib = h.library();
  const std::string id = lib.list()->sessions.at(0).id;
  ASSERT_TRUE(lib.set_archived(id, true).ok());
  EXPECT_TRUE(fs::exists(archived));
  EXPECT_FALSE(fs::exists(active));
  EXPECT_EQ(lib.list()->sessions.at(0).id, id);
  EXPECT_TRUE(lib.list()->sessions.at(0).archived);
  ASSERT_TRUE(lib.set_archived(id, true).ok());
  ASSERT_TRUE(lib.set_archived(id, false).ok());
  EXPECT_TRUE(fs::exists(active));

  write_file(archived, "other");
  auto taken = lib.set_archived(id, true);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "目标归档位置已有同名会话，未覆盖现有文件。");
  EXPECT_EQ(file_text(archived), "other");
  EXPECT_TRUE(fs::exists(active));
}

TEST(SessionArchive, LinkedFolderOnTheWayAndOtherToolsAreRefused) {
  Homes h;
  write_file(h.codex / "sessions" / "2025" / "x.jsonl", lines(numbered(1)));
  fs::create_directories(h.base / "target" / "2025");
  fs::create_symlink(h.base / "target", h.codex / "archived_sessions");
  write_file(h.claude / "projects" / "c.jsonl", lines({claude_msg(kUuid, "user", "q")}));
  SessionLibrary lib = h.library();
  auto list = lib.list();
  ASSERT_TRUE(list.ok());
  for (const Session& s : list->sessions) {
    auto r = lib.set_archived(s.id, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), s.agent == "codex" ? "会话目标目录必须是普通目录，未执行移动。"
                                                      : "Claude Code 会话暂不支持归档，请保留原文件后手动管理。");
  }
  EXPECT_TRUE(fs::exists(h.codex / "sessions" / "2025" / "x.jsonl"));
  EXPECT_FALSE(fs::exists(h.base / "target" / "2025" / "x.jsonl"));
}

TEST(SessionDelete, GeminiDeleteRemovesOnlyTheChatFile) {
  Homes h;
  const fs::path root = h.gemini / "tmp" / "p";
  write_file(root / ".project_root", "/p");
  write_file(root / "chats" / "session-1.json", R"({"sessionId":"s","messages":[]})");
  SessionLibrary lib = h.library();
  const std::string id = lib.list()->sessions.at(0).id;
  ASSERT_TRUE(lib.delete_with_revision(id, std::nullopt).ok());
  EXPECT_FALSE(fs::exists(root / "chats" / "session-1.json"));
  EXPECT_TRUE(fs::exists(root / "chats"));
  EXPECT_TRUE(fs::exists(root / ".project_root"));
}

// Everything the page sees of the file stores: the list, pages at offsets
// around the page marks, and the Markdown of every session.
std::string seen(const SessionLibrary& lib) {
  auto c = lib.list();
  if (!c.ok()) return c.error().to_string();
  std::string out = to_json(*c).dump() + "\n";
  for (const Session& s : c->sessions) {
    for (std::uint64_t offset : {0, 63, 64, 129, 400}) {
      auto t = lib.read(s.id, offset, 100);
      out += (t.ok() ? to_json(*t).dump() : t.error().to_string()) + "\n";
    }
    auto md = lib.markdown(s.id);
    out += (md.ok() ? *md : md.error().to_string()) + "\n";
  }
  return out;
}

// A remembered file read again after a change gives what a fresh read gives,
// also when the change left its length or its modification time as they were.
TEST(SessionIndex, ChangedFilesReadAsAFreshReadWouldReadThem) {
  kovra_core::ScopedSettle at_once(std::chrono::nanoseconds(0));
  auto event = [](const std::string& role, const std::string& text) {
    return OJson{{"type", "event_msg"},
                 {"payload", {{"type", role == "user" ? "user_message" : "agent_message"}, {"message", text}}}};
  };
  std::vector<OJson> claude;
  std::vector<OJson> events{codex_meta(kUuid)};
  for (int i = 0; i < 150; ++i) {
    claude.push_back(claude_msg(kUuid, i % 2 ? "assistant" : "user", "line " + std::to_string(i)));
    events.push_back(event(i % 2 ? "assistant" : "user", "line " + std::to_string(i)));
  }
  std::vector<OJson> gemini{OJson{{"sessionId", "g1"}}};
  for (int i = 0; i < 150; ++i)
    gemini.push_back(OJson{{"id", "m" + std::to_string(i)}, {"type", i % 2 ? "gemini" : "user"},
                           {"content", "line " + std::to_string(i)}});
  const std::string gemini_text = lines(gemini);
  const std::string codex_text = lines(numbered(150));
  const std::string claude_text = lines(claude);
  const std::string events_text = lines(events);
  // Each change is written over the file's text (or, with `project_root`,
  // over the Gemini project's ".project_root" alone); the time is put back
  // to what it was unless `new_time`.
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> change;
    bool replace_file;
    bool new_time;
    bool project_root = false;
  } cases[] = {
      {"edited, same length, time put back", [](const std::string& s) { return replace_once(s, "line 100", "LINE 100"); }, false, false},
      {"edited, new time", [](const std::string& s) { return replace_once(s, "line 3\"", "line 3 and more\""); }, false, true},
      {"appended, time put back", [](const std::string& s) { return s + s.substr(s.find('\n') + 1); }, false, false},
      {"truncated, time put back", [](const std::string& s) {
         std::size_t at = 0;
         for (int i = 0; i < 80; ++i) at = s.find('\n', at) + 1;
         return s.substr(0, at);
       }, false, false},
      {"cut inside a line", [](const std::string& s) { return s.substr(0, s.size() / 2); }, false, false},
      {"replaced by a file of the same length and time", [](const std::string& s) {
         return replace_once(replace_once(replace_once(s, "line 10\"", "line 1X\""), "line 11\"", "line 10\""), "line 1X\"", "line 11\"");
       }, true, false},
      {"Codex events followed by a first response message", [](const std::string& s) {
         return s + lines({codex_msg("user", "now a main message")});
       }, false, false},
      {"Gemini project folder renamed in .project_root", [](const std::string&) { return std::string("/else"); },
       false, false, true},
  };
  for (const Case& c : cases) {
    Homes h;
    const std::vector<std::pair<fs::path, std::string>> files = {
        {h.codex / "sessions" / "2025" / "a.jsonl", codex_text},
        {h.claude / "projects" / "p" / "b.jsonl", claude_text},
        {h.codex / "archived_sessions" / "2024" / "e.jsonl", events_text},
        {h.gemini / "tmp" / "p" / "chats" / "session-1.jsonl", gemini_text},
    };
    const fs::path project_root = h.gemini / "tmp" / "p" / ".project_root";
    write_file(project_root, "/proj");
    set_mtime(project_root, 1'700'000'000, 5);
    for (const auto& [p, text] : files) {
      write_file(p, text);
      set_mtime(p, 1'700'000'000, 5);
    }
    SessionLibrary lib = h.library();
    forget_summaries();
    const std::string before = seen(lib);
    ASSERT_EQ(summary_count(), 4u) << c.name;
    // The next write lands in a later clock tick, as a tool's would.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (c.project_root) {
      std::ofstream(project_root, std::ios::binary | std::ios::trunc) << c.change("");
      set_mtime(project_root, 1'700'000'000, 5);
    }
    for (const auto& [p, text] : files) {
      if (c.project_root) break;
      const std::string changed = c.change(text);
      if (c.replace_file) {
        write_file(fs::path(p).concat(".new"), changed);
        fs::rename(fs::path(p).concat(".new"), p);
      } else {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << changed;
      }
      set_mtime(p, 1'700'000'000, c.new_time ? 6 : 5);
    }
    const std::string remembered = seen(lib);
    forget_summaries();
    const std::string fresh = seen(lib);
    EXPECT_TRUE(fresh != before) << c.name;
    EXPECT_TRUE(remembered == fresh) << c.name;
  }
}

// Files written just now are read again on every call, however often they
// are listed, until they have been left alone for a while.
TEST(SessionIndex, FilesWrittenJustNowAreNotRemembered) {
  Homes h;
  write_file(h.codex / "sessions" / "a.jsonl", lines(numbered(3)));
  forget_summaries();
  SessionLibrary lib = h.library();
  ASSERT_TRUE(lib.list().ok());
  EXPECT_EQ(summary_count(), 0u);
  kovra_core::ScopedSettle at_once(std::chrono::nanoseconds(0));
  ASSERT_TRUE(lib.list().ok());
  EXPECT_EQ(summary_count(), 1u);
}

// A file dated ahead of the clock (copied from a machine whose clock runs
// ahead, or touched so) is remembered like any other once it is left alone.
TEST(SessionIndex, FilesDatedInTheFutureAreRemembered) {
  Homes h;
  const fs::path f = h.codex / "sessions" / "a.jsonl";
  write_file(f, lines(numbered(3)));
  const auto ahead = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
  set_mtime(f, std::chrono::duration_cast<std::chrono::seconds>(ahead.time_since_epoch()).count());
  forget_summaries();
  kovra_core::ScopedSettle at_once(std::chrono::nanoseconds(0));
  SessionLibrary lib = h.library();
  ASSERT_TRUE(lib.list().ok());
  EXPECT_EQ(summary_count(), 1u);
}

}  // namespace
}  // namespace kovra_test::sessions
