// Sealing and opening an 80 MiB archive against `openssl enc -aes-256-ctr
// -pbkdf2 -iter 210000` plus `base64` of the same bytes; uploading and
// downloading 150 MiB to loopback Apache against `curl -T` and `curl -o`.
// Compare each pair's times as a ratio; the machine's speed cancels out.
// Restoring a backup of about 23 MiB reports its peak heap over the file's
// size ("peak_over_file").
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include "core/store/settings.h"
#include "core/store/vault.h"

#include "app/resource_backup/resource_backup.h"
#include "app/resource_sync/remote.h"
#include "app/resource_sync/peers.h"
#include "core/encoding.h"
#include "support/temp_dir.h"

// Heap in use and its high-water mark, counted by operator new.
std::atomic<std::size_t> heap_now{0};
// Largest value heap_now has had since the last store to this counter. BM_RestorePeakHeap stores
// the current use here before a measured step, so the difference afterwards is that step's growth
// and not the whole program's.
std::atomic<std::size_t> heap_peak{0};

// A request for zero bytes asks malloc for one, because malloc(0) may return null and null has to
// mean failure here. The usable size is counted, not the requested one: uncounted() gets nothing
// but the pointer and must subtract the same figure.
void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // fetch_add returns the total from before the addition, so the size is added once more: with
  // 1000 bytes in use and a block of 24, heap_now becomes 1024 and so does `now`.
  const std::size_t now = heap_now.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = heap_peak.load();
  // A failed exchange loads the current peak into `peak`. The loop therefore ends when this thread
  // has stored its total or another thread has raised the peak to at least that much.
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  // The size has to be read while the block is still allocated, so the subtraction comes before
  // free.
  heap_now.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

// These replace the global operators for the whole program, which is why they stand outside the
// unnamed namespace. Memory that a C library takes from malloc directly is not counted. The sized
// deletes ignore their size and ask the allocator, as the plain ones do.
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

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
  // 20 MiB less 300 KiB is 20,664,320 bytes, which Base64 turns into about 27.55 million
  // characters. Three of them make 78.8 MiB, leaving some 1.2 MiB below 80 MiB for the rest of the
  // JSON.
  std::string noise((20u << 20) - (300u << 10), '\0');
  // Keeps bits 13 to 20 of the product, so index 0 gives 0x00 and index 1 gives 0xBB. The bytes
  // are the same on every run, which keeps timings comparable.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (const char* name : {"a", "b", "c"}) {
    a.skills[name]["SKILL.md"] = kovra_core::encoding::base64_encode("# skill");
    a.skills[name]["data.bin"] = kovra_core::encoding::base64_encode(noise);
  }
  return a;
}

// Built at the first call and then shared, so sealing, opening and the OpenSSL pipeline all work
// on the same archive.
const rb::Archive& archive() {
  static const rb::Archive a = big_archive();
  return a;
}

