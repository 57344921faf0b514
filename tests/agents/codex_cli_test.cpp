// The adapter against the real Codex command-line tool (npm @openai/codex,
// installed into tests/peers-codex by scripts/setup.sh): connect a temporary
// Codex home to a loopback relay, let `codex exec` ask it one question over
// the streamed Responses API, then take the connection away again.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/codex.h"
#include "agents/manifest.h"
#include "codex_support.h"
#include "support/http_server.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
namespace codex = kovra_agents::codex;
using kovra_agents::manifest::Manifest;
using kovra_core::json::Json;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::read_file;
using kovra_test::write_file;

constexpr const char* kAnswer = "PONG-FROM-THE-LOOPBACK-RELAY";

std::string sse(const Json& event) {
  return "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
}

// A streamed Responses API answer: created, two text deltas, the finished
// message, completed; each event its own chunk.
HttpReply streamed_answer() {
  HttpReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  const std::string half1 = std::string(kAnswer).substr(0, 10);
  const std::string half2 = std::string(kAnswer).substr(10);
  const Json message = {{"type", "message"},
                        {"role", "assistant"},
                        {"id", "msg_1"},
                        {"content", Json::array({{{"type", "output_text"}, {"text", kAnswer}}})}};
  const Json events[] = {
      {{"type", "response.created"}, {"response", {{"id", "resp_1"}}}},
      {{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"delta", half1}},
      {{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"delta", half2}},
      {{"type", "response.output_item.done"}, {"item", message}},
      {{"type", "response.completed"},
       {"response",
        {{"id", "resp_1"},
         {"usage",
          {{"input_tokens", 3}, {"output_tokens", 2}, {"total_tokens", 5}}}}}},
  };
  for (const Json& e : events) reply.chunks.push_back({std::chrono::milliseconds(0), sse(e)});
  return reply;
}

class CodexCli : public kovra_agents_test::CodexHome {};

TEST_F(CodexCli, ExecTalksToTheConnectedRelayAndDisconnectRestoresTheFiles) {
  const fs::path cli = fs::path(KOVRA_SOURCE_DIR) / "tests" / "peers-codex" / "node_modules" /
                       ".bin" / "codex";
  ASSERT_TRUE(fs::exists(cli))
      << "the Codex CLI is not installed: run scripts/setup.sh (npm install in "
      << cli.parent_path().parent_path().parent_path() << ")";

  kovra_test::HttpServer relay;
  std::mutex mu;
  std::vector<HttpRequest> requests;
  relay.on("POST", "/v1/responses", [&](const HttpRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(r);
    return streamed_answer();
  });

  const std::string config_before =
      "# written by hand\n"
      "model = \"gpt-5\"\n"
      "\n"
      "[tui]\n"
      "notifications = true\n";
  const std::string auth_before = "{\n  \"OPENAI_API_KEY\": \"sk-users-own-key-000\"\n}\n";
  write_file(config(), config_before);
  write_file(auth(), auth_before);

  kovra_agents::ConnectSpec s = kovra_agents_test::spec("sk-relay-loopback-4242", "gpt-relay-test");
  s.relay_base_url = "http://127.0.0.1:" + std::to_string(relay.port()) + "/";
  Manifest m = Manifest::load().value();
  auto plan = codex::apply(s, m);
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  ASSERT_TRUE(codex::apply_auth(s.key.view(), m).ok());

  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  kovra_test::ProcessResult run = kovra_test::run_process(
      {"/usr/bin/timeout", "180", cli.string(), "exec", "--skip-git-repo-check",
       "Answer with one word."},
      {{"CODEX_HOME", (dir.path() / "codex").string()},
       {"HOME", home.string()},
       {"OPENAI_API_KEY", std::nullopt},
       {"CODEX_API_KEY", std::nullopt},
       {"OPENAI_BASE_URL", std::nullopt},
       {"NO_COLOR", "1"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(kAnswer), std::string::npos) << run.out << run.err;

  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(requests.empty());
    for (const HttpRequest& r : requests) {
      EXPECT_EQ(r.path, "/v1/responses");
      EXPECT_EQ(r.header("authorization"), "Bearer sk-relay-loopback-4242");
      auto body = kovra_core::json::parse(r.body);
      ASSERT_TRUE(body.ok());
      EXPECT_EQ(body->value()["model"], "gpt-relay-test");
      EXPECT_EQ(body->value()["stream"], true);
      // The user's own key never travels to the relay.
      EXPECT_EQ(r.body.find("sk-users-own-key"), std::string::npos);
    }
  }

  // Disconnect undoes config.toml key by key; auth.json comes back from its
  // pinned copy.
  m = Manifest::load().value();
  ASSERT_TRUE(codex::disconnect(s.provider_id, m, false).ok());
  EXPECT_EQ(read_file(config()), config_before);
  m = Manifest::load().value();
  ASSERT_TRUE(codex::restore_original(m).ok());
  EXPECT_EQ(read_file(config()), config_before);
  EXPECT_EQ(read_file(auth()), auth_before);
  EXPECT_TRUE(Manifest::load().value().files.empty());
}

}  // namespace
