/*
 * Connects the shell's command names to the services behind them. URLs and paths take the same
 * way: open_target turns the argument into a target or an error, and open_with passes a good
 * target to the opener. Each handler holds its own copy of ShellServices, which shares the
 * application but only borrows the links, notifier and opener, so those three must outlive the
 * table.
 */
#include "desktop/shell_commands.h"

#include "desktop/event_forward.h"
#include "desktop/open_target.h"

namespace kovra_desktop {

using commands::Args;
using commands::Json;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::error::ErrorCode;

namespace {

// A rejected target returns its own error before the opener is looked at.
Result<Json> open_with(kovra_platform::Opener* opener, Result<std::string> target) {
  if (!target) return std::move(target).error();
  if (!opener) return KovraError(ErrorCode::Internal, "no opener is available");
  auto opened = opener->open_uri(*target);
  // Only the message of the opener's error is kept; the code becomes Internal.
  if (!opened) return KovraError(ErrorCode::Internal, opened.error().message());
  return Json(nullptr);
}

}  // namespace

void register_shell_commands(commands::CommandTable& table, const ShellServices& s) {
  table.set_handler("open_url", [s](const Args& a) -> Result<Json> {
    return open_with(s.opener, open_target::web_url(a.text("url")));
  });
  table.set_handler("open_path", [s](const Args& a) -> Result<Json> {
    return open_with(s.opener, open_target::path_uri(a.text("path")));
  });
  table.set_handler("test_notification", [s](const Args&) -> Result<Json> {
    KOVRA_TRY(test_notification(s.notifier));
    return Json(nullptr);
  });
  table.set_handler("pending_resource_link", [s](const Args&) -> Result<Json> {
    auto link = s.links->front();
    // With nothing waiting, the page gets null instead of an error.
    return link ? resource_links::to_json(*link) : Json(nullptr);
  });
  table.set_handler("dismiss_resource_link", [s](const Args& a) -> Result<Json> {
    s.links->dismiss(a.u64("id"));
    return Json(nullptr);
  });
  table.set_handler("get_snapshot", [s](const Args&) -> Result<Json> { return s.app->snapshot(); });
}

}  // namespace kovra_desktop
