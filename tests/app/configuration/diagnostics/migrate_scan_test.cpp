// The migration scan's page record for a Codex home built here: counts per
// provider, what would change, the running Codex processes and the older
// backups, exactly as the page receives them.
#include "app/configuration/diagnostics/migrate_scan.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "platform/process_source.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace dg = kovra_app::diagnostics;

// Serves whatever the test puts in the table, so the running processes in the page record are
// fixed.
class TableSource final : public kovra_platform::ProcessSource {
 public:
  std::vector<kovra_platform::ProcessName> table;
  std::vector<kovra_platform::ProcessName> processes() override { return table; }
  std::optional<std::string> executable(pid_t) override { return std::nullopt; }
};

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  kovra_test::write_file(p, bytes);
}

// A failed ASSERT leaves this helper but not the calling test, which would then fail on its row
// counts. Opening creates the database file, so its folder must exist already.
void sql(const fs::path& p, const char* statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(MigrateScan, EmptyHomeGivesZeroCountsAndEmptyLists) {
  kovra_test::TempDir dir;
  // The folder is never created, so this covers a home that does not exist, which must give an
  // empty record and not an error.
  kovra_test::EnvGuard home("CODEX_HOME", (dir.path() / "missing").string());
  TableSource none;
  kovra_platform::ScopedProcessSource scoped(none);
  auto view = dg::migrate_scan_target("kovra-relay");
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->to_json().dump(),
            R"({"target":"kovra-relay","jsonl_files":0,"jsonl_to_change":0,"sqlite_rows_to_change":0,)"
            R"("providers":{},"codex_running":[],"backups":[]})");
}

// Mixes entries that count with ones that must be passed over, then compares the complete JSON
// text, so key order and sorting are checked too.
TEST(MigrateScan, FixtureHomeExactView) {
  kovra_test::TempDir dir;
  const fs::path codex = dir.path() / "codex";
  kovra_test::EnvGuard home("CODEX_HOME", codex.string());
  // Of the four session files written here, this is the one to change: b already names the target,
  // c has a null provider and d is not JSON. The last two count as files but under no provider.
  write(codex / "sessions/a.jsonl", R"({"type":"session_meta","payload":{"id":"a","model_provider":"openai"}})" "\n");
  write(codex / "sessions/b.jsonl", R"({"type":"session_meta","payload":{"id":"b","model_provider":"kovra-relay"}})" "\n");
  write(codex / "archived_sessions/c.jsonl", R"({"type":"session_meta","payload":{"model_provider":null}})" "\n");
  write(codex / "sessions/d.jsonl", "not json\n");
  // Two rows need changing, the "openai" one and the NULL one. Unlike a null in a session file, a
  // NULL row is counted, under "sqlite:<missing>".
  sql(codex / "state_5.sqlite",
      "CREATE TABLE threads(id TEXT, model_provider TEXT);"
      "INSERT INTO threads VALUES ('a','openai'),('b','kovra-relay'),('n',NULL);");
  write(codex / "provider_migration_backups/20250101/meta.json",
        R"({"format_version":3,"target_provider":"p","created_at":"2025-01-01T00:00:00Z","finished":true})");
  write(codex / "provider_migration_backups/20250201/meta.json",
        R"({"format_version":3,"target_provider":"p","created_at":"2025-02-01T00:00:00Z"})");
  // This text does not parse, so the folder is left out of the list without failing the scan.
  write(codex / "provider_migration_backups/broken/meta.json", "{");
  TableSource running;
  // "bash" is dropped, and the expected list puts PID 4 before PID 31, so it does not follow the
  // table's order.
  running.table = {{31, "codex"}, {4, "Codex"}, {5, "bash"}};
  kovra_platform::ScopedProcessSource scoped(running);
  auto view = dg::migrate_scan_target("kovra-relay");
  ASSERT_TRUE(view.ok());
  const std::string backups = (codex / "provider_migration_backups").string();
  // Backups come newest first with their full paths, and the one whose meta.json has no "finished"
  // key is reported as false.
  EXPECT_EQ(view->to_json().dump(),
            R"({"target":"kovra-relay","jsonl_files":4,"jsonl_to_change":1,"sqlite_rows_to_change":2,)"
            R"("providers":{"kovra-relay":1,"openai":1,"sqlite:<missing>":1,"sqlite:kovra-relay":1,"sqlite:openai":1},)"
            R"j("codex_running":["Codex (PID 4)","codex (PID 31)"],)j"
            R"("backups":[[")" + backups + R"(/20250201","2025-02-01T00:00:00Z",false],[")" + backups +
                R"(/20250101","2025-01-01T00:00:00Z",true]]})");
}

}  // namespace
