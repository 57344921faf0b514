// A catalogue client's file of any bytes (pi, omp, hermes, openclaw): nothing
// crashes; an accepted plan holds the key, reads back (YAML outputs as YAML
// trees, JSON outputs through the JSONC reader), planned again with replace
// it gives the same text or refuses; restored untouched it gives back the very bytes;
// restored after a line break added at the end, it either refuses or no
// longer holds the key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/additional_clients/community_catalog.h"
#include "core/formats/jsonc.h"
#include "core/formats/yaml.h"

namespace catalog = kovra_agents::additional_clients::community_catalog;
using Text = std::optional<std::string>;

namespace {

constexpr const char* kKey = "sk-fuzz-6b1f0e";
constexpr const char* kModel = "fuzz-model";
constexpr const char* kUrl = "https://relay.example.com/v1";

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const bool holds_key = input.find(kKey) != std::string::npos;
  for (std::string_view client : {"pi", "openclaw", "omp", "hermes"}) {
    auto written = catalog::plan(client, Text(input), kUrl, kKey, kModel, "openai_chat", false);
    if (!written.ok()) continue;
    check(written->find(kKey) != std::string::npos);
    if (client == "omp" || client == "hermes") {
      check(kovra_core::yaml::read_json(*written).ok());
    } else {
      check(kovra_core::jsonc::JsoncDocument::parse(*written).ok());
    }
    auto again = catalog::plan(client, Text(*written), kUrl, kKey, kModel, "openai_chat", true);
    // A block holding a character the splice refuses ("{}", "#") may be
    // refused the second time; when accepted, nothing changes.
    check(!again.ok() || *again == *written);
    auto untouched = catalog::restore(client, *written, Text(input), *written);
    check(untouched.ok() && *untouched == Text(input));
    auto edited = catalog::restore(client, *written + "\n", Text(input), *written);
    if (edited.ok() && *edited && !holds_key) check(edited->value().find(kKey) == std::string::npos);
  }
  return 0;
}
