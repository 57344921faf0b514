/*
 * Runs McpLibrary over real files in a home that each test makes for itself. import copies a
 * client's entry into the library's store; set_enabled then takes the entry out of the client's
 * file or puts it back from that copy; list merges what the files and the store hold into one
 * catalog. A change touches both the client file and the store, with a journal in between, so the
 * tests check that the two agree after success, refusal and sudden death. The tests that kill a
 * process or break the lock do so in a forked child.
 */
#include "app/mcp/library.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/mcp_support.h"
#include "core/formats/jsonc.h"
#include "support/oracles.h"
#include "app/transactions/step_hook.h"
#include "app/tool_roots.h"

namespace {

namespace fs = std::filesystem;
using kovra_app::mcp::Catalog;
using kovra_app::mcp::Json;
using kovra_app::mcp::McpLibrary;
using kovra_app::mcp::Server;
using kovra_core::Result;
using kovra_test::file_or_none;
using kovra_test::McpHome;
using kovra_test::put_file;
using kovra_test::refused_with;

// The result points into the catalog's own vector, so the catalog must outlive it. That is why the
// tests keep a catalog in a local variable when they use the row in more than one statement. A
// missing server gives nullptr.
const Server* row(const Catalog& c, std::string_view id, std::string_view source) {
  for (const Server& s : c.servers) {
    if (s.id == id && s.source == source) return &s;
  }
  return nullptr;
}

// Import, disable, enable for every client over real-shaped files: the file
// loses and regains the entry, the copy stays, and (Codex, OpenCode) the rest
// of the file is untouched byte for byte.
TEST(McpLibraryFlow, ImportDisableEnableEveryClient) {
  McpHome home;
  // The server's env has a section of its own and a foreign table follows it, so disabling has to
  // take out two sections and stop before the third.
  const std::string codex = "# mine\nmodel = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n"
                            "args = [\"-y\", \"docs\"]\n\n[mcp_servers.docs.env]\nTOKEN = \"t\"\n"
                            "\n[profiles.a]\nmodel = \"b\" # same line\n";
  const std::string claude = R"({"numStartups": 3, "mcpServers": {"docs": {"type": "stdio", "command": "npx", "args": []}}, "tips": {}})";
  const std::string gemini = R"({"mcpServers":{"docs":{"url":"https://h/mcp","type":"http"}},"theme":"x"})";
  const std::string opencode = "{\n  // comment\n  \"mcp\": {\n    \"docs\": {\"type\": \"local\", "
                               "\"command\": [\"npx\", \"docs\"]}\n  },\n  \"theme\": \"x\"\n}\n";
  put_file(home.codex_file(), codex);
  put_file(home.claude_file(), claude);
  put_file(home.gemini_file(), gemini);
  put_file(home.opencode_file(), opencode);
  const McpLibrary lib = home.library();

  Result<Catalog> before = lib.list();
  ASSERT_TRUE(before.ok()) << before.error().to_string();
  // Nothing has been imported yet: servers found in the client files are listed without a copy in
  // the store.
  ASSERT_EQ(before->servers.size(), 4u);
  // Same name in four clients: next to each other, by client.
  EXPECT_EQ(before->servers[0].source, "claude");
  EXPECT_EQ(before->servers[1].source, "codex");
  EXPECT_EQ(before->servers[2].source, "gemini");
  EXPECT_EQ(before->servers[3].source, "opencode");
  EXPECT_EQ(row(*before, "docs", "gemini")->transport, "http");
  EXPECT_EQ(row(*before, "docs", "codex")->env_keys, std::vector<std::string>{"TOKEN"});

  // The clients are handled one after another in the same home, so the others still have a server
  // of the same name. A change that went by name alone would hit the wrong file.
  for (const char* client : {"codex", "claude", "gemini", "opencode"}) {
    SCOPED_TRACE(client);
    const fs::path file = *lib.source_path(client);
    ASSERT_TRUE(lib.import("docs", client).ok());
    EXPECT_TRUE(row(*lib.list(), "docs", client)->managed);

    ASSERT_TRUE(lib.set_enabled("docs", client, false).ok());
    Catalog off = *lib.list();
    const Server* r = row(off, "docs", client);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->managed);
    // The row now rests on the store's copy: it stays managed while the client's file has no such
    // entry.
    EXPECT_FALSE(r->configured);
    EXPECT_FALSE(kovra_app::mcp::source_value(file, client, "docs")->has_value());
    // The store's key is the client and the name joined by a colon, as in "codex:docs". The copy's
    // targets member records that the server is off for this client.
    EXPECT_FALSE(lib.load()->servers.at(std::string(client) + ":docs").targets.at(client));

    ASSERT_TRUE(lib.set_enabled("docs", client, true).ok());
    Catalog on = *lib.list();
    r = row(on, "docs", client);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->configured);
    // The catalog taken before the first import is the yardstick, so the conversion into the store
    // and back must not change transport or arguments.
    EXPECT_EQ(r->transport, row(*before, "docs", client)->transport);
    EXPECT_EQ(r->args, row(*before, "docs", client)->args);
    // A journal left behind would mean that the change was not completed.
    EXPECT_FALSE(fs::exists(home.journal()));
  }
  // Codex: the rest of the file is untouched; the entry is whole again.
  const std::string codex_after = *file_or_none(home.codex_file());
  // rfind with position 0 looks only at the start of the text, so this is a starts-with check.
  EXPECT_EQ(codex_after.rfind("# mine\nmodel = \"o3\"\n", 0), 0u) << codex_after;
  EXPECT_NE(codex_after.find("[profiles.a]\nmodel = \"b\" # same line\n"), std::string::npos);
  // The entry is compared by value here, key order aside; the byte for byte comparison has its own
  // test below.
  EXPECT_EQ(kovra_app::mcp::canonical(*kovra_test::tomllib(codex_after)),
            kovra_app::mcp::canonical(*kovra_test::tomllib(codex)));
  // OpenCode: disabling took out exactly the entry.
  ASSERT_TRUE(lib.set_enabled("docs", "opencode", false).ok());
  const std::string opencode_after = *file_or_none(home.opencode_file());
  EXPECT_EQ(opencode_after.rfind("{\n  // comment\n  \"mcp\": {", 0), 0u) << opencode_after;
  EXPECT_EQ(kovra_core::jsonc::JsoncDocument::parse(opencode_after)->value().dump(),
            R"({"mcp":{},"theme":"x"})");
  // Gemini stays an HTTP server across the round trip.
  EXPECT_EQ(Json::parse(*file_or_none(home.gemini_file()))["mcpServers"]["docs"].dump(),
            R"({"httpUrl":"https://h/mcp"})");
}

