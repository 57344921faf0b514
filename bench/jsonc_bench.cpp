// JSONC editing of a 1 MiB commented config (parse, one change, validated
// text) against nlohmann's parse of the same text. The "ratio" counter of
// BM_JsoncEditVsNlohmann is edit time over parse time; the goal is at most 6.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/formats/jsonc.h"

namespace {

namespace jsonc = kovra_core::jsonc;

// An OpenCode-like config: many providers with comments, nested options and
// model lists. Plain JSON plus comments, so that nlohmann can read it too.
const std::string& config_text() {
  static const std::string text = [] {
    std::string s =
        "{\n  // generated for the benchmark\n  \"$schema\": "
        "\"https://opencode.ai/config.json\",\n";
    s += "  \"provider\": {\n";
    for (int i = 0; s.size() < (1u << 20); ++i) {
      const std::string n = std::to_string(i);
      if (i > 0) s += ",\n";
      s += "    /* provider " + n + " */\n";
      s += "    \"p" + n + "\": {\n";
      s += "      \"npm\": \"@ai-sdk/openai-compatible\",\n";
      s += "      \"name\": \"Provider " + n + "\", // shown in the picker\n";
      s += "      \"options\": { \"baseURL\": \"https://relay" + n +
           ".example.com/v1\", \"timeout\": 600000, \"retries\": 3.5 },\n";
      s += "      \"models\": {\n";
      s += "        \"gpt-5\": { \"name\": \"GPT-5\", \"limit\": { \"context\": 400000 } },\n";
      s += "        \"sonnet\": { \"name\": \"Sonnet\", \"tags\": [\"a\", \"b\", true, null] }\n";
      s += "      }\n    }";
    }
    s += "\n  },\n  \"model\": \"p0/gpt-5\"\n}\n";
    return s;
  }();
  return text;
}

void edit_once() {
  auto doc = jsonc::JsoncDocument::parse(config_text());
  jsonc::Json target = doc->value();
  target["provider"]["p100"]["options"]["baseURL"] = "https://changed.example.com/v1";
  if (!doc->apply(std::move(target)).ok()) std::abort();
  auto out = doc->validated_source();
  if (!out.ok()) std::abort();
  benchmark::DoNotOptimize(out->data());
}

void nlohmann_once() {
  auto v = nlohmann::json::parse(config_text(), nullptr, true, /*ignore_comments=*/true);
  benchmark::DoNotOptimize(v);
}

void BM_JsoncEdit(benchmark::State& state) {
  for (auto _ : state) edit_once();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(config_text().size()));
}
BENCHMARK(BM_JsoncEdit)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) nlohmann_once();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(config_text().size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_JsoncEditVsNlohmann(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  clock::duration edit{}, parse{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    edit_once();
    const auto t1 = clock::now();
    nlohmann_once();
    edit += t1 - t0;
    parse += clock::now() - t1;
  }
  state.counters["ratio"] = static_cast<double>(edit.count()) / static_cast<double>(parse.count());
}
BENCHMARK(BM_JsoncEditVsNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace
