// A page command's round trip through the dispatcher: decode the bridge's
// JSON message, check the arguments, run a trivial immediate command,
// encode the wire reply. Compared with the bare command body.
#include <benchmark/benchmark.h>

#include <future>

#include "core/runtime/runtime.h"
#include "desktop/dispatcher.h"
#include "desktop/resource_links.h"
#include "desktop/shell_commands.h"

namespace {

using kovra_desktop::commands::Json;

struct Fixture {
  kovra_core::runtime::Runtime runtime;
  kovra_desktop::resource_links::ResourceLinks links;
  std::unique_ptr<kovra_desktop::Dispatcher> dispatcher;
  Fixture() {
    auto table = kovra_desktop::commands::CommandTable::standard();
    kovra_desktop::register_shell_commands(table, {nullptr, &links, nullptr, nullptr});
    dispatcher = std::make_unique<kovra_desktop::Dispatcher>(std::move(table), runtime);
    links.offer("kovradesktop://v1/import?source=bench");
  }
};

void BM_RoundTripImmediate(benchmark::State& state) {
  Fixture f;
  const std::string message = R"({"cmd":"pending_resource_link","args":{}})";
  for (auto _ : state) {
    Json parsed = Json::parse(message);
    std::string wire;
    f.dispatcher->dispatch(parsed["cmd"].get<std::string>(), std::move(parsed["args"]),
                           [&](kovra_desktop::commands::Reply r) { wire = r.to_wire(); });
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_RoundTripImmediate)->Unit(benchmark::kMicrosecond);

void BM_RoundTripWithArgument(benchmark::State& state) {
  Fixture f;
  const std::string message = R"({"cmd":"dismiss_resource_link","args":{"id":99}})";
  for (auto _ : state) {
    Json parsed = Json::parse(message);
    std::string wire;
    f.dispatcher->dispatch(parsed["cmd"].get<std::string>(), std::move(parsed["args"]),
                           [&](kovra_desktop::commands::Reply r) { wire = r.to_wire(); });
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_RoundTripWithArgument)->Unit(benchmark::kMicrosecond);

// A task command: handed to the pool and answered from there.
void BM_RoundTripTask(benchmark::State& state) {
  Fixture f;
  const std::string message = R"({"cmd":"fetch_account","args":{}})";
  for (auto _ : state) {
    Json parsed = Json::parse(message);
    std::promise<std::string> wire;
    f.dispatcher->dispatch(parsed["cmd"].get<std::string>(), std::move(parsed["args"]),
                           [&](kovra_desktop::commands::Reply r) { wire.set_value(r.to_wire()); });
    benchmark::DoNotOptimize(wire.get_future().get());
  }
}
BENCHMARK(BM_RoundTripTask)->Unit(benchmark::kMicrosecond);

// The command body alone, the floor of the round trip.
void BM_BodyAlone(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto link = f.links.front();
    benchmark::DoNotOptimize(link);
  }
}
BENCHMARK(BM_BodyAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
