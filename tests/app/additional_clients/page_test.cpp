// The additional-clients page over a real application object on a temporary
// data directory (file vault, saved settings): the view and its detection
// cache on a manual clock, the installation steps, the launch checks with a
// recording terminal and client, and the restore of real files from the
// undo record in the vault.
#include "app/additional_clients/page.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/state.h"
#include "core/atomic.h"
#include "support/temp_dir.h"

#include "app/additional_clients/client_files_support.h"

namespace kovra_app::additional_clients {
namespace {

namespace fs = std::filesystem;
namespace process = kovra_agents::process;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::settings::AgentState;
using kovra_core::settings::AppliedBinding;
using kovra_core::settings::Settings;
using namespace std::chrono_literals;

constexpr const char* kKey = "kv-page-secret-0123456789";

Detection found(const fs::path& path) {
  Detection d;
  d.installed = true;
  d.path = path.string();
  d.version = "1.0.0";
  return d;
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Settings::defaults().save().ok());
    auto created = state::App::create({});
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app_ = *created;
    fs::create_directories(writer_.dir);
    services_.files = writer_.files();
    page_.clock = &clock_;
    auto counted = [this](std::string_view client) {
      return [this, client = std::string(client)] {
        ++detections_;
        return installed_.count(client) ? found(dir_ / "apps" / client) : Detection{};
      };
    };
    page_.detect_codex_cli = counted("codex_cli");
    page_.detect_gemini = counted("gemini");
    page_.detect_antigravity = counted("antigravity");
    page_.detect_workbuddy = counted("workbuddy");
    page_.detect_claude_desktop = counted("claude_desktop");
    page_.verify_codex = [this](state::App&) -> Result<void> {
      if (codex_current_) return {};
      return KovraError(ErrorCode::ConfigAmbiguous, "Codex 配置已变化。");
    };
    page_.start = [this](const process::Command& c) -> Result<void> {
      started_.push_back(c);
      return {};
    };
    page_.open_app = [this](const fs::path& p) -> Result<void> {
      opened_.push_back(p);
      return {};
    };
    page_.terminal_command = [](const fs::path& exe, const fs::path& home) -> Result<process::Command> {
      process::Command c;
      c.program = "/usr/bin/x-terminal-emulator";
      c.args = {exe.string()};
      c.working_dir = home;
      return c;
    };
    cache().lock()->reset();
  }
  void TearDown() override { cache().lock()->reset(); }

  // Writes the client's file and a saved binding that matches it.
  void bind(const std::string& client, const std::string& verification = "passed",
            bool connected = true) {
    ASSERT_TRUE(writer_.write(client, "https://relay.example/v1", kKey, "m-" + client).ok());
    AppliedBinding b;
    b.credential_ref.source = "cli";
    b.vault_handle = "tool-credential-" + client + "-1700000000000001";
    b.model = "m-" + client;
    b.relay_base_url = "https://relay.example/v1";
    b.verification = verification;
    if (verification == "passed") b.verified_at = "2026-01-01T00:00:00Z";
    b.configuration_fingerprint = writer_.fingerprint(client).value().value_or("");
    AgentState agent;
    agent.connected = connected;
    agent.applied_binding = b;
    app_->settings.write()->agents[settings_key(client)] = agent;
    app_->settings.write()->configuration_keys[settings_key(client)] = b.credential_ref;
    ASSERT_TRUE(app_->vault->set(b.vault_handle, kKey).ok());
  }

  std::vector<ClientView> rows(bool force = false) {
    auto r = view(services_, page_, *app_, force);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : std::vector<ClientView>{};
  }
  const ClientView& row(const std::vector<ClientView>& all, std::string_view client) {
    for (const ClientView& r : all)
      if (r.tool == client) return r;
    ADD_FAILURE() << client;
    return all.front();
  }

  kovra_test::TempDir dir_;
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::EnvGuard home_{"HOME", (dir_ / "home").string()};
  kovra_test::SmallWriter writer_{dir_ / "clients", 0, nullptr};
  std::shared_ptr<state::App> app_;
  Services services_;
  PageServices page_;
  kovra_core::runtime::ManualClock clock_;
  std::atomic<int> detections_{0};
  std::set<std::string> installed_;
  bool codex_current_ = true;
  std::vector<process::Command> started_;
  std::vector<fs::path> opened_;
};

// ---- View ----------------------------------------------------------------------

