// The recovery centre with its real neighbours: a chat the real Codex CLI
// wrote, the strict TLS and WebSocket check against the npm ws endpoint,
// and the process table read from /proc.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agents/codex_recovery/peers.h"
#include "agents/codex_recovery/pki.h"
#include "centre_fixture.h"
#include "support/codex_peer.h"
#include "support/subprocess.h"

namespace {

using centre_fixture::Centre;
using kovra_core::json::Json;
namespace recovery = kovra_app::codex_recovery;
namespace fs = std::filesystem;

// No proxy or CA setting of the machine reaches the check.
struct QuietNetwork {
  std::vector<std::unique_ptr<kovra_test::EnvGuard>> guards;
  QuietNetwork() {
    for (const char* name :
         {"CODEX_CA_CERTIFICATE", "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy",
          "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      guards.push_back(std::make_unique<kovra_test::EnvGuard>(name, std::nullopt));
    }
  }
};

std::vector<std::string> rows(const recovery::CodexRecoveryView& v) {
  std::vector<std::string> out;
  for (const auto& r : v.verification) out.push_back(r.name + "=" + r.status);
  return out;
}

TEST(RecoveryLive, CodexCliHomeIsCheckedRepairedAndRestored) {
  const std::optional<std::string> cli = kovra_test::codex_cli();
  ASSERT_TRUE(cli) << "the Codex CLI is not installed: run scripts/setup.sh";
  kovra_test::pki::Authority root;
  kovra_test::TempDir peer_dir;
  std::optional<kovra_test::TlsServer> peer =
      kovra_test::start_ws_peer(peer_dir.path(), root.issue(), "upgrade");
  if (!peer) FAIL() << "npm ws is not installed (scripts/setup.sh)";

  Centre c;
  QuietNetwork quiet;
  kovra_test::EnvGuard key("KOVRA_TEST_RELAY_KEY", "sk-loopback");
  {
    kovra_test::ResponsesRelay relay;
    kovra_test::TempDir user_dir;
    kovra_test::write_file(
        c.home() / "config.toml",
        kovra_test::codex_relay_config("gpt-test", "relay", relay.base(), "KOVRA_TEST_RELAY_KEY"));
    const kovra_test::CodexRunner codex{
        *cli, c.home(), user_dir.path(), {{"KOVRA_TEST_RELAY_KEY", "sk-loopback"}}};
    auto first = codex({"exec", "--skip-git-repo-check", "FIRST-TURN"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
  }
  // Codex now reaches its provider at the WebSocket endpoint, whose private
  // root the CA file names.
  kovra_test::write_file(peer_dir.path() / "root.pem", root.cert_pem());
  kovra_test::EnvGuard ca("CODEX_CA_CERTIFICATE", (peer_dir.path() / "root.pem").string());
  const std::string base = "https://127.0.0.1:" + std::to_string(peer->port);
  kovra_test::write_file(
      c.home() / "config.toml",
      kovra_test::codex_relay_config("gpt-test", "relay", base, "KOVRA_TEST_RELAY_KEY"));

  const recovery::Deps real;
  auto healthy = recovery::scan(c.app(), real);
  ASSERT_TRUE(healthy.ok()) << healthy.error().to_string();
  EXPECT_EQ(healthy->status, "verified") << healthy->report;
  EXPECT_EQ(healthy->provider_origin, base);
  EXPECT_EQ(rows(*healthy), (std::vector<std::string>{"有效聊天历史=passed", "严格 TLS=passed",
                                                      "WSS 握手=passed", "旧对话续聊=skipped"}));
  ASSERT_EQ(healthy->findings.size(), 1u) << healthy->report;
  EXPECT_EQ(healthy->findings[0].code, "verified");
  // The upgrade request carried Codex's own credential.
  std::optional<std::string> line = peer->peer->read_line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\"Bearer sk-loopback\""), std::string::npos) << *line;

  // Another chat's notification lands in the chat as a tool output.
  fs::path chat;
  for (const auto& e : fs::recursive_directory_iterator(c.home() / "sessions")) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") chat = e.path();
  }
  ASSERT_FALSE(chat.empty());
  // The record continues Codex's own numbering of the file's records.
  const std::string written = kovra_test::read_file(chat);
  const std::size_t last = written.rfind('\n', written.size() - 2);
  const Json tail = Json::parse(written.substr(last == std::string::npos ? 0 : last + 1));
  std::string note =
      chat_fixture::notification("NOTE-FROM-ANOTHER-CHAT", 160, ",\"status\":\"completed\"");
  if (tail.contains("ordinal"))
    note.insert(1, "\"ordinal\":" + std::to_string(tail["ordinal"].get<std::uint64_t>() + 1) + ",");
  const std::string grown = written + note;
  kovra_test::write_file(chat, grown);

