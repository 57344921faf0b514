/*
 * Drives the application's start-up from argument list to exit status, with fakes for the shell,
 * window, page, notifier and opener, and with the data folder and instance gate inside a temporary
 * folder. deps() wires the fakes and start() turns strings into argv; startup() then opens the
 * FakeShell, whose run() executes posted jobs while a driver thread plays the user. The fakes
 * write into one shared log, whose order the main test compares. Failure tests make one step fail
 * and check the status, the error text and how far the start got.
 */
#include "desktop/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "app/transactions/local_transaction.h"
#include "core/atomic.h"
#include "support/fs_faults.h"
#include "core/paths.h"
#include "desktop/real_app_state.h"
#include "fakes.h"
#include "platform/instance_gate.h"
#include "support/temp_dir.h"
#include "table_builder.h"

namespace kovra_desktop {
namespace {

using kovra_test::CallLog;
namespace instance = kovra_platform::instance;

// A shell without a display: run() is the loop, on the thread that called it, while post() and
// quit() may be called from other threads. m_ guards jobs_ and status_.
class FakeShell : public kovra_platform::Shell {
 public:
  FakeShell(CallLog& log, kovra_platform::ShellConfig config)
      : config(std::move(config)), fake_window(log), fake_page(log), log_(log) {}

  kovra_platform::ShellConfig config;
  kovra_test::FakeWindow fake_window;
  kovra_test::FakePage fake_page;
  // Set by install_tray; calling it with an item's id stands for a click on that item.
  std::function<void(const std::string&)> on_item;
  // Runs on its own thread while the loop runs.
  std::function<void(FakeShell&)> driver;

