// The real OpenCode (npm opencode-ai, from tests/peers-gemini) writes a session
// into its own SQLite database through a loopback OpenAI-compatible relay;
// our list, read and export agree with its own "session list" and "export",
// and after our delete its "session list" still works and the database
// passes SQLite's integrity check.
#include <gtest/gtest.h>

#include <cstdio>

#include "agents/process.h"
#include "app/sessions/opencode.h"
#include "app/sessions/sessions_test_support.h"
#include "support/http_server.h"

namespace kovra_test::sessions {
namespace {

namespace fs = std::filesystem;
namespace process = kovra_agents::process;
using namespace kovra_app::sessions;

// Rooted at the source directory given at build time, so the tool is found whatever folder the
// tests are started from.
const fs::path kPeers = fs::path(KOVRA_SOURCE_DIR) / "tests/peers-gemini/node_modules";
constexpr std::string_view kAnswer = "Hello from the loopback relay";

// Works on a copy of this process's variables, so PATH and the like still reach the tool, then
// drops what could send it to a proxy, another key, database or config, and moves its home and XDG
// folders under `root`.
process::Environment tool_environment(const fs::path& root) {
  process::Environment env = process::process_environment();
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "OPENAI_API_KEY",
                           "OPENCODE_DB", "OPENCODE_CONFIG"})
    env.erase(name);
  env["HOME"] = (root / "home").string();
  env["XDG_CONFIG_HOME"] = (root / "home" / ".config").string();
  // Decides where OpenCode puts its database; the `db` path in the test below is built from this
  // same folder, so the two must change together.
  env["XDG_DATA_HOME"] = (root / "home" / ".local" / "share").string();
  env["XDG_CACHE_HOME"] = (root / "home" / ".cache").string();
  env["XDG_STATE_HOME"] = (root / "home" / ".local" / "state").string();
  env["NO_PROXY"] = "127.0.0.1,localhost";
  env["OPENCODE_DISABLE_AUTOUPDATE"] = "1";
  env["OPENCODE_DISABLE_SHARE"] = "1";
  env["OPENCODE_DISABLE_MODELS_FETCH"] = "1";
  return env;
}

// EXPECT is used because ASSERT cannot return from a function with a result. A command that could
// not be run or timed out is recorded as a failure here and yields an empty output; the exit
// status is left to the caller to check.
process::CommandOutput run(const process::Command& command) {
  auto out = process::run_command_timeout(command, std::chrono::seconds(150));
  EXPECT_TRUE(out.ok()) << out.error().to_string();
  return out.ok() ? *out : process::CommandOutput{};
}

