/*
 * Checks how the published desktop configuration is read, normalised, compared and written. Plain
 * text goes through read_published, which checks shape and types only; a server reply goes through
 * parse_response, which adds the size limit, the success flag and normalisation. normalize()
 * rewrites times, texts and URLs in place or refuses with a fixed message, and
 * validate_supported() separately compares the Codex values with those the application supports.
 * Most tests start from one valid configuration and change one thing, so a refusal can be traced
 * to that change.
 */
#include "core/site/published_config.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <functional>
#include <string>

namespace {

namespace dc = kovra_core::desktop_config;
namespace json = kovra_core::json;
using dc::PublishedDesktopConfig;
using kovra_core::ErrorCode;
using kovra_core::KovraError;

// A complete, valid configuration; tests change one thing in it.
json::Json base_json() {
  // The publication time has an offset on purpose: 08:00 at +08:00 is 00:00 UTC, which is how
  // kCanonical shows it after normalisation.
  return json::Json::parse(R"({
    "product": "kovra-desktop",
    "schema_version": 1,
    "config_version": 7,
    "published_at": "2025-03-01T08:00:00+08:00",
    "config": {
      "codex": {
        "default_model": "gpt-x",
        "model_reasoning_effort": "high",
        "service_tier": "fast",
        "provider_id": "kovrani",
        "provider_name": "Kovrani",
        "windows": {"sandbox": "unelevated"}
      },
      "claude": {"default_model": "claude-x"},
      "relay": {
        "default_line_id": "main",
        "lines": [
          {"id": "main", "display_name": "Main", "base_url": "https://relay.example.com"},
          {"id": "cdn", "display_name": "CDN", "base_url": "https://cdn.example.com"}
        ]
      }
    }
  })");
}

std::string envelope(const json::Json& data, bool success = true) {
  return json::Json{{"success", success}, {"message", "ok"}, {"data", data}}.dump();
}

// The result is read but not normalised: it still has the +08:00 time, and a test can break a rule
// before it calls normalize() itself.
PublishedDesktopConfig base() {
  auto r = dc::read_published(base_json().dump());
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.value();
}

// Gives the exact bytes written, so member order and escaping can be compared as well as values.
std::string compact(const PublishedDesktopConfig& c) {
  return json::to_compact(json::write(c)).value();
}

// The pieces join into one line without spaces. Members stand in declaration order and the time is
// in UTC, so this is the normalised form of base_json().
const char* const kCanonical =
    R"({"product":"kovra-desktop","schema_version":1,"config_version":7,)"
    R"("published_at":"2025-03-01T00:00:00Z","config":{"codex":{"default_model":"gpt-x",)"
    R"("model_reasoning_effort":"high","service_tier":"fast","provider_id":"kovrani",)"
    R"("provider_name":"Kovrani","windows":{"sandbox":"unelevated"}},"claude":)"
    R"({"default_model":"claude-x"},"relay":{"default_line_id":"main","lines":[{"id":"main",)"
    R"("display_name":"Main","base_url":"https://relay.example.com"},{"id":"cdn",)"
    R"("display_name":"CDN","base_url":"https://cdn.example.com"}]}}})";

// ---- Reading and writing -------------------------------------------------

TEST(PublishedConfigReadTest, WritesMembersInDeclarationOrderWhateverTheInputOrder) {
  // The same configuration with every object's members reversed.
  std::function<json::Json(const json::Json&)> reverse = [&](const json::Json& v) {
    // Arrays keep their order, since the order of relay lines is part of the value; only the
    // objects inside them are reversed.
    if (v.is_array()) {
      json::Json out = json::Json::array();
      for (const auto& item : v) out.push_back(reverse(item));
      return out;
    }
    if (!v.is_object()) return v;
    json::Json out = json::Json::object();
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    // The recursive call reverses each member's value too, so the nested objects are also out of
    // order.
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) out[*k] = reverse(v[*k]);
    return out;
  };
  auto parsed = PublishedDesktopConfig::parse_response(envelope(reverse(base_json())));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // parse_response normalises, which is why the time matches the UTC text here and not the input's
  // +08:00.
  EXPECT_EQ(compact(*parsed), kCanonical);
  auto again = dc::read_published(kCanonical);
  ASSERT_TRUE(again.ok());
  // read_published does not normalise, so equality shows that the canonical text reads back to
  // exactly the value it was written from.
  EXPECT_EQ(*again, *parsed);
}

