// The chat repair against the plain tools doing the same reads, each "ratio"
// measured alternately in the same loop:
// - the diagnosis of N sessions (half of them zstd-compressed), against two
//   `sha256sum` passes over the files plus `zstd -dc` of the compressed ones;
// - the rewrite of one large compressed session with one repaired line,
//   against `zstd -dc | zstd -3` of the same file;
// - homes of 20, 200 and 2,000 sessions of about 155 KiB: a scan that reads
//   every file and a scan of the unchanged home again (what the recovery
//   centre and the chat-repair scan do on a second look), against `cat` of
//   the files.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_home.h"
#include "core/file_key.h"

#include "migrate/chat_repair/scanner.h"
#include "migrate/chat_repair/storage.h"
#include "platform/process_source.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Blocks until the command has ended, so a clock read afterwards covers all of its work, including
// the start of the shell itself. A non-zero status stops the benchmark instead of recording a
// baseline that did not do its reads.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

// The one line of each generated session that needs repair. Unlike the ordinary outputs written
// below, it carries no call_id. BM_RewriteOverRecompression aborts unless the diagnosis yields
// exactly one edit, so write_session has to append it once only.
const std::string kNotification =
    "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\",\"id\":\"" + std::string(120, 'x') +
    "\",\"name\":\"send_message_to_thread\",\"namespace\":\"codex_app\",\"output\":\"<codex_delegation>hi</"
    "codex_delegation>\"}}\n";

// One session of about `body` bytes with tool calls and one notification;
// long records keep a large session within the 500,000 context entries.
void write_session(const fs::path& file, const std::string& id, std::size_t body) {
  std::ofstream out(file, std::ios::binary);
  out << R"({"type":"session_meta","payload":{"id":")" << id << R"(","model_provider":"openai"}})" << "\n";
  // Only the call and output pairs count towards body. A pair is about 5,200 bytes and the loop
  // ends with the one that reaches the size, so 256 KiB (262,144 bytes) takes 51 pairs and
  // overshoots by less than one.
  std::size_t written = 0;
  for (int k = 0; written < body; ++k) {
    const std::string call = "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":\"shell\","
                             "\"call_id\":\"c" + std::to_string(k) + "\",\"arguments\":\"" + std::string(2000, 'a') +
                             "\"}}\n";
    // Repeats the call_id of the call just above, so each ordinary output has its matching call.
    const std::string output = "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\","
                               "\"call_id\":\"c" + std::to_string(k) + "\",\"output\":\"" + std::string(3000, 'o') +
                               "\"}}\n";
    out << call << output;
    written += call.size() + output.size();
  }
  out << kNotification;
}