// Disable then enable gives each client's file back byte for byte and mode
// for mode: the user's comment above the server, the order of its keys and
// the rest of the layout. While disabled, the server's own lines are gone;
// an emptied servers table keeps a header.
TEST(McpLibraryFlow, DisableThenEnableGivesTheFileBackByteForByte) {
  // Only the first case spells out the text while disabled. There the comment above the server and
  // its nested tools table go too, while the comment above the profile stays, and an [mcp_servers]
  // header is left.
  struct Case {
    const char* client;
    std::string text;
    std::string disabled;  // the file while the server is off ("" : not checked)
  } cases[] = {
      {"codex",
       "model = \"o3\"\n\n# my MCP server\n[mcp_servers.fs]\ncommand = \"npx\"\nargs = [\"-y\", \"fs\"]\n"
       "env = { ROOT = \"/tmp\" }\n\n[mcp_servers.fs.tools]\nread = true\n\n# mine\n[profiles.a]\n"
       "model = \"b\" # same line\n",
       "model = \"o3\"\n\n[mcp_servers]\n# mine\n[profiles.a]\nmodel = \"b\" # same line\n"},
      {"codex", "# only server\n[mcp_servers.fs]\nargs = []\ncommand = \"x\"\n", ""},
      {"codex", "[mcp_servers]\nfs = { command = \"x\", args = [] }\nother = { command = \"y\" }\n", ""},
      {"opencode",
       "{\n  // mine\n  \"mcp\": {\n    \"other\": {\"type\": \"local\", \"command\": [\"y\"]},\n"
       "    \"fs\": {\"command\": [\"npx\", \"fs\"], \"type\": \"local\"}\n  },\n  \"theme\": \"x\"\n}\n",
       ""},
      // A plain JSON file in the form the library writes.
      {"claude",
       "{\n  \"numStartups\": 3,\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"y\"\n"
       "    },\n    \"fs\": {\n      \"type\": \"stdio\",\n      \"command\": \"npx\",\n"
       "      \"args\": []\n    }\n  },\n  \"tips\": {}\n}",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + std::string(": ") + c.text);
    // A new home for each case, as three of them use the same Codex file.
    McpHome home;
    const McpLibrary lib = home.library();
    const fs::path file = *lib.source_path(c.client);
    put_file(file, c.text);
    // The mode is set outright, so the check below does not depend on the umask. It would fail if
    // the file were replaced by a new one with default permissions.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    ASSERT_TRUE(lib.import("fs", c.client).ok());
    ASSERT_TRUE(lib.set_enabled("fs", c.client, false).ok());
    const std::string off = *file_or_none(file);
    EXPECT_FALSE(kovra_app::mcp::source_value(file, c.client, "fs")->has_value()) << off;
    if (!c.disabled.empty()) EXPECT_EQ(off, c.disabled);
    // This matters for the first case, the only one with this comment; for the others it holds
    // from the start.
    EXPECT_EQ(off.find("# my MCP server"), std::string::npos) << off;
    ASSERT_TRUE(lib.set_enabled("fs", c.client, true).ok());
    // Conversion from the stored copy could not give this back: inline tables, key order and
    // comments are not part of a description.
    EXPECT_EQ(*file_or_none(file), c.text);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // Edited while off, the file is still changed by its editor, not put back.
    ASSERT_TRUE(lib.set_enabled("fs", c.client, false).ok());
    // The added line is a comment in TOML, so it alters the file without altering its values. The
    // other clients' files are left as they are, and for them this is a second plain round of
    // disable and enable.
    const std::string edited = *file_or_none(file) + (std::string_view(c.client) == "codex" ? "# later\n" : "");
    if (std::string_view(c.client) == "codex") put_file(file, edited);
    ASSERT_TRUE(lib.set_enabled("fs", c.client, true).ok());
    EXPECT_TRUE(kovra_app::mcp::source_value(file, c.client, "fs")->has_value());
    if (std::string_view(c.client) == "codex") {
      // Putting the earlier text back would lose this line, so its presence shows that the entry
      // was added to the file as it stood.
      EXPECT_NE(file_or_none(file)->find("# later\n"), std::string::npos);
    }
  }
}

