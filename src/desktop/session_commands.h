// The session browser's page commands: list, read a page, archive, delete,
// copy the resume command and export as Markdown. The library work runs as
// one job on the blocking pool with a SessionLibrary made for that call; the
// clipboard and the save dialog come from the shell through SessionShell.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/configuration/diagnostics/support_report.h"
#include "app/sessions/library.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "desktop/commands.h"

namespace kovra_desktop::session_commands {

using kovra_core::Result;
using kovra_core::json::Json;

struct SessionShell {
  // Shows the save dialog and waits for the user's answer.
  std::function<kovra_app::diagnostics::SaveDialogAnswer(const kovra_app::diagnostics::SaveDialogRequest&)> save;
  // Puts text on the system clipboard.
  std::function<Result<void>(const std::string&)> clipboard;
  // The library for one call; the tools' own locations unless a test says.
  std::function<kovra_app::sessions::SessionLibrary()> library = [] {
    return kovra_app::sessions::SessionLibrary::standard();
  };
};

Result<Json> list_local_sessions(const SessionShell& shell);
Result<Json> read_local_session(const SessionShell& shell, std::string id, std::uint64_t offset, std::uint64_t limit);
Result<Json> archive_local_session(const SessionShell& shell, std::string id, bool archived);
Result<Json> delete_local_session(const SessionShell& shell, std::string id, std::optional<std::string> revision);
Result<Json> copy_session_resume(const SessionShell& shell, std::string id);
Result<Json> export_local_session(const SessionShell& shell, std::string id);

void register_session_commands(commands::CommandTable& table, std::shared_ptr<SessionShell> shell);

}  // namespace kovra_desktop::session_commands
