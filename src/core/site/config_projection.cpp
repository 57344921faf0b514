/*
 * Overwrites part of a site in place: first the Codex defaults, then the lines, and last the relay
 * address, looked up among the new lines.
 */
#include "core/site/config_projection.h"

namespace kovra_core::desktop_config {

void project_desktop_config(site::SiteConfig& site, const PublishedDesktopConfig& config) {
  if (config.config_version == 0) return;
  site.codex_provider_id = config.config.codex.provider_id;
  site.codex_default_model = config.config.codex.default_model;
  std::vector<site::LineConfig> lines;
  lines.reserve(config.config.relay.lines.size());
  for (const DesktopRelayLine& line : config.config.relay.lines) {
    lines.push_back(site::LineConfig{
        .id = line.id,
        .display_name = line.display_name,
        .base_url = line.base_url,
        .weight = 100,
        .description = std::nullopt,
    });
  }
  site.lines = std::move(lines);
  // Searches site.lines because the local vector has just been moved from and no longer holds the
  // entries.
  for (const site::LineConfig& line : site.lines) {
    if (line.id == config.config.relay.default_line_id) {
      site.relay_base_url = line.base_url;
      break;
    }
  }
}

}  // namespace kovra_core::desktop_config