TEST(McpLibraryFlow, EnablingSwitchesTheCopyOn) {
  McpHome home;
  // Two clients switch a server with opposite members: enabled set to false for Codex, disabled
  // set to true for Gemini. The Claude entry has neither and serves as the control.
  put_file(home.codex_file(), "[mcp_servers.s]\ncommand = \"x\"\nenabled = false\n");
  put_file(home.gemini_file(), R"({"mcpServers":{"g":{"command":"x","disabled":true}}})");
  put_file(home.claude_file(), R"({"mcpServers":{"c":{"command":"x"}}})");
  const McpLibrary lib = home.library();
  ASSERT_TRUE(lib.import("s", "codex").ok());
  ASSERT_TRUE(lib.import("g", "gemini").ok());
  ASSERT_TRUE(lib.import("c", "claude").ok());
  // The entry is in the file, but its own enabled member is false, so it does not count as
  // configured.
  EXPECT_FALSE(row(*lib.list(), "s", "codex")->configured);
  // Kept for the comparison at the end: enabling has nothing to switch in this copy, so its
  // revision must not move.
  const std::string claude_revision = lib.load()->servers.at("claude:c").revision;

  const std::pair<const char*, const char*> copies[] = {{"s", "codex"}, {"g", "gemini"}, {"c", "claude"}};
  for (const auto& [id, client] : copies) {
    ASSERT_TRUE(lib.set_enabled(id, client, false).ok());
    // Putting the copy back unchanged would restore an entry that is still switched off, and the
    // next check would fail.
    ASSERT_TRUE(lib.set_enabled(id, client, true).ok()) << client;
    EXPECT_TRUE(row(*lib.list(), id, client)->configured) << client;
  }
  const auto store = *lib.load();
  EXPECT_EQ(store.servers.at("codex:s").spec.at("enabled"), true);
  // The description changed when enabled became true, so the revision stored beside it has to be
  // the one computed from the new description.
  EXPECT_EQ(store.servers.at("codex:s").revision, kovra_app::mcp::revision(store.servers.at("codex:s").spec));
  EXPECT_EQ(store.servers.at("gemini:g").spec.at("disabled"), false);
  EXPECT_EQ(store.servers.at("claude:c").revision, claude_revision);
  // The client's file must carry the switch as well, not just the store.
  EXPECT_EQ(kovra_test::tomllib(*file_or_none(home.codex_file())).value()["mcp_servers"]["s"]["enabled"], true);
}

