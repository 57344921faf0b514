// The Codex adapter: reads Codex's config.toml and auth.json, plans the edit
// that connects Codex to a relay provider, writes it with backups and
// records it in the manifest, and undoes it again, key by key or byte for
// byte from the pinned copies.
//
// config.toml is edited with the format-preserving TOML editor: everything
// the plan does not name keeps its text; a key set again keeps its place; a
// new key goes after the existing keys of its table. The key travels as the
// provider's `experimental_bearer_token`; the global OPENAI_API_KEY of
// auth.json is removed, never written.
//
// Everything is synchronous file work; callers run it on the blocking pool
// and serialise changes to Codex's files and to the manifest.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/connect_spec.h"
#include "agents/manifest.h"
#include "core/backup.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/toml.h"

namespace kovra_agents::codex {

using kovra_core::Result;
using kovra_core::json::Json;

// ---- Inspection ------------------------------------------------------------

struct ConfigState {
  bool exists = false;
  std::optional<std::string> model_provider;
  std::optional<std::string> model;
  std::optional<std::string> provider_base_url;
  bool provider_has_bearer = false;
  bool provider_requires_openai_auth = false;
  bool installer_provisioned = false;
  bool chatgpt_leak_risk = false;
  bool credential_missing = false;
  std::optional<std::string> parse_error;
  bool operator==(const ConfigState&) const = default;
};

struct AuthJsonState {
  bool exists = false;
  bool has_api_key = false;
  std::optional<std::string> auth_mode;
  bool has_chatgpt_tokens = false;
  std::optional<std::string> parse_error;
  bool operator==(const AuthJsonState&) const = default;
};

// Classifies config.toml against the provider and relay the caller expects.
// Only a failure to read an existing file is an error.
Result<ConfigState> inspect_config(std::string_view provider_id, std::string_view relay_base_url);
Result<AuthJsonState> inspect_auth_json();

// ---- Planning --------------------------------------------------------------

// Prior values kept per managed key, for undo.
inline constexpr std::string_view kPriorMultiAgent = "codex_multi_agent_v1";
inline constexpr std::string_view kPriorProfileModel = "__local_profile_model";
inline constexpr std::string_view kPriorItemKey = "__toml_item";
// The root keys a connection manages, in the order they are recorded,
// previewed and restored.
inline constexpr std::string_view kManagedRootKeys[] = {
    "localeOverride",         "model",        "model_provider",
    "model_reasoning_effort", "service_tier", "preferred_auth_method",
    "approval_policy",        "sandbox_mode"};

struct Plan {
  std::string config_path;
  std::string before;  // empty when the file did not exist
  std::string after;
  Json prior_values = Json::object();
  bool creates_file = false;
};

// `current`: the text of config.toml, nullopt when the file does not exist.
Result<Plan> plan(const std::optional<std::string>& current, const ConnectSpec& spec);
// Provider switching: the provider's base URL as given; the root keys of the
// model settings stay as they were and the active profile's model follows.
Result<Plan> plan_provider(const std::optional<std::string>& current, const ConnectSpec& spec,
                           std::string_view base_url);
// What planning learnt on the way, for the write that follows.
struct PlanReadings {
  // The document `after` reads as: the edited document when the editor
  // shows that its text reads back as it, else the parse of that text. It
  // stands for `after` in later checks of the same bytes.
  kovra_core::toml::Document checked;
  // carries_connection() of the current text.
  bool carried_connection = false;
};
// The plan's text is checked as it reads back: `current` is parsed once, and
// the printed text is parsed only where the editor cannot show that it reads
// back as the edited document.
Result<Plan> plan_connection(const std::optional<std::string>& current, const ConnectSpec& spec,
                             const std::optional<std::string>& base_url,
                             PlanReadings* readings = nullptr);

// The managed keys of `config_text` without any secret; nullopt when the
// text does not parse.
std::optional<std::string> managed_preview(std::string_view config_text,
                                           std::string_view provider_id);

// Refuses a configuration whose planned provider is active without a
// provider-scoped credential.
Result<void> preflight_with_auth(std::string_view config_text, std::string_view provider_id,
                                 bool allow_openai_auth);
Result<void> preflight_with_auth(const kovra_core::toml::Document& config,
                                 std::string_view provider_id, bool allow_openai_auth);

// A string as the JSON string; any other item as {"__toml_item": its text}.
Json prior_item(const kovra_core::toml::Item& item);
// A string value taking over the decoration of `existing` when it is a value.
kovra_core::toml::Value string_item_with_decor(const kovra_core::toml::Item* existing,
                                               std::string value);
// Sets the table's `name` that way.
void set_str(kovra_core::toml::Table& table, std::string value);
// Whether `custom` is the alias an older setup left for `provider_id`.
bool owned_legacy_alias(const kovra_core::toml::Table& custom, std::string_view provider_id);
std::string legacy_alias_name(std::string_view provider_id);

// Whether `config_text` holds this system's connection for `provider_id`:
// the provider's table carries a bearer token. False when it does not parse.
bool carries_connection(std::string_view config_text, std::string_view provider_id);
bool carries_connection(const kovra_core::toml::Document& config, std::string_view provider_id);

// ---- Writing ---------------------------------------------------------------

inline constexpr std::string_view kConfigStrategy =
    "toml edit of the managed keys, comments and layout preserved";

// Writing config.toml records its "codex_config" entry also when the file
// already carries the connection and nothing is recorded (a manifest that was
// lost or damaged); the values the connection itself sets are then recorded
// as absent, so that disconnecting removes them and never writes an earlier
// key back.
Result<Plan> apply(const ConnectSpec& spec, manifest::Manifest& m);
Result<Plan> apply_provider(const ConnectSpec& spec, manifest::Manifest& m,
                            std::string_view base_url);
Result<Plan> apply_without_backup(const ConnectSpec& spec, manifest::Manifest& m);
Result<Plan> apply_with_backup_policy(const ConnectSpec& spec, manifest::Manifest& m, bool backups,
                                      const std::optional<std::string>& base_url);

// The auth.json object without its global OPENAI_API_KEY when that is a
// string; the last member takes the removed one's place. False when there was
// no such key (the object is left as it is).
bool remove_openai_api_key(Json& auth);
// auth.json's text for `auth`: two-space indent and a final line feed.
Result<std::string> auth_json_text(const Json& auth);

// Removes the global OPENAI_API_KEY from auth.json. `key` is only checked
// for being blank. The first removal of a user's key, and the first
// replacement of a file that is not JSON, always pin a copy of auth.json,
// whatever the policy, so that it can be brought back.
Result<void> apply_auth(std::string_view key, manifest::Manifest& m);
Result<void> apply_auth_without_backup(std::string_view key, manifest::Manifest& m);
Result<void> apply_auth_with_backup_policy(std::string_view key, manifest::Manifest& m,
                                           bool backups);

// ---- Undo ------------------------------------------------------------------

// Puts the managed keys of config.toml back to their recorded prior values.
// `keep_provider` keeps `model_provider` and a provider table the connection
// created (without its token). With nothing recorded while config.toml still
// carries the connection, refuses with CONFIG_AMBIGUOUS naming the file
// (param "path") instead of leaving the key behind as if disconnected.
Result<void> disconnect(std::string_view provider_id, manifest::Manifest& m, bool keep_provider);
// Both files back byte for byte from their pinned copies.
Result<void> restore_original(manifest::Manifest& m);
// The same, where a file has no pinned copy recorded in `m`, from its record
// in `unrecorded` (pinned_copy_beside), when there is one: the way back when
// a connection was cut short before its record of the copy was saved. With
// `provider_id`, a copy of config.toml that carries the connection to it
// (carries_connection) is no way back, whichever record offers it: the next
// one is taken, or the file has none.
Result<void> restore_original(manifest::Manifest& m,
                              const std::vector<kovra_core::backup::BackupRecord>& unrecorded,
                              std::string_view provider_id = {});
// Whether the copy `record` describes holds config.toml with the connection
// to `provider_id` (false for an empty `provider_id`, a copy of a file that
// did not exist, or one that cannot be read).
bool copy_carries_connection(const kovra_core::backup::BackupRecord& record, std::string_view provider_id);
// The files restore_original(m, unrecorded, provider_id) would refuse for:
// those the system changed that have neither a pinned copy recorded nor one
// in `unrecorded`. Empty when it has nothing to put back at all.
std::vector<std::string> files_without_copy(const manifest::Manifest& m,
                                            const std::vector<kovra_core::backup::BackupRecord>& unrecorded,
                                            std::string_view provider_id = {});
// A copy restore_original(m, unrecorded) would put back, the digest of what
// this system last wrote to its file when the manifest records it, and
// whether the manifest marks the file as holding a change the user or the
// tool made since a write of this system (user_changed_since): its bytes are
// then not this system's even where they match that digest.
// How a copy a restore would put back stands: as its record says, lost, or
// with other bytes than its digest. A failed read is an error.
enum class CopyState { Whole, Lost, Changed };
Result<CopyState> copy_state(const kovra_core::backup::BackupRecord& record);

struct RestoreTarget {
  kovra_core::backup::BackupRecord record;
  std::optional<std::string> written_sha256;
  bool user_changed = false;
};
// What restore_original(m, unrecorded, provider_id) would put back, one per
// file; empty when it would put back nothing or refuse for a file without a
// copy.
std::vector<RestoreTarget> restore_targets(const manifest::Manifest& m,
                                           const std::vector<kovra_core::backup::BackupRecord>& unrecorded,
                                           std::string_view provider_id = {});
// The pinned copy beside `path` ("<name>.kovra-original") described as it is
// now, for a copy that no record describes: its digest is that of its bytes,
// and an empty copy stands for a file that did not exist (the copy a pinned
// backup makes of one). None when no regular file is there or it cannot be
// read.
std::optional<kovra_core::backup::BackupRecord> pinned_copy_beside(
    const std::filesystem::path& path);
// Whether restore_original has a pinned copy of either file to put back.
bool has_pinned_original(const manifest::Manifest& m);
// Before a change of config.toml that records nothing of its own (the switch
// to the official login): when no pinned copy of config.toml is recorded,
// pins the file as it is now and records it, so that restore_original can
// bring it back. The manifest is saved only when it changed.
Result<void> pin_original_config(manifest::Manifest& m);
// The same, then records `written`, the bytes the change is about to write,
// as what this system last wrote to config.toml (saved at once), so that a
// restore can tell an edit made since from the change's own file.
Result<void> pin_original_config(manifest::Manifest& m, std::string_view written);

std::optional<kovra_core::toml::Item> restore_prior_item(const Json& prior);
std::optional<kovra_core::toml::Table> restore_prior_provider(std::string_view text);

}  // namespace kovra_agents::codex

// JSON forms for the page: fields in declaration order, absent texts as null.
KOVRA_TABLE_CODEC(kovra_agents::codex::ConfigState);
KOVRA_TABLE_CODEC(kovra_agents::codex::AuthJsonState);
