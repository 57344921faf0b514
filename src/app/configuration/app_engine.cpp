/*
 * Wires the configuration engine and the additional-client services to one application object,
 * mostly through small lambdas that forward to the account, relay, diagnostics and client code.
 * The engine borrows the application's settings, site, vault, parked previews and configuration
 * lock by pointer, while the account context moves into an object that the credential lambdas
 * share. Functions ending in _locked rely on the caller to hold the configuration lock. For the
 * clients that step_with_record names, configuring and restoring both run inside
 * additional_client_step, and the other clients go straight to the additional_clients functions.
 */
#include "app/configuration/app_engine.h"

#include "app/configuration/local_providers/modes.h"

#include <memory>

#include "agents/codex_desktop.h"
#include "agents/detection.h"
#include "agents/installer/tool_check.h"
#include "app/accounts/auto_key.h"
#include "app/configuration/agents/environment_cache.h"
#include "app/configuration/agents/install.h"
#include "app/configuration/agents/launcher.h"
#include "app/configuration/claude_stream.h"
#include "app/configuration/connection_state.h"
#include "app/configuration/diagnostics/final_run.h"
#include "app/configuration/recovery.h"
#include "app/accounts/credentials.h"
#include "app/accounts/user_keys.h"

namespace kovra_app::configuration {

PendingConfigs& pending_configs(state::App& app) {
  return app.pending_configs.get<PendingConfigs>();
}

Engine engine_for_app(state::App& app, AccountContext ctx) {
  Engine engine;
  engine.settings = &app.settings;
  engine.site = &app.site;
  engine.vault = app.vault.get();
  engine.pending = &pending_configs(app);
  engine.config_lock = &app.config_lock;
  // Each credential lambda below copies this pointer, so the context lives as long as the last of
  // them, even after this function has returned and the engine has been moved.
  auto shared = std::make_shared<AccountContext>(std::move(ctx));
  state::App* a = &app;
  // The client is returned by value and the read guard is a temporary of this statement, so a
  // request made with the result does not hold the api lock. relay_smoke below differs: it keeps
  // its guard.
  auto client = [a](std::string_view base) { return a->api.read()->with_relay_base(base); };

  EngineServices& s = engine.services;
  s.current_desktop_config = [a] { return a->current_desktop_config(); };
  // The engine needs success or the error alone, so the refreshed value is dropped. The called
  // function is a _locked one: the configuration lock must already be held when the engine calls
  // this.
  s.refresh_desktop_config = [a]() -> Result<void> {
    auto r = a->refresh_desktop_config_locked(false);
    if (!r.ok()) return std::move(r).error();
    return kovra_core::ok();
  };
  s.credential_metadata = [shared](const auto& ref, std::string_view model) {
    return credential_metadata(*shared, ref, model);
  };
  s.resolve_secret = [shared](const auto& ref) { return resolve_secret(*shared, ref); };
  s.retain_cli_credential = [shared](const auto& ref, std::string_view key) -> Result<void> {
    auto r = retain_cli_credential(*shared, ref, key);
    if (!r.ok()) return std::move(r).error();
    return kovra_core::ok();
  };
  s.tool_secret = [shared](const kovra_core::settings::AppliedBinding& b) {
    return tool_secret(*shared, b);
  };
  // Narrows the result to the reference and the key. The key is optional, so a caller must be
  // ready for a reference that comes without one.
  s.auto_credential = [shared](const std::vector<std::string>& tools)
      -> Result<std::pair<EngineServices::Ref, std::optional<kovra_api::types::UserKey>>> {
    auto r = auto_credential_for_tools_locked(*shared, tools);
    if (!r.ok()) return std::move(r).error();
    return std::make_pair(r->credential_ref, r->key);
  };
  s.get_user_key = [shared](std::int64_t id) { return get_user_key(*shared, id); };
  s.relay_models = [client](std::string_view base, std::string_view key) {
    return client(base).relay_models(key);
  };
  s.relay_smoke = [a](std::string_view base, std::string_view key, std::string_view model) {
    // The client's read lock is held until the test ends.
    auto held = a->api.read();
    return held->with_relay_base(base).relay_smoke(key, model);
  };
  // The base is used twice: client() points the API client at it, and verify_claude_messages
  // builds its URL from the argument, taking only the HTTP client from the first parameter.
  s.claude_messages = [client](std::string_view base, std::string_view key, std::string_view model) {
    return verify_claude_messages(client(base), base, key, model);
  };
  // Detection is called at each query instead of being captured once when the engine is built.
  s.codex_installed = [] { return kovra_agents::codex::detect().installed; };
  s.claude_installed = [] { return kovra_agents::claude::detect().installed; };
  s.codex_desktop_installed = [] { return kovra_agents::codex_desktop::detect().installed; };
  // Codex's home must be a folder (or not yet exist) before its files are
  // written.
  s.ensure_codex_home_usable = [] { return kovra_agents::install::ensure_codex_home_usable(); };
  // The implementation takes the model before the provider, the reverse of the order here. Both
  // are strings, so a swap would still compile.
  s.codex_final_diagnostics = [a](std::string_view provider_id, std::string_view key,
                                  std::string_view model) {
    return diagnostics::run_final_diagnostics_impl(*a, std::string(model), std::string(provider_id),
                                                   key, false);
  };
  // A tool whose files a connection mode manages is left to the modes, on
  // every door into the engine.
  s.ensure_unmanaged = [a](std::string_view tool) { return local_providers::modes::ensure_unmanaged(*a, tool); };
  s.cli_key = [a] { return a->cli_key(); };
  s.store_cli_key = [a](std::string_view key) { return a->store_cli_key(key); };
  s.forget_cli_key = [a] { return a->forget_cli_key(); };
  // The services are assembled again at each call. The function called is a _locked one, so the
  // engine must be holding the configuration lock at this point.
  s.reapply_additional_client = [a](std::string_view tool,
                                    const kovra_core::settings::AppliedBinding& binding,
                                    std::string_view line_id) {
    return reapply_additional_client_locked(*a, additional_client_services(), tool, binding,
                                            line_id);
  };
  return engine;
}

additional_clients::Services additional_client_services() {
  additional_clients::Services services = additional_clients::installed_services();
  // Replaces one entry in the local set and leaves the rest as installed. The caller supplies the
  // API client, so this lambda captures nothing.
  services.claude_messages = [](const kovra_api::client::ApiClient& api, std::string_view base,
                                std::string_view key, std::string_view model) {
    return verify_claude_messages(api, base, key, model);
  };
  return services;
}

additional_clients::PageServices additional_client_page_services() {
  additional_clients::PageServices page = additional_clients::installed_page_services();
  page.verify_codex = [](state::App& app) { return connection_state::verify_current(app, "codex"); };
  page.install_codex_cli = [](state::App& app) -> Result<void> {
    // The mutation object lives until the lambda returns, so it spans the whole installation on
    // the error path as well as on success. Without a name it would end before the installation
    // began.
    const agents::EnvironmentMutation mutation = agents::EnvironmentMutation::begin();
    auto done = agents::install_codex_cli(app);
    if (!done.ok()) return std::move(done).error();
    return kovra_core::ok();
  };
  page.terminal_command = [](const std::filesystem::path& executable,
                             const std::filesystem::path& home)
      -> Result<kovra_agents::process::Command> {
    // The terminal is looked up when a command is wanted, so a system without one gets the Io
    // error here, before any command is built.
    const std::optional<std::filesystem::path> terminal = launcher::find_terminal();
    if (!terminal)
      return kovra_core::KovraError(
          kovra_core::ErrorCode::Io,
          "无法打开工具终端：未找到终端程序（x-terminal-emulator 或 $TERMINAL）");
    return launcher::terminal_command(*terminal, executable, home);
  };
  return page;
}

Result<void> reapply_additional_client_locked(state::App& app,
                                              const additional_clients::Services& services,
                                              std::string_view tool,
                                              const kovra_core::settings::AppliedBinding& binding,
                                              std::string_view line_id) {
  // The binding gives the credential and model, but the line comes from `line_id`. No expected
  // fingerprint or local provider is passed, since both parameters default to std::nullopt.
  additional_clients::ConfigureRequest request;
  request.tool = std::string(tool);
  request.credential_ref = binding.credential_ref;
  request.model = binding.model;
  request.relay_line_id = std::string(line_id);
  auto done = configure_additional_client_locked(app, services, request);
  if (!done.ok()) return std::move(done).error();
  return kovra_core::ok();
}

namespace {

// Every client whose record of the user's original lives in the secure store
// writes its files and that record as one step.
bool step_with_record(std::string_view client) {
  // Names are compared exactly. Configuring and restoring both ask this function, so a client
  // added here gets the step in both directions.
  return client == "gemini" || client == "antigravity" || client == "workbuddy" ||
         client == "claude_desktop";
}

}  // namespace

Result<additional_clients::ConfigureResult> configure_additional_client_locked(
    state::App& app, const additional_clients::Services& services,
    const additional_clients::ConfigureRequest& request,
    const std::optional<std::string>& expected_fingerprint,
    const std::optional<additional_clients::LocalProviderIdentity>& local_provider) {
  if (!step_with_record(request.tool)) {
    return additional_clients::configure_locked_tracked(services, app, request, expected_fingerprint,
                                                        local_provider);
  }
  // The step's callback returns no value, so the configure result is carried out of the lambda
  // through this variable.
  std::optional<additional_clients::ConfigureResult> result;
  // The hook goes on a copy because `services` is const and because the hook captures references
  // to `app` and `request`, which it must not outlive.
  additional_clients::Services in_step = services;
  in_step.before_key_stored = [&app, &request](std::string_view key_entry) {
    return note_additional_step_key(request.tool, *app.vault, key_entry);
  };
  // On an error KOVRA_TRY returns from this function at once, so `result` is read only after a
  // successful step. The inner KOVRA_TRY likewise leaves just the lambda, which makes the step see
  // the failure.
  KOVRA_TRY(additional_client_step(request.tool, *app.vault, [&]() -> Result<void> {
    result = KOVRA_TRY(additional_clients::configure_locked_tracked(in_step, app, request, expected_fingerprint,
                                                                    local_provider));
    return kovra_core::ok();
  }));
  // Relies on additional_client_step having run the lambda whenever it reports success; otherwise
  // `result` would be empty here.
  return std::move(*result);
}

Result<void> restore_additional_client(state::App& app, const additional_clients::Services& services,
                                       std::string_view client) {
  // Decided before the lock is taken: restore_client is entered without it, while the step below
  // uses the _locked variant because the guard is already held.
  if (!step_with_record(client)) return additional_clients::restore_client(services, app, client);
  // The step and its entry are the lock holder's alone.
  auto held = app.config_lock.lock();
  return additional_client_step(client, *app.vault, [&] {
    return additional_clients::restore_client_locked(services, app, client);
  });
}

}  // namespace kovra_app::configuration
