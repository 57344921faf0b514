/*
 * Tells whether a tool's two connection files on disk still match the binding saved in the
 * settings. saved_binding picks a usable record, config_paths names the files and matches_files
 * compares them with the saved fingerprint. verify_current reports a mismatch as an error, whereas
 * changed_for reports it as true. A fingerprint with a version prefix is decided from the files
 * alone; an older one may need the key from the vault for a second comparison. The end of the file
 * defines the JSON codec for the pair of drift flags.
 */
#include "app/configuration/connection_state.h"

#include <sys/stat.h>

#include <cerrno>

#include "agents/claude_connection.h"
#include "agents/codex_connection.h"
#include "app/state.h"
#include "core/atomic.h"
#include "core/digest.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"
#include "core/paths.h"
#include "core/text.h"

namespace kovra_app::connection_state {

using kovra_core::ErrorCode;
namespace codex_connection = kovra_agents::codex_connection;
namespace claude_connection = kovra_agents::claude_connection;

namespace {

// Both spellings must be accepted: callers may say "claude", while verify_current looks the tool
// up in the settings as "claude_code".
bool is_claude(std::string_view tool) { return tool == "claude" || tool == "claude_code"; }

// Either prefix counts, whatever the tool. For such a fingerprint matches_files gives a final
// answer, with no fallback to digests or keys.
bool versioned(std::string_view fingerprint) {
  return fingerprint.starts_with(codex_connection::kConnectionPrefix) ||
         fingerprint.starts_with(claude_connection::kConnectionPrefix);
}

// Hashes a JSON pair of the two files' digests. A missing second file is written as null and an
// empty one as the digest of empty text, so the two cases differ.
std::string file_digest(std::string_view first, const std::optional<std::string>& second) {
  kovra_core::json::Json pair = kovra_core::json::Json::array(
      {kovra_core::digest::sha256_hex(first),
       second ? kovra_core::json::Json(kovra_core::digest::sha256_hex(*second))
              : kovra_core::json::Json(nullptr)});
  return kovra_core::digest::sha256_hex(kovra_core::json::to_compact(pair).value());
}

// The view points into the caller's optional, which must outlive it; the overload for secrets
// below has the same rule.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::optional<std::string_view> view_of(const std::optional<kovra_core::SecretString>& s) {
  if (!s) return std::nullopt;
  return s->view();
}

// A key kept in the secure store, held in a wiping value.
Result<std::optional<kovra_core::SecretString>> stored_key(const kovra_core::vault::Vault& vault,
                                                           std::string_view handle) {
  return vault.get(handle);
}

}  // namespace

// Shared by several cases: an unknown tool, a path that is not a regular file, a missing first
// file in fingerprint(), and files that no longer match.
KovraError failure() {
  return KovraError(ErrorCode::ConfigAmbiguous,
                    "当前线路或认证信息与已保存记录不一致，请在工具配置中确认");
}

// The order counts: callers need the first file to exist, while the second may be absent.
Result<ConfigPaths> config_paths(std::string_view tool) {
  namespace paths = kovra_core::paths;
  if (tool == "codex") return ConfigPaths{paths::codex_config_path(), paths::codex_auth_path()};
  if (is_claude(tool)) return ConfigPaths{paths::claude_settings_path(), paths::claude_dir() / "config.json"};
  return failure();
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused below, just like a folder.
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    // Both cases give an empty optional, not an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return KovraError::last_os_error();
  }
  if (!S_ISREG(st.st_mode)) return failure();
  return kovra_core::atomic::read_optional(path);
}

// None means that no fingerprint could be made, as for an unknown tool. fingerprint() turns that
// into an error, matches_files into "no match".
std::optional<std::string> fingerprint_bytes(std::string_view tool, std::string_view first,
                                             std::optional<std::string_view> second) {
  if (tool == "codex") return codex_connection::fingerprint_optional(first, second);
  if (is_claude(tool)) return claude_connection::fingerprint(first, second);
  return std::nullopt;
}

Result<std::string> fingerprint(std::string_view tool) {
  Result<ConfigPaths> paths = config_paths(tool);
  if (!paths.ok()) return std::move(paths).error();
  auto first = read_file(paths->first);
  if (!first.ok()) return std::move(first).error();
  // A missing first file is an error here, whereas matches_files answers false for it.
  if (!*first) return failure();
  auto second = read_file(paths->second);
  if (!second.ok()) return std::move(second).error();
  std::optional<std::string> out = fingerprint_bytes(tool, **first, view_of(*second));
  if (!out) return failure();
  return *out;
}

Result<AgentState> saved_binding(std::string_view tool, const std::optional<AgentState>& state) {
  const KovraError none(ErrorCode::ConfigAmbiguous, "请先保存此工具的连接配置");
  if (!state || !state->connected || !state->applied_binding) return none;
  const AppliedBinding& b = *state->applied_binding;
  // Without a fingerprint there would be nothing to compare the files with.
  if (b.configuration_fingerprint.empty()) return none;
  // "passed" needs a verification time and "configured" must have none. A "configured" record
  // counts for codex with any credential source, but for another tool only with a local provider:
  // claude on a different source is told to save its configuration first.
  const bool eligible =
      (b.verification == "passed" && b.verified_at.has_value()) ||
      (b.verification == "configured" && !b.verified_at.has_value() &&
       (tool == "codex" || b.credential_ref.source == "local_provider"));
  if (!eligible) return none;
  return *state;
}

