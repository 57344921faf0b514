// Fingerprints of the part of Codex's config.toml and auth.json that decides
// where Codex sends its requests and with which credential, and checks that
// the two files still carry a given binding (provider, relay, key).
//
// Fingerprints are stored in users' files (the manifest, the settings'
// applied bindings), so their inputs and their text never change within one
// version prefix:
//   "codex-config-v2:" + sha256 hex of the canonical JSON of the connection
//                        subset of config.toml
//   "codex-auth-v2:"   + sha256 hex of the canonical JSON of the credential
//                        subset of auth.json, or of "provider-scoped-auth"
//   "codex-connection-v2:" + sha256 hex of ["<config>","<auth>"]
// The older forms (bare hex per file, "codex-connection-v1:" combined) are
// only computed to recognise values an earlier version stored.
//
// Everything here is pure: the callers read the files and pass an absent
// auth.json as nullopt; unreadable input gives no fingerprint or no match.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra_core::toml {
class Document;
}  // namespace kovra_core::toml

namespace kovra_agents::codex_connection {

inline constexpr std::string_view kConfigPrefix = "codex-config-v2:";
inline constexpr std::string_view kAuthPrefix = "codex-auth-v2:";
inline constexpr std::string_view kConnectionPrefix = "codex-connection-v2:";
inline constexpr std::string_view kLegacyConnectionPrefix = "codex-connection-v1:";
// The digest input of auth.json when the credential lives in config.toml.
inline constexpr std::string_view kProviderScopedAuth = "provider-scoped-auth";

std::optional<std::string> config_hash(std::string_view config);
// The same for the text `doc` was parsed from (valid UTF-8).
std::optional<std::string> config_hash(const kovra_core::toml::Document& doc);
std::optional<std::string> auth_hash(std::string_view auth);
// An absent auth.json has the provider-scoped fingerprint.
std::optional<std::string> auth_hash_optional(std::optional<std::string_view> auth);
std::optional<std::string> fingerprint_optional(std::string_view config,
                                                std::optional<std::string_view> auth);

std::optional<std::string> legacy_config_hash(std::string_view config);
std::optional<std::string> legacy_auth_hash(std::string_view auth);
std::optional<std::string> legacy_fingerprint(std::string_view config, std::string_view auth);

// Whether two base URLs name the same relay: equal after trailing "/" are
// removed and both are parsed (scheme and host case, default ports), and
// neither carries user information, a query or a fragment.
bool same_relay(std::string_view a, std::string_view b);

// Whether the files route Codex through `relay_base_url` + "/v1" (or through
// `api_base_url` as given) under provider `provider_id` with exactly `key`,
// with nothing that could force a ChatGPT login, add headers or indirections.
bool matches_binding(std::string_view config, std::optional<std::string_view> auth,
                     std::string_view provider_id, std::string_view relay_base_url,
                     std::string_view key);
bool matches_api_binding(std::string_view config, std::optional<std::string_view> auth,
                         std::string_view provider_id, std::string_view api_base_url,
                         std::string_view key);

}  // namespace kovra_agents::codex_connection
