// The account, key and credential-selection commands over the real
// application object, signed in to a stand-in platform on 127.0.0.1.
#include "desktop/key_commands.h"

#include <gtest/gtest.h>

#include "app/accounts/personal_key_cache.h"
#include "app/accounts/user_keys.h"
#include "desktop/page_commands_support.h"

namespace {

using kovra_desktop::commands::Reply;
using kovra_test::envelope;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::json_reply;
using kovra_test::PageJson;
using Json = kovra_desktop::commands::Json;

// Sent by the reveal route alone; the key record itself carries different, masked text. The mask
// made from this value is "sk-per…0001", its first six and last four characters.
constexpr const char* kPersonalSecret = "sk-personal-secret-0000001";

// Holds one key record that the server's handlers serve and change while the test body edits it,
// so both sides take key_m_. A test calls serve_user_key() before start() when it needs key 7, and
// may then change key_ between calls to alter what the next read returns.
class KeyCommandsTest : public ::testing::Test, public kovra_test::PageCommandsFixture {
 protected:
  // The scopes are what the sign-in grants. The default includes "keys.write", which minting
  // needs; the derived fixture leaves it out.
  explicit KeyCommandsTest(std::vector<std::string> scopes = {"openid", "keys.write"})
      : PageCommandsFixture(true, std::move(scopes)) {}

  // Key 7, a personal key, as the platform holds it; changed by PUT.
  void serve_user_key() {
    // Answers with key_ as it stands at the time of the request, so an edit made by the test or by
    // an earlier PUT shows in the next read.
    server.on("GET", "/api/app-account/keys/7", [this](const HttpRequest&) {
      std::lock_guard lock(key_m_);
      return json_reply(envelope(key_.dump()));
    });
    // The reveal has its own route, so the number of requests counted on it is the number of times
    // the secret was fetched.
    server.on("POST", "/api/app-account/keys/7/key", [](const HttpRequest&) {
      return json_reply(envelope(Json{{"key", kPersonalSecret}}.dump()));
    });
    // Keeps the query and body for later checks, then answers with the merged record, so the
    // caller sees the platform's result and not an echo of its request.
    server.on("PUT", "/api/app-account/keys", [this](const HttpRequest& r) {
      std::lock_guard lock(key_m_);
      last_put_query_ = r.query;
      last_put_body_ = Json::parse(r.body);
      // Members of the body replace those of the same name and the others stay: a body whose
      // status is 2 changes status 1 to 2, while a field it leaves out keeps its stored value.
      for (auto it = last_put_body_.begin(); it != last_put_body_.end(); ++it)
        key_[it.key()] = it.value();
      // Applied after the merge so that it wins over the status in the request. This is how a test
      // gets an answer that differs from what was asked.
      if (forced_status_) key_["status"] = *forced_status_;
      return json_reply(envelope(key_.dump()));
    });
  }
  // Names key 7 of user "u-1" at the test's issuer. The cache lookup and the credential selection
  // both use this reference, so a change to any part of it affects both.
  kovra_core::settings::CredentialRef personal_ref() const {
    return {"user", issuer, "u-1", 7, std::nullopt};
  }
  // Asks the cache whether it holds exactly this secret for key 7. An error from the lookup gives
  // false, the same as an absent or different secret.
  bool cached(const std::string& secret) {
    auto ctx = kovra_desktop::keys::context(*app);
    auto matches = kovra_app::personal_key_cache_matches(ctx, personal_ref(), secret);
    return matches.ok() && *matches;
  }
  // Computes the version from key_ as it is now, so it has to be called after the last edit to the
  // record. It locks key_m_ itself, and the mutex is not recursive: a caller must not already hold
  // it.
  std::string fingerprint() {
    std::lock_guard lock(key_m_);
    // Both results are dereferenced unchecked, so key_ must remain readable as a UserKey whatever
    // a test puts in it.
    auto key = kovra_core::json::read<kovra_api::types::UserKey>(key_);
    return *kovra_app::editable_fingerprint(*key);
  }

