#include "desktop/page_commands.h"

#include "desktop/key_commands.h"
#include "desktop/real_app_state.h"
#include "desktop/sign_in_commands.h"

namespace kovra_desktop {

void register_page_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                            std::shared_ptr<DesktopServices> services,
                            const PageCommandOptions& options) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  if (!real || !services) return;
  register_settings_commands(table, real->app(), services, options);
  register_sign_in_commands(table, real->app(), services, options);
  register_key_commands(table, real->app(), services, options);
}

}  // namespace kovra_desktop
