/*
 * Writes small Gemini chat files under a fresh set of homes, reads them back and compares the
 * transcript with exact expected values. Most tests go through parse_chat, which hands the parser
 * one file directly; the scan test and the export check go through the session library, which
 * finds the files itself. Log and limit cases are read twice, once plainly and once while a
 * ScopedFullParse is alive, and both readings must agree. Each test owns its Homes, so a file
 * written by one test isn't seen by another.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/sessions/gemini.h"
#include "app/sessions/sessions_test_support.h"
#include "core/encoding.h"

namespace kovra_test::sessions {
namespace {

using namespace kovra_app::sessions;
namespace fs = std::filesystem;

// A real 1x1 PNG.
const std::string kPng = kovra_core::encoding::base64_decode(
                             "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
                             .value();

fs::path chat(const Homes& h, const std::string& name) { return h.gemini / "tmp" / "proj" / "chats" / name; }

// Builds the Source by hand, so parsing is tested without the library's scan. The root passed is
// "tmp", not the project folder, which is the level the scan test also lays its files under.
Result<Transcript> parse_chat(const Homes& h, const std::string& name) {
  return gemini::parse(Source{chat(h, name), "gemini", false, h.gemini / "tmp"});
}

// A repeated id replaces the earlier message, so "1" ends as "b". Rewinding to "3" drops 3 and
// everything after it: 1 to 5 shrink to a, b, and then 6 adds f. A rewind to an unknown id clears
// all that came before, leaving only the later "b". Setting "messages" swaps the whole list for
// the one given.
TEST(GeminiSessions, LogFormUpsertsRewindsAndSets) {
  Homes h;
  auto msg = [](const std::string& id, const std::string& text) {
    return OJson{{"id", id}, {"type", "user"}, {"content", text}, {"timestamp", "t" + id}};
  };
  struct Case {
    std::string name;
    std::vector<OJson> log;
    std::vector<std::string> texts;
  } cases[] = {
      {"replace", {{{"sessionId", kUuid}}, msg("1", "a"), msg("1", "b")}, {"b"}},
      {"rewind",
       {{{"sessionId", kUuid}}, msg("1", "a"), msg("2", "b"), msg("3", "c"), msg("4", "d"), msg("5", "e"),
        {{"$rewindTo", "3"}}, msg("6", "f")},
       {"a", "b", "f"}},
      {"rewind unknown", {{{"sessionId", kUuid}}, msg("1", "a"), {{"$rewindTo", "zz"}}, msg("2", "b")}, {"b"}},
      {"set messages", {{{"sessionId", kUuid}}, msg("1", "a"), {{"$set", {{"messages", {msg("9", "z")}}}}}}, {"z"}},
  };
  for (const Case& c : cases) {
    write_file(chat(h, "session-x.jsonl"), lines(c.log));
    auto t = parse_chat(h, "session-x.jsonl");
    ASSERT_TRUE(t.ok()) << c.name << t.error().to_string();
    std::vector<std::string> got;
    for (const Message& m : t->messages) got.push_back(m.blocks[0].text);
    EXPECT_EQ(got, c.texts) << c.name;
    EXPECT_EQ(t->total, c.texts.size());
    // The log read from its scan reads as its parsed messages.
    ScopedFullParse full;
    // The override lives until the end of this iteration, so the next case's first read is a plain
    // one again. Comparing the JSON covers every field it prints, not just the texts checked
    // above.
    auto parsed = parse_chat(h, "session-x.jsonl");
    ASSERT_TRUE(parsed.ok()) << c.name;
    EXPECT_EQ(to_json(*parsed), to_json(*t)) << c.name;
  }
}

TEST(GeminiSessions, DocumentFormBlocksTitleProjectAndWarnings) {
  Homes h;
  // The padding and the newline must be trimmed: the project is expected as the bare path.
  write_file(h.gemini / "tmp" / "proj" / ".project_root", "  /home/u/proj\n");
  OJson doc{{"sessionId", kUuid},
            {"lastUpdated", "2025-03-01T00:00:00.000Z"},
            {"messages",
             {{{"type", "user"}, {"content", "/help"}},
              {{"type", "user"}, {"content", {{{"text", "Draw"}}, {{"inlineData", {{"mimeType", "image/png"}, {"data", kovra_core::encoding::base64_encode(kPng)}}}}}}},
              {{"type", "gemini"},
               {"thoughts", {{{"subject", "S"}, {"description", "D"}}}},
               {"content", {{{"inlineData", {{"mimeType", "application/pdf"}, {"data", "AA=="}}}}}},
               {"toolCalls", {{{"name", "ls"}, {"args", {{"p", 1}}}, {"result", "r"}}}},
               {"tokens", {{"input", 3}, {"output", 4}}}},
              {{"type", "info"}, {"content", "note"}},
              {{"type", "other"}, {"content", "hidden"}}}}};
  write_file(chat(h, "session-d.json"), doc.dump());
  auto t = parse_chat(h, "session-d.json");
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  // The first user entry, "/help", is passed over for the title, though it still counts as a
  // message.
  EXPECT_EQ(t->session.title, "Draw");
  EXPECT_EQ(t->session.project, "/home/u/proj");
  EXPECT_EQ(t->session.updated_at, "2025-03-01T00:00:00.000Z");
  // Five entries go in and the one of type "other" is dropped, giving 4. This has to be an assert
  // because the lines below index up to messages[3].
  ASSERT_EQ(t->total, 4u);
  ASSERT_EQ(t->messages[1].blocks.size(), 2u);
  EXPECT_EQ(t->messages[1].blocks[1].data_url, "data:image/png;base64," + kovra_core::encoding::base64_encode(kPng));
  const Message& g = t->messages[2];
  EXPECT_EQ(g.role, "assistant");
  // One entry fans out into four blocks: the thought, the inline file, the tool call and its
  // result. The thought's subject and description are joined by a newline.
  ASSERT_EQ(g.blocks.size(), 4u);
  EXPECT_EQ(g.blocks[0].text, "S\nD");
  // Inline data that is a PDF becomes an attachment named by its MIME type, unlike the PNG above,
  // which gets a data URL.
  EXPECT_EQ(g.blocks[1].kind, "attachment");
  EXPECT_EQ(g.blocks[1].name, "application/pdf");
  EXPECT_EQ(g.blocks[2].kind, "tool_call");
  EXPECT_EQ(g.blocks[3].kind, "tool_result");
  EXPECT_EQ(g.blocks[3].name, "ls");
  EXPECT_EQ(t->messages[3].role, "system");
  EXPECT_EQ(t->statistics.input_tokens, 3u);
  EXPECT_EQ(t->resume_command, std::string("gemini --resume ") + kUuid);

  // The last record is cut off inside a key. It costs only itself: the message before it is kept
  // and a warning is added, rather than the whole read failing.
  write_file(chat(h, "session-c.jsonl"), lines({{{"sessionId", kUuid}}, {{"id", "1"}, {"type", "user"}, {"content", "x"}}}) +
                                             "{\"id\":\"2\",\"ty\n");
  auto c = parse_chat(h, "session-c.jsonl");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->total, 1u);
  EXPECT_EQ(c->warnings, std::vector<std::string>{"Gemini 会话中存在损坏行，部分记录未能读取。"});
}

// A chat is read up to its 20000th entry; one more is left out with a
// warning (also when entries it does not show come first), which the export
// then refuses. Scanned and parsed chats alike.
TEST(GeminiSessions, EntriesPastTheLimitAreLeftOutWithAWarning) {
  // The limit counts entries, not shown messages. With 3 hidden and 19998 user entries there are
  // 20001; the first 20000 are read, and taking off the 3 hidden ones leaves a total of 19997.
  struct Case {
    const char* name;
    std::size_t hidden;  // entries of no shown type ahead of the messages
    std::size_t messages;
    std::uint64_t total;
    bool warned;
  };
  const Case cases[] = {
      {"at the limit", 0, 20000, 20000, false},
      {"one past it", 0, 20001, 20000, true},
      {"past it by hidden entries", 3, 19998, 19997, true},
  };
  constexpr std::string_view kWarning = "Gemini 会话超过 20000 条消息，本次读取已截断。";
  for (const Case& c : cases) {
    Homes h;
    std::string doc = std::string(R"({"sessionId":")") + kUuid + R"(","messages":[)";
    for (std::size_t i = 0; i < c.hidden + c.messages; ++i) {
      if (i > 0) doc += ',';
      doc += i < c.hidden ? R"({"type":"other","content":"h"})" : R"({"type":"user","content":"q"})";
    }
    write_file(chat(h, "session-n.json"), doc + "]}");
    for (const bool full : {false, true}) {
      std::optional<ScopedFullParse> parsed;
      // Emplaced only on the second pass and destroyed with it, so the next case starts without
      // the override.
      if (full) parsed.emplace();
      auto t = parse_chat(h, "session-n.json");
      ASSERT_TRUE(t.ok()) << c.name;
      EXPECT_EQ(t->total, c.total) << c.name << full;
      EXPECT_EQ(t->messages.size(), c.total) << c.name << full;
      EXPECT_EQ(t->warnings, c.warned ? std::vector<std::string>{std::string(kWarning)} : std::vector<std::string>{})
          << c.name << full;
      SessionLibrary lib = h.library();
      // The id from the hand-built Source must match the one the library derives for the same
      // file, or this lookup would fail even for the chat at the limit.
      EXPECT_EQ(lib.markdown(t->session.id).ok(), !c.warned) << c.name << full;
    }
  }
}

// The context Gemini CLI writes as a user entry before the user's first
// words is shown as the system's, in the transcript as in the title.
TEST(GeminiSessions, InjectedContextIsNotTheUsersMessage) {
  Homes h;
  // The tag counts only at the start of the text, after any leading spaces, and in both string and
  // block content. The third entry has it mid-sentence, so it stays the user's and supplies the
  // title.
  OJson doc{{"sessionId", kUuid},
            {"messages",
             {{{"type", "user"}, {"content", "  <session_context>\nThis is the Gemini CLI. cwd: /p\n</session_context>"}},
              {{"type", "user"}, {"content", {{{"text", "<hook_context>lint ok</hook_context>"}}}}},
              {{"type", "user"}, {"content", "Fix the build. <session_context> stays mine"}},
              {{"type", "gemini"}, {"content", "Done."}}}}};
  write_file(chat(h, "session-i.json"), doc.dump());
  auto t = parse_chat(h, "session-i.json");
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  std::vector<std::string> roles;
  for (const Message& m : t->messages) roles.push_back(m.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "system", "user", "assistant"}));
  EXPECT_EQ(t->statistics.user_messages, 1u);
  EXPECT_EQ(t->session.title, "Fix the build. <session_context> stays mine");
}

TEST(GeminiSessions, Refusals) {
  Homes h;
  struct Case {
    std::string text, message;
  } cases[] = {
      {"not json at all", "Gemini 会话 JSON/JSONL 解析失败。"},
      {R"({"messages":[]})", "Gemini 会话缺少 sessionId，已保留原文件。"},
      {R"({"sessionId":"s","messages":"x"})", "Gemini 会话缺少消息数组。"},
  };
  for (const Case& c : cases) {
    write_file(chat(h, "session-r.json"), c.text);
    auto t = parse_chat(h, "session-r.json");
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().message(), c.message);
  }
  // A missing "messages" key is accepted as an empty chat with a fallback title, whereas the last
  // case above, with a value that isn't an array, is refused.
  write_file(chat(h, "session-r.json"), R"({"sessionId":"s"})");
  auto empty = parse_chat(h, "session-r.json");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->total, 0u);
  EXPECT_EQ(empty->session.title, "未命名 Gemini 会话");
}

// Four files hold the same document and one is found. For session-a the .jsonl wins over the
// .json, other-b lacks the "session-" prefix, and session-c lies outside the "chats" folder.
TEST(GeminiSessions, ScanFindsOnlyChatsAndPrefersJsonl) {
  Homes h;
  const std::string doc = R"({"sessionId":"s1","messages":[]})";
  write_file(chat(h, "session-a.json"), doc);
  write_file(chat(h, "session-a.jsonl"), doc);
  write_file(chat(h, "other-b.json"), doc);
  write_file(h.gemini / "tmp" / "proj" / "session-c.json", doc);
  auto found = h.library().sources();
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->first.size(), 1u);
  EXPECT_EQ(found->first[0].path.filename(), "session-a.jsonl");
}

}  // namespace
}  // namespace kovra_test::sessions
