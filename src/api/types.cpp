/*
 * Maps the account API's records to and from JSON. Most records are described by a table that
 * pairs each JSON name with a struct member and says what a missing member means; the codec macros
 * tie each table to its type. `UserKeyUpdateRequest` and `MintedKey` have hand-written codecs
 * because they read a member that must not be written. For an edit, `UserKey::update_request`
 * carries the editable part of a key into the request whose codec then produces the body.
 */
#include "api/types.h"

#include <tuple>

#include "core/redact.h"

namespace kovra_api::types {

// Copies member by member, so a new editable field has to be added here as well as to the request
// struct and to both directions of its codec. Usage counters, timestamps other than the expiry,
// and the secret stay behind.
UserKeyUpdateRequest UserKey::update_request() const {
  UserKeyUpdateRequest r;
  r.id = id;
  r.name = name;
  r.expired_time = expired_time;
  r.remain_quota = remain_quota;
  r.unlimited_quota = unlimited_quota;
  r.model_limits_enabled = model_limits_enabled;
  r.model_limits = model_limits;
  r.allow_ips = allow_ips;
  r.group = group;
  r.cross_group_retry = cross_group_retry;
  r.status = status;
  r.expected_fingerprint = editable_fingerprint;
  return r;
}

// The lists, policy and capabilities keep their empty or false defaults, so nothing is offered
// beside the reason.
KeyOptions KeyOptions::deployment_unsupported() {
  KeyOptions o;
  o.schema_version = 1;
  o.scope = "personal_keys";
  o.available = false;
  o.unavailable_reason = "deployment_unsupported";
  return o;
}

}  // namespace kovra_api::types

