// The community clients' writers on large files. The "ratio" counters compare
// each with a baseline over the same bytes, run beside it:
// - a lossless mcode plan and restore of a 4 MiB YAML file against libyaml's
//   event parse of it;
// - a Kimi plan of a 1 MiB TOML file against the TOML editor's bare parse.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <chrono>
#include <string>

#include "agents/additional_clients/ccs_group_a.h"
#include "core/formats/toml.h"

namespace {

namespace group_a = kovra_agents::additional_clients::ccs_group_a;
using Clock = std::chrono::steady_clock;

const char* kUrl = "https://relay.example.com/v1";

// The size is tested before each provider is added, so the text ends past `target` by at most one
// provider entry plus the closing `ui` section; it never falls short.
std::string make_yaml(std::size_t target) {
  std::string out = "# mcode configuration\ndefaultModel: minimax/MiniMax-M2   # chosen in the client\n"
                    "custom_provider:\n";
  for (int i = 0; out.size() < target; ++i) {
    const std::string n = std::to_string(i);
    // Each entry mixes trailing comments, quoted and plain scalars, a flow mapping and a flow
    // sequence nested in a block one, so a rewrite that normalised style would show up in the
    // restore comparison. `enabled` alternates: p0 gets false, p1 true.
    out += "  p" + n + ":   # provider " + n + "\n";
    out += "    name: \"Provider " + n + "\"\n";
    out += "    kind: custom\n    enabled: " + std::string(i % 2 ? "true" : "false") + "\n";
    out += "    options: {baseURL: 'https://relay" + n + ".example.com/v1', apiKey: sk-" + n + "}\n";
    out += "    models:\n      - m-" + n + "\n      - [a, b, " + n + "]\n";
  }
  return out + "ui:\n  theme: dark\n";
}

std::string make_toml(std::size_t target) {
  std::string out = "# Kimi Code\ndefault_model = \"moonshot/kimi-k2\"\n\n";
  for (int i = 0; out.size() < target; ++i) {
    const std::string n = std::to_string(i);
    out += "[providers.p" + n + "]   # provider " + n + "\n";
    out += "type = \"openai\"\nbase_url = \"https://relay" + n + ".example.com/v1\"\napi_key = \"sk-" + n + "\"\n\n";
    // The model key has to be quoted because a slash is not allowed in a bare TOML key. The number
    // in it keeps every table header unique; a repeated header would make the document invalid.
    out += "[models.\"p" + n + "/m\"]\nprovider = \"p" + n + "\"\nmodel = \"m-" + n + "\"\nmax_context_size = 131072\n\n";
  }
  return out;
}

// Events of the whole text, as a parser that builds nothing would read it.
bool libyaml_events(const std::string& text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  // libyaml keeps a pointer to these bytes instead of copying them, so `text` must stay alive and
  // unchanged until the parser is deleted.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bool ok = true;
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      ok = false;
      break;
    }
    // The type is read before the delete, which wipes the event. The delete must still run for
    // every parsed event, the last included, since events own heap memory.
    const bool done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (done) break;
  }
  yaml_parser_delete(&parser);
  return ok;
}

void BM_McodePlanRestoreVsLibyaml(benchmark::State& state) {
  static const std::string text = make_yaml(4 << 20);
  Clock::duration baseline{};
  Clock::duration work{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!libyaml_events(text)) state.SkipWithError("libyaml refused the text");
    const auto t1 = Clock::now();
    auto written = group_a::plan_with_context("mcode", text, kUrl, "sk-new", "m", "openai_chat", false, std::nullopt);
    if (!written.ok()) {
      state.SkipWithError(written.error().message().c_str());
      break;
    }
    // The restore gets the written text with a user's later edit, the original and the text as
    // written. The edit is a comment appended at the end, so the right answer is the original
    // followed by that same line.
    auto restored = group_a::restore("mcode", *written + "# edited\n", text, *written);
    const auto t2 = Clock::now();
    // The checks run in this order because `restored` is a result holding an optional: both must
    // be filled before the double dereference. They come after `t2`, so comparing 4 MiB of text is
    // not timed.
    if (!restored.ok() || !*restored || **restored != text + "# edited\n") {
      state.SkipWithError("the restore did not give the text back");
      break;
    }
    // Both totals grow only once the round has passed its checks, so a failed restore adds to
    // neither.
    baseline += t1 - t0;
    work += t2 - t1;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["ratio"] = static_cast<double>(work.count()) / static_cast<double>(baseline.count());
}
BENCHMARK(BM_McodePlanRestoreVsLibyaml)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KimiPlanVsTomlParse(benchmark::State& state) {
  static const std::string text = make_toml(1 << 20);
  Clock::duration baseline{};
  Clock::duration work{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto doc = kovra_core::toml::Document::parse(text);
    benchmark::DoNotOptimize(doc);
    const auto t1 = Clock::now();
    auto written = group_a::plan_with_context("kimi", text, kUrl, "sk-new", "m", "anthropic", false, 200000);
    benchmark::DoNotOptimize(written);
    const auto t2 = Clock::now();
    // Both results live until the end of the loop body, so destroying the parsed document falls
    // outside either measured interval.
    if (!doc.ok() || !written.ok()) {
      state.SkipWithError("the TOML text was refused");
      break;
    }
    baseline += t1 - t0;
    work += t2 - t1;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["ratio"] = static_cast<double>(work.count()) / static_cast<double>(baseline.count());
}
// With no fixed iteration count the library may call the function several times; the static text
// is then built once, while the totals start again at zero on each call.
BENCHMARK(BM_KimiPlanVsTomlParse)->Unit(benchmark::kMillisecond);

}  // namespace
