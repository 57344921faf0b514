// Settings load + save with 200 providers and 50 tool states, against a bare
// nlohmann parse + two-space dump of the same document.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "core/store/settings.h"

namespace {

namespace json = kovra_core::json;
namespace settings = kovra_core::settings;

// Builds the same document on each call, so the benchmarks that start from it handle equal
// content. Fields that vary do so only with the loop index or its parity.
settings::Settings big_settings() {
  settings::Settings s = settings::Settings::defaults();
  for (int i = 0; i < 200; ++i) {
    // The multiplication runs before the remainder, so ids come out scattered rather than
    // ascending: i = 1 gives provider-100919 and i = 2 gives provider-100838. 7919 shares no
    // factor with 1000, so no id repeats within the 200 rounds.
    const std::string id = "provider-" + std::to_string(100000 + i * 7919 % 1000);
    settings::LocalProvider p;
    p.id = id;
    p.revision = "op-" + std::to_string(i);
    p.agent = i % 2 ? "codex" : "claude";
    p.api_format = i % 2 ? "openai_responses" : "anthropic";
    p.name = "供应商 " + std::to_string(i);
    p.base_url = "https://relay.example.invalid/v1";
    p.model = "model-" + std::to_string(i % 13);
    p.masked_key = "••••••••";
    p.vault_handle = "local-provider-key-op-" + std::to_string(i);
    settings::PlatformBinding b;
    b.issuer = s.issuer;
    b.subject = "user-42";
    b.key_id = 1000 + i;
    b.line_id = "hk";
    b.models = {"model-1", "model-2", "model-3"};
    b.website = s.issuer;
    b.advanced.model_context_window = 200000;
    p.platform = b;
    // The map key is the id plus the index, such as provider-100919-1, so it is longer than the id
    // stored inside the entry.
    s.local_providers[id + "-" + std::to_string(i)] = p;
  }
  for (int i = 0; i < 50; ++i) {
    settings::AgentState a;
    a.connected = true;
    settings::AppliedBinding b;
    b.credential_ref = {"user", s.issuer, "user-42", i, std::nullopt};
    b.vault_handle = "tool-credential-codex-" + std::to_string(i);
    b.model = "model";
    b.relay_base_url = s.relay_base_url;
    b.applied_at = "2024-01-02T03:04:05.123456+00:00";
    b.verified_at = b.applied_at;
    b.verification = "passed";
    b.configuration_fingerprint = "codex-connection-v2:" + std::string(64, 'a');
    a.applied_binding = b;
    a.model = "model";
    s.agents["tool-" + std::to_string(i)] = a;
  }
  return s;
}

// Must be alive before the first load or save, because the constructor is what points
// KOVRA_DATA_DIR at the fresh folder. The destructor deletes the folder with its contents, so
// anything read from it has to be read earlier.
struct DataDir {
  std::filesystem::path path;
  DataDir() {
    // mkdtemp replaces the X characters in place, which is why the template is a mutable string
    // and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovra-bench-XXXXXX").string();
    path = mkdtemp(tmpl.data());
    setenv("KOVRA_DATA_DIR", path.c_str(), 1);
  }
  ~DataDir() { std::filesystem::remove_all(path); }
};

std::string canonical(const settings::Settings& s) {
  return json::to_pretty(settings::sort_value(json::write(s))).value();
}

void BM_SettingsLoadSave(benchmark::State& state) {
  DataDir dir;
  // Saving once before the loop gives the first timed load a file to read, and keeps the cost of
  // building the settings out of the measurement.
  if (!big_settings().save().ok()) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto s = settings::Settings::load();
    benchmark::DoNotOptimize(s.value().local_providers.size());
    if (!s->save().ok()) state.SkipWithError("save failed");
  }
  // Each iteration counts the file size once although the file is both read and written, so the
  // rate is documents handled, not total disk traffic.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(
                                                   dir.path / "settings.json")));
}
BENCHMARK(BM_SettingsLoadSave)->Unit(benchmark::kMillisecond);

// The same work without the file system: strict read, then the canonical text.
void BM_SettingsReadCanonical(benchmark::State& state) {
  const std::string text = canonical(big_settings());
  for (auto _ : state) {
    auto s = json::read_text<settings::Settings>(text);
    benchmark::DoNotOptimize(canonical(s.value()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SettingsReadCanonical)->Unit(benchmark::kMillisecond);

void BM_BareNlohmannParseDump(benchmark::State& state) {
  // This is the text BM_SettingsReadCanonical also starts from, so the two byte rates can be
  // compared directly.
  const std::string text = canonical(big_settings());
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v.dump(2));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BareNlohmannParseDump)->Unit(benchmark::kMillisecond);

}  // namespace