TEST_F(PageTest, DetectionIsReusedForTwoMinutesAndRefreshedWhenForcedOrInstalled) {
  installed_ = {"gemini", "workbuddy"};
  std::vector<ClientView> first = rows();
  ASSERT_EQ(first.size(), 5u);
  const char* order[] = {"antigravity", "claude_desktop", "codex_cli", "gemini", "workbuddy"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(first[i].tool, order[i]);
  EXPECT_TRUE(row(first, "gemini").detection.installed);
  EXPECT_FALSE(row(first, "claude_desktop").detection.installed);
  EXPECT_EQ(detections_, 5);

  clock_.advance(120s);
  rows();
  EXPECT_EQ(detections_, 5) << "120 s is still fresh";
  clock_.advance(1s);
  rows();
  EXPECT_EQ(detections_, 10) << "121 s is stale";
  rows(true);
  EXPECT_EQ(detections_, 15) << "force";

  // A failed installation keeps the cache; a successful one empties it.
  installed_.erase("workbuddy");
  EXPECT_FALSE(install(page_, *app_, "antigravity").ok());
  EXPECT_FALSE(install(page_, *app_, "workbuddy").ok());
  rows();
  EXPECT_EQ(detections_, 16) << "only the installation's own detection";
  installed_.insert("workbuddy");
  ASSERT_TRUE(install(page_, *app_, "workbuddy").ok());
  rows();
  EXPECT_EQ(detections_, 22);
}

TEST_F(PageTest, AFailedDetectionTaskKeepsTheCache) {
  rows();
  page_.detect_gemini = []() -> Detection { throw std::runtime_error("probe broke"); };
  auto r = view(services_, page_, *app_, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(r.error().message(), kDetectionUnfinishedMessage);
  EXPECT_EQ(rows().size(), 5u) << "the earlier detection is still there";
}

TEST_F(PageTest, TheFiveDetectionsRunAtOnce) {
  // Each detector waits until all five have started: asked one after
  // another, the first would wait alone and give up.
  std::mutex m;
  std::condition_variable all_started;
  int started = 0;
  std::atomic<int> gave_up{0};
  auto meeting = [&] {
    std::unique_lock lock(m);
    ++started;
    all_started.notify_all();
    if (!all_started.wait_for(lock, std::chrono::seconds(10), [&] { return started == 5; })) ++gave_up;
    return Detection{};
  };
  page_.detect_codex_cli = meeting;
  page_.detect_gemini = meeting;
  page_.detect_antigravity = meeting;
  page_.detect_workbuddy = meeting;
  page_.detect_claude_desktop = meeting;
  EXPECT_EQ(rows(true).size(), 5u);
  EXPECT_EQ(started, 5);
  EXPECT_EQ(gave_up, 0);
}

TEST_F(PageTest, RowsFollowTheSavedBindingsAndTheFilesOnDisk) {
  bind("gemini", "passed", /*connected=*/false);
  bind("claude_desktop");
  bind("antigravity");
  bind("codex_cli", "configured");
  bind("workbuddy", "failed");

  std::vector<ClientView> r = rows();
  // Not connected: the binding still shows its model and relay.
  EXPECT_FALSE(row(r, "gemini").configured);
  EXPECT_FALSE(row(r, "gemini").changed);
  EXPECT_EQ(row(r, "gemini").model, "m-gemini");
  EXPECT_EQ(row(r, "gemini").relay_base_url, "https://relay.example/v1");
  EXPECT_TRUE(row(r, "claude_desktop").configured);
  EXPECT_FALSE(row(r, "claude_desktop").changed);
  EXPECT_TRUE(row(r, "codex_cli").configured) << "configured, no verified_at, a fingerprint";
  EXPECT_FALSE(row(r, "codex_cli").changed);
  EXPECT_FALSE(row(r, "workbuddy").configured);
  EXPECT_EQ(row(r, "workbuddy").configuration_path, writer_.file("workbuddy").string());
  EXPECT_TRUE(row(r, "antigravity").configuration_path.has_value());
  EXPECT_EQ(row(r, "claude_desktop").configuration_path, std::nullopt);

  // Claude desktop edited by hand, Antigravity's file deleted, Codex drifted.
  std::ofstream(writer_.file("claude_desktop"), std::ios::app) << "\n";
  fs::remove(writer_.file("antigravity"));
  codex_current_ = false;
  r = rows();
  EXPECT_TRUE(row(r, "claude_desktop").changed);
  EXPECT_TRUE(row(r, "antigravity").changed);
  EXPECT_TRUE(row(r, "codex_cli").changed);
  EXPECT_FALSE(row(r, "gemini").changed) << "never changed when not configured";

  // "passed" without verified_at does not count for the Codex tool.
  app_->settings.write()->agents["codex"].applied_binding->verification = "passed";
  EXPECT_FALSE(row(rows(), "codex_cli").configured);

  // WorkBuddy on a local provider is compared through its target.
  bind("workbuddy");
  app_->settings.write()->agents["workbuddy"].applied_binding->credential_ref.source = "local_provider";
  services_.files.workbuddy_target_fingerprint = []() -> Result<std::optional<std::string>> {
    return std::optional<std::string>("another-target");
  };
  EXPECT_TRUE(row(rows(), "workbuddy").changed);
  // An inspection that fails only hides the path.
  services_.files.workbuddy_inspect = []() -> Result<std::optional<WorkbuddyTarget>> {
    return failure("WorkBuddy 配置目录无效。");
  };
  EXPECT_EQ(row(rows(), "workbuddy").configuration_path, std::nullopt);
}

TEST_F(PageTest, RowsSerialiseInTheirOrderWithNulls) {
  ClientView v;
  v.tool = "gemini";
  v.model = "m";
  const std::string text = to_json(std::vector<ClientView>{v}).dump();
  EXPECT_EQ(text,
            R"([{"tool":"gemini","detection":{"installed":false,"path":null,"version":null,)"
            R"("evidence":[],"warnings":[]},"configured":false,"changed":false,"model":"m",)"
            R"("relay_base_url":null,"configuration_path":null}])");
}

// ---- Install -------------------------------------------------------------------

TEST_F(PageTest, GeminiInstallsNodeOnlyWhenTooOldAndStopsAtAHandOff) {
  struct Case {
    const char* node_version;
    bool hand_off;
    bool node_installed;
    bool gemini_installed;
    std::optional<ErrorCode> error;
  };
  const Case cases[] = {
      {"22.11.0", false, false, true, std::nullopt},
      {"20.18.0", false, true, true, std::nullopt},
      {"20.18.0", true, true, false, ErrorCode::NodeInstallRequired},
  };
  for (const Case& c : cases) {
    int node_installs = 0, gemini_installs = 0, path_setups = 0;
    std::optional<std::uint64_t> minimum;
    page_.check_nodejs = [&] {
      kovra_agents::install::ToolCheck t;
      t.executable = "/usr/bin/node";
      t.version = c.node_version;
      return t;
    };
    page_.check_npm = [] {
      kovra_agents::install::ToolCheck t;
      t.executable = "/usr/bin/npm";
      t.version = "10.9.0";
      return t;
    };
    page_.install_nodejs = [&](const kovra_core::http::Client&,
                               const kovra_agents::install::NodeInstallOptions& o)
        -> Result<kovra_agents::install::NodeInstallResult> {
      ++node_installs;
      minimum = o.minimum_major;
      kovra_agents::install::NodeInstallResult r;
      r.manual_handoff = c.hand_off;
      return r;
    };
    page_.install_gemini = [&]() -> Result<Detection> {
      ++gemini_installs;
      return found(dir_ / "bin" / "gemini");
    };
    page_.ensure_on_path = [&]() -> Result<void> {
      ++path_setups;
      return {};
    };
    rows();
    const int before = detections_;
    auto r = install(page_, *app_, "gemini");
    EXPECT_EQ(node_installs, c.node_installed ? 1 : 0) << c.node_version;
    if (c.node_installed) {
      EXPECT_EQ(minimum, 22u);
    }
    EXPECT_EQ(gemini_installs, c.gemini_installed ? 1 : 0) << c.node_version;
    EXPECT_EQ(path_setups, c.gemini_installed ? 1 : 0);
    rows();
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), *c.error);
      EXPECT_EQ(r.error().message(), kNodeRequiredMessage);
      EXPECT_EQ(detections_, before) << "a failure leaves the cache";
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->path, (dir_ / "bin" / "gemini").string());
      EXPECT_EQ(detections_, before + 5) << "a success empties the cache";
    }
  }
}

