// The bodies of the shell's own commands: opening links and paths, the
// notification check, the resource-link queue, and the snapshot.
#pragma once

#include <memory>

#include "desktop/app_state.h"
#include "desktop/commands.h"
#include "desktop/resource_links.h"
#include "platform/shell.h"

namespace kovra_desktop {

struct ShellServices {
  std::shared_ptr<AppState> app;
  resource_links::ResourceLinks* links = nullptr;
  kovra_platform::Notifier* notifier = nullptr;
  kovra_platform::Opener* opener = nullptr;
};

void register_shell_commands(commands::CommandTable& table, const ShellServices& services);

}  // namespace kovra_desktop
