#include "lines/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "lines/silent_listener.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kovra_lines::connection {
namespace {

using std::chrono::milliseconds;

struct StatusLine {
  kovra_test::TlsIdentity id = kovra_test::make_test_identity();
  kovra_test::HttpServer server{id};
  kovra_test::TempDir dir;
  SpeedTestOptions options;
  std::atomic<int> requests{0};

  StatusLine() {
    const auto ca = dir / "ca.pem";
    std::ofstream(ca) << id.cert_pem;
    options.ca_file = ca.string();
  }
  // Replies in turn with these statuses and bodies; the last repeats.
  void replies(std::vector<std::pair<int, std::string>> list) {
    server.on("GET", "/api/status", [this, list](const kovra_test::HttpRequest&) {
      const std::size_t n = static_cast<std::size_t>(requests++);
      const auto& [status, body] = list[std::min(n, list.size() - 1)];
      kovra_test::HttpReply r;
      r.status = status;
      r.body = body;
      if (status == 302) r.headers = {{"Location", "/elsewhere"}};
      return r;
    });
  }
  LineConfig line(const std::string& path = "") const {
    LineConfig l;
    l.id = "main";
    l.base_url = "https://127.0.0.1:" + std::to_string(server.port()) + path;
    return l;
  }
};

TEST(SpeedTest, Median) {
  EXPECT_EQ(median({}), std::nullopt);
  EXPECT_EQ(median({7}), 7u);
  EXPECT_EQ(median({151, 100}), 125u);
  EXPECT_EQ(median({3, 1, 2}), 2u);
}

TEST(SpeedTest, HealthyLineIsMeasuredColdThreeTimes) {
  StatusLine s;
  s.replies({{200, R"({"success":true,"data":null})"}});
  ConnectionSpeedResult r = measure_with_timeout(s.line("/relay/"), milliseconds(8000), s.options);
  EXPECT_EQ(r.status, "healthy") << to_json(r).dump();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.base_url, s.line("/relay/").base_url);
  ASSERT_EQ(r.samples.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.samples[i].index, i + 1);
    EXPECT_TRUE(r.samples[i].dns_ms && r.samples[i].tcp_ms && r.samples[i].connect_ms && r.samples[i].http_ms);
    EXPECT_TRUE(r.samples[i].at.ends_with("+00:00"));
  }
  EXPECT_EQ(r.http_status, 200);
  EXPECT_FALSE(r.error.has_value());
  // The path was replaced, and every sample opened its own connections: one
  // for the TCP timing and one for the request.
  EXPECT_EQ(s.server.count("/api/status"), 3u);
  EXPECT_EQ(s.server.connections(), 6u);
}

TEST(SpeedTest, FailureStages) {
  struct Case {
    std::vector<std::pair<int, std::string>> replies;
    std::string stage;
    std::string error;
    bool has_http_ms;
  };
  const std::string big = R"({"success":true,"pad":")" + std::string(131072 - 25, 'x') + "\"}";
  ASSERT_EQ(big.size(), 131072u);
  const Case cases[] = {
      {{{204, ""}}, "response", "状态接口未返回有效的 success=true 响应", true},
      {{{302, ""}}, "http_status", "线路返回 HTTP 302", true},
      {{{500, "{}"}}, "http_status", "线路返回 HTTP 500", true},
      {{{200, R"({"success":"true"})"}}, "response", "状态接口未返回有效的 success=true 响应", true},
      {{{200, R"({"success":1})"}}, "response", "状态接口未返回有效的 success=true 响应", true},
      {{{200, big + " "}}, "response", "状态响应超过 128 KiB 限制", false},
      {{{201, big}}, "", "", true},
  };
  for (const Case& c : cases) {
    StatusLine s;
    s.replies(c.replies);
    ConnectionSpeedSample sample = measure_sample(s.line(), 1, milliseconds(8000), s.options);
    SCOPED_TRACE(to_json(sample).dump());
    if (c.stage.empty()) {
      EXPECT_TRUE(sample.ok);
      continue;
    }
    EXPECT_FALSE(sample.ok);
    EXPECT_EQ(sample.failure_stage, c.stage);
    EXPECT_EQ(sample.error, c.error);
    EXPECT_EQ(sample.http_ms.has_value(), c.has_http_ms);
    EXPECT_TRUE(sample.tcp_ms.has_value());
    EXPECT_EQ(sample.http_status, c.replies[0].first);
  }
}

