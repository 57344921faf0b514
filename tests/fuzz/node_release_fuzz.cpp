// A mirror's release index and checksum list: reading must never crash, and
// what it takes from them is canonical: the LTS version is a semantic
// version without "v" that a one-entry index gives back unchanged, and the
// sum is "sha256hex-" and 64 hexadecimal digits that a one-line list gives
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/installer/node_download.h"
#include "core/semver.h"

namespace install = kovra_agents::install;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto version = install::select_lts_version(text)) {
    if (version->starts_with('v') || !kovra_core::semver::Version::parse(*version)) std::abort();
    const std::string again = R"([{"version":")" + *version + R"(","lts":true}])";
    if (install::select_lts_version(again) != version) std::abort();
  }
  // The file name is the input's first line, the list the rest.
  const std::size_t nl = text.find('\n');
  const std::string_view name = text.substr(0, nl);
  const std::string_view list = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  if (auto sum = install::sha256_from_shasums(list, name)) {
    if (sum->size() != 10 + 64 || !sum->starts_with("sha256hex-")) std::abort();
    const std::string line = sum->substr(10) + "  " + std::string(name) + "\n";
    if (install::sha256_from_shasums(line, name) != sum) std::abort();
  }
  return 0;
}
