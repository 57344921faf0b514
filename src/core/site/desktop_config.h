// Records of the desktop configuration that the platform publishes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/formats/json.h"
#include "core/formats/json_fields.h"

namespace kovra_core::desktop_config {

// The identity of one published configuration as it was applied: where it
// was fetched and which schema and configuration versions it had. Recorded in
// applied bindings and hashed into scope fingerprints through its compact
// form, so the writer's bytes depend on the values alone.
struct DesktopConfigVersion {
  std::string backend_url;
  std::uint32_t schema_version = 0;
  std::uint64_t config_version = 0;

  bool operator==(const DesktopConfigVersion&) const = default;
};

}  // namespace kovra_core::desktop_config

// An object with exactly the three members; any other member is refused.
KOVRA_TABLE_CODEC(kovra_core::desktop_config::DesktopConfigVersion);
