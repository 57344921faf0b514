// URL parsing of the public suite's inputs, against a plain pass that only
// measures and copies the same texts: the ratio of the two is the parser's
// cost per byte over the least any reader of the text must pay.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/url.h"

namespace {

using kovra_core::url::Url;

struct Input {
  std::string text;
  std::optional<Url> base;
};

const std::vector<Input>& inputs() {
  static const std::vector<Input> all = [] {
    std::ifstream in(KOVRA_TESTDATA_DIR "/wpt-url/urltestdata.json");
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<Input> out;
    for (const auto& c : nlohmann::json::parse(ss.str())) {
      if (!c.is_object()) continue;
      Input input{c.at("input").get<std::string>(), std::nullopt};
      if (c.at("base").is_string()) {
        auto base = Url::parse(c.at("base").get<std::string>());
        if (!base.ok()) continue;
        input.base = *base;
      }
      out.push_back(std::move(input));
    }
    return out;
  }();
  return all;
}

std::int64_t total_bytes() {
  std::int64_t n = 0;
  for (const Input& i : inputs()) n += static_cast<std::int64_t>(i.text.size());
  return n;
}

void BM_UrlParse(benchmark::State& state) {
  const auto& all = inputs();
  for (auto _ : state) {
    for (const Input& i : all) {
      auto url = i.base ? Url::parse(i.text, *i.base) : Url::parse(i.text);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(all.size()));
}
BENCHMARK(BM_UrlParse);

void BM_UrlParseAndSerialise(benchmark::State& state) {
  const auto& all = inputs();
  for (auto _ : state) {
    for (const Input& i : all) {
      auto url = i.base ? Url::parse(i.text, *i.base) : Url::parse(i.text);
      if (url.ok()) benchmark::DoNotOptimize(url->href());
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(all.size()));
}
BENCHMARK(BM_UrlParseAndSerialise);

// The floor: find the end of each text and copy it into a new string.
void BM_StrlenCopy(benchmark::State& state) {
  const auto& all = inputs();
  for (auto _ : state) {
    for (const Input& i : all) {
      const char* p = i.text.c_str();
      std::string copy(p, std::strlen(p));
      benchmark::DoNotOptimize(copy);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(all.size()));
}
BENCHMARK(BM_StrlenCopy);

}  // namespace
