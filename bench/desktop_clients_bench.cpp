// The desktop and catalogue clients' files at their size limits. WorkBuddy:
// target_fingerprint and the rows fingerprint of a 4 MiB "models.json"
// against SHA-256 of the same bytes. hermes and pi: the plan of a 1 MiB file
// against one bare parse of it (the YAML reader, the JSONC reader). The
// "ratio" counter of each is its time over the baseline's, measured
// alternately in the same run.
//
// Measured on a shared machine under load: target_fingerprint about 30x
// (about 100 ms: the digest covers the bytes written out as decimal numbers,
// four times the file), the rows fingerprint about 24x (a full JSON parse of
// 4 MiB), the hermes plan about 3x its YAML parse (it parses twice and checks
// the result), the pi plan about 3x its JSONC parse.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "agents/additional_clients/community_catalog.h"
#include "agents/additional_clients/workbuddy.h"
#include "core/backup.h"
#include "core/formats/jsonc.h"
#include "core/formats/yaml.h"

namespace {

namespace ac = kovra_agents::additional_clients;
using Clock = std::chrono::steady_clock;

// About `bytes` of model rows, one of them the system's.
std::string models_json(std::size_t bytes) {
  std::string out = "[\n";
  for (int i = 0; out.size() < bytes - 400; ++i) {
    out += "  {\"id\": \"model-" + std::to_string(i) + "\", \"name\": \"Model " + std::to_string(i) +
           "\", \"url\": \"https://api.example.com/v1/chat/completions\", \"apiKey\": \"sk-" + std::to_string(i) +
           "\", \"tags\": [\"custom\"]},\n";
  }
  out += "  {\"id\": \"glm-4\", \"url\": \"u\", \"apiKey\": \"k\", \"tags\": [\"kovra-managed:kovrani\"]}\n]";
  return out;
}

std::string hermes_yaml(std::size_t bytes) {
  std::string out = "model:\n  default: m\n";
  for (int i = 0; out.size() < bytes - 200; ++i) {
    out += "section_" + std::to_string(i) + ":\n  name: \"value " + std::to_string(i) + "\"\n  list:\n    - a\n    - b\n";
  }
  out += "custom_providers:\n  - name: mine\n    base_url: https://m.example\n";
  return out;
}

std::string pi_json(std::size_t bytes) {
  std::string out = "{\n  // the user's providers\n  \"providers\": {\n";
  for (int i = 0; out.size() < bytes - 100; ++i) {
    out += "    \"p" + std::to_string(i) + "\": {\"baseUrl\": \"https://p.example\", \"api\": \"openai-completions\"},\n";
  }
  out += "    \"last\": {}\n  }\n}\n";
  return out;
}

template <class Ours, class Base>
void alternate(benchmark::State& state, std::size_t bytes, Ours ours, Base base) {
  Clock::duration a{};
  Clock::duration b{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    ours();
    a += Clock::now() - t0;
    t0 = Clock::now();
    base();
    b += Clock::now() - t0;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["ratio"] = std::chrono::duration<double>(a).count() / std::chrono::duration<double>(b).count();
}

void BM_WorkbuddyTargetFingerprint(benchmark::State& state) {
  const std::string content = models_json(ac::workbuddy::kMaxModelsBytes);
  alternate(
      state, content.size(),
      [&] {
        auto f = ac::workbuddy::target_fingerprint_of("/home/u/.workbuddy/models.json", content);
        if (!f.ok()) state.SkipWithError("refused");
        benchmark::DoNotOptimize(f);
      },
      [&] { benchmark::DoNotOptimize(kovra_core::backup::sha256_hex(content)); });
}
BENCHMARK(BM_WorkbuddyTargetFingerprint)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WorkbuddyRowsFingerprint(benchmark::State& state) {
  const std::string content = models_json(ac::workbuddy::kMaxModelsBytes);
  alternate(
      state, content.size(),
      [&] {
        auto f = ac::workbuddy::rows_fingerprint(content);
        if (!f.ok()) state.SkipWithError("refused");
        benchmark::DoNotOptimize(f);
      },
      [&] { benchmark::DoNotOptimize(kovra_core::backup::sha256_hex(content)); });
}
BENCHMARK(BM_WorkbuddyRowsFingerprint)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_HermesPlanOverParse(benchmark::State& state) {
  const std::string text = hermes_yaml(ac::community_catalog::kMaxFileBytes);
  alternate(
      state, text.size(),
      [&] {
        auto p = ac::community_catalog::plan("hermes", text, "https://relay.example", "sk", "m", "openai_chat", false);
        if (!p.ok()) state.SkipWithError("refused");
        benchmark::DoNotOptimize(p);
      },
      [&] { benchmark::DoNotOptimize(kovra_core::yaml::read_json(text)); });
}
BENCHMARK(BM_HermesPlanOverParse)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PiPlanOverParse(benchmark::State& state) {
  const std::string text = pi_json(ac::community_catalog::kMaxFileBytes);
  alternate(
      state, text.size(),
      [&] {
        auto p = ac::community_catalog::plan("pi", text, "https://relay.example", "sk", "m", "openai_chat", false);
        if (!p.ok()) state.SkipWithError("refused");
        benchmark::DoNotOptimize(p);
      },
      [&] { benchmark::DoNotOptimize(kovra_core::jsonc::JsoncDocument::parse(text)); });
}
BENCHMARK(BM_PiPlanOverParse)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
