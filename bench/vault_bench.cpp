// The file-backed secure store rewrites its whole file on every change. With
// 200 entries (about 2 MiB) a set should cost little more than reading and
// atomically writing the same bytes once; compare the two.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "core/atomic.h"
#include "core/store/vault.h"

namespace {

constexpr int kEntries = 200;
constexpr std::size_t kValueBytes = 7500;  // ~10 KB of base64 each

struct Store {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::string value;

  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovra-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    file = dir / "vault.json";
    ::setenv("KOVRA_VAULT_FILE", file.c_str(), 1);
    value.assign(kValueBytes, 'v');
    const auto vault = kovra_core::vault::Vault::open();
    for (int i = 0; i < kEntries; ++i) {
      if (!vault.set("entry-" + std::to_string(i), value).ok()) std::abort();
    }
  }
  ~Store() { std::filesystem::remove_all(dir); }
};

Store& store() {
  static Store s;
  return s;
}

void BM_VaultFileSet(benchmark::State& state) {
  Store& s = store();
  const auto vault = kovra_core::vault::Vault::open();
  int n = 0;
  for (auto _ : state) {
    s.value[0] = static_cast<char>('a' + (n++ % 26));
    if (!vault.set("entry-100", s.value).ok()) state.SkipWithError("set failed");
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::filesystem::file_size(s.file)));
}
BENCHMARK(BM_VaultFileSet)->Unit(benchmark::kMillisecond);

// The floor: one read and one private atomic write of the same bytes.
void BM_RawReadAndWriteAtomic(benchmark::State& state) {
  Store& s = store();
  const std::filesystem::path copy = s.dir / "copy.json";
  for (auto _ : state) {
    auto bytes = kovra_core::atomic::read_optional(s.file);
    if (!bytes.ok() || !bytes.value()) {
      state.SkipWithError("read failed");
      break;
    }
    if (!kovra_core::atomic::write_atomic(copy, *bytes.value(), true).ok()) {
      state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::filesystem::file_size(s.file)));
}
BENCHMARK(BM_RawReadAndWriteAtomic)->Unit(benchmark::kMillisecond);

}  // namespace
