// The JSON forms of the account API's records: what is read from the
// platform, what is written to the page or sent back.
#include <gtest/gtest.h>

#include "api/analytics.h"
#include "api/announcements.h"
#include "api/client.h"
#include "api/discovery.h"
#include "api/types.h"
#include "core/formats/json.h"

namespace {

using namespace kovra_api;
using kovra_core::ErrorCode;
namespace json = kovra_core::json;

template <class T>
T read_ok(std::string_view text) {
  kovra_core::Result<T> r = json::read_text<T>(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string()) << " for " << text;
  return r.ok() ? std::move(r).value() : T{};
}

std::string compact(const json::Json& v) {
  return json::to_compact(v).value();
}

TEST(UserKeyRecord, ReadsThePlatformRecordAndWritesEveryFieldInPageOrder) {
  const types::UserKey key = read_ok<types::UserKey>(R"({
    "id": 42, "key": "sk-abcdefghijkl", "status": 1, "name": "laptop",
    "created_time": 1700000000, "accessed_time": 1700000100, "expired_time": -1,
    "remain_quota": 500, "unlimited_quota": false, "model_limits_enabled": true,
    "model_limits": "gpt-a,gpt-b", "allow_ips": null, "used_quota": 12, "group": "default",
    "cross_group_retry": true, "kind": "platform_application", "application_id": 7,
    "application_binding_id": 9, "user_id": 3})");
  EXPECT_EQ(key.id, 42);
  EXPECT_EQ(key.key, "sk-abcdefghijkl");
  EXPECT_FALSE(key.allow_ips.has_value());
  EXPECT_EQ(key.application_binding_id, 9);
  EXPECT_EQ(compact(json::write(key)),
            R"({"id":42,"key":"sk-abcdefghijkl","status":1,"name":"laptop",)"
            R"("created_time":1700000000,"accessed_time":1700000100,"expired_time":-1,)"
            R"("remain_quota":500,"unlimited_quota":false,"model_limits_enabled":true,)"
            R"("model_limits":"gpt-a,gpt-b","allow_ips":null,"used_quota":12,"group":"default",)"
            R"("cross_group_retry":true,"kind":"platform_application","application_id":7,)"
            R"("application_binding_id":9,"editable_fingerprint":null})");
}

TEST(UserKeyRecord, OnlyTheIdIsRequiredAndAbsentExpiryMeansNever) {
  const types::UserKey key = read_ok<types::UserKey>(R"({"id": 5})");
  EXPECT_EQ(key.expired_time, -1);
  EXPECT_EQ(key.application_id, 0);
  EXPECT_FALSE(json::read_text<types::UserKey>(R"({"name": "x"})").ok());
  EXPECT_FALSE(json::read_text<types::UserKey>(R"({"id": 1.5})").ok());
  EXPECT_FALSE(json::read_text<types::UserKey>(R"([5])").ok());
}

TEST(UserKeyRecord, UpdateRequestCarriesTheFingerprintButNeverSendsIt) {
  types::UserKey key = read_ok<types::UserKey>(
      R"({"id": 3, "name": "n", "status": 2, "allow_ips": "10.0.0.1", "group": "vip",
          "editable_fingerprint": "abc123"})");
  const types::UserKeyUpdateRequest req = key.update_request();
  EXPECT_EQ(req.expected_fingerprint, "abc123");
  EXPECT_EQ(compact(json::write(req)),
            R"({"id":3,"name":"n","expired_time":-1,"remain_quota":0,"unlimited_quota":false,)"
            R"("model_limits_enabled":false,"model_limits":"","allow_ips":"10.0.0.1",)"
            R"("group":"vip","cross_group_retry":false,"status":2})");
}

TEST(UserKeyRecord, UpdateRequestFromThePageNeedsEveryUpdateField) {
  const auto read = [](std::string_view t) {
    return json::read_text<types::UserKeyUpdateRequest>(t);
  };
  const std::string full =
      R"({"id":1,"name":"n","expired_time":-1,"remain_quota":0,"unlimited_quota":true,)"
      R"("model_limits_enabled":false,"model_limits":"","group":"","cross_group_retry":false,)"
      R"("status":1)";
  ASSERT_TRUE(read(full + "}").ok());
  EXPECT_FALSE(read(full + R"(,"expected_fingerprint":"f"})").value().allow_ips.has_value());
  EXPECT_EQ(read(full + R"(,"expected_fingerprint":"f"})").value().expected_fingerprint, "f");
  EXPECT_FALSE(read(R"({"id":1,"name":"n"})").ok());
  EXPECT_FALSE(read(full + R"(,"status":2})").ok()) << "a repeated field is refused";
}

TEST(UserKeyCreateRequestRecord, PageDefaultsDifferFromTheApplicationsOwnKey) {
  const types::UserKeyCreateRequest from_page =
      read_ok<types::UserKeyCreateRequest>(R"({"name": "k", "expired_time": -1})");
  EXPECT_EQ(compact(json::write(from_page)),
            R"({"name":"k","expired_time":-1,"remain_quota":0,"unlimited_quota":false,)"
            R"("model_limits_enabled":false,"model_limits":"","allow_ips":null,"group":"",)"
            R"("cross_group_retry":false})");
  EXPECT_EQ(compact(json::write(types::UserKeyCreateRequest{})),
            R"({"name":"Kovra desktop","expired_time":-1,"remain_quota":0,)"
            R"("unlimited_quota":true,"model_limits_enabled":false,"model_limits":"",)"
            R"("allow_ips":null,"group":"default","cross_group_retry":false})");
  EXPECT_FALSE(json::read_text<types::UserKeyCreateRequest>(R"({"name": "k"})").ok());
}

