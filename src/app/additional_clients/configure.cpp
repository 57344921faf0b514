/*
 * Runs a client configuration as one sequence in configure_impl: check the client, resolve the
 * key, copy the settings, site and API client, search for a line that passes verify_line, check
 * key and files again, write the files on the blocking pool, then record the result in keep_books.
 * A failure before the write simply returns; a failure in keep_books goes through roll_back, which
 * reads Bookkeeping to learn how far the recording got. The settings copy taken before the search
 * is both the input of the run and the state roll_back restores. The installed services sit behind
 * one mutex and are copied out for a run.
 */
#include "app/additional_clients/configure.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "app/written_keys.h"
#include "app/accounts/account_app.h"
#include "app/accounts/auto_key.h"
#include "app/accounts/credentials.h"
#include "app/accounts/user_keys.h"
#include "app/additional_clients/rules.h"
#include "app/additional_clients/verify_gemini.h"
#include "app/additional_clients/verify_workbuddy.h"
#include "app/state.h"
#include "core/redact.h"
#include "core/rfc3339.h"
#include "core/runtime/runtime.h"

namespace kovra_app::additional_clients {

using kovra_api::client::ApiClient;
using kovra_api::types::UserKey;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::SecretString;
using kovra_core::settings::AgentState;
using kovra_core::settings::AppliedBinding;
using kovra_core::settings::CredentialRef;
using kovra_core::settings::Settings;
using kovra_core::site::LineConfig;

namespace {

// A function-local static is built on first use and thread-safely, so install_services works even
// when called during static initialisation.
std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a bare reference: hold services_mutex for as long as it is used.
Services& services_slot() {
  static Services s;
  return s;
}

KovraError unavailable() { return failure(kClientUnavailableMessage); }

// Gemini CLI is left out here, so code that means all four clients has to name "gemini" as well.
bool is_desktop_client(std::string_view client) {
  return client == "workbuddy" || client == "antigravity" || client == "claude_desktop";
}

}  // namespace

// Codes not listed count as faults of the line, so an error code added later lets the search go on
// unless it is named here.
bool ends_line_search(const KovraError& e) {
  switch (e.code()) {
    case ErrorCode::SessionRevoked:
    case ErrorCode::SessionExpired:
    case ErrorCode::RateLimited:
    case ErrorCode::AuthFailed:
    case ErrorCode::QuotaInsufficient:
    case ErrorCode::ApiKeyInvalid:
      return true;
    default:
      return false;
  }
}

namespace {

std::int64_t now_micros(const Services& s) {
  if (s.now_micros) return s.now_micros();
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Division truncates toward zero, so a time before 1970 leaves a negative remainder, which the
// unsigned nanosecond argument cannot hold. For -1 microsecond, seconds is 0 and rest is -1; the
// correction gives -1 second and 999,999 microseconds, passed on as 999,999,000 nanoseconds.
std::string rfc3339_of_micros(std::int64_t micros) {
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t rest = micros % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    seconds -= 1;
  }
  return kovra_core::rfc3339::format(seconds, static_cast<std::uint32_t>(rest * 1000), 0);
}

// Turns an unset service into an ordinary error; calling an empty std::function would throw
// std::bad_function_call instead. An ok result may still hold no fingerprint, so callers handle
// both levels.
Result<std::optional<std::string>> client_fingerprint(const ClientFiles& f,
                                                      std::string_view client) {
  if (!f.fingerprint) return unavailable();
  return f.fingerprint(client);
}

Result<std::optional<std::string>> workbuddy_fingerprint(const ClientFiles& f) {
  if (!f.workbuddy_target_fingerprint) return unavailable();
  return f.workbuddy_target_fingerprint();
}

// An unset rule answers false rather than failing, so without it no remembered Claude model is
// kept.
bool desktop_model_supported(const ClientFiles& f, std::string_view model) {
  return f.desktop_model_supported && f.desktop_model_supported(model);
}

}  // namespace

void install_services(Services services) {
  std::lock_guard lock(services_mutex());
  services_slot() = std::move(services);
}

// Returns a copy, so the mutex is not held during network requests or file writes, and a later
// install_services does not alter a run already under way.
Services installed_services() {
  std::lock_guard lock(services_mutex());
  return services_slot();
}

// ---- One line -----------------------------------------------------------------

Result<Verified> verify_line(std::string_view client, const std::optional<std::string>& requested_model,
                             const LineConfig& line, const ApiClient& api, std::string_view key,
                             const UserKey* key_record,
                             const std::map<std::string, AgentState>& agents,
                             const DesktopConfigSource& desktop_config, const Services& services) {
  const ClientFiles& files = services.files;
  const bool gemini_family = client == "gemini" || client == "antigravity";
  // Claude is the remaining case, not a name test: an unknown client passed straight to this
  // function is treated as the Claude desktop app. configure_impl refuses such names beforehand.
  const bool claude = !gemini_family && client != "workbuddy";

  // For Antigravity the normalised base replaces the line's own in the model listing, the probe
  // and the returned Verified, so the address that was tested is the one written to the files. The
  // other clients keep the line's base as it is.
  std::string base_url = line.base_url;
  if (client == "antigravity") {
    if (!files.antigravity_validate_relay) return unavailable();
    base_url = KOVRA_TRY(files.antigravity_validate_relay(line.base_url));
  }
  std::vector<std::string> models = KOVRA_TRY(api.with_relay_base(base_url).relay_models(key));
  restrict_catalog(models, key_record);

  // The model to keep when the request names none: first the one stored for this client, then, for
  // Claude, the published default.
  std::optional<std::string> remembered;
  if (auto it = agents.find(std::string(client)); it != agents.end() && it->second.model) {
    remembered = it->second.model;
  }
  // The published configuration is fetched even when a model is already remembered, so its failure
  // fails this line. It runs again for each line tried.
  if (claude) {
    if (!desktop_config) return unavailable();
    auto published = KOVRA_TRY(desktop_config());
    const std::string& fallback = published.published.config.claude.default_model;
    if (!remembered && !fallback.empty()) remembered = fallback;
  }
  // A remembered model is only a preference: if this line does not list it or the client cannot
  // use it, it is dropped and choose decides without it. A model named in the request skips this
  // filter and reaches choose unchanged, so it is not silently replaced here.
  if (remembered) {
    const bool listed = std::find(models.begin(), models.end(), *remembered) != models.end();
    bool usable = listed;
    if (claude) usable = usable && desktop_model_supported(files, *remembered);
    if (gemini_family) usable = usable && gemini_text_model(*remembered);
    if (!usable) remembered.reset();
  }
  const std::optional<std::string>& wanted = requested_model ? requested_model : remembered;
  std::string model = KOVRA_TRY(choose(models, wanted, client, [&](std::string_view name) {
    return desktop_model_supported(files, name);
  }));

  // The probe comes last because it needs the chosen model; the line counts as passing only once
  // it succeeds.
  if (client == "workbuddy") {
    KOVRA_TRY(workbuddy::verify(line.base_url, key, model, services.probe_client));
  } else if (gemini_family) {
    KOVRA_TRY(verify_gemini(base_url, key, model, services.probe_client));
  } else {
    if (!services.claude_messages) return unavailable();
    KOVRA_TRY(services.claude_messages(api, line.base_url, key, model));
  }
  return Verified{std::move(base_url), std::move(model), std::move(models)};
}

// ---- The lines ------------------------------------------------------------------

Result<std::vector<LineConfig>> candidate_lines(const std::vector<LineConfig>& lines,
                                                const std::optional<std::string>& relay_line_id,
                                                std::string_view client, const Settings& settings) {
  // An explicit choice is binding: the result holds that one line or the call fails, with no
  // fallback to the others.
  if (relay_line_id) {
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const LineConfig& l) { return l.id == *relay_line_id; });
    if (it == lines.end()) return failure(kLineGoneMessage);
    return std::vector<LineConfig>{*it};
  }
  std::optional<std::string> preferred;
  // Without a binding of its own, Gemini CLI has no preference and the lines stay in their
  // configured order; the shared relay base is not consulted for it.
  if (client == "gemini") {
    if (auto it = settings.agents.find("gemini");
        it != settings.agents.end() && it->second.applied_binding) {
      preferred = it->second.applied_binding->relay_base_url;
    }
  } else {
    preferred = settings.relay_base_url;
  }
  std::vector<LineConfig> out = lines;
  if (preferred) {
    // The stable form keeps the configured order inside both groups. With lines A, B, C and only B
    // on the preferred base, the order becomes B, A, C; when no line matches, nothing moves.
    std::stable_partition(out.begin(), out.end(),
                          [&](const LineConfig& l) { return l.base_url == *preferred; });
  }
  return out;
}

