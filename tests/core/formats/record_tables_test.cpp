// Every record described by a field table, walked field by field: what a
// missing key, a null and a repeated key do, and that a full record writes
// back its members in table order. What a single record does beyond its
// table is tested beside that record.
#include <gtest/gtest.h>

#include "core/site/desktop_config.h"
#include "core/formats/json_fields.h"
#include "core/store/provider_records.h"
#include "core/store/settings.h"
#include "core/store/settings_records.h"
#include "core/site/site.h"

namespace {

namespace json = kovra_core::json;
namespace settings = kovra_core::settings;
using json::Json;
using json::Presence;

// One full record per type: every member present and not null.
template <class T>
struct Sample;

// Each use becomes an explicit specialization of Sample, ended by the semicolon after the call.
// The commas inside the JSON do no harm because a raw string is one token to the preprocessor.
// unknown_ok says whether the record's reader passes over a key outside its table or fails on it.
#define SAMPLE(Type, text, unknown_ok)                \
  template <>                                         \
  struct Sample<Type> {                               \
    static constexpr const char* kText = text;        \
    static constexpr bool kSkipsUnknown = unknown_ok; \
  }

SAMPLE(settings::CredentialRef,
       R"({"source":"cli","issuer":"https://i","subject":"s","id":7,"local_handle":"h"})", true);
SAMPLE(settings::ClaudeModels, R"({"default":"d","opus":"o","sonnet":"s","haiku":"h"})", true);
SAMPLE(settings::NotifySettings,
       R"({"threshold_raw_units":5,"enabled":false,"last_band":"warn",
           "last_notified_at":"2024-01-02T03:04:05+00:00"})",
       true);
SAMPLE(settings::CodexMultiAgent, R"({"enabled":true,"max_threads":3})", true);
// Only the record's own members have to be complete. The credential_ref nested here leaves out id
// and local_handle, which are walked through the CredentialRef sample instead.
SAMPLE(settings::AppliedBinding,
       R"({"desktop_config":{"backend_url":"https://b","schema_version":1,"config_version":2},
           "codex_provider_id":"p",
           "credential_ref":{"source":"user","issuer":"https://i","subject":"s"},
           "claude_models":{"default":"d","opus":"o","sonnet":"s","haiku":"h"},
           "vault_handle":"tool-credential-codex-1","model":"m","relay_base_url":"https://r",
           "applied_at":"2024-01-02T03:04:05+00:00","verified_at":"2024-01-02T03:04:05+00:00",
           "verification":"passed","configuration_fingerprint":"f"})",
       true);
SAMPLE(settings::AgentState,
       R"({"applied_binding":null,"connected":true,"unmanaged_after_migration":true,
           "full_access":true,"codex_multi_agent":{"enabled":true,"max_threads":2},"model":"m"})",
       true);
SAMPLE(settings::ProviderAdvanced,
       R"({"reasoning_effort":"high","review_model":"r","approval_policy":"never",
           "sandbox_mode":"read-only","model_context_window":1000,
           "model_auto_compact_token_limit":900,"claude_opus_model":"o",
           "claude_sonnet_model":"s","claude_haiku_model":"h",
           "claude_permission_mode":"plan"})",
       true);
SAMPLE(settings::PlatformBinding,
       R"({"line_base_url":"https://l/v1","advanced":{},"issuer":"https://i","subject":"s",
           "key_id":42,"line_id":"main","models":["a","b"],"notes":"n","website":"https://w"})",
       true);
SAMPLE(settings::LocalProvider,
       R"({"platform":{"issuer":"https://i","subject":"s","key_id":1,"line_id":"main",
                       "models":[],"website":"https://w"},
           "api_format":"openai_chat","id":"provider-1","revision":"1","agent":"codex",
           "name":"n","base_url":"https://b","model":"m","masked_key":"••••••••",
           "vault_handle":"local-provider-key-1"})",
       true);
SAMPLE(settings::ConnectionMode,
       R"({"mode":"route","default_provider":"p1","members":["p1","p2"],"fingerprint":"f",
           "member_revisions":{"p1":"r1"},"proxy_fingerprint":"pf","backup_id":"1-2",
           "catalog_before":"c","claude_picker_before":{"x":[1,true]}})",
       true);
