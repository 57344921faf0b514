// The strict TLS check of a Codex provider against `openssl s_client` on the
// same loopback `openssl s_server -www`: each run connects, verifies the
// chain and host, sends one request and reads the reply's head. The ratio
// shows what building the trust store (built-in, system and extra roots)
// and the check itself cost next to a bare TLS client process.
#include <chrono>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "agents/codex_recovery/fixture.h"
#include "agents/codex_recovery/handshake.h"
#include "agents/codex_recovery/peers.h"
#include "agents/codex_recovery/pki.h"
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

}  // namespace
