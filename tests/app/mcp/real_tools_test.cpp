// The real Codex and Claude Code CLIs (tests/peers-codex, tests/peers-claude)
// read what the library wrote: a server added by the tool's own `mcp add` is
// imported, disabled (the tool no longer lists it) and enabled again (listed
// as before). Claude Code's listing starts the server (npm
// server-everything, tests/peers-mcp) and connects to it, offline.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/library.h"
#include "app/mcp/mcp_support.h"
#include "support/oracles.h"
#include "support/peer_replies.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using kovra_app::mcp::Json;
using kovra_app::mcp::McpLibrary;
using kovra_test::file_or_none;
using kovra_test::McpHome;
using kovra_test::ProcessResult;
using kovra_test::put_file;
using kovra_test::run_process;

const std::string kSource = KOVRA_SOURCE_DIR;

// The path is relative to the source tree. A file that exists but may not be executed also counts
// as not installed.
std::optional<std::string> tool(const std::string& relative) {
  const std::string path = kSource + "/" + relative;
  if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

// The codex listing entry of one server, or null when it is not listed.
Json codex_listed(const std::string& cli, const std::string& name) {
  ProcessResult r = run_process({cli, "mcp", "list", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Anything the CLI prints before the first '[' is skipped, so a notice ahead of the JSON does
  // not break parsing.
  const std::size_t start = r.out.find('[');
  if (start == std::string::npos) return nullptr;
  // With exceptions turned off, broken JSON gives a discarded value. That is not an array, so the
  // next check turns it into null.
  const Json all = Json::parse(r.out.substr(start), nullptr, false);
  if (!all.is_array()) return nullptr;
  for (const Json& entry : all) {
    if (entry.value("name", "") == name) return entry;
  }
  return nullptr;
}

TEST(McpRealTools, CodexReadsWhatTheLibraryWrote) {
  const std::optional<std::string> cli = tool("tests/peers-codex/node_modules/.bin/codex");
  // A missing CLI fails the test instead of skipping it, and FAIL also returns, so the
  // dereferences of cli below are valid.
  if (!cli) FAIL() << "the Codex CLI (tests/peers-codex) is not installed: run scripts/setup.sh";
  McpHome home;
  // Hides a key set in the developer's own environment from the CLI runs below.
  kovra_test::EnvGuard no_key("OPENAI_API_KEY", std::nullopt);
  const std::string original = "# my settings\nmodel = \"o3\" # pinned\n\n[profiles.fast]\nmodel = \"mini\"\n";
  // The comments and the unrelated profile are there to show later that switching a server off
  // leaves them byte for byte as they were.
  put_file(home.codex_file(), original);
  ProcessResult added = run_process({*cli, "mcp", "add", "docs", "--env", "K=V", "--", "/usr/bin/node", "srv.js"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  const std::string with_entry = *file_or_none(home.codex_file());
  const Json listed = codex_listed(*cli, "docs");
  // codex_listed also returns null for output it cannot read. Proving here that the entry is found
  // gives the later is_null check its meaning.
  ASSERT_TRUE(listed.is_object());

  const McpLibrary lib = home.library();
  ASSERT_TRUE(lib.import("docs", "codex").ok());
  ASSERT_TRUE(lib.set_enabled("docs", "codex", false).ok());
  EXPECT_TRUE(codex_listed(*cli, "docs").is_null());
  // Outside the entry, nothing changed.
  const std::string without = *file_or_none(home.codex_file());
  // rfind with position 0 can match only at the start, so this says the file still begins with the
  // original text.
  EXPECT_EQ(without.rfind(original, 0), 0u) << without;
  // The expected data is the file with the entry, parsed and then stripped of "docs". This catches
  // changes after the original text, which the prefix check above does not cover.
  Json expected = *kovra_test::tomllib(with_entry);
  expected["mcp_servers"].erase("docs");
  EXPECT_EQ(kovra_app::mcp::canonical(*kovra_test::tomllib(without)), kovra_app::mcp::canonical(expected));

  ASSERT_TRUE(lib.set_enabled("docs", "codex", true).ok());
  // Compares the full listing entry, so the command, arguments and environment must all survive
  // the off and on round trip.
  EXPECT_EQ(codex_listed(*cli, "docs"), listed);
  ProcessResult got = run_process({*cli, "mcp", "get", "docs"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_NE(got.out.find("docs"), std::string::npos);

  // A copy that says enabled = false is switched on by enabling.
  put_file(home.codex_file(), original + "\n[mcp_servers.off]\ncommand = \"/usr/bin/node\"\nenabled = false\n");
  // The default is the opposite of the expected value, here and in the last check, so a listing
  // without "enabled" fails both instead of passing by accident.
  EXPECT_EQ(codex_listed(*cli, "off").value("enabled", true), false);
  ASSERT_TRUE(lib.import("off", "codex").ok());
  // Importing leaves the client's entry in place, so it is switched off first; enabling then
  // writes it anew from the copy.
  ASSERT_TRUE(lib.set_enabled("off", "codex", false).ok());
  ASSERT_TRUE(lib.set_enabled("off", "codex", true).ok());
  EXPECT_EQ(codex_listed(*cli, "off").value("enabled", false), true);
}

// The parameter says whether CLAUDE_CONFIG_DIR is set: false uses the file in the home folder,
// true one in a separate folder.
class ClaudeReads : public ::testing::TestWithParam<bool> {};

TEST_P(ClaudeReads, WhatTheLibraryWrote) {
  const std::optional<std::string> cli = tool("tests/peers-claude/node_modules/.bin/claude");
  const std::string server =
      kSource + "/tests/peers-mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!cli || !fs::exists(server)) FAIL() << "Claude Code (tests/peers-claude) or the MCP everything server (tests/peers-mcp) is not installed: run scripts/setup.sh";
  McpHome home;
  const bool config_dir = GetParam();
  // Created after home and so undone before it, which keeps the two guards on the same variable
  // properly nested. It must be in place before the CLI runs and before the library is asked for
  // its path.
  std::optional<kovra_test::EnvGuard> dir;
  if (config_dir) dir.emplace("CLAUDE_CONFIG_DIR", (home.root() / "claude-config").string());
  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  std::map<std::string, std::optional<std::string>> env;
  for (const auto& [k, v] : kovra_test::claude_offline_environment(work.string())) env[k] = v;
  // Run from the work folder: no project configuration of this checkout.
  auto claude = [&](std::vector<std::string> args) {
    // With sh -c, the first argument after the script becomes $0 and the rest become "$@". So $0
    // is the work folder, and "$@" is the CLI path followed by its arguments, which need no
    // quoting of their own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work.string(), *cli};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env);
  };
  ProcessResult added = claude({"mcp", "add", "-s", "user", "every", "--", "/usr/bin/node", server, "stdio"});
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  const McpLibrary lib = home.library();
  const fs::path file = *lib.source_path("claude");
  // The library must find the same file that the CLI has just written, in both variants.
  EXPECT_EQ(file, config_dir ? home.root() / "claude-config" / ".claude.json" : home.claude_file());
  ASSERT_TRUE(kovra_app::mcp::source_value(file, "claude", "every")->has_value());

  ASSERT_TRUE(lib.import("every", "claude").ok());
  ASSERT_TRUE(lib.set_enabled("every", "claude", false).ok());
  // Asking for a server the CLI does not know must end with a non-zero exit code, which is how its
  // absence is seen.
  ProcessResult off = claude({"mcp", "get", "every"});
  EXPECT_NE(off.exit_code, 0) << off.out;

  ASSERT_TRUE(lib.set_enabled("every", "claude", true).ok());
  ProcessResult on = claude({"mcp", "list"});
  EXPECT_EQ(on.exit_code, 0) << on.err;
  // The line must end in "Connected", so the restored entry is not merely listed: the server was
  // started from it and answered.
  EXPECT_NE(on.out.find("every: /usr/bin/node " + server + " stdio - ✓ Connected"), std::string::npos)
      << on.out;
}

INSTANTIATE_TEST_SUITE_P(ConfigDir, ClaudeReads, ::testing::Bool());

}  // namespace
