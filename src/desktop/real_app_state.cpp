#include "desktop/real_app_state.h"

#include "app/configuration/local_providers/modes.h"
#include "app/configuration/point_marks.h"
#include "app/configuration/recovery.h"
#include "app/resource_backup/resource_backup.h"
#include "core/atomic.h"
#include "desktop/desktop_services.h"
#include "desktop/kept_copies.h"
#include "desktop/line_commands.h"

namespace kovra_desktop {

namespace {

namespace runtime = kovra_core::runtime;

class AppEventSubscription final : public EventSubscription {
 public:
  explicit AppEventSubscription(kovra_app::EventReceiver receiver)
      : receiver_(std::move(receiver)) {}

  EventItem next(const runtime::CancelToken& cancel) override {
    return event_item(receiver_.recv(cancel),
                      [](kovra_app::AppEvent&& event) { return kovra_app::event_json(event); });
  }

 private:
  kovra_app::EventReceiver receiver_;
};

}  // namespace

Result<std::shared_ptr<RealAppState>> RealAppState::create(kovra_app::state::AppOptions options) {
  KOVRA_TRY(prepare_data_dir());
  if (!options.line_probes) options.line_probes = std::make_shared<LineProbeRuns>();
  // The connection modes' transactions name their files by target.
  if (!options.settings_resolver) options.settings_resolver = kovra_app::configuration::local_providers::modes::resolve;
  // An interrupted resource restore is finished or rolled back before the
  // settings are read; when it cannot be, start-up stops and the journal stays.
  if (!options.restore_recovery) options.restore_recovery = kovra_app::resource_backup::recover;
  // A tool write a crash interrupted is rolled back, and the temporary files
  // of ended runs are cleared away.
  if (!options.tool_write_recovery) {
    options.tool_write_recovery = [](const std::filesystem::path&, const kovra_core::vault::Vault& vault) -> kovra_core::Result<void> {
      KOVRA_TRY(kovra_app::configuration::recover_tool_writes_at_start(vault));
      // The shell's own file outside the data folder: the autostart entry.
      kovra_core::atomic::remove_stale_temps(XdgAutostart::entry_path().parent_path(), 0);
      return kovra_core::ok();
    };
  }
  // Tool writes whose rollback could not be done stay on disk as they are;
  // the pages describe them for as long as they are there.
  if (!options.damaged_records) {
    options.damaged_records = [] {
      Json out = Json::array();
      for (const auto& point : kovra_app::configuration::kept_points()) {
        out.push_back(kovra_app::configuration::kept_point_json(point));
      }
      return out;
    };
  }
  auto app = KOVRA_TRY(kovra_app::state::App::create(std::move(options)));
  agents::clean_disconnected_tools_at_start(*app);
  return std::make_shared<RealAppState>(std::move(app));
}

Result<Json> RealAppState::snapshot() {
  return kovra_core::json::write(app_->snapshot());
}

std::unique_ptr<EventSubscription> RealAppState::subscribe() {
  return std::make_unique<AppEventSubscription>(app_->subscribe());
}

std::optional<ShellSettings> RealAppState::try_shell_settings() {
  auto held = app_->settings.try_read();
  if (!held) return std::nullopt;
  return ShellSettings{(**held).theme, (**held).close_to_tray};
}

std::function<std::shared_ptr<void>()> config_lock_probe(const std::shared_ptr<AppState>& state) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  if (!real) return {};
  return [app = real->app()]() -> std::shared_ptr<void> {
    auto guard = app->config_lock.try_lock();
    if (!guard) return nullptr;
    struct Held {
      std::shared_ptr<kovra_app::state::App> app;  // outlives the guard below
      decltype(app->config_lock)::Guard guard;
    };
    return std::make_shared<Held>(Held{app, std::move(*guard)});
  };
}

}  // namespace kovra_desktop
