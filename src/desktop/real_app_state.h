// The shell's view of the application object: the page's snapshot, the
// application's event broadcast as JSON, and the two settings the window
// reads without waiting.
#pragma once

#include <functional>
#include <memory>

#include "app/state.h"
#include "desktop/app_state.h"

namespace kovra_desktop {

class RealAppState final : public AppState {
 public:
  explicit RealAppState(std::shared_ptr<kovra_app::state::App> app) : app_(std::move(app)) {}

  // Starts the application object (with the process's line-probe runs unless
  // `options` names others); its failure is start-up's.
  static Result<std::shared_ptr<RealAppState>> create(kovra_app::state::AppOptions options = {});

  Result<Json> snapshot() override;
  std::unique_ptr<EventSubscription> subscribe() override;
  // nullopt while a writer holds the settings lock.
  std::optional<ShellSettings> try_shell_settings() override;

  const std::shared_ptr<kovra_app::state::App>& app() const { return app_; }

 private:
  std::shared_ptr<kovra_app::state::App> app_;
};

// Tries the application object's configuration lock without waiting: the
// returned handle holds it (and the object), nullptr while another holder
// has it. An empty function when `state` is not the application object.
std::function<std::shared_ptr<void>()> config_lock_probe(const std::shared_ptr<AppState>& state);

}  // namespace kovra_desktop
