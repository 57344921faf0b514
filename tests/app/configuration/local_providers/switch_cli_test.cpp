// The real tools after a switch to a saved provider: the Codex command-line
// tool (npm @openai/codex, tests/peers-codex) reads the switched config.toml
// and Claude Code (npm @anthropic-ai/claude-code, tests/peers-claude) the
// switched settings.json, and each asks the provider's loopback server one
// question with the provider's key.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "agents/process.h"
#include "app/configuration/local_providers/local_providers.h"
#include "app/state.h"
#include "support/http_server.h"
#include "support/peer_replies.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace lp = kovra_app::configuration::local_providers;
namespace fs = std::filesystem;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;

// The same string is saved as the provider's api_key and later expected in the Authorization
// header, so a match shows that the key travelled through the save, the switch and the tool
// itself.
constexpr const char* kKey = "sk-saved-provider-loopback-77";
constexpr const char* kAnswer = "PONG-FROM-THE-SAVED-PROVIDER";

class SwitchedToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "codex");
    fs::create_directories(dir_ / "claude");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "work");
    ASSERT_TRUE(kovra_core::settings::Settings::defaults().save().ok());
    auto created = kovra_app::state::App::create();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app_ = *created;
    // Each route records the request before it replies, so even a call whose answer the tool
    // rejects can still be inspected. Codex is answered on this route and Claude Code on the one
    // below, both with kAnswer.
    server_.on("POST", "/v1/responses", [this](const HttpRequest& r) {
      record(r);
      return kovra_test::responses_stream(kAnswer);
    });
    server_.on("POST", "/v1/messages", [this](const HttpRequest& r) {
      record(r);
      return kovra_test::messages_reply(r, kAnswer);
    });
  }

  void record(const HttpRequest& r) {
    // The lock covers seen_ because the route handlers append to it while the test body reads it.
    std::lock_guard lock(m_);
    seen_.push_back(r);
  }

  // Saves a provider for `agent` at `base` and switches its client to it.
  void save_and_switch(const std::string& agent, const std::string& base, const std::string& model) {
    lp::SaveProvider r;
    r.agent = agent;
    r.name = "Loopback";
    r.base_url = base;
    r.model = model;
    r.api_key = kKey;
    lp::ProviderView view;
    {
      // The config lock is held only for the save. The block ends before switch_provider is
      // called, so that call runs without this hold, and view is declared outside the block to
      // outlive it.
      auto held = app_->config_lock.lock();
      auto saved = lp::save_bound_locked(*app_, r, std::nullopt);
      ASSERT_TRUE(saved.ok()) << saved.error().to_string();
      view = *saved;
    }
    // The id, revision and fingerprint all come from the view the save just returned, so the
    // switch names exactly the state that was stored.
    auto switched = lp::switch_provider(
        *app_, {view.profile.id, view.profile.revision, view.config_fingerprint});
    ASSERT_TRUE(switched.ok()) << switched.error().to_string();
  }

  void expect_key_on_every_request() {
    std::lock_guard lock(m_);
    // Without this check a tool that sent nothing would pass, since the loop below would have no
    // request to compare.
    ASSERT_FALSE(seen_.empty());
    for (const HttpRequest& r : seen_) {
      EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey) << r.path;
    }
  }

  // The folder is declared first because the guards below build their paths from it. Members are
  // destroyed in reverse, so the variables are put back before the folder goes.
  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "codex").string()};
  kovra_test::EnvGuard claude_{"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::HttpServer server_;
  std::mutex m_;
  std::vector<HttpRequest> seen_;
  std::shared_ptr<kovra_app::state::App> app_;
};

TEST_F(SwitchedToolsTest, CodexReachesTheSavedProvider) {
  auto cli = kovra_test::codex_cli();
  ASSERT_TRUE(cli) << "the Codex CLI is not installed: run scripts/setup.sh";
  // The base already ends in /v1, so a tool that appends /responses lands on the recorded route
  // /v1/responses.
  save_and_switch("codex", server_.url("/v1"), "gpt-saved-provider");
  auto run = kovra_test::run_codex_exec(*cli, (dir_ / "codex").string(), (dir_ / "home").string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(kAnswer), std::string::npos) << run.out << run.err;
  expect_key_on_every_request();
  // Taken only after expect_key_on_every_request has returned, because that helper locks the same
  // non-recursive mutex.
  std::lock_guard lock(m_);
  EXPECT_NE(seen_.back().body.find("gpt-saved-provider"), std::string::npos);
}

TEST_F(SwitchedToolsTest, ClaudeCodeReachesTheSavedProvider) {
  const fs::path cli =
      fs::path(KOVRA_SOURCE_DIR) / "tests/peers-claude/node_modules/@anthropic-ai/claude-code/cli.js";
  ASSERT_TRUE(fs::exists(cli)) << "run scripts/setup.sh";
  // The Codex test hands its home folder to the runner as an argument. Here the variable itself is
  // changed, before process_environment is read below.
  kovra_test::EnvGuard home("HOME", (dir_ / "home").string());
  save_and_switch("claude", server_.url("/"), "claude-saved-provider");

  kovra_agents::process::Command command;
  command.program = "/usr/bin/node";
  command.args = {cli.string(), "-p", "Say hello."};
  kovra_agents::process::Environment env = kovra_agents::process::process_environment();
  for (const auto& [name, value] : kovra_test::claude_offline_environment((dir_ / "work").string())) {
    // An empty value means the variable must be absent from the child process, not present and
    // blank.
    if (value.empty()) {
      env.erase(name);
    } else {
      env[name] = value;
    }
  }
  command.env = env;
  auto run = kovra_agents::process::run_command_timeout(command, std::chrono::seconds(120));
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_TRUE(run->success()) << run->status_text() << "\n" << run->out << "\n" << run->err;
  EXPECT_NE(run->out.find(kAnswer), std::string::npos) << run->out << "\n" << run->err;
  expect_key_on_every_request();
  std::lock_guard lock(m_);
  // The model name may appear in any one of the recorded requests, whereas the Codex test looks
  // only at the last one.
  bool asked = false;
  for (const auto& r : seen_) {
    asked = asked || r.body.find("claude-saved-provider") != std::string::npos;
  }
  EXPECT_TRUE(asked);
}

}  // namespace