TEST(McpLibraryFlow, RefusalsLeaveFilesAlone) {
  McpHome home;
  put_file(home.claude_file(), R"({"mcpServers":{"c":{"command":"x"}}})");
  const McpLibrary lib = home.library();
  // Client names are matched with case, so "Claude" is not a client.
  EXPECT_TRUE(refused_with(lib.import("c", "Claude"), kovra_app::mcp::kUnsupportedClientMessage));
  EXPECT_TRUE(refused_with(lib.import("zz", "claude"), kovra_app::mcp::kNotFoundMessage));
  // The server exists, but in Claude's file; the search stays within the client named.
  EXPECT_TRUE(refused_with(lib.import("c", "codex"), kovra_app::mcp::kNotFoundMessage));
  // Without an import there is no copy to restore from, so disabling is refused before the entry
  // could be lost.
  EXPECT_TRUE(refused_with(lib.set_enabled("c", "claude", false), kovra_app::mcp::kImportFirstMessage));
  ASSERT_TRUE(lib.import("c", "claude").ok());
  // Edited in the tool: refused both ways until imported again.
  put_file(home.claude_file(), R"({"mcpServers":{"c":{"command":"y"}}})");
  // The copy still says x while the file says y. Disabling would drop the user's edit and enabling
  // would overwrite it, so both are refused; the import after the loop takes y over as the new
  // copy.
  for (bool enabled : {true, false}) {
    EXPECT_TRUE(refused_with(lib.set_enabled("c", "claude", enabled),
                             "claude 中的 MCP 服务器 c 已被外部修改，请重新导入后再操作。"));
  }
  ASSERT_TRUE(lib.import("c", "claude").ok());
  EXPECT_TRUE(lib.set_enabled("c", "claude", false).ok());
  // A symlinked store stops the commit before the client file is written.
  ASSERT_TRUE(lib.set_enabled("c", "claude", true).ok());
  const std::string client_text = *file_or_none(home.claude_file());
  // The store's content can still be read through the link, so the refusal is about the link
  // itself and not about missing data.
  fs::rename(home.store(), home.root() / "real.json");
  fs::create_symlink(home.root() / "real.json", home.store());
  EXPECT_TRUE(refused_with(lib.set_enabled("c", "claude", false), kovra_app::mcp::kSymlinkMessage));
  EXPECT_EQ(*file_or_none(home.claude_file()), client_text);
}

