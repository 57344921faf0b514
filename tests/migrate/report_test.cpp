// The recovery report: counting, the fifty listed issues and the JSON form.
#include "migrate/recover/report.h"

#include <gtest/gtest.h>

#include "codex_home.h"
#include "core/digest.h"

namespace {

using kovra_migrate::recover::RecoverReport;

TEST(RecoverReport, FreshReportWritesEveryField) {
  EXPECT_EQ(RecoverReport{}.to_json().dump(),
            R"({"scanned_files":0,"threads_recovered":0,"session_files_updated":0,"sqlite_rows_updated":0,)"
            R"("history_offsets_repaired":0,"history_caches_reset":0,"files_skipped":0,"unchanged_threads":0,)"
            R"("issue_count":0,"issue_counts":{},"issues":[]})");
}

TEST(RecoverReport, CountsEveryIssueListsFifty) {
  RecoverReport r;
  // Even i gives CONFIG_CHANGED and odd i MALFORMED_SESSION, so the sixty calls make 30 of each
  // and fill the fifty listed places.
  for (int i = 0; i < 60; ++i) r.issue("/home/u/.codex/sessions/" + std::to_string(i), i % 2 ? "MALFORMED_SESSION" : "CONFIG_CHANGED", "m");
  // The list is already full here, so these two show up only in the counts. The same path and code
  // given twice count twice, which makes 62 in all.
  r.issue("/secret/path", "UNSUPPORTED_FILE", "m");
  r.issue("/secret/path", "UNSUPPORTED_FILE", "m");
  EXPECT_EQ(r.issue_count, 62u);
  EXPECT_EQ(r.issues.size(), 50u);
  const auto j = r.to_json();
  EXPECT_EQ(j["issue_counts"].dump(), R"({"CONFIG_CHANGED":30,"MALFORMED_SESSION":30,"UNSUPPORTED_FILE":2})");
  // The id is the first 12 hex digits of the path's SHA-256, so an entry can be matched to a known
  // path while the path stays out of the JSON.
  EXPECT_EQ(r.issues[0].item_id, kovra_core::digest::sha256_hex("/home/u/.codex/sessions/0").substr(0, 12));
  EXPECT_EQ(j.dump().find("/home/u"), std::string::npos);
}

TEST(RecoverReport, StopCheckNamesTheProcesses) {
  kovra_migrate_test::FakeProcessSource source;
  kovra_platform::ScopedProcessSource scoped(source);
  EXPECT_TRUE(kovra_migrate::recover::stopped().ok());
  source.table = {{5, "codex"}};
  auto r = kovra_migrate::recover::stopped();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::CodexRunning);
  EXPECT_EQ(r.error().message(), "请保存工作并完全退出 Codex 后再迁移对话。不会强制结束进程。");
  // The raw string needs the delimiter j because the text holds a bracket followed by a quote,
  // which would end a plain one.
  EXPECT_EQ(r.error().param("processes")->dump(), R"j(["codex (PID 5)"])j");
}

}  // namespace
