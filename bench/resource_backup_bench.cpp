// Sealing and opening an 80 MiB archive against `openssl enc -aes-256-ctr
// -pbkdf2 -iter 210000` plus `base64` of the same bytes; uploading and
// downloading 150 MiB to loopback Apache against `curl -T` and `curl -o`.
// Compare each pair's times as a ratio; the machine's speed cancels out.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "app/resource_backup/resource_backup.h"
#include "app/resource_sync/remote.h"
#include "app/resource_sync/peers.h"
#include "core/encoding.h"
#include "support/temp_dir.h"

namespace {

namespace rb = kovra_app::resource_backup;
namespace rs = kovra_app::resource_sync;
using kovra_core::json::Json;
namespace fs = std::filesystem;

constexpr std::string_view kPass = "benchmark passphrase";

// An archive whose plaintext is just under 80 MiB: three skills of almost
// 20 MiB each, Base64 inside the JSON.
rb::Archive big_archive() {
  rb::Archive a;
  a.created_at = "2026-01-01T00:00:00+00:00";
  a.stores[std::string(rb::kMcpStore)] = Json::object({{"servers", Json::object()}});
  a.stores[std::string(rb::kPromptStore)] = Json::object({{"prompts", Json::object()}});
  a.stores[std::string(rb::kProjectStore)] = Json::object({{"projects", Json::object()}});
  std::string noise((20u << 20) - (300u << 10), '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (const char* name : {"a", "b", "c"}) {
    a.skills[name]["SKILL.md"] = kovra_core::encoding::base64_encode("# skill");
    a.skills[name]["data.bin"] = kovra_core::encoding::base64_encode(noise);
  }
  return a;
}

const rb::Archive& archive() {
  static const rb::Archive a = big_archive();
  return a;
}

void BM_Seal80MiB(benchmark::State& state) {
  if (auto first = rb::seal(archive(), kPass); !first.ok()) return state.SkipWithError(first.error().message().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(rb::seal(archive(), kPass));
}
BENCHMARK(BM_Seal80MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Open80MiB(benchmark::State& state) {
  const std::string file = *rb::seal(archive(), kPass);
  for (auto _ : state) benchmark::DoNotOptimize(rb::open(file, kPass));
}
BENCHMARK(BM_Open80MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpensslEncBase64_80MiB(benchmark::State& state) {
  kovra_test::TempDir dir;
  const std::string plain(rb::write_archive(archive())->view());
  std::ofstream(dir / "plain", std::ios::binary).write(plain.data(), static_cast<std::streamsize>(plain.size()));
  const std::string cmd = "openssl enc -aes-256-ctr -pbkdf2 -iter 210000 -pass pass:benchmark-pass -in " +
                          (dir / "plain").string() + " | base64 -w0 > " + (dir / "out").string();
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}
BENCHMARK(BM_OpensslEncBase64_80MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Dav {
  kovra_test::sync::Apache apache;
  std::string payload = std::string(150u << 20, 'k');
};
Dav& dav() {
  static Dav d;
  return d;
}
rs::Remote remote(std::string key) {
  rs::Remote r;
  r.kind = "webdav";
  r.endpoint = dav().apache.endpoint();
  r.object_key = std::move(key);
  r.username = "alice";
  r.password = kovra_core::SecretString(std::string_view("wonderland"));
  return r;
}

void BM_Upload150MiB(benchmark::State& state) {
  if (!dav().apache.ready()) return state.SkipWithError("apache2 not installed");
  int n = 0;
  for (auto _ : state) {
    auto t = rs::upload(remote("up-" + std::to_string(n++) + ".kovra-backup"), rs::Version{}, dav().payload);
    if (!t.ok()) state.SkipWithError(t.error().message().c_str());
  }
}
BENCHMARK(BM_Upload150MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CurlUpload150MiB(benchmark::State& state) {
  if (!dav().apache.ready()) return state.SkipWithError("apache2 not installed");
  kovra_test::TempDir dir;
  std::ofstream(dir / "p", std::ios::binary).write(dav().payload.data(), static_cast<std::streamsize>(dav().payload.size()));
  int n = 0;
  for (auto _ : state) {
    const std::string cmd = "curl -s -u alice:wonderland -T " + (dir / "p").string() + " " +
                            dav().apache.endpoint() + "curl-" + std::to_string(n++);
    benchmark::DoNotOptimize(std::system(cmd.c_str()));
  }
}
BENCHMARK(BM_CurlUpload150MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Download150MiB(benchmark::State& state) {
  if (!dav().apache.ready()) return state.SkipWithError("apache2 not installed");
  const rs::Remote r = remote("down.kovra-backup");
  (void)rs::upload(r, rs::Version{}, dav().payload);
  const rs::Version v = *rs::inspect(r);
  for (auto _ : state) benchmark::DoNotOptimize(rs::download(r, v));
}
BENCHMARK(BM_Download150MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CurlDownload150MiB(benchmark::State& state) {
  if (!dav().apache.ready()) return state.SkipWithError("apache2 not installed");
  kovra_test::TempDir dir;
  const std::string cmd = "curl -s -u alice:wonderland -o " + (dir / "o").string() + " " +
                          dav().apache.endpoint() + "down.kovra-backup";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}
BENCHMARK(BM_CurlDownload150MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
