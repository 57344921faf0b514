/*
 * Checks the balance lookup in three stages: a base address becomes an endpoint, a service's JSON
 * reply becomes a usage result, and a whole query runs over TLS. Host names are taken from the
 * build settings table through host_of, so the cases follow that table. The query tests share a
 * fixture with a loopback server, client options, a vault and a provider; they change these in
 * place and then call query() again. Refusals are compared by their exact message, since that text
 * is what tells one cause from another.
 */
#include "app/provider_balance.h"

#include <gtest/gtest.h>

#include "core/site/build_settings.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace pb = kovra_app::provider_balance;
namespace bs = kovra_core::build_settings;
using Json = kovra_core::json::Json;
using kovra_core::ErrorCode;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;

// The host of the first table entry of a kind.
std::string host_of(std::string_view kind, int nth = 0) {
  // nth drops only on entries of the right kind, because && skips the decrement otherwise. With
  // nth = 1 the first match compares 1 with 0 and leaves 0, and the second match is returned.
  for (const bs::BalanceHost& h : bs::balance_hosts()) {
    if (h.kind == kind && nth-- == 0) return std::string(h.host);
  }
  // With too few entries of the kind the result is an empty string, and addresses built from it
  // have no host.
  return {};
}

// Accepted cases differ in path, query, scheme case or an explicit port 443. Plain http, another
// port or a user name gives the official-address message, while an extra "api." label gives the
// not-adapted one, so the host has to match as a whole.
TEST(BalanceEndpointTest, RecognisesOnlyOfficialHttpsHosts) {
  const std::string openrouter = host_of("openrouter");
  struct Case {
    std::string base;
    std::string kind;  // empty: refused with `message`
    std::string message;
  };
  const Case cases[] = {
      {"https://" + openrouter + "/api/v1", "openrouter", ""},
      {"https://" + openrouter + ":443/x?y#z", "openrouter", ""},
      {"HTTPS://" + openrouter, "openrouter", ""},
      {"https://" + host_of("stepfun", 1) + "/v1", "stepfun", ""},
      {"http://" + openrouter, "", "余额查询只支持已识别的官方 HTTPS 服务商地址。"},
      {"https://" + openrouter + ":8443", "", "余额查询只支持已识别的官方 HTTPS 服务商地址。"},
      {"https://user@" + openrouter, "", "余额查询只支持已识别的官方 HTTPS 服务商地址。"},
      {"https://api." + openrouter, "", "该服务商没有适配余额接口，请在服务商网站查看。"},
      {"not a url", "", "服务商地址无效。"},
  };
  // An empty kind marks a refusal. The ASSERT on ok() comes first in both branches, so error() and
  // the endpoint are read only when they exist.
  for (const Case& c : cases) {
    auto e = pb::endpoint(c.base);
    if (c.kind.empty()) {
      ASSERT_FALSE(e.ok()) << c.base;
      EXPECT_EQ(e.error().code(), ErrorCode::ConfigAmbiguous);
      EXPECT_EQ(e.error().message(), c.message) << c.base;
    } else {
      ASSERT_TRUE(e.ok()) << c.base;
      EXPECT_EQ(e->kind, c.kind);
    }
  }
  // Both StepFun hosts are read at the main host.
  EXPECT_EQ(pb::endpoint("https://" + host_of("stepfun", 1))->url,
            "https://" + host_of("stepfun") + "/v1/accounts");
  // The path of the base address is dropped: "/whatever" does not appear in the result, which has
  // the service's own balance path.
  EXPECT_EQ(pb::endpoint("https://" + openrouter + "/whatever")->url,
            "https://" + openrouter + "/api/v1/credits");
}

