// The real tools read the prompts the library writes. The Codex CLI (npm
// @openai/codex in tests/peers-codex): enabled, the prompt's text is in the
// request Codex sends to a loopback relay; disabled, the user's own
// AGENTS.md is back byte for byte and the prompt's text is gone.
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/mcp_support.h"
#include "app/prompts/library.h"
#include "support/http_server.h"
#include "support/peer_replies.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;

// One relay serves both runs of the CLI. Each run is judged by two markers, the library's text and
// the user's text, and exactly one of them may show up in what was sent.
TEST(PromptsWithCodexCli, EnabledPromptReachesTheRequestAndDisablingRestoresTheFile) {
  const fs::path cli = fs::path(KOVRA_SOURCE_DIR) / "tests" / "peers-codex" / "node_modules" / ".bin" / "codex";
  ASSERT_TRUE(fs::exists(cli)) << "the Codex CLI is not installed: run scripts/setup.sh";
  kovra_test::McpHome home;
  kovra_test::HttpServer relay;
  std::mutex mu;
  std::vector<std::string> bodies;
  relay.on("POST", "/v1/responses", [&](const HttpRequest& r) {
    // The handler and ask() both use bodies, so each takes mu before touching it.
    std::lock_guard lock(mu);
    bodies.push_back(r.body);
    return kovra_test::responses_stream("PONG");
  });
  const fs::path codex_home = home.home() / ".codex";
  // This makes the relay the CLI's model provider. env_key names the variable that ask() has to
  // pass, so LOOP_KEY must be spelled the same in both places.
  kovra_test::put_file(codex_home / "config.toml",
                       "model = \"gpt-relay-test\"\nmodel_provider = \"loop\"\n\n[model_providers.loop]\n"
                       "name = \"loop\"\nbase_url = \"" + relay.url("/v1") + "\"\nwire_api = \"responses\"\n"
                       "env_key = \"LOOP_KEY\"\n");
  // The CRLF ending is deliberate: a restore that normalised line ends would keep the words but
  // fail the byte comparison further down.
  const std::string mine = "USER-OWN-INSTRUCTIONS-7731\r\n";
  kovra_test::put_file(codex_home / "AGENTS.md", mine);

  const kovra_app::prompts::PromptLibrary lib = kovra_app::prompts::PromptLibrary::standard();
  const auto saved = lib.save_prompt({std::nullopt, "relay", "codex", "relay", "", "LIBRARY-PROMPT-5519\n"});
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  ASSERT_TRUE(lib.set_enabled("codex", "relay", true).ok());

  // Runs the CLI once and returns all request bodies of that run joined, so a marker is found
  // whichever request carries it. Clearing bodies keeps the first run's text out of the second
  // run's search.
  const auto ask = [&]() -> std::string {
    const kovra_test::ProcessResult run = kovra_test::run_codex_exec(
        cli.string(), codex_home.string(), home.home().string(), {{"LOOP_KEY", "k-loop"}});
    // EXPECT, because an ASSERT macro returns void and would not compile in a lambda that returns
    // a string.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::lock_guard lock(mu);
    std::string all;
    for (const std::string& b : bodies) all += b;
    bodies.clear();
    return all;
  };
  const std::string enabled = ask();
  EXPECT_NE(enabled.find("LIBRARY-PROMPT-5519"), std::string::npos);
  // The prompt takes the place of the user's file and is not added to it, so the user's marker
  // must be missing from every request.
  EXPECT_EQ(enabled.find("USER-OWN-INSTRUCTIONS-7731"), std::string::npos);

  ASSERT_TRUE(lib.set_enabled("codex", "relay", false).ok());
  // The file is compared before the CLI starts again, so the result shows what set_enabled left on
  // disk.
  EXPECT_EQ(kovra_test::file_or_none(codex_home / "AGENTS.md"), mine);
  const std::string disabled = ask();
  // If no request arrived, this search in an empty string would pass too; the next check, which
  // needs a hit, catches that.
  EXPECT_EQ(disabled.find("LIBRARY-PROMPT-5519"), std::string::npos);
  EXPECT_NE(disabled.find("USER-OWN-INSTRUCTIONS-7731"), std::string::npos);
}

