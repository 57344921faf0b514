// Enabling and disabling one MCP server in a 6 MiB ".claude.json" (guarded
// read, parse, drift check, indented re-render, journalled commit with the
// store) against Python loading the same file with `json` and dumping it with
// indent 2. The "ratio" counter of BM_SetEnabledVsPython is our time per
// switch over Python's time per load and dump.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/mcp/library.h"
#include "bench_home.h"

namespace {

namespace fs = std::filesystem;
using kovra_app::mcp::McpLibrary;

// A Claude Code user file grown by many projects, with one MCP server.
std::string claude_text() {
  std::string s = "{\n  \"numStartups\": 812,\n  \"projects\": {\n";
  for (int i = 0; s.size() < 6u * 1024 * 1024; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) s += ",\n";
    s += "    \"/home/user/work/project-" + n + "\": {\n      \"allowedTools\": [],\n"
         "      \"history\": [{\"display\": \"fix the failing test in module " + n +
         "\", \"pastedContents\": {}}],\n      \"lastCost\": 0.125,\n"
         "      \"lastDuration\": 93412,\n      \"hasTrustDialogAccepted\": true\n    }";
  }
  s += "\n  },\n  \"mcpServers\": {\n    \"docs\": {\"type\": \"stdio\", \"command\": \"npx\", "
       "\"args\": [\"-y\", \"docs\"]}\n  }\n}";
  return s;
}

struct Fixture {
  kovra_bench::BenchHome home;
  fs::path file = home.path() / "claude" / ".claude.json";
  Fixture() {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << claude_text();
    if (!McpLibrary::standard().import("docs", "claude").ok()) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void switch_twice() {
  const McpLibrary lib = McpLibrary::standard();
  if (!lib.set_enabled("docs", "claude", false).ok()) std::abort();
  if (!lib.set_enabled("docs", "claude", true).ok()) std::abort();
}

// Seconds per load-and-dump in one Python process, over `rounds` rounds.
double python_seconds(int rounds) {
  const std::string script =
      "import json,sys,time\n"
      "p=sys.argv[1]; n=int(sys.argv[2]); t=time.perf_counter()\n"
      "for _ in range(n):\n"
      "  d=json.load(open(p,encoding='utf-8'))\n"
      "  open(p+'.out','w',encoding='utf-8').write(json.dumps(d,indent=2,ensure_ascii=False))\n"
      "print((time.perf_counter()-t)/n)\n";
  const fs::path script_file = fixture().home.path() / "baseline.py";
  std::ofstream(script_file, std::ios::binary) << script;
  const std::string cmd = "python3 '" + script_file.string() + "' '" + fixture().file.string() +
                          "' " + std::to_string(rounds);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) std::abort();
  char buf[64] = {};
  const bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
  ::pclose(pipe);
  if (!read) std::abort();
  return std::atof(buf);
}

void BM_SetEnabled(benchmark::State& state) {
  fixture();
  for (auto _ : state) switch_twice();
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SetEnabled)->Unit(benchmark::kMillisecond);

void BM_SetEnabledVsPython(benchmark::State& state) {
  fixture();
  using clock = std::chrono::steady_clock;
  clock::duration ours{};
  std::int64_t switches = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    switch_twice();
    ours += clock::now() - t0;
    switches += 2;
  }
  const double python = python_seconds(5);
  const double per_switch = std::chrono::duration<double>(ours).count() / static_cast<double>(switches);
  state.counters["python_ms"] = python * 1000;
  state.counters["ours_ms"] = per_switch * 1000;
  state.counters["ratio"] = per_switch / python;
}
BENCHMARK(BM_SetEnabledVsPython)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