TEST(PublishedConfigReadTest, NullableMembersAndEscapes) {
  json::Json j = base_json();
  // Null is a legal value for these members, but leaving them out is an error, as ReaderRefusals
  // shows.
  j["config"]["codex"]["service_tier"] = nullptr;
  j["config"]["codex"]["windows"]["sandbox"] = nullptr;
  // Control characters get through because the reader does not judge content; normalize() is what
  // refuses them.
  j["config"]["codex"]["provider_name"] = "q\"b\\\b\f\n\r\t\x01\x7f\xC3\xA9/";
  auto c = dc::read_published(j.dump());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->config.codex.service_tier, std::nullopt);
  const std::string out = compact(*c);
  EXPECT_NE(out.find(R"("service_tier":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("windows":{"sandbox":null})"), std::string::npos);
  EXPECT_NE(out.find("\"provider_name\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\x7f\xC3\xA9/\""),
            std::string::npos)
      << out;
}

TEST(PublishedConfigReadTest, UnknownMemberRefusedAtEveryLevel) {
  struct Case {
    const char* where;
    // Returns a reference into the envelope, so the surplus member lands in the document itself
    // and not in a copy.
    std::function<json::Json&(json::Json&)> object;
    // The wording depends on how many names are known: one stands alone, two are joined by "or",
    // and three or more follow "one of".
    const char* expected;
  };
  const Case cases[] = {
      {"envelope", [](json::Json& e) -> json::Json& { return e; },
       "one of `success`, `message`, `data`"},
      {"configuration", [](json::Json& e) -> json::Json& { return e["data"]; },
       "one of `product`, `schema_version`, `config_version`, `published_at`, `config`"},
      {"config", [](json::Json& e) -> json::Json& { return e["data"]["config"]; },
       "one of `codex`, `claude`, `relay`"},
      {"codex", [](json::Json& e) -> json::Json& { return e["data"]["config"]["codex"]; },
       "one of `default_model`, `model_reasoning_effort`, `service_tier`, `provider_id`, "
       "`provider_name`, `windows`"},
      {"windows",
       [](json::Json& e) -> json::Json& { return e["data"]["config"]["codex"]["windows"]; },
       "`sandbox`"},
      {"claude", [](json::Json& e) -> json::Json& { return e["data"]["config"]["claude"]; },
       "`default_model`"},
      {"relay", [](json::Json& e) -> json::Json& { return e["data"]["config"]["relay"]; },
       "`default_line_id` or `lines`"},
      {"line",
       [](json::Json& e) -> json::Json& { return e["data"]["config"]["relay"]["lines"][1]; },
       "one of `id`, `display_name`, `base_url`"},
  };
  for (const Case& c : cases) {
    json::Json e = json::Json::parse(envelope(base_json()));
    c.object(e)["surplus"] = "x";
    auto r = PublishedDesktopConfig::parse_response(e.dump());
    ASSERT_FALSE(r.ok()) << c.where;
    EXPECT_EQ(r.error().code(), ErrorCode::DesktopConfigInvalid);
    // A reader error carries its details in the message only; its parameters stay an empty object.
    EXPECT_EQ(r.error().params(), json::Json::object());
    // The column differs from case to case, so the comparison stops just before it.
    const std::string prefix = std::string("invalid desktop configuration response: ") +
                               "unknown field `surplus`, expected " + c.expected +
                               " at line 1 column ";
    EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
  }
}