  kovra_platform::Window& window() override { return fake_window; }
  kovra_platform::Page& page() override { return fake_page; }
  void set_appearance(kovra_platform::Appearance a) override {
    log_.add("appearance " + std::to_string(static_cast<int>(a)));
  }
  kovra_core::Result<void> install_tray(const std::vector<kovra_platform::MenuItem>& menu,
                                        std::function<void(const std::string&)> handler) override {
    std::string text = "tray";
    for (const auto& item : menu) text += " " + item.id + "=" + item.label;
    log_.add(text);
    on_item = std::move(handler);
    return {};
  }
  void set_tray_menu(const std::vector<kovra_platform::MenuItem>&) override {}
  void post(std::function<void()> job) override {
    std::lock_guard lock(m_);
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }
  int run() override {
    std::thread drive([this] {
      if (driver) driver(*this);
    });
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty() || status_; });
      // Quitting does not drop waiting jobs: the loop ends once the queue is empty, so an
      // on_loop() caller already queued still gets its answer.
      if (status_ && jobs_.empty()) break;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // Released while the job runs, because a job may call post() or quit(), which lock the same
      // mutex.
      lock.unlock();
      job();
      lock.lock();
    }
    lock.unlock();
    // The driver holds a reference to this shell, so it must end before run() returns. The lock is
    // released first because the driver may still call post() or quit().
    drive.join();
    return *status_;
  }
  void quit(int status) override {
    std::lock_guard lock(m_);
    // The first status counts: quit(0) followed by quit(1) makes run() return 0.
    if (!status_) status_ = status;
    cv_.notify_all();
  }
  void run_page_script(std::string, std::function<void(kovra_core::Result<std::string>)>) override {
  }
  // Runs `job` on the loop and waits for it.
  void on_loop(std::function<void()> job) {
    // Callers must be off the loop thread: called from a job, the wait would block the very loop
    // that has to run the new job. The locals can be captured by reference because the wait holds
    // this frame until the job has run.
    std::promise<void> done;
    post([&] {
      job();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  CallLog& log_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::optional<int> status_;
};

struct StartupTest : ::testing::Test {
  // Declared first because the two guards below build their values from it; it is also destroyed
  // last, after they are gone.
  kovra_test::TempDir dir;
  kovra_test::EnvGuard runtime_env{"XDG_RUNTIME_DIR", (dir / "run").string()};
  kovra_test::EnvGuard data_env{"KOVRA_DATA_DIR", (dir / "data").string()};
  // The table's entries point into bytes that the builder owns, so the builder comes first and
  // outlives the table.
  assets::TableBuilder builder;
  assets::AssetTable table;
  CallLog log;
  kovra_core::runtime::Runtime runtime;
  std::shared_ptr<RealAppState> app;
  // Owned by startup(), which receives the unique_ptr. After start() returns it is only compared
  // with null, and null means that the start ended before a shell was opened.
  FakeShell* shell = nullptr;
  int errors_shown = 0;

  // The runtime folder is made here, private to its owner; the data folder is not, so that a test
  // can create it with a mode of its own.
  StartupTest() {
    ::mkdir((dir / "run").c_str(), 0700);
    builder.add("/index.html", "<p>x</p>");
    table = builder.build();
  }

  StartupDeps deps(std::function<void(FakeShell&)> driver) {
    StartupDeps d;
    d.install_logging = false;
    d.runtime = &runtime;
    d.assets = &table;
    d.make_app = [this]() -> kovra_core::Result<std::shared_ptr<AppState>> {
      app = KOVRA_TRY(RealAppState::create());
      return std::shared_ptr<AppState>(app);
    };
    d.open_shell = [this, driver](kovra_platform::ShellConfig config)
        -> kovra_core::Result<std::unique_ptr<kovra_platform::Shell>> {
      auto s = std::make_unique<FakeShell>(log, std::move(config));
      s->fake_window.area = kovra_platform::WorkArea{0, 0, 1920, 1080, 1};
      s->driver = driver;
      shell = s.get();
      return std::unique_ptr<kovra_platform::Shell>(std::move(s));
    };
    d.make_notifier = [this] { return std::make_unique<kovra_test::FakeNotifier>(log); };
    d.make_opener = [this] { return std::make_unique<kovra_test::FakeOpener>(log); };
    d.show_error = [this](std::string_view, std::string_view) {
      ++errors_shown;
      return false;
    };
    return d;
  }

  int start(std::vector<std::string> args, StartupDeps d) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return startup(static_cast<int>(argv.size()), argv.data(), std::move(d));
  }

  static bool contains(const std::vector<std::string>& entries, const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
  }
};

TEST_F(StartupTest, RunsTheSetupAnswersTheBridgeAndQuitsFromTheTray) {
  std::string snapshot_wire, unknown_wire;
  const int status = start(
      {"kovra-desktop", "kovradesktop://v1/import?a", "--not-a-link"}, deps([&](FakeShell& s) {
        // A second launch hands over a link.
        ASSERT_TRUE(instance::send_handover(kovra_test::read_file(dir / "data" / "instance.lock"),
                                            {{"kovra-desktop", "kovradesktop://v1/import?b"}, "/"})
                        .ok());
        // The handover adds its entries after the ten of the start list, which brings the log to
        // 17. The event emitted next adds two, the notification and the page event, which gives
        // 19.
        ASSERT_TRUE(log.wait_for_count(17));
        // An application event goes to the notifications and the page.
        app->app()->emit(kovra_app::Notify{"t", "b", "info"});
        ASSERT_TRUE(log.wait_for_count(19));
        std::promise<std::string> a, b;
        s.config.invoke("get_snapshot", commands::Json::object(),
                        [&](std::string w) { a.set_value(w); });
        s.config.invoke("nope", commands::Json::object(), [&](std::string w) { b.set_value(w); });
        snapshot_wire = a.get_future().get();
        unknown_wire = b.get_future().get();
        EXPECT_TRUE(s.config.on_close_request());  // close_to_tray: hide
        s.on_loop([&] { s.on_item("quit"); });
      }));
  EXPECT_EQ(status, 0);
  const auto entries = log.entries();
  const std::vector<std::string> expected_start = {
      "appearance 0",  // the settings' default theme, "light"
      "min 768x600",
      "size 1120x780",
      "move 392,130",
      "show",
      "show",
      "unminimize",
      "focus",
      "event resource-import-available null",
      "tray show=打开 Kovra 助手 quit=退出",
  };
  ASSERT_GE(entries.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + expected_start.size()),
            expected_start);
  EXPECT_TRUE(contains(entries, "event resource-import-available null"));
  EXPECT_TRUE(contains(entries, "notify t / b"));
  EXPECT_TRUE(contains(
      entries, R"(event app-event {"kind":"notify","title":"t","body":"b","band":"info"})"));
  // One belongs to the start list above, the second to the link handed over by the later launch.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "event resource-import-available null"), 2);
  EXPECT_NE(snapshot_wire.find(R"("signed_in":false)"), std::string::npos) << snapshot_wire;
  EXPECT_EQ(unknown_wire, R"({"ok":false,"error":"command nope not found"})");
}

