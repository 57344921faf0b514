// The real tools under a connection mode: the Codex command-line tool
// (tests/peers-codex) and Claude Code (tests/peers-claude) connected directly
// to a loopback provider, then routed through the real local proxy after a
// route mode is applied (Codex to a provider of another protocol), then
// restored: their files are byte for byte what they were, and they reach the
// provider directly again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "agents/process.h"
#include "app/configuration/local_providers/local_providers.h"
#include "app/configuration/local_providers/modes.h"
#include "app/local_proxy/config.h"
#include "app/state.h"
#include "support/http_server.h"
#include "support/peer_replies.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace lp = kovra_app::configuration::local_providers;
namespace modes = lp::modes;
namespace local_proxy = kovra_app::local_proxy;
namespace fs = std::filesystem;
using kovra_core::json::Json;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;

// The two saved providers share one server and differ in their key, so the key in a recorded
// request tells which provider served it. Neither key contains the other, which the substring
// search in expect_only relies on.
constexpr const char* kDirectKey = "sk-direct-provider-loopback-31";
constexpr const char* kRoutedKey = "sk-routed-provider-loopback-31";
constexpr const char* kAnswer = "PONG-FROM-THE-LOOPBACK-PROVIDER";

// Whatever is asked, the reply is one complete JSON chat completion, not a stream. When Codex is
// routed here its own protocol is another one, so finding kAnswer in Codex's output shows that the
// reply was translated on its way back through the proxy.
HttpReply chat_answer(const HttpRequest&) {
  HttpReply reply;
  reply.headers = {{"content-type", "application/json"}};
  reply.body = Json{{"id", "chatcmpl-1"},
                    {"object", "chat.completion"},
                    {"created", 1},
                    {"model", "routed-model"},
                    {"choices",
                     {{{"index", 0},
                       {"message", {{"role", "assistant"}, {"content", kAnswer}}},
                       {"finish_reason", "stop"}}}},
                    {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 5}}}}
                   .dump();
  return reply;
}

