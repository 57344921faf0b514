// The real Claude Code and Codex command-line tools (npm, installed into
// tests/peers-claude and tests/peers-codex by scripts/setup.sh) talking to
// the real proxy, which converts their requests for a fake upstream of
// another protocol and converts the answer back.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "app/local_proxy/proxy.h"
#include "app/local_proxy/server.h"
#include "support/http_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace kovra_app::local_proxy {
namespace {

namespace fs = std::filesystem;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;

const std::string kToken(64, 'd');
constexpr const char* kAnswer = "PONG-THROUGH-THE-LOCAL-PROXY";

// An OpenAI Chat Completions upstream answering every request whole.
HttpReply chat_answer(const HttpRequest&) {
  HttpReply reply;
  reply.headers = {{"content-type", "application/json"}};
  reply.body = Json{{"id", "chatcmpl-1"},
                    {"object", "chat.completion"},
                    {"created", 1},
                    {"model", "upstream-model"},
                    {"choices",
                     {{{"index", 0},
                       {"message", {{"role", "assistant"}, {"content", kAnswer}}},
                       {"finish_reason", "stop"}}}},
                    {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 5}}}}
                   .dump();
  return reply;
}

class CliPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_.on("POST", "/v1/chat/completions", [this](const HttpRequest& r) {
      std::lock_guard lock(mutex_);
      seen_.push_back(r);
      return chat_answer(r);
    });
  }

  void start(const std::string& client) {
    Config config;
    config.routes[client] = {"chat"};
    LocalProvider p;
    p.id = "chat";
    p.agent = "opencode";
    p.api_format = "openai_chat";
    p.base_url = upstream_.url("/v1");
    p.model = "upstream-model";
    kovra_core::http::ClientOptions options;
    options.use_system_proxy = false;
    auto rt = make_runtime(config, {{"chat", Upstream{p, "sk-upstream", false}}}, kToken, dir_.path(), {}, options);
    auto server = Server::start(rt, 0);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  std::string base(const std::string& client) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/" + client;
  }

  // Every upstream request went out in the provider's protocol, with its key.
  void expect_upstream_requests() {
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(seen_.empty());
    for (const auto& r : seen_) {
      EXPECT_EQ(r.header("authorization"), "Bearer sk-upstream");
      const auto body = Json::parse(r.body, nullptr, false);
      ASSERT_TRUE(body.is_object());
      EXPECT_EQ(body["model"], "upstream-model");
      EXPECT_TRUE(body["messages"].is_array());
    }
  }

  kovra_test::TempDir dir_;
  HttpServer upstream_;
  std::mutex mutex_;
  std::vector<HttpRequest> seen_;
  std::unique_ptr<Server> server_;
};

TEST_F(CliPeersTest, ClaudeCodeThroughAChatProvider) {
  const fs::path cli = fs::path(KOVRA_SOURCE_DIR) / "tests/peers-claude/node_modules/@anthropic-ai/claude-code/cli.js";
  ASSERT_TRUE(fs::exists(cli)) << "run scripts/setup.sh";
  start("claude");
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "claude");
  fs::create_directories(dir_ / "work");
  auto run = kovra_test::run_process(
      {"/usr/bin/timeout", "180", "/usr/bin/env", "-C", (dir_ / "work").string(), "node", cli.string(), "-p",
       "Say the word."},
      {{"HOME", (dir_ / "home").string()},
       {"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()},
       {"ANTHROPIC_BASE_URL", base("claude")},
       {"ANTHROPIC_AUTH_TOKEN", kToken},
       {"ANTHROPIC_API_KEY", std::nullopt},
       {"ANTHROPIC_MODEL", "claude-sonnet-4-5"},
       {"DISABLE_AUTOUPDATER", "1"},
       {"DISABLE_TELEMETRY", "1"},
       {"DISABLE_ERROR_REPORTING", "1"},
       {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
       {"http_proxy", std::nullopt},
       {"https_proxy", std::nullopt},
       {"HTTP_PROXY", std::nullopt},
       {"HTTPS_PROXY", std::nullopt},
       {"NODE_OPTIONS", std::nullopt},
       {"NO_PROXY", "127.0.0.1"},
       {"PWD", (dir_ / "work").string()}});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(kAnswer), std::string::npos) << run.out << run.err;
  expect_upstream_requests();
}

TEST_F(CliPeersTest, CodexThroughAChatProvider) {
  const fs::path cli = fs::path(KOVRA_SOURCE_DIR) / "tests/peers-codex/node_modules/.bin/codex";
  ASSERT_TRUE(fs::exists(cli)) << "run scripts/setup.sh";
  start("codex");
  const fs::path home = dir_ / "codex";
  fs::create_directories(home);
  fs::create_directories(dir_ / "home");
  // The file a route mode writes, with Codex's own built-in tools turned
  // off: no other protocol can carry them.
  kovra_test::write_file(home / "config.toml",
                         "model = \"gpt-5\"\n"
                         "model_provider = \"kovra\"\n"
                         "web_search = \"disabled\"\n"
                         "[model_providers.kovra]\n"
                         "name = \"Kovra\"\n"
                         "base_url = \"" + base("codex") + "/v1\"\n"
                         "env_key = \"KOVRA_PROXY_TOKEN\"\n"
                         "wire_api = \"responses\"\n"
                         "[features]\n"
                         "multi_agent = false\n"
                         "goals = false\n");
  auto run = kovra_test::run_codex_exec(cli.string(), home.string(), (dir_ / "home").string(),
                                        {{"KOVRA_PROXY_TOKEN", kToken}});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(kAnswer), std::string::npos) << run.out << run.err;
  expect_upstream_requests();
}

}  // namespace
}  // namespace kovra_app::local_proxy
