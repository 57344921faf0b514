// The platform site this application serves, as the program knows it before
// it has talked to the platform: sign-in issuer and client identifier, relay
// lines, Codex defaults and the quota unit. One description is compiled into
// the program (src/core/site.json, hosts filled in from the build settings).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"

namespace kovra_core::site {

// One relay line.
struct LineConfig {
  std::string id;
  std::string display_name;
  std::string base_url;
  std::uint32_t weight = 0;
  // Left out of the JSON form when none.
  std::optional<std::string> description;

  // Line lists compare position by position with this.
  bool operator==(const LineConfig&) const = default;
};

struct SiteConfig {
  std::string site_id;
  std::string display_name;
  std::optional<std::string> app_title;
  std::optional<std::string> product_name;
  std::optional<std::string> auto_key_name;
  std::string issuer;
  std::string client_id;
  std::string relay_base_url;
  std::string web_url;
  std::int64_t quota_per_unit = 0;
  std::string codex_provider_id;
  std::string codex_default_model;
  std::string codex_pinned_version;
  std::optional<std::string> codex_desktop_windows_installer_url;
  std::vector<LineConfig> lines;

  // The compiled description, parsed anew on every call. A compiled text that
  // does not read is a defect of the build and ends the process.
  static SiteConfig builtin();

  // What must hold before the application may use the description: a real
  // client identifier (not blank, no "REPLACE" placeholder), then HTTPS for
  // the issuer, the relay base URL and every line, in that order. Only the
  // scheme prefix is checked; the rest of each address is not parsed here.
  Result<void> validate_runtime() const;

  bool operator==(const SiteConfig&) const = default;
};

}  // namespace kovra_core::site

KOVRA_TABLE_CODEC(kovra_core::site::LineConfig);
KOVRA_TABLE_CODEC(kovra_core::site::SiteConfig);
