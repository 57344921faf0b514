// The configuration file, the manager's start, swap and stop, and the status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "app/local_proxy/config.h"
#include "app/local_proxy/manager.h"
#include "app/local_proxy/usage_log.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kovra_app::local_proxy {
namespace {

TEST(ProxyConfig, ReadsWritesAndRefuses) {
  kovra_test::TempDir dir;
  auto missing = config(dir / "config.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Config{});
  EXPECT_EQ(compact(Config{}),
            R"({"stacks":{},"port":15721,"routes":{},"fallback_on_http_error":false,"prices":{},)"
            R"("circuit":{"failureThreshold":4,"successThreshold":2,"timeoutSeconds":60,)"
            R"("errorRateThreshold":0.6,"minRequests":10}})");
  Config c;
  c.routes["codex"] = {"b", "a"};
  c.stacks["codex"]["kovra/x"] = {"a", "m"};
  c.prices["a"] = {1, 2, 3, 4};
  c.fallback_on_http_error = true;
  kovra_test::write_file(dir / "config.json", pretty(c));
  auto back = config(dir / "config.json");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);

  struct Case {
    const char* text;
  } bad[] = {
      {R"({"routes":{}})"},
      {R"({"port":15721})"},
      {R"({"port":-1,"routes":{}})"},
      {R"({"port":70000,"routes":{}})"},
      {R"({"port":1.5,"routes":{}})"},
      {R"({"port":15721,"routes":{},"extra":1})"},
      {R"({"port":15721,"routes":{"codex":null}})"},
      {R"({"port":15721,"routes":{},"prices":{"a":{"input_micro_usd_per_million":1}}})"},
      {R"([1])"},
      // A record's key given twice is refused, not read as its last value.
      {R"({"port":15721,"routes":{},"port":15722})"},
      {R"({"port":15721,"routes":{},"stacks":{"codex":{"kovra/x":{"provider":"a","model":"m","model":"n"}}}})"},
      {R"({"port":15721,"routes":{},"prices":{"a":{"input_micro_usd_per_million":1,)"
       R"("output_micro_usd_per_million":1,"cache_read_micro_usd_per_million":1,)"
       R"("cache_write_micro_usd_per_million":1,"input_micro_usd_per_million":0}}})"},
      {R"({"port":15721,"routes":{},"circuit":{"failureThreshold":1,"successThreshold":1,"timeoutSeconds":1,)"
       R"("errorRateThreshold":0.5,"minRequests":1,"minRequests":2}})"},
  };
  for (const auto& b : bad) {
    kovra_test::write_file(dir / "config.json", b.text);
    auto r = config(dir / "config.json");
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), "代理配置格式无效。") << b.text;
  }
  // The breaker settings ignore keys they do not define.
  kovra_test::write_file(dir / "config.json",
                         R"({"port":2000,"routes":{},"circuit":{"failureThreshold":1,"successThreshold":1,)"
                         R"("timeoutSeconds":5,"errorRateThreshold":1,"minRequests":1,"x":0}})");
  EXPECT_TRUE(config(dir / "config.json"));
  // Within a map the later entry wins.
  kovra_test::write_file(dir / "config.json", R"({"port":2000,"routes":{"codex":["a"],"codex":["b"]}})");
  auto later = config(dir / "config.json");
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->routes.at("codex"), std::vector<std::string>{"b"});
  std::filesystem::create_symlink(dir / "config.json", dir / "link.json");
  auto link = config(dir / "link.json");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "代理配置不是大小受限的普通文件。");
}