TEST(SpeedTest, ConfigurationRefusals) {
  for (const std::string base : {"http://relay.example", "https://u:p@relay.example", "https://relay.example/?q=1",
                                 "https://relay.example/#f", "not a url"}) {
    LineConfig l;
    l.id = "x";
    l.base_url = base;
    ConnectionSpeedResult r = measure_with_timeout(l, milliseconds(1000));
    EXPECT_EQ(r.status, "failed") << base;
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.http_status || r.dns_ms || r.tcp_ms || r.http_ms);
    for (const auto& s : r.samples) EXPECT_EQ(s.failure_stage, "configuration");
    EXPECT_EQ(r.error, base == "not a url" ? "线路地址无效" : "测速线路必须为无凭据的 HTTPS 地址");
  }
}

TEST(SpeedTest, DegradedKeepsTheLatestErrorAndTheLastStatus) {
  StatusLine s;
  s.replies({{503, "{}"}, {200, R"({"success":true})"}});
  ConnectionSpeedResult r = measure_with_timeout(s.line(), milliseconds(8000), s.options);
  EXPECT_EQ(r.status, "degraded");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, "线路返回 HTTP 503");
  EXPECT_EQ(r.http_status, 200);
}

TEST(SpeedTest, SilentHostTimesOutAtTcp) {
  testing::SilentListener silent;
  LineConfig l;
  l.id = "x";
  l.base_url = "https://127.0.0.1:" + std::to_string(silent.port());
  ConnectionSpeedSample s = measure_sample(l, 1, milliseconds(700));
  EXPECT_EQ(s.failure_stage, "tcp");
  EXPECT_EQ(s.error, "TCP 连接超时");
  EXPECT_TRUE(s.dns_ms.has_value());
  EXPECT_FALSE(s.tcp_ms.has_value());
}

TEST(SpeedTest, UnknownLineIsRefusedBeforeAnyTraffic) {
  StatusLine s;
  s.replies({{200, R"({"success":true})"}});
  auto r = measure_line_connection({s.line()}, "nope", s.options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "未知线路，请刷新后重试");
  EXPECT_EQ(s.server.connections(), 0u);
}

TEST(SpeedTest, FifthMeasurementWaitsForAPermit) {
  StatusLine s;
  s.replies({{200, R"({"success":true})"}});
  // Four measurements in progress, as far as the process can tell.
  std::vector<kovra_core::runtime::Semaphore::Permit> held;
  for (int i = 0; i < 4; ++i) held.push_back(CONNECTION_SLOTS().acquire());
  std::atomic<bool> done{false};
  std::thread fifth([&] {
    measure_with_timeout(s.line(), milliseconds(8000), s.options);
    done = true;
  });
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(s.server.connections(), 0u);
  held.pop_back();  // one finishes
  fifth.join();
  EXPECT_EQ(s.server.count("/api/status"), 3u);
}

TEST(SpeedTest, BatchKeepsLineOrder) {
  StatusLine s;
  s.replies({{200, R"({"success":true})"}});
  std::vector<LineConfig> lines;
  for (int i = 0; i < 6; ++i) {
    LineConfig l = s.line();
    l.id = "l" + std::to_string(i);
    lines.push_back(l);
  }
  auto results = measure_line_connections(lines, s.options);
  ASSERT_EQ(results.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i].line_id, "l" + std::to_string(i));
  EXPECT_EQ(s.server.count("/api/status"), 18u);
}

}  // namespace
}  // namespace kovra_lines::connection
