// full_mask over 10 MiB of log text, against a memcpy of the same bytes.
// The counter "x_memcpy" is how many times slower than the copy a pass is.
// With control sequences and \x escapes ending a word, on a loaded shared
// machine (-O2, best of six runs on one core, the copy 0.32 ms): log text
// 64x, JSON text 65x, one long token 107x, dense matches 324x, coloured
// output 67x, near misses after glued flags 199x; just before, on the same
// machine the same hour: 60x, 61x, 107x, 333x, 62x (hiding none of its
// keys), 189x.
// Earlier, on another development machine (-O2, best of two runs): log
// text 51x, JSON text 49x, one long token 89x, dense matches 321x, near
// misses after glued flags 151x. Before the key-shaped run had to hold a
// digit or be 30 long: 54x, 92x (every "-tsk-configuration" was a match),
// 101x, 363x, 170x. Before the escape rules and the key-shaped run after a
// glued flag: 52x, 115x (every "-ask-question" was a match), 96x, 340x.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/redact.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kSize = 10u << 20;

// Tool and proxy log lines: mostly harmless text with near misses ("sk-" too
// short, "Bearer" without a value, dotted versions), and a secret every few
// hundred lines.
std::string log_text() {
  const char* const lines[] = {
      "2024-05-01T12:00:00.123+08:00 INFO  proxy: POST /v1/chat/completions 200 in 812ms\n",
      "2024-05-01T12:00:00.456+08:00 DEBUG upstream=https://relay.example.com model=gpt-4o-mini "
      "tokens=1532 cost=0.0021\n",
      "2024-05-01T12:00:01.001+08:00 WARN  retrying request id=req_8f2a1c after 429 (attempt "
      "2/5)\n",
      "2024-05-01T12:00:01.002+08:00 INFO  codex: applying patch to src/main.rs (3 hunks)\n",
      "2024-05-01T12:00:01.500+08:00 DEBUG header Authorization: <hidden>, sk- prefix ok, "
      "version 1.2.3.4567\n",
      "{\"event\":\"usage\",\"prompt_tokens\":812,\"completion_tokens\":44,\"cached\":false}\n",
      "2024-05-01T12:00:02.000+08:00 ERROR npm ERR! code ETIMEDOUT while fetching "
      "@openai/codex@latest\n",
  };
  const char* const secrets[] = {
      "2024-05-01T12:00:03.000+08:00 DEBUG sending Authorization: Bearer "
      "sk-Zq3xY7mN2pL9vB4cK8dR1tW6hF0jG5sA\n",
      "2024-05-01T12:00:03.100+08:00 DEBUG id_token=eyJhbGciOiJSUzI1NiJ9."
      "eyJzdWIiOiJ1c2VyLTEyMyJ9.c2lnbmF0dXJlLXBhcnQtdGhyZWU\n",
      "2024-05-01T12:00:03.200+08:00 DEBUG provider key hf_AbCdEfGhIjKlMnOpQrStUv\n",
  };
  std::string out;
  out.reserve(kSize + 256);
  for (std::size_t i = 0; out.size() < kSize; ++i) {
    out += (i % 400 == 399) ? secrets[(i / 400) % 3] : lines[i % 7];
  }
  out.resize(kSize);
  return out;
}

const std::string& input() {
  static const std::string text = log_text();
  return text;
}

