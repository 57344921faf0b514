// A real application object on temporary folders for the Codex-home
// commands: the site's published configuration and an HTTPS relay on
// loopback, Codex connected to the site through the configuration engine
// (its key is a canary that no answer, error, settings file or log may
// show), the real proxy manager, a process table of the test's own, and the
// command table with the migration, official-switch and repair commands.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "core/atomic.h"
#include "desktop/commands.h"
#include "desktop/proxy_commands.h"
#include "desktop/real_app_state.h"
#include "app/desktop_config/refresh_support.h"
#include "migrate/codex_home.h"
#include "platform/process_source.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace spdlog {
class logger;
}

namespace codex_commands_test {

namespace fs = std::filesystem;
using kovra_desktop::commands::Json;
using kovra_desktop::commands::Reply;

// The site key. It is written to the secure store and to Codex's own files
// and must appear nowhere else.
inline constexpr const char* kCanary = "sk-canary-5e1f0c27b94d4a83";
inline constexpr const char* kModel = "gpt-5";

// The site's relay: a model list, a streamed Responses reply, and a status
// that replaces both when set.
class Relay {
 public:
  explicit Relay(const kovra_test::TlsIdentity& tls);
  std::string base() const { return server_.url(""); }
  std::size_t requests() const { return server_.count("/v1/models") + server_.count("/v1/responses"); }
  void set_models(std::vector<std::string> models);
  void set_status(int status) { status_ = status; }
  // Runs while the model list is asked for, before it is answered.
  void on_models(std::function<void()> hook);
  // Bodies and authorization headers of the Responses requests so far.
  std::vector<kovra_test::HttpRequest> responses() const;

 private:
  kovra_test::HttpServer server_;
  std::atomic<int> status_{200};
  mutable std::mutex m_;
  std::vector<std::string> models_{kModel};
  std::function<void()> on_models_;
  std::vector<kovra_test::HttpRequest> seen_;
};

// Captures everything logged while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;

 private:
  std::shared_ptr<std::ostringstream> out_;
  std::shared_ptr<spdlog::logger> previous_;
};

class Env {
 public:
  Env();
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // Runs one command through the dispatcher on another thread. A command
  // that has not answered within two minutes (a second take of the
  // configuration lock waits for ever) fails the test and ends the process.
  Reply run(std::string_view name, const Json& args = Json::object());
  // Starts one command on another thread; wait() gives its reply under the
  // same two-minute watchdog.
  std::future<Reply> start(std::string_view name, const Json& args = Json::object());
  Reply wait(std::string_view name, std::future<Reply>& reply);
  // How long wait() lets a command run before it ends the process.
  std::chrono::milliseconds watchdog = std::chrono::minutes(2);
  // Replaces a command's body, for tests of the environment itself.
  void replace(std::string_view name, kovra_desktop::commands::Handler handler) {
    table_.set_handler(name, std::move(handler));
  }

  kovra_app::state::App& app() const { return *state_->app(); }
  // The canonical Codex home.
  fs::path home() const;
  const kovra_test::TempDir& dir() const { return dir_; }
  kovra_migrate_test::FakeProcessSource& processes() { return processes_; }
  Relay& relay() { return relay_; }
  const kovra_test::TestChain& chain() const { return chain_; }
  kovra_desktop::ProxyCommandsHost& proxy() const { return *host_; }
  const kovra_desktop::commands::CommandTable& table() const { return table_; }
  // Neither the settings file nor the log may hold the canary.
  void expect_no_canary(const std::string& context) const;

 private:
  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "codex").string()};
  kovra_test::EnvGuard claude_{"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::EnvGuard user_{"HOME", (dir_ / "user").string()};
  kovra_test::EnvGuard provider_{"CODEX_MODEL_PROVIDER", std::nullopt};
  kovra_test::TestChain chain_ = kovra_test::make_test_chain();
  kovra_test::ConfigPlatform platform_;
  Relay relay_{chain_.server};
  kovra_migrate_test::FakeProcessSource processes_;
  kovra_platform::ScopedProcessSource scoped_{processes_};
  LogCapture log_;
  std::shared_ptr<kovra_desktop::RealAppState> state_;
  std::shared_ptr<kovra_desktop::ProxyCommandsHost> host_;
  kovra_desktop::commands::CommandTable table_;
};

// Two conversations recorded under `provider`: session files and rows of
// state_5.sqlite in the shape the Codex CLI gives them, built with the
// migration tests' Codex home and copied in.
void seed_conversations(const fs::path& home, const std::string& provider);
// The first line of every session file under `home`, by file name.
std::map<std::string, std::string> first_lines(const fs::path& home);
// The model_provider column of every thread row, by thread id.
std::map<std::string, std::string> thread_providers(const fs::path& home);

// flock(1) in a second process holding `file` until the handle goes.
std::unique_ptr<kovra_test::ChildProcess> hold_lock(const fs::path& file);
// A copy of sleep(1) named "codex", sleeping until the handle goes.
class FakeCodex {
 public:
  explicit FakeCodex(const fs::path& folder);
  ~FakeCodex();
  FakeCodex(const FakeCodex&) = delete;
  FakeCodex& operator=(const FakeCodex&) = delete;

 private:
  pid_t pid_ = -1;
};

// Moves the Codex home aside, a link keeping its old path, the first time
// auth.json is opened: the plan reads that file last, so the home moves
// between the plan and the write.
class MoveHomeAfterPlanning final : public kovra_core::atomic::FsOps {
 public:
  // `dir` holds the home, "codex".
  explicit MoveHomeAfterPlanning(fs::path dir) : dir_(std::move(dir)) {}
  int open(const char* path, int flags, mode_t mode) override;

 private:
  fs::path dir_;
  bool moved_ = false;
};

// The reply's text, for messages.
std::string text(const Reply& reply);

}  // namespace codex_commands_test