TEST(PublishedConfigReadTest, ReaderRefusals) {
  struct Case {
    const char* name;
    std::function<void(json::Json&)> change;
    const char* message;  // the reader's text without its position
  };
  // Whole numbers out of range are an "invalid value", while another kind of number or type is an
  // "invalid type". So -1 fails by value, 2.0 fails by type although it is whole, and 4294967296,
  // which is 2^32, is the first integer too large for u32.
  const Case cases[] = {
      {"no service_tier", [](json::Json& j) { j["config"]["codex"].erase("service_tier"); },
       "missing field `service_tier`"},
      {"no model_reasoning_effort",
       [](json::Json& j) { j["config"]["codex"].erase("model_reasoning_effort"); },
       "missing field `model_reasoning_effort`"},
      {"no sandbox", [](json::Json& j) { j["config"]["codex"]["windows"].erase("sandbox"); },
       "missing field `sandbox`"},
      {"null claude model", [](json::Json& j) { j["config"]["claude"]["default_model"] = nullptr; },
       "invalid type: null, expected a string"},
      {"null product", [](json::Json& j) { j["product"] = nullptr; },
       "invalid type: null, expected a string"},
      {"null config", [](json::Json& j) { j["config"] = nullptr; },
       "invalid type: null, expected struct DesktopConfig"},
      {"codex as array", [](json::Json& j) { j["config"]["codex"] = json::Json::array(); },
       "invalid type: sequence, expected struct CodexDefaults"},
      {"line as string", [](json::Json& j) { j["config"]["relay"]["lines"][0] = "x"; },
       "invalid type: string \"x\", expected struct DesktopRelayLine"},
      {"null lines", [](json::Json& j) { j["config"]["relay"]["lines"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"schema 2^32", [](json::Json& j) { j["schema_version"] = 4294967296ULL; },
       "invalid value: integer `4294967296`, expected u32"},
      {"schema as text", [](json::Json& j) { j["schema_version"] = "1"; },
       "invalid type: string \"1\", expected u32"},
      {"version -1", [](json::Json& j) { j["config_version"] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"version 2.0", [](json::Json& j) { j["config_version"] = 2.0; },
       "invalid type: floating point `2.0`, expected u64"},
      {"sandbox number", [](json::Json& j) { j["config"]["codex"]["windows"]["sandbox"] = 1; },
       "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    json::Json j = base_json();
    c.change(j);
    auto r = dc::read_published(j.dump());
    ASSERT_FALSE(r.ok()) << c.name;
    // The 9 is the length of " at line ". Including it proves that the message ends where
    // expected; a longer message with the same start would fail.
    EXPECT_EQ(r.error().message().substr(0, std::string(c.message).size() + 9),
              std::string(c.message) + " at line ")
        << c.name << ": " << r.error().message();
  }
}

TEST(PublishedConfigReadTest, RefusalsOfTheRawText) {
  // These cases edit the text directly, because a parsed object cannot hold the same member twice.
  const std::string good = base_json().dump();
  struct Case {
    std::string text;
    const char* message;
  };
  // Column 24 is the closing quote of the second "product", so a duplicate is reported once its
  // name is read. In the next case the repeated member also has a value of the wrong type, yet the
  // duplicate is what gets reported. The cut of one character removes the final brace so that a
  // member can be added.
  const Case cases[] = {
      {R"({"product":"a","product":"b"})", "duplicate field `product` at line 1 column 24"},
      {good.substr(0, good.size() - 1) + ",\"config_version\":1e3}",
       "duplicate field `config_version`"},
      {R"({"config_version":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {good + " x", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto r = dc::read_published(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message().substr(0, std::string(c.message).size()), c.message);
  }
  // The largest u32 and u64 values and an empty line list all pass the reader. The narrower limits
  // (schema 1, versions up to 2^53-1, 1 to 16 lines) belong to normalize().
  json::Json max_schema = base_json();
  max_schema["schema_version"] = 4294967295ULL;
  max_schema["config_version"] = 18446744073709551615ULL;
  max_schema["config"]["relay"]["lines"] = json::Json::array();
  auto wide = dc::read_published(max_schema.dump());
  ASSERT_TRUE(wide.ok()) << wide.error().message();
  EXPECT_EQ(wide->schema_version, 4294967295u);
  EXPECT_EQ(wide->config_version, 18446744073709551615ULL);
  EXPECT_TRUE(wide->config.relay.lines.empty());
}

// ---- The reply body ------------------------------------------------------

TEST(PublishedConfigResponseTest, SizeLimitIsTestedBeforeParsing) {
  const std::string body = envelope(base_json());
  // Spaces after the document are valid JSON, so padding changes the size without changing the
  // content. The limit itself, 256 * 1024 = 262144 bytes, is still accepted.
  const std::string at_limit = body + std::string(dc::kMaxResponseBytes - body.size(), ' ');
  ASSERT_EQ(at_limit.size(), 262144u);
  auto ok = PublishedDesktopConfig::parse_response(at_limit);
  ASSERT_TRUE(ok.ok()) << ok.error().message();

  // One more space keeps the text valid, so only the size check can refuse it. Its message also
  // lacks the prefix that reader errors get.
  auto over = PublishedDesktopConfig::parse_response(at_limit + " ");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(),
            KovraError(ErrorCode::DesktopConfigInvalid, "desktop configuration exceeds 256 KiB"));
}

TEST(PublishedConfigResponseTest, EnvelopeOutcomes) {
  // The data is complete and valid, so the refusal comes from the flag alone.
  const std::string not_ok = envelope(base_json(), false);
  auto refused = PublishedDesktopConfig::parse_response(not_ok);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), KovraError(ErrorCode::DesktopConfigInvalid,
                                        "desktop configuration response was not successful"));

  struct Case {
    std::string body;
    const char* reader_text;
  };
  // The first two bodies have success set to false but report a reader error: the flag counts only
  // after the whole envelope has been read.
  const Case cases[] = {
      {R"({"success":false,"message":"m","data":null})",
       "invalid type: null, expected struct PublishedDesktopConfig at line 1 column "},
      {R"({"success":false,"message":"m"})", "missing field `data` at line 1 column "},
      {envelope(base_json()) + "{}", "trailing characters at line 1 column "},
      {"<html>", "expected value at line 1 column 1"},
      {R"({"success":"yes","message":"m","data":{}})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) {
    auto r = PublishedDesktopConfig::parse_response(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().code(), ErrorCode::DesktopConfigInvalid);
    // parse_response puts this prefix before the reader's text, position included.
    const std::string expected =
        std::string("invalid desktop configuration response: ") + c.reader_text;
    EXPECT_EQ(r.error().message().substr(0, expected.size()), expected) << r.error().message();
  }

  // What normalisation refuses comes through unchanged.
  json::Json newer = base_json();
  newer["schema_version"] = 2;
  // Schema 2 fits the reader's types, so the refusal comes from the normalisation inside
  // parse_response and keeps its own error code.
  auto unsupported = PublishedDesktopConfig::parse_response(envelope(newer));
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().code(), ErrorCode::DesktopConfigUnsupported);
}

// ---- Normalisation -------------------------------------------------------

std::vector<dc::DesktopRelayLine> numbered_lines(int n) {
  std::vector<dc::DesktopRelayLine> lines;
  for (int i = 0; i < n; ++i) {
    const std::string id = "l" + std::to_string(i);
    // The number goes into both id and host, so no two lines collide and a test of the line count
    // cannot fail on duplicates.
    lines.push_back({id, "Line " + std::to_string(i), "https://" + id + ".example.com"});
  }
  return lines;
}

TEST(PublishedConfigNormalizeTest, Refusals) {
  using Change = std::function<void(PublishedDesktopConfig&)>;
  struct Case {
    const char* name;
    Change change;
    const char* message;
  };
  // Changes the second line only. The first stays valid, is still the default, and serves as the
  // partner in the duplicate cases. Capturing the bare pointer works because the callers pass
  // string literals.
  auto line_url = [](const char* url) -> Change {
    return [url](PublishedDesktopConfig& c) { c.config.relay.lines[1].base_url = url; };
  };
  const std::string chinese_129(43 * 3, 'x');
  // Text limits count bytes and not characters, and text made only of spaces counts as empty. The
  // product name must match exactly, and a trailing tab in a model is refused and not trimmed
  // away. The duplicate check compares canonical URLs, so capitals, the default port or a final
  // slash do not make a line distinct. 9007199254740992 is 2^53, the first version refused.
  const Case cases[] = {
      {"product with a space", [](auto& c) { c.product = "kovra-desktop "; },
       "desktop configuration is for a different product"},
      {"version 0", [](auto& c) { c.config_version = 0; },
       "desktop configuration version is not a positive safe integer"},
      {"version 2^53", [](auto& c) { c.config_version = 9007199254740992ULL; },
       "desktop configuration version is not a positive safe integer"},
      {"date alone", [](auto& c) { c.published_at = "2025-03-01"; },
       "desktop configuration publication time must be RFC3339"},
      {"padded time", [](auto& c) { c.published_at = " 2025-03-01T00:00:00Z"; },
       "desktop configuration publication time must be RFC3339"},
      // In UTC these fall in year -1 and year 10000, which RFC 3339 cannot write.
      {"year before 0000 in UTC", [](auto& c) { c.published_at = "0000-01-01T00:00:00+08:00"; },
       "desktop configuration publication time must be RFC3339"},
      {"year after 9999 in UTC", [](auto& c) { c.published_at = "9999-12-31T23:30:00-01:00"; },
       "desktop configuration publication time must be RFC3339"},
      {"tab in model", [](auto& c) { c.config.codex.default_model = "gpt-x\t"; },
       "codex.default_model contains control characters"},
      {"C1 control", [](auto& c) { c.config.codex.default_model = "gpt\xC2\x85x"; },
       "codex.default_model contains control characters"},
      {"DEL", [](auto& c) { c.config.claude.default_model = "a\x7f"; },
       "claude.default_model contains control characters"},
      {"blank model", [](auto& c) { c.config.codex.default_model = "   "; },
       "codex.default_model must contain 1\u2013256 bytes"},
      {"long model", [](auto& c) { c.config.codex.default_model = std::string(257, 'm'); },
       "codex.default_model must contain 1\u2013256 bytes"},
      {"empty claude model", [](auto& c) { c.config.claude.default_model = ""; },
       "claude.default_model must contain 1\u2013256 bytes"},
      {"65-byte provider", [](auto& c) { c.config.codex.provider_id = std::string(65, 'p'); },
       "codex.provider_id must contain 1\u201364 bytes"},
      {"dotted provider", [](auto& c) { c.config.codex.provider_id = "a.b"; },
       "codex.provider_id is not a valid identifier"},
      {"empty provider name", [](auto& c) { c.config.codex.provider_name = " "; },
       "codex.provider_name must contain 1\u2013128 bytes"},
      {"empty effort", [](auto& c) { c.config.codex.model_reasoning_effort = ""; },
       "codex.model_reasoning_effort must contain 1\u201364 bytes"},
      {"tier with a space", [](auto& c) { c.config.codex.service_tier = "fa st"; },
       "codex.service_tier is not a valid identifier"},
      {"accented sandbox", [](auto& c) { c.config.codex.windows.sandbox = "\xC3\xA9"; },
       "codex.windows.sandbox is not a valid identifier"},
      {"empty default line", [](auto& c) { c.config.relay.default_line_id = ""; },
       "relay.default_line_id must contain 1\u201364 bytes"},
      {"no lines", [](auto& c) { c.config.relay.lines.clear(); },
       "desktop configuration must contain 1\u201316 relay lines"},
      {"17 lines", [](auto& c) { c.config.relay.lines = numbered_lines(17); },
       "desktop configuration must contain 1\u201316 relay lines"},
      {"line id with a space", [](auto& c) { c.config.relay.lines[1].id = "c d"; },
       "relay line ID is not a valid identifier"},
      // 43 characters of three bytes each: 129 bytes.
      {"129-byte display name",
       [](auto& c) {
         std::string name;
         for (int i = 0; i < 43; ++i) name += "\xE7\xBA\xBF";
         c.config.relay.lines[1].display_name = name;
       },
       "relay line display name must contain 1\u2013128 bytes"},
      {"long base URL",
       [](auto& c) {
         // The start of the URL has 22 bytes, so 2,027 more make 2,049, one over the limit.
         c.config.relay.lines[1].base_url = "https://x.example.com/" + std::string(2027, 'a');
       },
       "relay line base URL must contain 1\u20132048 bytes"},
      {"base URL long only in canonical form",
       [](auto& c) {
         // 2,022 bytes as written; each "é" becomes "%C3%A9" in the kept form.
         std::string url = "https://x.example.com/";
         // The canonical length is 22 + 1,000 * 6 = 6,022 bytes, the number in the message. The
         // limit therefore applies to the rewritten URL as well as to the one given.
         for (int i = 0; i < 1000; ++i) url += "\xC3\xA9";
         c.config.relay.lines[1].base_url = url;
       },
       "relay line base URL must contain 1\u20132048 bytes (canonical form: 6022 bytes)"},
      {"no URL", line_url("relay example"), "invalid relay URL"},
      {"bad port", line_url("https://relay.example.com:99999"), "invalid relay URL"},
      {"http", line_url("http://relay2.example.com"),
       "relay URL must be HTTPS without credentials, query, or fragment"},
      {"user", line_url("https://user@relay2.example.com"),
       "relay URL must be HTTPS without credentials, query, or fragment"},
      {"password", line_url("https://:pw@relay2.example.com"),
       "relay URL must be HTTPS without credentials, query, or fragment"},
      {"query", line_url("https://relay2.example.com/?a=1"),
       "relay URL must be HTTPS without credentials, query, or fragment"},
      {"empty query", line_url("https://relay2.example.com?"),
       "relay URL must be HTTPS without credentials, query, or fragment"},
      {"empty fragment", line_url("https://relay2.example.com#"),
       "relay URL must be HTTPS without credentials, query, or fragment"},
      {"v1 with slash", line_url("https://relay2.example.com/v1/"),
       "relay base URL must not end in /v1"},
      {"nested v1", line_url("https://relay2.example.com/api/v1"),
       "relay base URL must not end in /v1"},
      {"same URL but a slash", line_url("https://relay.example.com/"),
       "desktop configuration contains duplicate relay lines"},
      {"same URL in capitals", line_url("HTTPS://RELAY.example.com:443"),
       "desktop configuration contains duplicate relay lines"},
      {"same id", [](auto& c) { c.config.relay.lines[1].id = "main"; },
       "desktop configuration contains duplicate relay lines"},
      {"unknown default line", [](auto& c) { c.config.relay.default_line_id = "nope"; },
       "default relay line does not exist"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh configuration, so an earlier change cannot cause a later refusal.
    PublishedDesktopConfig config = base();
    c.change(config);
    auto r = config.normalize();
    ASSERT_FALSE(r.ok()) << c.name;
    // The error is compared as a whole, so the code must match and the message may have nothing
    // before or after it.
    EXPECT_EQ(r.error(), KovraError(ErrorCode::DesktopConfigInvalid, c.message)) << c.name;
  }
}

#if KOVRA_HAVE_TESTDATA
// A reply the fuzzer found: its base URL fits as written and not in the kept
// form. It must be refused at once, never cached and then unreadable.
TEST(PublishedConfigNormalizeTest, FuzzFindingsReadBackOrAreRefused) {
  const std::string body = kovra_test::read_file(
      KOVRA_TESTDATA_DIR "/fuzz-findings/published-config-canonical-length.json");
  auto parsed = PublishedDesktopConfig::parse_response(body);
  ASSERT_FALSE(parsed.ok());
  // The canonical form is 87 bytes over the limit of 2,048; finding its length in the message
  // shows that this check refused the reply and not an earlier one.
  EXPECT_NE(parsed.error().message().find("canonical form: 2135 bytes"), std::string::npos)
      << parsed.error().message();
}
#endif

TEST(PublishedConfigNormalizeTest, UnsupportedSchemaNamesTheVersion) {
  // The values on both sides of the supported schema 1: an older and a newer schema get the same
  // answer.
  for (std::uint32_t schema : {0u, 2u}) {
    PublishedDesktopConfig config = base();
    config.schema_version = schema;
    // Alone, a version of 0 gives DesktopConfigInvalid. With both members wrong, the Unsupported
    // error below proves which check runs first.
    config.config_version = 0;  // checked after the schema
    auto r = config.normalize();
    ASSERT_FALSE(r.ok());
    // The refused schema number travels as a parameter, so a caller need not take it out of the
    // text.
    EXPECT_EQ(r.error(), KovraError(ErrorCode::DesktopConfigUnsupported,
                                    "this desktop configuration schema requires a newer "
                                    "application")
                             .with("schema_version", schema));
  }
}

TEST(PublishedConfigNormalizeTest, Rewrites) {
  using Change = std::function<void(PublishedDesktopConfig&)>;
  using Check = std::function<void(const PublishedDesktopConfig&)>;
  struct Case {
    const char* name;
    Change change;
    Check check;
  };
  // Builds the change and its matching check together, so input and expected output stand side by
  // side in the table.
  auto time_is = [](const char* in, const char* out) -> std::pair<Change, Check> {
    return {[in](auto& c) { c.published_at = in; },
            [out](const auto& c) { EXPECT_EQ(c.published_at, out); }};
  };
  // Like the Refusals test, this edits the second line and leaves the default line alone.
  auto url_is = [](const char* in, const char* out) -> std::pair<Change, Check> {
    return {[in](auto& c) { c.config.relay.lines[1].base_url = in; },
            [out](const auto& c) { EXPECT_EQ(c.config.relay.lines[1].base_url, out); }};
  };
  // Fractions are written with three, six or nine digits, as many as needed: .5 becomes .500, and
  // a whole second has none. In URLs, scheme and host become lower case, port 443 and the final
  // slash go, and 8443 stays. Path case is kept, so /V1 passes where /v1 is refused. /x/./y/../
  // resolves to /x/ and then loses its slash. Trimming also removes the wide space U+3000.
  const std::pair<const char*, std::pair<Change, Check>> cases[] = {
      {"offset to UTC", time_is("1970-01-01T08:00:00+08:00", "1970-01-01T00:00:00Z")},
      {"half second", time_is("1970-01-01T00:00:00.5Z", "1970-01-01T00:00:00.500Z")},
      {"micros", time_is("2001-01-01T00:00:00.123456-00:00", "2001-01-01T00:00:00.123456Z")},
      {"nanos, lower case",
       time_is("2001-01-01t00:00:00.000000001z", "2001-01-01T00:00:00.000000001Z")},
      {"first instant", time_is("0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z")},
      {"last second", time_is("9999-12-31T23:59:59+00:00", "9999-12-31T23:59:59Z")},
      {"canonical URL", url_is("HTTPS://Relay2.EXAMPLE.com:443/", "https://relay2.example.com")},
      {"capital V1",
       url_is("https://relay2.example.com/api/V1/", "https://relay2.example.com/api/V1")},
      {"dot segments",
       url_is("https://relay2.example.com:8443/x/./y/../", "https://relay2.example.com:8443/x")},
      {"trimmed model",
       {[](auto& c) { c.config.codex.default_model = " gpt-y\xE3\x80\x80"; },
        [](const auto& c) { EXPECT_EQ(c.config.codex.default_model, "gpt-y"); }}},
      {"default id matches after trimming",
       {[](auto& c) {
          // The two ids are padded differently, here with plain spaces and below with a no-break
          // space, so they match only if both are trimmed before the lookup.
          c.config.relay.default_line_id = " cdn ";
          c.config.relay.lines[1].id = "cdn\xC2\xA0";
        },
        [](const auto& c) {
          EXPECT_EQ(c.config.relay.default_line_id, "cdn");
          EXPECT_EQ(c.config.relay.lines[1].id, "cdn");
        }}},
      {"64-letter provider",
       {[](auto& c) { c.config.codex.provider_id = std::string(64, 'P'); },
        [](const auto& c) { EXPECT_EQ(c.config.codex.provider_id.size(), 64u); }}},
      {"null effort",
       {[](auto& c) { c.config.codex.model_reasoning_effort.reset(); },
        [](const auto& c) { EXPECT_FALSE(c.config.codex.model_reasoning_effort); }}},
      {"16 lines",
       {[](auto& c) {
          c.config.relay.lines = numbered_lines(16);
          // The new lines have no "main", so the default must move too. "l15" is the last of l0 to
          // l15, which shows that the lookup reaches the end of the list.
          c.config.relay.default_line_id = "l15";
        },
        [](const auto& c) { EXPECT_EQ(c.config.relay.lines.size(), 16u); }}},
      {"version 1", {[](auto& c) { c.config_version = 1; }, [](const auto&) {}}},
      {"version 2^53-1",
       {[](auto& c) { c.config_version = 9007199254740991ULL; },
        [](const auto& c) { EXPECT_EQ(c.config_version, 9007199254740991ULL); }}},
  };
  for (const auto& [name, change_check] : cases) {
    SCOPED_TRACE(name);
    PublishedDesktopConfig config = base();
    change_check.first(config);
    // normalize() rewrites the object in place, so the check below looks at config and r only
    // tells whether it worked.
    auto r = config.normalize();
    ASSERT_TRUE(r.ok()) << r.error().message();
    change_check.second(config);
    // Normalising what normalize produced changes nothing.
    PublishedDesktopConfig again = config;
    // A stored configuration may be normalised again after it is read back, so a second pass must
    // succeed and leave the value equal.
    ASSERT_TRUE(again.normalize().ok());
    EXPECT_EQ(again, config);
  }
}

TEST(PublishedConfigNormalizeTest, SupportedCodexValues) {
  struct Case {
    // No value is accepted for each of the three members, as the first case shows.
    std::optional<std::string> effort;
    std::optional<std::string> tier;
    std::optional<std::string> sandbox;
    const char* refused_field;  // nullptr when accepted
  };
  // The checks run in the order effort, tier, sandbox and stop at the first failure: the case with
  // three bad values names only the effort, and the next two correct one value at a time. Matching
  // is case-sensitive, so "Fast" and "High" are refused.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, nullptr},
      {"none", "fast", "elevated", nullptr},
      {"minimal", "flex", "unelevated", nullptr},
      {"xhigh", std::nullopt, std::nullopt, nullptr},
      {"extreme", "Fast", "none", "model_reasoning_effort"},
      {"low", "Fast", "none", "service_tier"},
      {"medium", "flex", "none", "windows.sandbox"},
      {"High", std::nullopt, std::nullopt, "model_reasoning_effort"},
  };
  for (const Case& c : cases) {
    // Starts from valid defaults and replaces just the three checked members, so nothing else can
    // cause a refusal.
    dc::CodexDefaults codex = base().config.codex;
    codex.model_reasoning_effort = c.effort;
    codex.service_tier = c.tier;
    codex.windows.sandbox = c.sandbox;
    auto r = codex.validate_supported();
    if (c.refused_field == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.refused_field;
    // The error names the member both in its text and in the "field" parameter. The Unsupported
    // code tells it apart from a malformed configuration.
    EXPECT_EQ(r.error(), KovraError(ErrorCode::DesktopConfigUnsupported,
                                    std::string("unsupported Codex ") + c.refused_field +
                                        "; update the app or the published defaults")
                             .with("field", c.refused_field));
  }
}

TEST(PublishedConfigTest, VersionAndEquality) {
  const PublishedDesktopConfig c = base();
  // The version joins the given address with the schema 1 and version 7 of base_json(); the
  // configuration itself does not hold the address.
  const dc::DesktopConfigVersion v = c.version("https://h.example/api/desktop/config");
  EXPECT_EQ(v, (dc::DesktopConfigVersion{"https://h.example/api/desktop/config", 1, 7}));
  EXPECT_EQ(json::to_compact(json::write(v)).value(),
            R"({"backend_url":"https://h.example/api/desktop/config","schema_version":1,)"
            R"("config_version":7})");

  PublishedDesktopConfig reordered = c;
  // The same lines in another order make a different configuration, because equality compares the
  // lists position by position.
  std::swap(reordered.config.relay.lines[0], reordered.config.relay.lines[1]);
  EXPECT_NE(reordered, c);
  PublishedDesktopConfig none_tier = c;
  PublishedDesktopConfig empty_tier = c;
  // No tier and an empty tier must stay distinct, because null is a permitted value while
  // normalize() requires any tier given to be a valid identifier.
  none_tier.config.codex.service_tier.reset();
  empty_tier.config.codex.service_tier = "";
  EXPECT_NE(none_tier, empty_tier);
  PublishedDesktopConfig copy = c;
  // A copy owns its lines, so changing one must not show in the original.
  copy.config.relay.lines[0].display_name = "changed";
  EXPECT_EQ(c.config.relay.lines[0].display_name, "Main");
}

}  // namespace
