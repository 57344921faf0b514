/*
 * Binds seven page commands to functions that hand backup and remote-sync work to the application
 * and answer with JSON. A handler reads its arguments first, then calls its function with the
 * shared Host; a failed step leaves early through KOVRA_TRY. Export, preview, restore and upload
 * take the configuration lock before they look at the settings, and run the backup work on the
 * blocking pool. The pool jobs capture locals by reference, which works because each function
 * needs the job's result before it goes on.
 */
#include "desktop/backup_commands.h"

#include <ctime>

#include "core/paths.h"

namespace kovra_desktop::backup_commands {
namespace {

namespace rb = kovra_app::resource_backup;
namespace rs = kovra_app::resource_sync;
using kovra_core::KovraError;
using kovra_core::SecretString;
using kovra_core::settings::Settings;

// Eight date digits, a dash and six time digits: 15 characters and the terminator, well within the
// 32 bytes. The format has no colon or slash, so it can stand inside a file name.
std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm; plain localtime may return a shared static one that
  // another thread's call overwrites.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// The read guard lives only until the return, so callers work on a snapshot and do not hold the
// settings lock during a long pool job.
Settings copy_settings(const kovra_app::state::App& app) {
  auto s = app.settings.read();
  return *s;
}

// The text argument `key` moved straight into a wiped buffer.
SecretString secret_arg(const commands::Args& a, std::string_view key) {
  std::string text = a.text(key);
  return SecretString(std::move(text));
}

}  // namespace

Result<Json> choose_resource_backup(const Host& host, bool save) {
  resource_frame::DialogRequest request;
  request.filters = {{"Kovra 加密资源备份", {"kovra-backup"}}};
  if (save) {
    request.kind = resource_frame::DialogKind::Save;
    request.title = "保存加密资源备份";
    // The test for an empty stamp comes first because calling an empty std::function throws.
    request.default_name = "Kovra-resources-" + (host.stamp ? host.stamp() : local_stamp()) + ".kovra-backup";
  } else {
    request.kind = resource_frame::DialogKind::OpenFile;
    request.title = "选择加密资源备份";
  }
  // A dialog without a choice is a success that answers null; only a real failure leaves as an
  // error, so the page can tell the two apart.
  std::optional<std::string> chosen = KOVRA_TRY(resource_frame::choose(
      *host.dialogs, request, resource_backup::internal("channel closed"), "无法使用所选备份路径。"));
  return chosen ? Json(*chosen) : Json(nullptr);
}

// The lock guard is declared first and so released last: it covers the settings snapshot as well
// as the pool job that uses it.
Result<Json> export_resource_backup(const Host& host, const std::string& path, SecretString password) {
  auto held = host.core->config_lock.lock();
  const Settings settings = copy_settings(*host.core);
  auto vault = host.core->vault;
  rb::Exported out = KOVRA_TRY(resource_frame::on_blocking_pool<rb::Exported>(
      [&]() { return rb::export_backup(kovra_core::paths::app_data_dir(), settings, *vault, path, password.view()); }));
  return out.to_json();
}

Result<Json> preview_resource_backup(const Host& host, const std::string& path, SecretString password) {
  auto held = host.core->config_lock.lock();
  const Settings settings = copy_settings(*host.core);
  rb::Preview out = KOVRA_TRY(resource_frame::on_blocking_pool<rb::Preview>(
      [&]() { return rb::preview(kovra_core::paths::app_data_dir(), settings, path, password.view()); }));
  return out.to_json();
}

// Works on a copy and replaces the live settings only after the pool job has succeeded. On failure
// KOVRA_TRY returns before the assignment, so the settings in memory stay as they were and no
// event is sent.
Result<Json> restore_resource_backup(const Host& host, const std::string& path, SecretString password,
                                     const std::string& expected_token) {
  rb::Restored counts;
  {
    auto held = host.core->config_lock.lock();
    {
      auto settings = host.core->settings.write();
      const Settings copy = *settings;
      auto vault = host.core->vault;
      using Done = std::pair<Settings, rb::Restored>;
      auto done = KOVRA_TRY(resource_frame::on_blocking_pool<Done>([&]() {
        return rb::restore(kovra_core::paths::app_data_dir(), copy, *vault, path, password.view(), expected_token);
      }));
      *settings = std::move(done.first);
      counts = done.second;
    }
    // Sent after the settings write guard is gone, so a listener that reads the settings during
    // the call does not block on it. The configuration lock is still held here.
    if (host.emit) host.emit("local-providers-changed", Json(nullptr));
  }
  return counts.to_json();
}

// A remote object that does not exist is no error: the answer is then a default Version. Otherwise
// etag and hash come from the same fetch and so describe the same content.
Result<Json> inspect_resource_remote(const Host& host, const rs::Remote& remote) {
  const rs::SyncClient c = KOVRA_TRY(rs::client(host.sync));
  std::optional<rs::Fetched> f = KOVRA_TRY(rs::read_remote(c, remote));
  rs::Version v;
  if (f) v = rs::Version{true, f->etag, f->sha256};
  return v.to_json();
}

Result<Json> download_resource_remote(const Host& host, const rs::Remote& remote, const rs::Version& expected,
                                      const std::string& path, SecretString password) {
  // The transfer gets neither path nor password, so when it fails the command ends before
  // save_download has touched the target.
  std::string bytes = KOVRA_TRY(rs::download(remote, expected, host.sync));
  rs::Transfer t = KOVRA_TRY(resource_frame::on_blocking_pool<rs::Transfer>(
      [&]() { return rs::save_download(kovra_core::paths::app_data_dir(), path, bytes, password.view()); }));
  return t.to_json();
}

Result<Json> upload_resource_remote(const Host& host, const rs::Remote& remote, const rs::Version& expected,
                                    SecretString password) {
  // Declared outside the block so that the bytes outlive the lock. A slow network then cannot hold
  // up the commands that wait for the configuration lock.
  std::string sealed;
  {
    auto held = host.core->config_lock.lock();
    const Settings settings = copy_settings(*host.core);
    auto vault = host.core->vault;
    sealed = KOVRA_TRY(resource_frame::on_blocking_pool<std::string>(
        [&]() { return rb::encrypted_bytes(kovra_core::paths::app_data_dir(), settings, *vault, password.view()); }));
  }
  rs::Transfer t = KOVRA_TRY(rs::upload(remote, expected, sealed, host.sync));
  return t.to_json();
}

// The handlers hold the Host by shared pointer, which keeps it alive as long as the table. The
// names must match rows of the command table, since set_handler refuses others.
void register_backup_commands(commands::CommandTable& table, std::shared_ptr<Host> host) {
  using commands::Args;
  table.set_handler("choose_resource_backup", [host](const Args& a) -> Result<Json> {
    return choose_resource_backup(*host, a.boolean("save"));
  });
  table.set_handler("export_resource_backup", [host](const Args& a) -> Result<Json> {
    // Args::text throws on a missing or ill-typed key, so a bad call ends here, before a lock is
    // taken.
    const std::string path = a.text("path");
    SecretString password = secret_arg(a, "password");
    return export_resource_backup(*host, path, std::move(password));
  });
  table.set_handler("preview_resource_backup", [host](const Args& a) -> Result<Json> {
    const std::string path = a.text("path");
    SecretString password = secret_arg(a, "password");
    return preview_resource_backup(*host, path, std::move(password));
  });
  table.set_handler("restore_resource_backup", [host](const Args& a) -> Result<Json> {
    const std::string path = a.text("path");
    SecretString password = secret_arg(a, "password");
    const std::string token = a.text("expectedToken");
    return restore_resource_backup(*host, path, std::move(password), token);
  });
  table.set_handler("inspect_resource_remote", [host](const Args& a) -> Result<Json> {
    const rs::Remote remote = a.record<rs::Remote>("remote");
    return inspect_resource_remote(*host, remote);
  });
  table.set_handler("download_resource_remote", [host](const Args& a) -> Result<Json> {
    const rs::Remote remote = a.record<rs::Remote>("remote");
    const rs::Version expected = a.record<rs::Version>("expected");
    const std::string path = a.text("path");
    SecretString password = secret_arg(a, "password");
    return download_resource_remote(*host, remote, expected, path, std::move(password));
  });
  table.set_handler("upload_resource_remote", [host](const Args& a) -> Result<Json> {
    const rs::Remote remote = a.record<rs::Remote>("remote");
    const rs::Version expected = a.record<rs::Version>("expected");
    SecretString password = secret_arg(a, "password");
    return upload_resource_remote(*host, remote, expected, std::move(password));
  });
}

}  // namespace kovra_desktop::backup_commands
