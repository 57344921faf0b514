// The installer's costs against the plain tools doing the same work:
// - probing `node --version` (search-free probe in the controlled
//   environment, capture files, polling) against running node through
//   popen: the ratio of the medians;
// - the verified download of a 30 MiB package from a loopback HTTPS mirror
//   (partial file, both digests, rename) against curl writing the file and
//   sha256sum reading it back: the ratio of the medians;
// - the Codex candidate list, which asks every npm for its prefix, against
//   asking every npm path found on PATH and in the fixed folders (what it
//   did while /bin/npm and /usr/bin/npm on a merged /usr counted twice):
//   the ratio of the medians, and the runs each made.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agents/detection.h"
#include "agents/installer/node_download.h"
#include "agents/process.h"
#include "agents/installer/tool_check.h"
#include "core/digest.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace install = kovra_agents::install;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool run_shell(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  while (std::fread(buf, 1, sizeof buf, p) > 0) {
  }
  return ::pclose(p) == 0;
}

void BM_NodeProbeVsDirect(benchmark::State& state) {
  const std::string node = "/usr/bin/node";
  std::vector<double> probe, direct;
  for (auto _ : state) {
    auto start = Clock::now();
    const install::ToolCheck check = install::check_executable(node);
    probe.push_back(ms_since(start));
    if (!check.usable()) state.SkipWithError("node did not answer");
    start = Clock::now();
    if (!run_shell(node + " --version")) state.SkipWithError("node did not run");
    direct.push_back(ms_since(start));
  }
  state.counters["probe_ms"] = median(probe);
  state.counters["direct_ms"] = median(direct);
  state.counters["ratio"] = median(direct) > 0 ? median(probe) / median(direct) : 0;
}
BENCHMARK(BM_NodeProbeVsDirect)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifiedDownloadVsCurl(benchmark::State& state) {
  const std::string body(30u << 20, 'n');
  const std::string integrity = "sha256hex-" + kovra_core::digest::sha256_hex(body);
  const kovra_test::TlsIdentity tls = kovra_test::make_test_identity();
  kovra_test::TempDir dir;
  kovra_test::write_file(dir / "ca.pem", tls.cert_pem);
  kovra_test::HttpServer server(tls);
  server.on("GET", "/node.tar.xz", [&body](const kovra_test::HttpRequest&) {
    kovra_test::HttpReply r;
    r.body = body;
    return r;
  });
  kovra_core::http::ClientOptions options;
  options.ca_file = (dir / "ca.pem").string();
  options.use_system_proxy = false;
  const kovra_core::http::Client client(options);
  const std::string url = server.url("/node.tar.xz");
  std::vector<double> ours, curl;
  for (auto _ : state) {
    auto start = Clock::now();
    auto r = install::download(client, url, dir / "ours.tar.xz", integrity, nullptr);
    ours.push_back(ms_since(start));
    if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
    start = Clock::now();
    const std::string out = (dir / "curl.tar.xz").string();
    if (!run_shell("curl -s --noproxy '*' --cacert " + (dir / "ca.pem").string() + " -o " + out +
                   " " + url + " && sha256sum " + out))
      state.SkipWithError("curl failed");
    curl.push_back(ms_since(start));
  }
  state.counters["ours_ms"] = median(ours);
  state.counters["curl_sha256sum_ms"] = median(curl);
  state.counters["ratio"] = median(curl) > 0 ? median(ours) / median(curl) : 0;
}
BENCHMARK(BM_VerifiedDownloadVsCurl)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CodexCandidatesOverEveryNpmPath(benchmark::State& state) {
  // Every existing npm path, as the candidate search met them.
  std::vector<std::string> paths;
  std::vector<std::string> dirs;
  for (const auto& d : kovra_agents::process::split_search_path(kovra_agents::process::command_search_path()))
    dirs.push_back(d.string());
  for (const char* d : {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin"}) dirs.emplace_back(d);
  for (const std::string& d : dirs) {
    const std::string p = d + "/npm";
    if (std::find(paths.begin(), paths.end(), p) == paths.end() && ::access(p.c_str(), X_OK) == 0)
      paths.push_back(p);
  }
  const std::size_t distinct = kovra_agents::process::command_candidates({"npm"}).size();
  std::vector<double> ours, every;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(kovra_agents::codex::candidate_binaries());
    ours.push_back(ms_since(start));
    start = Clock::now();
    for (const std::string& npm : paths) {
      benchmark::DoNotOptimize(kovra_agents::codex::run_with_timeout(npm, {"config", "get", "prefix"},
                                                                     std::chrono::seconds(30)));
    }
    every.push_back(ms_since(start));
  }
  state.counters["npm_paths"] = static_cast<double>(paths.size());
  state.counters["npm_programs"] = static_cast<double>(distinct);
  state.counters["ours_ms"] = median(ours);
  state.counters["every_path_ms"] = median(every);
  state.counters["ratio"] = median(every) > 0 ? median(ours) / median(every) : 0;
}
BENCHMARK(BM_CodexCandidatesOverEveryNpmPath)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
