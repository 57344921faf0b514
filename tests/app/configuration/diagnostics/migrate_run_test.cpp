// The bodies of the migrate commands on the Codex home of CODEX_HOME: a dry
// run counts, a run moves and names its backup, the restore of that folder
// puts the bytes back.
#include "app/configuration/diagnostics/migrate_run.h"

#include <gtest/gtest.h>

#include "platform/process_source.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace dg = kovra_app::diagnostics;

// Reports an empty process table, so a Codex running on the test machine cannot influence the
// migration.
class NoProcesses final : public kovra_platform::ProcessSource {
 public:
  std::vector<kovra_platform::ProcessName> processes() override { return {}; }
  std::optional<std::string> executable(pid_t) override { return std::nullopt; }
};

// Compares the session file's bytes after each stage: unchanged by the dry run, changed by the
// real run and equal to the original after the restore.
TEST(MigrateRun, RunsAndRestoresTheCurrentCodexHome) {
  kovra_test::TempDir dir;
  // Resolves symbolic links in the temporary path, so the home has one spelling throughout.
  const fs::path home = fs::canonical(dir.path());
  kovra_test::EnvGuard env("CODEX_HOME", home.string());
  NoProcesses none;
  kovra_platform::ScopedProcessSource scoped(none);
  // The first record names a provider other than the target and so needs rewriting; the second has
  // no provider and must also survive the round trip.
  const std::string line = R"({"type":"session_meta","payload":{"id":"t1","model_provider":"openai"}})" "\n{}\n";
  fs::create_directories(home / "sessions");
  kovra_test::write_file(home / "sessions" / "a.jsonl", line);

  auto dry = dg::migrate_run_target("kovra-relay", true, true);
  ASSERT_TRUE(dry.ok()) << dry.error().to_string();
  EXPECT_EQ(dry->jsonl_files_rewritten, 1u);
  EXPECT_FALSE(dry->backup_dir);
  EXPECT_EQ(kovra_test::read_file(home / "sessions" / "a.jsonl"), line);

  // The last argument is the dry-run flag, and it is the sole difference from the call above.
  auto ran = dg::migrate_run_target("kovra-relay", true, false);
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  ASSERT_TRUE(ran->backup_dir);
  EXPECT_NE(kovra_test::read_file(home / "sessions" / "a.jsonl"), line);
  auto restored = dg::migrate_restore(*ran->backup_dir);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(restored->count, 1u);
  EXPECT_EQ(kovra_test::read_file(home / "sessions" / "a.jsonl"), line);
  // An existing folder that is not a backup is refused with an error.
  EXPECT_EQ(dg::migrate_restore(home / "sessions").error().code(), kovra_core::ErrorCode::ConfigRestoreFailed);
}

}  // namespace
