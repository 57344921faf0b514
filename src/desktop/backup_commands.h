// The page commands of encrypted resource backups and their remote copy:
// choose a backup file, export, preview, restore, and inspect, download and
// upload the remote object. Export, preview and restore hold App's
// configuration lock for their whole job (restore also the settings write
// lock); the upload holds it only while its bytes are sealed; inspect and
// download take no lock of App. Pass phrases and credentials are wiped when
// a command ends and never appear in an error.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/resource_backup/resource_backup.h"
#include "app/resource_sync/remote.h"
#include "app/state.h"
#include "desktop/commands.h"
#include "desktop/resource_frame.h"

namespace kovra_desktop::backup_commands {

using kovra_core::Result;
using commands::Json;

struct Host {
  std::shared_ptr<kovra_app::state::App> core;
  std::shared_ptr<resource_frame::FileDialogs> dialogs;
  // Sends a page event; may be empty.
  std::function<void(std::string_view, const Json&)> emit;
  // The local time of a proposed file name; the system clock when empty.
  std::function<std::string()> stamp;
  kovra_app::resource_sync::SyncOptions sync;
};

Result<Json> choose_resource_backup(const Host& host, bool save);
Result<Json> export_resource_backup(const Host& host, const std::string& path, kovra_core::SecretString password);
Result<Json> preview_resource_backup(const Host& host, const std::string& path, kovra_core::SecretString password);
Result<Json> restore_resource_backup(const Host& host, const std::string& path, kovra_core::SecretString password,
                                     const std::string& expected_token);
Result<Json> inspect_resource_remote(const Host& host, const kovra_app::resource_sync::Remote& remote);
Result<Json> download_resource_remote(const Host& host, const kovra_app::resource_sync::Remote& remote,
                                      const kovra_app::resource_sync::Version& expected, const std::string& path,
                                      kovra_core::SecretString password);
Result<Json> upload_resource_remote(const Host& host, const kovra_app::resource_sync::Remote& remote,
                                    const kovra_app::resource_sync::Version& expected,
                                    kovra_core::SecretString password);

void register_backup_commands(commands::CommandTable& table, std::shared_ptr<Host> host);

}  // namespace kovra_desktop::backup_commands
