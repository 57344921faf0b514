// The undo record of an additional client holding four files of 1 MiB each
// (about 14 MiB of stored text): written and read back by the record's own
// writer and reader, against nlohmann's DOM parse of the same text. The
// "ratio" counter is write+read time over the DOM parse time; the peak
// counters are the most heap bytes each held at once beyond what was live
// before it started.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>

#include "agents/additional_clients/undo.h"
#include "core/formats/json.h"

namespace {

std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void count_alloc(void* p) {
  if (p == nullptr) return;
  const std::int64_t now =
      live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
      static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

void count_free(void* p) {
  if (p != nullptr) live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

// Peak heap bytes above the level live when it starts.
class PeakScope {
 public:
  PeakScope() : base_(live_bytes.load()) { peak_bytes.store(base_); }
  std::int64_t peak() const { return peak_bytes.load() - base_; }

 private:
  std::int64_t base_;
};

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  count_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  count_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  count_free(p);
  std::free(p);
}

namespace {

using kovra_agents::additional_clients::ConfigUndo;
using kovra_agents::additional_clients::UndoFile;
using Clock = std::chrono::steady_clock;

ConfigUndo four_files() {
  std::mt19937 rng(7);
  std::vector<UndoFile> files;
  for (int i = 0; i < 4; ++i) {
    std::string original(1u << 20, '\0');
    std::string written(1u << 20, '\0');
    for (char& c : original) c = static_cast<char>(rng() & 0xFF);
    for (char& c : written) c = static_cast<char>(rng() & 0xFF);
    files.push_back(UndoFile{"/home/user/.config/client/file-" + std::to_string(i) + ".json",
                             std::move(original), std::move(written)});
  }
  return ConfigUndo(std::move(files));
}

void BM_UndoRecordAgainstDomParse(benchmark::State& state) {
  const ConfigUndo record = four_files();
  const std::string text(record.to_json().value().view());
  Clock::duration ours{};
  Clock::duration dom{};
  std::int64_t ours_peak = 0;
  std::int64_t dom_peak = 0;
  for (auto _ : state) {
    {
      PeakScope scope;
      const auto t0 = Clock::now();
      auto stored = record.to_json();
      auto back = ConfigUndo::from_json(stored.value().view());
      benchmark::DoNotOptimize(back);
      ours += Clock::now() - t0;
      if (!back.ok() || back->files.size() != 4) state.SkipWithError("record did not read back");
      ours_peak = std::max(ours_peak, scope.peak());
    }
    {
      PeakScope scope;
      const auto t0 = Clock::now();
      auto doc = kovra_core::json::Json::parse(text);
      benchmark::DoNotOptimize(doc);
      dom += Clock::now() - t0;
      dom_peak = std::max(dom_peak, scope.peak());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() /
                            std::chrono::duration<double>(dom).count();
  state.counters["peak_MiB"] = static_cast<double>(ours_peak) / (1 << 20);
  state.counters["dom_peak_MiB"] = static_cast<double>(dom_peak) / (1 << 20);
  state.counters["peak_ratio"] = static_cast<double>(ours_peak) / static_cast<double>(dom_peak);
}
BENCHMARK(BM_UndoRecordAgainstDomParse)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
