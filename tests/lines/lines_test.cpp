#include "lines/lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/atomic.h"
#include "lines/silent_listener.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kovra_lines {
namespace {

using kovra_core::ErrorCode;
using kovra_core::site::LineConfig;

struct LinesTest : ::testing::Test {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard env{"KOVRA_DATA_DIR", dir.path().string()};
  kovra_test::HttpServer server;

  LineConfig line(const std::string& id, const std::string& base) {
    LineConfig l;
    l.id = id;
    l.base_url = base;
    return l;
  }
  kovra_core::http::Client client() {
    kovra_core::http::ClientOptions o;
    o.use_system_proxy = false;
    return kovra_core::http::Client(o);
  }
  void models(const std::string& path, int status, std::string body) {
    server.on("GET", path, [status, body](const kovra_test::HttpRequest&) {
      kovra_test::HttpReply r;
      r.status = status;
      r.body = body;
      return r;
    });
  }
};

TEST_F(LinesTest, CatalogueTest) {
  struct Case {
    std::string body;
    bool valid;
  };
  const Case cases[] = {
      {R"({"data":[{"id":"m1"},{"id":"m2","x":1}],"object":"list"})", true},
      {R"({"data":[]})", false},
      {R"({"data":[{"id":"m1"}],"error":null})", false},
      {R"({"data":[{"id":1}]})", false},
      {R"({"data":["m1"]})", false},
      {"not json", false},
      {R"([{"id":"m1"}])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_model_catalog(c.body), c.valid) << c.body;
}

TEST_F(LinesTest, ProbeStatuses) {
  models("/ok/v1/models", 200, R"({"data":[{"id":"m"}]})");
  models("/bad/v1/models", 200, R"({"data":[]})");
  models("/auth/v1/models", 403, "");
  models("/empty/v1/models", 204, "");
  struct Case {
    std::string base;
    std::string status;
    bool ok;
    std::optional<std::uint16_t> http;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {server.url("/ok///"), "verified", true, 200, std::nullopt},
      {server.url("/bad"), "invalid_response", false, 200, "返回内容不是有效的模型目录"},
      {server.url("/auth"), "auth_failed", false, 403, "线路可达，但密钥认证失败"},
      {server.url("/empty"), "http_failed", false, 204, "线路返回 HTTP 204"},
  };
  for (const Case& c : cases) {
    ProbeResult r = probe(client(), line("l", c.base), "sk-x");
    EXPECT_EQ(r.status, c.status) << c.base;
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.http_status, c.http);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.tcp_ms.has_value());
    EXPECT_TRUE(r.http_ms.has_value());
    EXPECT_TRUE(r.at.ends_with("+00:00"));
  }
  ProbeResult unparsable = probe(client(), line("l", "not a url"), "k");
  EXPECT_EQ(unparsable.status, "network_failed");
  EXPECT_FALSE(unparsable.tcp_ms.has_value());
  ProbeResult refused =
      probe(client(), line("l", "http://127.0.0.1:" + std::to_string(kovra_test::closed_port())), "k");
  EXPECT_EQ(refused.status, "network_failed");
  EXPECT_TRUE(refused.error->starts_with("TCP 连接失败："));
}

TEST_F(LinesTest, ProbeTimesOutOnASilentHost) {
  testing::SilentListener silent;
  ProbeResult r = probe(client(), line("l", "http://127.0.0.1:" + std::to_string(silent.port())), "k");
  EXPECT_EQ(r.status, "network_failed");
  EXPECT_EQ(r.error, "TCP 连接超时");
  EXPECT_FALSE(r.http_status.has_value());
}

TEST_F(LinesTest, StoreKeepsFiveResultsAndReadsLeniently) {
  LinesState s;
  for (int i = 0; i < 6; ++i) s.record(ProbeResult{"a", true, 200, "verified", 1, 2, std::nullopt, std::to_string(i)});
  ASSERT_EQ(s.lines["a"].history.size(), 5u);
  EXPECT_EQ(s.lines["a"].history.front().at, "1");
  ASSERT_TRUE(s.save().ok());
  auto text = kovra_core::atomic::read_optional(LinesState::path());
  ASSERT_TRUE(text.ok() && text->has_value());
  EXPECT_TRUE((*text)->starts_with("{\n  \"lines\": {\n    \"a\": {\n      \"history\": ["));
  EXPECT_TRUE((*text)->ends_with("\"active\": null\n}"));
  EXPECT_EQ(*LinesState::load(), s);

  std::ofstream(LinesState::path()) << R"({"lines":{"a":{"history":[{"line_id":"a","ok":true,"at":"t"}]}}})";
  auto lenient = LinesState::load();
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(lenient->lines["a"].history[0].status, "");
  std::ofstream(LinesState::path()) << R"({"lines":{"a":{"history":[{"line_id":"a","at":"t"}]}},"active":"a"})";
  EXPECT_EQ(*LinesState::load(), LinesState{});
}

TEST_F(LinesTest, ProbeRunKeepsAnActiveLineSetMeanwhile) {
  // The line's reply waits, so that a switch lands while the run is busy.
  server.on("GET", "/slow/v1/models", [](const kovra_test::HttpRequest&) {
    kovra_test::HttpReply r;
    r.delay = std::chrono::milliseconds(400);
    r.body = R"({"data":[{"id":"m"}]})";
    return r;
  });
  ASSERT_TRUE(set_active_line("old").ok());
  ProbeLinesContext ctx;
  ctx.resolve =
      [](const kovra_core::settings::CredentialRef&) -> kovra_core::Result<kovra_core::SecretString> {
    return kovra_core::SecretString(std::string_view("sk-x"));
  };
  ctx.lines = [&] { return std::vector<LineConfig>{line("slow", server.url("/slow"))}; };
  ctx.client_options.use_system_proxy = false;
  std::thread switcher([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto previous = set_active_line("new");
    EXPECT_EQ(previous.value_or(std::nullopt), "old");
  });
  auto results = probe_lines(ctx, kovra_core::settings::CredentialRef{"user", "i", "s", 1, std::nullopt});
  switcher.join();
  ASSERT_TRUE(results.ok()) << results.error().message();
  ASSERT_EQ(results->size(), 1u);
  auto state = LinesState::load();
  EXPECT_EQ(state->active, "new");
  EXPECT_EQ(state->lines["slow"].history.size(), 1u);
}

TEST_F(LinesTest, ProbeLinesRefusesWithoutCredentialAndWritesAnEmptySite) {
  ProbeLinesContext ctx;
  ctx.resolve =
      [](const kovra_core::settings::CredentialRef&) -> kovra_core::Result<kovra_core::SecretString> {
    return kovra_core::SecretString(std::string_view("k"));
  };
  ctx.lines = [] { return std::vector<LineConfig>{}; };
  auto refused = probe_lines(ctx, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::ApiKeyInvalid);
  EXPECT_FALSE(std::filesystem::exists(LinesState::path()));
  auto empty = probe_lines(ctx, kovra_core::settings::CredentialRef{"user", "i", "s", 1, std::nullopt});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(std::filesystem::exists(LinesState::path()));
}

}  // namespace
}  // namespace kovra_lines