TEST_F(StartupTest, ApplicationFailureSaysUnableToStartAndExitsNonZero) {
  StartupDeps d = deps({});
  d.make_app = []() -> kovra_core::Result<std::shared_ptr<AppState>> {
    return kovra_core::KovraError(kovra_core::ErrorCode::ConfigRestoreFailed, "journal corrupt");
  };
  testing::internal::CaptureStderr();
  const int status = start({"kovra-desktop"}, std::move(d));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "unable to start: ConfigRestoreFailed: journal corrupt\n");
  EXPECT_EQ(errors_shown, 1);
  // The application is built before the shell, so a failure there opens no window.
  EXPECT_EQ(shell, nullptr);
}

TEST_F(StartupTest, DamagedSettingsJournalStopsTheRealApplication) {
  // The application object's own start-up refuses a settings journal it
  // cannot read; the process says so and ends with a failure status.
  ASSERT_TRUE(kovra_desktop::prepare_data_dir().ok());
  const auto journal =
      kovra_app::local_transaction::journal_path(kovra_core::paths::settings_path());
  kovra_test::write_file(journal, "{\"version\":");
  StartupDeps d = deps({});
  // Takes the production way of building the application; the shell and the other outside parts
  // stay fakes.
  d.make_app = standard_deps(table).make_app;
  testing::internal::CaptureStderr();
  const int status = start({"kovra-desktop"}, std::move(d));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.rfind("unable to start: ", 0), 0u) << err;
  EXPECT_NE(err.find(kovra_app::local_transaction::kDamagedJournalMessage), std::string::npos)
      << err;
  EXPECT_EQ(errors_shown, 1);
  EXPECT_EQ(shell, nullptr);
  // The refusal leaves the journal where it was, so nothing it recorded is thrown away.
  EXPECT_TRUE(std::filesystem::exists(journal));
}

TEST_F(StartupTest, UnreadableSettingsThatCannotBeKeptStopTheRealApplication) {
  // Starting on defaults would let the first save replace the user's only
  // copy of the settings; the process says why and ends instead.
  ASSERT_TRUE(kovra_desktop::prepare_data_dir().ok());
  kovra_test::write_file(kovra_core::paths::settings_path(), "{\"language\": ");
  StartupDeps d = deps({});
  d.make_app = standard_deps(table).make_app;
  // No room for the copy of the unreadable file.
  kovra_test::FailCreate ops("settings.json.unreadable-");
  int status = 0;
  std::string err;
  {
    // The failing file operations apply only inside this block; the settings are read back
    // afterwards with the normal ones in place.
    kovra_core::atomic::ScopedFsOps scoped(ops);
    testing::internal::CaptureStderr();
    status = start({"kovra-desktop"}, std::move(d));
    err = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.rfind("unable to start: ", 0), 0u) << err;
  EXPECT_NE(err.find("could not be copied"), std::string::npos) << err;
  EXPECT_EQ(errors_shown, 1);
  EXPECT_EQ(shell, nullptr);
  EXPECT_EQ(kovra_test::read_file(kovra_core::paths::settings_path()), "{\"language\": ");
}