TEST(McpLibraryFlow, ListingWarnsAndGoesOn) {
  McpHome home;
  // Three sources of trouble are set up: a Codex file that does not parse, two bad Gemini entries,
  // and store records of which just one can be listed.
  put_file(home.codex_file(), "a = \n");
  put_file(home.gemini_file(), R"({"mcpServers":{"both":{"url":"a","httpUrl":"b"},"bad":{"args":null}}})");
  // The first record belongs to an entry that the Gemini file makes ambiguous, the second names an
  // unknown client, and the third is sound but has no client file behind it.
  put_file(home.store(), R"({"servers":{"gemini:both":{"id":"both","source":"gemini","spec":{},"targets":{},"revision":"r"},)"
                         R"("other:x":{"id":"x","source":"other","spec":{},"targets":{},"revision":"r"},)"
                         R"("claude:gone":{"id":"gone","source":"claude","spec":{"command":"c","enabled":true},"targets":{},"revision":"r"}}})");
  Result<Catalog> c = home.library().list();
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  // Each bad entry gives one warning and the listing goes on. The unknown client's record is
  // passed over without a warning, and the record for both does not come up as a row of its own.
  EXPECT_EQ(c->warnings, (std::vector<std::string>{
                             "codex：Codex 配置解析失败，请检查 TOML 格式。",
                             "MCP 服务器 bad 的 args 必须是字符串数组。",
                             "Gemini MCP 同时包含 url/httpUrl，请先确认传输方式。"}));
  ASSERT_EQ(c->servers.size(), 1u);
  EXPECT_EQ(c->servers[0].id, "gone");
  EXPECT_FALSE(c->servers[0].configured);
  // The record holds "r" as its revision, yet the row shows the one computed from the description.
  EXPECT_EQ(c->servers[0].revision, kovra_app::mcp::revision(Json::parse(R"({"command":"c","enabled":true})")));
}

// A relative tool folder is that client's warning, and refused for changes.
TEST(McpLibraryFlow, RelativeToolRootsAreRefused) {
  McpHome home;
  kovra_test::EnvGuard codex("CODEX_HOME", "rel/codex");
  kovra_test::EnvGuard gemini("GEMINI_CLI_HOME", "rel");
  // The listing as a whole succeeds, because a bad folder concerns just the client it belongs to.
  Result<Catalog> c = home.library().list();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->warnings, (std::vector<std::string>{
                             "codex：" + std::string(kovra_app::tool_roots::kCodexHomeRelativeMessage),
                             "gemini：" + std::string(kovra_app::tool_roots::kGeminiCliHomeRelativeMessage)}));
  // What is a warning in the listing is an error here, with the same text but without the client's
  // name in front.
  EXPECT_TRUE(refused_with(home.library().import("x", "codex"), kovra_app::tool_roots::kCodexHomeRelativeMessage));
}

// With CLAUDE_CONFIG_DIR set, Claude Code reads .claude.json inside it.
TEST(McpLibraryFlow, ClaudeFileFollowsConfigDir) {
  McpHome home;
  kovra_test::EnvGuard dir("CLAUDE_CONFIG_DIR", (home.root() / "cc").string());
  EXPECT_EQ(*home.library().source_path("claude"), home.root() / "cc" / ".claude.json");
  // Set but empty is not treated as unset: the path is refused and does not fall back to the
  // default place.
  kovra_test::EnvGuard empty("CLAUDE_CONFIG_DIR", "");
  EXPECT_TRUE(refused_with(home.library().source_path("claude"),
                           kovra_app::tool_roots::kClaudeConfigDirEmptyMessage));
}

TEST(McpLibraryFlow, ClientTextLimitCountsBytes) {
  McpHome home;
  put_file(home.claude_file(), R"({"mcpServers":{"c":{"command":"x"}}})");
  McpLibrary lib = home.library();
  ASSERT_TRUE(lib.import("c", "claude").ok());
  ASSERT_TRUE(lib.set_enabled("c", "claude", false).ok());
  // A limit of 64 KiB stands for the 8 MiB one, which counts the same way.
  const std::size_t limit = 64u * 1024;
  // The setter changes the library object, which is why lib is not const in this test.
  lib.set_client_limit(limit);
  // Pad the file so that the written text is exactly the limit, then one more.
  for (std::size_t extra : {0u, 1u}) {
    // This is the text that enabling writes when pad is empty, 76 bytes long. A pad of 65536 - 76
    // = 65460 letters therefore gives exactly 65536 bytes, and one letter more gives 65537.
    const std::string entry = "{\n  \"pad\": \"\",\n  \"mcpServers\": {\n    \"c\": {\n      \"command\": \"x\"\n    }\n  }\n}";
    const std::size_t pad = limit - entry.size() + extra;
    // The file is put down in compact form without the server. Even with the longer pad it has
    // 65461 + 10 = 65471 bytes, below the limit, so it is the text to be written that goes over.
    put_file(home.claude_file(), "{\"pad\":\"" + std::string(pad, 'a') + "\"}");
    Result<void> r = lib.set_enabled("c", "claude", true);
    if (extra == 0) {
      // The limit itself is still allowed.
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(fs::file_size(home.claude_file()), limit);
      // The server has to be off again, so that the second round also starts from a disabled copy.
      ASSERT_TRUE(lib.set_enabled("c", "claude", false).ok());
    } else {
      EXPECT_TRUE(refused_with(r, kovra_app::mcp::kClientTooLargeMessage));
    }
  }
}

