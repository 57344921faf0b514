// Records of the platform's account API: the user's keys, the keys the
// application mints for itself, the key options and group catalogue, and the
// account's quota. Each has a strict JSON codec (core/formats/json.h); unknown members
// of the platform's replies are skipped, so that a newer platform does not
// break an older application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/formats/json.h"
#include "core/formats/json_fields.h"

namespace kovra_api::types {

struct UserKeyUpdateRequest;

// One key of the signed-in user as the platform reports it. Only `id` is
// required when read; a member the platform leaves out takes the value below.
struct UserKey {
  std::int64_t id = 0;
  std::optional<std::string> key;  // the secret, when the platform sent it
  std::int32_t status = 0;         // 1 enabled, 2 disabled, 3 expired, 4 exhausted
  std::string name;
  std::int64_t created_time = 0;
  std::int64_t accessed_time = 0;
  std::int64_t expired_time = -1;  // Unix seconds; -1 never
  std::int64_t remain_quota = 0;
  bool unlimited_quota = false;
  bool model_limits_enabled = false;
  std::string model_limits;  // model identifiers separated by ","
  std::optional<std::string> allow_ips;
  std::int64_t used_quota = 0;
  std::string group;  // empty, one group name, or a JSON array of names
  bool cross_group_retry = false;
  std::string kind;  // "platform_application" marks a key owned by the application
  std::int64_t application_id = 0;
  std::int64_t application_binding_id = 0;  // 0: a personal key
  std::optional<std::string> editable_fingerprint;

  // The update fields of this key, with `expected_fingerprint` taken from
  // `editable_fingerprint`.
  UserKeyUpdateRequest update_request() const;

  bool operator==(const UserKey&) const = default;
};

struct UserKeyPage {
  std::int32_t page = 0;
  std::int32_t page_size = 0;
  std::int64_t total = 0;
  std::vector<UserKey> items;

  bool operator==(const UserKeyPage&) const = default;
};

// The body of a key creation. The member defaults are the application's own
// choice for a key it creates; a request read from JSON instead takes, for a
// missing member, the neutral values of the key form (see the codec).
struct UserKeyCreateRequest {
  std::string name = "Kovra desktop";
  std::int64_t expired_time = -1;
  std::int64_t remain_quota = 0;
  bool unlimited_quota = true;
  bool model_limits_enabled = false;
  std::string model_limits;
  std::optional<std::string> allow_ips;
  std::string group = "default";
  bool cross_group_retry = false;

  bool operator==(const UserKeyCreateRequest&) const = default;
};

// The body of a key update. `expected_fingerprint` is read from the page for
// the local concurrency check and never written: the written form is the
// eleven update fields in the platform's order, `allow_ips` null when none.
struct UserKeyUpdateRequest {
  std::int64_t id = 0;
  std::string name;
  std::int64_t expired_time = -1;
  std::int64_t remain_quota = 0;
  bool unlimited_quota = false;
  bool model_limits_enabled = false;
  std::string model_limits;
  std::optional<std::string> allow_ips;
  std::string group;
  bool cross_group_retry = false;
  std::int32_t status = 1;
  std::optional<std::string> expected_fingerprint;

  bool operator==(const UserKeyUpdateRequest&) const = default;
};

// The body of a request for a command-line key; `group` is left out when none.
struct MintKeyRequest {
  std::string device_label;
  std::optional<std::string> group;
  bool reuse_existing = false;

  bool operator==(const MintKeyRequest&) const = default;
};

// A command-line key. `masked_key` goes through redact::prefix_suffix when it
// is read and again when it is written, so whatever the platform puts there
// reaches the page only as a display mask. `key` (the secret) is read but
// never written.
struct MintedKey {
  std::int64_t key_id = 0;
  std::optional<std::string> key;
  std::string name;
  std::string group;
  std::int32_t status = 0;
  std::optional<std::string> masked_key;
  std::int64_t created_time = 0;

  bool operator==(const MintedKey&) const = default;
};

// The models of one key group; each list is empty when the platform leaves it out.
struct GroupCatalog {
  std::vector<std::string> models;
  std::vector<std::string> image_generation_models;
  std::vector<std::string> video_generation_models;

  bool operator==(const GroupCatalog&) const = default;
};

// The account's balance in raw quota units.
struct Quota {
  std::int64_t quota = 0;
  bool unlimited = false;
  // Passed on to the page as the platform sent it.
  std::optional<kovra_core::json::Json> application_quota;
  std::optional<std::int64_t> quota_per_unit;

  bool operator==(const Quota&) const = default;
};

struct KeyGroupOption {
  std::string id;
  std::optional<std::string> name;
  std::string description;
  std::optional<double> ratio;
  std::optional<std::vector<std::string>> models;  // null: unknown

  bool operator==(const KeyGroupOption&) const = default;
};

struct KeyOptionsPolicy {
  bool allow_empty_group = false;
  std::optional<std::string> auto_group;  // the group name of automatic selection
  bool retry_with_multiple_groups = false;
  bool retry_with_auto_group = false;

  bool operator==(const KeyOptionsPolicy&) const = default;
};

struct KeyOptionsCapabilities {
  bool groups_read = false;
  bool groups_write = false;
  bool models_read = false;

  bool operator==(const KeyOptionsCapabilities&) const = default;
};

// What the platform offers for creating and editing a personal key.
struct KeyOptions {
  std::uint32_t schema_version = 1;
  std::string scope = "personal_keys";
  bool available = false;
  std::vector<KeyGroupOption> groups;
  std::vector<std::string> models;
  KeyOptionsPolicy policy;
  KeyOptionsCapabilities capabilities;
  std::optional<std::string> unavailable_reason;  // "deployment_unsupported", ...
  // Where the options came from, when the platform says; left out when none.
  std::optional<std::string> source;

  // The options of a deployment that has no options endpoint.
  static KeyOptions deployment_unsupported();

  bool operator==(const KeyOptions&) const = default;
};

}  // namespace kovra_api::types

KOVRA_TABLE_CODEC(kovra_api::types::UserKey);
KOVRA_TABLE_CODEC(kovra_api::types::UserKeyPage);
KOVRA_TABLE_CODEC(kovra_api::types::UserKeyCreateRequest);
KOVRA_TABLE_CODEC(kovra_api::types::MintKeyRequest);
KOVRA_TABLE_CODEC(kovra_api::types::GroupCatalog);
KOVRA_TABLE_CODEC(kovra_api::types::Quota);
KOVRA_TABLE_CODEC(kovra_api::types::KeyGroupOption);
KOVRA_TABLE_CODEC(kovra_api::types::KeyOptionsPolicy);
KOVRA_TABLE_CODEC(kovra_api::types::KeyOptionsCapabilities);
KOVRA_TABLE_CODEC(kovra_api::types::KeyOptions);

// Read with every update field required except `allow_ips` and
// `expected_fingerprint`; written without `expected_fingerprint`.
template <>
struct kovra_core::json::Codec<kovra_api::types::UserKeyUpdateRequest> {
  static kovra_core::Result<kovra_api::types::UserKeyUpdateRequest> read(const Node& n);
  static Json write(const kovra_api::types::UserKeyUpdateRequest& v);
};

// Masks `masked_key` on reading and on writing; never writes `key`.
template <>
struct kovra_core::json::Codec<kovra_api::types::MintedKey> {
  static kovra_core::Result<kovra_api::types::MintedKey> read(const Node& n);
  static Json write(const kovra_api::types::MintedKey& v);
};
