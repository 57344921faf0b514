// The main road with the real tools: Codex (`codex exec`, npm @openai/codex)
// and Claude Code (`claude -p`, npm @anthropic-ai/claude-code) connected
// through the page's commands answer through the loopback relay line, reach
// the new line after a line switch, and no longer reach any line after they
// were disconnected, their files as they were before.
#include <gtest/gtest.h>

#include "core/paths.h"
#include "desktop/agent_support.h"
#include "support/codex_peer.h"

namespace {

namespace fs = std::filesystem;
using kovra_desktop::commands::Reply;
using kovra_test::PageJson;
using kovra_test::ProcessResult;
using kovra_test::read_bytes;

// Both tools run as child processes with their home and configuration under the fixture's
// temporary folder, so what they know of the relay comes from the files that the page's commands
// wrote there.
struct RealCliRoad : ::testing::Test, kovra_test::AgentsFixture {
  void SetUp() override { start_agents(); }

  std::string ca() const { return (dir_ / "ca.pem").string(); }

  // Dereferences codex_cli() unchecked, so a caller must first make sure that it holds a path, as
  // the test does at its start.
  ProcessResult codex() {
    return kovra_test::run_codex_exec(*kovra_test::codex_cli(), codex_dir().string(),
                                      (dir_ / "home").string(), kovra_test::codex_ca_env(ca()));
  }

  ProcessResult claude() {
    const fs::path cli = fs::path(KOVRA_SOURCE_DIR) /
                         "tests/peers-claude/node_modules/@anthropic-ai/claude-code/cli.js";
    // HOME and CLAUDE_CONFIG_DIR keep the machine's own Claude Code settings out of the run. Node
    // adds NODE_EXTRA_CA_CERTS to its built-in roots, which lets it accept a certificate signed by
    // the test's CA.
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", (dir_ / "home").string()},
        {"CLAUDE_CONFIG_DIR", claude_dir().string()},
        {"NODE_EXTRA_CA_CERTS", ca()},
        {"DISABLE_AUTOUPDATER", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"NO_PROXY", "127.0.0.1"}};
    // A key, base address or model inherited from the developer's shell could stand in for the
    // connected settings and let a broken connection pass, and a proxy could divert the loopback
    // requests.
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
                             "ANTHROPIC_MODEL", "http_proxy", "https_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "NODE_OPTIONS"}) {
      env[name] = std::nullopt;
    }
    // A run that hangs is ended after 120 seconds, and timeout then exits with 124, so it shows up
    // as a nonzero exit code.
    return kovra_test::run_process({"/usr/bin/timeout", "120", "/usr/bin/node", cli.string(), "-p",
                                    "Say hello."},
                                   env);
  }

  // Apply takes the id that the preview returned, so the two calls must stay in this order. The
  // helper returns void because the ASSERT macros require it.
  void connect(const std::string& tool) {
    const Reply preview = call("preview_agent_config", {{"req", request(tool)}});
    ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
    const Reply applied = call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
    ASSERT_EQ(applied.kind, Reply::Kind::Ok) << applied.to_wire();
    // An Ok reply alone is not enough: the outcome for the tool itself stands in its target's
    // status.
    ASSERT_EQ(applied.value["targets"][0]["status"], "success") << applied.to_wire();
  }

  // Requests of each kind a line answered.
  static std::size_t answered(const kovra_test::RelayLine& line, const char* path) {
    std::size_t n = 0;
    for (const auto& r : line.answered()) {
      if (r.path == path) {
        // The key is checked on each counted request, and as an EXPECT, so a wrong one fails the
        // test without cutting the count short.
        EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kovra_test::kCliKey);
        ++n;
      }
    }
    return n;
  }
};

TEST_F(RealCliRoad, ConnectSwitchAndDisconnectWithTheRealTools) {
  // A missing Codex CLI fails the test instead of skipping it, and returns before codex() would
  // dereference the empty value.
  if (!kovra_test::codex_cli()) FAIL() << "the Codex CLI is not installed: run scripts/setup.sh";
  kovra_test::write_bytes(codex_dir() / "config.toml", "# mine\nmodel = \"o3\"\n");
  kovra_test::write_bytes(claude_dir() / "settings.json",
                          "{\n  \"env\": {\n    \"KEEP_ME\": \"1\"\n  }\n}\n");
  const std::string codex_before = read_bytes(codex_dir() / "config.toml");
  const std::string claude_before = read_bytes(claude_dir() / "settings.json");
  connect("codex");
  connect("claude");

  // On the first line. (The connection checks themselves also reach it.)
  std::size_t responses = answered(main, "/v1/responses");
  std::size_t messages = answered(main, "/v1/messages");
  ProcessResult run = codex();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(kovra_test::kRelayAnswer), std::string::npos) << run.out << run.err;
  // Only growth counts: if the connection check left 1 request here, the run must bring it to 2 or
  // more.
  EXPECT_GT(answered(main, "/v1/responses"), responses);
  run = claude();
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(kovra_test::kRelayAnswer), std::string::npos) << run.out << run.err;
  EXPECT_GT(answered(main, "/v1/messages"), messages);

  // Switched to the second line.
  const Reply preview = call("preview_line_switch", {{"lineId", "backup"}});
  ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
  // The fingerprint from the preview goes back as the expected scope, so the preview has to come
  // first.
  const Reply switched = call("switch_line", {{"lineId", "backup"},
                                              {"expectedScope", preview.value["scope_fingerprint"]}});
  ASSERT_EQ(switched.kind, Reply::Kind::Ok) << switched.to_wire();
  // Counted after the switch, so that requests the switch itself may have sent to the second line
  // are not taken for the tools' own.
  responses = answered(backup, "/v1/responses");
  messages = answered(backup, "/v1/messages");
  const std::size_t main_total = main.answered().size();
  run = codex();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(kovra_test::kRelayAnswer), std::string::npos);
  run = claude();
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_GT(answered(backup, "/v1/responses"), responses);
  EXPECT_GT(answered(backup, "/v1/messages"), messages);
  // Compares the total over every path, so a request of another kind to the old line would fail
  // here too.
  EXPECT_EQ(main.answered().size(), main_total);

  // Disconnected: the files are the user's again and no line hears from the tools.
  for (const char* tool : {"codex", "claude"}) {
    const Reply r = call("disconnect_agent", {{"agent", tool}, {"keepProviderId", false}});
    ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  }
  // Raw bytes are compared, not parsed values, so the user's comment line and indentation must
  // survive as well.
  EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), codex_before);
  EXPECT_EQ(read_bytes(claude_dir() / "settings.json"), claude_before);
  const std::size_t heard = main.answered().size() + backup.answered().size();
  // Only Claude Code is run again; for Codex the restored config.toml is the evidence. The
  // unchanged sum over both lines shows that the failed run reached neither.
  run = claude();
  EXPECT_NE(run.exit_code, 0) << run.out;
  EXPECT_EQ(main.answered().size() + backup.answered().size(), heard);
}

}  // namespace