TEST(ProxyConfig, ValidatesRoutes) {
  std::map<std::string, LocalProvider> providers;
  providers["a"].base_url = "https://a.example/v1";
  providers["q"].base_url = "https://a.example/v1?x";
  providers["u"].base_url = "https://user@a.example/v1";
  providers["official-codex-1"].base_url = "https://chat.example";
  const auto check = [&](std::map<std::string, std::vector<std::string>> routes, std::uint16_t port = 15721) {
    Config c;
    c.routes = std::move(routes);
    c.port = port;
    auto r = validate(c, providers);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(check({{"codex", {"a"}}}), "");
  EXPECT_EQ(check({{"codex", {"a"}}}, 80), "代理端口或熔断参数无效。");
  EXPECT_EQ(check({{"codex", {"a", "a"}}}), "每个客户端请选择 1 至 6 个不同服务商。");
  EXPECT_EQ(check({{"cursor", {"a"}}}), "每个客户端请选择 1 至 6 个不同服务商。");
  EXPECT_EQ(check({{"codex", {"gone"}}}), "路由服务商已被移除，请重新选择。");
  EXPECT_EQ(check({{"codex", {"q"}}}), "服务商地址不支持代理转发。");
  EXPECT_EQ(check({{"codex", {"u"}}}), "服务商地址不支持代理转发。");
  EXPECT_EQ(check({{"claude", {"official-codex-1"}}}),
            "ChatGPT 会员当前只支持 Codex 或 OpenCode 的原生 Responses 流式请求。");

  // A member that is the proxy itself (a provider the proxy's provisioning
  // saved, say) would send every request round again; the same host on
  // another port, or another address of this machine, is not the proxy.
  struct Loop {
    std::string base_url;
    std::uint16_t port;
    bool refused;
  } loops[] = {
      {"http://127.0.0.1:15721/gemini", 15721, true},
      {"http://localhost:15721/opencode/v1", 15721, true},
      {"http://LOCALHOST:15721/v1", 15721, true},
      {"http://[::1]:15721/v1", 15721, true},
      {"http://127.0.0.1/v1", 1080, false},
      {"https://localhost/v1", 15721, false},
      {"http://127.0.0.1:15722/v1", 15721, false},
      {"http://127.0.0.2:15721/v1", 15721, false},
  };
  for (const auto& l : loops) {
    SCOPED_TRACE(l.base_url);
    providers["self"].base_url = l.base_url;
    const std::string got = check({{"gemini", {"self"}}}, l.port);
    if (l.refused) {
      EXPECT_EQ(got, "路由不能指向本地代理自身。");
    } else {
      EXPECT_NE(got, "路由不能指向本地代理自身。");
    }
  }
}

TEST(ProxyConfig, ValidatesStacksAndPrices) {
  std::map<std::string, LocalProvider> providers;
  providers["a"].base_url = "https://a.example/v1";
  providers["p"].base_url = "https://p.example/v1";
  providers["p"].platform = kovra_core::settings::PlatformBinding{};
  providers["p"].platform->models = {"gpt-5", "claude-x"};
  const auto check = [&](std::map<std::string, std::map<std::string, StackTarget>> stacks,
                         std::map<std::string, usage::Pricing> prices = {}) {
    Config c;
    c.routes = {{"codex", {"a", "p"}}, {"claude", {"p"}}};
    c.stacks = std::move(stacks);
    c.prices = std::move(prices);
    auto r = validate(c, providers);
    return r ? std::string() : r.error().message();
  };
  const char* kCatalogue = "聚合模型目录无效。";
  const char* kBinding = "聚合模型没有有效的平台绑定。";
  std::map<std::string, StackTarget> many;
  for (int i = 0; i < 1201; ++i) many["kovra/m" + std::to_string(i)] = {"p", "gpt-5"};
  struct Case {
    std::map<std::string, std::map<std::string, StackTarget>> stacks;
    std::string want;
  } cases[] = {
      {{{"codex", {{"kovra/gpt-5", {"p", "gpt-5"}}}}, {"claude", {{"kovra-claude-x", {"p", "claude-x"}}}}}, ""},
      {{{"gemini", {{"kovra/gpt-5", {"p", "gpt-5"}}}}}, kCatalogue},
      {{{"codex", {}}}, kCatalogue},
      {{{"codex", many}}, kCatalogue},
      {{{"codex", {{"gpt-5", {"p", "gpt-5"}}}}}, kBinding},
      {{{"claude", {{"kovra/gpt-5", {"a", "gpt-5"}}}}}, kBinding},  // not in claude's route
      {{{"codex", {{"kovra/gpt-5", {"a", "gpt-5"}}}}}, kBinding},   // no platform binding
      {{{"codex", {{"kovra/o3", {"p", "o3"}}}}}, kBinding},         // not a model of the binding
      {{{"codex", {{"kovra/gpt-5", {"gone", "gpt-5"}}}}}, kBinding},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.stacks), c.want);
  many.erase(std::prev(many.end()));
  EXPECT_EQ(check({{"codex", many}}), "");

  const usage::Pricing top{1'000'000'000, 1'000'000'000, 1'000'000'000, 1'000'000'000};
  EXPECT_EQ(check({}, {{"a", top}}), "");
  for (int field = 0; field < 4; ++field) {
    usage::Pricing over = top;
    std::uint64_t* fields[] = {&over.input_micro_usd_per_million, &over.output_micro_usd_per_million,
                               &over.cache_read_micro_usd_per_million, &over.cache_write_micro_usd_per_million};
    *fields[field] += 1;
    EXPECT_EQ(check({}, {{"a", top}, {"z", over}}), "单价不能超过每百万 Token 1000 美元。") << field;
  }
}