// Novita's figure is divided by 10000, so 123456 gives 12.3456, as a number or as a string.
// OpenRouter's remainder is credits minus usage, 10 - 12.5 = -2.5, and is not cut off at zero; its
// "data" wrapper may be left out, but SiliconFlow's may not.
TEST(BalanceParserTest, ReadsEachServicesReply) {
  struct Case {
    std::string kind;
    std::string reply;
    std::string result;  // compact JSON of the UsageResult
  };
  // read_reply returns a UsageResult and not an error, so a missing field, an unreadable number
  // and an empty list all end in this same value.
  const std::string failed = R"({"success":false,"error":"余额接口未返回可识别的钱包数据。"})";
  // DeepSeek's zero balances are dropped when another currency has money, and all are kept when
  // every one is zero; a missing currency counts as CNY. Number strings are read strictly: "1e3"
  // is 1000, but a leading space or "inf" fails. For SiliconFlow the kind alone decides between
  // CNY and USD.
  const Case cases[] = {
      {"novita", R"({"availableBalance":123456})",
       R"({"success":true,"data":[{"planName":"Novita AI","isValid":true,"remaining":12.3456,"unit":"USD"}]})"},
      {"novita", R"({"availableBalance":"123456"})",
       R"({"success":true,"data":[{"planName":"Novita AI","isValid":true,"remaining":12.3456,"unit":"USD"}]})"},
      {"novita", R"({})", failed},
      {"openrouter", R"({"data":{"total_credits":10,"total_usage":12.5}})",
       R"({"success":true,"data":[{"planName":"OpenRouter","isValid":true,"total":10.0,"used":12.5,"remaining":-2.5,"unit":"USD"}]})"},
      {"openrouter", R"({"total_credits":10,"total_usage":12.5})",
       R"({"success":true,"data":[{"planName":"OpenRouter","isValid":true,"total":10.0,"used":12.5,"remaining":-2.5,"unit":"USD"}]})"},
      {"openrouter", R"({"data":{"total_credits":10,"total_usage":"abc"}})", failed},
      {"deepseek",
       R"({"balance_infos":[{"currency":"CNY","total_balance":"0.00"},{"currency":"USD","total_balance":"5.2"}]})",
       R"({"success":true,"data":[{"planName":"USD","isValid":true,"remaining":5.2,"unit":"USD"}]})"},
      {"deepseek",
       R"({"balance_infos":[{"currency":"CNY","total_balance":"0.00"},{"currency":"USD","total_balance":"0.00"}]})",
       R"({"success":true,"data":[{"planName":"CNY","isValid":true,"remaining":0.0,"unit":"CNY"},{"planName":"USD","isValid":true,"remaining":0.0,"unit":"USD"}]})"},
      {"deepseek", R"({"balance_infos":[{"total_balance":3}]})",
       R"({"success":true,"data":[{"planName":"CNY","isValid":true,"remaining":3.0,"unit":"CNY"}]})"},
      {"deepseek", R"({"balance_infos":[]})", failed},
      {"deepseek", R"({"balance_infos":[{"currency":"CNY"}]})", failed},
      {"stepfun", R"({"balance":"1e3"})",
       R"({"success":true,"data":[{"planName":"StepFun","isValid":true,"remaining":1000.0,"unit":"CNY"}]})"},
      {"stepfun", R"({"balance":" 1"})", failed},
      {"stepfun", R"({"balance":"inf"})", failed},
      {"siliconflow-cn", R"({"data":{"totalBalance":"8.8"}})",
       R"({"success":true,"data":[{"planName":"SiliconFlow","isValid":true,"remaining":8.8,"unit":"CNY"}]})"},
      {"siliconflow-en", R"({"data":{"totalBalance":"8.8"}})",
       R"({"success":true,"data":[{"planName":"SiliconFlow","isValid":true,"remaining":8.8,"unit":"USD"}]})"},
      {"siliconflow-en", R"({"totalBalance":"8.8"})", failed},
  };
  for (const Case& c : cases) {
    const pb::UsageResult r = pb::read_reply(c.kind, Json::parse(c.reply));
    EXPECT_EQ(r.to_json(), Json::parse(c.result)) << c.kind << " " << c.reply;
  }
}

// The query over TLS to a loopback server that answers for the real host
// names, trusted through a test CA and reached through connect-to.
class BalanceQueryTest : public ::testing::Test {
 protected:
  // The certificate names every host in the table, and the same certificate is written out as the
  // CA file, so the client can check the real host name while it talks to loopback.
  BalanceQueryTest() : identity(kovra_test::make_test_identity(all_hosts())), server(identity) {
    kovra_test::write_file(dir / "ca.pem", identity.cert_pem);
    options.ca_file = (dir / "ca.pem").string();
    // Requests keep the real host and port 443 in their address; only the connection goes to the
    // port the server got.
    for (const std::string& h : all_hosts()) {
      options.connect_to.push_back({h, 443, "127.0.0.1", server.port()});
    }
    // The guard lasts until the end of the constructor, so the vault has to be opened here, while
    // the variable names the file in the temporary folder.
    kovra_test::EnvGuard file("KOVRA_VAULT_FILE", (dir / "vault.json").string());
    vault.reset(new kovra_core::vault::Vault(kovra_core::vault::Vault::open()));
    // EXPECT is used because ASSERT macros return from the function, which a constructor does not
    // allow.
    EXPECT_TRUE(vault->set("local-provider-key-op1", "sk-balance-key").ok());
    provider.id = "p1";
    provider.revision = "rev-1";
    provider.base_url = "https://" + host_of("deepseek") + "/v1";
    provider.vault_handle = "local-provider-key-op1";
  }
  // Static because the constructor's initialiser list calls it before any member exists.
  static std::vector<std::string> all_hosts() {
    std::vector<std::string> out;
    for (const bs::BalanceHost& h : bs::balance_hosts()) out.emplace_back(h.host);
    return out;
  }
  // The default matches provider.revision; a test passes another value to act as a caller with an
  // outdated list.
  kovra_core::Result<pb::Balance> query(std::string_view revision = "rev-1") {
    return pb::query(provider, "p1", revision, *vault, options);
  }

  kovra_test::TempDir dir;
  // Members are built in the order of declaration, and server takes identity, so identity must
  // stay above it.
  kovra_test::TlsIdentity identity;
  kovra_test::HttpServer server;
  kovra_core::http::ClientOptions options;
  // A pointer, so that opening can wait for the constructor's body, after the environment is set.
  std::unique_ptr<kovra_core::vault::Vault> vault;
  kovra_core::settings::LocalProvider provider;
};

