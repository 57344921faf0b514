// The real Codex (`codex exec`, tests/peers-codex), Claude Code (`claude -p`,
// tests/peers-claude) and Gemini CLI (tests/peers-gemini) write their own
// sessions under temporary homes through loopback relays. Our list, pages and
// export agree with what the tools wrote, and the tools themselves take our
// session identifiers back: resuming with them sends the earlier conversation
// again. A Codex session keeps its identifier through archive and unarchive
// and is still resumed by Codex afterwards.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agents/process.h"
#include "app/sessions/sessions_test_support.h"
#include "support/http_server.h"
#include "support/peer_replies.h"

namespace kovra_test::sessions {
namespace {

namespace fs = std::filesystem;
namespace process = kovra_agents::process;
using namespace kovra_app::sessions;

const fs::path kPeers = fs::path(KOVRA_SOURCE_DIR) / "tests";
constexpr std::string_view kAnswer = "Hello from the loopback relay";
// The two questions and the answer share no text with one another, so a substring search for one
// cannot be satisfied by another.
constexpr std::string_view kFirst = "First question about apples.";
constexpr std::string_view kSecond = "Second question about pears.";

// A loopback relay that keeps the bodies it was sent.
struct Relay {
  HttpServer server;
  // Guards `bodies`: the handlers run while the test's own thread is waiting for the tool, so
  // requests are recorded from another thread.
  std::mutex mu;
  std::vector<std::string> bodies;

  void record(const HttpRequest& r) {
    std::lock_guard lock(mu);
    bodies.push_back(r.body);
  }
  // Whether a request sent since `from` held both texts.
  bool asked_with(std::size_t from, std::string_view a, std::string_view b) {
    std::lock_guard lock(mu);
    // Both texts must be in the same body. A resumed conversation sends the old question along
    // with the new one, while two separate conversations would spread them over two bodies and
    // give false.
    for (std::size_t i = from; i < bodies.size(); ++i)
      if (bodies[i].find(a) != std::string::npos && bodies[i].find(b) != std::string::npos) return true;
    return false;
  }
  // Taken just before a resume and passed to asked_with as `from`: with 3 bodies recorded so far,
  // the search starts at index 3, the first request of the new run.
  std::size_t size() {
    std::lock_guard lock(mu);
    return bodies.size();
  }
};

// A tool run under the test's homes: no key, address or proxy of this
// process, no updates or telemetry, `work` as its folder.
process::Environment offline_environment(const fs::path& root) {
  // A copy, so the erasures and settings below do not touch this process. Each test adds its
  // tool's own variables afterwards; set earlier, CODEX_HOME, CLAUDE_CONFIG_DIR and others would
  // be erased by this list.
  process::Environment env = process::process_environment();
  for (const char* name :
       {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "NODE_OPTIONS", "OPENAI_API_KEY",
        "OPENAI_BASE_URL", "CODEX_API_KEY", "CODEX_HOME", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
        "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "CLAUDE_CONFIG_DIR", "GEMINI_API_KEY", "GOOGLE_API_KEY",
        "GOOGLE_GEMINI_BASE_URL", "GEMINI_MODEL", "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_CLOUD_PROJECT",
        "GEMINI_CLI_HOME"})
    env.erase(name);
  env["HOME"] = (root / "home").string();
  env["XDG_CONFIG_HOME"] = (root / "home" / ".config").string();
  env["XDG_DATA_HOME"] = (root / "home" / ".local" / "share").string();
  env["XDG_CACHE_HOME"] = (root / "home" / ".cache").string();
  env["XDG_STATE_HOME"] = (root / "home" / ".local" / "state").string();
  env["NO_PROXY"] = "127.0.0.1,localhost";
  env["NO_COLOR"] = "1";
  // Setting a child's working directory does not update PWD, so the inherited value would still
  // name the folder the tests were started from.
  env["PWD"] = (root / "work").string();
  return env;
}

// Fails the test without stopping it when the command cannot be run or exceeds 180 seconds, and
// then returns an empty output. A tool that ran but exited with an error is not reported here;
// callers check success().
process::CommandOutput run(const std::string& program, std::vector<std::string> args, process::Environment env,
                           const fs::path& cwd) {
  auto out = process::run_command_timeout({program, std::move(args), std::move(env), cwd}, std::chrono::seconds(180));
  EXPECT_TRUE(out.ok()) << out.error().to_string();
  return out.ok() ? *out : process::CommandOutput{};
}

// Puts the role before each block, not once per message: a user message with blocks "a" and "b"
// gives "user: a" and "user: b" on two lines. A search for "user: " plus a question thus matches
// only where a block starts with it.
std::string page_text(const Transcript& t) {
  std::string all;
  for (const Message& m : t.messages)
    for (const Block& b : m.blocks) all += m.role + ": " + b.text + "\n";
  return all;
}

// Returns copies in the catalog's order, so the caller may filter the result without changing the
// catalog.
std::vector<Session> of_agent(const Catalog& c, std::string_view agent) {
  std::vector<Session> out;
  for (const Session& s : c.sessions)
    if (s.agent == agent) out.push_back(s);
  return out;
}

// Reads a session page by page (pages of `size`) and checks the pages add
// up to the first read's total, in the same order as one large read.
void expect_pages_agree(const SessionLibrary& lib, const std::string& id, std::uint64_t size) {
  // The large read must hold the entire session for the final comparison to work; one with more
  // than 200 messages would not fit this limit.
  auto whole = lib.read(id, 0, 200);
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  std::vector<Message> paged;
  // `size` must not be 0, or the offset would stay put and the loop would not end. With a total of
  // 2 and a size of 1 it reads offsets 0 and 1; a last page may be shorter than `size`.
  for (std::uint64_t offset = 0; offset < whole->total; offset += size) {
    auto page = lib.read(id, offset, size);
    // ASSERT leaves this helper, not the test that called it, so the caller goes on after a
    // failure here.
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    EXPECT_EQ(page->total, whole->total);
    EXPECT_EQ(page->session.title, whole->session.title);
    paged.insert(paged.end(), page->messages.begin(), page->messages.end());
  }
  EXPECT_EQ(paged, whole->messages);
}

// GoogleTest builds a new fixture for each test, so no test sees another's sessions. `root` is
// initialised from `h` and must stay declared after it.
struct RealToolSessions : ::testing::Test {
  Homes h;
  fs::path root = h.base;