TEST(MintedKeyRecord, MaskedKeyIsMaskedBothWaysAndTheSecretNeverWritten) {
  const types::MintedKey key = read_ok<types::MintedKey>(
      R"({"key_id": 8, "key": "sk-0123456789abcdef", "name": "cli", "group": "default",
          "status": 1, "masked_key": "sk-0123456789abcdef", "created_time": 1700000000,
          "extra": true})");
  EXPECT_EQ(key.key, "sk-0123456789abcdef");
  EXPECT_EQ(key.masked_key, "sk-012…cdef");
  types::MintedKey unmasked = key;
  unmasked.masked_key = "0123456789";
  EXPECT_EQ(compact(json::write(unmasked)),
            R"({"key_id":8,"name":"cli","group":"default","status":1,)"
            R"("masked_key":"**********","created_time":1700000000})");
  unmasked.masked_key.reset();
  EXPECT_EQ(json::write(unmasked)["masked_key"], nullptr);
}

TEST(MintKeyRequestRecord, GroupIsLeftOutOnlyWhenNone) {
  types::MintKeyRequest req{"My laptop", std::nullopt, false};
  EXPECT_EQ(compact(json::write(req)), R"({"device_label":"My laptop","reuse_existing":false})");
  req.group = "";
  EXPECT_EQ(compact(json::write(req)),
            R"({"device_label":"My laptop","group":"","reuse_existing":false})");
}

TEST(GroupCatalogRecord, MissingListsAreEmptyAndTheMapIsWrittenInKeyOrder) {
  using Catalog = std::map<std::string, types::GroupCatalog>;
  const Catalog catalog =
      read_ok<Catalog>(R"({"vip": {"models": ["b"]}, "default": {"models": ["a"],
                          "image_generation_models": ["img"]}})");
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_TRUE(catalog.at("vip").image_generation_models.empty());
  EXPECT_EQ(compact(json::write(catalog)),
            R"({"default":{"models":["a"],"image_generation_models":["img"],)"
            R"("video_generation_models":[]},"vip":{"models":["b"],)"
            R"("image_generation_models":[],"video_generation_models":[]}})");
}

TEST(QuotaRecord, KeepsTheApplicationQuotaAsSent) {
  const types::Quota q = read_ok<types::Quota>(
      R"({"quota": 1500, "unlimited": false, "application_quota": {"used": 3},
          "quota_per_unit": 500000})");
  EXPECT_EQ(compact(json::write(q)),
            R"({"quota":1500,"unlimited":false,"application_quota":{"used":3},)"
            R"("quota_per_unit":500000})");
  EXPECT_FALSE(json::read_text<types::Quota>(R"({"quota": 1})").ok());
}

TEST(KeyOptionsRecord, WrittenInPageOrderWithSourceOnlyWhenGiven) {
  const types::KeyOptions o = read_ok<types::KeyOptions>(
      R"({"schema_version": 1, "scope": "personal_keys", "available": true,
          "groups": [{"id": "vip", "description": "fast", "ratio": 1.5, "models": null}],
          "models": ["m"], "policy": {"allow_empty_group": true, "auto_group": "auto"},
          "capabilities": {"groups_write": true}})");
  EXPECT_EQ(compact(json::write(o)),
            R"({"schema_version":1,"scope":"personal_keys","available":true,)"
            R"("groups":[{"id":"vip","name":null,"description":"fast","ratio":1.5,"models":null}],)"
            R"("models":["m"],"policy":{"allow_empty_group":true,"auto_group":"auto",)"
            R"("retry_with_multiple_groups":false,"retry_with_auto_group":false},)"
            R"("capabilities":{"groups_read":false,"groups_write":true,"models_read":false},)"
            R"("unavailable_reason":null})");
  types::KeyOptions from_catalogue = o;
  from_catalogue.source = "model_catalog_fallback";
  EXPECT_EQ(compact(json::write(from_catalogue)).substr(compact(json::write(o)).size() - 1),
            R"(,"source":"model_catalog_fallback"})");
}

TEST(SmallRecords, RevealMutationAndDiscovery) {
  EXPECT_EQ(read_ok<client::RevealedUserKey>(R"({"key": "abc"})").key, "abc");
  EXPECT_FALSE(json::read_text<client::RevealedUserKey>("{}").ok());
  const types::UserKey k =
      read_ok<client::UserKeyMutation>(R"({"id": 9, "name": "n", "group": "g", "status": 1})")
          .into_user_key();
  EXPECT_EQ(k.id, 9);
  EXPECT_EQ(k.group, "g");

  const discovery::Discovery d = read_ok<discovery::Discovery>(
      R"({"issuer": "https://a", "authorization_endpoint": "https://a/connect/authorize",
          "token_endpoint": "https://a/connect/token", "jwks_uri": "https://a/connect/jwks.json",
          "scopes_supported": ["openid", "keys.write"]})");
  EXPECT_TRUE(d.supports_key_minting());
  EXPECT_TRUE(d.code_challenge_methods_supported.empty());
  EXPECT_FALSE(json::write(d).contains("userinfo_endpoint"));
  discovery::Discovery without = d;
  without.scopes_supported = {"openid", "keys.read", "KEYS.WRITE"};
  EXPECT_FALSE(without.supports_key_minting());
  kovra_core::Result<discovery::Discovery> bad =
      json::read_text<discovery::Discovery>(R"({"issuer": "https://a"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("authorization_endpoint"), std::string::npos);
}

}  // namespace
