// Connecting Codex over a large config.toml (1 MiB of the user's own tables
// and comments): plan + write with backups + read-back + manifest, against a
// plain write_atomic of the same bytes. The "ratio" counter of
// BM_ApplyOverWriteAtomic is apply's time over write_atomic's, measured
// alternately in the same run.
//
// Measured on a shared 8-core machine under heavy load (load average 15-30),
// medians of three runs: about 7-10x (apply 90-125 ms wall and 45-60 ms of
// CPU), down from 14-16x (120-145 ms of CPU) when every key, value and table
// of the editor was copied and moved several times while parsing, lookups in
// large tables went through a node-based hash map, and printing collected
// every line and section before writing them. Before that it was 18-34x while
// the printed text was parsed again in full, and 54-75x before that.
// config.toml is parsed once; the printed text is checked by parsing only the
// statements that changed (toml::Document::reads_back). The target is 10x;
// what remains is that one parse (BM_ParseOnly, about 32-38 ms of CPU for
// 1 MiB, a third of it freeing the tree), printing (BM_PrintOnly, about
// 8-11 ms) and the file work around them (a rolling backup, read-back, two
// more synced writes). Under load the wall-clock ratio swings with the synced
// writes of the baseline.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "agents/codex.h"
#include "agents/manifest.h"
#include "core/atomic.h"
#include "bench_home.h"

namespace {

namespace fs = std::filesystem;
namespace codex = kovra_agents::codex;



kovra_agents::ConnectSpec spec(int i) {
  kovra_agents::ConnectSpec s;
  s.provider_id = "kovra";
  s.provider_name = "Kovra";
  s.relay_base_url = "https://relay.example.com";
  s.key = kovra_core::SecretString(std::string_view("sk-bench-0123456789"));
  s.model = i % 2 == 0 ? "gpt-5-codex" : "o4-mini";  // every apply changes the file
  return s;
}

void BM_ApplyOverWriteAtomic(benchmark::State& state) {
  kovra_bench::BenchHome home;
  const fs::path config = home.path() / "codex" / "config.toml";
  const fs::path plain = home.path() / "plain.toml";
  const std::string text = kovra_bench::large_codex_config(1 << 20);
  if (!kovra_core::atomic::write_atomic(config, text, false).ok()) std::abort();
  kovra_agents::manifest::Manifest m;
  // The first connection also takes the pinned copy; later ones do not.
  if (!codex::apply(spec(1), m).ok()) std::abort();
  using Clock = std::chrono::steady_clock;
  Clock::duration apply_total{}, write_total{};
  int i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto plan = codex::apply(spec(i++), m);
    const auto t1 = Clock::now();
    if (!plan.ok()) std::abort();
    if (!kovra_core::atomic::write_atomic(plain, plan->after, true).ok()) std::abort();
    const auto t2 = Clock::now();
    apply_total += t1 - t0;
    write_total += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  using ms = std::chrono::duration<double, std::milli>;
  state.counters["apply_ms"] = ms(apply_total).count() / n;
  state.counters["write_ms"] = ms(write_total).count() / n;
  state.counters["ratio"] = write_total.count() > 0 ? static_cast<double>(apply_total.count()) /
                                                          static_cast<double>(write_total.count())
                                                    : 0.0;
}

BENCHMARK(BM_ApplyOverWriteAtomic)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Where the time goes: parsing alone, and planning without any file work.
void BM_ParseOnly(benchmark::State& state) {
  const std::string text = kovra_bench::large_codex_config(1 << 20);
  for (auto _ : state) {
    auto doc = kovra_core::toml::Document::parse(text);
    benchmark::DoNotOptimize(doc);
  }
}

void BM_PrintOnly(benchmark::State& state) {
  auto doc = kovra_core::toml::Document::parse(kovra_bench::large_codex_config(1 << 20));
  if (!doc.ok()) std::abort();
  doc->root().set_keep_decor("model", kovra_core::toml::Value::string("o4-mini"));
  for (auto _ : state) {
    std::string text = doc->to_string();
    benchmark::DoNotOptimize(text);
  }
}

void BM_PlanOnly(benchmark::State& state) {
  kovra_bench::BenchHome home;
  const std::string text = kovra_bench::large_codex_config(1 << 20);
  int i = 0;
  for (auto _ : state) {
    auto plan = codex::plan(text, spec(i++));
    benchmark::DoNotOptimize(plan);
  }
}

BENCHMARK(BM_ParseOnly)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintOnly)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
