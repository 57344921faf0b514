// A skill directory's reply: reading it never crashes; every row kept names
// a repository the remote-source check accepts and a plain folder name, its
// shown name has no control character and at most 160 characters, and the
// rows written out read back as the same JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/skills/discovery.h"
#include "core/encoding.h"
#include "core/text.h"

namespace dc = kovra_app::skills::discovery;
namespace remote = kovra_app::skills::remote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto reply = dc::parse_response(bytes);
  if (!reply.ok()) return 0;
  const dc::SearchResult result = dc::project(*reply, 7);
  if (result.total != reply->count || result.offset != 7 || result.skills.size() > dc::kMaxUsedEntries) {
    std::abort();
  }
  for (const dc::DiscoverableSkill& row : result.skills) {
    if (!remote::repository(row.source).ok() || !kovra_app::skills::valid_folder_name(row.skill_id)) std::abort();
    if (kovra_core::text::has_control(row.name) || kovra_core::encoding::code_points(row.name) > dc::kMaxNameChars) {
      std::abort();
    }
    if (row.id.size() != 64) std::abort();
  }
  const std::string written = kovra_core::json::write(result).dump();
  auto again = kovra_core::json::parse(written);
  if (!again.ok() || again->root().value().dump() != written) std::abort();
  return 0;
}
