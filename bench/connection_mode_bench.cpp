// Preview and application of Codex's route mode (plan twice, recovery point,
// the access token's credential entry, one transaction over config.toml,
// auth.json, the proxy's config.json and the settings, and the proxy started
// on loopback), against the configuration engine's switch of Codex between
// two relay lines, on the same files (a 64 KiB config.toml of the user's own
// tables and comments). Each round restores the mode afterwards, untimed,
// which puts the line binding back. The engine's live check is a stand-in
// that succeeds, so neither side waits on the network. The "ratio" counter
// is the mode's time over the line switch's, measured in the same run.
//
// Measured on a shared 8-core machine under load (load average 29): about
// 1.7x (preview and route mode 250 ms, line switch 150 ms); the mode plans
// twice, captures five files and starts the proxy's listener.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "app/configuration/engine.h"
#include "app/configuration/local_providers/local_providers.h"
#include "app/configuration/local_providers/modes.h"
#include "app/local_proxy/config.h"
#include "app/state.h"
#include "bench_engine.h"
#include "bench_home.h"
#include "core/atomic.h"

namespace {

namespace cfg = kovra_app::configuration;
namespace lp = kovra_app::configuration::local_providers;
namespace modes = lp::modes;
namespace local_proxy = kovra_app::local_proxy;
using kovra_core::Result;

constexpr const char* kKey = "sk-bench-provider-0123456789";

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

modes::Request request(kovra_app::state::App& app, const local_proxy::Manager& proxy, const std::string& mode,
                       const std::string& provider) {
  const modes::View v = modes::view(app, proxy, "codex").value();
  return {"codex", mode, provider, {provider}, v.config_fingerprint, v.state_fingerprint, true};
}

void BM_RouteModeOverLineSwitch(benchmark::State& state) {
  kovra_bench::BenchHome home;
  ::setenv("HOME", home.path().c_str(), 1);
  if (!kovra_core::atomic::write_atomic(home.path() / "codex" / "config.toml",
                                        kovra_bench::large_codex_config(64 << 10), false)
           .ok()) {
    std::abort();
  }
  if (!kovra_core::settings::Settings::defaults().save().ok()) std::abort();
  local_proxy::Config proxy_config;
  proxy_config.port = free_port();
  if (!kovra_core::atomic::write_atomic(local_proxy::path(), local_proxy::pretty(proxy_config), true).ok()) {
    std::abort();
  }
  auto app = kovra_app::state::App::create().value();
  app->site.write()->lines = {{"a", "A", "https://a.relay.example", 1, std::nullopt},
                              {"b", "B", "https://b.relay.example", 1, std::nullopt}};
  cfg::PendingConfigs pending;
  cfg::Engine engine = kovra_bench::engine_over(*app, pending, kKey);
  {
    cfg::ConfigRequest r;
    r.target_tools = {"codex"};
    r.codex_cli_only = true;
    r.credential_ref = {"user", "https://platform.example", "u1", 7, std::nullopt};
    r.model = "gpt-5";
    r.relay_line_id = "a";
    auto held = app->config_lock.lock();
    auto preview = cfg::preview_locked(engine, r);
    if (!preview.ok()) std::abort();
    auto applied = cfg::apply_locked(engine, preview->preview_id, std::nullopt);
    if (!applied.ok() || applied->targets[0].status != "success") std::abort();
  }
  std::string provider;
  {
    lp::SaveProvider r;
    r.agent = "codex";
    r.name = "A";
    r.base_url = "https://a.provider.example/v1";
    r.model = "gpt-5";
    r.api_key = kKey;
    auto held = app->config_lock.lock();
    provider = lp::save_bound_locked(*app, r, std::nullopt).value().profile.id;
  }
  local_proxy::Manager proxy;

  using Clock = std::chrono::steady_clock;
  Clock::duration line_total{}, mode_total{};
  int i = 0;
  for (auto _ : state) {
    {
      auto held = app->config_lock.lock();
      const auto t0 = Clock::now();
      auto r = cfg::reapply_tool_locked(engine, "codex", i % 2 == 0 ? "b" : "a");
      line_total += Clock::now() - t0;
      if (!r.ok() || r->status != "success") std::abort();
    }
    const modes::Request route = request(*app, proxy, "route", provider);
    const auto t0 = Clock::now();
    if (!modes::preview(*app, route).ok()) std::abort();
    if (!modes::apply(*app, proxy, route).ok()) std::abort();
    mode_total += Clock::now() - t0;
    if (!modes::restore_mode(*app, proxy, request(*app, proxy, "direct", "")).ok()) std::abort();
    ++i;
  }
  const double n = static_cast<double>(state.iterations());
  using ms = std::chrono::duration<double, std::milli>;
  state.counters["mode_ms"] = ms(mode_total).count() / n;
  state.counters["line_ms"] = ms(line_total).count() / n;
  state.counters["ratio"] = line_total.count() > 0
                                ? static_cast<double>(mode_total.count()) / static_cast<double>(line_total.count())
                                : 0.0;
}

BENCHMARK(BM_RouteModeOverLineSwitch)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