// lstat reports a link itself instead of its target, and 07777 keeps the permission bits together
// with setuid, setgid and sticky. A path that cannot be examined gives 0, which matches none of
// the modes expected below.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A data folder left open by an older version (0755, its state files 0644)
// is made private at start-up; a file of another kind is left alone.
TEST_F(StartupTest, AnExistingOpenDataFolderIsMadePrivate) {
  const std::filesystem::path data = dir / "data";
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);  // whatever the umask took away
  ASSERT_EQ(::mkdir((data / "desktop-config").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data / "desktop-config").c_str(), 0755), 0);
  const char* state[] = {"settings.json", "lines.json", "line-probe-history-v1.json",
                         "desktop-config/0a1b.json"};
  for (const char* name : state) {
    kovra_test::write_file(data / name, "{}");
    ASSERT_EQ(::chmod((data / name).c_str(), 0644), 0);
  }
  kovra_test::write_file(dir / "elsewhere.json", "{}");
  ASSERT_EQ(::chmod((dir / "elsewhere.json").c_str(), 0644), 0);
  // The link sits in the data folder but leads outside it; a chmod that followed it would turn
  // elsewhere.json from 0644 to 0600.
  std::filesystem::create_symlink(dir / "elsewhere.json", data / "manifest.json");

  ASSERT_TRUE(kovra_desktop::prepare_data_dir().ok());
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "desktop-config"), 0700u);
  for (const char* name : state) EXPECT_EQ(mode_of(data / name), 0600u) << name;
  EXPECT_EQ(mode_of(dir / "elsewhere.json"), 0644u) << "a link is not followed";
}

TEST_F(StartupTest, FailedSetupEndsStartUp) {
  StartupDeps d = deps({});
  // Copied first, so the replacement below can call the original opener and then change the shell
  // it returns.
  auto open = d.open_shell;
  d.open_shell = [open](kovra_platform::ShellConfig config) {
    auto s = open(std::move(config));
    // The failure is planted before start-up receives the shell, so its first show() meets it. The
    // cast holds because the opener from deps() builds a FakeShell.
    static_cast<FakeShell&>(**s).fake_window.fail_show =
        kovra_core::KovraError(kovra_core::ErrorCode::Internal, "cannot show");
    return s;
  };
  testing::internal::CaptureStderr();
  const int status = start({"kovra-desktop"}, std::move(d));
  const std::string err = testing::internal::GetCapturedStderr();
  // A setup failure after the shell has opened ends with 101, unlike the 1 of the failures before
  // it.
  EXPECT_EQ(status, 101);
  EXPECT_EQ(err, "error while running kovrani desktop: Internal: cannot show\n");
}

// When the single-instance folder cannot be trusted (here: another user
// created it first), the application refuses to start instead of running
// without the gate.
TEST_F(StartupTest, AnUntrustedInstanceFolderStopsTheStart) {
  // The runtime folder then counts as another user's too: the fallback
  // folder stays inside the test's own home.
  kovra_test::EnvGuard home{"HOME", (dir / "home").string()};
  kovra_test::EnvGuard cache{"XDG_CACHE_HOME", std::nullopt};
  // Created while ownership still looks right, so the start meets an existing folder of another
  // owner, not a failure to create one.
  ASSERT_TRUE(instance::runtime_folder().ok());
  // Reports an owner one above the real one, so a folder of this user looks like another's.
  instance::set_owner_check_for_tests([](const struct stat& st) { return st.st_uid + 1; });
  StartupDeps d = deps({});
  bool built = false;
  d.make_app = [&]() -> kovra_core::Result<std::shared_ptr<AppState>> {
    built = true;
    return kovra_core::KovraError(kovra_core::ErrorCode::Internal, "not expected");
  };
  testing::internal::CaptureStderr();
  const int status = start({"kovra-desktop"}, std::move(d));
  const std::string err = testing::internal::GetCapturedStderr();
  // The check is shared by the whole process, so it is reset before the results are examined, and
  // later tests see the real owner.
  instance::set_owner_check_for_tests({});
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(built);
  EXPECT_EQ(errors_shown, 1);
  EXPECT_NE(err.find("unable to start: 单实例文件夹"), std::string::npos) << err;
}

