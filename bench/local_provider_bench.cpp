// A switch of Codex between two saved local providers, against the
// configuration engine's switch of Codex between two relay lines, on the
// same files (a 64 KiB config.toml of the user's own tables and comments,
// auth.json, the manifest and the settings). Both take a recovery point,
// write through the Codex adapter, read back and save the settings; the
// provider switch also checks the client's fingerprint twice and stores the
// key under a fresh entry. The engine's live check is left out (a stand-in
// that succeeds), so neither side waits on the network. The "ratio" counter
// is the provider switch's time over the line switch's, measured in the
// same run.
//
// Measured on a shared 8-core machine under load (load average 24): about
// 1.4x (provider switch 220 ms, line switch 160 ms); the difference is the
// second fingerprint of the client's files, the key's new entry in the
// file-backed store and the cleanup of the entry it replaces.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "app/configuration/engine.h"
#include "app/configuration/local_providers/local_providers.h"
#include "app/state.h"
#include "core/atomic.h"
#include "bench_engine.h"
#include "bench_home.h"

namespace {

namespace fs = std::filesystem;
namespace cfg = kovra_app::configuration;
namespace lp = kovra_app::configuration::local_providers;
using kovra_core::Result;

constexpr const char* kKey = "sk-bench-provider-0123456789";

void BM_ProviderSwitchOverLineSwitch(benchmark::State& state) {
  kovra_bench::BenchHome home;
  if (!kovra_core::atomic::write_atomic(home.path() / "codex" / "config.toml", kovra_bench::large_codex_config(64 << 10),
                                        false)
           .ok()) {
    std::abort();
  }
  if (!kovra_core::settings::Settings::defaults().save().ok()) std::abort();
  auto app = kovra_app::state::App::create().value();
  app->site.write()->lines = {{"a", "A", "https://a.relay.example", 1, std::nullopt},
                              {"b", "B", "https://b.relay.example", 1, std::nullopt}};
  cfg::PendingConfigs pending;
  cfg::Engine engine = kovra_bench::engine_over(*app, pending, kKey);

  // Codex connected to line "a" by the engine.
  {
    cfg::ConfigRequest request;
    request.target_tools = {"codex"};
    request.codex_cli_only = true;
    request.credential_ref = {"user", "https://platform.example", "u1", 7, std::nullopt};
    request.model = "gpt-5";
    request.relay_line_id = "a";
    auto held = app->config_lock.lock();
    auto preview = cfg::preview_locked(engine, request);
    if (!preview.ok()) std::abort();
    auto applied = cfg::apply_locked(engine, preview->preview_id, std::nullopt);
    if (!applied.ok() || applied->targets[0].status != "success") std::abort();
  }

  // Two saved providers.
  std::string ids[2];
  for (int i = 0; i < 2; ++i) {
    lp::SaveProvider r;
    r.agent = "codex";
    r.name = i == 0 ? "A" : "B";
    r.base_url = i == 0 ? "https://a.provider.example/v1" : "https://b.provider.example/v1";
    r.model = "gpt-5";
    r.api_key = kKey;
    auto held = app->config_lock.lock();
    ids[i] = lp::save_bound_locked(*app, r, std::nullopt).value().profile.id;
  }

  using Clock = std::chrono::steady_clock;
  Clock::duration line_total{}, provider_total{};
  int i = 0;
  for (auto _ : state) {
    // The engine's line switch, while Codex is bound to the platform.
    {
      auto held = app->config_lock.lock();
      const auto t0 = Clock::now();
      auto r = cfg::reapply_tool_locked(engine, "codex", i % 2 == 0 ? "b" : "a");
      line_total += Clock::now() - t0;
      if (!r.ok() || r->status != "success") std::abort();
    }
    // The provider switch from those very files, then back to the line.
    {
      const auto provider = app->settings.read()->local_providers.at(ids[i % 2]);
      const std::string expected = lp::current_files("codex").value();
      const auto t0 = Clock::now();
      auto r = lp::switch_provider(*app, {provider.id, provider.revision, expected});
      provider_total += Clock::now() - t0;
      if (!r.ok()) std::abort();
    }
    // Back to the platform binding for the next line switch (not timed).
    {
      auto s = app->settings.write();
      s->agents.erase("codex");
    }
    cfg::ConfigRequest request;
    request.target_tools = {"codex"};
    request.codex_cli_only = true;
    request.credential_ref = {"user", "https://platform.example", "u1", 7, std::nullopt};
    request.model = "gpt-5";
    request.relay_line_id = i % 2 == 0 ? "b" : "a";
    auto held = app->config_lock.lock();
    auto preview = cfg::preview_locked(engine, request);
    if (!preview.ok()) std::abort();
    auto applied = cfg::apply_locked(engine, preview->preview_id, std::nullopt);
    if (!applied.ok() || applied->targets[0].status != "success") std::abort();
    ++i;
  }
  const double n = static_cast<double>(state.iterations());
  using ms = std::chrono::duration<double, std::milli>;
  state.counters["provider_ms"] = ms(provider_total).count() / n;
  state.counters["line_ms"] = ms(line_total).count() / n;
  state.counters["ratio"] = line_total.count() > 0 ? static_cast<double>(provider_total.count()) /
                                                         static_cast<double>(line_total.count())
                                                   : 0.0;
}

BENCHMARK(BM_ProviderSwitchOverLineSwitch)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
