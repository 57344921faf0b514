// The user's local providers: the field rules of a provider, the view of one
// provider with its binding state in its client, the per-client listing, the
// save with its key in the secure store, the cleanup of replaced key entries
// and the switch of Codex or Claude Code to a saved provider under a recovery
// point, rolled back on any failure after writing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/store/provider_records.h"
#include "core/store/settings.h"
#include "core/store/vault.h"

namespace kovra_app::state {
class App;
}
namespace kovra_app {
struct AccountContext;
}

namespace kovra_app::configuration::local_providers {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;
using kovra_core::settings::LocalProvider;
using kovra_core::settings::PlatformBinding;
using kovra_core::settings::Settings;

inline constexpr std::string_view kMaskedKey = "••••••••";
inline constexpr std::string_view kKeyEntryPrefix = "local-provider-key-";
inline constexpr std::string_view kBindingEntryPrefix = "tool-credential-local-";
inline constexpr std::string_view kLocalSource = "local_provider";
inline constexpr std::string_view kCodexProviderId = "kovra_local";
inline constexpr std::string_view kCleanupWarning =
    "配置已保存，部分旧凭据尚待清理；刷新列表时会重试。";

// CONFIG_AMBIGUOUS with a fixed message.
KovraError refusal(std::string message);
// A copy of the settings, taken under the read lock.
Settings settings_copy(const state::App& app);

// The provider without its secure-store handle.
struct PublicProvider {
  std::optional<PlatformBinding> platform;
  std::string api_format;
  std::string id;
  std::string revision;
  std::string agent;
  std::string name;
  std::string base_url;
  std::string model;
  std::string masked_key;

  static PublicProvider from(const LocalProvider& p);
  Json to_json() const;
};

struct ProviderView {
  std::optional<std::string> gateway_id;
  PublicProvider profile;
  std::vector<std::string> warnings;
  std::string status;  // "saved", "active", "pending" or "changed"
  std::string config_fingerprint;
  std::vector<std::string> config_paths;
  bool key_present = false;
  Json env_conflicts = Json::array();

  Json to_json() const;
};

struct SaveProvider {
  std::optional<std::string> api_format;
  std::optional<std::string> id;
  std::optional<std::string> expected_revision;
  std::string agent;
  std::string name;
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;

  // An object (other keys ignored) or an array of exactly eight values.
  static Result<SaveProvider> from_json(const kovra_core::json::Node& value);
};

struct SwitchProvider {
  std::string id;
  std::string expected_revision;
  std::string expected_config;

  // An object (other keys ignored) or an array of exactly three strings.
  static Result<SwitchProvider> from_json(const kovra_core::json::Node& value);
};

struct ProviderSwitchResult {
  std::string agent;
  std::string name;
  std::string backup_id;
  std::vector<std::string> warnings;

  Json to_json() const;
};

struct ClientViewContext {
  std::vector<std::string> config_paths;
  Json env_conflicts = Json::array();
  Result<std::string> config_fingerprint = std::string();
};

// ---- clients and bindings --------------------------------------------------

// Whether `client` is a client a provider may belong to.
bool known_client(std::string_view client);
// The API format to store for `client`: the requested one when the client
// speaks it, the client's own when none is requested.
Result<std::string> api_format(std::string_view client, const std::optional<std::string>& requested);
// The key of a client in Settings.agents ("claude_code" for "claude").
std::string profile_for(std::string_view client);
// The binding of the provider's client when it is a local-provider binding
// naming this provider.
std::optional<kovra_core::settings::AppliedBinding> profile_binding(const Settings& s,
                                                                     const LocalProvider& p);
// The gateway that holds the provider, if any (first in identifier order).
std::optional<std::string> gateway_owner(const Settings& s, std::string_view provider_id);
// Whether a connection mode other than "direct" lists the provider.
bool route_member(const Settings& s, std::string_view provider_id);
// Whether a client currently uses the provider: its applied binding, or the
// record of the client's provider library or community binding.
Result<bool> in_use(const kovra_core::vault::Vault& vault, const Settings& s,
                    const LocalProvider& provider);

// ---- validation and views --------------------------------------------------

// The normalised base URL, or the first failed rule.
Result<std::string> validate(const SaveProvider& request);
// Fingerprint of the client's current configuration files: Codex's and
// Claude Code's files, or a desktop app's (WorkBuddy, Antigravity, the Claude
// desktop app) as its configuration compares them.
Result<std::string> current_files(std::string_view client);
// The fingerprint a desktop app bound to a local provider is compared with
// the binding's: its files as they are now.
Result<std::string> extra_binding_fingerprint(std::string_view client,
                                              const kovra_core::settings::AppliedBinding& binding);
// Fingerprint of any client's files, as its switch and restore expect it:
// current_files() for Codex and Claude Code, the provider library's for
// Gemini CLI and OpenCode, the community binding's for the community clients
// (which needs the system keychain).
Result<std::string> client_fingerprint(const kovra_core::vault::Vault& vault,
                                       std::string_view client);
// Whether the client's main configuration file names `model`.
bool model_matches(std::string_view client, std::string_view model);
Result<ClientViewContext> client_view_context(const kovra_core::vault::Vault& vault,
                                              std::string_view client);
Result<ProviderView> view(state::App& app, const LocalProvider& provider,
                          const ClientViewContext& context);
// Takes the configuration lock itself.
Result<std::vector<ProviderView>> list_for_client(state::App& app,
                                                  const std::optional<std::string>& client);
Json views_json(const std::vector<ProviderView>& views);

// ---- saving and cleanup ------------------------------------------------------

// The caller holds the configuration lock.
// `hook` is the test seam of the switch, called before "key" and "settings".
using SwitchHook = std::function<Result<void>(std::string_view step)>;
Result<ProviderView> save_bound_locked(state::App& app, const SaveProvider& request,
                                       const std::optional<PlatformBinding>& platform,
                                       const SwitchHook& hook = {});
// Deletes the queued secure-store entries; those that fail stay queued.
// Returns the warnings (at most one). Never fails.
std::vector<std::string> cleanup_pending(state::App& app);
std::vector<std::string> cleanup_warnings(const Settings& s);

// Removes an unused provider and its key entry; takes the configuration lock.
// `hook` is called before "settings", "key" and "restore" (the write that puts
// the provider back when its key cannot be deleted).
Result<void> delete_provider(state::App& app, std::string_view id,
                             std::string_view expected_revision, const SwitchHook& hook = {});

// ---- switching ---------------------------------------------------------------

// Test seam: called before each write step of a Codex or Claude Code switch
// ("config", "auth", "manifest", "verify", "key", "settings"); an error there
// fails the switch at that step.

// The hook's answer for `step`; success without a hook.
Result<void> at_step(const SwitchHook& hook, std::string_view step);

// Takes the configuration lock itself. A platform provider is checked
// against its account, line and key first, through `account` (the
// application's own account context when null).
Result<ProviderSwitchResult> switch_provider(state::App& app, const SwitchProvider& request,
                                             const SwitchHook& hook = {},
                                             const AccountContext* account = nullptr);

// Gives a client that keeps several providers (Gemini CLI, OpenCode, the
// community clients) its files back as they were before the provider was
// written into it. Takes the configuration lock itself.
Result<void> restore_local_client(state::App& app, const SwitchProvider& request);

}  // namespace kovra_app::configuration::local_providers
