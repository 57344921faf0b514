/*
 * Binds the members of DesktopConfigVersion to their JSON names in one table, from which the macro
 * defines the codec.
 */
#include "core/site/desktop_config.h"

#include "core/formats/json_fields.h"

namespace kovra_core::json {
namespace {

using desktop_config::DesktopConfigVersion;

// Built on the first call and then shared; the reference stays valid until the program ends.
const auto& version_fields() {
  static const auto table =
      std::make_tuple(fields::required("backend_url", &DesktopConfigVersion::backend_url),
                      fields::required("schema_version", &DesktopConfigVersion::schema_version),
                      fields::required("config_version", &DesktopConfigVersion::config_version));
  return table;
}

}  // namespace

KOVRA_DEFINE_TABLE_CODEC(DesktopConfigVersion, "DesktopConfigVersion", version_fields,
                         RecordShape{.accepts_array = false, .denies_unknown = true})

}  // namespace kovra_core::json
