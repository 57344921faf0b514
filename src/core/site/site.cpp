/*
 * Turns the compiled site text into a SiteConfig and, as a separate step, checks that description.
 * builtin() reads the text through the field tables at the end of the file and returns whatever
 * parses. It does not call validate_runtime(), so a description with a placeholder client
 * identifier still loads and is refused only when that check is run.
 */
#include "core/site/site.h"

#include <cstdio>
#include <cstdlib>

#include "core/formats/json_fields.h"
#include "core/text.h"
#include "kovra_generated/site_json.h"

namespace kovra_core::site {

SiteConfig SiteConfig::builtin() {
  Result<SiteConfig> site = json::read_text<SiteConfig>(generated::kSiteJson);
  // There is no fallback. Settings::load calls this even when the stored settings read well, so a
  // bad text ends the process there too.
  if (!site.ok()) {
    std::fprintf(stderr, "compiled site.json is valid: %s\n", site.error().message().c_str());
    std::abort();
  }
  return std::move(site).value();
}

Result<void> SiteConfig::validate_runtime() const {
  // Settings::repair_client_id applies the same test to the stored identifier, so change both
  // together. The search is case-sensitive and matches anywhere: "my-REPLACE-id" is refused,
  // "replace" passes.
  if (text::is_blank(client_id) || client_id.find("REPLACE") != std::string::npos) {
    return KovraError(ErrorCode::ConfigAmbiguous,
                      "registered native OIDC client_id is missing from this build");
  }
  // Leading white space is skipped, but the scheme must be in lower case.
  auto https = [](const std::string& url) { return text::trim_start(url).starts_with("https://"); };
  bool all_https = https(issuer) && https(relay_base_url);
  for (const LineConfig& line : lines) all_https = all_https && https(line.base_url);
  if (!all_https) {
    return KovraError(ErrorCode::ConfigAmbiguous,
                      "site configuration contains a non-HTTPS endpoint");
  }
  return ok();
}

}  // namespace kovra_core::site

namespace kovra_core::json {
namespace {

using site::LineConfig;
using site::SiteConfig;

// The return type is deduced from the tuple, so the table must be defined before the codec line
// that names it. A line without "weight" reads as 0.
const auto& line_fields() {
  static const auto table =
      std::make_tuple(fields::required("id", &LineConfig::id),
                      fields::required("display_name", &LineConfig::display_name),
                      fields::required("base_url", &LineConfig::base_url),
                      fields::defaulted("weight", &LineConfig::weight, 0u),
                      fields::omitted_when_none("description", &LineConfig::description));
  return table;
}

// The = 0 in the struct does not excuse a missing quota_per_unit: it is required here, so its
// absence is a read error and builtin() aborts.
const auto& site_fields() {
  static const auto table =
      std::make_tuple(fields::required("site_id", &SiteConfig::site_id),
                      fields::required("display_name", &SiteConfig::display_name),
                      fields::optional("app_title", &SiteConfig::app_title),
                      fields::optional("product_name", &SiteConfig::product_name),
                      fields::optional("auto_key_name", &SiteConfig::auto_key_name),
                      fields::required("issuer", &SiteConfig::issuer),
                      fields::required("client_id", &SiteConfig::client_id),
                      fields::required("relay_base_url", &SiteConfig::relay_base_url),
                      fields::required("web_url", &SiteConfig::web_url),
                      fields::required("quota_per_unit", &SiteConfig::quota_per_unit),
                      fields::required("codex_provider_id", &SiteConfig::codex_provider_id),
                      fields::required("codex_default_model", &SiteConfig::codex_default_model),
                      fields::required("codex_pinned_version", &SiteConfig::codex_pinned_version),
                      fields::optional("codex_desktop_windows_installer_url",
                                       &SiteConfig::codex_desktop_windows_installer_url),
                      fields::required("lines", &SiteConfig::lines));
  return table;
}

}  // namespace

KOVRA_DEFINE_TABLE_CODEC(LineConfig, "LineConfig", line_fields)
KOVRA_DEFINE_TABLE_CODEC(SiteConfig, "SiteConfig", site_fields)

}  // namespace kovra_core::json
