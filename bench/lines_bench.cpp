// The figures the line probes live by, against loopback peers:
// - a paced line answering its first delta after 200 ms and then every
//   100 ms: the median time to first content minus 200 ms (target: at most
//   5 ms) and the median gap between deltas (target: 100 +- 5 ms);
// - cancellation: the time from cancel() to the run's return (target: about
//   25 ms after the lines' next wait);
// - the speed test against curl: for cold requests to the same HTTPS status
//   endpoint (answering after 200 ms), the ratio of the medians of tcp_ms to
//   curl's time_connect and of http_ms to curl's time_total (target 0.9-1.1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lines/connection.h"
#include "lines/probe_peer.h"
#include "lines/runner.h"
#include "support/temp_dir.h"

namespace {

using namespace kovra_lines;
using std::chrono::milliseconds;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

kovra_core::http::ClientOptions direct() {
  auto o = runner::client_options();
  o.use_system_proxy = false;
  return o;
}

void BM_PacedLine(benchmark::State& state) {
  testing::ProbePeer peer;
  std::vector<double> ttft, gaps;
  for (auto _ : state) {
    protocol::SyntheticRunConfig config{{}, "bench", 20, false};
    auto snap = runner::run_synthetic_with_id("bench", {peer.line("main")}, config, "k", {}, {}, direct());
    for (const auto& s : snap.samples) {
      if (s.outcome != protocol::ProbeOutcome::Completed) continue;
      if (s.ttft_ms) ttft.push_back(static_cast<double>(*s.ttft_ms) - 200.0);
      for (auto g : s.content_gap_ms) gaps.push_back(static_cast<double>(g));
    }
  }
  state.counters["samples"] = static_cast<double>(ttft.size());
  state.counters["median_ttft_minus_200_ms"] = median(ttft);
  state.counters["median_gap_ms"] = median(gaps);
}
BENCHMARK(BM_PacedLine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CancelLatency(benchmark::State& state) {
  testing::ProbePeer peer;
  std::vector<double> latency;
  for (auto _ : state) {
    std::vector<kovra_core::site::LineConfig> lines;
    for (int i = 0; i < 12; ++i) lines.push_back(peer.line("l" + std::to_string(i), testing::Stream::Long));
    runner::ProbeCancellation cancel;
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread t([&] {
      std::this_thread::sleep_for(milliseconds(1300));
      cancelled_at = std::chrono::steady_clock::now();
      cancel.cancel();
    });
    protocol::SyntheticRunConfig config{{}, "bench", 20, false};
    runner::run_synthetic_with_id("bench", lines, config, "k", cancel, {}, direct());
    const auto end = std::chrono::steady_clock::now();
    t.join();
    latency.push_back(std::chrono::duration<double, std::milli>(end - cancelled_at).count());
  }
  state.counters["cancel_to_return_ms"] = median(latency);
}
BENCHMARK(BM_CancelLatency)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// curl's own figures for one cold request.
bool curl_once(const std::string& url, const std::string& ca, double& connect_ms, double& total_ms) {
  const std::string cmd = "curl -s -o /dev/null --noproxy '*' --cacert " + ca +
                          " -H 'Cache-Control: no-cache' -H 'Connection: close'"
                          " -w '%{time_connect} %{time_total}' " + url;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  double c = 0, t = 0;
  const int n = std::fscanf(p, "%lf %lf", &c, &t);
  pclose(p);
  connect_ms = c * 1000;
  total_ms = t * 1000;
  return n == 2;
}

void BM_SpeedTestAgainstCurl(benchmark::State& state) {
  const auto id = kovra_test::make_test_identity();
  kovra_test::HttpServer server(id);
  server.on("GET", "/api/status", [](const kovra_test::HttpRequest&) {
    kovra_test::HttpReply r;
    r.delay = milliseconds(200);
    r.body = R"({"success":true})";
    return r;
  });
  kovra_test::TempDir dir;
  const std::string ca = (dir / "ca.pem").string();
  std::ofstream(ca) << id.cert_pem;
  connection::SpeedTestOptions options{ca};
  kovra_core::site::LineConfig line;
  line.id = "main";
  line.base_url = "https://127.0.0.1:" + std::to_string(server.port());
  const std::string url = line.base_url + "/api/status";

  std::vector<double> tcp, http, curl_connect, curl_total;
  for (auto _ : state) {
    for (int i = 0; i < 15; ++i) {
      auto s = connection::measure_sample(line, 1, milliseconds(8000), options);
      if (!s.ok) state.SkipWithError(s.error.value_or("sample failed").c_str());
      tcp.push_back(static_cast<double>(s.tcp_ms.value_or(0)));
      http.push_back(static_cast<double>(s.http_ms.value_or(0)));
      double c = 0, t = 0;
      if (!curl_once(url, ca, c, t)) state.SkipWithError("curl failed");
      curl_connect.push_back(c);
      curl_total.push_back(t);
    }
  }
  state.counters["tcp_ms"] = median(tcp);
  state.counters["curl_connect_ms"] = median(curl_connect);
  state.counters["http_ms"] = median(http);
  state.counters["curl_total_ms"] = median(curl_total);
  state.counters["http_ratio"] = median(http) / std::max(median(curl_total), 1e-9);
  // Whole milliseconds: on loopback the connect is far below 1 ms, where the
  // ratio says nothing; it is reported for a real line.
  state.counters["tcp_ratio"] = median(curl_connect) >= 1.0 ? median(tcp) / median(curl_connect) : 0.0;
}
BENCHMARK(BM_SpeedTestAgainstCurl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