  void SetUp() override {
    fs::create_directories(root / "home");
    fs::create_directories(root / "work");
  }
};

TEST_F(RealToolSessions, CodexSessionsAreListedReadArchivedAndResumedByCodex) {
  const fs::path cli = kPeers / "peers-codex/node_modules/.bin/codex";
  if (!fs::exists(cli)) FAIL() << "the Codex CLI (tests/peers-codex) is not installed: run scripts/setup.sh";
  Relay relay;
  relay.server.on("POST", "/v1/responses", [&](const HttpRequest& r) {
    relay.record(r);
    return responses_stream(kAnswer);
  });
  // "model_provider" has to name the [model_providers.loop] table, and the top-level keys must
  // come before that table, since TOML would otherwise read them as part of it. Codex adds
  // /responses to the base URL, which gives the path handled above.
  write_file(h.codex / "config.toml", "model = \"gpt-kovra-loopback\"\nmodel_provider = \"loop\"\n\n"
                                      "[model_providers.loop]\nname = \"Loopback\"\nbase_url = \"" +
                                          relay.server.url("/v1") +
                                          "\"\nwire_api = \"responses\"\n"
                                          "experimental_bearer_token = \"sk-loopback\"\n");
  process::Environment env = offline_environment(root);
  // The same folder as the config written above and the one the library is expected to read.
  env["CODEX_HOME"] = h.codex.string();
  // The work folder is not a Git repository, which `codex exec` refuses unless told to skip that
  // check. Each call passes a copy of `env`, so runs do not affect one another.
  auto codex = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"exec", "--skip-git-repo-check"};
    all.insert(all.end(), args.begin(), args.end());
    return run(cli.string(), all, env, root / "work");
  };
  process::CommandOutput ran = codex({std::string(kFirst)});
  ASSERT_TRUE(ran.success()) << ran.status_text() << "\n" << ran.out << "\n" << ran.err;
  ASSERT_NE(ran.out.find(kAnswer), std::string::npos) << ran.out;
  // A second session gives the list an order to check, and shows further down that archiving and
  // resuming act on the session named and not simply on the latest.
  ran = codex({"Another session, asked later."});
  ASSERT_TRUE(ran.success()) << ran.err;