// One loopback server answers three protocols on three paths, and each handler records the request
// before it replies. The tests then read the path as the protocol spoken and the key as the
// provider chosen, while the environment guards keep both tools and the application inside the
// temporary folder.
class ModeToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"codex", "claude", "home", "work"}) fs::create_directories(dir_ / d);
    ASSERT_TRUE(kovra_core::settings::Settings::defaults().save().ok());
    local_proxy::Config c;
    c.port = kovra_test::closed_port();
    // The proxy's file, like the settings above, is written before the application object is
    // created, and it names a port obtained for this run instead of the default, so a proxy
    // already running on the machine does not collide with it.
    fs::create_directories(local_proxy::directory());
    kovra_test::write_file(local_proxy::path(), local_proxy::pretty(c));
    auto created = kovra_app::state::App::create();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app_ = *created;
    server_.on("POST", "/v1/responses", [this](const HttpRequest& r) {
      record(r);
      return kovra_test::responses_stream(kAnswer);
    });
    server_.on("POST", "/v1/chat/completions", [this](const HttpRequest& r) {
      record(r);
      return chat_answer(r);
    });
    server_.on("POST", "/v1/messages", [this](const HttpRequest& r) {
      record(r);
      return kovra_test::messages_reply(r, kAnswer);
    });
  }

  // TearDown also runs when a fatal assertion ended the test early, so a proxy started by a mode
  // is stopped before the fixture's members go.
  void TearDown() override { proxy_.stop(); }

  void record(const HttpRequest& r) {
    std::lock_guard lock(m_);
    seen_.push_back(r);
  }
  // Taking empties the record under the same lock the handlers use, so each check sees only the
  // requests since the last one. Without that, the direct run's requests to /v1/responses would
  // still be there when the routed run is checked and would fail it.
  std::vector<HttpRequest> take() {
    std::lock_guard lock(m_);
    return std::exchange(seen_, {});
  }

  // The returned view carries the id, revision and fingerprint that switch_to and request build
  // on. The model is named after both arguments, so agent "codex" and name "chat" give
  // "codex-chat". An absent format leaves api_format unset.
  lp::ProviderView save(const std::string& agent, const std::string& name, const std::string& base,
                        const std::string& key, std::optional<std::string> format = std::nullopt) {
    lp::SaveProvider r;
    r.agent = agent;
    r.name = name;
    r.base_url = base;
    r.model = agent + "-" + name;
    r.api_key = key;
    r.api_format = std::move(format);
    // The save function works under a lock its caller holds. The guard lives until this helper
    // returns, so the lock is free again when the test goes on to switch or apply.
    auto held = app_->config_lock.lock();
    auto saved = lp::save_bound_locked(*app_, r, std::nullopt);
    EXPECT_TRUE(saved.ok()) << saved.error().to_string();
    return saved.ok() ? *saved : lp::ProviderView{};
  }

  void switch_to(const lp::ProviderView& v) {
    auto switched = lp::switch_provider(*app_, {v.profile.id, v.profile.revision, v.config_fingerprint});
    ASSERT_TRUE(switched.ok()) << switched.error().to_string();
  }

  // The fingerprints come from a view read just now, so a request is good only until the next
  // change and is built anew for every call. A restoration passes an empty default provider, which
  // also becomes its single member.
  modes::Request request(const std::string& client, const std::string& mode, const std::string& def) {
    auto v = modes::view(*app_, proxy_, client);
    EXPECT_TRUE(v.ok()) << v.error().to_string();
    modes::Request r;
    r.client = client;
    r.mode = mode;
    r.default_provider = def;
    r.members = {def};
    r.expected_config = v->config_fingerprint;
    r.expected_state = v->state_fingerprint;
    return r;
  }

  std::map<fs::path, std::optional<std::string>> client_files(const std::string& client) {
    std::map<fs::path, std::optional<std::string>> out;
    // An absent file is recorded as such and not skipped, so a comparison of two snapshots also
    // fails when a mode leaves a file behind that did not exist before.
    for (const auto& p : modes::mode_paths(client)) {
      out[p] = fs::exists(p) ? std::optional(kovra_test::read_file(p)) : std::nullopt;
    }
    return out;
  }

  // The run's output, both streams.
  std::string run_codex() {
    auto cli = kovra_test::codex_cli();
    EXPECT_TRUE(cli) << "the Codex CLI is not installed: run scripts/setup.sh";
    // A missing tool fails the test through the expectation above instead of skipping it; the
    // early return only avoids running nothing. The caller needs the combined text because a
    // reconnect notice may be on either stream.
    if (!cli) return {};
    auto run = kovra_test::run_codex_exec(*cli, (dir_ / "codex").string(), (dir_ / "home").string());
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(kAnswer), std::string::npos) << run.out << run.err;
    return run.out + run.err;
  }

  void run_claude() {
    const fs::path cli =
        fs::path(KOVRA_SOURCE_DIR) / "tests/peers-claude/node_modules/@anthropic-ai/claude-code/cli.js";
    ASSERT_TRUE(fs::exists(cli)) << "run scripts/setup.sh";
    kovra_agents::process::Command command;
    command.program = "/usr/bin/node";
    command.args = {cli.string(), "-p", "Say hello."};
    kovra_agents::process::Environment env = kovra_agents::process::process_environment();
    for (const auto& [name, value] : kovra_test::claude_offline_environment((dir_ / "work").string())) {
      // An empty value in the offline environment means that the variable must be absent, so it is
      // erased from the inherited set. Setting it to an empty string would still leave it defined
      // for the tool.
      if (value.empty()) {
        env.erase(name);
      } else {
        env[name] = value;
      }
    }
    command.env = env;
    auto run = kovra_agents::process::run_command_timeout(command, std::chrono::seconds(180));
    ASSERT_TRUE(run.ok()) << run.error().to_string();
    EXPECT_TRUE(run->success()) << run->status_text() << "\n" << run->out << "\n" << run->err;
    EXPECT_NE(run->out.find(kAnswer), std::string::npos) << run->out << "\n" << run->err;
  }

  // Every request the provider saw carried `key`, and none the proxy's token.
  void expect_only(const std::vector<HttpRequest>& seen, const std::string& path, const std::string& key) {
    // Without this check the loop below would pass on an empty list, and a run that never reached
    // the provider would look correct.
    ASSERT_FALSE(seen.empty());
    const std::string token = *modes::proxy_token(*app_);
    for (const auto& r : seen) {
      EXPECT_EQ(r.path, path);
      // The authorization header is looked at first and x-api-key only when it is absent. The key
      // is searched for inside the value, so both a bare key and one after "Bearer " match.
      EXPECT_EQ(r.header("authorization").value_or(r.header("x-api-key").value_or("")).find(key) != std::string::npos,
                true)
          << r.path;
      EXPECT_EQ(r.body.find(token), std::string::npos);
      for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(token), std::string::npos) << name;
    }
  }

  // The folder comes first because the guards' initializers use its path. Members go in reverse
  // order, so the application and the proxy are destroyed while the folder and the variables still
  // exist.
  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "codex").string()};
  kovra_test::EnvGuard claude_{"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::EnvGuard home_{"HOME", (dir_ / "home").string()};
  kovra_test::HttpServer server_;
  std::mutex m_;
  std::vector<HttpRequest> seen_;
  local_proxy::Manager proxy_{[] {
    local_proxy::Manager::Options o;
    // The provider is on loopback, so requests to it must not be sent through a system proxy
    // configured on the machine.
    o.http.use_system_proxy = false;
    return o;
  }()};
  std::shared_ptr<kovra_app::state::App> app_;
};

