#include "desktop/app_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/paths.h"

namespace kovra_desktop {

using kovra_core::KovraError;
namespace runtime = kovra_core::runtime;

EventItem BroadcastSubscription::next(const runtime::CancelToken& cancel) {
  runtime::Received<Json> got = receiver_.recv(cancel);
  EventItem item;
  switch (got.status) {
    case runtime::RecvStatus::Value:
      item.kind = EventItem::Kind::Event;
      item.event = std::move(*got.value);
      break;
    case runtime::RecvStatus::Lagged:
      item.kind = EventItem::Kind::Lagged;
      item.missed = got.missed;
      break;
    default:
      item.kind = EventItem::Kind::Closed;
      break;
  }
  return item;
}

StandInApp::StandInApp() : sender_(runtime::Broadcast<Json>::channel(64).first) {}

Result<std::shared_ptr<StandInApp>> StandInApp::create() {
  const std::filesystem::path dir = kovra_core::paths::app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path().empty() ? dir : dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return KovraError::last_os_error().with("path", dir.string());
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return KovraError::io_message("the application data folder is not a folder: " + dir.string());
  }
  return std::shared_ptr<StandInApp>(new StandInApp());
}

Result<Json> StandInApp::snapshot() {
  Json s = Json::object();
  s["version"] = KOVRA_VERSION;
  s["settings"] = Json::object({{"theme", "system"}, {"close_to_tray", true}});
  s["signed_in"] = false;
  s["username"] = nullptr;
  s["account_subject"] = nullptr;
  s["display_name"] = nullptr;
  s["vault_backend"] = "file";
  s["has_cli_key"] = false;
  s["key_minting_available"] = false;
  s["user_key_read_available"] = false;
  s["user_key_write_available"] = false;
  s["site"] = nullptr;
  s["desktop_config"] = nullptr;
  return s;
}

std::unique_ptr<EventSubscription> StandInApp::subscribe() {
  return std::make_unique<BroadcastSubscription>(sender_.subscribe());
}

std::optional<ShellSettings> StandInApp::try_shell_settings() {
  return ShellSettings{"system", true};
}

void StandInApp::emit(Json event) {
  sender_.send(std::move(event));
}

}  // namespace kovra_desktop