TEST_F(PageTest, RefusalsAndCodexInstallation) {
  EXPECT_EQ(install(page_, *app_, "cursor").error().message(), "未知客户端。");
  EXPECT_EQ(install(page_, *app_, "antigravity").error().message(), kAntigravityInstallMessage);
  EXPECT_EQ(install(page_, *app_, "workbuddy").error().message(), kWorkbuddyInstallMessage);
  page_.install_claude_desktop = []() -> Result<Detection> { throw std::runtime_error("gone"); };
  EXPECT_EQ(install(page_, *app_, "claude_desktop").error().message(), kClaudeInstallUnfinishedMessage);

  int codex_installs = 0;
  page_.install_codex_cli = [&](state::App&) -> Result<void> {
    ++codex_installs;
    return {};
  };
  installed_ = {"codex_cli"};
  auto r = install(page_, *app_, "codex_cli");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(codex_installs, 1);
  EXPECT_TRUE(r->installed) << "the detection after installing";
}

TEST_F(PageTest, TwoInstallsSentTogetherRunOneAfterTheOther) {
  std::atomic<int> running{0}, most{0};
  page_.check_nodejs = [] {
    kovra_agents::install::ToolCheck t;
    t.executable = "/usr/bin/node";
    t.version = "22.1.0";
    return t;
  };
  page_.check_npm = page_.check_nodejs;
  page_.ensure_on_path = []() -> Result<void> { return {}; };
  page_.install_gemini = [&]() -> Result<Detection> {
    most = std::max(most.load(), ++running);
    std::this_thread::sleep_for(50ms);
    --running;
    return found(dir_ / "gemini");
  };
  std::thread other([&] { EXPECT_TRUE(install(page_, *app_, "gemini").ok()); });
  EXPECT_TRUE(install(page_, *app_, "gemini").ok());
  other.join();
  EXPECT_EQ(most, 1);
}

