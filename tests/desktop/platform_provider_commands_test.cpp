// The platform-provider commands through the dispatcher over the real
// application object, signed in to a stand-in platform on 127.0.0.1 that
// serves one personal key and a relay line: the model list, the save with
// its view, refusals as error records, decoding texts and the tray refresh
// after every save.
#include <gtest/gtest.h>

#include <atomic>

#include "desktop/page_commands_support.h"
#include "desktop/provider_commands.h"

namespace {

using kovra_desktop::commands::Reply;
using kovra_test::envelope;
using kovra_test::HttpRequest;
using kovra_test::json_reply;
using Json = kovra_desktop::commands::Json;

class PlatformProviderCommandsTest : public ::testing::Test,
                                     public kovra_test::PageCommandsFixture {
 protected:
  void SetUp() override {
    server.on("GET", "/api/app-account/keys/7", [](const HttpRequest&) {
      return json_reply(envelope(Json{{"id", 7},
                                      {"status", 1},
                                      {"name", "mine"},
                                      {"expired_time", -1},
                                      {"remain_quota", 10},
                                      {"unlimited_quota", true},
                                      {"group", "default"}}
                                     .dump()));
    });
    server.on("POST", "/api/app-account/keys/7/key", [](const HttpRequest&) {
      return json_reply(envelope(Json{{"key", "sk-platform-provider-7"}}.dump()));
    });
    server.on("GET", "/relay/v1/models", [](const HttpRequest& r) {
      if (r.header("authorization") != "Bearer sk-platform-provider-7") {
        return json_reply(R"({"error":{"message":"no"}})", 401);
      }
      return json_reply(R"({"object":"list","data":[{"id":"o3"},{"id":"gpt-5"},{"id":"o3"}]})");
    });
    start();
    {
      auto site = app->site.write();
      site->issuer = issuer;
      site->relay_base_url = server.url("/relay/v1");
      site->lines = {{"main", "Main", server.url("/relay/v1"), 1, std::nullopt}};
    }
    kovra_desktop::register_provider_commands(table, state, [this] { ++refreshes; });
  }

  Json credential() const {
    return {{"source", "user"}, {"issuer", issuer}, {"subject", "u-1"}, {"id", 7}};
  }

  std::atomic<int> refreshes{0};
};

TEST_F(PlatformProviderCommandsTest, ModelListAndSaveThroughTheDispatcher) {
  auto models = call("platform_provider_models", Json{{"credential", credential()}, {"lineId", "main"}});
  ASSERT_EQ(models.kind, Reply::Kind::Ok) << models.value.dump();
  EXPECT_EQ(models.value, Json({"gpt-5", "o3"}));

  const Json req = {{"agent", "codex"},       {"name", "Platform"},
                    {"credential", credential()}, {"line_id", "main"},
                    {"models", {"o3", "gpt-5"}}, {"default_model", "gpt-5"}};
  auto saved = call("save_platform_provider", Json{{"req", req}});
  ASSERT_EQ(saved.kind, Reply::Kind::Ok) << saved.value.dump();
  EXPECT_EQ(saved.value["profile"]["platform"]["models"], Json({"gpt-5", "o3"}));
  EXPECT_EQ(saved.value["profile"]["base_url"], server.url("/relay/v1"));
  EXPECT_FALSE(saved.value["profile"].contains("vault_handle"));
  EXPECT_EQ(saved.value["status"], "saved");
  EXPECT_EQ(refreshes.load(), 1);

  // A refusal is an error record, and the tray is refreshed all the same.
  Json empty = req;
  empty["models"] = Json::array();
  auto refused = call("save_platform_provider", Json{{"req", empty}});
  ASSERT_EQ(refused.kind, Reply::Kind::Failed) << refused.value.dump();
  EXPECT_EQ(refused.value["code"], "CONFIG_AMBIGUOUS");
  EXPECT_EQ(refused.value["message"], "请选择模型及其中一个默认模型，备注不超过 2000 字节。");
  EXPECT_EQ(refreshes.load(), 2);

  // Decoding: a request without a client; a credential of the wrong type;
  // a field given twice inside the record (the switch's record, read here
  // by the restore of a client keeping several providers).
  Json no_agent = req;
  no_agent.erase("agent");
  auto bad = call("save_platform_provider", Json{{"req", no_agent}});
  ASSERT_EQ(bad.kind, Reply::Kind::ArgumentError);
  EXPECT_NE(bad.value.get<std::string>().find("`req` for command `save_platform_provider`"),
            std::string::npos);
  EXPECT_NE(bad.value.get<std::string>().find("agent"), std::string::npos);
  auto bad_cred = call("platform_provider_models", Json{{"credential", "k"}, {"lineId", "main"}});
  ASSERT_EQ(bad_cred.kind, Reply::Kind::ArgumentError);
  auto twice = call_text("restore_local_client",
                         R"({"req":{"id":"a","id":"b","expected_revision":"r","expected_config":"c"}})");
  ASSERT_EQ(twice.kind, Reply::Kind::ArgumentError) << twice.value.dump();
  EXPECT_NE(twice.value.get<std::string>().find("duplicate field `id`"), std::string::npos);
  EXPECT_EQ(refreshes.load(), 2);

  // The line the page named has gone.
  auto gone = call("platform_provider_models", Json{{"credential", credential()}, {"lineId", "old"}});
  ASSERT_EQ(gone.kind, Reply::Kind::Failed);
  EXPECT_EQ(gone.value["message"], "平台线路已移除，请重新选择。");
}

}  // namespace
