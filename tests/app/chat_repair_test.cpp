// The chat-repair service: the engine reached with the active site and the
// Codex home, behind the configuration lock, with an unfinished task turned
// into its own error.
#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/chat_repair.h"
#include "app/state.h"
#include "migrate/codex_home.h"
#include "platform/process_source.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kovra_app::state::App;

// An empty process table, so a Codex that happens to run on the machine cannot influence what
// these tests see.
class NoCodex final : public kovra_platform::ProcessSource {
 public:
  std::vector<kovra_platform::ProcessName> processes() override { return {}; }
  std::optional<std::string> executable(pid_t) override { return std::nullopt; }
};

// Member order matters here, because C++ initialises in declaration order: `dir_` must exist
// before the three guards build paths from it, and `none_` before `scoped_` takes it. Destruction
// runs the other way, so the guards and the scoped source are gone before the folder and the
// process table they depend on.
class ChatRepairService : public ::testing::Test {
 protected:
  ChatRepairService()
      : data_("KOVRA_DATA_DIR", (dir_ / "data").string()),
        vault_("KOVRA_VAULT_FILE", (dir_ / "vault.json").string()),
        codex_("CODEX_HOME", (dir_ / "codex").string()),
        scoped_(none_) {
    // Made up front because a test that writes no chat, such as the lock test, still needs a home
    // folder that exists.
    fs::create_directories(dir_ / "codex");
  }
  // Uses EXPECT because a fatal gtest assertion cannot be used in a function that returns a value.
  // On failure it gives a null pointer, so callers check the result with ASSERT_TRUE before they
  // dereference it.
  std::shared_ptr<App> start() {
    auto app = App::create();
    EXPECT_TRUE(app.ok()) << app.error().to_string();
    return app.ok() ? *app : nullptr;
  }

  kovra_test::TempDir dir_;
  kovra_test::EnvGuard data_;
  kovra_test::EnvGuard vault_;
  kovra_test::EnvGuard codex_;
  NoCodex none_;
  kovra_platform::ScopedProcessSource scoped_;
};

TEST_F(ChatRepairService, ScanRunAndRestoreThroughTheService) {
  const std::string id = "00000000-0000-4000-8000-000000000001";
  const fs::path chat = kovra_migrate_test::write_notification_chat(dir_ / "codex", id);
  // The bytes before the repair are kept, so the last comparison can show that restoring gives
  // back the exact file and not merely an equivalent one.
  const std::string before = kovra_test::read_file(chat);
  auto app = start();
  ASSERT_TRUE(app);
  auto view = kovra_app::chat_repair::scan(*app);
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  EXPECT_EQ(view->codex_home, fs::canonical(dir_ / "codex"));
  EXPECT_EQ(view->repairable_records, 1u) << view->to_json()->dump();
  const std::string text = view->to_json()->dump();
  EXPECT_TRUE(text.starts_with("{\"codex_home\":")) << text;

  // The service adds no check of its own: an empty token goes to the engine.
  auto refused = kovra_app::chat_repair::run(*app, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "诊断后聊天内容或索引已变化，请重新扫描。");

  // The token from the scan is still accepted after the refused run, so the refusal did not use it
  // up.
  auto repaired = kovra_app::chat_repair::run(*app, view->scan_token);
  ASSERT_TRUE(repaired.ok()) << repaired.error().to_string();
  EXPECT_EQ(repaired->status, "repaired");
  // Backups are kept inside the Codex home, in a folder named by the active site's id.
  EXPECT_TRUE(fs::is_directory(dir_ / "codex/chat_diagnostic_backups" / app->site.read()->site_id));
  auto restored = kovra_app::chat_repair::restore(*app, *repaired->backup_id);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(kovra_test::read_file(chat), before);
  // The configuration lock is free again.
  EXPECT_TRUE(app->config_lock.try_lock().has_value());
}