SAMPLE(settings::ProviderGateway,
       R"({"id":"g","revision":"r","name":"n","profiles":{"codex":"p1"}})", true);
// The one record here marked false: an extra key in it must fail the read. If a reader becomes
// stricter or more lenient, its flag has to change with it.
SAMPLE(kovra_core::desktop_config::DesktopConfigVersion,
       R"({"backend_url":"https://b","schema_version":1,"config_version":7})", false);
SAMPLE(kovra_core::site::LineConfig,
       R"({"id":"main","display_name":"d","base_url":"https://b","weight":3,
           "description":"x"})",
       true);
SAMPLE(kovra_core::site::SiteConfig,
       R"({"site_id":"s","display_name":"d","app_title":"a","product_name":"p",
           "auto_key_name":"k","issuer":"https://i","client_id":"c","relay_base_url":"https://r",
           "web_url":"https://w","quota_per_unit":500000,"codex_provider_id":"p",
           "codex_default_model":"m","codex_pinned_version":"1.0.0",
           "codex_desktop_windows_installer_url":"https://x","lines":[]})",
       true);
SAMPLE(settings::Settings,
       R"({"schema_version":1,"language":"en","theme":"dark","issuer":"https://i",
           "client_id":"c","relay_base_url":"https://r","selection_group":"g",
           "selection_model":"m","agents":{"codex":{"connected":true}},
           "configuration_keys":{"codex":{"source":"user","issuer":"https://i","subject":"s"}},
           "local_providers":{},"connection_modes":{},"provider_gateways":{},
           "pending_local_credential_cleanup":["x"],
           "notify":{"threshold_raw_units":1,"enabled":true},"quota_per_unit":3,
           "close_to_tray":true,"autostart":true,"telemetry_opted_in":true,"lines_mode":"auto",
           "pinned_line":"hk","cli_key_id":5,"cli_key_masked":"sk-abc…wxyz",
           "cli_key_source":"cli","cli_key_issuer":"https://i","cli_key_subject":"s",
           "disclosure_accepted":true})",
       true);

#undef SAMPLE

template <class T>
class RecordTableTest : public ::testing::Test {};

using Records =
    ::testing::Types<settings::CredentialRef, settings::ClaudeModels, settings::NotifySettings,
                     settings::CodexMultiAgent, settings::AppliedBinding, settings::AgentState,
                     settings::ProviderAdvanced, settings::PlatformBinding, settings::LocalProvider,
                     settings::ConnectionMode, settings::ProviderGateway,
                     kovra_core::desktop_config::DesktopConfigVersion, kovra_core::site::LineConfig,
                     kovra_core::site::SiteConfig, settings::Settings>;
// A record in this list needs a SAMPLE above, since the primary Sample template has no body and
// the tests would not compile without one. A sample whose type is missing from the list is
// compiled but not tested.
TYPED_TEST_SUITE(RecordTableTest, Records);

// Parses the text anew on each call, so a test can erase or overwrite members in its own copy and
// still get the full record from the next call.
template <class T>
Json sample() {
  return json::parse(Sample<T>::kText).value().value();
}

// Takes the JSON through text and the record back to JSON, so reader and writer both run. An error
// from printing or reading is passed on, which lets the tests look at the reader's message.
template <class T>
kovra_core::Result<Json> round_trip(const Json& input) {
  auto text = json::to_compact(input);
  if (!text.ok()) return std::move(text).error();
  auto r = json::read_text<T>(*text);
  if (!r.ok()) return std::move(r).error();
  return json::write(*r);
}

TYPED_TEST(RecordTableTest, FullRecordWritesMembersInTableOrder) {
  const auto fields = json::Codec<TypeParam>::fields();
  auto out = round_trip<TypeParam>(sample<TypeParam>());
  ASSERT_TRUE(out.ok()) << out.error().message();
  std::vector<std::string> written, table;
  // items() walks members in stored order, so comparing the two vectors catches a wrong order as
  // well as a lost or extra member. A member omitted when it has no value appears in `written`
  // only because the sample gives it one, so a new field of that kind needs a sample value too.
  for (const auto& member : out->items()) written.push_back(member.key());
  for (const auto& f : fields) table.push_back(f.key);
  EXPECT_EQ(written, table);
  // And the written form reads back to an equal record.
  auto again = round_trip<TypeParam>(*out);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *out);
}