Result<bool> matches_files(std::string_view tool, const AppliedBinding& binding,
                           std::optional<std::string_view> secret, const ConfigPaths& paths) {
  auto first = read_file(paths.first);
  if (!first.ok()) return std::move(first).error();
  auto second = read_file(paths.second);
  if (!second.ok()) return std::move(second).error();
  if (!*first) return false;
  const std::string& saved = binding.configuration_fingerprint;
  // A versioned fingerprint settles the matter, so `secret` is not used for it.
  if (versioned(saved)) {
    std::optional<std::string> now = fingerprint_bytes(tool, **first, view_of(*second));
    return now.has_value() && *now == saved;
  }
  // Older fingerprints are tried from strict to loose: the digest of both files' bytes, then
  // codex's legacy form, which needs both files, and last the comparison by address and key.
  if (file_digest(**first, *second) == saved) return true;
  if (tool == "codex" && *second) {
    std::optional<std::string> legacy = codex_connection::legacy_fingerprint(**first, **second);
    if (legacy && *legacy == saved) return true;
  }
  // Reached when no fingerprint matched. The files may have changed, so they are compared with the
  // binding's relay address and the key instead. A missing or blank key skips this and gives
  // false.
  if (secret && !kovra_core::text::is_blank(*secret)) {
    if (tool == "codex" && binding.codex_provider_id) {
      return codex_connection::matches_binding(**first, view_of(*second), *binding.codex_provider_id,
                                               binding.relay_base_url, *secret);
    }
    if (is_claude(tool)) {
      return claude_connection::connection_matches_binding(**first, view_of(*second),
                                                           binding.relay_base_url, *secret);
    }
  }
  return false;
}

Result<bool> matches_with_vault(std::string_view tool, const AppliedBinding& binding,
                                const ConfigPaths& paths, const kovra_core::vault::Vault& vault,
                                std::string_view vault_handle) {
  auto plain = matches_files(tool, binding, std::nullopt, paths);
  // Returns on a read error as well as on a match, so the vault is read only when the files alone
  // did not settle it.
  if (!plain.ok() || *plain) return plain;
  if (versioned(binding.configuration_fingerprint)) return false;
  auto key = stored_key(vault, vault_handle);
  if (!key.ok()) return std::move(key).error();
  // Reads the files again, now with the key. If the vault has none, the same comparisons run once
  // more without it.
  return matches_files(tool, binding, view_of(*key), paths);
}

Result<bool> changed_for(std::string_view tool, const std::optional<AgentState>& state,
                         const kovra_agents::manifest::Manifest& manifest,
                         const kovra_core::vault::Vault& vault) {
  // A tool left unmanaged after migration and not connected has nothing to drift from, so it is
  // reported as unchanged.
  if (state && state->unmanaged_after_migration && !state->connected) return false;
  Result<AgentState> saved = saved_binding(tool, state);
  // Without a usable binding the manifest decides, so the error text from saved_binding never
  // reaches the caller.
  if (!saved.ok()) return manifest.connection_drift(tool);
  Result<ConfigPaths> paths = config_paths(tool);
  if (!paths.ok()) return std::move(paths).error();
  const AppliedBinding& binding = *saved->applied_binding;
  auto plain = matches_files(tool, binding, std::nullopt, *paths);
  if (!plain.ok()) return std::move(plain).error();
  if (*plain) return false;
  // A versioned fingerprint that did not match already means a change; the key could not alter
  // that, so the vault is left alone.
  if (versioned(binding.configuration_fingerprint)) return true;
  auto key = stored_key(vault, binding.vault_handle);
  if (!key.ok()) return std::move(key).error();
  auto keyed = matches_files(tool, binding, view_of(*key), *paths);
  if (!keyed.ok()) return std::move(keyed).error();
  // Inverted: a match by key means that the connection has not changed, even though the
  // fingerprint differs.
  return !*keyed;
}

Result<void> verify_current(const kovra_app::state::App& app, std::string_view tool) {
  const std::string settings_key = tool == "claude" ? "claude_code" : std::string(tool);
  std::optional<AgentState> copy;
  {
    // The state is copied inside this block so that the settings lock is released before the file
    // and vault reads below.
    auto held = app.settings.read();
    auto it = held->agents.find(settings_key);
    if (it != held->agents.end()) copy = it->second;
  }
  Result<AgentState> saved = saved_binding(tool, copy);
  if (!saved.ok()) return std::move(saved).error();
  const AppliedBinding binding = *saved->applied_binding;
  Result<ConfigPaths> paths = config_paths(tool);
  if (!paths.ok()) return std::move(paths).error();
  auto matched = matches_with_vault(tool, binding, *paths, *app.vault, binding.vault_handle);
  if (!matched.ok()) return std::move(matched).error();
  // A mismatch becomes an error here, while an unusable record was already refused above with its
  // own message.
  if (!*matched) return failure();
  return kovra_core::ok();
}

}  // namespace kovra_app::connection_state

namespace kovra_core::json {

using kovra_app::connection_state::ConfigurationDrift;

namespace {

// The table is built once, on first use, and shared by reference. The codec macro below is given
// this function, and a new member of ConfigurationDrift needs its own entry here.
const auto& drift_fields() {
  static const auto table =
      std::make_tuple(fields::required("codex", &ConfigurationDrift::codex),
                      fields::required("claude", &ConfigurationDrift::claude));
  return table;
}

}  // namespace

KOVRA_DEFINE_TABLE_CODEC(ConfigurationDrift, "ConfigurationDrift", drift_fields)

}  // namespace kovra_core::json
