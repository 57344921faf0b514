/*
 * Installs the diagnostics and support report commands and lets their worker threads use the
 * shell's save dialog. DialogHost::save posts the dialog to the shell's loop and blocks until an
 * answer arrives through a shared PendingAnswer. If the callback is destroyed unanswered, its
 * destructor supplies "closed", so the wait still ends. The handlers share ownership of the
 * application object and, for the export, of the dialog host.
 */
#include "desktop/diagnostics_commands.h"

#include <condition_variable>

#include "app/accounts/account_app.h"
#include "app/configuration/app_engine.h"
#include "app/configuration/diagnostics/final_run.h"
#include "desktop/real_app_state.h"

namespace kovra_desktop {

using commands::Args;
using commands::Json;
using kovra_app::state::App;
using kovra_core::Result;
namespace dg = kovra_app::diagnostics;

namespace {

// One dialog's answer, given once: by the dialog, or as "closed" when the
// dialog's callback goes away unanswered.
struct PendingAnswer {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  dg::SaveDialogAnswer answer;

  void finish(dg::SaveDialogAnswer a) {
    std::lock_guard lock(m);
    // The first answer wins. CloseOnDrop reports "closed" after a real choice too, and this check
    // keeps it from overwriting the chosen path.
    if (finished) return;
    finished = true;
    answer = std::move(a);
    cv.notify_all();
  }
};

// Shared by the posted closure and the dialog's callback; the destructor runs when the last of
// them is gone, which is the moment no answer can come any more.
struct CloseOnDrop {
  std::shared_ptr<PendingAnswer> pending;
  ~CloseOnDrop() {
    if (pending) pending->finish({dg::SaveDialogAnswer::Kind::Closed, {}});
  }
};

}  // namespace

void DialogHost::attach(kovra_platform::Shell* shell) {
  std::lock_guard lock(m_);
  shell_ = shell;
}

// Must not be called on the thread that runs the shell's loop: the dialog is shown there, so the
// wait would block the work it waits for.
dg::SaveDialogAnswer DialogHost::save(const dg::SaveDialogRequest& request) {
  auto pending = std::make_shared<PendingAnswer>();
  {
    std::lock_guard lock(m_);
    if (!shell_) return {dg::SaveDialogAnswer::Kind::Closed, {}};
    kovra_platform::SaveFileRequest req{request.title, request.file_name, request.filter_name,
                                        request.extensions};
    // Declared inside this block so that the local reference is gone before the wait. Kept alive
    // longer, it would stop the destructor from running, and a dropped dialog would leave the
    // caller waiting forever.
    auto closer = std::make_shared<CloseOnDrop>();
    closer->pending = pending;
    shell_->post([shell = shell_, req = std::move(req), closer]() mutable {
      shell->save_file(req, [closer](std::optional<std::string> path) {
        if (path) {
          closer->pending->finish({dg::SaveDialogAnswer::Kind::Chosen, std::move(*path)});
        } else {
          closer->pending->finish({dg::SaveDialogAnswer::Kind::Cancelled, {}});
        }
      });
    });
  }
  std::unique_lock lock(pending->m);
  // `m_` is already released here, so attach() can proceed while a dialog is open. The predicate
  // also covers an answer given before the wait began.
  pending->cv.wait(lock, [&] { return pending->finished; });
  return pending->answer;
}

void register_diagnostics_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                                   std::shared_ptr<DialogHost> dialogs, ClipboardWriter clipboard) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  if (!real) return;
  std::shared_ptr<App> app = real->app();

  table.set_handler("codex_final_diagnostics", [app](const Args&) -> Result<Json> {
    auto d = KOVRA_TRY(dg::run_final_diagnostics(*app));
    return d.to_json();
  });
  table.set_handler("codex_final_diagnostics_retry", [app](const Args& a) -> Result<Json> {
    const std::string line = a.text("expectedLineId");
    auto binding = KOVRA_TRY(kovra_core::json::read<kovra_core::settings::AppliedBinding>(a.value("expectedBinding")));
    // The token is fetched through the callback when the engine asks for it, not captured once
    // here.
    auto engine = kovra_app::configuration::engine_for_app(
        *app, kovra_app::account_context(*app, [app] { return app->access_token(); }));
    auto d = KOVRA_TRY(dg::run_final_diagnostics_with_retry(*app, engine, line, binding));
    return d.to_json();
  });
  table.set_handler("support_report", [app](const Args&) -> Result<Json> {
    auto text = KOVRA_TRY(dg::support_report(*app));
    return Json(std::move(text));
  });
  // The latest redacted report on the clipboard; answers the text copied so
  // that the page shows what the user now holds.
  table.set_handler("copy_support_report", [app, clipboard](const Args&) -> Result<Json> {
    auto text = KOVRA_TRY(dg::support_report(*app));
    if (!clipboard) return kovra_core::KovraError(kovra_core::ErrorCode::Io, "无法写入剪贴板");
    // A failed copy returns its error instead of the text, so the page never shows a report as
    // copied when it was not.
    KOVRA_TRY(clipboard(kovra_core::SecretString(std::string_view(text))));
    return Json(std::move(text));
  });
  table.set_handler("export_support_report", [app, dialogs](const Args&) -> Result<Json> {
    auto saved = KOVRA_TRY(dg::export_support_report(
        *app, [dialogs](const dg::SaveDialogRequest& r) { return dialogs->save(r); }));
    return saved ? Json(*saved) : Json(nullptr);
  });
}

}  // namespace kovra_desktop
