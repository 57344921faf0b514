// Sequential small GETs against the loopback server, with the client's
// connection reuse on and off; the ratio shows what keep-alive saves.
#include <chrono>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "core/net/http.h"
#include "support/http_server.h"

namespace {

namespace http = kovra_core::http;

// The counter names below end in `per_1000`, so changing this count means renaming them.
constexpr int kRequests = 1000;

// Returns the milliseconds for the whole batch. The client is built before the clock starts, but
// its first connection is made inside the timed part.
double run_gets(const kovra_test::HttpServer& server, bool reuse) {
  http::ClientOptions options;
  options.reuse_connections = reuse;
  options.use_system_proxy = false;
  const http::Client client(options);
  const auto request = http::Request::get(server.url("/small"));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    auto r = client.send(request);
    // One failed request ends the whole process, so no ratio is ever reported from a partial
    // batch.
    if (!r.ok() || r->status != 200) std::abort();
    benchmark::DoNotOptimize(r->body.data());
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_SequentialGets(benchmark::State& state) {
  kovra_test::HttpServer server;
  server.on("GET", "/small", [](const kovra_test::HttpRequest&) {
    kovra_test::HttpReply reply;
    reply.body = R"({"success":true,"data":{"status":"ok"}})";
    return reply;
  });
  double reuse_ms = 0;
  double fresh_ms = 0;
  for (auto _ : state) {
    // These are assigned, not summed: with more iterations only the last round would be reported.
    reuse_ms = run_gets(server, true);
    fresh_ms = run_gets(server, false);
  }
  state.counters["reuse_ms_per_1000"] = reuse_ms;
  state.counters["fresh_ms_per_1000"] = fresh_ms;
  state.counters["fresh_over_reuse"] = fresh_ms / reuse_ms;
}
BENCHMARK(BM_SequentialGets)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
