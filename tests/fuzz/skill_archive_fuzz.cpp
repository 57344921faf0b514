// Whatever the bytes of a downloaded archive: extraction never crashes,
// never leaves its temporary folder behind, and what it accepts is a skill
// folder whose tree revision can be computed. The search of a skill's folder
// in it never crashes either, and a path it finds has no empty, "." or ".."
// segment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "app/skills/remote.h"

namespace remote = kovra_app::skills::remote;

namespace {

void check_found(std::string_view path) {
  if (path.empty()) return;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end == path.npos ? path.npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") std::abort();
    if (end == path.npos) return;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::filesystem::path made;
  {
    auto unpacked = remote::unpack(bytes, {"o/r", "", "s"});
    if (unpacked.ok()) {
      made = unpacked->path();
      auto folder = remote::downloaded_path(made);
      if (!folder.ok() || !kovra_app::skills::tree(*folder).ok()) std::abort();
    }
  }
  if (!made.empty() && std::filesystem::exists(made)) std::abort();
  auto found = remote::discover_path(bytes, "s");
  if (found.ok()) check_found(*found);
  return 0;
}