  SessionLibrary lib = h.library();
  auto list = lib.list();
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  ASSERT_EQ(list->sessions.size(), 2u) << to_json(*list).dump(2);
  EXPECT_TRUE(list->warnings.empty()) << to_json(*list).dump(2);
  // Newest first: the later run heads the list.
  EXPECT_GE(list->sessions[0].updated_at, list->sessions[1].updated_at);
  EXPECT_EQ(list->sessions[0].title, "Another session, asked later.");
  const Session first = list->sessions[1];
  EXPECT_EQ(first.title, kFirst);
  EXPECT_EQ(first.project, (root / "work").string());
  EXPECT_FALSE(first.archived);

  auto read = lib.read(first.id, 0, 200);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  const std::string text = page_text(*read);
  EXPECT_NE(text.find("user: " + std::string(kFirst)), std::string::npos) << text;
  EXPECT_NE(text.find("assistant: " + std::string(kAnswer)), std::string::npos) << text;
  // The count shown in the list and the total from a full read must agree; this total is also the
  // baseline that the resumed session has to exceed.
  EXPECT_EQ(read->total, first.message_count);
  ASSERT_TRUE(read->resume_command.has_value());
  EXPECT_EQ(*read->resume_command, "codex resume " + first.session_id);
  expect_pages_agree(lib, first.id, 1);
  auto md = lib.markdown(first.id);
  ASSERT_TRUE(md.ok()) << md.error().to_string();
  // rfind with position 0 can match only at the start, so this checks that the export opens with
  // the title as its heading.
  EXPECT_EQ(md->rfind("# " + std::string(kFirst) + "\n", 0), 0u) << *md;
  EXPECT_NE(md->find(std::string(kAnswer)), std::string::npos) << *md;

  // Archived and back under the same identifier.
  ASSERT_TRUE(lib.set_archived(first.id, true).ok());
  auto archived = lib.list();
  ASSERT_TRUE(archived.ok());
  // Stays false both when the session is missing from the list and when it is there but not
  // marked, so one check covers both: archived sessions must remain listed.
  bool seen_archived = false;
  for (const Session& s : archived->sessions)
    if (s.id == first.id) seen_archived = s.archived;
  EXPECT_TRUE(seen_archived) << to_json(*archived).dump(2);
  EXPECT_TRUE(fs::exists(h.codex / "archived_sessions"));
  ASSERT_TRUE(lib.set_archived(first.id, false).ok());

  // Codex resumes the conversation our identifier names: the relay hears the
  // first question again, and the session grows in place.
  const std::size_t before = relay.size();
  ran = codex({"resume", first.session_id, std::string(kSecond)});
  ASSERT_TRUE(ran.success()) << ran.status_text() << "\n" << ran.out << "\n" << ran.err;
  EXPECT_TRUE(relay.asked_with(before, kFirst, kSecond));
  auto after = lib.list();
  ASSERT_TRUE(after.ok());
  // Still two: the resumed run must add to the first session and not start a third.
  ASSERT_EQ(after->sessions.size(), 2u) << to_json(*after).dump(2);
  auto grown = lib.read(first.id, 0, 200);
  ASSERT_TRUE(grown.ok()) << grown.error().to_string();
  EXPECT_GT(grown->total, read->total);
  EXPECT_NE(page_text(*grown).find(kSecond), std::string::npos);
  // The title remains the first question although a newer one has been added.
  EXPECT_EQ(grown->session.title, kFirst);
}