// CODEX_HOME spelled through a folder link, with a trailing slash or with
// "." and ".." parts names the same home: the same canonical path and scan
// token, and a backup made under one spelling restores under another.
TEST_F(ChatRepairService, EverySpellingOfTheHomeIsOneHome) {
  const std::string id = "00000000-0000-4000-8000-000000000002";
  const fs::path chat = kovra_migrate_test::write_notification_chat(dir_ / "codex", id);
  const std::string before = kovra_test::read_file(chat);
  fs::create_directory_symlink(dir_ / "codex", dir_ / "linked");
  // `other` has to be a real folder: on POSIX the system walks through it before it follows "..",
  // so the "dot parts" spelling would not resolve without it.
  fs::create_directories(dir_ / "other");
  const fs::path canonical = fs::canonical(dir_ / "codex");
  auto app = start();
  ASSERT_TRUE(app);
  // The scan under the fixture's own spelling is the baseline for the paths and tokens compared
  // below.
  auto plain = kovra_app::chat_repair::scan(*app);
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();

  const struct {
    const char* name;
    std::string home;
  } spellings[] = {
      {"folder link", (dir_ / "linked").string()},
      {"trailing slash", (dir_ / "codex").string() + "/"},
      {"dot parts", (dir_ / "other" / ".." / "." / "codex").string()},
      {"link with trailing slash", (dir_ / "linked").string() + "/"},
  };
  for (const auto& s : spellings) {
    // Shadows the fixture's setting for one pass of the loop. The application object stays the
    // same, so the home must be looked up again on each scan for the new spelling to count.
    kovra_test::EnvGuard spelled("CODEX_HOME", s.home);
    auto view = kovra_app::chat_repair::scan(*app);
    ASSERT_TRUE(view.ok()) << s.name << ": " << view.error().to_string();
    EXPECT_EQ(view->codex_home, canonical) << s.name;
    EXPECT_EQ(view->scan_token, plain->scan_token) << s.name;
  }

  std::optional<std::string> backup;
  {
    // The block ends this spelling before the restore sets another one, and `backup` is declared
    // outside it to carry the id across.
    kovra_test::EnvGuard spelled("CODEX_HOME", (dir_ / "linked").string());
    auto repaired = kovra_app::chat_repair::run(*app, plain->scan_token);
    ASSERT_TRUE(repaired.ok()) << repaired.error().to_string();
    ASSERT_EQ(repaired->status, "repaired");
    backup = repaired->backup_id;
  }
  ASSERT_TRUE(backup);
  // Shows that the repair really changed the chat. Otherwise the final comparison would hold even
  // if neither call did a thing.
  ASSERT_NE(kovra_test::read_file(chat), before);
  kovra_test::EnvGuard spelled("CODEX_HOME", (dir_ / "other" / ".." / "codex").string() + "/");
  auto restored = kovra_app::chat_repair::restore(*app, *backup);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(restored->status, "restored");
  EXPECT_EQ(kovra_test::read_file(chat), before);
}

// The flag is set while the lock is still held, so a scan that waited for the lock finds it true.
// A scan that got through early could finish while it was still false.
TEST_F(ChatRepairService, WaitsForTheConfigurationLock) {
  auto app = start();
  ASSERT_TRUE(app);
  std::atomic<bool> released{false};
  std::atomic<bool> finished_after_release{false};
  // Declared outside the block so that the join comes after the lock is released. Joining while
  // holding the lock would deadlock, with the scan waiting for the lock and this thread waiting
  // for the scan.
  std::thread scanner;
  {
    auto held = app->config_lock.lock();
    scanner = std::thread([&] {
      auto view = kovra_app::chat_repair::scan(*app);
      finished_after_release = view.ok() && released.load();
    });
    released = true;
  }
  scanner.join();
  EXPECT_TRUE(finished_after_release);
}

TEST_F(ChatRepairService, AnUnfinishedTaskIsItsOwnError) {
  // The task throws instead of returning a Result, so there is no answer to hand on. `joined`
  // turns that into an Internal error, and neither its message nor its params carry the
  // exception's text "fault".
  auto task = kovra_core::runtime::run_blocking([]() -> kovra_core::Result<int> { throw std::runtime_error("fault"); });
  auto r = kovra_app::chat_repair::joined(task);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::Internal);
  EXPECT_EQ(r.error().message(), "聊天诊断任务未完成，请重新扫描。");
  EXPECT_TRUE(r.error().params().empty());
}

}  // namespace
