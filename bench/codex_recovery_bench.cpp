// The strict TLS check of a Codex provider against `openssl s_client` on the
// same loopback `openssl s_server -www`: each run connects, verifies the
// chain and host, sends one request and reads the reply's head. The ratio
// shows what building the trust store (built-in, system and extra roots)
// and the check itself cost next to a bare TLS client process.
// And the recovery centre's check against the longer of its two halves run
// alone (the connection check, the chat-history scan): a ratio near 1 shows
// that they overlap; the history is sized so that both halves take about
// as long.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <benchmark/benchmark.h>

#include "agents/codex_recovery/diagnose.h"
#include "agents/codex_recovery/fixture.h"
#include "agents/codex_recovery/handshake.h"
#include "agents/codex_recovery/peers.h"
#include "agents/codex_recovery/pki.h"
#include "app/codex_recovery.h"
#include "bench_home.h"
#include "migrate/chat_repair/engine.h"
#include "support/subprocess.h"

namespace {

namespace recovery = kovra_agents::codex_recovery;

constexpr int kChecks = 40;

void BM_VerifyAgainstSClient(benchmark::State& state) {
  kovra_test::RecoveryEnv env;
  kovra_test::pki::Authority root;
  const kovra_test::TlsServer server = kovra_test::start_s_server(env / "", root.issue());
  const std::string port = std::to_string(server.port);
  env.relay("https://127.0.0.1:" + port + "/v1");
  kovra_test::write_file(env / "root.pem", root.cert_pem());
  const recovery::Snapshot snapshot = recovery::Snapshot::read(env.home()).value();

  double verify_ms = 0;
  double s_client_ms = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChecks; ++i) {
      auto check = recovery::verify(snapshot, root.cert_pem());
      if (!check.ok() || check->wss != "http_200") std::abort();
    }
    verify_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChecks; ++i) {
      const kovra_test::ProcessResult r = kovra_test::run_process(
          {"/usr/bin/openssl", "s_client", "-quiet", "-verify_return_error", "-verify_ip",
           "127.0.0.1", "-CAfile", (env / "root.pem").string(), "-connect", "127.0.0.1:" + port},
          {}, "GET /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      if (r.exit_code != 0 || r.out.find("200 ok") == std::string::npos) std::abort();
    }
    s_client_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["verify_ms_per_check"] = verify_ms / kChecks;
  state.counters["s_client_ms_per_check"] = s_client_ms / kChecks;
  state.counters["verify_over_s_client"] = verify_ms / s_client_ms;
}
BENCHMARK(BM_VerifyAgainstSClient)->Iterations(1)->Unit(benchmark::kMillisecond);

// A healthy history of `n` sessions of about 256 KiB each.
void write_history(const std::filesystem::path& home, int n) {
  const std::filesystem::path folder = home / "sessions/2025/03/01";
  std::filesystem::create_directories(folder);
  const std::string call = "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":"
                           "\"shell\",\"call_id\":\"c\",\"arguments\":\"" + std::string(4000, 'a') + "\"}}\n";
  for (int i = 0; i < n; ++i) {
    const std::string id = kovra_bench::session_id(i);
    std::ofstream out(folder / ("rollout-2025-03-01T08-15-02-" + id + ".jsonl"), std::ios::binary);
    out << R"({"type":"session_meta","payload":{"id":")" << id << R"(","model_provider":"relay"}})" << "\n";
    for (int k = 0; k < 64; ++k) out << call;
  }
}

template <class F>
double millis(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_InspectAgainstItsHalves(benchmark::State& state) {
  kovra_test::RecoveryEnv env;
  kovra_test::pki::Authority root;
  const kovra_test::TlsServer server = kovra_test::start_s_server(env / "", root.issue());
  env.relay("https://127.0.0.1:" + std::to_string(server.port) + "/v1");
  kovra_test::write_file(env / "root.pem", root.cert_pem());
  env.set("CODEX_CA_CERTIFICATE", (env / "root.pem").string());
  write_history(env.home(), static_cast<int>(state.range(0)));

  double inspect_ms = 0, diagnose_ms = 0, history_ms = 0;
  for (auto _ : state) {
    inspect_ms += millis([&] {
      auto checked = kovra_app::codex_recovery::inspect(env.home(), "kovrani");
      if (!checked.ok() || !checked->diagnosis || !checked->history) std::abort();
    });
    diagnose_ms += millis([&] {
      if (!recovery::diagnose(env.home()).ok()) std::abort();
    });
    history_ms += millis([&] {
      if (!kovra_migrate::chat_repair::scan(env.home(), "kovrani").ok()) std::abort();
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["inspect_ms"] = inspect_ms / n;
  state.counters["tls_check_ms"] = diagnose_ms / n;
  state.counters["history_scan_ms"] = history_ms / n;
  state.counters["inspect_over_longer_half"] = inspect_ms / std::max(diagnose_ms, history_ms);
}
BENCHMARK(BM_InspectAgainstItsHalves)->Arg(16)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