TEST_F(StartupTest, SecondLaunchHandsOverAndBuildsNothing) {
  ASSERT_TRUE(instance::runtime_folder().ok());
  ASSERT_TRUE(prepare_data_dir().ok());
  std::promise<instance::Handover> got;
  auto first = instance::acquire(dir / "data", dir / "run" / "kovra-desktop", {{"first"}, "/"},
                                 [&](instance::Handover h) { got.set_value(std::move(h)); });
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->listener);
  StartupDeps d = deps({});
  bool built = false;
  d.make_app = [&]() -> kovra_core::Result<std::shared_ptr<AppState>> {
    built = true;
    return kovra_core::KovraError(kovra_core::ErrorCode::Internal, "not expected");
  };
  // Handing over counts as success, so the second launch exits with 0.
  EXPECT_EQ(start({"kovra-desktop", "kovradesktop://v1/import?z"}, std::move(d)), 0);
  EXPECT_FALSE(built);
  const instance::Handover h = got.get_future().get();
  EXPECT_EQ(h.args, (std::vector<std::string>{"kovra-desktop", "kovradesktop://v1/import?z"}));
}

// A second start on the same data folder from another session (ssh, su,
// cron: no XDG_RUNTIME_DIR, another one, a relative one) meets the first
// instance's gate and hands over; it never builds a second application.
TEST_F(StartupTest, ASecondStartFromAnotherSessionHandsOverToTheFirst) {
  kovra_test::EnvGuard home{"HOME", (dir / "home").string()};
  kovra_test::EnvGuard cache{"XDG_CACHE_HOME", std::nullopt};
  std::filesystem::create_directories(dir / "home");
  ::mkdir((dir / "run2").c_str(), 0700);
  // The second starts run on the driver thread while the first is inside its loop, because only a
  // live first instance can take a handover.
  StartupDeps first_deps = deps([&](FakeShell& s) {
    struct Case {
      const char* what;
      std::optional<std::string> runtime;
    };
    const Case cases[] = {
        {"no runtime folder", std::nullopt},
        {"another runtime folder", (dir / "run2").string()},
        {"a relative runtime folder", "run"},
    };
    for (const Case& c : cases) {
      // Changes only the runtime folder, for one case, and is undone at the end of the pass. The
      // data folder stays the same, which is how the second start finds the first.
      kovra_test::EnvGuard runtime{"XDG_RUNTIME_DIR", c.runtime};
      StartupDeps second = deps({});
      bool built = false;
      second.make_app = [&]() -> kovra_core::Result<std::shared_ptr<AppState>> {
        built = true;
        return kovra_core::KovraError(kovra_core::ErrorCode::Internal, "not expected");
      };
      std::vector<std::string> args = {"kovra-desktop", std::string("kovradesktop://v1/import?") + c.what};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      const int status = startup(static_cast<int>(argv.size()), argv.data(), std::move(second));
      EXPECT_EQ(status, 0) << c.what;
      EXPECT_FALSE(built) << c.what;
    }
    // Nothing but the driver ends the first instance here, so without this its run() would never
    // return.
    s.quit(0);
  });
  EXPECT_EQ(start({"kovra-desktop"}, std::move(first_deps)), 0);
}

}  // namespace
}  // namespace kovra_desktop