  std::mutex key_m_;
  Json key_ = Json{{"id", 7},
                   {"status", 1},
                   {"name", "mine"},
                   {"expired_time", -1},
                   {"remain_quota", 10},
                   {"unlimited_quota", false},
                   {"group", "default"},
                   {"key", "sk-personal-masked"}};
  std::string last_put_query_;
  Json last_put_body_;
  // While empty, the PUT handler lets the status in the request stand.
  std::optional<int> forced_status_;
};

// Signs in without "keys.write", to reach the refusal that comes before any minting request.
class KeyCommandsWithoutMintingTest : public KeyCommandsTest {
 protected:
  KeyCommandsWithoutMintingTest() : KeyCommandsTest({"openid"}) {}
};

// ---- Account information --------------------------------------------------------

Json analytics_record(std::int32_t offset) {
  // A week without use: the two timestamps are 604'800 seconds apart, which is 7 times 86'400.
  // With zero requests there is nothing to divide by, so both rates are null. The offset is passed
  // through, letting the test see which one the server received.
  return Json{{"scope", "account"},
              {"period", "7d"},
              {"start_timestamp", 1'700'000'000},
              {"end_timestamp", 1'700'604'800},
              {"timezone_offset_minutes", offset},
              {"generated_at", "2026-12-17T00:00:00Z"},
              {"input_tokens", 0},
              {"output_tokens", 0},
              {"total_tokens", 0},
              {"cached_input_tokens", 0},
              {"cache_write_tokens", 0},
              {"cache_rate_denominator", 0},
              {"successful_requests", 0},
              {"failed_requests", 0},
              {"total_requests", 0},
              {"success_rate", nullptr},
              {"cache_hit_rate", nullptr}};
}

// Checks both edges of two limits: the time zone offset, refused before a request is sent, and the
// reply size, refused once the server has answered.
TEST_F(KeyCommandsTest, AnalyticsOffsetsAndReplySizes) {
  // The handler reads these two while answering and the test body sets them between calls, hence
  // the atomics.
  std::atomic<std::size_t> body_size{0};
  std::atomic<bool> announce_more{false};
  server.on("GET", "/api/app-account/analytics", [&](const HttpRequest& r) {
    // "tz_offset_minutes=" is 18 characters long, so the number starts at + 18. std::stoi stops at
    // the first character that is not a digit, so parameters after it do no harm.
    const auto at = r.query.find("tz_offset_minutes=");
    const int offset = std::stoi(r.query.substr(at + 18));
    std::string body = envelope(analytics_record(offset).dump());
    // Trailing spaces are valid around a JSON document, so the reply grows to the exact size
    // wanted while its content stays the same. A body_size of 0 leaves the natural length.
    if (body_size > body.size()) body.append(body_size - body.size(), ' ');
    HttpReply reply = json_reply(body);
    if (announce_more) reply.announced_length = 131'073;
    return reply;
  });
  start();
  struct Case {
    std::int32_t offset;
    bool accepted;
  };
  // -720 and 840 minutes are 12 hours behind and 14 hours ahead. Each accepted edge is paired with
  // the value one minute beyond it.
  for (const Case c : {Case{-720, true}, Case{840, true}, Case{-721, false}, Case{841, false}}) {
    // Taken before the call: an unchanged count afterwards shows that the refusal was made locally
    // and not by the platform.
    const std::size_t before = server.count("/api/app-account/analytics");
    const Reply reply = call("fetch_account_analytics",
                             PageJson{{"period", "7d"}, {"timezoneOffsetMinutes", c.offset}});
    if (c.accepted) {
      ASSERT_EQ(reply.kind, Reply::Kind::Ok) << c.offset << reply.value.dump();
      EXPECT_EQ(reply.value.at("timezone_offset_minutes"), c.offset);
    } else {
      EXPECT_EQ(reply.value.at("code"), "API_ERROR") << c.offset;
      EXPECT_EQ(reply.value.at("message"), "统计时间范围无效");
      EXPECT_EQ(server.count("/api/app-account/analytics"), before);
    }
  }
  // 131'072 bytes is 128 times 1024. A reply of exactly that size is read, and one byte more is
  // refused.
  for (const auto& [size, accepted] :
       {std::pair<std::size_t, bool>{131'072, true}, {131'073, false}}) {
    body_size = size;
    const Reply reply =
        call("fetch_account_analytics", PageJson{{"period", "7d"}, {"timezoneOffsetMinutes", 0}});
    if (accepted) {
      EXPECT_EQ(reply.kind, Reply::Kind::Ok) << reply.value.dump();
    } else {
      EXPECT_EQ(reply.value.at("code"), "NETWORK_UNREACHABLE");
      EXPECT_EQ(reply.value.at("message"), "账户统计暂时无法读取，请稍后刷新");
    }
  }
  // A declared length past the cap is refused before the body is read.
  body_size = 0;
  // The body is back to its short natural size, so the announced 131'073 is the one thing left
  // that can cause the refusal.
  announce_more = true;
  const Reply declared =
      call("fetch_account_analytics", PageJson{{"period", "7d"}, {"timezoneOffsetMinutes", 0}});
  EXPECT_EQ(declared.value.at("code"), "NETWORK_UNREACHABLE") << declared.value.dump();
}

TEST_F(KeyCommandsTest, ModelCatalogueInGroupOrder) {
  // The platform names "vip" first and leaves out the lists a group does not have.
  server.on("GET", "/api/app-account/models", [](const HttpRequest&) {
    return json_reply(envelope(
        R"({"vip":{"models":["b"]},"default":{"models":["a"],"video_generation_models":["v"]}})"));
  });
  start();
  const Reply reply = call("fetch_models");
  ASSERT_EQ(reply.kind, Reply::Kind::Ok) << reply.value.dump();
  // Compares text and not Json values, so the order counts as well: "default" comes before "vip",
  // and each list missing from the answer appears as an empty array.
  EXPECT_EQ(
      reply.value.dump(),
      R"({"default":{"models":["a"],"image_generation_models":[],"video_generation_models":["v"]},)"
      R"("vip":{"models":["b"],"image_generation_models":[],"video_generation_models":[]}})");
}

// ---- Command-line keys -------------------------------------------------------------

TEST_F(KeyCommandsWithoutMintingTest, MintingIsNotAskedOfADeploymentWithoutKeysWrite) {
  start();
  const Reply reply = call("mint_key", PageJson{{"deviceLabel", "laptop"}});
  EXPECT_EQ(reply.value.at("code"), "SCOPE_RECONSENT_REQUIRED");
  // The scope is checked before anything is sent, so the platform sees no request at all.
  EXPECT_EQ(server.count("/api/app-account/cli-key"), 0u);
}

// Follows a minted secret to the places it may go, the vault and the settings' source and id, and
// checks that the page gets a mask. The handler captures secret by reference, so assigning it
// changes the next key minted.
TEST_F(KeyCommandsTest, AMintedKeyBecomesTheDefaultAndOnlyItsMaskReachesThePage) {
  std::vector<Json> bodies;
  std::string secret = "sk-abcdefgh";  // 11 characters
  server.on("POST", "/api/app-account/cli-key", [&](const HttpRequest& r) {
    bodies.push_back(Json::parse(r.body));
    return json_reply(envelope(Json{
        {"key_id", 5},
        {"key", secret},
        {"name", "cli"},
        {"group", ""},
        {"status", 1},
        {"created_time", 1}}.dump()));
  });
  start();
  Reply reply = call("mint_key", PageJson{{"deviceLabel", "laptop"}});
  ASSERT_EQ(reply.kind, Reply::Kind::Ok) << reply.value.dump();
  // The mask shows six characters from the front and four from the back. Of these 11 characters
  // that hides one, the "d".
  EXPECT_EQ(reply.value.at("masked_key"), "sk-abc…efgh");
  // Searches the whole serialized reply, so the secret would be found in whichever field it
  // appeared.
  EXPECT_EQ(reply.to_wire().find(secret), std::string::npos);
  EXPECT_EQ(vault_entry("cli-key"), secret);
  EXPECT_EQ(app->settings.read()->cli_key_source, "cli");
  EXPECT_EQ(app->settings.read()->cli_key_id, 5);
  // A group the page did not give is left out of the request. The second call gives an empty one,
  // which is sent as an empty string: the two cases must stay distinct.
  EXPECT_FALSE(bodies.back().contains("group"));
  EXPECT_EQ(bodies.back().at("reuse_existing"), false);

  // Six and four would show all 10 characters, so a secret this short is replaced entirely by
  // asterisks.
  secret = "sk-abcdefg";  // 10 characters
  reply = call("mint_key", PageJson{{"deviceLabel", ""}, {"group", ""}});
  EXPECT_EQ(reply.value.at("masked_key"), "**********");
  EXPECT_EQ(bodies.back().at("group"), "");
  EXPECT_EQ(bodies.back().at("device_label"), "");
}

TEST_F(KeyCommandsTest, AdoptingAKeyProvesItAgainstASiteRelayFirst) {
  const std::string good = "sk-good-key-000000000001";
  // Accepts the exact header alone. Had the spaces and line breaks around the pasted key been
  // kept, the relay would have answered 401.
  server.on("GET", "/relay/v1/models", [&](const HttpRequest& r) {
    if (r.header("authorization") != "Bearer " + good) {
      return json_reply(R"({"error":{"message":"invalid key","type":"invalid_request_error"}})",
                        401);
    }
    return json_reply(R"({"object":"list","data":[{"id":"m1"},{"id":"m2"}]})");
  });
  start();
  const std::string relay = issuer + "/relay";
  // The settings' relay base has to be one of the site's lines before a key may be tried on it.
  // Both are set after start(), once the application object exists.
  app->site.write()->lines.push_back({"test", "Test", relay, 1, std::nullopt});
  app->settings.write()->relay_base_url = relay;

  Reply reply = call("adopt_key", PageJson{{"key", "  \n" + good + "\n "}});
  ASSERT_EQ(reply.kind, Reply::Kind::Ok) << reply.value.dump();
  // The reply lists the ids of the models the relay offered, which shows that its answer was read
  // and not just its status.
  EXPECT_EQ(reply.value, Json({"m1", "m2"}));
  EXPECT_EQ(vault_entry("cli-key"), good);
  EXPECT_EQ(app->settings.read()->cli_key_source, "external");

  struct Case {
    std::string key;
    const char* message;
  };
  // The first key has an acceptable shape and is turned down by the relay's 401. The other two
  // fail on shape: the prefix is case-sensitive, and 19 bytes is too short, although the message
  // speaks of the prefix in both cases.
  const Case refused[] = {
      {"sk-rejected-by-relay-0001", "the relay rejected this key"},
      {"SK-good-key-000000000001", "a platform key starts with sk-"},
      {"sk-0123456789abcdef", "a platform key starts with sk-"},  // 19 bytes
  };
  for (const Case& c : refused) {
    reply = call("adopt_key", PageJson{{"key", c.key}});
    EXPECT_EQ(reply.value.at("code"), "API_KEY_INVALID") << c.key;
    EXPECT_EQ(reply.value.at("message"), c.message) << c.key;
    EXPECT_EQ(vault_entry("cli-key"), good);  // the previous default stays
  }

  // A relay base that is none of the site's never receives the key.
  app->settings.write()->relay_base_url = issuer + "/elsewhere";
  // The key tried next is the good one, which the relay would accept. Unchanged counts on both
  // paths therefore show that the unknown base stopped it before any request.
  const std::size_t asked = server.count("/relay/v1/models");
  reply = call("adopt_key", PageJson{{"key", good}});
  EXPECT_EQ(reply.value.at("code"), "CONFIG_AMBIGUOUS");
  EXPECT_EQ(server.count("/relay/v1/models"), asked);
  EXPECT_EQ(server.count("/elsewhere/v1/models"), 0u);
}

// Reads the key list in each form the platform may send it, then revokes key 5 twice while it is
// the default, with a different recorded source each time.
TEST_F(KeyCommandsTest, KeyListShapesAndRevocationOfTheDefault) {
  std::string data;
  server.on("GET", "/api/app-account/cli-keys",
            [&](const HttpRequest&) { return json_reply(envelope(data)); });
  server.on("DELETE", "/api/app-account/cli-keys/5",
            [](const HttpRequest&) { return json_reply(envelope("null")); });
  start();
  const std::string key =
      R"({"key_id":5,"key":"sk-abcdefghijkl","name":"n","group":"g","status":1,"created_time":1})";
  struct Case {
    std::string data;
    std::size_t count;
  };
  // The list may be a bare array or sit under "keys"; an object without "keys" counts as an empty
  // list and not as an error.
  for (const Case& c :
       {Case{"[" + key + "]", 1}, Case{R"({"keys":[)" + key + "]}", 1}, Case{"{}", 0}}) {
    data = c.data;
    const Reply reply = call("list_keys");
    ASSERT_EQ(reply.kind, Reply::Kind::Ok) << reply.value.dump();
    ASSERT_EQ(reply.value.size(), c.count) << c.data;
    if (c.count) {
      EXPECT_EQ(reply.value[0].at("masked_key"), "sk-abc…ijkl");
    }
    EXPECT_EQ(reply.to_wire().find("sk-abcdefghijkl"), std::string::npos);
  }

  // The minted default is forgotten when it is revoked; an adopted one stays.
  auto ctx = kovra_desktop::keys::context(*app);
  const kovra_app::AccountIdentity identity{issuer, "u-1"};
  // The id, secret and identity are the same as in the second round below, so the source,
  // "external" here and "cli" there, is what decides whether revoking clears the default.
  ASSERT_TRUE(
      kovra_app::persist_default_key(ctx, 5, "sk-default-000000001", "external", identity).ok());
  EXPECT_EQ(call("revoke_key", PageJson{{"keyId", 5}}).value, Json(nullptr));
  EXPECT_TRUE(vault_entry("cli-key"));
  ASSERT_TRUE(kovra_app::persist_default_key(ctx, 5, "sk-default-000000001", "cli", identity).ok());
  EXPECT_EQ(call("revoke_key", PageJson{{"keyId", 5}}).value, Json(nullptr));
  EXPECT_FALSE(vault_entry("cli-key"));
  EXPECT_FALSE(app->settings.read()->cli_key_source);
}

// ---- User keys ----------------------------------------------------------------------

TEST_F(KeyCommandsTest, UserKeyPagesAreAskedWithinTheirBounds) {
  std::vector<std::string> queries;
  server.on("GET", "/api/app-account/keys", [&](const HttpRequest& r) {
    queries.push_back(r.query);
    return json_reply(envelope(
        R"({"page":1,"page_size":20,"total":41,"items":[{"id":7,"key":"sk-abcdefghijkl","status":1}]})"));
  });
  start();
  struct Case {
    PageJson args;
    const char* query;
  };
  // A missing or null size takes the default of 20, whereas a given 0 is raised to 1 and 500 is
  // lowered to 100. Pages below 1 become page 1.
  const Case cases[] = {{PageJson::object(), "p=1&page_size=20"},
                        {PageJson{{"page", 0}, {"pageSize", nullptr}}, "p=1&page_size=20"},
                        {PageJson{{"page", -4}, {"pageSize", 0}}, "p=1&page_size=1"},
                        {PageJson{{"page", 3}, {"pageSize", 500}}, "p=3&page_size=100"}};
  for (const Case& c : cases) {
    const Reply reply = call("list_user_keys", c.args);
    ASSERT_EQ(reply.kind, Reply::Kind::Ok) << reply.value.dump();
    EXPECT_EQ(queries.back(), c.query) << c.args.dump();
    EXPECT_EQ(reply.value.at("total"), 41);
    // The list masks each key and adds a fingerprint, which a later full update sends back as the
    // version the page saw.
    EXPECT_EQ(reply.value.at("items")[0].at("key"), "sk-abc…ijkl");
    EXPECT_TRUE(reply.value.at("items")[0].at("editable_fingerprint").is_string());
  }
}

TEST_F(KeyCommandsTest, CopyRevealsEveryTimeAndOnlyTheClipboardSeesTheSecret) {
  serve_user_key();
  start();
  // The reveal count rises with each copy, so the secret cached by the first copy does not spare
  // the second its request.
  for (int i = 1; i <= 2; ++i) {
    const Reply reply = call("copy_user_key", PageJson{{"keyId", 7}});
    // Comparing the complete reply leaves no room for the secret or any other field.
    EXPECT_EQ(reply.to_wire(), R"({"ok":true,"value":null})");
    EXPECT_EQ(server.count("/api/app-account/keys/7/key"), static_cast<std::size_t>(i));
  }
  EXPECT_EQ(services->clipboard, kPersonalSecret);
  EXPECT_TRUE(cached(kPersonalSecret));

  // An app-managed key is refused before any reveal.
  {
    // The lock ends with this block. Holding it during the next call would block the GET handler,
    // which needs the same mutex.
    std::lock_guard lock(key_m_);
    key_["application_id"] = 3;
  }
  const Reply managed = call("copy_user_key", PageJson{{"keyId", 7}});
  EXPECT_EQ(managed.value.at("message"), "应用托管密钥应通过专用应用密钥操作管理");
  // Still the two reveals of the loop: the record is read first, and its application_id ends the
  // copy there.
  EXPECT_EQ(server.count("/api/app-account/keys/7/key"), 2u);
}

// Clearing the cache and the default must follow the status the platform answers with, not the one
// requested. The update asks for status 1, and the platform returns 2.
TEST_F(KeyCommandsTest, AKeyThatDoesNotEndUpEnabledLeavesTheCacheAndTheDefault) {
  serve_user_key();
  start();
  // Key 7 selected as the default, its secret cached by a copy.
  ASSERT_EQ(call("select_user_key", PageJson{{"keyId", 7}}).kind, Reply::Kind::Ok);
  EXPECT_EQ(vault_entry("cli-key"), kPersonalSecret);
  EXPECT_EQ(app->settings.read()->cli_key_masked, "sk-per…0001");
  ASSERT_EQ(call("copy_user_key", PageJson{{"keyId", 7}}).kind, Reply::Kind::Ok);
  ASSERT_TRUE(cached(kPersonalSecret));

  // A rename that the platform answers with a disabled key.
  forced_status_ = 2;
  // The fingerprint is computed here from the unchanged record, so the version check passes and
  // the forced status is what the test is about.
  Json req = {{"id", 7},
              {"name", "renamed"},
              {"expired_time", -1},
              {"remain_quota", 10},
              {"unlimited_quota", false},
              {"model_limits_enabled", false},
              {"model_limits", ""},
              {"group", "default"},
              {"cross_group_retry", false},
              {"status", 1},
              {"expected_fingerprint", fingerprint()}};
  const Reply reply = call("update_user_key", PageJson{{"req", req}});
  ASSERT_EQ(reply.kind, Reply::Kind::Ok) << reply.value.dump();
  EXPECT_EQ(reply.value.at("status"), 2);
  EXPECT_FALSE(cached(kPersonalSecret));
  EXPECT_FALSE(vault_entry("cli-key"));
  EXPECT_FALSE(app->settings.read()->cli_key_id);
}

// A status-only update must carry nothing else from the page, which may be showing old values.
TEST_F(KeyCommandsTest, StatusOnlyUpdatesSendThePlatformsOwnFields) {
  serve_user_key();
  start();
  // Name, group, quota and expiry all differ from the stored record, so a value taken from the
  // page would show up in the PUT body. There is no fingerprint, which a status-only update does
  // not need.
  const Json req = {{"id", 7},
                    {"name", "ignored"},
                    {"expired_time", 5},
                    {"remain_quota", 99},
                    {"unlimited_quota", true},
                    {"model_limits_enabled", false},
                    {"model_limits", ""},
                    {"group", "vip"},
                    {"cross_group_retry", true},
                    {"status", 2}};
  Reply reply = call("update_user_key", PageJson{{"req", req}, {"statusOnly", true}});
  ASSERT_EQ(reply.kind, Reply::Kind::Ok) << reply.value.dump();
  EXPECT_EQ(last_put_query_, "status_only=true");
  EXPECT_EQ(last_put_body_.at("name"), "mine");
  EXPECT_EQ(last_put_body_.at("group"), "default");
  EXPECT_EQ(last_put_body_.at("status"), 2);
  EXPECT_FALSE(last_put_body_.contains("expected_fingerprint"));
  // A full update needs the version the page saw.
  reply = call("update_user_key", PageJson{{"req", req}, {"statusOnly", nullptr}});
  ASSERT_EQ(reply.kind, Reply::Kind::Failed) << reply.value.dump();
  EXPECT_EQ(reply.value.at("message"), "缺少密钥版本信息，请刷新详情后重新保存");
}

// Creation takes two requests, a POST and then a GET of the new key. When the second fails the key
// already exists, so the error must carry its id and warn against creating it again.
TEST_F(KeyCommandsTest, ACreatedKeyWhoseReadBackFailsNamesIt) {
  server.on("POST", "/api/app-account/keys", [](const HttpRequest& r) {
    const Json body = Json::parse(r.body);
    // The page sent just a name and an expiry. The quota must be filled in as 0 and allow_ips must
    // be present as an explicit null, since at() throws for a missing member.
    EXPECT_EQ(body.at("remain_quota"), 0);
    EXPECT_TRUE(body.at("allow_ips").is_null());
    return json_reply(envelope(R"({"id":9,"name":"n","group":"","status":1})"));
  });
  server.on("GET", "/api/app-account/keys/9", [](const HttpRequest&) {
    return json_reply(R"({"success":false,"message":"busy"})", 503);
  });
  start();
  const Reply reply =
      call("create_user_key", PageJson{{"req", {{"name", "n"}, {"expired_time", -1}}}});
  ASSERT_EQ(reply.kind, Reply::Kind::Failed);
  EXPECT_EQ(reply.value.at("message"), "密钥已创建，但读取详情失败。请刷新列表，勿重复创建。");
  EXPECT_EQ(reply.value.at("params").at("created_key_id"), 9);
}

TEST_F(KeyCommandsTest, DeleteInvalidatesTheCacheEvenWhenThePlatformRefuses) {
  serve_user_key();
  // Captured by reference: the handler refuses with 500 until the test sets 200.
  int status = 500;
  server.on("DELETE", "/api/app-account/keys/7", [&](const HttpRequest&) {
    return json_reply(status == 200 ? envelope("null") : R"({"success":false,"message":"no"})",
                      status);
  });
  start();
  ASSERT_EQ(call("select_user_key", PageJson{{"keyId", 7}}).kind, Reply::Kind::Ok);
  ASSERT_EQ(call("copy_user_key", PageJson{{"keyId", 7}}).kind, Reply::Kind::Ok);
  EXPECT_EQ(call("delete_user_key", PageJson{{"keyId", 7}}).kind, Reply::Kind::Failed);
  // The refused delete has already dropped the cached secret, yet the default in the vault stays
  // until the platform accepts the deletion.
  EXPECT_FALSE(cached(kPersonalSecret));
  EXPECT_TRUE(vault_entry("cli-key"));
  status = 200;
  EXPECT_EQ(call("delete_user_key", PageJson{{"keyId", 7}}).value, Json(nullptr));
  EXPECT_FALSE(vault_entry("cli-key"));
}

// ---- Credential selection --------------------------------------------------------

TEST_F(KeyCommandsTest, CredentialSelectionForOneOrTwoTools) {
  serve_user_key();
  std::atomic<bool> fail{false};
  kovra_desktop::PageCommandOptions options;
  // Replaces the step that writes the settings. It saves normally until fail is set, so one
  // application object can go through both a good and a failed save.
  options.save_settings = [&](const kovra_core::settings::Settings& s) -> kovra_core::Result<void> {
    if (fail) return kovra_core::KovraError(kovra_core::ErrorCode::Io, "no room");
    return s.save();
  };
  start({}, options);
  const Json ref = kovra_core::json::write(personal_ref());
  struct Case {
    Json tools;
    const char* message;  // nullptr: accepted
  };
  // An empty list and a repeated tool are refused with the same message. The page's name for
  // Claude Code is "claude"; the settings key "claude_code" is not accepted as a tool.
  const Case cases[] = {{Json::array(), "请选择目标工具"},
                        {Json{"codex", "claude", "codex"}, "请选择目标工具"},
                        {Json{"claude_code"}, "此工具尚不支持配置"},
                        {Json{"codex", "claude"}, nullptr}};
  for (const Case& c : cases) {
    const Reply reply = call("save_credential_selection",
                             PageJson{{"targetTools", c.tools}, {"credentialRef", ref}});
    if (c.message) {
      EXPECT_EQ(reply.value.at("message"), c.message) << c.tools.dump();
    } else {
      EXPECT_EQ(reply.value, Json(nullptr));
    }
  }
  // A copy, kept for comparison after the failed save. "claude" is stored under "claude_code", and
  // the file on disk must hold the same map.
  const auto keys = app->settings.read()->configuration_keys;
  EXPECT_EQ(keys.at("codex"), personal_ref());
  EXPECT_EQ(keys.at("claude_code"), personal_ref());
  EXPECT_EQ(kovra_core::settings::Settings::load()->configuration_keys, keys);

  // A failed save leaves the earlier selection in memory too.
  fail = true;
  Json other = ref;
  other["id"] = 8;
  // Key 8 must be readable from the platform, so that the selection gets as far as the save and
  // fails there.
  server.on("GET", "/api/app-account/keys/8", [this](const HttpRequest&) {
    std::lock_guard lock(key_m_);
    Json k = key_;
    k["id"] = 8;
    return json_reply(envelope(k.dump()));
  });
  const Reply failed = call("save_credential_selection",
                            PageJson{{"targetTools", {"codex"}}, {"credentialRef", other}});
  EXPECT_EQ(failed.value.at("code"), "IO");
  EXPECT_EQ(app->settings.read()->configuration_keys, keys);
}

// ---- Time limits under the configuration lock ---------------------------------------

TEST_F(KeyCommandsTest, AStalledPlatformCannotHoldTheConfigurationLock) {
  server.on("DELETE", "/api/app-account/cli-keys/5", [](const HttpRequest&) {
    HttpReply r = json_reply(envelope("null"));
    // Far longer than the 700 ms limits set below, so the client gives up long before the answer
    // arrives.
    r.delay = std::chrono::seconds(20);
    return r;
  });
  kovra_app::state::AppOptions options;
  options.api_client.http.timeout = std::chrono::milliseconds(700);
  options.api_client.http.connect_timeout = std::chrono::milliseconds(700);
  start(options);
  ASSERT_TRUE(app->access_token().ok());
  const Reply reply = call("revoke_key", PageJson{{"keyId", 5}});
  EXPECT_EQ(reply.value.at("code"), "NETWORK_UNREACHABLE") << reply.value.dump();
  // The lock can be taken again once the command has returned, so the timeout released it.
  EXPECT_TRUE(app->config_lock.try_lock().has_value());
}

TEST(ApiClientLimitsTest, EveryAccountRequestHasConnectAndTotalLimits) {
  const auto options = kovra_api::client::ApiClientOptions::default_http_options();
  // The connect limit is optional and has to be present; the total limit is a plain duration, so
  // it has to be above zero.
  EXPECT_TRUE(options.connect_timeout.has_value());
  EXPECT_GT(options.timeout.count(), 0);
}

}  // namespace
