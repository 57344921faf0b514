/*
 * Fills the scan record by hand and compares its compact JSON with exact text, so a renamed,
 * missing or reordered key fails the test. An untouched record shows that zero counts and empty
 * lists are still written, and a filled one shows the form of the nested values.
 */
#include <gtest/gtest.h>

#include "app/configuration/diagnostics/migrate_scan_view.h"

namespace {

namespace dg = kovra_app::diagnostics;

TEST(MigrateScanView, EveryKeyInOrderEvenWhenEmpty) {
  dg::MigrateScanView empty;
  empty.target = "kovrani";
  auto text = kovra_core::json::to_compact(empty.to_json());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"target":"kovrani","jsonl_files":0,"jsonl_to_change":0,"sqlite_rows_to_change":0,)"
            R"("providers":{},"codex_running":[],"backups":[]})");

  // The expected text lists "OpenAI" before "kovrani" because capitals sort first by byte value,
  // and writes the backup as a three-element array instead of an object.
  dg::MigrateScanView v;
  v.target = "kovrani";
  v.jsonl_files = 5;
  v.jsonl_to_change = 2;
  v.sqlite_rows_to_change = 3;
  // A provider in files and in rows appears twice, keys sorted by bytes.
  v.providers = {{"sqlite:openai", 3}, {"openai", 2}, {"kovrani", 3}, {"OpenAI", 1}};
  v.codex_running = {"codex (PID 7)"};
  v.backups = {{"/h/provider_migration_backups/20250101", "2025-01-01T00:00:00+00:00", true}};
  text = kovra_core::json::to_compact(v.to_json());
  EXPECT_EQ(*text,
            R"({"target":"kovrani","jsonl_files":5,"jsonl_to_change":2,"sqlite_rows_to_change":3,)"
            R"("providers":{"OpenAI":1,"kovrani":3,"openai":2,"sqlite:openai":3},)"
            R"j("codex_running":["codex (PID 7)"],)j"
            R"("backups":[["/h/provider_migration_backups/20250101","2025-01-01T00:00:00+00:00",true]]})");
}

}  // namespace
