// get_snapshot through the real dispatcher (the page's argument text parsed,
// the task started on the pool, the reply encoded) against a direct call of
// the snapshot function, over one application object on a temporary data
// folder. The ratio of the two is the cost of the command layer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "core/runtime/runtime.h"
#include "desktop/dispatcher.h"
#include "desktop/page_commands.h"
#include "desktop/real_app_state.h"
#include "desktop/settings_commands.h"

namespace {

// Start at login answered from memory; nothing else is asked.
class QuietServices final : public kovra_desktop::DesktopServices {
 public:
  kovra_core::Result<bool> autostart_registered() override { return false; }
  kovra_core::Result<void> set_autostart(bool) override { return {}; }
  void apply_theme(const std::string&) override {}
  kovra_core::Result<void> write_clipboard(const kovra_core::SecretString&) override { return {}; }
  kovra_core::Result<void> open_uri(std::string_view) override { return {}; }
};

struct Fixture {
  std::filesystem::path dir;
  kovra_core::runtime::Runtime runtime;
  std::shared_ptr<kovra_desktop::RealAppState> state;
  std::shared_ptr<QuietServices> services = std::make_shared<QuietServices>();
  std::unique_ptr<kovra_desktop::Dispatcher> dispatcher;

  Fixture() {
    char pattern[] = "/tmp/kovra-snapshot-bench-XXXXXX";
    dir = mkdtemp(pattern);
    setenv("KOVRA_DATA_DIR", (dir / "data").c_str(), 1);
    setenv("KOVRA_VAULT_FILE", (dir / "vault.json").c_str(), 1);
    auto created = kovra_desktop::RealAppState::create();
    if (!created.ok()) std::abort();
    state = *created;
    auto table = kovra_desktop::commands::CommandTable::standard();
    kovra_desktop::register_page_commands(table, state, services);
    dispatcher = std::make_unique<kovra_desktop::Dispatcher>(std::move(table), runtime);
  }
  ~Fixture() {
    runtime.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SnapshotThroughDispatcher(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::promise<std::string> wire;
    f.dispatcher->dispatch_text("get_snapshot", "{}", [&](kovra_desktop::commands::Reply r) {
      wire.set_value(r.to_wire());
    });
    benchmark::DoNotOptimize(wire.get_future().get());
  }
}
BENCHMARK(BM_SnapshotThroughDispatcher)->Unit(benchmark::kMicrosecond);

// The baseline: the snapshot function called directly, its JSON encoded.
void BM_SnapshotDirect(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto json = kovra_desktop::snapshot_reply(*f.state->app(), *f.services);
    benchmark::DoNotOptimize(json->dump());
  }
}
BENCHMARK(BM_SnapshotDirect)->Unit(benchmark::kMicrosecond);

}  // namespace
