/*
 * Reduces settings.json and config.json to the members that decide route and login, and turns them
 * into prefixed SHA-256 texts. settings_hash and config_hash each cover one file; fingerprint
 * hashes their two results together, so one unreadable file leaves no fingerprint.
 * connection_matches_binding reads the same settings members directly and answers yes or no.
 * Nothing is kept between calls, and a null member counts as absent throughout.
 */
#include "agents/claude_connection.h"

#include <array>

#include "agents/canonical_json.h"
#include "agents/codex_connection.h"
#include "core/digest.h"
#include "core/formats/json.h"
#include "core/text.h"

namespace kovra_agents::claude_connection {
namespace {

using kovra_core::json::Json;

// Only members that are set enter the subset, so adding a name here alters the hash of just the
// files that use it; under an unchanged prefix their stored fingerprints would stop matching.
constexpr std::array<std::string_view, 4> kOverrideMembers = {
    "apiKeyHelper", "forceLoginMethod", "awsAuthRefresh", "awsCredentialExport"};
// The binding first, then the routes and credentials that would take over.
constexpr std::array<std::string_view, 12> kWatchedEnv = {
    "ANTHROPIC_BASE_URL",      "ANTHROPIC_AUTH_TOKEN",       "ANTHROPIC_API_KEY",
    "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",     "CLAUDE_CODE_USE_FOUNDRY",
    "ANTHROPIC_FOUNDRY_RESOURCE", "ANTHROPIC_VERTEX_PROJECT_ID", "CLOUD_ML_REGION",
    "AWS_REGION",              "AWS_PROFILE",                "AWS_BEARER_TOKEN_BEDROCK"};

std::optional<Json> parse_object(std::string_view text) {
  kovra_core::Result<kovra_core::json::Doc> doc = kovra_core::json::parse(text);
  if (!doc.ok() || !doc->value().is_object()) return std::nullopt;
  return std::move(*doc).take();
}

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool absent_or_null(const Json* v) { return v == nullptr || v->is_null(); }

std::optional<Json> settings_subset(const Json& root) {
  Json subset = Json::object();
  for (std::string_view key : kOverrideMembers) {
    const Json* v = member(root, key);
    if (!absent_or_null(v)) subset[std::string(key)] = *v;
  }
  Json env = Json::object();
  const Json* root_env = member(root, "env");
  if (!absent_or_null(root_env)) {
    // An `env` that is neither null nor an object gives no hash at all, rather than the hash of an
    // empty `env`.
    if (!root_env->is_object()) return std::nullopt;
    for (std::string_view key : kWatchedEnv) {
      const Json* v = member(*root_env, key);
      if (!absent_or_null(v)) env[std::string(key)] = *v;
    }
  }
  // Set even when empty, so a file without `env` and one with only unwatched variables agree: {}
  // and {"env":{"ANTHROPIC_MODEL":"x"}} both reduce to {"env":{}}.
  subset["env"] = std::move(env);
  return subset;
}

std::string digest(std::string_view prefix, const Json& value) {
  return std::string(prefix) +
         kovra_core::digest::sha256_hex(canonical_json::serialize(value));
}

}  // namespace

std::optional<std::string> settings_hash(std::string_view settings) {
  const std::optional<Json> root = parse_object(settings);
  if (!root) return std::nullopt;
  const std::optional<Json> subset = settings_subset(*root);
  if (!subset) return std::nullopt;
  return digest(kSettingsPrefix, *subset);
}

std::optional<std::string> config_hash(std::optional<std::string_view> config) {
  Json login = nullptr;
  if (config) {
    const std::optional<Json> root = parse_object(*config);
    if (!root) return std::nullopt;
    const Json* key = member(*root, "primaryApiKey");
    // "any" counts as no login: a missing file, {}, a null primaryApiKey and "any" all hash the
    // value null. Other values, non-strings too, are hashed as they stand.
    if (!absent_or_null(key) && !(key->is_string() && key->get<std::string>() == "any")) {
      login = *key;
    }
  }
  return digest(kConfigPrefix, login);
}

std::optional<std::string> fingerprint(std::string_view settings,
                                       std::optional<std::string_view> config) {
  const std::optional<std::string> s = settings_hash(settings);
  const std::optional<std::string> c = config_hash(config);
  if (!s || !c) return std::nullopt;
  const std::string pair = canonical_json::compact(Json::array({*s, *c}));
  return std::string(kConnectionPrefix) + kovra_core::digest::sha256_hex(pair);
}

bool connection_matches_binding(std::string_view settings, std::optional<std::string_view> config,
                                std::string_view relay_base_url, std::string_view key) {
  if (kovra_core::text::is_blank(key)) return false;
  const std::optional<Json> root = parse_object(settings);
  if (!root) return false;
  for (std::string_view name : kOverrideMembers) {
    if (!absent_or_null(member(*root, name))) return false;
  }
  const Json* env = member(*root, "env");
  if (env == nullptr || !env->is_object()) return false;
  const Json* base = member(*env, "ANTHROPIC_BASE_URL");
  if (base == nullptr || !base->is_string() ||
      !codex_connection::same_relay(base->get<std::string>(), relay_base_url)) {
    return false;
  }
  const Json* token = member(*env, "ANTHROPIC_AUTH_TOKEN");
  if (token == nullptr || !token->is_string() || token->get<std::string>() != key) return false;
  // Starts at 2 because entries 0 and 1 are the base URL and token checked above, so the order of
  // kWatchedEnv matters. Even an empty string in one of the others refuses the match.
  for (std::size_t i = 2; i < kWatchedEnv.size(); ++i) {
    if (!absent_or_null(member(*env, kWatchedEnv[i]))) return false;
  }
  const std::optional<std::string> login = config_hash(config);
  // Equality with the hash of a missing file means no login of its own; an unreadable config.json
  // gives nullopt and fails.
  return login && *login == config_hash(std::nullopt);
}

}  // namespace kovra_agents::claude_connection
