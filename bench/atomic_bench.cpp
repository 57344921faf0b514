// write_atomic against the least a careful program does by hand to replace a
// file durably: open a temporary file, write, fdatasync, rename. The
// "ratio" counter of BM_AtomicOverHandWritten is write_atomic's time over the
// hand-written one's, measured alternately in the same run.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_home.h"

#include "core/atomic.h"

namespace {

namespace fs = std::filesystem;

// temp and target must lie on the same filesystem, because rename fails across two; the callers
// put both in one BenchDir. The sync comes before the rename so that the target's name does not
// point at data still waiting to be written.
void hand_written(const fs::path& target, const fs::path& temp, const std::string& bytes) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  // write may accept fewer bytes than asked. If 600,000 of 1,048,576 go out first, the next call
  // starts at that offset with 448,576 left.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) std::abort();
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
}

// Aborts on failure, so that a write that gave up early is not counted as a fast one.
void atomic_write(const fs::path& target, const std::string& bytes) {
  if (!kovra_core::atomic::write_atomic(target, bytes, false).ok()) std::abort();
}

void BM_WriteAtomic(benchmark::State& state) {
  kovra_bench::BenchDir dir;
  // The argument is the size in bytes: 4 << 10 is 4,096 and 1 << 20 is 1,048,576.
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  const fs::path target = dir.path() / "target.json";
  for (auto _ : state) atomic_write(target, bytes);
  // Gives the library the total for its bytes-per-second figure: 1,000 iterations of 4,096 bytes
  // count as 4,096,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_HandWritten(benchmark::State& state) {
  kovra_bench::BenchDir dir;
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  const fs::path target = dir.path() / "target.json";
  const fs::path temp = dir.path() / ".target.json.tmp";
  for (auto _ : state) hand_written(target, temp, bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Both in one loop, so that the disk's mood affects them alike.
void BM_AtomicOverHandWritten(benchmark::State& state) {
  kovra_bench::BenchDir dir;
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  const fs::path target = dir.path() / "target.json";
  const fs::path temp = dir.path() / ".target.json.tmp";
  using Clock = std::chrono::steady_clock;
  // The braces start both sums at zero; without them a duration's count would be indeterminate.
  Clock::duration atomic_total{}, hand_total{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    atomic_write(target, bytes);
    auto t1 = Clock::now();
    hand_written(target, temp, bytes);
    auto t2 = Clock::now();
    atomic_total += t1 - t0;
    hand_total += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  using us = std::chrono::duration<double, std::micro>;
  state.counters["atomic_us"] = us(atomic_total).count() / n;
  state.counters["hand_us"] = us(hand_total).count() / n;
  // Both counts are in the clock's own tick, so the unit cancels: 3,000 us over 2,500 us gives
  // 1.2. A zero hand-written total reports 0.
  state.counters["ratio"] = hand_total.count() > 0 ? static_cast<double>(atomic_total.count()) /
                                                         static_cast<double>(hand_total.count())
                                                   : 0.0;
}

// Waiting for the disk uses almost no CPU time, so the iteration counts and rates are based on
// wall-clock time.
BENCHMARK(BM_WriteAtomic)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_HandWritten)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_AtomicOverHandWritten)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace
