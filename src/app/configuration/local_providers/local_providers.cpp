/*
 * Keeps the saved providers and puts one into effect for a client. A save stores the key under a
 * new vault entry, writes the settings and queues the entry it replaces; a switch checks the
 * provider's revision and the client's fingerprint, then either hands the work to the module in
 * charge of that client or writes the files here under a recovery point. Settings are edited on a
 * copy, saved to disk and only then published, with the configuration lock keeping writers apart.
 * Views compare the recorded binding with the client's present state to report a status.
 */
#include "app/configuration/local_providers/local_providers.h"

#include <algorithm>
#include <map>

#include "app/written_keys.h"
#include "agents/claude.h"
#include "agents/claude_connection.h"
#include "agents/codex.h"
#include "agents/codex_connection.h"
#include "agents/connect_spec.h"
#include "agents/additional_clients/antigravity.h"
#include "agents/additional_clients/claude_desktop.h"
#include "agents/additional_clients/workbuddy.h"
#include "agents/manifest.h"
#include "app/accounts/account_app.h"
#include "app/additional_clients/configure.h"
#include "app/additional_clients/rules.h"
#include "app/community_clients.h"
#include "app/configuration/app_engine.h"
#include "app/configuration/local_providers/binding_store.h"
#include "app/configuration/local_providers/client_entries.h"
#include "app/configuration/local_providers/community.h"
#include "app/configuration/local_providers/platform.h"
#include "app/configuration/connection_state.h"
#include "app/configuration/plan.h"
#include "app/configuration/recovery.h"
#include "app/configuration/sanitize.h"
#include "app/env_conflicts.h"
#include "app/state.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/formats/toml.h"
#include "core/net/url.h"
#include "core/rfc3339.h"
#include "core/text.h"