TEST(RealOpenCode, SessionIsListedReadExportedAndDeletedFromItsDatabase) {
  if (!fs::exists(kPeers / ".bin" / "opencode")) FAIL() << "OpenCode (tests/peers-gemini) is not installed: run scripts/setup.sh";
  Homes h;
  const fs::path root = h.base;
  fs::create_directories(root / "work");
  HttpServer relay;
  const std::string model = "gpt-kovra-loopback";
  relay.on("POST", "/v1/chat/completions", [&](const HttpRequest& r) {
    // With exceptions off, a body that is not JSON gives a discarded value; is_object() is then
    // false and the plain reply below is sent.
    const OJson body = OJson::parse(r.body, nullptr, false);
    HttpReply out;
    if (body.is_object() && body.value("stream", false)) {
      out.headers = {{"content-type", "text/event-stream"}};
      // Three server-sent events, each ended by a blank line: the whole answer in one delta, then
      // an empty delta with the finish reason and usage, then the [DONE] mark. The extra braces
      // around the choice make "choices" an array holding one object.
      out.body = "data: " +
                 OJson{{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", model},
                       {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", kAnswer}}}, {"finish_reason", nullptr}}}}}
                     .dump() +
                 "\n\ndata: " +
                 OJson{{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", model},
                       {"choices", {{{"index", 0}, {"delta", OJson::object()}, {"finish_reason", "stop"}}}},
                       {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 5}, {"total_tokens", 10}}}}
                     .dump() +
                 "\n\ndata: [DONE]\n\n";
    } else {
      out.headers = {{"content-type", "application/json"}};
      out.body = OJson{{"id", "c1"}, {"object", "chat.completion"}, {"created", 1}, {"model", model},
                       {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", kAnswer}}}, {"finish_reason", "stop"}}}},
                       {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 5}, {"total_tokens", 10}}}}
                     .dump();
    }
    return out;
  });
  // "loop/" plus the model must match both the provider's key and an entry in its "models", or the
  // run would not reach the relay. The base URL stops at /v1 because the client adds
  // /chat/completions, the path handled above.
  const OJson config{{"$schema", "https://opencode.ai/config.json"},
                     {"autoupdate", false},
                     {"share", "disabled"},
                     {"model", "loop/" + model},
                     {"provider",
                      {{"loop",
                        {{"npm", "@ai-sdk/openai-compatible"},
                         {"name", "Loopback"},
                         {"options", {{"baseURL", relay.url("/v1")}, {"apiKey", "sk-loopback"}}},
                         {"models", {{model, {{"name", model}}}}}}}}}};
  write_file(root / "home" / ".config" / "opencode" / "opencode.json", config.dump(2));

  const process::Environment env = tool_environment(root);
  process::CommandOutput ran = run({(kPeers / ".bin" / "opencode").string(), {"run", "Say hello."}, env, root / "work"});
  ASSERT_TRUE(ran.success()) << ran.status_text() << "\n" << ran.out << "\n" << ran.err;
  // The answer text exists only in the relay, so finding it in the output shows that the request
  // went there and came back.
  ASSERT_NE(ran.out.find(kAnswer), std::string::npos) << ran.out;

  const fs::path db = root / "home" / ".local" / "share" / "opencode" / "opencode.db";
  ASSERT_TRUE(fs::exists(db));
  process::CommandOutput listed =
      run({(kPeers / ".bin" / "opencode").string(), {"session", "list", "--format", "json"}, env, root / "work"});
  ASSERT_TRUE(listed.success()) << listed.err;
  const std::string their_list = listed.out + listed.err;

  SessionLibrary lib = h.library();
  // Both paths are set by hand so that the library opens the database this run wrote, with
  // "storage" as its sibling folder.
  lib.opencode_db = db;
  lib.opencode_storage = db.parent_path() / "storage";
  auto ours = lib.list();
  ASSERT_TRUE(ours.ok()) << ours.error().to_string();
  ASSERT_EQ(ours->sessions.size(), 1u) << to_json(*ours).dump();
  // A reference into `ours`, still used after the delete; the later lib.list() returns a separate
  // result and leaves this one intact.
  const Session& row = ours->sessions[0];
  const std::string sid = row.session_id;
  // Its own listing (when it prints one without a terminal) names the same session.
  if (!their_list.empty()) {
    EXPECT_NE(their_list.find(sid), std::string::npos) << their_list;
  }
  EXPECT_EQ(row.storage, "database");

  auto read = lib.read(row.id, 0, 100);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_TRUE(read->warnings.empty()) << to_json(*read).dump();
  EXPECT_EQ(read->resume_command, "opencode -s " + sid);
  std::string all_text;
  for (const Message& m : read->messages)
    for (const Block& b : m.blocks) all_text += b.text + "\n";
  EXPECT_NE(all_text.find("Say hello."), std::string::npos) << to_json(*read).dump(2);
  EXPECT_NE(all_text.find(kAnswer), std::string::npos);

  process::CommandOutput exported = run({(kPeers / ".bin" / "opencode").string(), {"export", sid}, env, root / "work"});
  ASSERT_TRUE(exported.success()) << exported.err;
  // Text printed before the JSON is cut off: for "note {}" the brace is at 5 and "{}" is parsed.
  // Without a brace the whole output is parsed, and the is_object() check reports it.
  const std::size_t brace = exported.out.find('{');
  const OJson their_export = OJson::parse(exported.out.substr(brace == std::string::npos ? 0 : brace), nullptr, false);
  ASSERT_TRUE(their_export.is_object()) << exported.out;
  // Messages without parts are left out of the count, because our total is expected to cover just
  // those that have some.
  std::size_t their_messages = 0;
  for (const OJson& m : their_export.value("messages", OJson::array()))
    if (!m.value("parts", OJson::array()).empty()) ++their_messages;
  EXPECT_EQ(read->total, their_messages);
  auto md = lib.markdown(row.id);
  ASSERT_TRUE(md.ok()) << md.error().to_string();
  EXPECT_NE(md->find(std::string(kAnswer)), std::string::npos);

  // A revision other than the one read must be refused and leave the session in place; the second
  // delete, with the real revision, depends on that.
  auto stale = lib.delete_with_revision(row.id, std::string(64, '0'));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "OpenCode 会话已变化或读取不完整，请重新读取后再确认删除。");
  // OpenCode's export and our markdown both ran since this revision was read, so success here also
  // means neither of them changed it.
  ASSERT_TRUE(lib.delete_with_revision(row.id, read->revision).ok());
  EXPECT_TRUE(lib.list()->sessions.empty());
  process::CommandOutput after =
      run({(kPeers / ".bin" / "opencode").string(), {"session", "list", "--format", "json"}, env, root / "work"});
  EXPECT_TRUE(after.success()) << after.err;
  EXPECT_EQ(after.out.find(sid), std::string::npos) << after.out;
  // integrity_check prints a single "ok" row for a sound database and a list of problems
  // otherwise, hence the exact comparison, newline included.
  process::CommandOutput check = run({"/usr/bin/sqlite3", {db.string(), "PRAGMA integrity_check"}, std::nullopt, root});
  EXPECT_EQ(check.out, "ok\n");
}

}  // namespace
}  // namespace kovra_test::sessions