// ---- Launch --------------------------------------------------------------------

TEST_F(PageTest, LaunchChecksInOrderAndStartsNothingWhenOneFails) {
  bind("gemini");
  bind("claude_desktop");
  bind("workbuddy", "failed");
  bind("codex_cli", "configured");
  const AgentState gemini = app_->settings.read()->agents.at("gemini");
  app_->settings.write()->agents["antigravity"] = gemini;
  installed_ = {"gemini", "claude_desktop", "codex_cli"};
  {
    // Antigravity is refused before the configuration lock: holding the
    // lock here would otherwise block the call.
    auto held = app_->config_lock.lock();
    EXPECT_EQ(launch(services_, page_, *app_, "antigravity").error().message(), kOpenAntigravityMessage);
  }
  struct Case {
    const char* client;
    std::function<void()> arrange;
    std::string_view message;
  };
  const Case cases[] = {
      {"cursor", [] {}, "未知客户端。"},
      {"gemini", [this] { app_->settings.write()->agents.erase("gemini"); }, kConfigureFirstMessage},
      {"workbuddy", [] {}, kVerifyFirstMessage},
      {"claude_desktop", [this] { std::ofstream(writer_.file("claude_desktop"), std::ios::app) << " "; },
       kReconfigureMessage},
      {"codex_cli", [this] { codex_current_ = false; }, "Codex 配置已变化。"},
      {"claude_desktop",
       [this] {
         bind("claude_desktop");
         ASSERT_TRUE(app_->vault->remove("tool-credential-claude_desktop-1700000000000001").ok());
       },
       kCredentialGoneMessage},
      {"codex_cli",
       [this] {
         codex_current_ = true;
         installed_.erase("codex_cli");
       },
       kNotInstalledMessage},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto r = launch(services_, page_, *app_, c.client);
    ASSERT_FALSE(r.ok()) << c.client;
    EXPECT_EQ(r.error().message(), c.message) << c.client;
  }
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(opened_.empty());
}