namespace kovra_app::configuration::local_providers {

namespace json = kovra_core::json;
namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::settings::AgentState;
using kovra_core::settings::AppliedBinding;
using kovra_core::settings::CredentialRef;

// Gives each refusal the same code, ConfigAmbiguous, so only the message tells one from another.
KovraError refusal(std::string message) {
  return KovraError::make(ErrorCode::ConfigAmbiguous, std::move(message));
}

// The read guard ends on return, so a caller can edit and save the copy without blocking readers.
// Two writers working from such copies would overwrite each other, which is why delete_provider
// and switch_provider take the configuration lock before copying and keep it until they have
// published.
Settings settings_copy(const state::App& app) {
  auto s = app.settings.read();
  return *s;
}

// An empty hook lets the step go ahead. A hook that returns an error fails the step before its
// real work starts, and the caller then takes the same way back as for a failure of the work
// itself.
Result<void> at_step(const SwitchHook& hook, std::string_view step) {
  return hook ? hook(step) : Result<void>();
}

namespace {

// switch_provider writes the files of these clients itself, under a recovery point. The switch of
// any other client is handed to another module.
constexpr std::string_view kDirectClients[] = {"codex", "claude"};
constexpr std::string_view kOtherClients[] = {"gemini", "opencode", "workbuddy", "antigravity",
                                              "claude_desktop"};

bool is_direct(std::string_view client) {
  return std::find(std::begin(kDirectClients), std::end(kDirectClients), client) !=
         std::end(kDirectClients);
}

// The desktop apps, configured through the additional clients' own
// configuration with the provider's platform key and line.
bool is_desktop(std::string_view client) {
  return client == "workbuddy" || client == "antigravity" || client == "claude_desktop";
}

// The desktop app's fingerprint as its configuration takes and compares it:
// WorkBuddy's configuration target, the others' configuration files.
Result<std::string> desktop_fingerprint(std::string_view client) {
  const additional_clients::ClientFiles files = additional_clients::installed_services().files;
  const auto unavailable = [] {
    return additional_clients::failure(additional_clients::kClientUnavailableMessage);
  };
  Result<std::optional<std::string>> taken = std::optional<std::string>();
  if (client == "workbuddy") {
    if (!files.workbuddy_target_fingerprint) return unavailable();
    taken = files.workbuddy_target_fingerprint();
  } else {
    if (!files.fingerprint) return unavailable();
    taken = files.fingerprint(client);
  }
  // There are three outcomes: an error is passed on, a missing fingerprint becomes the unavailable
  // message, and only a value that is present is returned.
  if (!taken.ok()) return taken.error();
  if (!*taken) return unavailable();
  return **taken;
}

// The desktop app's configuration files, in their display form; empty when
// they cannot be located.
std::vector<std::string> desktop_paths(std::string_view client) {
  namespace ac = kovra_agents::additional_clients;
  std::vector<std::string> out;
  if (client == "workbuddy") {
    if (auto target = ac::workbuddy::inspect(); target.ok()) out.push_back(target->path().string());
  } else if (client == "antigravity") {
    out.push_back(ac::antigravity::config_path().string());
  } else if (auto paths = ac::desktop_paths(); paths.ok()) {
    for (const auto& p : *paths) out.push_back(p.string());
  }
  return out;
}

// Takes whitespace off both ends and leaves it inside. In " a b " the first kept position is 1 and
// the last is 3, so 3 - 1 + 1 = 3 characters remain. A blank text gives an empty string.
std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The limit counts bytes of the text as given, before trimming, so blanks around it count as well.
// With a limit of 120, a name of 40 characters that take three UTF-8 bytes each just fits. The
// control character check also sees the untrimmed text.
bool field_ok(std::string_view raw, std::size_t limit) {
  return !trim(raw).empty() && raw.size() <= limit && !kovra_core::text::has_control(raw);
}

Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// ---- records ----------------------------------------------------------------

PublicProvider PublicProvider::from(const LocalProvider& p) {
  // The values are matched to the fields by position, and most are strings, so a changed field
  // order in the struct would still compile and mix them up. The vault handle is left out, so a
  // view shows only the masked key.
  return PublicProvider{p.platform, p.api_format, p.id,    p.revision,  p.agent,
                        p.name,     p.base_url,   p.model, p.masked_key};
}

Json PublicProvider::to_json() const {
  Json o = Json::object();
  o["platform"] = platform ? json::write(*platform) : Json(nullptr);
  o["api_format"] = api_format;
  o["id"] = id;
  o["revision"] = revision;
  o["agent"] = agent;
  o["name"] = name;
  o["base_url"] = base_url;
  o["model"] = model;
  o["masked_key"] = masked_key;
  return o;
}

Json ProviderView::to_json() const {
  Json o = Json::object();
  o["gateway_id"] = gateway_id ? Json(*gateway_id) : Json(nullptr);
  o["profile"] = profile.to_json();
  o["warnings"] = strings(warnings);
  o["status"] = status;
  o["config_fingerprint"] = config_fingerprint;
  o["config_paths"] = strings(config_paths);
  o["key_present"] = key_present;
  o["env_conflicts"] = env_conflicts;
  return o;
}

Json views_json(const std::vector<ProviderView>& views) {
  Json a = Json::array();
  for (const auto& v : views) a.push_back(v.to_json());
  return a;
}

Json ProviderSwitchResult::to_json() const {
  Json o = Json::object();
  o["agent"] = agent;
  o["name"] = name;
  o["backup_id"] = backup_id;
  o["warnings"] = strings(warnings);
  return o;
}

Result<SaveProvider> SaveProvider::from_json(const json::Node& node) {
  // The positional form must have exactly one element for each field read below, which makes 8. A
  // field added there needs a new number here as well.
  if (node->is_array() && node->size() != 8) {
    return json::invalid_value(node.value(), "struct SaveProvider with 8 elements");
  }
  json::RecordReader r(node, "struct SaveProvider");
  SaveProvider v;
  r.optional("api_format", v.api_format);
  r.optional("id", v.id);
  r.optional("expected_revision", v.expected_revision);
  r.required("agent", v.agent);
  r.required("name", v.name);
  r.required("base_url", v.base_url);
  r.required("model", v.model);
  r.optional("api_key", v.api_key);
  return r.finish(std::move(v));
}

Result<SwitchProvider> SwitchProvider::from_json(const json::Node& node) {
  if (node->is_array() && node->size() != 3) {
    return json::invalid_value(node.value(), "struct SwitchProvider with 3 elements");
  }
  json::RecordReader r(node, "struct SwitchProvider");
  SwitchProvider v;
  r.required("id", v.id);
  r.required("expected_revision", v.expected_revision);
  r.required("expected_config", v.expected_config);
  return r.finish(std::move(v));
}

// ---- clients and bindings ---------------------------------------------------

bool known_client(std::string_view client) {
  return is_direct(client) || community_clients::supports(client) ||
         std::find(std::begin(kOtherClients), std::end(kOtherClients), client) !=
             std::end(kOtherClients);
}

Result<std::string> api_format(std::string_view client,
                               const std::optional<std::string>& requested) {
  // The first format of each list is the default, so the order inside a list matters. For codex,
  // no request gives openai_responses, openai_chat is accepted, and anthropic is refused. The
  // transparent comparator lets find take a string_view without building a string.
  static const std::map<std::string, std::vector<std::string>, std::less<>> formats = {
      {"codex", {"openai_responses", "openai_chat"}},
      {"claude", {"anthropic"}},
      {"claude_desktop", {"anthropic"}},
      {"gemini", {"gemini_native", "openai_chat"}},
      {"opencode", {"openai_chat", "openai_responses", "anthropic"}},
      {"workbuddy", {"openai_chat"}},
      {"antigravity", {"gemini_native", "anthropic", "openai_chat"}},
  };
  if (community_clients::supports(client)) return clients::api_format(client, requested);
  auto it = formats.find(client);
  if (it == formats.end()) return refusal("不支持的服务商客户端。");
  if (!requested) return it->second.front();
  if (std::find(it->second.begin(), it->second.end(), *requested) == it->second.end()) {
    return refusal("API 协议与客户端不兼容，请重新选择。");
  }
  return *requested;
}

// The agents map of the settings knows claude as claude_code, while providers carry the plain
// client name. Look up agents through this function, or the binding of claude is not found.
std::string profile_for(std::string_view client) {
  return client == "claude" ? "claude_code" : std::string(client);
}

// A binding counts only while the agent is connected, and only if it came from a local provider
// with this id. The revision is left out on purpose of the match: a provider edited after its
// switch is still bound, and view reports the difference as pending.
std::optional<AppliedBinding> profile_binding(const Settings& s, const LocalProvider& p) {
  auto it = s.agents.find(profile_for(p.agent));
  if (it == s.agents.end() || !it->second.connected || !it->second.applied_binding) {
    return std::nullopt;
  }
  const auto& b = *it->second.applied_binding;
  if (b.credential_ref.source != kLocalSource || b.credential_ref.local_handle != p.id) {
    return std::nullopt;
  }
  return b;
}

std::optional<std::string> gateway_owner(const Settings& s, std::string_view provider_id) {
  for (const auto& [id, gw] : s.provider_gateways) {
    for (const auto& [client, member] : gw.profiles) {
      if (member == provider_id) return id;
    }
  }
  return std::nullopt;
}

// Members listed under a client in direct mode do not count, so a leftover member list there does
// not stop a provider from being deleted.
bool route_member(const Settings& s, std::string_view provider_id) {
  for (const auto& [client, mode] : s.connection_modes) {
    if (mode.mode == "direct") continue;
    if (std::find(mode.members.begin(), mode.members.end(), provider_id) != mode.members.end()) {
      return true;
    }
  }
  return false;
}

Result<bool> in_use(const kovra_core::vault::Vault& vault, const Settings& s,
                    const LocalProvider& provider) {
  // The recorded binding is the cheapest test and settles the matter when it matches. Otherwise
  // the modules that keep their own record of a client's providers are asked. Their errors are
  // passed on rather than read as unused, because callers delete the provider on a false result.
  if (profile_binding(s, provider)) return true;
  if (community_clients::supports(provider.agent)) {
    return community::uses(vault, provider.agent, provider.id);
  }
  if (clients::supports(provider.agent)) {
    auto library = clients::Library::native();
    if (!library.ok()) return library.error();
    return library->uses(provider.id);
  }
  return false;
}

// ---- validation -------------------------------------------------------------

Result<std::string> validate(const SaveProvider& request) {
  if (!known_client(request.agent)) return refusal("此工具尚不支持配置");
  if (auto f = api_format(request.agent, request.api_format); !f.ok()) return f.error();
  if (!field_ok(request.name, 120) || !field_ok(request.model, 200)) {
    return refusal("请输入有效的服务商名称与模型。");
  }
  // The address is parsed after trimming, and the checks below work on the parsed parts, so the
  // text as typed is not searched for a scheme or a user name.
  auto url = kovra_core::url::Url::parse(trim(request.base_url));
  if (!url.ok()) return refusal("请输入完整的 HTTP 或 HTTPS API 地址。");
  const auto scheme = url->scheme();
  if ((scheme != "http" && scheme != "https") || !url->has_host() || url->hostname().empty() ||
      url->has_credentials() || url->query().has_value() || url->fragment().has_value()) {
    return refusal("API 地址不能包含用户名、密码、查询参数或片段。");
  }
  // The key travels to this address: in the clear only to this machine.
  if (scheme == "http" && !kovra_core::url::is_loopback(*url)) {
    return refusal("非本机的 API 地址必须使用 HTTPS。");
  }
  // What gets saved is the parser's spelling without slashes at the end, not the typed text: a
  // path entered as /v1/ is kept as /v1. The switch later compares client files with this form.
  return std::string(kovra_core::text::trim_trailing_slashes(url->href()));
}

// ---- files of a direct client -------------------------------------------------

Result<std::string> current_files(std::string_view client) {
  if (is_desktop(client)) return desktop_fingerprint(client);
  if (!is_direct(client)) return refusal("此工具尚不支持配置");
  // Hashes the list of per-file hashes, with null for a file that does not exist. Creating or
  // deleting a file therefore changes the result just as an edit does, and so does swapping the
  // contents of two files, since each hash keeps its place in the list.
  Json hashes = Json::array();
  for (const auto& path : target_paths(client)) {
    auto h = configuration::fingerprint(path);
    if (!h.ok()) return h.error();
    hashes.push_back(*h ? Json(**h) : Json(nullptr));
  }
  // The compact text is what gets hashed, so the same list gives the same fingerprint on each
  // call.
  auto text = json::to_compact(hashes);
  if (!text.ok()) return text.error();
  return kovra_core::digest::sha256_hex(*text);
}

bool model_matches(std::string_view client, std::string_view model) {
  // Looks only at the first target file. A file that is missing, unreadable or malformed gives
  // false instead of an error, which view turns into the status changed. The client must be a
  // direct one, as anything but codex is read as the JSON settings of claude.
  auto paths = target_paths(client);
  auto read = checked_read(paths.front());
  if (!read.ok() || !read->has_value()) return false;
  const std::string& text = **read;
  if (client == "codex") {
    if (!kovra_core::encoding::is_valid_utf8(text)) return false;
    auto doc = kovra_core::toml::Document::parse(text);
    if (!doc.ok()) return false;
    const auto& root = doc->root();
    auto string_is = [&](const kovra_core::toml::Value* v) {
      return v != nullptr && v->as_string() != nullptr && *v->as_string() == model;
    };
    // A selected profile with a model of its own wins over the model at the root. With model "a"
    // at the root, profile "work" selected and model "b" in its table, only "b" matches. If that
    // table is missing or has no model, the root value decides.
    const auto* profile = root.get_value("profile");
    if (profile != nullptr && profile->as_string() != nullptr) {
      const auto* profiles = root.get_table("profiles");
      const auto* table = profiles ? profiles->get_table(*profile->as_string()) : nullptr;
      if (table != nullptr && table->contains("model")) return string_is(table->get_value("model"));
    }
    return string_is(root.get_value("model"));
  }
  auto doc = json::parse(text);
  if (!doc.ok() || !doc->value().is_object()) return false;
  const Json& v = doc->value();
  auto env = v.find("env");
  if (env == v.end() || !env->is_object()) return false;
  auto m = env->find("ANTHROPIC_MODEL");
  return m != env->end() && m->is_string() && m->get<std::string>() == model;
}

Result<std::string> extra_binding_fingerprint(std::string_view client,
                                              const AppliedBinding& /*binding*/) {
  return current_files(client);
}

// The fingerprint has to come from the module that will compare it at the switch:
// community::apply, the library's apply, or the check against current_files. A value from another
// source would make each switch look stale.
Result<std::string> client_fingerprint(const kovra_core::vault::Vault& vault,
                                       std::string_view client) {
  if (community_clients::supports(client)) return community::fingerprint(vault, client);
  if (clients::supports(client)) {
    auto library = clients::Library::native();
    if (!library.ok()) return library.error();
    return library->fingerprint(client);
  }
  return current_files(client);
}

Result<ClientViewContext> client_view_context(const kovra_core::vault::Vault& vault,
                                              std::string_view client) {
  ClientViewContext c;
  // Kept as a result, errors included, because view decides by the kind of client whether a
  // failure ends the listing or is only shown as a note.
  c.config_fingerprint = client_fingerprint(vault, client);
  if (is_direct(client)) {
    for (const auto& p : target_paths(client)) c.config_paths.push_back(p.string());
  } else if (is_desktop(client)) {
    c.config_paths = desktop_paths(client);
  } else if (community_clients::supports(client)) {
    // Paths that cannot be found here leave the list empty, while the library branch below returns
    // its error.
    if (auto paths = community::target(client); paths.ok()) c.config_paths = *paths;
  } else if (clients::supports(client)) {
    auto library = clients::Library::native();
    if (!library.ok()) return library.error();
    auto paths = library->targets(client);
    if (!paths.ok()) return paths.error();
    for (const auto& p : *paths) c.config_paths.push_back(p.string());
  }
  for (const auto& found : env_conflicts::check(client)) {
    c.env_conflicts.push_back(env_conflicts::to_json(found));
  }
  return c;
}

// ---- views ----------------------------------------------------------------------

std::vector<std::string> cleanup_warnings(const Settings& s) {
  if (s.pending_local_credential_cleanup.empty()) return {};
  return {std::string(kCleanupWarning)};
}

// Reports saved when nothing is bound for a direct or desktop client, and otherwise active,
// pending or changed; the other clients bring a status from their own module. The context holds
// what is the same for each provider of a client, so it has to be built for this provider's agent.
Result<ProviderView> view(state::App& app, const LocalProvider& provider,
                          const ClientViewContext& context) {
  std::optional<AppliedBinding> binding;
  {
    // The guard is held just long enough to copy the binding, so no reader or writer of the
    // settings waits for the file and vault work below.
    auto s = app.settings.read();
    binding = profile_binding(*s, provider);
  }
  std::string status = "saved";
  std::vector<std::string> notes;
  // The outer optional tells whether the client is a desktop app at all, and the result inside
  // tells whether its files could be read. That is why the value is reached with two stars.
  std::optional<Result<std::string>> desktop;
  if (community_clients::supports(provider.agent)) {
    // A client that cannot be examined now (a routing variable set, the
    // keychain missing) is shown as changed with the reason, rather than
    // failing the whole list.
    auto s = community::status(*app.vault, provider);
    if (s.ok()) {
      status = *s;
    } else {
      status = "changed";
      notes.push_back(s.error().message());
    }
  } else if (clients::supports(provider.agent)) {
    auto library = clients::Library::native();
    if (!library.ok()) return library.error();
    auto s = library->status(provider);
    if (!s.ok()) return s.error();
    status = *s;
  } else if (is_desktop(provider.agent)) {
    // A desktop app whose files cannot be read now is shown with the reason,
    // without a fingerprint to switch against.
    desktop = binding ? extra_binding_fingerprint(provider.agent, *binding)
                      : context.config_fingerprint;
    if (binding) {
      if (desktop->ok() && **desktop == binding->configuration_fingerprint) {
        // For a local binding, subject holds the provider revision that was current at the switch.
        // Bind revision r1, then edit the provider to r2: the files still match, so the status is
        // pending until the next switch. Files changed by hand give changed instead.
        status = binding->credential_ref.subject == provider.revision ? "active" : "pending";
      } else {
        status = "changed";
      }
    }
  } else if (binding) {
    // The stored fingerprint and the model in the file must both agree with the binding. A
    // fingerprint that cannot be taken counts as changed here instead of failing the view.
    auto fp = connection_state::fingerprint(provider.agent);
    if (fp.ok() && *fp == binding->configuration_fingerprint &&
        model_matches(provider.agent, binding->model)) {
      status = binding->credential_ref.subject == provider.revision ? "active" : "pending";
    } else {
      status = "changed";
    }
  }
  // With the app's files unreadable the vault is not asked, so key_present stays false even if a
  // key is stored.
  const bool desktop_failed = desktop && !desktop->ok();
  bool key_present = false;
  if (!desktop_failed) {
    auto key = app.vault->get(provider.vault_handle);
    if (!key.ok()) return key.error();
    key_present = key->has_value();
  }
  ProviderView v;
  {
    auto s = app.settings.read();
    v.gateway_id = gateway_owner(*s, provider.id);
    v.warnings = cleanup_warnings(*s);
  }
  if (desktop) {
    if (desktop->ok()) {
      v.config_fingerprint = **desktop;
    } else {
      // The reason takes the place of the cleanup warnings instead of joining them.
      v.warnings = {desktop->error().message()};
    }
  } else if (context.config_fingerprint.ok()) {
    v.config_fingerprint = *context.config_fingerprint;
  } else if (community_clients::supports(provider.agent)) {
    // The switch and the restore check the fingerprint again and refuse
    // with the same reason.
    if (notes.empty()) notes.push_back(context.config_fingerprint.error().message());
  } else {
    // The remaining clients have no fallback. The error ends this view, and with it the whole list
    // in list_for_client.
    return context.config_fingerprint.error();
  }
  v.warnings.insert(v.warnings.end(), notes.begin(), notes.end());
  v.config_paths = context.config_paths;
  v.env_conflicts = context.env_conflicts;
  v.profile = PublicProvider::from(provider);
  v.status = std::move(status);
  v.key_present = key_present;
  return v;
}

Result<std::vector<ProviderView>> list_for_client(state::App& app,
                                                  const std::optional<std::string>& client) {
  // The lock covers the whole pass, so no switch or save that takes it can change the providers
  // halfway through the list.
  auto held = app.config_lock.lock();
  // Cleanup goes first so that the warnings in the views describe what is still left over after
  // it.
  cleanup_pending(app);
  // The providers are copied out so that the read guard is gone before view takes guards of its
  // own.
  std::vector<LocalProvider> providers;
  {
    auto s = app.settings.read();
    for (const auto& [id, p] : s->local_providers) {
      if (!client || p.agent == *client) providers.push_back(p);
    }
  }
  // One context per client is shared by its providers: with five codex providers the fingerprint
  // for the list is taken once, and the five views carry the same value.
  std::map<std::string, ClientViewContext> contexts;
  std::vector<ProviderView> out;
  for (const auto& p : providers) {
    auto it = contexts.find(p.agent);
    if (it == contexts.end()) {
      auto c = client_view_context(*app.vault, p.agent);
      if (!c.ok()) return c.error();
      it = contexts.emplace(p.agent, std::move(c).value()).first;
    }
    auto v = view(app, p, it->second);
    if (!v.ok()) return v.error();
    out.push_back(std::move(v).value());
  }
  return out;
}

// ---- cleanup and saving ---------------------------------------------------------

namespace {

// Only names that start with one of these are deleted from the vault. Any other queued name stays
// in the list and keeps the cleanup warning showing, so a new kind of key entry needs its prefix
// here before it is queued.
constexpr std::string_view kDeletablePrefixes[] = {
    "local-provider-key-", "tool-credential-local-", "tool-credential-mode-", "tool-credential-claude_desktop-",
    "tool-credential-antigravity-", "tool-credential-workbuddy-", "tool-credential-gemini-",
    // Keys a resource restore stored for the providers it added.
    "resource-backup-"};

// A key is still needed if a provider names it or if an agent's applied binding does, whether or
// not that agent is connected.
bool entry_in_use(const Settings& s, std::string_view name) {
  for (const auto& [id, p] : s.local_providers) {
    if (p.vault_handle == name) return true;
  }
  for (const auto& [profile, a] : s.agents) {
    if (a.applied_binding && a.applied_binding->vault_handle == name) return true;
  }
  return false;
}

}  // namespace

// Tries to delete the queued vault entries and keeps those it cannot delete for the next call. It
// works on a copy of the live settings, so callers publish their own changes first; otherwise an
// entry they have just released still looks used.
std::vector<std::string> cleanup_pending(state::App& app) {
  Settings work = settings_copy(app);
  if (!work.pending_local_credential_cleanup.empty()) {
    std::vector<std::string> stay;
    for (const auto& name : work.pending_local_credential_cleanup) {
      bool deletable = std::any_of(std::begin(kDeletablePrefixes), std::end(kDeletablePrefixes),
                                   [&](std::string_view p) { return name.starts_with(p); });
      // The order of the tests matters: removal comes last, so it is not attempted for a name that
      // is in use or has no known prefix. If it fails, the name stays queued.
      if (entry_in_use(work, name) || !deletable || !app.vault->remove(name).ok()) {
        stay.push_back(name);
      }
    }
    if (stay != work.pending_local_credential_cleanup) {
      work.pending_local_credential_cleanup = std::move(stay);
      // If the save fails, the live list keeps its old names and the next call goes through them
      // again.
      if (work.save().ok()) {
        auto s = app.settings.write();
        *s = std::move(work);
      }
    }
  }
  auto s = app.settings.read();
  return cleanup_warnings(*s);
}

// Deletes in two stages, first the settings and then the key, and undoes the first if the second
// fails. The live settings change only at the very end, so an early return leaves them as they
// were.
Result<void> delete_provider(state::App& app, std::string_view id,
                             std::string_view expected_revision, const SwitchHook& hook) {
  auto step = [&](std::string_view name) { return at_step(hook, name); };
  auto held = app.config_lock.lock();
  Settings work = settings_copy(app);
  if (gateway_owner(work, id)) {
    return refusal("此服务商属于统一网关，请删除整个网关或在网关中移除此客户端。");
  }
  auto it = work.local_providers.find(std::string(id));
  if (it == work.local_providers.end()) return refusal("服务商已删除，请刷新。");
  if (it->second.revision != expected_revision) return refusal("服务商已变化，请刷新。");
  // A route that still lists this provider would point at nothing after the deletion, so the
  // member has to be taken out first.
  if (route_member(work, id)) return refusal("服务商仍属于路由或聚合，请先移除成员。");
  // A copy is needed because the erase below invalidates the iterator, while the vault handle is
  // still used afterwards.
  const LocalProvider provider = it->second;
  auto used = in_use(*app.vault, work, provider);
  if (!used.ok()) return used.error();
  if (*used) return refusal("此服务商仍被客户端使用，请先切换到其他服务商或断开连接。");
  work.local_providers.erase(it);
  Result<void> saved = step("settings");
  if (saved.ok()) saved = work.save();
  if (!saved.ok()) return saved.error();
  // The live settings have not been touched yet, so this copy still contains the provider and can
  // serve as the way back.
  Settings before = settings_copy(app);
  Result<void> removed = step("key");
  if (removed.ok()) removed = app.vault->remove(provider.vault_handle);
  if (!removed.ok()) {
    // Put the provider back on disk; when that fails too, disk and memory
    // disagree, and both failures are reported.
    Result<void> back = step("restore");
    if (back.ok()) back = before.save();
    // When the settings cannot be put back, that error leads and the key's error travels with it
    // as delete_error. When they can, the key's error alone is returned and the provider remains
    // listed.
    if (!back.ok()) {
      return back.error().with("delete_error", removed.error().message());
    }
    return removed.error();
  }
  auto s = app.settings.write();
  *s = std::move(work);
  return {};
}

// Takes no lock of its own; the caller must hold the configuration lock. Each save, edits
// included, puts the key under a new vault entry and leaves the old one alone until the new
// settings are saved. A failure before that point therefore leaves the old provider with a key
// that still works.
Result<ProviderView> save_bound_locked(state::App& app, const SaveProvider& request,
                                       const std::optional<PlatformBinding>& platform,
                                       const SwitchHook& hook) {
  auto step = [&](std::string_view name) { return at_step(hook, name); };
  auto base_url = validate(request);
  if (!base_url.ok()) return base_url.error();
  Settings work = settings_copy(app);
  std::optional<LocalProvider> old;
  if (request.id) {
    if (gateway_owner(work, *request.id)) {
      return refusal("此服务商属于统一网关，请在统一网关入口编辑。");
    }
    auto it = work.local_providers.find(*request.id);
    if (it == work.local_providers.end()) return refusal("服务商已删除，请刷新。");
    // An edit without an expected revision is refused as well, because an empty optional does not
    // equal any string. The client of a provider cannot be changed by an edit.
    if (request.expected_revision != it->second.revision || it->second.agent != request.agent) {
      return refusal("服务商已变化，请刷新后编辑。");
    }
    old = it->second;
  }
  std::string key;
  // A key that is absent or only blanks means keep the present one, which works for an edit only.
  // The stored key is then read back and saved again under the new entry.
  if (request.api_key && !trim(*request.api_key).empty()) {
    key = trim(*request.api_key);
    // The limit of 8192 bytes applies to the trimmed key, unlike the limits in field_ok.
    if (key.size() > 8192 || kovra_core::text::has_control(key)) return refusal("密钥格式无效。");
  } else if (old) {
    auto stored = app.vault->get(old->vault_handle);
    if (!stored.ok()) return stored.error();
    if (!stored->has_value()) return refusal("本地密钥已丢失，请重新输入。");
    key = std::string((*stored)->view());
  } else {
    return refusal("请输入 API 密钥。");
  }
  // One id serves as the revision, as the end of the key entry's name and, for a new provider, as
  // part of its id. Created with x7, a provider is provider-x7 at revision x7; edited later with
  // y2, it is still provider-x7 but at revision y2.
  const std::string op = operation_id();
  auto format = api_format(request.agent, request.api_format);
  if (!format.ok()) return format.error();
  LocalProvider p;
  p.platform = platform;
  p.api_format = *format;
  p.id = old ? old->id : "provider-" + op;
  p.revision = op;
  p.agent = request.agent;
  p.name = trim(request.name);
  p.base_url = *base_url;
  p.model = trim(request.model);
  p.masked_key = std::string(kMaskedKey);
  p.vault_handle = std::string(kKeyEntryPrefix) + op;
  // The clients that keep several providers are examined under their own
  // locks when they are switched; the others must be readable now.
  if (!community_clients::supports(p.agent) && !clients::supports(p.agent)) {
    if (auto fp = current_files(p.agent); !fp.ok()) return fp.error();
  }

  if (auto r = step("key"); !r.ok()) return r.error();
  // Known to the way back before any client's file holds it.
  if (auto r = written_keys::remember(*app.vault, key); !r.ok()) return r.error();
  // The key is stored before the settings that name it, so saved settings do not point at an entry
  // that was never written.
  if (auto r = app.vault->set(p.vault_handle, key); !r.ok()) return r.error();
  work.local_providers[p.id] = p;
  // Queued in the same save that drops the old handle, so the old key is still found for cleanup
  // if the program stops right afterwards.
  if (old) work.pending_local_credential_cleanup.push_back(old->vault_handle);
  Result<void> saved = step("settings");
  if (saved.ok()) saved = work.save();
  // The settings were not saved, so the new key entry has no owner and is taken out again. A
  // failure to remove it is ignored, and the save's error is the one returned.
  if (!saved.ok()) {
    (void)app.vault->remove(p.vault_handle);
    return saved.error();
  }
  {
    auto s = app.settings.write();
    *s = work;
  }
  cleanup_pending(app);
  // The provider is already stored at this point. An error from building the view is returned to
  // the caller but undoes nothing.
  auto context = client_view_context(*app.vault, p.agent);
  if (!context.ok()) return context.error();
  return view(app, p, *context);
}

// ---- switching ------------------------------------------------------------------

namespace {

struct Planned {
  fs::path path;
  std::string content;
};

// Reads the files back and compares them with the plan made before writing. JSON is compared by
// value, so spacing and the order of object keys do not matter; any other file must match byte for
// byte. A mismatch makes the switch roll back.
Result<void> verify_written(const std::vector<Planned>& planned) {
  for (const auto& f : planned) {
    auto read = checked_read(f.path);
    if (!read.ok()) return read.error();
    if (!read->has_value()) return refusal("配置写入后缺失。");
    bool same = false;
    if (f.path.extension() == ".json") {
      auto a = json::parse(**read);
      auto b = json::parse(f.content);
      if (!a.ok() || !b.ok()) {
        return KovraError::make(ErrorCode::Internal, "写入的配置不是有效 JSON。");
      }
      same = a->value() == b->value();
    } else {
      same = **read == f.content;
    }
    if (!same) return refusal("配置写入验证失败。");
  }
  return {};
}

// Works out the contents the files will have and writes nothing. The planned texts are then
// checked as the client's connection: if settings already in the files would override the
// provider's address or key, the switch is refused while the files are still untouched.
Result<std::vector<Planned>> plan_direct(std::string_view client,
                                         const kovra_agents::ConnectSpec& spec,
                                         const LocalProvider& provider, std::string_view key) {
  auto paths = target_paths(client);
  std::vector<Planned> planned;
  if (client == "codex") {
    auto config = checked_read(paths[0]);
    if (!config.ok()) return config.error();
    // Only an existing file is checked; a missing one goes to the planner as empty.
    if (*config && !kovra_core::encoding::is_valid_utf8(**config)) {
      return refusal("客户端配置不是有效 UTF-8。");
    }
    auto plan = kovra_agents::codex::plan_provider(*config, spec, provider.base_url);
    if (!plan.ok()) return refusal("Codex 配置无法安全合并，请检查配置格式和认证覆盖项。");
    auto auth = checked_read(paths[1]);
    if (!auth.ok()) return auth.error();
    auto auth_text = auth_plan(*auth);
    if (!auth_text.ok()) return auth_text.error();
    // The configuration must come first and the authentication second, as the check below takes
    // them by position.
    planned.push_back({paths[0], plan->after});
    planned.push_back({paths[1], *auth_text});
    if (!kovra_agents::codex_connection::matches_api_binding(
            planned[0].content, planned[1].content, kCodexProviderId, provider.base_url, key)) {
      return refusal("客户端存在其他认证或服务商覆盖项，请先检查配置，再切换。");
    }
    return planned;
  }
  auto files = planned_files(client, spec);
  if (!files.ok()) return refusal("Claude 配置无法安全合并，请检查配置格式。");
  for (auto& f : *files) planned.push_back({f.path, f.content});
  // The second claude file is optional. The view points into planned, so the vector must not grow
  // between here and the check.
  std::optional<std::string_view> second;
  if (planned.size() > 1) second = planned[1].content;
  if (planned.empty() || !kovra_agents::claude_connection::connection_matches_binding(
                             planned[0].content, second, provider.base_url, key)) {
    return refusal("客户端存在其他认证或服务商覆盖项，请先检查配置，再切换。");
  }
  return planned;
}

// A desktop app is configured with the provider's platform key on the line
// it was saved against; the configuration resolves the key itself and
// compares the app's files with `expected_config` before it writes.
// The caller holds the configuration lock.
Result<ProviderSwitchResult> switch_desktop(state::App& app, const LocalProvider& provider,
                                            const std::string& expected_config) {
  if (!provider.platform) return refusal("请选择平台个人密钥。");
  const PlatformBinding& bound = *provider.platform;
  std::string line = bound.line_id;
  // A saved line id is used as it is. Without one, the line is found by its address, with slashes
  // at the end ignored on both sides, and the provider's own address stands in when no line
  // address was saved.
  if (line.empty()) {
    // Made into a string at once, because value_or returns a temporary that is gone after this
    // statement.
    const std::string wanted(
        kovra_core::text::trim_trailing_slashes(bound.line_base_url.value_or(provider.base_url)));
    // The guard on the site data ends with this block, so it is not held during the configuration
    // below.
    auto site = app.site.read();
    auto it = std::find_if(site->lines.begin(), site->lines.end(), [&](const auto& l) {
      return kovra_core::text::trim_trailing_slashes(l.base_url) == wanted;
    });
    if (it == site->lines.end()) return refusal("默认线路已变化，请编辑服务商并选择线路。");
    line = it->id;
  }
  additional_clients::ConfigureRequest configure;
  configure.tool = provider.agent;
  // The request names the platform key by its reference and does not carry the key text.
  configure.credential_ref =
      CredentialRef{"user", bound.issuer, bound.subject, bound.key_id, std::nullopt};
  configure.model = provider.model;
  configure.relay_line_id = line;
  auto done = configure_additional_client_locked(
      app, additional_clients::installed_services(), configure, expected_config,
      additional_clients::LocalProviderIdentity{provider.id, provider.revision});
  if (!done.ok()) return done.error();
  ProviderSwitchResult out;
  out.agent = provider.agent;
  out.name = provider.name;
  out.backup_id = provider.agent;
  out.warnings = {done->message};
  return out;
}

}  // namespace

// Runs from checks to writes in a fixed order: revision, fingerprint, connection mode, platform
// record, stored key, and then the hand-over to the client's module. Only codex and claude go on
// to the part below, which plans, captures a recovery point, writes, verifies and records the
// binding. The configuration lock is held throughout.
Result<ProviderSwitchResult> switch_provider(state::App& app, const SwitchProvider& request,
                                             const SwitchHook& hook,
                                             const AccountContext* account) {
  auto held = app.config_lock.lock();
  Settings snapshot = settings_copy(app);
  auto it = snapshot.local_providers.find(request.id);
  if (it == snapshot.local_providers.end()) return refusal("服务商已删除，请刷新。");
  const LocalProvider provider = it->second;
  const std::string client = provider.agent;
  constexpr const char* kStale = "服务商或客户端配置已变化，请刷新后重新切换。";
  if (provider.revision != request.expected_revision) return refusal(kStale);
  // The clients that keep several providers compare the fingerprint under
  // their own locks, right before they write.
  if (is_direct(client) || is_desktop(client)) {
    // For a direct client this early check turns away stale requests before any costly work, and
    // it is repeated after the recovery point is taken.
    auto fp = current_files(client);
    if (!fp.ok()) return fp.error();
    if (*fp != request.expected_config) return refusal(kStale);
  }
  // Any entry for the client stops the switch, one in direct mode included, which is stricter than
  // route_member.
  if (snapshot.connection_modes.count(client) != 0) {
    return refusal("请使用接入配置的模式切换，避免遗留模型目录。");
  }
  if (provider.platform) {
    // Declared outside the inner block because account may point to it until validate_saved
    // returns.
    std::optional<AccountContext> own;
    if (account == nullptr) {
      own = account_context(app, [&app] { return app.access_token(); });
      account = &*own;
    }
    if (auto r = platform::validate_saved(app, *account, provider); !r.ok()) return r.error();
  }
  auto stored = app.vault->get(provider.vault_handle);
  if (!stored.ok()) return stored.error();
  if (!stored->has_value()) return refusal("本地密钥已丢失，请编辑服务商重新输入。");
  const std::string key((*stored)->view());
  // The stored key must exist for a desktop app too, although it is not passed on. This branch
  // comes first among the hand-overs.
  if (is_desktop(client)) return switch_desktop(app, provider, request.expected_config);
  if (community_clients::supports(client)) {
    return community::apply(*app.vault, provider, key, request.expected_config);
  }
  if (clients::supports(client)) {
    auto library = clients::Library::native();
    if (!library.ok()) return library.error();
    return library->apply(provider, key, request.expected_config);
  }
  if (!is_direct(client)) return refusal("此工具尚不支持配置");

  kovra_agents::ConnectSpec spec;
  spec.provider_id = std::string(kCodexProviderId);
  spec.provider_name = provider.name;
  spec.relay_base_url = provider.base_url;
  spec.key = kovra_core::SecretString(std::string_view(key));
  spec.model = provider.model;
  // Planned before the recovery point is captured, so a refused merge leaves no recovery point
  // behind.
  auto planned = plan_direct(client, spec, provider, key);
  if (!planned.ok()) return planned.error();

  const std::string op = operation_id();
  auto recovery = ConfigurationRecovery::capture(op, client, /*in_memory=*/false);
  if (!recovery.ok()) return recovery.error();
  // The files may have changed between the first check and the capture. Comparing again makes sure
  // that the captured state is the one the user saw; otherwise a rollback would bring back
  // something else.
  auto again = current_files(client);
  if (!again.ok()) return again.error();
  if (*again != request.expected_config) return refusal("客户端配置已变化，请刷新。");

  const std::string profile = profile_for(client);
  std::optional<AppliedBinding> previous;
  if (auto a = snapshot.agents.find(profile); a != snapshot.agents.end()) {
    previous = a->second.applied_binding;
  }
  // Tells whether the binding being replaced also came from a local provider. Only then are the
  // manifest's earlier values carried over and the old key entry queued.
  const bool previous_local = previous && previous->credential_ref.source == kLocalSource;
  auto loaded = kovra_agents::manifest::Manifest::load();
  if (!loaded.ok()) return loaded.error();
  const std::string handle = std::string(kBindingEntryPrefix) + op;
  // A crash from here until the switch is settled is rolled back at the next
  // start from the recovery point.
  if (auto marked = recovery->begin(handle); !marked.ok()) {
    // Nothing has been written to the client yet, so there is nothing to restore and the recovery
    // point can simply be ended.
    recovery->end();
    return marked.error();
  }

  // Does all the writing and returns at the first error; the code after it then rolls everything
  // back. The live settings are replaced as its last act, so a failure inside leaves them
  // unchanged.
  auto write = [&]() -> Result<void> {
    auto step = [&](std::string_view name) { return at_step(hook, name); };
    // The changes go into a copy so that the manifest as loaded still has the earlier prior values
    // further down.
    kovra_agents::manifest::Manifest copy = *loaded;
    if (client == "codex") {
      if (auto r = step("config"); !r.ok()) return r;
      if (auto r = kovra_agents::codex::apply_provider(spec, copy, provider.base_url); !r.ok()) {
        return r.error();
      }
      if (auto r = step("auth"); !r.ok()) return r;
      if (auto r = kovra_agents::codex::apply_auth(key, copy); !r.ok()) return r;
    } else {
      if (auto r = step("config"); !r.ok()) return r;
      if (auto r = kovra_agents::claude::apply(spec, copy); !r.ok()) return r;
    }
    if (auto r = step("manifest"); !r.ok()) return r;
    // When one local provider follows another, the values in the files belong to the first of
    // them, not to the user. After a switch from A to B, the prior values recorded for A are
    // therefore put back into the manifest, so that they still describe the state before A.
    if (previous_local) {
      const char* ids[2][2] = {{"codex_config", "codex_auth"},
                               {"claude_settings", "claude_config"}};
      for (const char* id : ids[client == "codex" ? 0 : 1]) {
        auto before = loaded->files.find(id);
        auto after = copy.files.find(id);
        if (before != loaded->files.end() && after != copy.files.end()) {
          after->second.prior_values = before->second.prior_values;
        }
      }
      // The carried-over values exist only in this copy until it is saved.
      if (auto r = copy.save(); !r.ok()) return r;
    }
    if (auto r = step("verify"); !r.ok()) return r;
    if (auto r = verify_written(*planned); !r.ok()) return r;
    if (auto r = step("key"); !r.ok()) return r;
    // The binding gets a key entry of its own, apart from the provider's. Editing the provider
    // later releases only the provider's entry, and the one named by the binding stays.
    if (auto r = app.vault->set(handle, key); !r.ok()) return r;
    Settings work = settings_copy(app);
    AgentState& state = work.agents[profile];
    state.connected = true;
    state.unmanaged_after_migration = false;
    state.model = provider.model;
    // Taken after the files are written, as this is the value view compares with to tell whether
    // they have changed since.
    auto written = connection_state::fingerprint(client);
    if (!written.ok()) return written.error();
    AppliedBinding b;
    // The fields are filled by position and reused for a local provider: the address as issuer,
    // the revision as subject, no key id, and the provider id as local handle. profile_binding
    // matches the last, and view compares the subject.
    b.credential_ref = CredentialRef{std::string(kLocalSource), provider.base_url,
                                     provider.revision, std::nullopt, provider.id};
    b.vault_handle = handle;
    if (client == "codex") b.codex_provider_id = std::string(kCodexProviderId);
    b.model = provider.model;
    b.relay_base_url = provider.base_url;
    b.applied_at = kovra_core::rfc3339::format_utc(kovra_core::rfc3339::now());
    b.verification = "configured";
    b.configuration_fingerprint = *written;
    state.applied_binding = std::move(b);
    // The new binding has replaced the old one in this copy, so nothing in agents names the old
    // entry any more and cleanup can delete it.
    if (previous_local) work.pending_local_credential_cleanup.push_back(previous->vault_handle);
    if (auto r = step("settings"); !r.ok()) return r;
    if (auto r = work.save(); !r.ok()) return r;
    auto s = app.settings.write();
    *s = std::move(work);
    return {};
  };

  if (auto r = write(); !r.ok()) {
    // The key is passed along so that the error text is sanitized against it before it is
    // returned.
    KovraError error = sanitize_error(r.error(), key);
    Result<void> restored = recovery->restore();
    // The first error stays the main one, and a failed rollback is added to it as restore_error.
    if (!restored.ok()) {
      error = std::move(error).with("restore_error", restored.error().message());
    }
    {
      auto s = app.settings.write();
      *s = snapshot;
    }
    (void)app.vault->remove(handle);
    // A rollback that failed keeps its mark: the next start tries again.
    if (restored.ok()) {
      recovery->end();
    } else {
      recovery->hold();
    }
    return error;
  }
  // Ended only after the settings are saved and live; from here on, a restart no longer rolls the
  // switch back.
  recovery->end();
  // Each recovery point holds a copy of a key: the newest ten stay.
  prune_recovery_points(client, 10, op);
  ProviderSwitchResult out;
  out.agent = client;
  out.name = provider.name;
  out.backup_id = recovery->backup_id().value_or("");
  // Runs after the new binding is live, so the key entry of the replaced local binding can go now.
  // Whatever cannot be deleted comes back as a warning and does not fail the switch.
  out.warnings = cleanup_pending(app);
  return out;
}

// ---- restoring ------------------------------------------------------------------

Result<void> restore_local_client(state::App& app, const SwitchProvider& request) {
  auto held = app.config_lock.lock();
  std::optional<LocalProvider> provider;
  {
    // The provider is copied out under the guard, so the reference to its client below stays valid
    // after the guard is gone.
    auto s = app.settings.read();
    if (auto it = s->local_providers.find(request.id); it != s->local_providers.end()) {
      provider = it->second;
    }
  }
  if (!provider) return refusal("服务商已删除，请刷新。");
  const std::string& client = provider->agent;
  const bool community = community_clients::supports(client);
  // Besides the community clients only opencode and gemini can be restored this way. Codex, claude
  // and the desktop apps get the same refusal as a stale revision.
  if (provider->revision != request.expected_revision ||
      (!community && client != "opencode" && client != "gemini")) {
    return refusal("服务商已变化或客户端不支持此恢复入口。");
  }
  if (community) return community::restore(*app.vault, *provider, request.expected_config);
  auto library = clients::Library::native();
  if (!library.ok()) return library.error();
  return library->restore(*provider, request.expected_config);
}

}  // namespace kovra_app::configuration::local_providers
