/*
 * Runs the session library over small hand-written Codex, Claude and Gemini files and checks the
 * titles, counts, pages, warnings, resume commands and Markdown that come out. A typical test
 * writes files into a fresh Homes, takes a library from it, lists to learn the session ids, and
 * passes an id to read or markdown. The later tests compare two ways of reading the same bytes:
 * they join everything the library shows into one string, switch to the full JSON parser, and
 * expect the identical string. A few tests skip the library and call the path check, the line
 * scanner or the value printer directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <initializer_list>
#include <utility>

#include "app/sessions/library.h"
#include "app/sessions/sessions_test_support.h"
#include "core/encoding.h"
#include "core/formats/json_string_blocks.h"

namespace kovra_test::sessions {
namespace {

using namespace kovra_app::sessions;
namespace fs = std::filesystem;

// The name is taken relative to the sessions folder and may hold subfolders, which write_file
// creates. Two files in one test need different names, or the second would replace the first.
fs::path codex_file(const Homes& h, const std::string& name = "2025/01/05/rollout-a.jsonl") {
  return h.codex / "sessions" / name;
}

// What a library shows of every session it lists: the list, the given
// pages of each session and its Markdown (or why it is refused).
std::string everything_shown(const SessionLibrary& lib, std::initializer_list<std::pair<std::size_t, std::size_t>> pages) {
  // The list and each page must succeed here, as both are dereferenced unchecked. Only the export
  // may fail, and its error text then goes into the string, so two runs must also agree on what is
  // refused and why.
  const Catalog listed = *lib.list();
  std::string out = to_json(listed).dump();
  for (const Session& row : listed.sessions) {
    for (const auto& [offset, limit] : pages) out += to_json(*lib.read(row.id, offset, limit)).dump();
    Result<std::string> md = lib.markdown(row.id);
    out += md.ok() ? *md : md.error().to_string();
  }
  return out;
}

std::string first_id(const SessionLibrary& lib) {
  auto c = lib.list();
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not compile
  // in a function that returns one. An empty list gives an empty id.
  EXPECT_TRUE(c.ok());
  EXPECT_FALSE(c->sessions.empty());
  return c->sessions.empty() ? "" : c->sessions[0].id;
}

// The file holds the same kind of content in both forms: a user_message event and response items.
// Once response items exist, the event's text "ev" must not appear as a message, yet the
// token_count event must still feed the statistics.
TEST(SessionTranscript, CodexResponseItemsWinOverEventsAndGiveTitleCountsResume) {
  Homes h;
  write_file(codex_file(h), lines({codex_meta(kUuid),
                                   {{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "ev"}}}},
                                   codex_msg("user", "Fix the\nbuild"), codex_msg("assistant", "Done"),
                                   {{"type", "response_item"},
                                    {"payload", {{"type", "function_call"}, {"name", "shell"}, {"arguments", "{\"c\":1}"}}}},
                                   {{"type", "event_msg"},
                                    {"payload",
                                     {{"type", "token_count"},
                                      {"info", {{"total_token_usage", {{"input_tokens", 7}, {"output_tokens", 3}}}}}}}}}));
  SessionLibrary lib = h.library();
  Result<Transcript> t = lib.read(first_id(lib), 0, 100);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  // The question, the answer and the tool call make 3; counting the "ev" event as well would make
  // 4.
  EXPECT_EQ(t->total, 3u);
  ASSERT_EQ(t->messages.size(), 3u);
  // The line feed inside the message turns into a space, since a title is a single line.
  EXPECT_EQ(t->session.title, "Fix the build");
  EXPECT_EQ(t->session.project, "/home/user/p");
  EXPECT_EQ(t->statistics.tool_calls, 1u);
  EXPECT_EQ(t->statistics.input_tokens, 7u);
  // The command is offered because the session's id is a UUID; the next test uses an id that is
  // not one and expects none.
  EXPECT_EQ(t->resume_command, std::string("codex resume ") + kUuid);
  EXPECT_EQ(t->messages[2].blocks[0].kind, "tool_call");
  EXPECT_EQ(t->messages[2].blocks[0].name, "shell");
  EXPECT_TRUE(t->warnings.empty());
}

TEST(SessionTranscript, CodexEventOnlyFileUsesTheEvents) {
  Homes h;
  // With no response item in the file, the events are the only source of messages, so both become
  // part of the transcript.
  write_file(codex_file(h), lines({codex_meta("not-a-uuid"),
                                   {{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "hello\r\nthere"}}}},
                                   {{"type", "event_msg"}, {"payload", {{"type", "agent_message"}, {"message", "hi"}}}}}));
  SessionLibrary lib = h.library();
  Result<Transcript> t = lib.read(first_id(lib), 0, 100);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->total, 2u);
  // The carriage return and the line feed are each replaced by a space of their own, hence two
  // spaces.
  EXPECT_EQ(t->session.title, "hello  there");
  EXPECT_EQ(t->statistics.user_messages, 1u);
  EXPECT_FALSE(t->resume_command.has_value());
}

TEST(SessionTranscript, TitleIsTheSameOnTheListAndOnEveryPage) {
  Homes h;
  std::vector<OJson> recs{codex_meta(kUuid)};
  OJson tool_only = codex_msg("user", "x");
  // The first user message now holds an image and no text, so the title has to come from something
  // other than plain message text.
  tool_only["payload"]["content"] = OJson::array({{{"type", "input_image"}, {"image_url", "https://x/y.png"}}});
  recs.push_back(tool_only);
  // With the image message this makes 151 messages, so the page at offset 100 does not contain the
  // message that gives the title. A title worked out from the page alone would differ there.
  for (int i = 0; i < 150; ++i) recs.push_back(codex_msg("assistant", "m" + std::to_string(i)));
  write_file(codex_file(h), lines(recs));
  SessionLibrary lib = h.library();
  auto c = lib.list();
  ASSERT_TRUE(c.ok());
  const std::string title = c->sessions[0].title;
  // rfind with position 0 can match only at the start, so this says the title does not begin with
  // that prefix.
  EXPECT_NE(title.rfind("会话 ", 0), 0u) << "the first user message gives the title";
  for (std::uint64_t offset : {0u, 100u}) {
    auto t = lib.read(c->sessions[0].id, offset, 100);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->session.title, title) << offset;
  }
}

TEST(SessionTranscript, CodexOwnContextMessagesDoNotNameTheSession) {
  // Codex writes its environment and the user's standing instructions as
  // user messages ahead of the first question; they stay in the transcript.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"<environment_context>\n  <cwd>/w</cwd>\n</environment_context>", "Fix the build"}, "Fix the build"},
      {{"# AGENTS.md instructions for /w\n\n<INSTRUCTIONS>x</INSTRUCTIONS>", " <user_instructions>y</user_instructions>",
        "<environment_context/>", "Why?"},
       "<environment_context/>"},
      {{"<environment_context>only</environment_context>"}, "<environment_context>only</environment_context>"},
  };
  // In the second case the first two messages are passed over, but the self-closing
  // <environment_context/> is not taken for context and becomes the title, ahead of "Why?". In the
  // third case nothing but context exists, so that message gives the title after all.
  for (const auto& [users, title] : cases) {
    Homes h;
    std::vector<OJson> recs{codex_meta(kUuid)};
    for (const std::string& u : users) recs.push_back(codex_msg("user", u));
    // Enough answers to push every user message off the page at offset 100, where the title must
    // still be the one on the list.
    for (int i = 0; i < 120; ++i) recs.push_back(codex_msg("assistant", "m" + std::to_string(i)));
    write_file(codex_file(h), lines(recs));
    SessionLibrary lib = h.library();
    auto c = lib.list();
    ASSERT_TRUE(c.ok());
    // The expected text goes through title_line too, so the comparison holds whatever shortening
    // or cleaning a title gets.
    EXPECT_EQ(c->sessions.at(0).title, title_line(title)) << title;
    for (std::uint64_t offset : {0u, 100u}) {
      auto t = lib.read(c->sessions[0].id, offset, 100);
      ASSERT_TRUE(t.ok());
      EXPECT_EQ(t->session.title, c->sessions[0].title) << offset;
      // Being passed over for the title does not remove a message: the context messages still
      // count in the total.
      EXPECT_EQ(t->total, users.size() + 120);
    }
  }
}

// One answer is spread over three records that share the id msg_1, each repeating the same usage.
// Summing by record would report 30 input and 15 output tokens; counting by message id reports 10
// and 5.
TEST(SessionTranscript, ClaudeUsageRepeatedPerMessageIdCountsOnce) {
  Homes h;
  const fs::path f = h.claude / "projects" / "-work-c" / "s.jsonl";
  write_file(f, lines({claude_msg(kUuid, "user", OJson::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}}})),
                       claude_msg(kUuid, "user", "Real question"),
                       claude_msg(kUuid, "assistant", OJson::array({{{"type", "thinking"}, {"thinking", "hmm"}}}), "msg_1"),
                       claude_msg(kUuid, "assistant", OJson::array({{{"type", "text"}, {"text", "a"}}}), "msg_1"),
                       claude_msg(kUuid, "assistant",
                                  OJson::array({{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"cmd", "ls"}}}}}), "msg_1")}));
  SessionLibrary lib = h.library();
  auto t = lib.read(first_id(lib), 0, 100);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  // The first user record holds only a tool result, so the title comes from the second. Both still
  // count as user messages below.
  EXPECT_EQ(t->session.title, "Real question");
  EXPECT_EQ(t->statistics.user_messages, 2u);
  EXPECT_EQ(t->statistics.input_tokens, 10u);
  EXPECT_EQ(t->statistics.output_tokens, 5u);
  EXPECT_EQ(t->statistics.tool_calls, 1u);
  // Each record is a message of its own even when ids are shared, so the tool call is the fifth,
  // at index 4. Its input object is printed as JSON indented by two spaces.
  EXPECT_EQ(t->messages[4].blocks[0].text, "{\n  \"cmd\": \"ls\"\n}");
  EXPECT_EQ(t->resume_command, std::string("claude --resume ") + kUuid);
}

TEST(SessionTranscript, MalformedLinesAndMissingMetadata) {
  Homes h;
  // The text between the good records makes two bad lines, "{broken" and an empty one. Both are
  // counted in the first warning, and the record after them is still read.
  write_file(codex_file(h), lines({codex_meta(kUuid), codex_msg("user", "a")}) + "{broken\n\n" +
                                lines({codex_msg("assistant", "b")}));
  // A file with messages but no session_meta record is not listed as a session; it leaves a
  // warning that starts with its file name.
  write_file(codex_file(h, "x/no-meta.jsonl"), lines({codex_msg("user", "a")}));
  SessionLibrary lib = h.library();
  auto c = lib.list();
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->sessions.size(), 1u);
  EXPECT_EQ(c->sessions[0].message_count, 2u);
  ASSERT_EQ(c->warnings.size(), 2u);
  EXPECT_EQ(c->warnings[0], "已跳过 2 行未完成或损坏的记录。");
  EXPECT_EQ(c->warnings[1], "no-meta.jsonl：ConfigAmbiguous: 未识别到有效会话元数据。");
}

// The big line is well-formed JSON, so its size alone is the reason to skip it. At 33 MiB of text
// it is over the 32 MiB limit named in the warning.
TEST(SessionTranscript, OversizedRecordIsSkippedAndTheNextOneRead) {
  Homes h;
  std::string big = "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\",\"content\":\"";
  big.append(33u * 1024 * 1024, 'x');
  big += "\"}}\n";
  write_file(codex_file(h), lines({codex_meta(kUuid)}) + big + lines({codex_msg("assistant", "after")}));
  SessionLibrary lib = h.library();
  auto t = lib.read(first_id(lib), 0, 10);
  ASSERT_TRUE(t.ok());
  // The skipped record takes no place in the count: "after" is message 0 of 1, and the warning is
  // the sole sign that something is absent.
  ASSERT_EQ(t->total, 1u);
  EXPECT_EQ(t->messages[0].blocks[0].text, "after");
  EXPECT_EQ(t->warnings, std::vector<std::string>{"已跳过超过 32 MiB 的会话记录；后续记录继续读取，内容不完整。"});
}

TEST(SessionTranscript, PagesClampAndCloseOnTheBudget) {
  Homes h;
  std::vector<OJson> recs{codex_meta(kUuid)};
  for (int i = 0; i < 250; ++i) recs.push_back(codex_msg("user", "m" + std::to_string(i)));
  write_file(codex_file(h), lines(recs));
  // The budget scaled down: 20 KiB messages on a 32 KiB page, as 20 MiB
  // ones on the 32 MiB page the library has unless told.
  std::string twenty(20u * 1024, 'y');
  // This second session needs its own id and file name, so that the list shows both and each can
  // be read by its row's id.
  write_file(codex_file(h, "b.jsonl"),
             lines({codex_meta(kUuid2), codex_msg("user", twenty), codex_msg("user", twenty), codex_msg("user", twenty)}));
  SessionLibrary lib = h.library();
  EXPECT_EQ(lib.page_budget, 32ull * 1024 * 1024);
  lib.page_budget = 32u * 1024;
  auto c = lib.list();
  ASSERT_TRUE(c.ok());
  std::string many, large;
  // Sorts the two sessions by message count, so the test does not depend on the order of the list.
  for (const Session& s : c->sessions) (s.message_count == 250 ? many : large) = s.id;
  struct Case {
    std::uint64_t offset, limit;
    std::size_t got;
  } cases[] = {{0, 0, 1}, {0, 500, 200}, {240, 100, 10}, {900, 5, 0}};
  // A limit of 0 is raised to 1, and 500 is lowered to 200. From offset 240 only 250 - 240 = 10
  // messages are left, and an offset past the end gives an empty page, not an error. The total
  // stays 250 throughout.
  for (const Case& k : cases) {
    auto t = lib.read(many, k.offset, k.limit);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->messages.size(), k.got) << k.offset << "/" << k.limit;
    EXPECT_EQ(t->total, 250u);
  }
  // A second message would bring the page to 40 KiB, over the 32 KiB budget, so it closes after
  // one even though the limit is 100. The reader goes on from offset 1 and gets the next message;
  // none is lost.
  auto p0 = lib.read(large, 0, 100);
  ASSERT_TRUE(p0.ok());
  EXPECT_EQ(p0->messages.size(), 1u);
  auto p1 = lib.read(large, 1, 100);
  ASSERT_TRUE(p1.ok());
  EXPECT_EQ(p1->messages.size(), 1u);
  EXPECT_EQ(p1->total, 3u);
  // Two messages fill a budget of exactly their size; one byte less holds one.
  for (const auto& [budget, got] : {std::pair{40u * 1024, 2u}, std::pair{40u * 1024 - 1, 1u}}) {
    // The budget is read at each call, so it can change on the same library, and an id from the
    // earlier list stays usable.
    lib.page_budget = budget;
    auto p = lib.read(large, 0, 100);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->messages.size(), got) << budget;
  }
}

TEST(SessionTranscript, CodexTitleIndexNamesTheSessionAlsoWhenArchived) {
  Homes h;
  write_file(h.codex / "archived_sessions" / "a.jsonl", lines({codex_meta(kUuid), codex_msg("user", "body")}));
  // The index names the session by its id. The second entry has a blank name and an id with no
  // session file, and must neither add a session nor disturb the first entry.
  write_file(h.codex / "session_index.jsonl",
             lines({{{"id", kUuid}, {"thread_name", "Named"}}, {{"id", kUuid2}, {"thread_name", "  "}}}));
  SessionLibrary lib = h.library();
  auto c = lib.list();
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->sessions.size(), 1u);
  EXPECT_TRUE(c->sessions[0].archived);
  // The name from the index goes before the first user message, "body", and read below has to
  // agree with the list.
  EXPECT_EQ(c->sessions[0].title, "Named");
  auto t = lib.read(c->sessions[0].id, 0, 1);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->session.title, "Named");
}

// Opening a FIFO for reading normally waits until something opens it for writing, so a reader that
// opened it plainly would hang the test instead of failing it.
TEST(SessionTranscript, FifoOrLinkAtTheSessionPathIsRefusedWithoutBlocking) {
  Homes h;
  fs::create_directories(h.codex / "sessions");
  const fs::path real = h.base / "real.jsonl";
  write_file(real, lines({codex_meta(kUuid)}));
  // The link leads to a well-formed session file, so the refusal can come only from the path being
  // a link.
  fs::create_symlink(real, h.codex / "sessions" / "link.jsonl");
  ASSERT_EQ(::mkfifo((h.base / "fifo.jsonl").c_str(), 0600), 0);
  for (const fs::path& p : {h.codex / "sessions" / "link.jsonl", h.base / "fifo.jsonl"}) {
    // Calls parse_range directly, without a list before it, so it is the opening of the path
    // itself that must refuse, even for an empty range.
    auto t = parse_range(Source{p, "codex", false, h.codex / "sessions"}, 0, 0);
    ASSERT_FALSE(t.ok()) << p;
    EXPECT_EQ(t.error().message(), "会话不是普通文件。");
  }
}

// Tool arguments nested tens of thousands of levels deep, as a model or a
// relay may write them, in a line of some tens of KB: the list, a page and
// the export come out at a few KB, with the cut marked, for every tool.
TEST(SessionTranscript, DeeplyNestedArgumentsPrintWithinABoundOfTheirLine) {
  // nested(3, "1.5") gives [[[1.5]]]. Depth 30000 makes 60,000 brackets, about 58 KB, and 200000
  // makes about 390 KB.
  const auto nested = [](std::size_t depth, const char* core) {
    return std::string(depth, '[') + core + std::string(depth, ']');
  };
  // (a number with a fraction in it: the value is printed from its parsed
  // document, not from the line)
  struct Case {
    const char* name;
    std::size_t depth;
    const char* agent;
    const char* core;
  } cases[] = {{"codex 58 KB", 30000, "codex", ""},
               {"codex 400 KB", 200000, "codex", ""},
               {"codex 58 KB, parsed", 30000, "codex", "1.5"},
               {"claude 58 KB", 30000, "claude", ""},
               {"gemini 58 KB", 30000, "gemini", ""}};
  for (const Case& c : cases) {
    Homes h;
    const std::string deep = nested(c.depth, c.core);
    const std::string agent = c.agent;
    // The deep value is spliced into the line as text; building it as an OJson and dumping it
    // would first need tens of thousands of nested values. The raw strings therefore have to close
    // every brace they open.
    if (agent == "codex") {
      write_file(codex_file(h),
                 lines({codex_meta(kUuid), codex_msg("user", "q")}) +
                     R"({"type":"response_item","payload":{"type":"function_call","name":"f","arguments":)" + deep +
                     "}}\n");
    } else if (agent == "claude") {
      write_file(h.claude / "projects" / "p" / "a.jsonl",
                 lines({claude_msg(kUuid, "user", "q")}) + R"({"type":"assistant","sessionId":")" + kUuid +
                     R"(","message":{"role":"assistant","content":[{"type":"tool_use","name":"f","input":)" + deep +
                     "}]}}\n");
    } else {
      write_file(h.gemini / "tmp" / "p" / "chats" / "session-a.jsonl",
                 lines({OJson{{"sessionId", "g"}}, OJson{{"id", "m1"}, {"type", "user"}, {"content", "q"}}}) +
                     R"({"id":"m2","type":"gemini","toolCalls":[{"name":"f","args":)" + deep + "}]}\n");
    }
    SessionLibrary lib = h.library();
    auto listed = lib.list();
    ASSERT_TRUE(listed.ok()) << c.name;
    ASSERT_EQ(listed->sessions.size(), 1u) << c.name;
    auto page = lib.read(listed->sessions[0].id, 0, 200);
    ASSERT_TRUE(page.ok()) << c.name;
    // Adds up the text of all blocks on the page, so the 8 KiB bound covers the question as well
    // as the cut arguments.
    std::size_t printed = 0;
    for (const Message& m : page->messages)
      for (const Block& b : m.blocks) printed += b.text.size();
    EXPECT_LT(printed, 8u * 1024) << c.name;
    auto md = lib.markdown(listed->sessions[0].id);
    if (agent == "gemini") {
      // The Gemini reader takes no line deeper than it can copy: the line
      // counts as damaged, which the export refuses to leave out.
      EXPECT_EQ(page->messages.size(), 1u) << c.name;
      EXPECT_FALSE(md.ok()) << c.name;
      continue;
    }
    ASSERT_EQ(page->messages.size(), 2u) << c.name;
    EXPECT_NE(page->messages[1].blocks.at(0).text.find(kDeepNotice), std::string::npos) << c.name;
    ASSERT_TRUE(md.ok()) << c.name;
    // The export gets a wider bound than the page texts because it also writes headings and
    // indents.
    EXPECT_LT(md->size(), 16u * 1024) << c.name;
    EXPECT_NE(md->find(kDeepNotice), std::string::npos) << c.name;
  }
}

// A scanned member is found by its whole name only: for names of every
// length up to past two words, one differing in any single byte is not it.
TEST(SessionTranscript, ScannedMembersMatchTheirWholeName) {
  for (std::size_t length = 1; length <= 20; ++length) {
    std::string name;
    for (std::size_t k = 0; k < length; ++k) name += static_cast<char>('a' + k % 26);
    // k picks the byte that is changed, and k == length is the extra case of a longer name. For
    // "abc" the others are Zbc, aZc, abZ and abcZ. The names use only lowercase letters, so a 'Z'
    // always makes a difference.
    for (std::size_t k = 0; k <= length; ++k) {
      std::string other = name;
      if (k < length) other[k] = 'Z';
      else other += 'Z';  // one byte longer
      LineScan scan;
      // The near miss comes first with value 1, so a lookup that compared only part of the name
      // would stop there. For "ab" and k = 1 the line is {"aZ":1,"ab":2,"x":3}.
      const std::string line = "{\"" + other + "\":1,\"" + name + "\":2,\"x\":3}";
      ASSERT_TRUE(scan.scan(line));
      const std::string_view keys[] = {std::string_view(other), std::string_view(name)};
      const auto found = scan.root().members(keys);
      ASSERT_TRUE(found[0] && found[1]) << line;
      EXPECT_EQ(found[0]->raw(), "1") << line;
      EXPECT_EQ(found[1]->raw(), "2") << line;
      // The same name looked up alone must give the same answer as the lookup of several keys at
      // once.
      const std::optional<ScanValue> one = scan.root().member(name);
      ASSERT_TRUE(one) << line;
      EXPECT_EQ(one->raw(), "2") << line;
    }
  }
}

// The light scanner of the list, the pages and the export reads every line
// (and every Gemini chat) as parsing it whole would: the same lines taken
// and refused, the same members (the last of a name given twice), strings
// with their escapes, unsigned numbers only where the parser stores them so.
TEST(SessionTranscript, ScannedLinesReadAsParsedDocumentsDo) {
  const std::string meta = R"({"type":"session_meta","payload":{"id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","cwd":"/p"}})";
  // This prefix and the two below stop just before a value, and each line must add that value and
  // its closers: two braces after user and tool, four after tokens, which has two more objects
  // open.
  const std::string user = R"({"type":"response_item","payload":{"type":"message","role":"user","content":)";
  const std::string tool = R"({"type":"response_item","payload":{"type":"function_call","name":"f","arguments":)";
  const std::string tokens = R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)";
  // Good and damaged lines stand side by side in one file. Among the numbers, 18446744073709551615
  // is the largest 64-bit unsigned value; the parser holds one more than that as a floating-point
  // number, and -1 as a signed one, so neither may count as unsigned tokens.
  const std::vector<std::string> codex_lines = {
      user + R"("a\"b\\c\/d\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00 end"}})",
      user + R"([{"type":"input_text","text":"first"},{"type":"input_text","text":"x","text":"last wins"}]}})",
      "\xEF\xBB\xBF" + user + R"("after a byte-order mark"}})",
      "\xEF\xBB" + user + R"("half a mark"}})",
      user + "\"bad \xC3\x28 utf-8\"}}",
      user + "\"overlong \xC0\xAF\"}}",
      user + "\"surrogate in utf-8 \xED\xA0\x80\"}}",
      user + R"("lone low \udc00"}})",
      user + R"("lone high \ud800 x"}})",
      user + "\"raw tab \t inside\"}}",
      user + "\"del \x7f and nul escape \\u0000\"}}",
      user + R"("trailing"}} x)",
      user + R"("a NUL after the value"}})" + std::string("\0\0 x", 4),
      user + R"("a NUL before the end")" + std::string("\0", 1) + "}}",
      user + R"("trailing space"}}   )" "\r",
      tool + R"({"b":[1,-2,3.5e2,0,18446744073709551615,18446744073709551616,-0,1E+2,true,false,null],"a":{},"c":[]}}})",
      tool + R"({"dup":1,"dup":2}}})",
      tool + R"({"s":"q\"b\\s\n\t\u0001\u001f\u007f\/ \u00e9 é","k":{"e":{},"a":[],"n":[true,false,null,"x",7]}}}})",
      tool + R"({"\u0061":"escaped name","a":"same name"}}})",
      tool + R"({"a":"x","b":{"a":"inner","a":"twice"}}}})",
      tool + std::string(40, '[') + std::string(40, ']') + "}}",
      tool + [] {
        // Forty objects inside each other around one string, the counterpart of the forty arrays
        // in the line before.
        std::string deep;
        for (int i = 0; i < 40; ++i) deep += R"({"k":)";
        deep += R"("leaf")";
        return deep + std::string(40, '}') + "}}";
      }(),
      tool + R"([01]}})",
      tool + R"([1.]}})",
      tool + R"([.5]}})",
      tool + R"([1,]}})",
      tool + R"({"a" 1}}})",
      tool + R"(tru}})",
      tool + "\"string arguments\"}}",
      tokens + R"(18446744073709551615,"output_tokens":7}}}})",
      tokens + R"(18446744073709551616,"output_tokens":7}}}})",
      tokens + R"(-1,"output_tokens":7}}}})",
      R"({"type":"event_msg","payload":{"type":"user_message","message":"event"}})",
      R"([1,2,3])",
      R"("just a string")",
      "",
      "   ",
      R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"why"}]}})",
      user + R"([{"type":"input_image","image_url":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="}]}})",
  };
  // Leaves the record and its message open, so a line built on it ends with two braces.
  const std::string claude_head = R"({"type":"assistant","sessionId":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","cwd":"/c","message":{"role":"assistant",)";
  const std::vector<std::string> claude_lines = {
      claude_head + R"("id":"m1","usage":{"input_tokens":3,"output_tokens":4},"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls","z":[1,{"y":null}]}},{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"out"}]}]}})",
      claude_head + R"("id":"m1","usage":{"input_tokens":3,"output_tokens":4},"content":"again"}})",
      claude_head + R"("id":"m2","usage":{"input_tokens":1.0,"output_tokens":4},"content":[{"type":"thinking","thinking":"hm"}]}})",
      R"({"type":"custom-title","customTitle":"named \u263a"})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"q"}]},"sessionId":"x"})",
      // Texts longer than the export decodes at once: lines far shorter
      // than their margins, and escapes (a carriage return before its line
      // feed, a surrogate pair, empty lines) where one stretch meets the next.
      claude_head + R"("content":")" + [] {
        // Every seventh round, from the first on, adds an empty line, so the decoded text is an
        // empty line followed by six lines of "l", over and over.
        std::string many;
        for (int i = 0; i < 12000; ++i) many += i % 7 == 0 ? R"(\n)" : R"(l\n)";
        return many;
      }() + R"("}})",
      claude_head + R"("content":")" + std::string(16382, 'x') + R"(\r\n\n\n)" + std::string(16370, 'y') + R"(\ud83d\ude00\r\n z"}})",
      claude_head + R"("content":")" + std::string(16380, 'w') + R"(\ud83d\ude00\u000a\u000d)" + std::string(20000, 'v') + R"(\r"}})",
  };
  Homes h;
  // The session_meta line has to be there for the file to be listed at all; the damaged lines
  // after it are then skipped one by one.
  write_file(codex_file(h), meta + "\n" + [&] {
    std::string out;
    for (const std::string& l : codex_lines) out += l + "\n";
    return out;
  }());
  write_file(h.claude / "projects" / "p" / "a.jsonl", [&] {
    std::string out;
    for (const std::string& l : claude_lines) out += l + "\n";
    return out;
  }());
  // A chat document with what its reader looks at in every form.
  write_file(h.gemini / "tmp" / "p" / "chats" / "session-g.json", std::string("\xEF\xBB\xBF") + R"({"sessionId":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c","sessionId":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",)"
      R"("messages":[{"type":"user","content":"  <session_context> x"},{"type":"user","content":[{"text":"Draw \u263a\n\"it\"","thought":true},"plain",)"
      R"({"inlineData":{"mimeType":"image/png","data":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="}},)"
      R"({"file_data":{"mime_type":"text/plain"}},{"functionCall":{"name":"f","args":{"a":1.5,"a":[true,null]}}},{"odd":{}}],"timestamp":"t1"},)"
      R"({"type":"gemini","type":"gemini","thoughts":["  ",{"subject":"S","description":"D\t"}],"content":{"k":"v"},)"
      R"("toolCalls":[{"name":"ls","args":{"p":"\/x"},"resultDisplay":"shown","result":[1]},{"name":"cat","result":{"o":"\u00e9"}}],)"
      R"("tokens":{"input":3,"output":4}},{"type":"info","content":"  "},{"type":"error","content":null},)"
      R"({"type":"user","content":"\n<hook_context> y"},{"type":"user","content":"<session\u005fcontext> z"},)"
      R"({"type":"user","content":" <hook_context\n"},{"type":"info","content":"\t\u00a0 "},)"
      R"({"type":"gemini","thoughts":["\n  ","\n why"],"content":[{"functionResponse":{"name":"r","response":"said \"so\"\n"}}],)"
      R"("toolCalls":[{"name":"sh","args":{"c":"q\"\\\b\f\n\r\t\u0001\u001f","u":"\u001F","s":"\u000a\u0008\u0041"},"result":"done\ttoo"}]},)"
      R"({"type":"gemini","content":"sum","tokens":{"input":1.0,"output":2}},)"
      R"({"type":"gem\u0069ni","timestamp":"t\u0032","thoughts":[{"subject":"S\u00e9","description":"D"},{"subject":"\n"},{}],)"
      R"("toolCalls":[{"name":"r\u0065ad","args":{"x":"1","y":[],"x":"2"},"result":{"o":{"p":1,"q":2,"r":{"p":3}}}}]},)"
      R"({"type":"gemini","thoughts":["a\r\nb\r","\r\n\r\n"],"content":[{"functionResponse":{"name":"o","response":{"a":[{"b":"c\"d"}],"z":-5}}},)"
      R"({"functionResponse":{"name":"p","response":{"a":[[],{},[7,[8,{"k":[]}]],{"e":{}}],"u":18446744073709551615,"t":"x\ty"}}}],)"
      R"("toolCalls":[{"name":"obj","args":{"n":[[],{}],"s":"one\ntwo\r\n"},"result":{"out":"l1\nl2\r\n","l":["a\u0041",{"\u006b":"key"}]}},)"
      R"({"name":"num","args":{"n":[-1,0,-0,1.0,1e2,1E-2,18446744073709551616]},"result":"ends\r\n"},)"
      R"({"name":"flat","args":[],"result":{}},{"name":"lf","args":"\n","result":"\r\n\r\n"},)"
      R"({"name":"cr","args":"a\u000ab\u000d","result":""},{"name":"sc","args":true,"result":null},)"
      R"({"name":"keys","args":{"q\"k":1,"dup":{},"dup":[]},"result":{"a":"\u001F\/","b":"\u00e9"}}]}],)"
      R"("lastUpdated":"2025-03-01T00:00:00Z"})");
  // The 1001 nested arrays sit in a member outside the messages, so the chat is refused for the
  // depth of a part that carries no text to show.
  write_file(h.gemini / "tmp" / "p" / "chats" / "session-deep.json",
             R"({"sessionId":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d","messages":[{"type":"user","content":"q"}],"x":)" +
                 std::string(1001, '[') + std::string(1001, ']') + "}");
  SessionLibrary lib = h.library();
  // One page from the start and one of three messages from offset 2, so that starting partway
  // through a file is compared too.
  const auto seen = [&] { return everything_shown(lib, {{0, 200}, {2, 3}}); };
  const std::string scanned = seen();
  std::string parsed;
  {
    // Reading goes through the full parser while this object lives. The inner block ends it before
    // the list below, which is again read by the scanner.
    ScopedFullParse whole;
    parsed = seen();
  }
  EXPECT_EQ(scanned, parsed);
  // Not vacuous: the files listed (the chat nested too deep for the parser
  // is refused), lines taken and lines refused, texts exported.
  auto c = lib.list();
  // One Codex, one Claude and one Gemini session; the deep chat shows up only through the file
  // name in its warning.
  ASSERT_EQ(c->sessions.size(), 3u);
  EXPECT_NE(scanned.find("session-deep.json"), std::string::npos);
  EXPECT_NE(scanned.find("    Draw \xE2\x98\xBA"), std::string::npos);
  EXPECT_NE(scanned.find("    said \"so\"\n"), std::string::npos);
  EXPECT_NE(scanned.find(R"(    "c": "q\"\\\b\f\n\r\t\u0001\u001f",)" "\n"), std::string::npos);
  // The second record with id m1 has a plain string as content instead of a block list, and still
  // gives a message of its own.
  EXPECT_NE(scanned.find("    again\n"), std::string::npos);
  EXPECT_NE(scanned.find("last wins"), std::string::npos);
  EXPECT_NE(scanned.find("行未完成或损坏的记录"), std::string::npos);
  EXPECT_NE(scanned.find("    {\n      \"a\": [\n        [],\n        {},\n        [\n          7,\n"), std::string::npos);
  EXPECT_NE(scanned.find("\n\n    a\n    b\n\n### "), std::string::npos);
  EXPECT_NE(scanned.find("\n## assistant t2\n\n### thinking \n\n    S\xC3\xA9\n    D\n\n### tool_call read\n"), std::string::npos);
  EXPECT_NE(scanned.find("    l\n    l\n    l\n    l\n    l\n    l\n    \n    l\n"), std::string::npos);
  // \r\n counts as one line break, so \r\n\n\n gives two empty lines, each with its indent. After
  // 16382 x's the \r takes bytes 16382 and 16383 and the \n starts at 16384, so the pair lies
  // across the 16 KiB mark.
  EXPECT_NE(scanned.find("xxx\n    \n    \n    yyy"), std::string::npos);
  // Here the line feed comes before the carriage return, so the two are no pair: the return is
  // kept and stands after the indent of the new line. The emoji's escapes start at byte 16380 and
  // run across the 16 KiB mark.
  EXPECT_NE(scanned.find("www\xF0\x9F\x98\x80\n    \rvvv"), std::string::npos);
  // The export writes what the pages hold: its header first, then every
  // message of them as their texts print.
  for (const Session& row : c->sessions) {
    const Result<std::string> md = lib.markdown(row.id);
    // A session with damaged lines has no export, so there is nothing to compare. The files are
    // small enough for one page of 200 to hold all their messages.
    if (!md.ok()) continue;
    const Result<Transcript> page = lib.read(row.id, 0, 200);
    ASSERT_TRUE(page.ok());
    std::string want = markdown_header(page->session);
    // Appends to want, so the messages must be added in page order after the header.
    for (const Message& m : page->messages) markdown_message(want, m);
    EXPECT_EQ(*md, want) << row.id;
  }
}

// Long strings are decided 64 bytes at a time where the processor allows,
// and by their stops otherwise: an escape, a character or a fault at every
// place of a block (its first and last bytes, cut by its edge, just before
// the closing quote) reads as the JSON parser reads it, in both forms.
TEST(SessionTranscript, ScannedStringsReadAsParsedOnesWhereverABlockEnds) {
  // Valid escapes and characters, then faults: a broken second byte, an overlong form, a
  // surrogate, a character cut short, values beyond Unicode's range, a raw tab, and escapes JSON
  // does not know or cannot complete.
  const std::vector<std::string> pieces = {
      R"(\")", R"(\\)", R"(\\\")", R"(\/)", R"(\n)", R"(\r\n)", R"(\u00e9)", R"(\u001f)",
      R"(\ud83d\ude00)", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xC3\x28", "\xC0\xAF",
      "\xED\xA0\x80", "\xE4\xB8", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\t", "\x7f", R"(\x)",
      R"(\u12g4)", R"(\udc00)",
      // Escapes after text beyond ASCII, in its block and in a later one.
      "\xE4\xB8\xAD\\\"", "\xC3\xA9" + std::string(70, 'd') + R"(\/)"};
  // Ends inside the id string, so each line adds the rest of the id and its closing quote first.
  const std::string head =
      R"({"type":"assistant","sessionId":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","cwd":"/c","message":{"role":"assistant","id":"m)";
  Homes h;
  // One file per piece: the export refuses a file with damaged lines, so in a shared file a single
  // faulty piece would take the exports of all the good ones with it.
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    // A line every file reads, so that a file whose other lines are all
    // refused is listed with its warning.
    std::string file = head + R"(first","content":"plain"}})" + "\n";
    // A stop after the first sixteen bytes that is no escape, so that the
    // blocks begin after it; then the piece `at` bytes on (about a block's
    // start, its middle, its end), in a text and a tool's input, once with
    // text after it and once as the string's end.
    for (const int at : {0, 1, 2, 3, 30, 31, 32, 33, 58, 59, 60, 61, 62, 63, 64, 65, 66}) {
      // Seventeen a's and the two bytes of \xC3\xA9 come first, then the piece after `at` more
      // bytes. With at = 63, a two-byte escape such as \n has its backslash as the last byte of a
      // block and its letter as the first byte of the next.
      const std::string before =
          std::string(17, 'a') + "\xC3\xA9" + std::string(static_cast<std::size_t>(at), 'b');
      for (const std::string& text :
           {before + pieces[k] + std::string(90, 'c'), before + pieces[k]}) {
        // The file grows with every line, so its size gives an id not used before in this file;
        // the tool form adds a "t" to keep it apart from the text form.
        const std::string id = std::to_string(file.size());
        file += head + id + R"(","content":")" + text + "\"}}\n";
        file += head + id +
                R"(t","content":[{"type":"tool_use","name":"Bash","input":{"command":")" + text +
                "\"}}]}}\n";
      }
    }
    write_file(h.claude / "projects" / "p" / ("text-" + std::to_string(k) + ".jsonl"), file);
  }
  SessionLibrary lib = h.library();
  // Seventeen places, two texts and two forms make 68 lines, and the plain one makes 69, so one
  // page holds a whole file.
  const auto seen = [&] { return everything_shown(lib, {{0, 1000}}); };
  const std::string wide = seen();
  // A plain switch, not a scoped one: it has to be turned back on by hand, or the tests that
  // follow in this process would run without wide blocks.
  kovra_core::json_blocks::allow_wide(false);
  const std::string narrow = seen();
  kovra_core::json_blocks::allow_wide(true);
  std::string parsed;
  {
    ScopedFullParse whole;
    parsed = seen();
  }
  // Each form is compared with the parser, not just with the other, so a mistake common to both
  // would still show.
  EXPECT_EQ(wide, parsed);
  EXPECT_EQ(narrow, parsed);
  // Not vacuous: every piece's session listed, escapes resolved, a tool's
  // input printed with the writer's escapes.
  EXPECT_EQ(lib.list()->sessions.size(), pieces.size());
  // The literal is split because a hex escape takes in every hex digit that follows: written
  // together, the c's would become part of \xA9.
  EXPECT_NE(wide.find("bbbb\xC3\xA9"
                      "cccc"),
            std::string::npos);
  EXPECT_NE(wide.find("bbbb\xF0\x9F\x98\x80"
                      "cccc"),
            std::string::npos);
  // The escaped slash \/ is resolved on reading and printed as a plain slash, since JSON output
  // does not need to escape it.
  EXPECT_NE(wide.find("\"command\": \"aaaaaaaaaaaaaaaaa\xC3\xA9"
                      "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/cccc"),
            std::string::npos);
}

// Values within the bounds print as two-space indented JSON does; a longer
// one is cut at the byte bound on a character's edge and says so.
TEST(SessionRecords, ValueTextPrintsAsIndentedJsonWithinItsBounds) {
  const Json ordinary = Json::parse(R"({"a":[1,2.5,{"b":null,"c":[]},{}],"d\"e":"caf\u00e9\n","f":[[["x"]]],"g":true})");
  EXPECT_EQ(value_text(ordinary), ordinary.dump(2));
  // A value nested exactly kValueDepth levels deep is still printed in full; the bound is
  // inclusive.
  std::string at_depth = std::string(kValueDepth, '[') + std::string(kValueDepth, ']');
  EXPECT_EQ(value_text(Json::parse(at_depth)), Json::parse(at_depth).dump(2));
  // One level more and the notice takes the place of the inside: the 1 at the core must be gone
  // from the text.
  const std::string deeper = std::string(kValueDepth + 1, '[') + "1" + std::string(kValueDepth + 1, ']');
  const std::string cut = value_text(Json::parse(deeper));
  EXPECT_NE(cut.find(kDeepNotice), std::string::npos);
  EXPECT_EQ(cut.find('1'), std::string::npos);

  // Indented, each element takes 15 bytes: a line feed, two spaces, two quotes, nine bytes of text
  // and a comma, about 4.5 MB in all. Its characters are three bytes long, so a cut by bytes alone
  // could fall inside one.
  Json long_array = Json::array();
  for (int i = 0; i < 300'000; ++i) long_array.push_back("日本語");
  const std::string printed = value_text(long_array);
  // An ASSERT, because the subtractions below are unsigned and would wrap round if the text were
  // shorter than the notice.
  ASSERT_GT(printed.size(), kLongNotice.size());
  // kValueBytes bounds the value's own text; the notice is added on top of it.
  EXPECT_LE(printed.size(), kValueBytes + kLongNotice.size());
  EXPECT_EQ(printed.substr(printed.size() - kLongNotice.size()), kLongNotice);
  const std::string body = printed.substr(0, printed.size() - kLongNotice.size());
  // What is left before the notice is an exact beginning of the full print, with nothing reordered
  // or dropped on the way.
  EXPECT_EQ(body, long_array.dump(2).substr(0, body.size()));
  EXPECT_TRUE(kovra_core::encoding::is_valid_utf8(body));
}

}  // namespace
}  // namespace kovra_test::sessions
