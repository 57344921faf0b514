// The conversation migration against the plain tools doing the same reads
// and writes, each "ratio" measured alternately in the same loop:
// - the scan view over N session files and one state database, against
//   `head -qn1` over the same files plus one sqlite3 SELECT;
// - the history recovery of N sessions (each run moves them to the other of
//   two providers), against `cp` of the same files and two `sha256sum`
//   passes over them;
// - the legacy repair's scan of N session files marked "openai" and one
//   state database, against a `head -n1` loop over the same files;
// - the provider migration's build and apply of N sessions (each run moves
//   them to the other of two providers), against `cp` of the same bytes.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_home.h"
#include <sqlite3.h>

#include "migrate/engine.h"
#include "migrate/legacy_repair/repair.h"
#include "migrate/recover/operation.h"
#include "migrate/running.h"
#include "migrate/scan.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// N sessions of `body` bytes each, every one with a row in state_5.sqlite.
void build_home(const fs::path& home, int n, std::size_t body) {
  // Creating the dated directory also creates home itself, which sqlite3_open below needs, since
  // SQLite makes a missing file but not a missing directory.
  const fs::path dir = home / "sessions" / "2025" / "03" / "01";
  fs::create_directories(dir);
  // One transaction holds the table and its rows, so thousands of inserts cost a single commit.
  std::string sql = "BEGIN;CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT, model_provider TEXT, "
                    "model TEXT, reasoning_effort TEXT, host_id TEXT);";
  // The padding pushes the first line of each file past 2 KiB, so reading that line is more than a
  // token read.
  const std::string padding(2048, 'x');
  for (int i = 0; i < n; ++i) {
    const std::string id = kovra_bench::session_id(i);
    const std::string name = "rollout-2025-03-01T08-15-02-" + id + ".jsonl";
    std::ofstream out(dir / name, std::ios::binary);
    // The provider stands only in this first line and in the thread's row below. The id must be
    // the same in the file name, the payload and the row.
    out << R"({"type":"session_meta","payload":{"id":")" << id << R"(","model_provider":"openai","instructions":")"
        << padding << "\"}}\n";
    std::size_t written = 0;
    // Whole lines are written until the body is reached, so a file can run over by less than one
    // line. A line is 447 bytes: a body of 16384 takes 37 of them, 16539 bytes, with the first
    // line not counted.
    while (written < body) {
      const std::string line = R"({"type":"response_item","payload":{"text":")" + std::string(400, 'y') + "\"}}\n";
      out << line;
      written += line.size();
    }
    // The path is relative to home and repeats the directory built above, so the two must change
    // together.
    sql += "INSERT INTO threads VALUES ('" + id + "','sessions/2025/03/01/" + name + "','openai',NULL,NULL,'local');";
  }
  sql += "COMMIT;";
  sqlite3* db = nullptr;
  if (sqlite3_open((home / "state_5.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_close(db);
}

// Aborts on a nonzero exit status, because a baseline that failed early would count as a fast one
// and distort the ratio.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

void BM_ScanOverHeadAndSelect(benchmark::State& state) {
  kovra_bench::BenchDir dir;
  const fs::path home = dir.path() / "codex";
  build_home(home, static_cast<int>(state.range(0)), 16 * 1024);
  // xargs hands many files to each head process, so the baseline pays for few process starts. The
  // path sits in single quotes and so must not contain one.
  const std::string baseline = "cd '" + home.string() +
                               "' && find sessions -name '*.jsonl' -print0 | xargs -0 head -qn1 >/dev/null && "
                               "sqlite3 state_5.sqlite 'SELECT id, model_provider FROM threads' >/dev/null";
  // Both times are summed over the whole run and divided once at the end, so a slow round weighs
  // more than it would in a mean of per-round ratios.
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = kovra_migrate::scan::scan(home, "kovra-relay");
    benchmark::DoNotOptimize(r);
    auto t1 = Clock::now();
    shell(baseline);
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(theirs).count();
}
BENCHMARK(BM_ScanOverHeadAndSelect)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RecoveryOverCopyAndHashes(benchmark::State& state) {
  kovra_bench::BenchDir dir;
  const fs::path home = dir.path() / "codex";
  build_home(home, static_cast<int>(state.range(0)), 256 * 1024);
  // The old copy is removed first because cp -r into an existing directory would nest the files as
  // copy/sessions. The removal counts towards the baseline's time.
  const std::string baseline = "cd '" + home.string() + "' && rm -rf ../copy && cp -r sessions ../copy && " +
                               "find sessions -name '*.jsonl' -print0 | xargs -0 sha256sum >/dev/null && " +
                               "find ../copy -name '*.jsonl' -print0 | xargs -0 sha256sum >/dev/null";
  // The process check is made for its cost and its answer dropped, so a Codex running on the
  // machine does not stop the benchmark.
  const kovra_migrate::recover::operation::StopCheck stop = [] {
    benchmark::DoNotOptimize(kovra_migrate::codex_running());
    return kovra_core::ok();
  };
  Clock::duration ours{}, theirs{};
  bool flip = false;
  for (auto _ : state) {
    // The files start as "openai", so the first round moves them to "kovra-relay", the second
    // back, and so on. With a fixed target, later rounds would find the sessions already there.
    flip = !flip;
    auto t0 = Clock::now();
    auto r = kovra_migrate::recover::operation::run_internal({home, flip ? "kovra-relay" : "openai"}, stop,
                                                             std::nullopt);
    // Each round must recover all N sessions, as a round that passed some over would look faster
    // than it is.
    if (!r.ok() || r->threads_recovered != static_cast<std::uint64_t>(state.range(0))) std::abort();
    auto t1 = Clock::now();
    shell(baseline);
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(theirs).count();
}
BENCHMARK(BM_RecoveryOverCopyAndHashes)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_LegacyScanOverHeadLoop(benchmark::State& state) {
  kovra_bench::BenchDir dir;
  const fs::path home = dir.path() / "codex";
  build_home(home, static_cast<int>(state.range(0)), 16 * 1024);
  // Written after build_home, which creates the directory. The temporary stream closes at the end
  // of the statement, so the file is complete before the scan. Its provider name, address and
  // token match the target below, apart from the "/v1".
  std::ofstream(home / "config.toml") << "model_provider = \"kovra\"\n[model_providers.kovra]\nname = \"K\"\n"
                                         "base_url = \"https://relay.example.com/v1\"\nwire_api = \"responses\"\n"
                                         "requires_openai_auth = false\nexperimental_bearer_token = \"sk-bench\"\n";
  const kovra_migrate::legacy_repair::RepairTarget target{"kovrani", "kovra", "https://relay.example.com",
                                                         kovra_core::SecretString(std::string_view("sk-bench"))};
  // This loop starts one head per file, 1000 processes for 1000 sessions, unlike the batched xargs
  // baseline of the scan benchmark.
  const std::string baseline = "cd '" + home.string() +
                               "' && find sessions -name '*.jsonl' | while read -r f; do head -n1 \"$f\"; done "
                               ">/dev/null";
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = kovra_migrate::legacy_repair::scan(home, target);
    // Nothing is moved between rounds, so the same home must give the same N files each time.
    if (!r.ok() || r->session_files != static_cast<std::uint64_t>(state.range(0))) std::abort();
    auto t1 = Clock::now();
    shell(baseline);
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(theirs).count();
}
BENCHMARK(BM_LegacyScanOverHeadLoop)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ProviderMigrationOverCopy(benchmark::State& state) {
  kovra_bench::BenchDir dir;
  const fs::path home = dir.path() / "codex";
  build_home(home, static_cast<int>(state.range(0)), 256 * 1024);
  // Only a copy, with no hashing: about 50 MiB for 200 sessions of 256 KiB.
  const std::string baseline = "cd '" + home.string() + "' && rm -rf ../copy && cp -r sessions ../copy";
  const kovra_migrate::transaction::persistence::Guard guard = [] {
    benchmark::DoNotOptimize(kovra_migrate::codex_running());
    return kovra_core::ok();
  };
  Clock::duration ours{}, theirs{};
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    auto t0 = Clock::now();
    // The plan is built anew in each round, inside the timed span, since the round before has
    // rewritten the files it describes.
    auto plan = kovra_migrate::transaction::plan::build({home, flip ? "kovra-relay" : "openai", true, false});
    if (!plan.ok()) std::abort();
    auto r = kovra_migrate::transaction::persistence::apply(*plan, guard);
    if (!r.ok() || r->jsonl_files_rewritten != static_cast<std::uint64_t>(state.range(0))) std::abort();
    auto t1 = Clock::now();
    shell(baseline);
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(theirs).count();
}
BENCHMARK(BM_ProviderMigrationOverCopy)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
