#include "lines/history.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/digest.h"
#include "core/formats/json.h"
#include "support/temp_dir.h"

namespace kovra_lines::history {
namespace {

using namespace protocol;

struct HistoryTest : ::testing::Test {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard env{"KOVRA_DATA_DIR", dir.path().string()};

  void write_file(const std::string& text) { std::ofstream(history_path()) << text; }
};

SyntheticProbeSample sample(const std::string& origin, int n, std::size_t pad = 0) {
  SyntheticProbeSample s;
  s.run_id = "r" + std::to_string(n);
  s.line_id = "l";
  s.origin_fingerprint = origin;
  s.profile = "responses-v1";
  s.error = std::string(pad, 'x');
  s.observed_at = UtcTime{kovra_core::rfc3339::TimePoint(std::chrono::seconds(1'700'000'000 + n))};
  return s;
}

LineProbeSummary summary(const std::string& line, const std::string& scope, std::size_t pad = 0) {
  LineProbeSummary s;
  s.line_id = line;
  s.evidence_scope = scope + std::string(pad, ' ');
  return s;
}

TEST_F(HistoryTest, RecordsRunsAndBoundsLists) {
  LineProbeSnapshot snap;
  snap.scope_fingerprint = "scope";
  snap.summaries = {summary("a", "scope"), summary("b", "scope"), summary("c", "scope")};
  snap.samples = {sample("origin-a", 1), sample("origin-b", 2)};
  snap.samples[1].line_id = "b";
  snap.samples[0].line_id = "a";
  ASSERT_TRUE(record_run(snap).ok());
  auto h = LineProbeHistory::load();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->summaries["scope"].size(), 3u);
  EXPECT_EQ(h->samples.size(), 3u);  // two origins and the digest of "c"
  EXPECT_TRUE(h->samples.contains(kovra_core::digest::sha256_hex("c")));

  LineProbeHistory bounded;
  for (int run = 1; run <= 11; ++run) {
    LineProbeSummary s = summary("a", "scope");
    s.attempted = static_cast<std::uint32_t>(run);
    std::vector<SyntheticProbeSample> samples;
    for (int i = 0; i < 13; ++i) samples.push_back(sample("o", run * 100 + i));
    bounded.record("scope", "o", s, samples);
  }
  ASSERT_EQ(bounded.summaries["scope"].size(), 10u);
  EXPECT_EQ(bounded.summaries["scope"].front().attempted, 2u);
  ASSERT_EQ(bounded.samples["o"].size(), 120u);
  EXPECT_EQ(bounded.samples["o"].back().run_id, "r1112");
}

TEST_F(HistoryTest, LoadsLeniently) {
  EXPECT_TRUE(LineProbeHistory::load()->summaries.empty());  // no file
  for (const std::string text : {"{}", R"({"samples":{}})", "not json",
                                 R"({"summaries":{"s":[{"line_id":"l"}]}})"}) {
    write_file(text);
    auto h = LineProbeHistory::load();
    ASSERT_TRUE(h.ok()) << text;
    EXPECT_TRUE(h->summaries.empty() && h->samples.empty()) << text;
  }
  write_file(R"({"summaries":{},"summaries":{}})");
  EXPECT_TRUE(LineProbeHistory::load()->summaries.empty());
}

TEST_F(HistoryTest, TrimsSummariesFirstThenStaleSamples) {
  LineProbeHistory h;
  // Summaries pad the file past 2 MiB; samples alone fit.
  for (int i = 0; i < 10; ++i) h.record("a-scope", "o", summary("l", "a", 150'000), {});
  for (int i = 0; i < 10; ++i) h.record("b-scope", "o", summary("l", "b", 150'000), {});
  auto text = h.bounded_text();
  ASSERT_TRUE(text.ok());
  EXPECT_LE(text->size(), kMaxFileBytes);
  auto back = kovra_core::json::parse(*text);
  ASSERT_TRUE(back.ok());
  // The first key in key order lost its oldest summaries first.
  EXPECT_LT(back->value()["summaries"]["a-scope"].size(), 10u);
  EXPECT_EQ(back->value()["summaries"]["b-scope"].size(), 10u);

  // Samples alone too large: the origins whose newest sample is oldest are
  // emptied, the recent ones kept (never "{}").
  LineProbeHistory big;
  for (int origin = 0; origin < 4; ++origin) {
    std::vector<SyntheticProbeSample> list;
    for (int i = 0; i < 6; ++i) list.push_back(sample("o" + std::to_string(origin), origin * 10 + i, 120'000));
    big.record("scope", "o" + std::to_string(origin), summary("l", "scope"), list);
  }
  auto trimmed = big.bounded_text();
  ASSERT_TRUE(trimmed.ok());
  ASSERT_NE(*trimmed, "{}");
  EXPECT_LE(trimmed->size(), kMaxFileBytes);
  auto doc = kovra_core::json::parse(*trimmed);
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->value()["samples"]["o0"].empty());
  EXPECT_EQ(doc->value()["samples"]["o3"].size(), 6u);
  EXPECT_TRUE(doc->value()["summaries"]["scope"].empty());
}

TEST_F(HistoryTest, ConcurrentRunsKeepBothRecords) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      LineProbeSnapshot snap;
      snap.scope_fingerprint = "scope-" + std::to_string(i);
      snap.summaries = {summary("l", snap.scope_fingerprint)};
      ASSERT_TRUE(record_run(snap).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(LineProbeHistory::load()->summaries.size(), 8u);
}

}  // namespace
}  // namespace kovra_lines::history