TEST_F(BalanceQueryTest, AsksTheServiceWithTheKey) {
  server.on("GET", "/user/balance", [](const HttpRequest& r) {
    HttpReply reply;
    // A wrong key or Accept header is answered with 401, so it shows up as a failed query and not
    // as a failure inside the handler.
    if (r.header("authorization") != "Bearer sk-balance-key" ||
        r.header("accept") != "application/json") {
      reply.status = 401;
      return reply;
    }
    reply.body = R"({"balance_infos":[{"currency":"CNY","total_balance":"12.5"}]})";
    return reply;
  });
  auto b = query();
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  const Json j = b->to_json();
  EXPECT_EQ(j.at("provider_id"), "p1");
  EXPECT_EQ(j.at("provider_revision"), "rev-1");
  EXPECT_TRUE(j.at("checked_at").get<std::string>().find("+00:00") != std::string::npos);
  EXPECT_EQ(j.at("result").at("data").at(0).at("remaining"), 12.5);
  EXPECT_EQ(server.count("/user/balance"), 1u);
}

TEST_F(BalanceQueryTest, Refusals) {
  // Each call registers a new reply for the same path, and the checks below depend on the latest
  // one being served.
  auto send = [&](HttpReply reply) {
    server.on("GET", "/user/balance", [reply](const HttpRequest&) { return reply; });
    return query();
  };
  HttpReply unauthorized;
  unauthorized.status = 401;
  EXPECT_EQ(send(unauthorized).error().message(),
            "余额查询失败（HTTP 401），请检查服务商密钥或权限。");
  // A redirect is not followed: its status is the answer.
  HttpReply moved;
  moved.status = 302;
  moved.headers = {{"Location", "https://" + host_of("deepseek") + "/elsewhere"}};
  // The redirect's target holds a valid balance, so following it would turn the refusal into a
  // success. The count of zero also rules out a request whose answer was ignored.
  server.on("GET", "/elsewhere", [json = std::string(R"({"balance_infos":[{"total_balance":1}]})")](const HttpRequest&) {
    HttpReply r;
    r.body = json;
    return r;
  });
  EXPECT_EQ(send(moved).error().message(),
            "余额查询失败（HTTP 302），请检查服务商密钥或权限。");
  EXPECT_EQ(server.count("/elsewhere"), 0u);
  // 204 is a success status, so the query gets as far as the body, and the empty body is refused
  // for its format.
  HttpReply empty;
  empty.status = 204;
  EXPECT_EQ(send(empty).error().message(), "余额接口返回格式无效。");
  const std::string json = R"({"balance_infos":[{"total_balance":1}]})";
  // Trailing spaces are valid JSON, so only the size matters: exactly kMaxReplyBytes is accepted,
  // and one space more is refused.
  HttpReply exact;
  exact.body = json + std::string(pb::kMaxReplyBytes - json.size(), ' ');
  EXPECT_TRUE(send(exact).ok());
  HttpReply over = exact;
  over.body += " ";
  EXPECT_EQ(send(over).error().message(), "余额接口响应过大。");
  // The second piece alone is exactly at the limit. Only the sum, larger by json.size(), exceeds
  // it, so the pieces have to be counted together.
  HttpReply chunked;
  chunked.chunks = {{std::chrono::milliseconds(0), json},
                    {std::chrono::milliseconds(0), std::string(pb::kMaxReplyBytes, ' ')}};
  EXPECT_EQ(send(chunked).error().message(), "余额接口响应过大。");

  // The revision, the provider and the key each have their own refusal, so the user learns whether
  // to refresh the list or to look at the key.
  EXPECT_EQ(query("rev-0").error().message(), "服务商已变化，请刷新列表后再查询。");
  EXPECT_EQ(pb::query(std::nullopt, "p1", "rev-1", *vault, options).error().message(),
            "服务商已移除。");
  provider.vault_handle = "local-provider-key-gone";
  EXPECT_EQ(query().error().message(), "服务商密钥缺失。");
  provider.vault_handle = "local-provider-key-op1";
  {
    // A secure store that cannot be used keeps its own code.
    std::filesystem::create_directories(dir / "vault-folder");
    kovra_test::EnvGuard file("KOVRA_VAULT_FILE", (dir / "vault-folder").string());
    const kovra_core::vault::Vault broken = kovra_core::vault::Vault::open();
    auto r = pb::query(provider, "p1", "rev-1", broken, options);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().code(), kovra_core::ErrorCode::ConfigAmbiguous) << r.error().to_string();
    EXPECT_NE(r.error().message(), "服务商密钥缺失。");
  }
  // The old entries are cleared first, since one of them would still lead this host to the running
  // server.
  options.connect_to.clear();
  options.connect_to.push_back({host_of("deepseek"), 443, "127.0.0.1", kovra_test::closed_port()});
  EXPECT_EQ(query().error().message(), "余额查询网络请求失败，已保留上次结果。");
}

}  // namespace