// Best of several copies of the input into a preallocated buffer.
double memcpy_seconds() {
  static const double best = [] {
    const std::string& text = input();
    std::vector<char> dst(text.size());
    double b = 1e9;
    for (int i = 0; i < 30; ++i) {
      const auto t0 = Clock::now();
      std::memcpy(dst.data(), text.data(), text.size());
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
      b = std::min(b, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return b;
  }();
  return best;
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& text = input();
  std::vector<char> dst(text.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), text.data(), text.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void run_mask(benchmark::State& state, const std::string& text) {
  kovra_core::redact::full_mask("warm up");  // compile the pattern outside the timing
  const double copy = memcpy_seconds() * static_cast<double>(text.size()) / kSize;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    std::string out = kovra_core::redact::full_mask(text);
    benchmark::DoNotOptimize(out.data());
  }
  const double per_pass = std::chrono::duration<double>(Clock::now() - t0).count() /
                          static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["x_memcpy"] = per_pass / copy;
}

void BM_FullMaskLog(benchmark::State& state) {
  run_mask(state, input());
}
BENCHMARK(BM_FullMaskLog)->Unit(benchmark::kMillisecond);

// The same kind of text as a pretty-printed JSON report holds it: line feeds
// and tabs written as escapes, command lines with glued flags and escaped
// URLs, near misses after each ("-ask-question", "100%desk"), and a key
// after an escape every few hundred lines.
void BM_FullMaskJsonText(benchmark::State& state) {
  static const std::string text = [] {
    const char* const lines[] = {
        "    \"output\": \"npm WARN deprecated\\n\\tat run (index.js:12)\\r\\n\",\n",
        "    \"command\": \"npx -y task-master-ai -ask-question -tsk-configuration "
        "--disk-cache-dir=/tmp/x\",\n",
        "    \"url\": \"https://relay.example.com/v1?next=%2Fcb%253Fq%3D100%25desk-organizer\",\n",
        "    \"args\": [\"-whf_hub_downloader\", \"-Hauthorization\", \"risk-assessment\"],\n",
    };
    const char* const secret =
        "    \"error\": \"401 for key\\u0022\\nsk-Zq3xY7mN2pL9vB4cK8dR1tW6hF0jG5sA\\u0022\",\n";
    std::string t;
    for (std::size_t i = 0; t.size() < kSize; ++i) t += (i % 400 == 399) ? secret : lines[i % 4];
    t.resize(kSize);
    return t;
  }();
  run_mask(state, text);
}
BENCHMARK(BM_FullMaskJsonText)->Unit(benchmark::kMillisecond);

// Worst cases for a scanner: one 10 MiB token, and a match every 12 bytes.
void BM_FullMaskOneLongToken(benchmark::State& state) {
  static const std::string text = "Bearer " + std::string(kSize - 7, 'a');
  run_mask(state, text);
}
BENCHMARK(BM_FullMaskOneLongToken)->Unit(benchmark::kMillisecond);

void BM_FullMaskDenseMatches(benchmark::State& state) {
  static const std::string text = [] {
    std::string t;
    while (t.size() < kSize) t += "sk-aaaaaaaa.";
    return t;
  }();
  run_mask(state, text);
}
BENCHMARK(BM_FullMaskDenseMatches)->Unit(benchmark::kMillisecond);

// A tool's coloured output, as a terminal receives it and as a JSON report
// holds it, and Python bytes: colour codes before words that hold a key's
// letters ("\x1b[1mask-permissions"), \x escapes before words, and a key
// after a colour code every few hundred lines.
void BM_FullMaskColouredOutput(benchmark::State& state) {
  static const std::string text = [] {
    const char* const lines[] = {
        "\x1b[1m\x1b[32m\u2714\x1b[39m\x1b[22m installed task-master-ai in 3.2s\x1b[0m\n",
        "\x1b[33mwarn\x1b[0m \x1b[1m-ask-permissions\x1b[0m is deprecated, see "
        "\x1b[4mhttps://docs.example/risk-assessment\x1b[24m\n",
        "    \"output\": \"\\u001b[2K\\u001b[1G\\u001b[36m-tsk-configuration\\u001b[39m done\",\n",
        "b'\\x00\\x01desk-organization\\x3dvalue\\xdesk-organizer\\x1b[0m'\n",
    };
    const char* const secrets[] = {
        "\x1b[1;32mYour key: \x1b[0m\x1b[1msk-Zq3xY7mN2pL9vB4cK8dR1tW6hF0jG5sA\x1b[0m\n",
        "    \"output\": \"key \\u001b[1mhf_AbCdEfGhIjKlMnOpQrStUv\\u001b[0m\",\n",
    };
    std::string t;
    for (std::size_t i = 0; t.size() < kSize; ++i) {
      t += (i % 400 == 399) ? secrets[(i / 400) % 2] : lines[i % 4];
    }
    t.resize(kSize);
    return t;
  }();
  run_mask(state, text);
}
BENCHMARK(BM_FullMaskColouredOutput)->Unit(benchmark::kMillisecond);

// Worst case of the run that a key form needs after a glued flag or a lone
// escape: after each, 200 letters of mixed case with a hyphen every ten or
// so, which holds 30 in one piece now and then.
void BM_FullMaskGluedNearMisses(benchmark::State& state) {
  static const std::string text = [] {
    std::string t;
    std::uint32_t seed = 7;
    const auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (std::size_t i = 0; t.size() < kSize; ++i) {
      t += (i % 2 == 0) ? " -ksk-" : " %desk-";
      for (int c = 0; c < 200; ++c) {
        const std::uint32_t r = next();
        t += (r % 10 == 0) ? '-' : static_cast<char>(((r >> 4) % 2 ? 'a' : 'A') + (r >> 5) % 26);
      }
    }
    t.resize(kSize);
    return t;
  }();
  run_mask(state, text);
}
BENCHMARK(BM_FullMaskGluedNearMisses)->Unit(benchmark::kMillisecond);

}  // namespace
