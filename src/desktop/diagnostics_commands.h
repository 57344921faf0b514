// The page commands of the final diagnostics and the support report:
// `codex_final_diagnostics`, `codex_final_diagnostics_retry`,
// `support_report`, `copy_support_report` and `export_support_report`.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "app/configuration/diagnostics/support_report.h"
#include "core/store/secret.h"
#include "desktop/app_state.h"
#include "desktop/commands.h"
#include "platform/shell.h"

namespace kovra_desktop {

// The save dialog of the running shell, for commands on worker threads.
class DialogHost {
 public:
  // The shell once its event loop may run; nullptr when it is gone.
  void attach(kovra_platform::Shell* shell);
  // Shows the dialog on the main thread and waits for its answer; "closed"
  // when there is no shell or the dialog ended without one.
  kovra_app::diagnostics::SaveDialogAnswer save(const kovra_app::diagnostics::SaveDialogRequest& request);

 private:
  std::mutex m_;
  kovra_platform::Shell* shell_ = nullptr;
};

// Puts text on the system clipboard (the page itself has no access to it).
using ClipboardWriter = std::function<kovra_core::Result<void>(const kovra_core::SecretString&)>;

// Installs them when `app` is the application object; a stand-in leaves
// them unavailable. Without `clipboard` the copy fails with IO.
void register_diagnostics_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& app,
                                   std::shared_ptr<DialogHost> dialogs, ClipboardWriter clipboard = {});

}  // namespace kovra_desktop