TEST(ProxyManager, StartsSwapsStopsAndReports) {
  kovra_test::TempDir dir;
  kovra_test::HttpServer upstream;
  const auto port = kovra_test::closed_port();
  const auto make = [&](std::uint16_t p, const std::string& id) {
    Config c;
    c.port = p;
    c.routes["opencode"] = {id};
    LocalProvider prov;
    prov.id = id;
    prov.api_format = "openai_chat";
    prov.base_url = upstream.url("/v1");
    return make_runtime(c, {{id, Upstream{prov, "k", false}}}, std::string(64, 'a'), dir.path());
  };
  Manager manager;
  auto stopped = manager.status(dir / "config.json", dir.path());
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->to_json().dump(),
            R"({"running":false,"endpoint":null,"config":)" + compact(Config{}) +
                R"(,"circuits":{},"usage":{"requests":0,"input_tokens":0,"output_tokens":0,)"
                R"("cache_read_tokens":0,"cache_write_tokens":0,"estimated_usd":0.0,)"
                R"("unpriced_requests":0,"recent":[]}})");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "usage.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A failing commit step leaves nothing listening.
  auto failed = manager.commit_mode(make(port, "a"), [] {
    return kovra_core::Result<void>(KovraError(kovra_core::ErrorCode::Io, "disk"));
  });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(manager.running());

  ASSERT_TRUE(manager.commit_mode(make(port, "a"), [] { return kovra_core::Result<void>(); }));
  EXPECT_TRUE(manager.running());
  auto other = manager.commit_mode(make(static_cast<std::uint16_t>(port == 65535 ? 65534 : port + 1), "a"),
                                   [] { return kovra_core::Result<void>(); });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "其他客户端仍在使用代理，不能变更端口。");
  ASSERT_TRUE(manager.commit_mode(make(port, "b"), [] { return kovra_core::Result<void>(); }));
  auto live = manager.status(dir / "missing-dir" / "bad", dir.path());
  ASSERT_TRUE(live);
  EXPECT_EQ(live->endpoint, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(live->config.routes.at("opencode"), std::vector<std::string>{"b"});
  ASSERT_EQ(live->circuits.size(), 1u);
  EXPECT_EQ(live->circuits.begin()->first, "b");

  // A port another program holds.
  Manager second;
  auto busy = second.commit_mode(make(port, "a"), [] { return kovra_core::Result<void>(); });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "代理端口被占用或无法监听，请修改端口。");

  ASSERT_TRUE(manager.commit_mode(nullptr, [] { return kovra_core::Result<void>(); }));
  EXPECT_FALSE(manager.running());
}