TEST_F(RealToolSessions, ClaudeCodeSessionIsListedReadExportedAndResumedByClaude) {
  const fs::path cli = kPeers / "peers-claude/node_modules/@anthropic-ai/claude-code/cli.js";
  if (!fs::exists(cli)) FAIL() << "Claude Code (tests/peers-claude) is not installed: run scripts/setup.sh";
  Relay relay;
  relay.server.on("POST", "/v1/messages", [&](const HttpRequest& r) {
    relay.record(r);
    return messages_reply(r, kAnswer);
  });
  process::Environment env = offline_environment(root);
  // An empty value means the variable is to be removed, not set to nothing. This pass comes before
  // the relay settings below so that it cannot overwrite or erase them.
  for (const auto& [name, value] : claude_offline_environment((root / "work").string())) {
    if (value.empty()) env.erase(name);
    else env[name] = value;
  }
  env["CLAUDE_CONFIG_DIR"] = h.claude.string();
  // Drops the final slash, so a URL ending in ":5000/" ends in ":5000"; the client adds
  // /v1/messages itself, and a double slash would miss the handler's path.
  env["ANTHROPIC_BASE_URL"] = relay.server.url("/").substr(0, relay.server.url("/").size() - 1);
  env["ANTHROPIC_AUTH_TOKEN"] = "sk-loopback";
  env["ANTHROPIC_MODEL"] = "claude-kovra-loopback";
  auto claude = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {cli.string()};
    all.insert(all.end(), args.begin(), args.end());
    // The CLI is a JavaScript file, so node is the program and the script's path its first
    // argument.
    return run("/usr/bin/node", all, env, root / "work");
  };
  process::CommandOutput ran = claude({"-p", std::string(kFirst)});
  ASSERT_TRUE(ran.success()) << ran.status_text() << "\n" << ran.out << "\n" << ran.err;
  ASSERT_NE(ran.out.find(kAnswer), std::string::npos) << ran.out;

  SessionLibrary lib = h.library();
  auto list = lib.list();
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  // Claude Code may also leave its warm-up side files ("Warmup") beside the
  // conversation, depending on how fast the line answers; the conversation
  // is the one row with the question as its title.
  std::vector<Session> ours = of_agent(*list, "claude");
  std::erase_if(ours, [](const Session& s) { return s.title == "Warmup"; });
  ASSERT_EQ(ours.size(), 1u) << to_json(*list).dump(2);
  const Session& row = ours[0];
  EXPECT_EQ(row.title, kFirst);
  EXPECT_EQ(row.project, (root / "work").string());
  auto read = lib.read(row.id, 0, 200);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  const std::string text = page_text(*read);
  EXPECT_NE(text.find("user: " + std::string(kFirst)), std::string::npos) << text;
  EXPECT_NE(text.find("assistant: " + std::string(kAnswer)), std::string::npos) << text;
  ASSERT_TRUE(read->resume_command.has_value());
  EXPECT_EQ(*read->resume_command, "claude --resume " + row.session_id);
  expect_pages_agree(lib, row.id, 1);
  auto md = lib.markdown(row.id);
  ASSERT_TRUE(md.ok()) << md.error().to_string();
  EXPECT_NE(md->find(std::string(kAnswer)), std::string::npos) << *md;

  // Claude Code resumes the conversation our session id names.
  const std::size_t before = relay.size();
  ran = claude({"-p", "--resume", row.session_id, std::string(kSecond)});
  ASSERT_TRUE(ran.success()) << ran.status_text() << "\n" << ran.out << "\n" << ran.err;
  EXPECT_TRUE(relay.asked_with(before, kFirst, kSecond));
  auto after = lib.list();
  ASSERT_TRUE(after.ok());
  // Unlike the Codex test, this does not require the old row to grow: any Claude session holding
  // both questions will do, whether the tool appended to the first one or continued in another.
  // Each row is read, so an unreadable side file fails the test too.
  bool grown = false;
  for (const Session& s : of_agent(*after, "claude")) {
    auto t = lib.read(s.id, 0, 200);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    const std::string all = page_text(*t);
    grown |= all.find(kFirst) != std::string::npos && all.find(kSecond) != std::string::npos;
  }
  EXPECT_TRUE(grown) << to_json(*after).dump(2);
}

