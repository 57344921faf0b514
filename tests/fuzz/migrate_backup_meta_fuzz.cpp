// The older migration backup record (`meta.json`): reading never crashes,
// and a record it accepts, written out again, reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "migrate/backup.h"
#include "migrate/recover/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = kovra_migrate::backup::parse_meta(text);
  if (meta.ok()) {
    kovra_core::json::Json out = {{"format_version", meta->format_version},
                                  {"target_provider", meta->target_provider},
                                  {"created_at", meta->created_at},
                                  {"finished", meta->finished}};
    if (meta->report) out["report"] = *meta->report;
    auto again = kovra_migrate::backup::parse_meta(out.dump());
    if (!again.ok() || !(*again == *meta)) std::abort();
  }
  // Rollout names come from the same folders: the identities are UUIDs.
  const std::filesystem::path name(std::string(text.substr(0, 200)));
  if (auto id = kovra_migrate::recover::files::rollout_id(name)) {
    if (id->size() != 36) std::abort();
    auto file = kovra_migrate::recover::files::stable_filename_id(name);
    if (!file || file->size() != 36) std::abort();
  }
  return 0;
}
