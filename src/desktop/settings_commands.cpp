/*
 * Answers the page's requests for a snapshot, a configuration refresh and a settings change. A
 * change is applied to the shared settings key by key, saved, and taken back together with any
 * changed start-at-login registration when the save fails. Refresh and update hold the
 * application's config_lock while they work, and the refresh builds its reply after letting it go.
 * A relay address from the page is stored only when it matches the list built from the site
 * configuration.
 */
#include "desktop/settings_commands.h"

#include <cmath>
#include <limits>

#include "core/formats/json.h"
#include "core/net/url.h"
#include "core/text.h"

namespace kovra_desktop {

using commands::Args;
using commands::Json;
using kovra_app::state::App;
using kovra_core::KovraError;
using kovra_core::error::ErrorCode;
using kovra_core::settings::Settings;

namespace {

std::string_view without_trailing_slash(std::string_view s) {
  return kovra_core::text::trim_trailing_slashes(s);
}

bool loopback_host(const kovra_core::url::Url& url) {
  const std::string host = url.hostname();
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// The number times the unit, rounded half away from zero, held to 64 bits.
std::int64_t raw_units(double usd, std::int64_t quota_per_unit) {
  // With a unit of 5, 0.5 gives 2.5 and is stored as 3, and -0.5 is stored as -3.
  const double value = std::round(usd * static_cast<double>(quota_per_unit));
  // NaN compares false with both limits below and would reach the cast, which is undefined for a
  // value that does not fit.
  if (std::isnan(value)) return 0;
  // 2^63 as a double; anything at or past it is held to the largest value.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, because -2^63 is itself a valid 64-bit value and may go through the cast.
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Gives the member function the shape of SaveSettings, so it can stand in when the caller passes
// no writer.
Result<void> default_save(const Settings& s) {
  return s.save();
}

}  // namespace

bool relay_base_allowed(std::string_view url, const std::vector<std::string>& allowed) {
  // The parsed form serves the scheme, host and component checks only; the match against the list
  // is made on the text as given.
  auto parsed = kovra_core::url::Url::parse(url);
  if (!parsed.ok()) return false;
  const bool https = parsed->scheme() == "https";
  const bool local_http = parsed->scheme() == "http" && loopback_host(*parsed);
  if (!https && !local_http) return false;
  if (parsed->has_credentials() || parsed->query().has_value() || parsed->fragment().has_value())
    return false;
  // Plain text comparison after trimming: "x/v1/" matches "x/v1", but a host in capitals does not
  // match the same host in lower case.
  const std::string_view wanted = without_trailing_slash(url);
  for (const std::string& candidate : allowed) {
    // Empty entries are skipped, so a site without a relay base cannot let a URL through by that
    // entry.
    if (!candidate.empty() && without_trailing_slash(candidate) == wanted) return true;
  }
  return false;
}

std::vector<std::string> allowed_relay_bases(const kovra_core::site::SiteConfig& site) {
  // Duplicates are left in, since relay_base_allowed stops at the first match.
  std::vector<std::string> out{site.relay_base_url};
  for (const auto& line : site.lines) out.push_back(line.base_url);
  return out;
}

// Each key stands alone: a rejected value leaves its own field as it was and the loop goes on, so
// one patch can take effect in part.
void apply_settings_patch(Settings& s, const Json& patch, const std::vector<std::string>& relays) {
  if (!patch.is_object()) return;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "theme") {
      if (v.is_string()) {
        const auto theme = v.get<std::string>();
        // Another name leaves the stored theme in place. The language below has no such list and
        // takes any string.
        if (theme == "light" || theme == "dark" || theme == "system") s.theme = theme;
      }
    } else if (key == "language") {
      if (v.is_string()) s.language = v.get<std::string>();
    } else if (key == "close_to_tray") {
      if (v.is_boolean()) s.close_to_tray = v.get<bool>();
    } else if (key == "autostart") {
      if (v.is_boolean()) s.autostart = v.get<bool>();
    } else if (key == "notify_enabled") {
      if (v.is_boolean()) s.notify.enabled = v.get<bool>();
    } else if (key == "threshold_usd") {
      // The amount is converted with the `quota_per_unit` of the same settings object, so the
      // stored threshold is in raw units.
      if (v.is_number())
        s.notify.threshold_raw_units = raw_units(v.get<double>(), s.quota_per_unit);
    } else if (key == "selection_group") {
      if (v.is_string()) s.selection_group = v.get<std::string>();
    } else if (key == "selection_model") {
      if (v.is_string()) s.selection_model = v.get<std::string>();
    } else if (key == "disclosure_accepted") {
      if (v.is_boolean()) s.disclosure_accepted = v.get<bool>();
    } else if (key == "relay_base_url") {
      // Only a relay of the site: the stored base receives the default key.
      if (v.is_string() && relay_base_allowed(v.get<std::string>(), relays))
        s.relay_base_url = v.get<std::string>();
    }
  }
}

Result<Json> snapshot_reply(App& app, DesktopServices& services) {
  kovra_app::state::Snapshot snapshot = app.snapshot();
  // Changes the local snapshot only; the stored settings keep their own flag.
  if (auto registered = services.autostart_registered(); registered.ok()) {
    snapshot.settings.autostart = *registered;
  }
  return kovra_core::json::write(snapshot);
}

Result<Json> refresh_desktop_config(App& app, DesktopServices& services, bool force) {
  {
    // The inner scope releases the lock before the snapshot is built.
    auto held = app.config_lock.lock();
    // A failed refresh stays in the published-configuration state.
    (void)app.refresh_desktop_config_locked(force);
  }
  return snapshot_reply(app, services);
}

Result<Settings> update_settings(App& app, DesktopServices& services, const Json& patch,
                                 const SaveSettings& save) {
  // The conditional yields a temporary, and binding it to a const reference keeps it alive until
  // the function returns.
  const SaveSettings& writer = save ? save : SaveSettings(default_save);
  auto held = app.config_lock.lock();
  // Copied whole for the way back. The read guard ends with this statement, so it is gone before
  // write() is called below.
  const Settings earlier = *app.settings.read();
  const std::vector<std::string> relays = allowed_relay_bases(*app.site.read());

  // Stays empty unless the patch carries a boolean `autostart`; the failure path reads it to know
  // whether there is a registration to restore.
  std::optional<bool> previous_registration;
  if (patch.is_object()) {
    auto it = patch.find("autostart");
    if (it != patch.end() && it->is_boolean()) {
      // The registration comes before any settings change, so the two early returns below leave
      // the settings untouched. Without a readable earlier state there would be nothing to go back
      // to, so the update stops here.
      auto registered = services.autostart_registered();
      if (!registered.ok()) return KovraError(ErrorCode::Io, "无法读取系统开机启动状态");
      previous_registration = *registered;
      if (!services.set_autostart(it->get<bool>()).ok()) {
        return KovraError(ErrorCode::Io, "无法更新系统开机启动设置");
      }
    }
  }

  Settings saved;
  Result<void> written;
  {
    // Patch, save and copy share one write guard, so `saved` holds exactly what the writer was
    // given.
    auto settings = app.settings.write();
    apply_settings_patch(*settings, patch, relays);
    written = writer(*settings);
    saved = *settings;
  }
  if (written.ok()) {
    // The theme changes only after a successful save, so the failure path has no appearance to
    // undo.
    services.apply_theme(saved.theme);
    return saved;
  }

  // The save's own error stays the answer; a failed restore only adds a detail to it.
  KovraError error = written.error();
  if (previous_registration && !services.set_autostart(*previous_registration).ok()) {
    error = error.with("autostart_restore_error", "系统开机启动状态恢复失败，请重新检查");
  }
  *app.settings.write() = earlier;
  return error;
}

void register_settings_commands(commands::CommandTable& table, std::shared_ptr<App> app,
                                std::shared_ptr<DesktopServices> services,
                                const PageCommandOptions& options) {
  // The handlers hold shared pointers, so the application and its services live as long as the
  // table's handlers do.
  table.set_handler("get_snapshot", [app, services](const Args&) -> Result<Json> {
    return snapshot_reply(*app, *services);
  });
  table.set_handler("refresh_desktop_config", [app, services](const Args& a) -> Result<Json> {
    // A missing `force` counts as false.
    return refresh_desktop_config(*app, *services, a.opt_boolean("force").value_or(false));
  });
  table.set_handler("update_settings",
                    [app, services, save = options.save_settings](const Args& a) -> Result<Json> {
                      auto saved =
                          KOVRA_TRY(update_settings(*app, *services, a.value("patch"), save));
                      return kovra_core::json::write(saved);
                    });
}

}  // namespace kovra_desktop
