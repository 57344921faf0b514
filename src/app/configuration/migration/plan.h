// Moving Codex between the site's relay provider and its official ChatGPT
// login: the target, the plan made before anything changes (snapshots of
// config.toml and auth.json, the binding and key for the site, the planned
// config.toml) and the status view the page shows. Planning never writes;
// the transition re-checks every snapshot under its lock before it does.
//
// Every refusal is CONFIG_AMBIGUOUS with a fixed message unless said
// otherwise; the site key never appears in a message, detail or log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/site/site.h"
#include "core/store/secret.h"
#include "core/store/settings.h"
#include "core/store/vault.h"

namespace kovra_app::state {
class App;
}

namespace kovra_app::migration {

using kovra_core::KovraError;
using kovra_core::Result;

enum class MigrationTarget : std::uint8_t { site = 0, official = 1 };

std::string_view target_name(MigrationTarget target);
// The page's form ("site" or "official", exact) or the tagged form, an
// object with exactly one member "site" or "official" whose value is null.
// An unknown name: INTERNAL "unknown variant `<name>`, expected `site` or
// `official`"; any other shape: INTERNAL "invalid type: ...".
Result<MigrationTarget> decode_target(const kovra_core::json::Json& value);

struct Plan {
  std::optional<kovra_core::settings::AppliedBinding> binding;  // site only
  std::filesystem::path codex_home;                              // canonical
  std::string planned_config;
  std::string target_provider;
  std::optional<std::string> config_before;
  std::optional<std::string> auth_before;
  std::optional<kovra_core::SecretString> key;  // site only; never shown
  bool official = false;
};

struct RecoveryStatus {
  std::string codex_home;
  MigrationTarget target = MigrationTarget::site;
  std::optional<std::string> current_provider;
  std::string target_provider;
  std::string auth_status;
  std::vector<std::string> running_processes;
  bool can_migrate = false;
  std::optional<std::string> blocking_reason;

  kovra_core::json::Json to_json() const;
};

// CONFIG_AMBIGUOUS with `message`.
KovraError invalid(std::string message);

// The file at `path` without following a link: nullopt when missing, the
// bytes of a regular file, "Codex 配置文件类型异常，请检查文件位置。" for any other kind.
Result<std::optional<std::string>> read_regular(const std::filesystem::path& path);

// The provider config.toml selects (through its active profile first);
// "openai" when none is named or the file is absent.
Result<std::string> configured_target(const std::optional<std::string>& config);

// Whether auth.json holds a complete ChatGPT login and no API key.
bool official_login(const std::optional<std::string>& auth);
// What the quick move back to the official provider accepts: anything but a
// global API key (an absent file too).
Result<void> validate_quick_official_auth(const std::optional<std::string>& auth);

// The verified Codex binding of the site with its key from the store.
Result<std::pair<kovra_core::settings::AppliedBinding, kovra_core::SecretString>> site_binding(
    const kovra_core::vault::Vault& vault, const kovra_core::site::SiteConfig& site,
    const std::optional<kovra_core::settings::AppliedBinding>& binding);

// The environment as text pairs (invalid UTF-8 replaced).
std::vector<std::pair<std::string, std::string>> environment();

// Planning over the given site description, settings and store; the home is
// kovra_core::paths::codex_home().
Result<Plan> plan_with(const kovra_core::site::SiteConfig& site, const kovra_core::settings::Settings& settings,
                       const kovra_core::vault::Vault& vault, bool official, bool quick);
// The same with short read access to the application's site and settings.
Result<Plan> plan_with_login_policy(const state::App& app, bool official, bool quick);

// The status of a move to `target` (strict planning). Never writes. A plan
// that cannot be built is the status's reason, not a failure; the only
// failure is a process table that could not be read.
Result<RecoveryStatus> recovery_status(const kovra_core::site::SiteConfig& site,
                                       const kovra_core::settings::Settings& settings,
                                       const kovra_core::vault::Vault& vault, MigrationTarget target);
Result<RecoveryStatus> recovery_status(const state::App& app, MigrationTarget target);

}  // namespace kovra_app::migration