TEST_F(RealToolSessions, GeminiCliSessionIsListedReadExportedAndKnownToGemini) {
  const fs::path cli = kPeers / "peers-gemini/node_modules/@google/gemini-cli/bundle/gemini.js";
  if (!fs::exists(cli)) FAIL() << "Gemini CLI (tests/peers-gemini) is not installed: run scripts/setup.sh";
  Relay relay;
  const std::string model = "gemini-kovra-loopback";
  // One handler serves all three methods and records each request, token counts included.
  // asked_with needs a single matching body, so the extra ones do no harm.
  auto answer = [&](const HttpRequest& r) {
    relay.record(r);
    // The answer is pasted into the JSON without escaping, so kAnswer must not contain quotes,
    // backslashes or line breaks.
    const std::string reply = R"({"candidates":[{"content":{"role":"model","parts":[{"text":")" +
                              std::string(kAnswer) +
                              R"("}]},"finishReason":"STOP","index":0}],)"
                              R"("usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":5,"totalTokenCount":10}})";
    HttpReply out;
    // Streaming is requested in the query string; the same JSON is then sent as one server-sent
    // event, ended by a blank line.
    if (r.query.find("alt=sse") != std::string::npos) {
      out.headers = {{"content-type", "text/event-stream"}};
      out.body = "data: " + reply + "\r\n\r\n";
    } else {
      out.headers = {{"content-type", "application/json"}};
      // A token count has its own reply shape, told apart by the end of the path.
      out.body = r.path.ends_with(":countTokens") ? R"({"totalTokens":5})" : reply;
    }
    return out;
  };
  // The method is part of the last path segment, as in
  // /v1beta/models/gemini-kovra-loopback:countTokens, so each one needs its own route. The model
  // name must match GEMINI_MODEL below.
  for (const char* method : {":streamGenerateContent", ":generateContent", ":countTokens"})
    relay.server.on("POST", "/v1beta/models/" + model + method, answer);
  // The tool's home is the parent of the ".gemini" folder the library reads.
  const fs::path gemini_home = root / "gemini-home";
  // Changed before h.library() is called, so that the library is set up with the folder the tool
  // writes to.
  h.gemini = gemini_home / ".gemini";
  // Selects key authentication in advance, with the key coming from GEMINI_API_KEY below, so that
  // the run does not depend on a sign-in.
  write_file(h.gemini / "settings.json",
             R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
             R"("privacy":{"usageStatisticsEnabled":false},"general":{"enableAutoUpdate":false}})");
  process::Environment env = offline_environment(root);
  env["GEMINI_CLI_HOME"] = gemini_home.string();
  env["GEMINI_CLI_TRUST_WORKSPACE"] = "true";
  env["GEMINI_API_KEY"] = "sk-loopback";
  // The trailing slash is removed here as well, because the client adds /v1beta and the rest of
  // the path.
  env["GOOGLE_GEMINI_BASE_URL"] = relay.server.url("/").substr(0, relay.server.url("/").size() - 1);
  env["GEMINI_MODEL"] = model;
  auto gemini = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {cli.string()};
    all.insert(all.end(), args.begin(), args.end());
    return run("/usr/bin/node", all, env, root / "work");
  };
  process::CommandOutput ran = gemini({"-p", std::string(kFirst)});
  ASSERT_TRUE(ran.success()) << ran.status_text() << "\n" << ran.out << "\n" << ran.err;
  ASSERT_NE(ran.out.find(kAnswer), std::string::npos) << ran.out;

  SessionLibrary lib = h.library();
  auto list = lib.list();
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  const std::vector<Session> ours = of_agent(*list, "gemini");
  ASSERT_EQ(ours.size(), 1u) << to_json(*list).dump(2);
  const Session& row = ours[0];
  EXPECT_EQ(row.title, kFirst);
  auto read = lib.read(row.id, 0, 200);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  const std::string text = page_text(*read);
  EXPECT_NE(text.find("user: " + std::string(kFirst)), std::string::npos) << text;
  // Looks for the answer without a role in front, so this line does not check which role the
  // message was given.
  EXPECT_NE(text.find(std::string(kAnswer)), std::string::npos) << text;
  EXPECT_EQ(read->total, row.message_count);
  expect_pages_agree(lib, row.id, 1);
  auto md = lib.markdown(row.id);
  ASSERT_TRUE(md.ok()) << md.error().to_string();
  EXPECT_NE(md->find(std::string(kAnswer)), std::string::npos) << *md;

  // Its own listing names the session we listed.
  process::CommandOutput listed = gemini({"--list-sessions"});
  ASSERT_TRUE(listed.success()) << listed.err;
  // Both streams are searched, so it does not matter which one the tool prints its listing to.
  EXPECT_NE((listed.out + listed.err).find(row.session_id), std::string::npos) << listed.out << listed.err;

  // And it resumes the conversation by our session id.
  ASSERT_TRUE(read->resume_command.has_value());
  EXPECT_EQ(*read->resume_command, "gemini --resume " + row.session_id);
  const std::size_t before = relay.size();
  ran = gemini({"--resume", row.session_id, "-p", std::string(kSecond)});
  ASSERT_TRUE(ran.success()) << ran.status_text() << "\n" << ran.out << "\n" << ran.err;
  EXPECT_TRUE(relay.asked_with(before, kFirst, kSecond));
  // Read again under the identifier from before the resume: the second question must appear in
  // that same session.
  auto grown = lib.read(row.id, 0, 200);
  ASSERT_TRUE(grown.ok()) << grown.error().to_string();
  EXPECT_NE(page_text(*grown).find(kSecond), std::string::npos) << page_text(*grown);
}

}  // namespace
}  // namespace kovra_test::sessions