// The same for Claude Code (npm @anthropic-ai/claude-code in
// tests/peers-claude) and the CLAUDE.md of its configuration folder.
TEST(PromptsWithClaudeCli, EnabledPromptReachesTheRequestAndDisablingRestoresTheFile) {
  const fs::path cli =
      fs::path(KOVRA_SOURCE_DIR) / "tests/peers-claude/node_modules/@anthropic-ai/claude-code/cli.js";
  ASSERT_TRUE(fs::exists(cli)) << "the Claude Code CLI is not installed: run scripts/setup.sh";
  kovra_test::McpHome home;
  const fs::path claude_dir = home.home() / ".claude";
  // Set in the test process before standard() is called. The CLI gets the same folder separately,
  // through the map built in ask().
  kovra_test::EnvGuard config_dir("CLAUDE_CONFIG_DIR", claude_dir.string());
  fs::create_directories(home.root() / "work");
  kovra_test::HttpServer relay;
  std::mutex mu;
  std::vector<std::string> bodies;
  // The inner block ends the lock before the reply is built, so mu is held only for the push.
  relay.on("POST", "/v1/messages", [&](const HttpRequest& r) {
    {
      std::lock_guard lock(mu);
      bodies.push_back(r.body);
    }
    return kovra_test::messages_reply(r, "PONG");
  });
  const std::string mine = "USER-OWN-CLAUDE-NOTES-4410\n";
  kovra_test::put_file(claude_dir / "CLAUDE.md", mine);
  const kovra_app::prompts::PromptLibrary lib = kovra_app::prompts::PromptLibrary::standard();
  ASSERT_TRUE(lib.save_prompt({std::nullopt, "relay", "claude", "relay", "", "LIBRARY-CLAUDE-PROMPT-8830\n"}).ok());
  ASSERT_TRUE(lib.set_enabled("claude", "relay", true).ok());

  const auto ask = [&]() -> std::string {
    // An empty value becomes nullopt and not an empty string. The assignments after the loop come
    // last so that they win over entries of the same name.
    std::map<std::string, std::optional<std::string>> env;
    for (const auto& [name, value] : kovra_test::claude_offline_environment((home.root() / "work").string())) {
      env[name] = value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
    env["HOME"] = home.home().string();
    env["CLAUDE_CONFIG_DIR"] = claude_dir.string();
    env["ANTHROPIC_BASE_URL"] = relay.url("");
    env["ANTHROPIC_API_KEY"] = "sk-loopback-claude";
    // timeout stops a CLI that hangs for 180 seconds and then exits with 124, which the exit code
    // check reports as a failure.
    const kovra_test::ProcessResult run = kovra_test::run_process(
        {"/usr/bin/timeout", "180", "/usr/bin/node", cli.string(), "-p", "Say hello."}, env);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    std::lock_guard lock(mu);
    std::string all;
    for (const std::string& b : bodies) all += b;
    bodies.clear();
    return all;
  };
  const std::string enabled = ask();
  EXPECT_NE(enabled.find("LIBRARY-CLAUDE-PROMPT-8830"), std::string::npos);
  EXPECT_EQ(enabled.find("USER-OWN-CLAUDE-NOTES-4410"), std::string::npos);

  ASSERT_TRUE(lib.set_enabled("claude", "relay", false).ok());
  EXPECT_EQ(kovra_test::file_or_none(claude_dir / "CLAUDE.md"), mine);
  // The second run proves that the CLI itself reads the restored notes, which the file comparison
  // alone cannot show.
  const std::string disabled = ask();
  EXPECT_EQ(disabled.find("LIBRARY-CLAUDE-PROMPT-8830"), std::string::npos);
  EXPECT_NE(disabled.find("USER-OWN-CLAUDE-NOTES-4410"), std::string::npos);
}

}  // namespace
