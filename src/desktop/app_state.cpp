#include "desktop/app_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/paths.h"

namespace kovra_desktop {

using kovra_core::KovraError;
namespace runtime = kovra_core::runtime;

EventItem BroadcastSubscription::next(const runtime::CancelToken& cancel) {
  return event_item(receiver_.recv(cancel), [](Json&& event) { return std::move(event); });
}

Result<void> prepare_data_dir() {
  const std::filesystem::path dir = kovra_core::paths::app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path().empty() ? dir : dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return KovraError::last_os_error().with("path", dir.string());
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return KovraError::io_message("the application data folder is not a folder: " + dir.string());
  }
  return {};
}

}  // namespace kovra_desktop