TEST_F(PageTest, LaunchOpensDesktopAppsAndGivesGeminiItsFiveVariables) {
  bind("gemini");
  bind("claude_desktop");
  installed_ = {"gemini", "claude_desktop"};
  fs::create_directories(dir_ / "apps" / "claude_desktop");
  fs::create_directories(dir_ / "apps");
  std::ofstream(dir_ / "apps" / "gemini") << "#!/bin/sh\n";
  page_.home = dir_ / "home";

  ASSERT_TRUE(launch(services_, page_, *app_, "claude_desktop").ok());
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], dir_ / "apps" / "claude_desktop");

  ASSERT_TRUE(launch(services_, page_, *app_, "gemini").ok());
  ASSERT_EQ(started_.size(), 1u);
  const process::Command& c = started_[0];
  EXPECT_EQ(c.args, std::vector<std::string>{(dir_ / "apps" / "gemini").string()});
  EXPECT_EQ(c.working_dir, dir_ / "home");
  ASSERT_TRUE(c.env);
  for (const auto& [name, value] : gemini_launch_environment(kKey, "https://relay.example/v1", "m-gemini")) {
    ASSERT_TRUE(c.env->count(name)) << name;
    EXPECT_EQ(c.env->at(name), value) << name;
  }
  for (const std::string& arg : c.args) EXPECT_EQ(arg.find(kKey), std::string::npos);
}

// The real start: a recording terminal runs the launcher script the way a
// terminal emulator does, and a recording client writes down its argv,
// working folder and the variables it received.
TEST_F(PageTest, TheStartedGeminiProgramReceivesTheVariables) {
  bind("gemini");
  installed_ = {"gemini"};
  const fs::path apps = dir_ / "apps";
  const fs::path record = dir_ / "record.txt";
  fs::create_directories(apps);
  fs::create_directories(dir_ / "home");
  {
    std::ofstream client(apps / "gemini");
    client << "#!/bin/sh\n{ echo \"pwd=$(pwd)\"; echo \"args=$*\"; env; } > '" << record.string()
           << ".part' && mv '" << record.string() << ".part' '" << record.string() << "'\n";
  }
  {
    std::ofstream terminal(dir_ / "terminal");
    terminal << "#!/bin/sh\n[ \"$1\" = -e ] && shift\nexec \"$@\"\n";
  }
  fs::permissions(apps / "gemini", fs::perms::owner_all);
  fs::permissions(dir_ / "terminal", fs::perms::owner_all);
  page_.start = {};
  page_.home = dir_ / "home";
  const fs::path terminal = dir_ / "terminal";
  page_.terminal_command = [terminal](const fs::path& exe, const fs::path& home) -> Result<process::Command> {
    process::Command c;
    c.program = terminal;
    c.args = {"-e", "/bin/sh", "-c", "cd -- \"$1\" && exec \"$2\"", "kovra-launch", home.string(), exe.string()};
    c.env = process::process_environment();
    c.working_dir = home;
    return c;
  };
  ASSERT_TRUE(launch(services_, page_, *app_, "gemini").ok());
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  const std::string got = text.str();
  EXPECT_NE(got.find("pwd=" + (dir_ / "home").string() + "\n"), std::string::npos) << got;
  for (const auto& [name, value] : gemini_launch_environment(kKey, "https://relay.example/v1", "m-gemini"))
    EXPECT_NE(got.find("\n" + name + "=" + value + "\n"), std::string::npos) << name;
}

// ---- Restore -------------------------------------------------------------------

class RestoreTest : public PageTest {
 protected:
  // Configures `client`: its file written over `original`, the record kept.
  void configure(const std::string& client, const std::optional<std::string>& original) {
    if (original) {
      ASSERT_TRUE(kovra_core::atomic::write_atomic(writer_.file(client), *original, true).ok());
    }
    auto undo = writer_.write(client, "https://relay.example/v1", kKey, "m");
    ASSERT_TRUE(undo.ok());
    ASSERT_TRUE(app_->vault->set("additional-original-" + client, undo->to_json().value().view()).ok());
    bind_existing(client);
  }
  void bind_existing(const std::string& client) {
    AppliedBinding b;
    b.vault_handle = "tool-credential-" + client + "-1700000000000001";
    b.verification = "passed";
    AgentState agent;
    agent.connected = true;
    agent.applied_binding = b;
    app_->settings.write()->agents[client] = agent;
    app_->settings.write()->configuration_keys[client] = {};
  }
  std::optional<std::string> file(const std::string& client) {
    return kovra_agents::additional_clients::read(writer_.file(client)).value();
  }
  bool has_record(const std::string& client) {
    return app_->vault->get("additional-original-" + client).value().has_value();
  }
};

