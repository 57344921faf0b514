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

std::string sse(const char* event, const Json& data) {
  return std::string("event: ") + event + "\ndata: " + data.dump() + "\n\n";
}

HttpReply messages_reply(const HttpRequest& request) {
  Json body = Json::parse(request.body, nullptr, false);
  const std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                                ? body["model"].get<std::string>()
                                : "unknown";
  Json message = {{"id", "msg_loopback"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model},
                  {"content", Json::array()},
                  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage", {{"input_tokens", 3}, {"output_tokens", 0}}}};
  HttpReply reply;
  if (!(body.is_object() && body.value("stream", false))) {
    message["content"] = Json::array({{{"type", "text"}, {"text", std::string(kAnswer)}}});
    message["stop_reason"] = "end_turn";
    reply.headers = {{"content-type", "application/json"}};
    reply.body = message.dump();
    return reply;
  }
  reply.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  reply.body = sse("message_start", {{"type", "message_start"}, {"message", message}}) +
               sse("content_block_start", {{"type", "content_block_start"},
                                           {"index", 0},
                                           {"content_block", {{"type", "text"}, {"text", ""}}}}) +
               sse("content_block_delta",
                   {{"type", "content_block_delta"},
                    {"index", 0},
                    {"delta", {{"type", "text_delta"}, {"text", std::string(kAnswer)}}}}) +
               sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
               sse("message_delta", {{"type", "message_delta"},
                                     {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                     {"usage", {{"output_tokens", 6}}}}) +
               sse("message_stop", {{"type", "message_stop"}});
  return reply;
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
    return messages_reply(r);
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
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
                           "ANTHROPIC_MODEL", "http_proxy", "https_proxy", "HTTP_PROXY",
                           "HTTPS_PROXY", "NODE_OPTIONS"}) {
    env.erase(name);
  }
  env["DISABLE_AUTOUPDATER"] = "1";
  env["DISABLE_TELEMETRY"] = "1";
  env["DISABLE_ERROR_REPORTING"] = "1";
  env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  env["NO_PROXY"] = "127.0.0.1";
  env["PWD"] = (root / "work").string();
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