  auto offered = recovery::scan(c.app(), real);
  ASSERT_TRUE(offered.ok()) << offered.error().to_string();
  EXPECT_TRUE(offered->can_repair);
  EXPECT_EQ(offered->status, "diagnosed");
  auto repaired = recovery::run(c.app(), offered->scan_token, real);
  ASSERT_TRUE(repaired.ok()) << repaired.error().to_string();
  EXPECT_EQ(repaired->status, "configuration_saved") << repaired->report;
  EXPECT_FALSE(repaired->can_repair);
  EXPECT_NE(kovra_test::read_file(chat), grown);
  EXPECT_EQ(fs::file_size(chat), grown.size());
  ASSERT_FALSE(repaired->backups.empty());
  kovra_migrate_test::expect_sound_databases(c.home());

  auto restored = recovery::restore(c.app(), repaired->backups[0].id, real);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(restored->status, "restored");
  EXPECT_EQ(kovra_test::read_file(chat), grown);
  kovra_migrate_test::expect_sound_databases(c.home());
}

// The real /proc reader, shown only the processes this test started, so
// that Codex programs of other tests on the machine do not count.
class OwnProcesses final : public kovra_platform::ProcessSource {
 public:
  std::set<pid_t> pids;
  std::vector<kovra_platform::ProcessName> processes() override {
    std::vector<kovra_platform::ProcessName> out;
    for (auto& p : proc_.processes()) {
      if (pids.count(p.pid) != 0) out.push_back(std::move(p));
    }
    return out;
  }
  std::optional<std::string> executable(pid_t pid) override {
    return pids.count(pid) != 0 ? proc_.executable(pid) : std::nullopt;
  }

 private:
  kovra_platform::ProcProcessSource proc_;
};

// A copy of sleep at `file`, running until killed.
class Sleeper {
 public:
  explicit Sleeper(const fs::path& file) {
    fs::create_directories(file.parent_path());
    fs::copy_file("/bin/sleep", file, fs::copy_options::overwrite_existing);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(file.c_str(), file.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the kernel names the child after its new program.
    const std::string comm = file.filename().string().substr(0, 15);
    for (int i = 0; i < 500; ++i) {
      if (kovra_test::read_file("/proc/" + std::to_string(pid_) + "/comm") == comm + "\n") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(RecoveryLive, ReopenReadsTheRealProcessTable) {
  Centre c;
  OwnProcesses own;
  kovra_platform::ScopedProcessSource scoped(own);
  kovra_test::TempDir dir;
  const recovery::Deps real;

  auto nothing = recovery::reopen(c.app(), real);
  ASSERT_TRUE(nothing.ok()) << nothing.error().to_string();
  EXPECT_EQ(nothing->status, "not_applicable");
  {
    // The desktop app's name, which the repairs' running-Codex list leaves
    // out: only the launch's own look at the table refuses.
    Sleeper app(dir.path() / "CODEX-APP");
    own.pids = {app.pid()};
    auto refused = recovery::reopen(c.app(), real);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), kovra_core::ErrorCode::CodexRunning);
    EXPECT_EQ(refused.error().message(),
              "Codex 仍在运行。请保存工作并自行完全退出，再点击重新打开；不会强制结束聊天。");
  }
  {
    Sleeper cli(dir.path() / "bin" / "codex");
    own.pids = {cli.pid()};
    auto waiting = recovery::reopen(c.app(), real);
    ASSERT_TRUE(waiting.ok()) << waiting.error().to_string();
    EXPECT_EQ(waiting->status, "waiting_exit");
  }
  own.pids.clear();
  EXPECT_EQ(recovery::reopen(c.app(), real)->status, "not_applicable");
}

}  // namespace
