#include "agents/additional_clients/antigravity.h"
#include "agents/additional_clients/claude_desktop.h"
#include "agents/additional_clients/client_files.h"
#include "agents/additional_clients/workbuddy.h"
#include "app/additional_clients/configure.h"

namespace kovra_app::additional_clients {

namespace files = kovra_agents::additional_clients;

ClientFiles desktop_client_files() {
  ClientFiles f;
  f.fingerprint = [](std::string_view client) -> Result<std::optional<std::string>> {
    return std::optional<std::string>(KOVRA_TRY(files::fingerprint(client)));
  };
  f.apply_with_receipt = [](std::string_view client, std::string_view base_url, std::string_view key,
                            std::string_view model, const std::vector<std::string>& models,
                            const std::optional<std::string>& expected, const std::optional<ConfigUndo>& previous) {
    return files::apply_with_receipt(client, base_url, key, model, models, expected, previous);
  };
  f.workbuddy_inspect = []() -> Result<std::optional<WorkbuddyTarget>> {
    const files::workbuddy::ConfigurationTarget inspected = KOVRA_TRY(files::workbuddy::inspect());
    WorkbuddyTarget target;
    target.path = inspected.path();
    target.apply_with_previous = [inspected](std::string_view base_url, std::string_view key, std::string_view model,
                                             const std::optional<ConfigUndo>& previous) {
      files::workbuddy::ConfigurationTarget once = inspected;
      return std::move(once).apply_with_previous(base_url, key, model, previous);
    };
    return std::optional<WorkbuddyTarget>(std::move(target));
  };
  f.workbuddy_target_fingerprint = []() -> Result<std::optional<std::string>> {
    return std::optional<std::string>(KOVRA_TRY(files::workbuddy::target_fingerprint()));
  };
  f.antigravity_validate_relay = [](std::string_view base_url) {
    return files::antigravity::validate_relay(base_url);
  };
  f.antigravity_ensure_no_conflicts = [] { return files::antigravity::ensure_no_conflicts(); };
  f.desktop_model_supported = [](std::string_view model) { return files::desktop_model_supported(model); };
  f.claude_model_catalog = [](std::string_view model, const std::vector<std::string>& models) {
    return files::claude_model_catalog(model, models);
  };
  return f;
}

}  // namespace kovra_app::additional_clients