void BM_Seal80MiB(benchmark::State& state) {
  // The timed loop drops its results, so a failure has to show up here. This call also builds the
  // archive before timing starts.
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
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before openssl reads it.
  std::ofstream(dir / "plain", std::ios::binary).write(plain.data(), static_cast<std::streamsize>(plain.size()));
  const std::string cmd = "openssl enc -aes-256-ctr -pbkdf2 -iter 210000 -pass pass:benchmark-pass -in " +
                          (dir / "plain").string() + " | base64 -w0 > " + (dir / "out").string();
  // The work happens in child processes, whose CPU time is not charged to this one; wall-clock
  // time is the figure to compare.
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}
BENCHMARK(BM_OpensslEncBase64_80MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Dav {
  kovra_test::sync::Apache apache;
  std::string payload = std::string(150u << 20, 'k');
};
// Starts the server and fills the payload at the first call; the four transfer benchmarks share
// both.
Dav& dav() {
  static Dav d;
  return d;
}
// The user name and password are the same as in the curl command lines, so both halves of a pair
// log in as one account.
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
  // Numbers the object keys, so each pass of the loop uploads to a new name (up-0, up-1, up-2) and
  // does not replace the previous object.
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
  // download() takes the version that inspect() reports, so the object has to be uploaded first.
  // Both steps stay outside the timed loop.
  const rs::Version v = *rs::inspect(r);
  for (auto _ : state) benchmark::DoNotOptimize(rs::download(r, v));
}
BENCHMARK(BM_Download150MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CurlDownload150MiB(benchmark::State& state) {
  if (!dav().apache.ready()) return state.SkipWithError("apache2 not installed");
  kovra_test::TempDir dir;
  // Fetches the object that BM_Download150MiB uploaded to the shared server, so that benchmark has
  // to run earlier in the same process. Benchmarks run in the order they are registered.
  const std::string cmd = "curl -s -u alice:wonderland -o " + (dir / "o").string() + " " +
                          dav().apache.endpoint() + "down.kovra-backup";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}
BENCHMARK(BM_CurlDownload150MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// A 23 MiB backup (a skill of one 16 MiB file and 200 small ones, and
// prompts) restored into an empty installation.
void BM_RestorePeakHeap(benchmark::State& state) {
  kovra_test::TempDir dir;
  const fs::path source = dir.path() / "source";
  const fs::path target = dir.path() / "target";
  auto write = [](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  };
  std::string noise(16u << 20, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const fs::path skill = source / "skill-library" / "installed" / "big";
  write(skill / "SKILL.md", "---\nname: big\n---\nUse it.\n");
  write(skill / "data.bin", noise);
  for (int i = 0; i < 200; ++i) write(skill / "notes" / ("n" + std::to_string(i) + ".md"), std::string(4096, 'n'));
  ::setenv("KOVRA_VAULT_FILE", (dir.path() / "vault.json").c_str(), 1);
  const kovra_core::vault::Vault vault = kovra_core::vault::Vault::open();
  const kovra_core::settings::Settings settings = kovra_core::settings::Settings::defaults();
  const fs::path file = dir.path() / "all.kovra-backup";
  ::setenv("KOVRA_DATA_DIR", source.c_str(), 1);
  // Exported while KOVRA_DATA_DIR names `source`; the loop points it at `target` before it
  // previews and restores.
  if (auto e = rb::export_backup(source, settings, vault, file, kPass); !e.ok())
    return state.SkipWithError(e.error().message().c_str());
  const double file_bytes = static_cast<double>(fs::file_size(file));
  double ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    fs::create_directories(target);
    ::setenv("KOVRA_DATA_DIR", target.c_str(), 1);
    auto p = rb::preview(target, settings, file, kPass);
    if (!p.ok()) return state.SkipWithError(p.error().message().c_str());
    const std::string token = p->token;
    // Drops the preview, so the memory it holds is not part of `before`. The token that restore()
    // needs has to be copied out first.
    p = kovra_core::Result<rb::Preview>(rb::Preview{});
    const std::size_t before = heap_now.load();
    heap_peak.store(before);
    state.ResumeTiming();
    auto done = rb::restore(target, settings, vault, file, kPass, token);
    state.PauseTiming();
    if (!done.ok()) return state.SkipWithError(done.error().message().c_str());
    // Growth over the starting level: from 50 MiB in use to a peak of 96 MiB with a 23 MiB file
    // gives 2.0. Each pass overwrites the value, so the last one is reported.
    ratio = static_cast<double>(heap_peak.load() - before) / file_bytes;
    // The timer has to be running again when the loop comes round, because the next pass begins
    // with PauseTiming.
    state.ResumeTiming();
  }
  {
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Taken after the file is in memory, so the input bytes count in neither figure. `a` is still
    // alive when heap_now is read below: the first counter is the peak during open(), the second
    // what its result goes on holding.
    const std::size_t before = heap_now.load();
    heap_peak.store(before);
    auto a = rb::open(bytes, kPass);
    state.counters["open_peak_over_file"] = static_cast<double>(heap_peak.load() - before) / file_bytes;
    state.counters["open_after_over_file"] = static_cast<double>(heap_now.load() - before) / file_bytes;
  }
  state.counters["file_MiB"] = file_bytes / (1 << 20);
  state.counters["peak_over_file"] = ratio;
}
BENCHMARK(BM_RestorePeakHeap)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
