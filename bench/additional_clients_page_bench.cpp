// The additional-clients view with a warm detection cache: the rows of all
// five clients, each configured, so that every row fingerprints its real
// files (Gemini CLI's two files, Antigravity's gateway file, the four Claude
// desktop files, WorkBuddy's models.json; the Codex check reads its
// config.toml). The baseline reads the same files once each. The "ratio"
// counter is the view's time over the baseline's, measured alternately in
// the same run.
//
// Measured on a shared machine under load: about 3.4x, some 0.6 ms a view
// (each fingerprint parses its files and hashes a small document; the
// settings are copied once).
//
// The cold view detects the five clients with the real detectors, against
// a Codex CLI and a Gemini CLI on PATH that each take 200 ms to answer
// --version (as a Node.js tool's start does). Its baseline is the slowest
// detector run alone; the detections run at once, so the "ratio" counter
// should stay at most 1.1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <string>
#include <vector>

#include "agents/additional_clients/antigravity.h"
#include "agents/additional_clients/claude_desktop.h"
#include "agents/additional_clients/client_files.h"
#include "agents/additional_clients/gemini.h"
#include "agents/additional_clients/workbuddy.h"
#include "app/additional_clients/page.h"
#include "app/state.h"
#include "bench_home.h"
#include "agents/detection.h"
#include "core/atomic.h"

namespace {

namespace ac = kovra_app::additional_clients;
namespace files = kovra_agents::additional_clients;
using Clock = std::chrono::steady_clock;
using kovra_core::settings::AgentState;
using kovra_core::settings::AppliedBinding;

constexpr const char* kKey = "kv-bench-page-secret-0123456789";

template <class T>
T must(kovra_core::Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
    std::abort();
  }
  return std::move(*r);
}

void BM_WarmView(benchmark::State& state) {
  kovra_bench::BenchHome home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("WORKBUDDY_CONFIG_DIR", (home.path() / "workbuddy").c_str(), 1);
  std::filesystem::create_directories(home.path() / "workbuddy");
  if (!kovra_core::settings::Settings::defaults().save().ok()) std::abort();
  auto app = kovra_app::state::App::create({}).value();

  // Every client written as a connection writes it, and bound to it.
  std::vector<std::filesystem::path> paths;
  auto bind = [&](const std::string& client, const files::ConfigUndo& undo, std::string fingerprint) {
    for (const auto& f : undo.files) paths.push_back(f.path);
    AppliedBinding b;
    b.verification = client == "codex_cli" ? "configured" : "passed";
    b.configuration_fingerprint = std::move(fingerprint);
    b.model = "m";
    AgentState agent;
    agent.connected = true;
    agent.applied_binding = b;
    app->settings.write()->agents[ac::settings_key(client)] = agent;
  };
  const std::vector<std::string> models = {"claude-sonnet-5-5"};
  for (const char* client : {"gemini", "antigravity", "claude_desktop"}) {
    const std::string model = std::string(client) == "claude_desktop" ? "claude-sonnet-5-5" : "gemini-2.5-pro";
    auto undo = must(files::apply_with_receipt(client, "https://relay.example", kKey, model, models, {}, {}), client);
    bind(client, undo, must(files::fingerprint(client), client));
  }
  auto target = must(files::workbuddy::inspect(), "workbuddy");
  auto undo = must(std::move(target).apply_with_previous("https://relay.example", kKey, "glm-4", {}), "workbuddy");
  bind("workbuddy", undo, must(files::fingerprint("workbuddy"), "workbuddy"));
  const std::filesystem::path codex = home.path() / "codex" / "config.toml";
  if (!kovra_core::atomic::write_atomic(codex, "model = \"gpt-6-astra\"\n", true).ok()) std::abort();
  bind("codex_cli", files::ConfigUndo({files::UndoFile{codex, std::nullopt, ""}}), "codex-fingerprint");

  ac::Services services;
  services.files = ac::desktop_client_files();
  ac::PageServices page;
  page.detect_codex_cli = page.detect_gemini = page.detect_antigravity = page.detect_workbuddy =
      page.detect_claude_desktop = [] { return kovra_agents::Detection{}; };
  page.verify_codex = [codex](kovra_app::state::App&) -> kovra_core::Result<void> {
    KOVRA_TRY(kovra_core::atomic::read_optional(codex));
    return {};
  };
  if (!ac::view(services, page, *app, true).ok()) std::abort();

  Clock::duration ours{};
  Clock::duration base{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto rows = ac::view(services, page, *app, false);
    benchmark::DoNotOptimize(rows);
    ours += Clock::now() - t0;
    t0 = Clock::now();
    for (const auto& p : paths) {
      auto content = kovra_core::atomic::read_optional(p);
      benchmark::DoNotOptimize(content);
    }
    base += Clock::now() - t0;
  }
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(base).count();
}
BENCHMARK(BM_WarmView)->Unit(benchmark::kMicrosecond);

void write_tool(const std::filesystem::path& path, const std::string& version) {
  std::ofstream(path) << "#!/bin/sh\nsleep 0.2\necho " << version << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void BM_ColdViewBesideItsSlowestProbe(benchmark::State& state) {
  kovra_bench::BenchHome home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("WORKBUDDY_CONFIG_DIR", (home.path() / "workbuddy").c_str(), 1);
  const std::filesystem::path bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  write_tool(bin / "codex", "codex-cli 0.50.0");
  write_tool(bin / "gemini", "0.10.0");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  if (!kovra_core::settings::Settings::defaults().save().ok()) std::abort();
  auto app = kovra_app::state::App::create({}).value();
  ac::Services services;
  services.files = ac::desktop_client_files();
  const ac::PageServices page;  // the real detectors

  using Detector = kovra_agents::Detection (*)();
  const Detector detectors[] = {&kovra_agents::codex::detect, &files::detect_gemini,
                                &files::antigravity::detect, &files::workbuddy::detect,
                                &files::detect_claude_desktop};
  Clock::duration ours{};
  Clock::duration base{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto rows = ac::view(services, page, *app, true);
    if (!rows.ok() || rows->size() != 5) std::abort();
    ours += Clock::now() - t0;
    Clock::duration slowest{};
    for (Detector detect : detectors) {
      t0 = Clock::now();
      benchmark::DoNotOptimize(detect());
      slowest = std::max(slowest, Clock::now() - t0);
    }
    base += slowest;
  }
  ::setenv("PATH", old_path.c_str(), 1);
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(base).count();
}
BENCHMARK(BM_ColdViewBesideItsSlowestProbe)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
