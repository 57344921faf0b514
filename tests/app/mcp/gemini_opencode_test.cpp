// The real Gemini CLI and OpenCode (tests/peers-gemini, from npm) list what
// the library wrote: a server imported from each tool's own file is gone
// from the tool's `mcp list` once disabled and back once enabled; a Gemini
// HTTP entry stays HTTP, and OpenCode's commented file keeps its comment.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/library.h"
#include "app/mcp/mcp_support.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using kovra_test::McpHome;
using kovra_test::put_file;

// The path starts from the source folder given at build time, so the tools are found whatever
// folder the tests are run from.
const fs::path kPeers = fs::path(KOVRA_SOURCE_DIR) / "tests/peers-gemini/node_modules";

// `mcp list` of a tool run in a work folder of the home, offline.
std::string list(const McpHome& home, const std::vector<std::string>& tool) {
  // env -C fails when its folder is missing, so the folder is made first. The tests call this
  // function twice per home, and create_directories accepts a folder that is already there.
  fs::create_directories(home.root() / "work");
  // env -C moves into the work folder, and timeout ends a tool that hangs after 180 seconds.
  std::vector<std::string> argv = {"/usr/bin/env", "-C", (home.root() / "work").string(), "/usr/bin/timeout",
                                   "180"};
  argv.insert(argv.end(), tool.begin(), tool.end());
  argv.insert(argv.end(), {"mcp", "list"});
  // The tool's data, cache and state folders lie under the test's home, next to nothing of the
  // real user's. NO_COLOR matters to the callers: they search for plain text that colour codes
  // could split.
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_DATA_HOME", (home.home() / ".local" / "share").string()},
      {"XDG_CACHE_HOME", (home.home() / ".cache").string()},
      {"XDG_STATE_HOME", (home.home() / ".local" / "state").string()},
      {"GEMINI_API_KEY", std::nullopt},
      {"GOOGLE_API_KEY", std::nullopt},
      {"GEMINI_CLI_TRUST_WORKSPACE", "true"},
      {"NO_PROXY", "127.0.0.1,localhost"},
      {"HTTP_PROXY", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},
      {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
      {"OPENCODE_DISABLE_SHARE", "1"},
      {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
      {"NO_COLOR", "1"}};
  const kovra_test::ProcessResult r = kovra_test::run_process(argv, env);
  // Both streams are joined because the callers search for text wherever the tool prints it. The
  // exit status is not looked at; on a failed check the tests print the joined text instead.
  return r.out + r.err;
}

TEST(McpPeerTools, GeminiListsWhatTheLibraryWrote) {
  // A tool that is not installed fails the test instead of skipping it.
  if (!fs::exists(kPeers / "@google/gemini-cli/bundle/gemini.js")) FAIL() << "Gemini CLI (tests/peers-gemini) is not installed: run scripts/setup.sh";
  McpHome home;
  put_file(home.gemini_file(), R"({"theme": "x", "mcpServers": {"docs": {"url": "http://127.0.0.1:9/mcp", "type": "http"}}})");
  const std::vector<std::string> gemini = {"/usr/bin/node", (kPeers / "@google/gemini-cli/bundle/gemini.js").string()};
  const kovra_app::mcp::McpLibrary lib = home.library();
  // The import has to come first, since set_enabled refuses a server that has no copy in the
  // store.
  ASSERT_TRUE(lib.import("docs", "gemini").ok());
  ASSERT_TRUE(lib.set_enabled("docs", "gemini", false).ok());
  EXPECT_EQ(list(home, gemini).find("docs:"), std::string::npos);
  ASSERT_TRUE(lib.set_enabled("docs", "gemini", true).ok());
  const std::string on = list(home, gemini);
  // The transport in brackets is the point: the library writes a Gemini HTTP server back as
  // httpUrl, and a bare url would be taken for sse. The line also proves that the tool prints the
  // name when the entry is there, which gives the check for its absence above its meaning.
  EXPECT_NE(on.find("docs: http://127.0.0.1:9/mcp (http)"), std::string::npos) << on;
}

TEST(McpPeerTools, OpenCodeListsWhatTheLibraryWroteInACommentedFile) {
  if (!fs::exists(kPeers / ".bin" / "opencode")) FAIL() << "OpenCode (tests/peers-gemini) is not installed: run scripts/setup.sh";
  McpHome home;
  const fs::path file = home.home() / ".config" / "opencode" / "opencode.jsonc";
  const std::string text =
      "{\n  // the user's own settings\n  \"theme\": \"x\",\n  \"mcp\": {\n    \"docs\": {\"type\": \"local\", "
      "\"command\": [\"/usr/bin/node\", \"srv.js\"]}\n  }\n}\n";
  put_file(file, text);
  const std::vector<std::string> opencode = {(kPeers / ".bin" / "opencode").string()};
  const kovra_app::mcp::McpLibrary lib = home.library();
  ASSERT_TRUE(lib.import("docs", "opencode").ok());
  ASSERT_TRUE(lib.set_enabled("docs", "opencode", false).ok());
  const std::string off = list(home, opencode);
  EXPECT_EQ(off.find("docs"), std::string::npos) << off;
  // The file is read while the server is off, so this covers the removal; the comment stands
  // outside the entry and has to stay.
  EXPECT_NE(kovra_test::read_file(file).find("// the user's own settings"), std::string::npos);
  ASSERT_TRUE(lib.set_enabled("docs", "opencode", true).ok());
  const std::string on = list(home, opencode);
  EXPECT_NE(on.find("docs"), std::string::npos) << on;
  // The command array is printed joined by a space. The test does not create srv.js, as the
  // listing has only to name the command.
  EXPECT_NE(on.find("/usr/bin/node srv.js"), std::string::npos) << on;
}

}  // namespace