namespace kovra_core::json {
namespace {

using namespace kovra_api::types;

// Platform records are objects; an array in their place is a malformed reply,
// not a positional record.
constexpr RecordShape kObjectOnly{.accepts_array = false, .denies_unknown = false};

// Built on the first call and kept for the life of the process, which is why a reference can be
// returned; the other tables work the same way. The fallbacks repeat the member initialisers of
// `UserKey` and have to change together with them. A missing expiry must become -1, never, because
// 0 would be a moment in 1970.
const auto& user_key_fields() {
  static const auto table = std::make_tuple(
      fields::required("id", &UserKey::id), fields::optional("key", &UserKey::key),
      fields::defaulted("status", &UserKey::status, 0),
      fields::defaulted("name", &UserKey::name, ""),
      fields::defaulted("created_time", &UserKey::created_time, 0),
      fields::defaulted("accessed_time", &UserKey::accessed_time, 0),
      fields::defaulted("expired_time", &UserKey::expired_time, -1),
      fields::defaulted("remain_quota", &UserKey::remain_quota, 0),
      fields::defaulted("unlimited_quota", &UserKey::unlimited_quota, false),
      fields::defaulted("model_limits_enabled", &UserKey::model_limits_enabled, false),
      fields::defaulted("model_limits", &UserKey::model_limits, ""),
      fields::optional("allow_ips", &UserKey::allow_ips),
      fields::defaulted("used_quota", &UserKey::used_quota, 0),
      fields::defaulted("group", &UserKey::group, ""),
      fields::defaulted("cross_group_retry", &UserKey::cross_group_retry, false),
      fields::defaulted("kind", &UserKey::kind, ""),
      fields::defaulted("application_id", &UserKey::application_id, 0),
      fields::defaulted("application_binding_id", &UserKey::application_binding_id, 0),
      fields::optional("editable_fingerprint", &UserKey::editable_fingerprint));
  return table;
}

// With every member required, a reply without `items` is an error and cannot pass for an empty
// page.
const auto& user_key_page_fields() {
  static const auto table = std::make_tuple(fields::required("page", &UserKeyPage::page),
                                            fields::required("page_size", &UserKeyPage::page_size),
                                            fields::required("total", &UserKeyPage::total),
                                            fields::required("items", &UserKeyPage::items));
  return table;
}

// Name and expiry are what a user must decide; the rest of a key form starts
// neutral: no quota, limited, no model limits, no IP list, no group.
const auto& create_request_fields() {
  // These fallbacks differ from the struct's initialisers on purpose:
  // {"name":"a","expired_time":-1} reads with `unlimited_quota` false and an empty group, while a
  // default-constructed request has true and "default".
  static const auto table = std::make_tuple(
      fields::required("name", &UserKeyCreateRequest::name),
      fields::required("expired_time", &UserKeyCreateRequest::expired_time),
      fields::defaulted("remain_quota", &UserKeyCreateRequest::remain_quota, 0),
      fields::defaulted("unlimited_quota", &UserKeyCreateRequest::unlimited_quota, false),
      fields::defaulted("model_limits_enabled", &UserKeyCreateRequest::model_limits_enabled, false),
      fields::defaulted("model_limits", &UserKeyCreateRequest::model_limits, ""),
      fields::optional("allow_ips", &UserKeyCreateRequest::allow_ips),
      fields::defaulted("group", &UserKeyCreateRequest::group, ""),
      fields::defaulted("cross_group_retry", &UserKeyCreateRequest::cross_group_retry, false));
  return table;
}

const auto& mint_request_fields() {
  static const auto table =
      std::make_tuple(fields::required("device_label", &MintKeyRequest::device_label),
                      fields::omitted_when_none("group", &MintKeyRequest::group),
                      fields::defaulted("reuse_existing", &MintKeyRequest::reuse_existing, false));
  return table;
}

// For reading only. The table includes `key`, so using it to write would put the secret into the
// output.
const auto& minted_key_read_fields() {
  static const auto table = std::make_tuple(
      fields::required("key_id", &MintedKey::key_id), fields::optional("key", &MintedKey::key),
      fields::required("name", &MintedKey::name), fields::required("group", &MintedKey::group),
      fields::required("status", &MintedKey::status),
      fields::optional("masked_key", &MintedKey::masked_key),
      fields::required("created_time", &MintedKey::created_time));
  return table;
}

const auto& group_catalog_fields() {
  static const auto table = std::make_tuple(
      fields::defaulted("models", &GroupCatalog::models, std::vector<std::string>{}),
      fields::defaulted("image_generation_models", &GroupCatalog::image_generation_models,
                        std::vector<std::string>{}),
      fields::defaulted("video_generation_models", &GroupCatalog::video_generation_models,
                        std::vector<std::string>{}));
  return table;
}

// A reply without a balance or the unlimited flag fails, so it is not mistaken for an account with
// zero quota.
const auto& quota_fields() {
  static const auto table = std::make_tuple(
      fields::required("quota", &Quota::quota), fields::required("unlimited", &Quota::unlimited),
      fields::optional("application_quota", &Quota::application_quota),
      fields::optional("quota_per_unit", &Quota::quota_per_unit));
  return table;
}

// `ratio` and `models` stay none when missing, which keeps "unknown" apart from a ratio of 0 or an
// empty list.
const auto& group_option_fields() {
  static const auto table = std::make_tuple(
      fields::required("id", &KeyGroupOption::id), fields::optional("name", &KeyGroupOption::name),
      fields::defaulted("description", &KeyGroupOption::description, ""),
      fields::optional("ratio", &KeyGroupOption::ratio),
      fields::optional("models", &KeyGroupOption::models));
  return table;
}

// A flag the platform does not mention reads as false, here and in the capabilities, so silence
// never permits anything.
const auto& policy_fields() {
  static const auto table = std::make_tuple(
      fields::defaulted("allow_empty_group", &KeyOptionsPolicy::allow_empty_group, false),
      fields::optional("auto_group", &KeyOptionsPolicy::auto_group),
      fields::defaulted("retry_with_multiple_groups", &KeyOptionsPolicy::retry_with_multiple_groups,
                        false),
      fields::defaulted("retry_with_auto_group", &KeyOptionsPolicy::retry_with_auto_group, false));
  return table;
}

const auto& capabilities_fields() {
  static const auto table = std::make_tuple(
      fields::defaulted("groups_read", &KeyOptionsCapabilities::groups_read, false),
      fields::defaulted("groups_write", &KeyOptionsCapabilities::groups_write, false),
      fields::defaulted("models_read", &KeyOptionsCapabilities::models_read, false));
  return table;
}

// The version, scope and availability must be stated even though the struct has defaults for them.
// The rest may be missing: an absent `policy` or `capabilities` object becomes one with every flag
// false.
const auto& key_options_fields() {
  static const auto table = std::make_tuple(
      fields::required("schema_version", &KeyOptions::schema_version),
      fields::required("scope", &KeyOptions::scope),
      fields::required("available", &KeyOptions::available),
      fields::defaulted("groups", &KeyOptions::groups, std::vector<KeyGroupOption>{}),
      fields::defaulted("models", &KeyOptions::models, std::vector<std::string>{}),
      fields::defaulted("policy", &KeyOptions::policy, KeyOptionsPolicy{}),
      fields::defaulted("capabilities", &KeyOptions::capabilities, KeyOptionsCapabilities{}),
      fields::optional("unavailable_reason", &KeyOptions::unavailable_reason),
      fields::omitted_when_none("source", &KeyOptions::source));
  return table;
}

// None stays none, so a missing mask is not turned into a mask of empty text.
std::optional<std::string> masked(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return redact::prefix_suffix(*text);
}

}  // namespace

// A further table record needs a line here, a table function above and a KOVRA_TABLE_CODEC line in
// the header.
KOVRA_DEFINE_TABLE_CODEC(UserKey, "UserKey", user_key_fields, kObjectOnly)
KOVRA_DEFINE_TABLE_CODEC(UserKeyPage, "UserKeyPage", user_key_page_fields, kObjectOnly)
KOVRA_DEFINE_TABLE_CODEC(UserKeyCreateRequest, "UserKeyCreateRequest", create_request_fields,
                         kObjectOnly)
KOVRA_DEFINE_TABLE_CODEC(MintKeyRequest, "MintKeyRequest", mint_request_fields, kObjectOnly)
KOVRA_DEFINE_TABLE_CODEC(GroupCatalog, "GroupCatalog", group_catalog_fields, kObjectOnly)
KOVRA_DEFINE_TABLE_CODEC(Quota, "Quota", quota_fields, kObjectOnly)
KOVRA_DEFINE_TABLE_CODEC(KeyGroupOption, "KeyGroupOption", group_option_fields, kObjectOnly)
KOVRA_DEFINE_TABLE_CODEC(KeyOptionsPolicy, "KeyOptionsPolicy", policy_fields, kObjectOnly)
KOVRA_DEFINE_TABLE_CODEC(KeyOptionsCapabilities, "KeyOptionsCapabilities", capabilities_fields,
                         kObjectOnly)
KOVRA_DEFINE_TABLE_CODEC(KeyOptions, "KeyOptions", key_options_fields, kObjectOnly)

Result<UserKeyUpdateRequest> Codec<UserKeyUpdateRequest>::read(const Node& n) {
  // `RecordReader` is not given `kObjectOnly`, so an array has to be turned away here to match the
  // table codecs.
  if (n->is_array()) return invalid_type(n.value(), "struct UserKeyUpdateRequest");
  RecordReader r(n, "UserKeyUpdateRequest");
  UserKeyUpdateRequest v;
  // Fields are required here that `UserKey` would default, because the writer sends them all: a
  // forgotten `remain_quota` read as 0 would go out as a real 0. The calls are not checked one by
  // one; `finish` gives the outcome.
  r.required("id", v.id);
  r.required("name", v.name);
  r.required("expired_time", v.expired_time);
  r.required("remain_quota", v.remain_quota);
  r.required("unlimited_quota", v.unlimited_quota);
  r.required("model_limits_enabled", v.model_limits_enabled);
  r.required("model_limits", v.model_limits);
  r.optional("allow_ips", v.allow_ips);
  r.required("group", v.group);
  r.required("cross_group_retry", v.cross_group_retry);
  r.required("status", v.status);
  r.optional("expected_fingerprint", v.expected_fingerprint);
  return r.finish(std::move(v));
}

// Reading this output back does not restore the request, since the fingerprint is gone; a
// comparison with it has to use the struct.
Json Codec<UserKeyUpdateRequest>::write(const UserKeyUpdateRequest& v) {
  return object({{"id", v.id},
                 {"name", v.name},
                 {"expired_time", v.expired_time},
                 {"remain_quota", v.remain_quota},
                 {"unlimited_quota", v.unlimited_quota},
                 {"model_limits_enabled", v.model_limits_enabled},
                 {"model_limits", v.model_limits},
                 {"allow_ips", json::write(v.allow_ips)},
                 {"group", v.group},
                 {"cross_group_retry", v.cross_group_retry},
                 {"status", v.status}});
}

Result<MintedKey> Codec<MintedKey>::read(const Node& n) {
  Result<MintedKey> r =
      read_fields<MintedKey>(n, "MintedKey", minted_key_read_fields(), kObjectOnly);
  // On failure there is no record to mask, so the error is returned before `r` is dereferenced.
  if (!r.ok()) return r;
  r->masked_key = masked(r->masked_key);
  return r;
}

// A `MintedKey` filled in by code has not passed through `read`, so its text is masked here too.
Json Codec<MintedKey>::write(const MintedKey& v) {
  return object({{"key_id", v.key_id},
                 {"name", v.name},
                 {"group", v.group},
                 {"status", v.status},
                 {"masked_key", json::write(masked(v.masked_key))},
                 {"created_time", v.created_time}});
}

}  // namespace kovra_core::json
