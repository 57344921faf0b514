// Whatever the bytes of a downloaded archive: extraction never crashes,
// never leaves its temporary folder behind, and what it accepts is a skill
// folder whose tree revision can be computed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "app/skills/remote.h"

namespace remote = kovra_app::skills::remote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::filesystem::path made;
  {
    auto unpacked = remote::unpack(bytes, {"o/r", "", "s"});
    if (!unpacked.ok()) return 0;
    made = unpacked->path();
    auto folder = remote::downloaded_path(made);
    if (!folder.ok() || !kovra_app::skills::tree(*folder).ok()) std::abort();
  }
  if (std::filesystem::exists(made)) std::abort();
  return 0;
}
