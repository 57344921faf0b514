// The final diagnostics over eight loopback HTTPS relay lines against one
// line alone, medians of 20 runs each. The lines are tested one after
// another (each line's two requests complete before the next line starts),
// so the ratio is at least 8; above that it shows what a line costs beyond
// its requests, chiefly new TLS connections once the client's connection
// cache no longer holds every line (one line alone stays connected).
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/configuration/diagnostics/diagnostics_fixture.h"

namespace {

using kovra_test::diagnostics::AppFixture;
using kovra_test::diagnostics::Line;
using kovra_test::diagnostics::Relay;
namespace dg = kovra_app::diagnostics;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[(v.size() - 1) / 2];
}

// Median milliseconds of one run over `count` lines.
double run_ms(std::size_t count, int repetitions) {
  std::vector<std::unique_ptr<Relay>> relays;
  std::vector<Line> lines;
  for (std::size_t i = 0; i < count; ++i) {
    relays.push_back(std::make_unique<Relay>());
    lines.push_back({"l" + std::to_string(i), "Line " + std::to_string(i), relays.back()->base()});
  }
  AppFixture f;
  if (!f.start(lines).ok()) return -1;
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto d = dg::run_final_diagnostics_impl(*f.app, std::nullopt, std::nullopt, "kv-bench-key-000000", true);
    const auto end = std::chrono::steady_clock::now();
    if (!d.ok() || d->lines.size() != count) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  return median(times);
}

void BM_EightLinesAgainstOne(benchmark::State& state) {
  double one = 0, eight = 0;
  for (auto _ : state) {
    one = run_ms(1, 20);
    eight = run_ms(8, 20);
  }
  state.counters["one_line_ms"] = one;
  state.counters["eight_lines_ms"] = eight;
  state.counters["ratio"] = one > 0 ? eight / one : 0;
}
BENCHMARK(BM_EightLinesAgainstOne)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
