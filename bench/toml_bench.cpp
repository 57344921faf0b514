// Parse and print of a 1 MiB Codex-like config.toml, against a plain read of
// the same bytes from disk. The "ratio" counter is parse+print time over read
// time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/formats/toml.h"

namespace {

namespace toml = kovra_core::toml;

std::string make_config(std::size_t target) {
  std::string out =
      "# Codex configuration\n"
      "model = \"gpt-5-codex\"            # the default model\n"
      "model_provider = \"relay\"\n"
      "approval_policy = \"on-request\"\n\n";
  for (int i = 0; out.size() < target; ++i) {
    const std::string n = std::to_string(i);
    out += "# provider " + n + "\n";
    out += "[model_providers.p" + n + "]\n";
    out += "name = \"Provider " + n + "\"\n";
    out += "base_url = \"https://relay" + n + ".example.com/v1\"   # endpoint\n";
    out += "wire_api = \"responses\"\n";
    out += "requires_openai_auth = false\n";
    out += "retries = " + n + "\n";
    out += "headers = { \"X-Id\" = \"" + n + "\", region = \"eu\" }\n";
    out += "models = [\n  \"a-" + n + "\",\n  \"b-" + n + "\", # second\n]\n\n";
  }
  return out;
}

std::filesystem::path write_config() {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / "kovra-toml-bench.toml";
  std::ofstream(path, std::ios::binary) << make_config(1 << 20);
  return path;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::filesystem::path& config_path() {
  static const std::filesystem::path path = write_config();
  return path;
}

void BM_PlainRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_all(config_path()));
  state.SetBytesProcessed(state.iterations() * std::filesystem::file_size(config_path()));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

void BM_ReadParsePrint(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration read_time{};
  Clock::duration work_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string text = read_all(config_path());
    const auto t1 = Clock::now();
    auto doc = toml::Document::parse(text);
    std::string out = doc->to_string();
    benchmark::DoNotOptimize(out);
    const auto t2 = Clock::now();
    if (out != text) state.SkipWithError("round trip changed the text");
    read_time += t1 - t0;
    work_time += t2 - t1;
  }
  state.SetBytesProcessed(state.iterations() * std::filesystem::file_size(config_path()));
  state.counters["ratio"] =
      static_cast<double>(work_time.count()) / static_cast<double>(read_time.count());
}
BENCHMARK(BM_ReadParsePrint)->Unit(benchmark::kMillisecond);

void BM_EditOneKey(benchmark::State& state) {
  const std::string text = read_all(config_path());
  for (auto _ : state) {
    auto doc = toml::Document::parse(text);
    doc->root().set_keep_decor("model", toml::Value::string("o3"));
    benchmark::DoNotOptimize(doc->to_string());
  }
}
BENCHMARK(BM_EditOneKey)->Unit(benchmark::kMillisecond);

}  // namespace