void BM_ScanOverHashesAndDecompression(benchmark::State& state) {
  kovra_bench::BenchDir dir;
  const fs::path home = dir.path() / "codex";
  const fs::path folder = home / "sessions/2025/03/01";
  fs::create_directories(folder);
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    const fs::path file = folder / ("rollout-2025-03-01T08-15-02-" + kovra_bench::session_id(i) + ".jsonl");
    write_session(file, kovra_bench::session_id(i), 256 * 1024);
    // Compresses the odd-numbered sessions, 200 of 400. --rm deletes the plain file, so each
    // session exists in one form only and the plan below must list exactly n files.
    if (i % 2 == 1) shell("zstd -q -3 --rm '" + file.string() + "'");
  }
  // The && chain makes a failure of any step reach shell(). The *.zst pattern needs at least one
  // compressed file, hence n of 2 or more.
  const std::string baseline = "cd '" + folder.string() + "' && sha256sum * >/dev/null && sha256sum * >/dev/null && " +
                               "zstd -q -dc *.zst >/dev/null";
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    // Asks for a fresh reading in each iteration; otherwise later iterations could profit from
    // what an earlier scan remembered, while the baseline reads everything again.
    auto t0 = Clock::now();
    auto plan = kovra_migrate::chat_repair::scanner::build_observed(
        home, "kovrani", kovra_migrate::chat_repair::scanner::Reading::Fresh);
    if (!plan.ok() || plan->files.size() != static_cast<std::size_t>(n)) std::abort();
    benchmark::DoNotOptimize(plan);
    auto t1 = Clock::now();
    shell(baseline);
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(theirs).count();
}
// With a fixed count the library makes no trial runs to find one, so the costly setup above is not
// repeated for them.
BENCHMARK(BM_ScanOverHashesAndDecompression)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_RewriteOverRecompression(benchmark::State& state) {
  kovra_bench::BenchDir dir;
  const fs::path plain = dir.path() / "large.jsonl";
  // The argument is in MiB: 256 << 20 is 268,435,456 bytes before compression.
  write_session(plain, kovra_bench::session_id(1), static_cast<std::size_t>(state.range(0)) << 20);
  shell("zstd -q -3 --rm '" + plain.string() + "'");
  const fs::path source = dir.path() / "large.jsonl.zst";
  const fs::path home = dir.path();
  // The plan of the one repaired line, as the diagnosis makes it.
  fs::create_directories(home / "sessions");
  // Moves the file to where the scan looks for sessions, under a rollout name whose id matches the
  // one in its session_meta line.
  fs::rename(source, home / "sessions" / ("rollout-2025-03-01T08-15-02-" + kovra_bench::session_id(1) + ".jsonl.zst"));
  // Diagnosed once, outside the timing: the loop measures the rewrite alone and applies the same
  // plan to the same unchanged source each time.
  auto plan = kovra_migrate::chat_repair::scanner::build_observed(home, "kovrani");
  if (!plan.ok() || plan->files.size() != 1 || plan->files[0].edits.size() != 1) std::abort();
  const kovra_migrate::chat_repair::FilePlan file = plan->files[0];
  const fs::path out = dir.path() / "out.zst";
  const std::string baseline =
      "zstd -q -dc '" + file.resolved.string() + "' | zstd -q -3 > '" + (dir.path() / "base.zst").string() + "'";
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Opening the files is part of the measured time, as the baseline's commands also open theirs.
    // The source descriptor is handed over to rewrite, while dst stays owned here and closes when
    // the iteration ends. O_TRUNC empties the output of the previous iteration.
    kovra_core::Fd in(::open(file.resolved.c_str(), O_RDONLY | O_CLOEXEC));
    kovra_core::Fd dst(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!kovra_migrate::chat_repair::storage::rewrite(std::move(in), dst.get(), file).ok()) std::abort();
    auto t1 = Clock::now();
    shell(baseline);
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(theirs).count();
}
BENCHMARK(BM_RewriteOverRecompression)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScanAgainOverFirstScan(benchmark::State& state) {
  namespace scanner = kovra_migrate::chat_repair::scanner;
  kovra_bench::BenchDir dir;
  const fs::path home = dir.path() / "codex";
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    // Spreads the sessions over the day folders 01 to 28 and pads single digits: i = 8 gives 09, i
    // = 9 gives 10 and i = 28 starts again at 01.
    const fs::path folder = home / "sessions" / "2025" / "03" / (i % 28 < 9 ? "0" + std::to_string(i % 28 + 1) : std::to_string(i % 28 + 1));
    fs::create_directories(folder);
    write_session(folder / ("rollout-2025-03-01T08-15-02-" + kovra_bench::session_id(i) + ".jsonl"),
                  kovra_bench::session_id(i), 155 * 1024);
  }
  // Waits until even the last file written is older than settle(), with 100 ms to spare, so that
  // the scans do not meet files that have only just changed.
  std::this_thread::sleep_for(kovra_core::settle() + std::chrono::milliseconds(100));
  // The + form passes many paths to each cat, so the baseline is mostly reading and not the
  // starting of one process per file.
  const std::string cat = "find '" + home.string() + "' -name '*.jsonl' -exec cat {} + > /dev/null";
  Clock::duration fresh{}, first{}, again{}, baseline{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto whole = scanner::build_observed(home, "kovrani", scanner::Reading::Fresh);
    auto t1 = Clock::now();
    // Drops what earlier scans remembered, so that the next scan starts with nothing. The one
    // after it must follow without another forget_files, because it measures the second look at an
    // unchanged home.
    scanner::forget_files();
    auto one = scanner::build_observed(home, "kovrani");
    auto t2 = Clock::now();
    auto two = scanner::build_observed(home, "kovrani");
    auto t3 = Clock::now();
    // The second look must give the same token as the fresh reading; a scan that was quick but
    // came to a different plan would make the figures meaningless.
    if (!whole.ok() || !one.ok() || !two.ok() || *scanner::token(*whole) != *scanner::token(*two)) std::abort();
    shell(cat);
    auto t4 = Clock::now();
    fresh += t1 - t0;
    first += t2 - t1;
    again += t3 - t2;
    baseline += t4 - t3;
  }
  auto s = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["fresh_over_cat"] = s(fresh) / s(baseline);
  state.counters["first_over_cat"] = s(first) / s(baseline);
  state.counters["again_over_cat"] = s(again) / s(baseline);
  // Compares the second look with a full reading: below 1, remembering the files has saved time.
  state.counters["again_over_fresh"] = s(again) / s(fresh);
  // Mean per iteration in milliseconds: 0.9 s over 3 iterations gives 300.
  state.counters["fresh_ms"] = 1000 * s(fresh) / static_cast<double>(state.iterations());
  state.counters["again_ms"] = 1000 * s(again) / static_cast<double>(state.iterations());
}
// The largest home holds 2,000 sessions of at least 155 KiB, over 300 MB on disk, written anew for
// its run.
BENCHMARK(BM_ScanAgainOverFirstScan)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
