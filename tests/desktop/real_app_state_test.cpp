// The shell's view of the application object: the snapshot as the page gets
// it, the application's events as JSON with their lag, and the settings the
// window reads without waiting.
#include "desktop/real_app_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/configuration/recovery.h"
#include "core/atomic.h"
#include "desktop/desktop_services.h"
#include "desktop/update_commands.h"
#include "support/temp_dir.h"

namespace {

using kovra_desktop::EventItem;
using kovra_desktop::RealAppState;

struct RealAppStateTest : ::testing::Test {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard data{"KOVRA_DATA_DIR", (dir / "data").string()};
  kovra_test::EnvGuard vault{"KOVRA_VAULT_FILE", (dir / "vault.json").string()};
};

TEST_F(RealAppStateTest, SnapshotEventsAndSettings) {
  auto state = RealAppState::create();
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  auto& app = *(*state)->app();

  auto snapshot = (*state)->snapshot();
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->at("signed_in"), false);
  EXPECT_EQ(snapshot->at("version"), kovra_app::state::app_version());
  EXPECT_TRUE(snapshot->at("desktop_config").is_object());

  // A subscriber that falls behind by more than 64 events hears of the lag,
  // then the newest 64 in order.
  auto events = (*state)->subscribe();
  for (int i = 0; i < 70; ++i) {
    app.emit(kovra_app::ErrorEvent{"E", std::to_string(i)});
  }
  kovra_core::runtime::CancelToken cancel;
  const EventItem lag = events->next(cancel);
  ASSERT_EQ(lag.kind, EventItem::Kind::Lagged);
  EXPECT_EQ(lag.missed, 6u);
  const EventItem first = events->next(cancel);
  ASSERT_EQ(first.kind, EventItem::Kind::Event);
  EXPECT_EQ(first.event.dump(), R"({"kind":"error","code":"E","message":"6"})");

  // The window's settings are read without waiting for a writer.
  auto shell = (*state)->try_shell_settings();
  ASSERT_TRUE(shell.has_value());
  EXPECT_EQ(shell->theme, app.settings.read()->theme);
  EXPECT_EQ(shell->close_to_tray, app.settings.read()->close_to_tray);
  {
    auto writer = app.settings.write();
    EXPECT_FALSE((*state)->try_shell_settings().has_value());
  }
  EXPECT_TRUE((*state)->try_shell_settings().has_value());
}

TEST_F(RealAppStateTest, TheDataFolderIsMadePrivate) {
  ASSERT_TRUE(RealAppState::create().ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The update install waits for no one: while another holder keeps the
// application's configuration lock it is refused at once.
TEST_F(RealAppStateTest, UpdateInstallIsRefusedWhileTheConfigurationLockIsHeld) {
  auto state = RealAppState::create();
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  auto probe = kovra_desktop::config_lock_probe(*state);
  ASSERT_TRUE(probe);
  auto updates = kovra_desktop::make_app_updates(nullptr, probe);
  namespace msg = kovra_desktop::updater::message;

  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    auto guard = (*state)->app()->config_lock.lock();
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return held; });
  }
  EXPECT_EQ(probe(), nullptr);
  const auto refused = updates->install();
  EXPECT_EQ(refused.error, std::string(msg::kConfigBusy));
  EXPECT_EQ(refused.phase, kovra_desktop::updater::Phase::Idle);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  holder.join();

  // Free again: the probe holds the lock until its handle goes, and the
  // install goes on to its own checks (nothing was downloaded).
  {
    auto handle = probe();
    ASSERT_NE(handle, nullptr);
    bool taken = true;
    std::thread([&] { taken = (*state)->app()->config_lock.try_lock().has_value(); }).join();
    EXPECT_FALSE(taken);
  }
  EXPECT_NE(probe(), nullptr);
  const auto later = updates->install();
  ASSERT_TRUE(later.error.has_value());
  EXPECT_NE(*later.error, msg::kConfigBusy);

  // Anything but the application object has no lock to try.
  EXPECT_FALSE(kovra_desktop::config_lock_probe(nullptr));
}

// A tool write that a crash interrupted is rolled back before the settings
// are read: the file comes back from the recovery point, the settings the
// application starts with are those from before, and the mark is gone.
TEST_F(RealAppStateTest, StartUpRollsBackAnInterruptedToolWrite) {
  kovra_test::EnvGuard codex{"CODEX_HOME", (dir / "codex").string()};
  kovra_test::EnvGuard claude{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
  std::filesystem::create_directories(dir / "codex");
  kovra_test::write_file(dir / "codex" / "config.toml", "model = \"mine\"\n");
  {
    auto point = kovra_app::configuration::ConfigurationRecovery::capture("1-op", "codex", false);
    ASSERT_TRUE(point.ok()) << point.error().to_string();
    ASSERT_TRUE(point->begin("tool-credential-codex-1-op").ok());
    // What the crashed write had got to; the process ends there.
    ASSERT_TRUE(kovra_core::atomic::write_atomic(dir / "codex" / "config.toml", "model = \"relay\"\n", true).ok());
    auto settings = kovra_core::settings::Settings::defaults();
    settings.agents["codex"].connected = true;
    ASSERT_TRUE(settings.save().ok());
  }

  auto state = RealAppState::create();
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  EXPECT_EQ(kovra_test::read_file(dir / "codex" / "config.toml"), "model = \"mine\"\n");
  EXPECT_FALSE((*state)->app()->settings.read()->agents.contains("codex"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "backups" / "configuration" / "1-op" / "codex" /
                                       std::string(kovra_app::configuration::kInProgressName)));
}

// Start-up removes a dead run's temporary copy beside the autostart entry,
// which lies outside the data folder, and leaves a running process's copy.
TEST_F(RealAppStateTest, StartUpRemovesADeadRunsCopyOfTheAutostartEntry) {
  kovra_test::EnvGuard config{"XDG_CONFIG_HOME", (dir / "config").string()};
  const std::filesystem::path entry = kovra_desktop::XdgAutostart::entry_path();
  std::filesystem::create_directories(entry.parent_path());
  const std::string name = "." + entry.filename().string() + ".kovra-tmp-";
  kovra_test::write_file(entry.parent_path() / (name + "999999999-1-0"), "[Desktop Entry]\n");
  kovra_test::write_file(entry.parent_path() / (name + "1-1-0"), "[Desktop Entry]\n");
  auto state = RealAppState::create();
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(entry.parent_path() / (name + "999999999-1-0")));
  EXPECT_TRUE(std::filesystem::exists(entry.parent_path() / (name + "1-1-0")));
}

// A crashed write whose record was cut short: the application starts, the
// point and the tool's file stay as the crash left them, and the snapshot
// tells the page which point it is.
TEST_F(RealAppStateTest, StartUpGoesOnPastADamagedRecoveryPointAndReportsIt) {
  kovra_test::EnvGuard codex{"CODEX_HOME", (dir / "codex").string()};
  kovra_test::EnvGuard claude{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
  std::filesystem::create_directories(dir / "codex");
  kovra_test::write_file(dir / "codex" / "config.toml", "model = \"mine\"\n");
  const pid_t writer = ::fork();
  if (writer == 0) {
    auto point = kovra_app::configuration::ConfigurationRecovery::capture("1-op", "codex", false);
    if (!point.ok() || !point->begin("").ok()) ::_exit(2);
    kovra_test::write_file(dir / "codex" / "config.toml", "model = \"relay\"\n");
    ::_exit(0);  // killed before the mark went
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::filesystem::path folder = dir / "data" / "backups" / "configuration" / "1-op" / "codex";
  const std::string ledger = kovra_test::read_file(folder / "ledger.json");
  kovra_test::write_file(folder / "ledger.json", ledger.substr(0, ledger.size() / 2));

  auto state = RealAppState::create();
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  EXPECT_EQ(kovra_test::read_file(dir / "codex" / "config.toml"), "model = \"relay\"\n");
  EXPECT_TRUE(std::filesystem::exists(folder / std::string(kovra_app::configuration::kInProgressName)));
  auto snap = (*state)->snapshot();
  ASSERT_TRUE(snap.ok());
  const auto& records = (*snap)["damaged_records"];
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0]["kind"], "recovery_point");
  EXPECT_EQ(records[0]["tool"], "codex");
  EXPECT_EQ(records[0]["path"], folder.string());
  EXPECT_EQ(records[0]["copies"][0]["original"], (dir / "codex" / "config.toml").string());
}

}  // namespace
