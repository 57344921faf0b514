// The legacy repair's configuration plan over arbitrary config.toml texts:
// never crashes; a text it plans is planned again unchanged, and the plan
// carries the alias entry of the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "migrate/legacy_repair/config.h"

namespace lr = kovra_migrate::legacy_repair;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line, when there is one, is auth.json.
  const std::size_t nl = input.find('\n');
  const std::string auth(nl == std::string_view::npos ? std::string_view() : input.substr(0, nl));
  const std::string_view config = nl == std::string_view::npos ? input : input.substr(nl + 1);
  const lr::RepairTarget target{"kovrani", "kovra", "https://relay.example.com",
                                kovra_core::SecretString(std::string_view("sk-fuzz"))};
  (void)lr::config::endpoint(config.substr(0, 200));
  auto planned = lr::config::plan(config, &auth, target);
  if (!planned.ok()) return 0;
  auto owned = lr::config::has_owned_alias(*planned, target);
  if (!owned.ok() || !*owned) std::abort();
  auto again = lr::config::plan(*planned, &auth, target);
  if (!again.ok() || *again != *planned) std::abort();
  return 0;
}