TEST_F(RestoreTest, PutsTheOriginalBackForgetsTheBindingAndQueuesTheKey) {
  configure("claude_desktop", std::string("{\"mine\":true}"));
  ASSERT_TRUE(restore_client(services_, *app_, "claude_desktop").ok());
  EXPECT_EQ(file("claude_desktop"), "{\"mine\":true}");
  const Settings saved = Settings::load().value();
  EXPECT_FALSE(saved.agents.count("claude_desktop"));
  EXPECT_FALSE(saved.configuration_keys.count("claude_desktop"));
  EXPECT_EQ(saved.pending_local_credential_cleanup,
            std::vector<std::string>{"tool-credential-claude_desktop-1700000000000001"});
  EXPECT_FALSE(has_record("claude_desktop"));
  // A second restore finds nothing to restore.
  EXPECT_EQ(restore_client(services_, *app_, "claude_desktop").error().message(), kNoOriginalMessage);
}

TEST_F(RestoreTest, EdgeCases) {
  // Already restored by hand: no file touched, bookkeeping done.
  configure("workbuddy", std::nullopt);
  fs::remove(writer_.file("workbuddy"));
  ASSERT_TRUE(restore_client(services_, *app_, "workbuddy").ok());
  EXPECT_EQ(file("workbuddy"), std::nullopt);
  EXPECT_FALSE(app_->settings.read()->agents.count("workbuddy"));
  EXPECT_FALSE(has_record("workbuddy"));

  // The user changed what was written: refused, naming the client and the
  // file, and nothing changes.
  configure("claude_desktop", std::nullopt);
  ASSERT_TRUE(kovra_core::atomic::write_atomic(writer_.file("claude_desktop"),
                                               "{\"base_url\":\"mine\",\"edited\":1}", true).ok());
  auto r = restore_client(services_, *app_, "claude_desktop");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Claude Desktop 的配置文件中本应用写入的设置已被改动，未做恢复，文件保持原样：" +
                                     writer_.file("claude_desktop").string() + "。");
  EXPECT_EQ(r.error().param("path")->get<std::string>(), writer_.file("claude_desktop").string());
  EXPECT_TRUE(app_->settings.read()->agents.count("claude_desktop"));
  EXPECT_TRUE(has_record("claude_desktop"));

  // A gateway variable refuses Antigravity before the record is read.
  services_.files.antigravity_ensure_no_conflicts = [] { return Result<void>(failure("存在网关环境变量。")); };
  EXPECT_EQ(restore_client(services_, *app_, "antigravity").error().message(), "存在网关环境变量。");

  // A handle that is not this client's own key is not queued.
  configure("antigravity", std::nullopt);
  services_.files.antigravity_ensure_no_conflicts = [] { return Result<void>(); };
  app_->settings.write()->agents["antigravity"].applied_binding->vault_handle = "local-provider-p1";
  const auto queued = app_->settings.read()->pending_local_credential_cleanup;
  ASSERT_TRUE(restore_client(services_, *app_, "antigravity").ok());
  EXPECT_EQ(app_->settings.read()->pending_local_credential_cleanup, queued);

  // An unreadable record.
  ASSERT_TRUE(app_->vault->set("additional-original-gemini", "not a record").ok());
  EXPECT_EQ(restore_client(services_, *app_, "gemini").error().message(), kRecordInvalidMessage);
}

TEST_F(RestoreTest, AFailedSaveWritesTheFilesAgainAndPutsBackOnlyTheClientsEntries) {
  configure("claude_desktop", std::string("{\"mine\":true}"));
  const std::string written = *file("claude_desktop");
  app_->settings.write()->pending_local_credential_cleanup = {"tool-credential-gemini-1"};
  const Settings before = *app_->settings.read();
  services_.save_settings = [](const Settings&) -> Result<void> {
    return KovraError(ErrorCode::DiskFull, "磁盘已满。");
  };
  auto r = restore_client(services_, *app_, "claude_desktop");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::DiskFull);
  EXPECT_EQ(file("claude_desktop"), written);
  EXPECT_EQ(*app_->settings.read(), before);
  EXPECT_TRUE(has_record("claude_desktop"));

  // When the files cannot be written again, the user is told to check them.
  services_.save_settings = [this](const Settings&) -> Result<void> {
    std::ofstream(writer_.file("claude_desktop")) << "{\"meanwhile\":1}";
    return KovraError(ErrorCode::DiskFull, "磁盘已满。");
  };
  r = restore_client(services_, *app_, "claude_desktop");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kRestoreUncompensatedMessage);
}

}  // namespace
}  // namespace kovra_app::additional_clients