// While the proxy is stopped, its status tells when another program listens
// on the configured port (the tools routed there would talk to it); a free
// port, or the proxy's own live listener, is not reported.
TEST(ProxyManager, StatusTellsAPortHeldByAnotherProgram) {
  kovra_test::TempDir dir;
  const auto port = kovra_test::closed_port();
  Config c;
  c.port = port;
  kovra_test::write_file(dir / "config.json", pretty(c));
  Manager manager;
  const auto taken = [&] {
    auto status = manager.status(dir / "config.json", dir.path());
    EXPECT_TRUE(status) << status.error().message();
    return status ? status->to_json().value("port_taken", false) : false;
  };
  EXPECT_FALSE(taken());

  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  EXPECT_TRUE(taken());
  ::close(other);
  EXPECT_FALSE(taken());

  kovra_test::HttpServer upstream;
  c.routes["opencode"] = {"a"};
  LocalProvider prov;
  prov.id = "a";
  prov.api_format = "openai_chat";
  prov.base_url = upstream.url("/v1");
  ASSERT_TRUE(manager.commit_mode(make_runtime(c, {{"a", Upstream{prov, "k", false}}}, std::string(64, 'a'), dir.path()),
                                  [] { return kovra_core::Result<void>(); }));
  EXPECT_FALSE(taken());
  manager.stop();
}

}  // namespace
}  // namespace kovra_app::local_proxy

