// Reading a 256 KiB reply of the desktop-configuration endpoint, against
// nlohmann::json::parse of the same bytes (a DOM with no checks at all).
//
// Two bodies of exactly 256 KiB:
// - dense: thousands of relay lines, which only the reader sees (normalising
//   refuses more than 16), so the figure is the strict reader's own cost;
// - valid: 16 lines with long texts padded out with white space, taken
//   through parse_response (reading, URL canonicalisation, all checks).
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/site/published_config.h"

namespace {

namespace dc = kovra_core::desktop_config;

std::string envelope_head(const std::string& default_line) {
  return R"({"success":true,"message":"ok","data":{"product":"kovra-desktop",)"
         R"("schema_version":1,"config_version":42,"published_at":"2025-03-01T08:00:00+08:00",)"
         R"("config":{"codex":{"default_model":"gpt-x","model_reasoning_effort":"high",)"
         R"("service_tier":"fast","provider_id":"kovrani","provider_name":"Kovrani",)"
         R"("windows":{"sandbox":"unelevated"}},"claude":{"default_model":"claude-x"},)"
         R"("relay":{"default_line_id":")" +
         default_line + R"(","lines":[)";
}

std::string line(int i, std::size_t path_len) {
  return R"({"id":"line-)" + std::to_string(i) + R"(","display_name":"线路 )" + std::to_string(i) +
         R"( \u00e9","base_url":"https://relay-)" + std::to_string(i) + ".example.com/" +
         std::string(path_len, 'p') + R"("})";
}

const std::string& dense_body() {
  static const std::string body = [] {
    std::string s = envelope_head("line-0");
    const std::string tail = "]}}}}";
    for (int i = 0;; ++i) {
      const std::string next = (i > 0 ? "," : "") + line(i, 24);
      if (s.size() + next.size() + tail.size() > dc::kMaxResponseBytes) break;
      s += next;
    }
    s += tail;
    s.append(dc::kMaxResponseBytes - s.size(), ' ');
    return s;
  }();
  return body;
}

const std::string& valid_body() {
  static const std::string body = [] {
    std::string s = envelope_head("line-0");
    for (int i = 0; i < 16; ++i) s += (i > 0 ? ",\n    " : "") + line(i, 1800);
    s += "]}}}}";
    s.append(dc::kMaxResponseBytes - s.size(), '\n');
    return s;
  }();
  return body;
}

void BM_ReadEnvelopeDense(benchmark::State& state) {
  const std::string& body = dense_body();
  for (auto _ : state) {
    auto r = dc::read_envelope(body);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadEnvelopeDense);

void BM_NlohmannDense(benchmark::State& state) {
  const std::string& body = dense_body();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_NlohmannDense);

void BM_ParseResponseValid(benchmark::State& state) {
  const std::string& body = valid_body();
  for (auto _ : state) {
    auto r = dc::PublishedDesktopConfig::parse_response(body);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseResponseValid);

void BM_NlohmannValid(benchmark::State& state) {
  const std::string& body = valid_body();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_NlohmannValid);

}  // namespace
