// The settings document: the application's one persisted record of
// preferences and bookkeeping, stored as "settings.json" in the application
// data directory.
//
// Loading never fails for a missing or damaged file: it gives the default
// record. A damaged file is first copied aside beside itself, so the next
// save cannot silently destroy the providers, bindings and modes it held;
// when no copy can be made, loading fails instead.
// Saving writes one canonical form: two-space pretty JSON with every object's
// keys in byte order and no final line break, so equal records give equal
// bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"
#include "core/store/provider_records.h"
#include "core/store/settings_records.h"

namespace kovra_core::settings {

// Six keys are required in a stored document: schema_version, language,
// issuer, client_id, relay_base_url and quota_per_unit. An absent
// close_to_tray reads as false and an absent lines_mode as "", although the
// default record has true and "auto".
struct Settings {
  std::uint32_t schema_version = 1;
  std::string language = "zh-CN";
  std::string theme = "light";
  std::string issuer;
  std::string client_id;
  std::string relay_base_url;
  std::optional<std::string> selection_group;
  std::optional<std::string> selection_model;
  std::map<std::string, AgentState> agents;
  std::map<std::string, CredentialRef> configuration_keys;
  std::map<std::string, LocalProvider> local_providers;
  std::map<std::string, ConnectionMode> connection_modes;
  std::map<std::string, ProviderGateway> provider_gateways;
  std::vector<std::string> pending_local_credential_cleanup;
  NotifySettings notify;
  std::int64_t quota_per_unit = 0;
  bool close_to_tray = true;
  bool autostart = false;
  bool telemetry_opted_in = false;
  std::string lines_mode = "auto";
  std::optional<std::string> pinned_line;
  std::optional<std::int64_t> cli_key_id;
  std::optional<std::string> cli_key_masked;
  std::optional<std::string> cli_key_source;
  std::optional<std::string> cli_key_issuer;
  std::optional<std::string> cli_key_subject;
  bool disclosure_accepted = false;

  // The default record: issuer, client identifier, relay base URL and quota
  // unit from the built-in site description, everything else as declared.
  static Settings defaults();

  // The stored record, or the defaults when the file is missing or does not
  // read. A failure to read the file itself (IO, DISK_FULL) is returned.
  // A file that does not read is copied aside first (kUnreadableCopyInfix)
  // and one warning naming the copy goes to standard error; when that copy
  // cannot be written, its error (with param "path") is returned and the
  // file stays as it is, so that no save can replace the only copy.
  // A blank or "REPLACE" client identifier under the built-in issuer is
  // replaced by the built-in one, in memory only: load never writes the file.
  static Result<Settings> load();

  // Writes the canonical form with an atomic replace that keeps the file's
  // permission bits (a new file gets 0644). INTERNAL when the record holds
  // text that is not UTF-8.
  Result<void> save() const;

  bool operator==(const Settings&) const = default;
};

// "light": the theme of a document without one.
std::string default_theme();

// Every object of the value with its members in byte order of their keys;
// arrays keep their order.
json::Json sort_value(json::Json value);

// An unreadable settings file is copied to a sibling whose name is the
// file's name, this infix and the UTC time, readable by its owner only
// ("settings.json.unreadable-20240102T030405.678Z"). Bytes already kept in
// such a copy are not copied again.
inline constexpr std::string_view kUnreadableCopyInfix = ".unreadable-";

// Puts the site's client identifier into `s` when `s` names the site's issuer
// (byte for byte) and its own identifier is blank or holds "REPLACE".
// Returns whether it changed anything.
bool repair_client_id(Settings& s, std::string_view site_issuer, std::string_view site_client_id);

}  // namespace kovra_core::settings

KOVRA_TABLE_CODEC(kovra_core::settings::Settings);