Result<Verified> first_passing_line(
    const std::vector<LineConfig>& lines,
    const std::function<Result<Verified>(const LineConfig&)>& verify) {
  // Keeps the latest failure for the final report. If A times out and B is rate limited, B's error
  // is returned at once and C is not tried; if all fail in ways that allow going on, C's error is
  // reported. It stays empty only for an empty list, which gives kNoLineMessage.
  std::optional<KovraError> last;
  for (const LineConfig& line : lines) {
    auto r = verify(line);
    if (r.ok()) return r;
    if (ends_line_search(r.error())) return std::move(r).error();
    last = std::move(r).error();
  }
  if (last) return *last;
  return failure(kNoLineMessage);
}

// ---- Configuration ----------------------------------------------------------------

namespace {

// What the bookkeeping changed, so that a rollback can take it back.
struct Bookkeeping {
  std::optional<std::string> new_handle;  // stored under this name
  // Set only when this run put the handle in the cleanup queue, so a rollback does not take out an
  // entry queued by something else.
  std::optional<std::string> queued_old_handle;
  bool settings_changed = false;
};

// Records a finished write: undo record, key, then settings. Each change that roll_back must
// reverse conditionally is noted in books as it happens, so on any error the caller has to pass
// books to roll_back, even though some fields may still be unset.
Result<void> keep_books(const Services& services, state::App& app, const AccountContext& ctx,
                        std::string_view client, const ConfigUndo& written,
                        const std::optional<SecretString>& previous_text,
                        const CredentialRef& credential, const SecretString& secret,
                        const Verified& verified, std::int64_t written_at,
                        const std::optional<LocalProviderIdentity>& local_provider,
                        Bookkeeping& books) {
  const ClientFiles& files = services.files;
  const std::string record_entry = std::string(kOriginalEntryPrefix) + std::string(client);

  // The merged undo record goes first: should anything after it fail and the
  // files then refuse to roll back, the stored record still describes the
  // files as written, so that the client's restore can undo them.
  ConfigUndo kept = written;
  // The merge works on a copy. The caller's record must keep describing this write alone, because
  // roll_back uses it to return the files to their state just before this run, not to the state
  // before the first configuration.
  if (previous_text) {
    auto previous = ConfigUndo::from_json(previous_text->view());
    if (!previous.ok()) return failure(kRecordInvalidMessage);
    kept.retain_original(*previous);
  }
  const SecretString kept_text = KOVRA_TRY(kept.to_json());
  // Overwrites the earlier record in the store; from here previous_text is the copy roll_back puts
  // back.
  KOVRA_TRY(app.vault->set(record_entry, kept_text.view()));

  std::string fingerprint;
  {
    // Taken after the write, so the binding describes the files as this run left them. A client
    // with nothing to fingerprint gets an empty string.
    auto taken = client == "workbuddy" && local_provider ? workbuddy_fingerprint(files)
                                                         : client_fingerprint(files, client);
    if (!taken.ok()) return std::move(taken).error();
    fingerprint = taken->value_or("");
  }

  // The microsecond time makes a new name for each run, such as
  // "tool-credential-gemini-1700000000000000". The key in use is therefore not overwritten, and a
  // rollback can return to the old binding with its key still in the store.
  const std::string handle = std::string(kToolCredentialPrefix) + std::string(client) + "-" +
                             std::to_string(written_at);
  if (services.before_key_stored) KOVRA_TRY(services.before_key_stored(handle));
  KOVRA_TRY(app.vault->set(handle, secret.view()));
  // Noted only after the store accepted the key, so roll_back removes just what was added.
  books.new_handle = handle;

  if (credential.source == "external" || credential.source == "cli") {
    KOVRA_TRY(retain_cli_credential(ctx, credential, secret.view()));
  }

  const std::string timestamp = rfc3339_of_micros(now_micros(services));
  AppliedBinding binding;
  // A local provider is identified inside the same reference type: its id goes in local_handle and
  // its revision in subject. Only the issuer comes from the credential that was resolved.
  if (local_provider) {
    binding.credential_ref.source = "local_provider";
    binding.credential_ref.issuer = credential.issuer;
    binding.credential_ref.subject = local_provider->revision;
    binding.credential_ref.local_handle = local_provider->id;
  } else {
    binding.credential_ref = credential;
  }
  binding.vault_handle = handle;
  binding.model = verified.model;
  binding.relay_base_url = verified.relay_base_url;
  binding.applied_at = timestamp;
  binding.verified_at = timestamp;
  binding.verification = "passed";
  binding.configuration_fingerprint = fingerprint;
  AgentState agent;
  agent.applied_binding = binding;
  agent.connected = true;
  agent.model = verified.model;

  // The write lock is held until this function returns, the save included, so no other writer
  // comes between the change and the file. It is free again by the time roll_back takes it.
  auto held = app.settings.write();
  const std::string key(client);
  // The key this configuration replaces is retired once the new binding is
  // saved in its place.
  if (is_desktop_client(client) || client == "gemini") {
    auto it = held->agents.find(key);
    const std::string own_prefix = std::string(kToolCredentialPrefix) + key + "-";
    if (it != held->agents.end() && it->second.applied_binding) {
      const std::string& old = it->second.applied_binding->vault_handle;
      // Only keys stored for this client under the tool prefix are queued; a handle of another
      // form may belong to something else. The comparison with the new handle matters if two runs
      // get the same microsecond: queueing it would have the cleanup delete the key just bound.
      if (old.starts_with(own_prefix) && old != handle) {
        held->pending_local_credential_cleanup.push_back(old);
        books.queued_old_handle = old;
      }
    }
  }
  // Holds the resolved credential even when the binding above names a local provider, so the two
  // records can differ on purpose.
  held->configuration_keys[key] = credential;
  held->agents[key] = std::move(agent);
  // Set before the save, so that a failed save also has the settings in memory restored.
  books.settings_changed = true;
  if (services.save_settings) return services.save_settings(*held);
  return held->save();
}

// Puts back what a failed bookkeeping changed. Returns the error to report.
KovraError roll_back(state::App& app, std::string_view client, const Settings& snapshot,
                     const ConfigUndo& written, const std::optional<SecretString>& previous_text,
                     const Bookkeeping& books, KovraError error) {
  const std::string key(client);
  if (books.settings_changed) {
    auto held = app.settings.write();
    // Restores this client's entry alone, leaving changes made to other clients since the
    // snapshot. An entry the snapshot lacked is erased, not left behind empty.
    auto restore = [&](auto& live, const auto& before) {
      if (auto it = before.find(key); it != before.end()) {
        live[key] = it->second;
      } else {
        live.erase(key);
      }
    };
    restore(held->agents, snapshot.agents);
    restore(held->configuration_keys, snapshot.configuration_keys);
    // The old handle goes back to its binding: leaving it queued would let
    // the cleanup delete the key the restored binding still uses.
    if (books.queued_old_handle) {
      auto& queue = held->pending_local_credential_cleanup;
      // Searches from the back because keep_books appended the handle, so an equal entry queued
      // earlier survives. A reverse iterator's base() lies one element past it, hence the step: in
      // a queue of x, y, x the match is index 2, and std::next(it).base() points at index 2 as
      // well.
      auto it = std::find(queue.rbegin(), queue.rend(), *books.queued_old_handle);
      if (it != queue.rend()) queue.erase(std::next(it).base());
    }
  }
  // The result is ignored so that a store failure here does not keep the files from being rolled
  // back.
  if (books.new_handle) (void)app.vault->remove(*books.new_handle);
  // Must come before the record is touched: if the files refuse, this returns with the merged
  // record still stored, ready for a later restore. The rollback's error then replaces the one
  // that started it.
  if (auto r = written.rollback(); !r.ok()) return std::move(r).error();
  const std::string record_entry = std::string(kOriginalEntryPrefix) + key;
  auto restored = previous_text ? app.vault->set(record_entry, previous_text->view())
                                : app.vault->remove(record_entry);
  if (!restored.ok()) return std::move(restored).error();
  return error;
}

// The count is used only in the Claude desktop message; the closing message is the one Gemini CLI
// gets.
std::string success_message(std::string_view client, std::size_t claude_models) {
  if (client == "workbuddy") {
    return "连接验证通过，WorkBuddy 模型已添加。请在 WorkBuddy 的模型列表中选择本站模型；如未刷新，请重开 "
           "WorkBuddy。";
  }
  if (client == "antigravity") {
    return "Gemini 接口验证通过，网关配置已保存；请完全退出并重开 Antigravity。桌面端登录及对话仍需实际验证。";
  }
  if (client == "claude_desktop") {
    return "连接验证通过，配置已保存。已同步 " + std::to_string(claude_models) +
           " 个可用 Claude 模型；请完全退出并重新打开 Claude Desktop。";
  }
  return "连接验证通过，配置已保存。请完全退出并重新打开客户端。";
}

Result<ConfigureResult> configure_impl(const Services& services, state::App& app,
                                       const ConfigureRequest& request,
                                       const std::optional<std::string>& expected_fingerprint,
                                       const std::optional<LocalProviderIdentity>& local_provider) {
  const ClientFiles& files = services.files;
  const std::string client = request.tool;
  // The context holds a function rather than a token, so the token is fetched when an account
  // operation asks for it and can differ between the steps below.
  AccountContext ctx = account_context(app, [&app] { return app.access_token(); });

  // 1. The client.
  std::optional<WorkbuddyTarget> target;
  // Refuses early, before a key is resolved or any request is made. The worker repeats the check
  // just before writing, since the line search in between can take a while.
  if (client == "antigravity") {
    if (!files.antigravity_ensure_no_conflicts) return unavailable();
    KOVRA_TRY(files.antigravity_ensure_no_conflicts());
  } else if (client == "workbuddy") {
    if (!files.workbuddy_inspect) return unavailable();
    target = KOVRA_TRY(files.workbuddy_inspect());
  } else if (client != "gemini" && client != "claude_desktop") {
    return failure(kUnknownClientMessage);
  }

  // 2-4. The credential, its secret and the platform key record.
  CredentialRef credential;
  if (request.credential_ref) {
    credential = *request.credential_ref;
  } else {
    credential = KOVRA_TRY(auto_credential_for_tools_locked(ctx, {client})).credential_ref;
  }
  const SecretString secret = KOVRA_TRY(resolve_probe_credential(ctx, credential));
  std::optional<UserKey> key_record;
  // Only platform keys have a record to fetch. For other sources key_record stays empty and
  // verify_line receives a null pointer.
  if (credential.source == "user") {
    if (!credential.id) return failure(kMissingKeyIdMessage);
    key_record = KOVRA_TRY(get_user_key(ctx, *credential.id));
  }

  // 5. Snapshots, each lock released right after its copy.
  const Settings settings = *app.settings.read();
  const kovra_core::site::SiteConfig site = *app.site.read();
  const ApiClient api = *app.api.read();

  // 6-7. The lines.
  const auto lines = KOVRA_TRY(candidate_lines(site.lines, request.relay_line_id, client, settings));
  const DesktopConfigSource desktop_config = [&app] { return app.current_desktop_config(); };
  const Verified verified = KOVRA_TRY(first_passing_line(lines, [&](const LineConfig& line) {
    return verify_line(client, request.model, line, api, secret.view(),
                       key_record ? &*key_record : nullptr, settings.agents, desktop_config,
                       services);
  }));

  // 8-9. Nothing may have changed meanwhile.
  {
    // The search makes network requests, during which the credential may come to resolve to
    // another secret. Going on would store a key that differs from the one the probe tested.
    const SecretString again = KOVRA_TRY(resolve_probe_credential(ctx, credential));
    if (again.view() != secret.view()) return failure(kKeyChangedMessage);
  }
  if (expected_fingerprint) {
    auto current = client == "workbuddy" ? workbuddy_fingerprint(files)
                                         : client_fingerprint(files, client);
    if (!current.ok()) return std::move(current).error();
    // Compares two optionals, so files that no longer yield a fingerprint count as changed too.
    if (*current != expected_fingerprint) return failure(kFilesChangedMessage);
  }

  // 10. The Claude models the message counts.
  std::size_t claude_models = 1;
  if (client == "claude_desktop") {
    const auto catalog = files.claude_model_catalog
                             ? files.claude_model_catalog(verified.model, verified.models)
                             : std::vector<std::string>{};
    // At most 200 is reported: a catalogue of 250 gives 200. An unset catalogue service gives 0.
    claude_models = std::min<std::size_t>(catalog.size(), 200);
  }

  // 11-13. The record of an earlier configuration.
  const std::string record_entry = std::string(kOriginalEntryPrefix) + client;
  std::optional<SecretString> previous_text = KOVRA_TRY(app.vault->get(record_entry));
  // A record without a binding is a leftover. If the files already match its originals it is spent
  // and dropped, so that it is not merged into the new undo record. Otherwise the run stops,
  // because overwriting it would lose the way back to those originals.
  if (previous_text && (client == "antigravity" || client == "claude_desktop")) {
    auto it = settings.agents.find(client);
    if (it == settings.agents.end() || !it->second.applied_binding) {
      auto stale = ConfigUndo::from_json(previous_text->view());
      if (!stale.ok()) return failure(kRecordInvalidMessage);
      if (!KOVRA_TRY(stale->is_restored())) return failure(kUnrestoredRecordMessage);
      KOVRA_TRY(app.vault->remove(record_entry));
      previous_text.reset();
    }
  }
  std::optional<ConfigUndo> previous;
  if (previous_text) {
    auto parsed = ConfigUndo::from_json(previous_text->view());
    if (!parsed.ok()) return failure(kRecordInvalidMessage);
    previous = std::move(parsed).value();
  }

  // Known to the way back before it reaches any file.
  KOVRA_TRY(written_keys::remember(*app.vault, secret.view(), verified.relay_base_url));
  // 14. The write, on the blocking pool; the worker owns copies of all it uses.
  auto task = kovra_core::runtime::run_blocking(
      [files, client, base = verified.relay_base_url,
       key = std::make_shared<const SecretString>(secret.view()),
       model = verified.model, models = verified.models, target, previous,
       expected_fingerprint]() -> Result<ConfigUndo> {
        if (client == "antigravity") {
          if (!files.antigravity_ensure_no_conflicts) return unavailable();
          KOVRA_TRY(files.antigravity_ensure_no_conflicts());
        }
        // WorkBuddy writes through the target inspected in the first step. When that inspection
        // found none, the write falls through to the general service, as for the other clients.
        if (target) {
          if (!target->apply_with_previous) return unavailable();
          return target->apply_with_previous(base, key->view(), model, previous);
        }
        if (!files.apply_with_receipt) return unavailable();
        return files.apply_with_receipt(client, base, key->view(), model, models,
                                        expected_fingerprint, previous);
      });
  std::optional<Result<ConfigUndo>> outcome;
  // An exception from the worker leaves no undo record in hand, so the run ends before any
  // bookkeeping. A write that fails normally arrives as an error in the Result instead.
  try {
    outcome.emplace(task.join());
  } catch (const std::exception&) {
    return failure(kWriteUnfinishedMessage);
  }
  // The secret is passed along so that the error text can be cleared of it before it leaves this
  // function.
  if (!outcome->ok()) return kovra_core::redact::sanitize_error(std::move(*outcome).error(), secret.view());
  const ConfigUndo written = std::move(*outcome).value();
  // Read once, after the write, and used to name the stored key. The binding's timestamps come
  // from a second reading in keep_books and can be slightly later.
  const std::int64_t written_at = now_micros(services);

  // 15. Bookkeeping, undone whole when any of it fails (17).
  Bookkeeping books;
  auto kept = keep_books(services, app, ctx, client, written, previous_text, credential, secret,
                         verified, written_at, local_provider, books);
  // From here the files are already changed, so an error may not return directly: roll_back runs
  // first and decides which error is reported.
  if (!kept.ok()) {
    return kovra_core::redact::sanitize_error(
        roll_back(app, client, settings, written, previous_text, books, std::move(kept).error()),
        secret.view());
  }

  // 16.
  return ConfigureResult{client, verified.model, verified.relay_base_url,
                         success_message(client, claude_models)};
}

}  // namespace

Result<ConfigureResult> configure_locked_tracked(
    state::App& app, const ConfigureRequest& request,
    const std::optional<std::string>& expected_fingerprint,
    const std::optional<LocalProviderIdentity>& local_provider) {
  // The copied services are a temporary that lives until the whole call has returned, so the
  // reference taken by the other overload stays valid throughout.
  return configure_locked_tracked(installed_services(), app, request, expected_fingerprint,
                                  local_provider);
}

// Takes the services from the caller, so a run can use its own clock, probes or file services
// without touching the installed ones.
Result<ConfigureResult> configure_locked_tracked(
    const Services& services, state::App& app, const ConfigureRequest& request,
    const std::optional<std::string>& expected_fingerprint,
    const std::optional<LocalProviderIdentity>& local_provider) {
  return configure_impl(services, app, request, expected_fingerprint, local_provider);
}

}  // namespace kovra_app::additional_clients
