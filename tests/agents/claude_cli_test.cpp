// The real Claude Code command-line tool (tests/peers-claude, from npm),
// connected by the adapter to a loopback server that speaks the streamed
// Messages API.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/claude.h"
#include "agents/process.h"
#include "core/formats/json.h"
#include "support/http_server.h"
#include "support/peer_replies.h"
#include "support/temp_dir.h"

namespace kovra_agents::claude {
namespace {

namespace fs = std::filesystem;
using kovra_core::json::Json;
using kovra_test::EnvGuard;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;
using kovra_test::TempDir;

constexpr std::string_view kAnswer = "Hello from the loopback relay";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RealClaudeCode, ConnectedCliTalksToTheRelayAndDisconnectRestoresTheFile) {
  const fs::path cli =
      fs::path(KOVRA_SOURCE_DIR) / "tests/peers-claude/node_modules/@anthropic-ai/claude-code/cli.js";
  ASSERT_TRUE(fs::exists(cli)) << "run scripts/setup.sh";

  TempDir root;
  EnvGuard home("HOME", (root / "home").string());
  EnvGuard claude_dir("CLAUDE_CONFIG_DIR", (root / "claude").string());
  EnvGuard data_dir("KOVRA_DATA_DIR", (root / "data").string());
  fs::create_directories(root / "home");
  fs::create_directories(root / "claude");
  fs::create_directories(root / "work");
  const std::string original =
      "{\n  \"env\": {\n    \"KOVRA_TEST_MARK\": \"1\"\n  },\n  \"includeCoAuthoredBy\": false\n}\n";
  std::ofstream(root / "claude" / "settings.json", std::ios::binary) << original;

  HttpServer server;
  std::mutex mu;
  std::vector<HttpRequest> seen;
  server.on("POST", "/v1/messages", [&](const HttpRequest& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
    }
    return kovra_test::messages_reply(r, kAnswer);
  });

  ConnectSpec spec;
  spec.provider_id = "kovrani";
  spec.relay_base_url = server.url("/");  // the trailing "/" is dropped when written
  spec.key = kovra_core::SecretString(std::string_view("sk-kovra-loopback-token"));
  spec.model = "claude-kovra-test-model";
  manifest::Manifest m = *manifest::Manifest::load();
  ASSERT_TRUE(apply(spec, m).ok());

  process::Command command;
  command.program = "/usr/bin/node";
  command.args = {cli.string(), "-p", "Say hello."};
  process::Environment env = process::process_environment();
  for (const auto& [name, value] : kovra_test::claude_offline_environment((root / "work").string())) {
    if (value.empty()) {
      env.erase(name);
    } else {
      env[name] = value;
    }
  }
  command.env = env;
  kovra_core::Result<process::CommandOutput> run =
      process::run_command_timeout(command, std::chrono::seconds(120));
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_TRUE(run->success()) << run->status_text() << "\n" << run->out << "\n" << run->err;
  EXPECT_NE(run->out.find(kAnswer), std::string::npos) << run->out << "\n" << run->err;

  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    bool asked_with_model = false;
    for (const HttpRequest& r : seen) {
      // Every request carries the token the adapter wrote.
      EXPECT_EQ(r.header("authorization"), "Bearer sk-kovra-loopback-token");
      Json body = Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("model", "") == "claude-kovra-test-model" &&
          r.body.find("Say hello.") != std::string::npos) {
        asked_with_model = true;
      }
    }
    EXPECT_TRUE(asked_with_model) << seen.front().body.substr(0, 2000);
  }

  ASSERT_TRUE(disconnect(m).ok());
  EXPECT_EQ(read(root / "claude" / "settings.json"), original);
}

}  // namespace
}  // namespace kovra_agents::claude