TEST_F(ModeToolsTest, CodexThroughTheProxyAndBack) {
  // The user's own settings: Codex's built-in tools off, which a provider of
  // another protocol cannot carry.
  kovra_test::write_file(dir_ / "codex" / "config.toml",
                         "web_search = \"disabled\"\n[features]\nmulti_agent = false\ngoals = false\n");
  switch_to(save("codex", "direct", server_.url("/v1"), kDirectKey));
  // Direct, Codex is offered a WebSocket, which this test server does not
  // serve: that run reconnects before it answers over HTTP, and its time is
  // the bound a routed run must stay under.
  const auto direct_started = std::chrono::steady_clock::now();
  const std::string direct_run = run_codex();
  const auto direct_time = std::chrono::steady_clock::now() - direct_started;
  expect_only(take(), "/v1/responses", kDirectKey);
  // The snapshot is taken after the direct switch, so what the restoration must give back is the
  // directly connected state and not the file written at the start of the test.
  const auto before = client_files("codex");

  const auto routed = save("codex", "chat", server_.url("/v1"), kRoutedKey, "openai_chat");
  auto applied = modes::apply(*app_, proxy_, request("codex", "route", routed.profile.id));
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  ASSERT_EQ(applied->status, "active");
  // Through the proxy Codex speaks HTTP at once: offered a WebSocket that the
  // proxy refuses, it would spend seconds reconnecting first.
  const auto started = std::chrono::steady_clock::now();
  const std::string routed_run = run_codex();
  const auto routed_time = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(routed_run.find("Reconnecting"), std::string::npos) << routed_run;
  // The times are compared only when the direct run did reconnect. Otherwise that run paid no
  // delay, and which of two ordinary runs is faster would say nothing.
  if (direct_run.find("Reconnecting") != std::string::npos) {
    EXPECT_LT(routed_time, direct_time) << routed_run;
  }
  expect_only(take(), "/v1/chat/completions", kRoutedKey);
  auto status = proxy_.status();
  ASSERT_TRUE(status.ok());
  EXPECT_GE(status->usage.requests, 1u);

  auto restored = modes::restore_mode(*app_, proxy_, request("codex", "direct", ""));
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_FALSE(proxy_.running());
  // Equal bytes are not taken as enough: the run after these checks shows that Codex really
  // reaches the provider on /v1/responses with the direct key again.
  EXPECT_EQ(client_files("codex"), before);
  EXPECT_TRUE(app_->settings.read()->connection_modes.empty());
  run_codex();
  expect_only(take(), "/v1/responses", kDirectKey);
}

TEST_F(ModeToolsTest, ClaudeCodeThroughTheProxyAndBack) {
  // The base address has no /v1 here, unlike the Codex one, yet the requests are expected on
  // /v1/messages: the client adds that part itself. Direct and routed runs share this path, so in
  // this test the key alone tells them apart.
  switch_to(save("claude", "direct", server_.url("/"), kDirectKey));
  run_claude();
  expect_only(take(), "/v1/messages", kDirectKey);
  const auto before = client_files("claude");

  const auto routed = save("claude", "routed", server_.url("/"), kRoutedKey);
  auto applied = modes::apply(*app_, proxy_, request("claude", "route", routed.profile.id));
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  run_claude();
  expect_only(take(), "/v1/messages", kRoutedKey);

  auto restored = modes::restore_mode(*app_, proxy_, request("claude", "direct", ""));
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_FALSE(proxy_.running());
  EXPECT_EQ(client_files("claude"), before);
  run_claude();
  expect_only(take(), "/v1/messages", kDirectKey);
}

}  // namespace
