// Copies a published desktop configuration onto a site description: the
// Codex provider and default model, the relay lines and the relay base URL.
// Used on the active site at start-up and after a refresh, and on a copy of
// it by the line-switch preview.
#pragma once

#include "core/site/published_config.h"
#include "core/site/site.h"

namespace kovra_core::desktop_config {

// Version 0 (the compatibility configuration built from the site itself)
// changes nothing. Otherwise the lines are replaced by the published ones
// (weight 100, no description), and the relay base URL becomes the base URL
// of the first line whose id is the default line's; without such a line it
// keeps its value. Nothing else of the site changes. Projecting twice gives
// the same site as projecting once.
void project_desktop_config(site::SiteConfig& site, const PublishedDesktopConfig& config);

}  // namespace kovra_core::desktop_config