namespace kovra_app::local_proxy {
namespace {

// An answered OpenCode request through provider "a", as the usage log keeps it.
usage::Entry answered_row(std::string key, std::string time) {
  usage::Entry row;
  row.key = std::move(key);
  row.time = std::move(time);
  row.client = "opencode";
  row.provider = row.model = "a";
  row.status = 200;
  return row;
}

// A runtime on `port` routing OpenCode to one provider nothing answers for.
std::shared_ptr<const Runtime> lone_runtime(const std::filesystem::path& dir, std::uint16_t port) {
  Config c;
  c.port = port;
  c.routes["opencode"] = {"a"};
  LocalProvider p;
  p.id = "a";
  p.base_url = "http://127.0.0.1:9/v1";
  return make_runtime(c, {{"a", Upstream{p, "k", false}}}, std::string(64, 'a'), dir);
}

// While the usage log cannot be written, the status of a live proxy says so
// and counts the rows held in memory alone (here the table refuses them as
// well, as on a full disk: none is lost); once both take writes again, the
// rows go in and the status says nothing of it. A proxy whose rows all keep
// says nothing of it either. Records of the log that do not read back are
// told with their rows, counted lost.
TEST(ProxyManager, StatusTellsAUsageLogThatCannotBeWrittenAndTheRowsLost) {
  kovra_test::TempDir dir;
  auto rt = std::const_pointer_cast<Runtime>(lone_runtime(dir.path(), kovra_test::closed_port()));
  std::atomic<bool> full{false};
  std::atomic<std::size_t> logged{0};
  usage::Writer::Options options;
  options.logged = [&](std::size_t rows) { logged += rows; };
  const auto disk = [&](std::size_t) -> kovra_core::Result<void> {
    if (full) return KovraError::make(kovra_core::ErrorCode::Io, "no space left on device");
    return {};
  };
  options.log_fault = disk;
  options.write_fault = disk;
  rt->usage_writer = std::make_shared<usage::Writer>(dir.path(), options);
  Manager manager;
  ASSERT_TRUE(manager.commit_mode(rt, [] { return kovra_core::Result<void>(); }));
  const auto push = [&](int from, int to) {
    const auto before = logged.load();
    for (int i = from; i <= to; ++i) {
      rt->usage_writer->push(
          answered_row("k" + std::to_string(i), "2026-01-01T00:00:0" + std::to_string(i) + "+00:00"));
    }
    while (logged.load() < before + static_cast<std::size_t>(to - from + 1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  const auto log_of = [&] {
    auto status = manager.status(dir / "config.json", dir.path());
    EXPECT_TRUE(status) << status.error().message();
    const auto json = status->to_json();
    return json.contains("usage_log") ? json["usage_log"].dump() : std::string("none");
  };
  push(1, 2);
  EXPECT_EQ(log_of(), "none");
  full = true;
  push(3, 5);
  EXPECT_EQ(log_of(), R"({"writable":false,"unsaved_rows":3,"lost_rows":0})");
  full = false;
  push(6, 6);
  EXPECT_EQ(log_of(), "none");
  auto status = manager.status(dir / "config.json", dir.path());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->usage.requests, 6u);
  manager.stop();

  Status damaged;
  damaged.usage_log = usage::Writer::Keeping{.lost_rows = 12, .unreadable_rows = 10, .damaged_bytes = 900};
  EXPECT_EQ(damaged.to_json()["usage_log"].dump(),
            R"({"writable":true,"unsaved_rows":0,"lost_rows":12,"unreadable_rows":10,"damaged_bytes":900})");
}

// The usage log as the status tells it, "none" where it says nothing.
std::string usage_log_of(const Manager& manager, const kovra_test::TempDir& dir) {
  auto status = manager.status(dir / "config.json", dir.path());
  EXPECT_TRUE(status) << status.error().message();
  if (!status) return "failed";
  const auto json = status->to_json();
  return json.contains("usage_log") ? json["usage_log"].dump() : std::string("none");
}

// A log an earlier run left with a damaged group (a flipped high bit of its
// row count, which sized the fold by gigabytes, or its magic) is folded by
// the status of a stopped proxy, as the access page asks for it: the
// status says what that fold lost, and goes on saying it once the proxy
// runs and has answered requests.
TEST(ProxyManager, StatusTellsWhatAFoldWhileStoppedLost) {
  struct Case {
    const char* what;
    std::size_t at;
    char bits;
  } cases[] = {{"the count's bit 31", 27, static_cast<char>(0x80)}, {"its magic", 1, 0x01}};
  for (const auto& c : cases) {
    kovra_test::TempDir dir;
    std::string log;
    std::size_t damaged = 0;
    for (int g = 0; g < 10; ++g) {
      std::vector<usage::Entry> rows;
      for (int i = 10 * g + 1; i <= 10 * g + 10; ++i) {
        usage::Entry row =
            answered_row("k" + std::to_string(i), "2026-01-01T00:00:00." + std::to_string(100 + i) + "+00:00");
        row.input = i;
        rows.push_back(std::move(row));
      }
      auto record = usage::pending::encode(rows, static_cast<std::uint64_t>(g));
      if (g == 2) {
        record[c.at] = static_cast<char>(record[c.at] ^ c.bits);
        damaged = record.size();
      }
      log += record;
    }
    kovra_test::write_file(dir / usage::pending::kFileNames[0], log);
    Manager manager;
    const std::string told =
        R"({"writable":true,"unsaved_rows":0,"lost_rows":10,"unreadable_rows":10,"damaged_bytes":)" +
        std::to_string(damaged) + "}";
    EXPECT_EQ(usage_log_of(manager, dir), told) << c.what;
    auto status = manager.status(dir / "config.json", dir.path());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->usage.requests, 90u) << c.what;
    EXPECT_EQ(status->usage.input_tokens, 5050u - (200u + 55u)) << c.what;

    const auto rt = lone_runtime(dir.path(), kovra_test::closed_port());
    ASSERT_TRUE(manager.commit_mode(rt, [] { return kovra_core::Result<void>(); }));
    EXPECT_EQ(usage_log_of(manager, dir), told) << c.what;
    rt->usage_writer->push(answered_row("k101", "2026-01-02T00:00:00+00:00"));
    EXPECT_EQ(usage_log_of(manager, dir), told) << c.what;
    status = manager.status(dir / "config.json", dir.path());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->usage.requests, 91u) << c.what;
    manager.stop();
  }
}

// A name of the log with another link to its file (another program's file)
// is refused, neither read nor emptied: the status says so, stopped and
// running, and the rows go into the table.
TEST(ProxyManager, StatusTellsARefusedUsageLog) {
  kovra_test::TempDir dir;
  const auto other = dir / "someone-elses.txt";
  kovra_test::write_file(other, "not the log");
  std::filesystem::create_hard_link(other, dir / usage::pending::kFileNames[1]);
  Manager manager;
  const std::string told = R"({"writable":true,"unsaved_rows":0,"lost_rows":0,"refused":true})";
  EXPECT_EQ(usage_log_of(manager, dir), told);
  const auto rt = lone_runtime(dir.path(), kovra_test::closed_port());
  ASSERT_TRUE(manager.commit_mode(rt, [] { return kovra_core::Result<void>(); }));
  rt->usage_writer->push(answered_row("k1", "2026-01-02T00:00:00+00:00"));
  EXPECT_EQ(usage_log_of(manager, dir), told);
  auto status = manager.status(dir / "config.json", dir.path());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->usage.requests, 1u);
  manager.stop();
  EXPECT_EQ(kovra_test::read_file(other), "not the log");
}

// An accept error that is not worth retrying ends the loop: the proxy then
// counts as stopped, the file's configuration is reported, and the guard
// lets official-account changes through.
TEST(ProxyManager, AnEndedAcceptLoopCountsAsStopped) {
  kovra_test::TempDir dir;
  Manager::Options options;
  std::atomic<bool> fail{false};
  options.server.accept_fault = [&]() -> std::error_code {
    if (fail) return {EBADF, std::system_category()};
    return {};
  };
  Manager manager(options);
  const auto port = kovra_test::closed_port();
  fail = true;
  ASSERT_TRUE(manager.commit_mode(lone_runtime(dir.path(), port),
                                  [] { return kovra_core::Result<void>(); }));
  // The loop ends on its first turn.
  for (int i = 0; i < 500 && manager.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(manager.running());
  EXPECT_TRUE(manager.ensure_stopped());
  auto status = manager.status(dir / "config.json", dir.path());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->config, Config{});
  // The next start replaces it.
  fail = false;
  ASSERT_TRUE(manager.commit_mode(lone_runtime(dir.path(), port),
                                  [] { return kovra_core::Result<void>(); }));
  EXPECT_TRUE(manager.running());
}

// The status names what it could not read: the live runtime's slot left
// damaged by a failed change, or a usage summary whose worker was lost.
TEST(ProxyManager, StatusRefusesADamagedSlotAndALostUsageJob) {
  kovra_test::TempDir dir;
  Manager::Options options;
  std::atomic<bool> lose{true};
  options.usage_job_fault = [&] {
    if (lose) throw std::runtime_error("worker gone");
  };
  Manager manager(options);
  auto lost = manager.status(dir / "config.json", dir.path());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code(), kovra_core::ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(lost.error().message(), "代理用量任务未完成。");
  lose = false;
  ASSERT_TRUE(manager.status(dir / "config.json", dir.path()));

  ASSERT_TRUE(manager.commit_mode(lone_runtime(dir.path(), kovra_test::closed_port()),
                                  [] { return kovra_core::Result<void>(); }));
  ASSERT_TRUE(manager.status(dir / "config.json", dir.path()));
  manager.mark_successor_damaged();
  auto damaged = manager.status(dir / "config.json", dir.path());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code(), kovra_core::ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(damaged.error().message(), "代理状态异常。");
  manager.stop();
}

}  // namespace
}  // namespace kovra_app::local_proxy