// For each field three altered copies of the sample are read: without the key, with null, and with
// the key twice. SCOPED_TRACE adds the key to a failure, as the same assertions run for each
// field.
TYPED_TEST(RecordTableTest, MissingNullAndRepeatedKeys) {
  for (const auto& f : json::Codec<TypeParam>::fields()) {
    SCOPED_TRACE(f.key);
    Json without = sample<TypeParam>();
    without.erase(f.key);
    auto missing = round_trip<TypeParam>(without);
    switch (f.presence) {
      case Presence::Required:
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().message(), "missing field `" + f.key + "`");
        break;
      case Presence::Defaulted:
        ASSERT_TRUE(missing.ok()) << missing.error().message();
        EXPECT_EQ(missing->at(f.key), f.fallback);
        break;
      case Presence::Optional:
        ASSERT_TRUE(missing.ok()) << missing.error().message();
        // The two optional kinds read alike and differ in what they write: this one keeps its key
        // with null, OmittedWhenNone leaves the key out.
        EXPECT_TRUE(missing->at(f.key).is_null());
        break;
      case Presence::OmittedWhenNone:
        ASSERT_TRUE(missing.ok()) << missing.error().message();
        EXPECT_FALSE(missing->contains(f.key));
        break;
    }

    // Null is "none" for the optional members and a type error elsewhere.
    Json with_null = sample<TypeParam>();
    with_null[f.key] = nullptr;
    auto nulled = round_trip<TypeParam>(with_null);
    // A defaulted member is on the refusing side: leaving its key out gives the fallback, but an
    // explicit null does not.
    const bool optional =
        f.presence == Presence::Optional || f.presence == Presence::OmittedWhenNone;
    EXPECT_EQ(nulled.ok(), optional);
    if (!optional) {
      EXPECT_TRUE(nulled.error().message().starts_with("invalid type: null"));
    }

    // A known key given twice fails, whatever the member.
    std::string text = json::to_compact(sample<TypeParam>()).value();
    // The repeat is built as text because a Json object holds one value per key. With the closing
    // brace cut off and the pair appended, {"enabled":true,"max_threads":3} becomes
    // {"enabled":true,"max_threads":3,"enabled":true}. The value comes from the sample, so the
    // repeat is the only thing wrong.
    text.pop_back();
    text += ",\"" + f.key + "\":" + json::to_compact(sample<TypeParam>().at(f.key)).value() + "}";
    auto twice = json::read_text<TypeParam>(text);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().message(), "duplicate field `" + f.key + "`");
  }
}

TYPED_TEST(RecordTableTest, UnknownMembersAreSkippedAndDropped) {
  Json extra = sample<TypeParam>();
  // The nested value makes the reader skip a whole subtree, with an array, an object and a null
  // inside, rather than a single token.
  extra["Zz_unknown"] = Json::parse(R"({"nested":[1,{"deep":null}]})");
  auto out = round_trip<TypeParam>(extra);
  if (!Sample<TypeParam>::kSkipsUnknown) {
    EXPECT_FALSE(out.ok());
    return;
  }
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, round_trip<TypeParam>(sample<TypeParam>()).value());
}

TYPED_TEST(RecordTableTest, RefusesScalarsNamingTheRecord) {
  // The struct name in messages is the record's own (minus the namespace).
  std::string name = ::testing::internal::GetTypeName<TypeParam>();
  // For kovra_core::settings::ClaudeModels this leaves ClaudeModels. With no colon rfind gives
  // npos, and adding one wraps to 0, which keeps the whole name.
  name = name.substr(name.rfind(':') + 1);
  for (const char* text : {"null", "1", "\"x\"", "true", "{\"a\":1} x"}) {
    auto r = json::read_text<TypeParam>(text);
    ASSERT_FALSE(r.ok()) << text;
    // The last text is an object with something after it. Only its refusal is checked, because a
    // record may object to its members before the trailing x is reached.
    if (text[0] != '{') {
      EXPECT_TRUE(r.error().message().ends_with("expected struct " + name));
    }
  }
}

}  // namespace
