// The outside text of skills: a SKILL.md front matter and a remote source.
// Neither crashes; a parsed name is never empty nor over 160 characters and
// stays UTF-8 when the document was; an accepted repository given back as
// "owner/name" is accepted again as the same pair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/skills/library.h"
#include "app/skills/remote.h"
#include "core/encoding.h"

namespace skills = kovra_app::skills;
namespace remote = kovra_app::skills::remote;

namespace {
std::size_t scalars(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto [name, description] = skills::parse_metadata(text, "folder");
  if (name.empty() || scalars(name) > 160 || scalars(description) > 600) std::abort();
  if (kovra_core::encoding::is_valid_utf8(text) &&
      (!kovra_core::encoding::is_valid_utf8(name) || !kovra_core::encoding::is_valid_utf8(description))) {
    std::abort();
  }
  const std::size_t cut = text.find('\n');
  remote::RemoteSource source{std::string(text.substr(0, cut)),
                              cut == text.npos ? "" : std::string(text.substr(cut + 1)), ""};
  auto pair = remote::repository(source);
  if (pair.ok()) {
    auto again = remote::repository({pair->first + "/" + pair->second, "", ""});
    if (!again.ok() || *again != *pair) std::abort();
  }
  return 0;
}