// The process stops dead after each write of set_enabled; the next listing
// leaves client file and store both as before or both as after.
TEST(McpLibraryFlow, CrashAtEveryStepRecovers) {
  for (bool enabled : {false, true}) {
    // The number counts calls of the step hook. Should a change make fewer calls than crash_at,
    // the child finishes it and leaves with 0, and the checks below still hold, as both files are
    // then new.
    for (int crash_at = 1; crash_at <= 4; ++crash_at) {
      SCOPED_TRACE(std::to_string(crash_at) + (enabled ? " enable" : " disable"));
      McpHome home;
      put_file(home.codex_file(), "model = \"m\"\n[mcp_servers.s]\ncommand = \"x\"\n");
      const McpLibrary lib = home.library();
      ASSERT_TRUE(lib.import("s", "codex").ok());
      // Enabling needs a server that is off, so the state before the crash is prepared here, ahead
      // of the two snapshots.
      if (enabled) {
        ASSERT_TRUE(lib.set_enabled("s", "codex", false).ok());
      }
      const std::string client_before = *file_or_none(home.codex_file());
      const std::string store_before = *file_or_none(home.store());
      // The child shares the files but not the memory, so its hook and its death do not touch the
      // test process.
      const pid_t pid = ::fork();
      if (pid == 0) {
        int seen = 0;
        kovra_app::step_hook::Scoped hook([&](std::string_view) {
          // _exit runs no destructors and no exit handlers, so nothing gets the chance to tidy up,
          // as in a real crash.
          if (++seen == crash_at) ::_exit(42);
        });
        (void)lib.set_enabled("s", "codex", enabled);
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      // The child must have ended by itself and not by a signal. Its status is not compared, since
      // both 42 and 0 are possible.
      ASSERT_TRUE(WIFEXITED(status));
      // Listing is what performs the recovery, so it has to run before the files are compared with
      // the snapshots.
      Result<Catalog> c = lib.list();
      ASSERT_TRUE(c.ok()) << c.error().to_string();
      EXPECT_FALSE(fs::exists(home.journal()));
      const bool client_old = *file_or_none(home.codex_file()) == client_before;
      const bool store_old = *file_or_none(home.store()) == store_before;
      // Either both files are as before or both have changed; one of each would be a half-done
      // change.
      EXPECT_EQ(client_old, store_old);
      // If the file is the old one, the server is in the state opposite to the one asked for. A
      // disable that was undone has enabled false and client_old true, so configured must be true.
      EXPECT_EQ(row(*c, "s", "codex")->configured, client_old ? !enabled : enabled);
    }
  }
}

TEST(McpLibraryLock, BrokenLockRefusesEveryOperation) {
  McpHome home;
  // The broken lock stays within the child. In the test process itself it would make every later
  // library test fail.
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      // The exception leaves the scope while the guard is held, and that is what breaks the lock;
      // a guard given back in the normal way would not.
      auto guard = kovra_app::mcp::LOCK.acquire();
      throw 1;
    } catch (int) {
    }
    const McpLibrary lib = home.library();
    // A failed check in the child would not reach the test process, so the outcome is gathered in
    // one value and handed over as the exit status, 0 for all refused. The message is compared for
    // set_enabled; for the others a refusal is enough.
    const bool all_refused = !lib.list().ok() && !lib.import("a", "codex").ok() &&
                             lib.set_enabled("a", "codex", true).error().message() ==
                                 kovra_app::mcp::kLockUnavailableMessage &&
                             !lib.remove("a", "codex").ok();
    ::_exit(all_refused ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // An early end by a signal is caught by the line above, since the exit status means something
  // only after a normal exit.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
