/*
 * Feeds HTTP status and body pairs to the reply parser and checks which payload or error comes
 * out. Two small record types with their own JSON codecs serve as payloads, and two helpers turn
 * the actual and the expected outcome into text, so each table row is a plain string comparison.
 * Further tests cover payload types that accept missing data, the shortening of quoted bodies, and
 * the message classifier called directly. In the tables, the order of the checks matters as much
 * as the checks themselves, since several rows match more than one rule.
 */
#include "core/envelope.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
namespace envelope = kovra_core::envelope;
namespace json = kovra_core::json;

// Small payload records standing in for the account API's replies.
struct Quota {
  std::int64_t remaining = 0;
  std::string unit;
};

struct Group {
  std::string name;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses the template, which the unnamed
// one does not, so that namespace is closed above and opened again below. It must also stand
// before the first use of parse with this type.
template <>
struct kovra_core::json::Codec<Quota> {
  static Result<Quota> read(const Node& n) {
    RecordReader r(n, "Quota");
    Quota v;
    // The calls on the reader are not checked one by one; a missing or unreadable field shows up
    // as the error that finish returns.
    r.required("remaining", v.remaining);
    // Most rows leave out unit and still succeed, with an empty string in its place.
    r.optional_or("unit", v.unit, std::string{});
    return r.finish(std::move(v));
  }
};

// Read as the value type of a map further down, where each key of the data object holds one of
// these records.
template <>
struct kovra_core::json::Codec<Group> {
  static Result<Group> read(const Node& n) {
    RecordReader r(n, "Group");
    Group v;
    r.required("name", v.name);
    return r.finish(std::move(v));
  }
};

namespace {

// The outcome of parse<Quota> as one comparable line: "ok remaining=N" or the
// error's compact JSON form (code, message, params in order).
std::string outcome(std::uint16_t status, std::string_view body) {
  Result<Quota> r = envelope::parse<Quota>(status, body);
  // Only remaining enters the text, so the rows say nothing about the value of unit.
  if (r.ok()) return "ok remaining=" + std::to_string(r->remaining);
  return r.error().to_json_text();
}

// Builds the expected error text by hand. The message is escaped through a JSON dump, but code and
// params are pasted in unchanged, so params must already be compact JSON with its keys in the
// parser's order. A null params leaves the key out: "API_ERROR", "m" and nullptr give
// {"code":"API_ERROR","message":"m"}.
std::string err(const char* code, const char* message, const char* params) {
  std::string out =
      std::string(R"({"code":")") + code + R"(","message":)" + json::Json(message).dump();
  if (params != nullptr) out += std::string(R"(,"params":)") + params;
  return out + "}";
}

// The message shows which path a reply took. With status 429, a readable failing envelope without
// a message gives RATE_LIMITED with an empty text, while a body that fits no known form gives the
// same code with the text "rate limited".
TEST(EnvelopeParseTest, RepliesDecideAsSpecified) {
  struct Case {
    const char* name;
    std::uint16_t status;
    // Becomes a string view at the call, which ends at the first zero byte, so a row cannot
    // contain one.
    const char* body;
    std::string expected;
  };
  const std::string unexpected_200 = "unexpected response (status 200)";
  // A readable envelope decides first, then an "error" member, and last the status alone: 429 is a
  // rate limit, an entirely empty 404 is an authentication failure, and the rest is API_ERROR
  // quoting the body. A missing message reads as empty, but a null one makes the envelope
  // unreadable. Data of the wrong shape does not disturb a failing envelope, yet a repeated data
  // key does. In the array form of "error" the third element is the code, and a fourth makes it
  // unreadable.
  const Case cases[] = {
      // Step 4: no usable body.
      {"empty 404", 404, "",
       err("AUTH_FAILED", "empty 404: credential rejected or feature disabled",
           R"({"status":404})")},
      {"empty 500", 500, "",
       err("API_ERROR", "unexpected response (status 500)", R"({"status":500,"body":""})")},
      {"white space is not empty", 404, " \n",
       err("API_ERROR", "unexpected response (status 404)", R"({"status":404,"body":" \n"})")},
      {"429 not JSON", 429, "<html>Too Many Requests</html>",
       err("RATE_LIMITED", "rate limited", R"({"status":429})")},
      {"2xx does not make garbage a success", 200, "OK",
       err("API_ERROR", unexpected_200.c_str(), R"({"status":200,"body":"OK"})")},
      {"array body", 500, "[1,2]",
       err("API_ERROR", "unexpected response (status 500)", R"({"status":500,"body":"[1,2]"})")},
      {"string body", 404, R"("x")",
       err("API_ERROR", "unexpected response (status 404)", R"({"status":404,"body":"\"x\""})")},
      {"trailing text", 200, R"({"success":true,"data":{"remaining":1}} x)",
       err("API_ERROR", unexpected_200.c_str(),
           R"({"status":200,"body":"{\"success\":true,\"data\":{\"remaining\":1}} x"})")},

      // Envelope, success.
      {"success ignores status", 500, R"({"success":true,"data":{"remaining":7}})",
       "ok remaining=7"},
      {"unknown keys skipped", 200, R"({"extra":[1],"success":true,"data":{"remaining":3,"x":0}})",
       "ok remaining=3"},
      {"success without data", 200, R"({"success":true})",
       err("API_ERROR", "success without data", nullptr)},
      {"success with null data", 200, R"({"success":true,"data":null})",
       err("API_ERROR", "success without data", nullptr)},
      {"data lacks a required field", 200, R"({"success":true,"data":{"unit":"usd"}})",
       err("API_ERROR", unexpected_200.c_str(),
           R"({"status":200,"body":"{\"success\":true,\"data\":{\"unit\":\"usd\"}}"})")},
      {"duplicate key inside data", 200, R"({"success":true,"data":{"remaining":1,"remaining":2}})",
       err("API_ERROR", unexpected_200.c_str(),
           R"({"status":200,"body":"{\"success\":true,\"data\":{\"remaining\":1,\"remaining\":2}}"})")},

      // Envelope, failure: classified by message and status.
      {"429 insufficient", 429, R"({"success":false,"message":"Insufficient balance"})",
       err("QUOTA_INSUFFICIENT", "Insufficient balance", R"({"status":429})")},
      {"empty message 200", 200, R"({"success":false,"message":""})",
       err("API_ERROR", "", R"({"status":200})")},
      {"empty message 401", 401, R"({"success":false,"message":""})",
       err("AUTH_FAILED", "", R"({"status":401})")},
      {"missing message and success", 429, R"({"success":false})",
       err("RATE_LIMITED", "", R"({"status":429})")},
      {"group rule before 401", 401,
       R"({"success":false,"message":"No group is available for this token"})",
       err("GROUP_UNAVAILABLE", "No group is available for this token", R"({"status":401})")},
      {"scope with 403", 403, R"({"success":false,"message":"missing scope keys:write"})",
       err("SCOPE_RECONSENT_REQUIRED", "missing scope keys:write", R"({"status":403})")},
      {"scope with 400", 400, R"({"success":false,"message":"missing scope keys:write"})",
       err("API_ERROR", "missing scope keys:write", R"({"status":400})")},
      {"capitals fold, message kept", 200,
       R"({"success":false,"message":"Token INVALID OR EXPIRED"})",
       err("AUTH_FAILED", "Token INVALID OR EXPIRED", R"({"status":200})")},
      // Mended: a failing envelope is classified even when its data is junk.
      {"failure with junk data", 401,
       R"({"success":false,"message":"access_token_invalid","data":""})",
       err("AUTH_FAILED", "access_token_invalid", R"({"status":401})")},
      {"failure with wrong-shaped data", 200,
       R"({"success":false,"message":"额度不足","data":{"unit":"usd"}})",
       err("QUOTA_INSUFFICIENT", "额度不足", R"({"status":200})")},
      // Unreadable envelopes fall through.
      {"null message", 401, R"({"success":false,"message":null})",
       err("API_ERROR", "unexpected response (status 401)",
           R"({"status":401,"body":"{\"success\":false,\"message\":null}"})")},
      {"success not a boolean", 200, R"({"success":"true","data":{"remaining":1}})",
       err("API_ERROR", unexpected_200.c_str(),
           R"({"status":200,"body":"{\"success\":\"true\",\"data\":{\"remaining\":1}}"})")},
      {"duplicate success", 200, R"({"success":true,"success":true,"data":{"remaining":1}})",
       err("API_ERROR", unexpected_200.c_str(),
           R"({"status":200,"body":"{\"success\":true,\"success\":true,\"data\":{\"remaining\":1}}"})")},
      {"duplicate data on a failure", 429, R"({"success":false,"message":"x","data":1,"data":2})",
       err("RATE_LIMITED", "rate limited", R"({"status":429})")},

      // OpenAI-style error bodies.
      {"openai text code", 401,
       R"({"error":{"message":"Incorrect API key","type":"invalid_request_error","code":"invalid_api_key"}})",
       err("AUTH_FAILED", "Incorrect API key", R"({"status":401,"code":"invalid_api_key"})")},
      {"openai number code", 429, R"({"error":{"message":"slow down","code":1008}})",
       err("RATE_LIMITED", "slow down", R"({"status":429,"code":1008})")},
      {"openai without code", 500, R"({"error":{"message":"boom"}})",
       err("API_ERROR", "boom", R"({"status":500,"code":null})")},
      {"openai empty object", 502, R"({"error":{}})",
       err("API_ERROR", "", R"({"status":502,"code":null})")},
      {"openai type null", 401, R"({"error":{"message":"x","type":null}})",
       err("API_ERROR", "unexpected response (status 401)",
           R"({"status":401,"body":"{\"error\":{\"message\":\"x\",\"type\":null}}"})")},
      {"openai error is a string", 500, R"({"error":"boom"})",
       err("API_ERROR", "unexpected response (status 500)",
           R"({"status":500,"body":"{\"error\":\"boom\"}"})")},
      {"openai duplicate message", 429, R"({"error":{"message":"a","message":"b"}})",
       err("RATE_LIMITED", "rate limited", R"({"status":429})")},
      {"openai array form", 403, R"({"error":["scope missing","auth"]})",
       err("SCOPE_RECONSENT_REQUIRED", "scope missing", R"({"status":403,"code":null})")},
      {"openai array with code", 500, R"({"error":["m","t",{"x":[1]}]})",
       err("API_ERROR", "m", R"({"status":500,"code":{"x":[1]}})")},
      {"openai array too long", 500, R"({"error":["m","t",1,2]})",
       err("API_ERROR", "unexpected response (status 500)",
           R"({"status":500,"body":"{\"error\":[\"m\",\"t\",1,2]}"})")},
      {"envelope wins over error", 200,
       R"({"success":false,"message":"insufficient","error":{"message":"user is disabled"}})",
       err("QUOTA_INSUFFICIENT", "insufficient", R"({"status":200})")},
      {"unreadable envelope tries error", 200,
       R"({"success":"no","error":{"message":"user is disabled","code":"u"}})",
       err("AUTH_FAILED", "user is disabled", R"({"status":200,"code":"u"})")},
  };
  for (const Case& c : cases) {
    // The row's name is printed on a mismatch, as many rows share the same status.
    EXPECT_EQ(outcome(c.status, c.body), c.expected) << c.name;
  }
}

// Whether missing data is an error depends on the payload type. Plain JSON reads it as null and an
// optional as empty, while a map is refused, as the record type in the table above is.
TEST(EnvelopeParseTest, PayloadTypesWithAndWithoutData) {
  auto plain = envelope::parse<json::Json>(200, R"({"success":true})");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->is_null());
  auto plain_null = envelope::parse<json::Json>(200, R"({"success":true,"data":null})");
  ASSERT_TRUE(plain_null.ok());
  EXPECT_TRUE(plain_null->is_null());
  auto plain_data = envelope::parse<json::Json>(200, R"({"success":true,"data":{"b":1,"a":[2]}})");
  ASSERT_TRUE(plain_data.ok());
  // The keys come back as b, a, in the order received and not sorted, so the payload can be passed
  // on without being rearranged.
  EXPECT_EQ(plain_data->dump(), R"({"b":1,"a":[2]})");

  auto opt = envelope::parse<std::optional<json::Json>>(200, R"({"success":true})");
  ASSERT_TRUE(opt.ok());
  // Missing data gives an empty optional, not one that holds a JSON null.
  EXPECT_FALSE(opt->has_value());
  auto opt_data = envelope::parse<std::optional<json::Json>>(200, R"({"success":true,"data":5})");
  ASSERT_TRUE(opt_data.ok());
  ASSERT_TRUE(opt_data->has_value());
  // The first star opens the result and the second the optional; both were asserted above, because
  // opening an empty one is not allowed.
  EXPECT_EQ(**opt_data, 5);

  using Catalog = std::map<std::string, Group>;
  auto map = envelope::parse<Catalog>(
      200, R"({"success":true,"data":{"vip":{"name":"a"},"default":{"name":"b"}}})");
  ASSERT_TRUE(map.ok());
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("vip").name, "a");
  // An absent data key and an explicit null must give the same error, not an empty map.
  for (const char* body : {R"({"success":true})", R"({"success":true,"data":null})"}) {
    auto none = envelope::parse<Catalog>(200, body);
    ASSERT_FALSE(none.ok()) << body;
    EXPECT_EQ(none.error(), KovraError(ErrorCode::ApiError, "success without data")) << body;
  }
  // A failing envelope needs no readable payload type either.
  auto failed = envelope::parse<Catalog>(403, R"({"success":false,"message":"x","data":[]})");
  ASSERT_FALSE(failed.ok());
  // A list cannot be read as this map, yet the failure is reported with its own message. Status
  // 403 alone does not select a code: "x" matches no wording, so the general one remains.
  EXPECT_EQ(failed.error().code(), ErrorCode::ApiError);
  EXPECT_EQ(failed.error().message(), "x");
}

TEST(EnvelopeParseTest, BodyExcerptIsCutAtByte300) {
  // 298 ASCII bytes, then a three-byte character straddling the cut.
  std::string body(298, 'a');
  body += "\xE2\x82\xAC";  // U+20AC
  // Makes the body longer than the limit, so that it has to be cut. None of the b bytes may appear
  // in the excerpt.
  body.resize(1000, 'b');
  auto r = envelope::parse<Quota>(502, body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected response (status 502)");
  // The lookup gives a pointer, null when the detail is absent, so it is asserted before it is
  // followed.
  ASSERT_NE(r.error().param("body"), nullptr);
  // The cut at byte 300 keeps two of the three bytes of the euro sign, and these become a single
  // U+FFFD. That mark is itself three bytes long, so the excerpt ends up with 301 bytes: the limit
  // applies before the repair, not after it.
  EXPECT_EQ(r.error().param("body")->get<std::string>(), std::string(298, 'a') + "\xEF\xBF\xBD");

  // A cut on a character boundary keeps exactly 300 bytes.
  std::string clean(1000, 'c');
  // Status 200 takes the same path here, since the body is not JSON.
  auto c = envelope::parse<Quota>(200, clean);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().param("body")->get<std::string>(), std::string(300, 'c'));
}

TEST(ClassifyMessageTest, RulesApplyInOrder) {
  struct Case {
    std::uint16_t status;
    const char* message;
    ErrorCode code;
  };
  // Rows that match two rules fix the order. "scope; insufficient" with 403 is a scope error, so
  // scope comes before quota. Status 401 beats the quota wording, the quota wording beats status
  // 429, and "User is disabled" beats 429 too. An empty message with 404 is only ApiError here;
  // the special meaning of an empty 404 body belongs to the parser.
  const Case cases[] = {
      {500, "Scope is required: keys", ErrorCode::ScopeReconsentRequired},
      {403, "scope; insufficient", ErrorCode::ScopeReconsentRequired},
      {403, "Trusted Native clients only", ErrorCode::ScopeReconsentRequired},
      {403, "user key management is off", ErrorCode::ScopeReconsentRequired},
      {403, "Application unavailable", ErrorCode::ScopeReconsentRequired},
      {400, "application unavailable", ErrorCode::ApiError},
      {403, "X-NewAPI-Group header rejected", ErrorCode::GroupUnavailable},
      {200, "当前分组已下线", ErrorCode::GroupUnavailable},
      {429, "User is disabled", ErrorCode::AuthFailed},
      {200, "NOT_LOGGED_IN", ErrorCode::AuthFailed},
      {401, "额度不足", ErrorCode::AuthFailed},
      {429, "insufficient quota", ErrorCode::QuotaInsufficient},
      {429, "slow down", ErrorCode::RateLimited},
      // Full-width letters are not folded.
      {200, "ＩＮＶＡＬＩＤ ＯＲ ＥＸＰＩＲＥＤ", ErrorCode::ApiError},
      {404, "", ErrorCode::ApiError},
  };
  for (const Case& c : cases) {
    const KovraError e = envelope::classify_message(c.status, c.message);
    EXPECT_EQ(e.code(), c.code) << c.status << " " << c.message;
    // Letter case is ignored only for matching; the message must come back exactly as it was
    // given.
    EXPECT_EQ(e.message(), c.message);
    // The classifier records the status and nothing else. The code detail seen in the "error" rows
    // of the parser table is not its work.
    EXPECT_EQ(e.params().dump(), R"({"status":)" + std::to_string(c.status) + "}");
  }
}

}  // namespace
