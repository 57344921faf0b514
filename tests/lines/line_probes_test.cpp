#include "lines/line_probes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "lines/history.h"
#include "lines/probe_peer.h"
#include "support/temp_dir.h"

namespace kovra_lines::line_probes {
namespace {

using namespace protocol;
using kovra_core::ErrorCode;
using kovra_core::settings::CredentialRef;

struct ManagerTest : ::testing::Test {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard env{"KOVRA_DATA_DIR", dir.path().string()};
  testing::ProbePeer peer;
  kovra_core::site::SiteConfig site;
  std::string subject = "user-1";
  std::mutex m;
  std::vector<Json> events;
  std::shared_ptr<LineProbeManager> manager = std::make_shared<LineProbeManager>();

  ManagerTest() {
    site.issuer = "https://issuer.example";
    site.lines = {peer.line("hk"), peer.line("main")};
  }

  ProbeContext context() {
    ProbeContext c;
    c.site = [this] { return site; };
    c.resolve_credential =
        [](const CredentialRef& ref) -> kovra_core::Result<kovra_core::SecretString> {
      if (ref.source == "bad") return kovra_core::KovraError(ErrorCode::AuthFailed, "请先登录账户");
      return kovra_core::SecretString(std::string_view("sk-probe"));
    };
    c.session_subject = [this]() -> std::optional<std::string> { return subject; };
    c.emit = [this](Json e) {
      std::lock_guard lock(m);
      events.push_back(std::move(e));
    };
    c.client_options.use_system_proxy = false;
    return c;
  }

  static StartLineProbeRequest request(const std::string& json) {
    auto r = StartLineProbeRequest::read_text(json);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.value_or(StartLineProbeRequest{});
  }

  // Waits (bounded) until the run's stored snapshot stops running.
  LineProbeSnapshot wait_finished(const std::string& run_id) {
    for (int i = 0; i < 600; ++i) {
      auto s = manager->current_snapshot(run_id);
      if (s && !s->running && !manager->is_active(run_id)) return *s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "run did not finish";
    return {};
  }
};

const std::string kCred = R"({"source":"user","issuer":"i","subject":"s","id":7,"local_handle":null})";

TEST_F(ManagerTest, RefusesBeforeStarting) {
  struct Case {
    std::string json;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"{}", ErrorCode::ApiKeyInvalid, "请先在配置步骤选择用于线路检测的密钥"},
      {R"({"duration_seconds":45})", ErrorCode::ConfigAmbiguous,
       "duration must be one of 20, 30, 60, or 120 seconds"},
      {R"({"line_ids":["main","nope"],"credential_ref":)" + kCred + "}", ErrorCode::ConfigAmbiguous,
       "line selection is not present in signed site inventory"},
      {R"({"credential_ref":{"source":"bad","issuer":"","subject":""}})", ErrorCode::AuthFailed, "请先登录账户"},
      {R"({"expected_scope":"abc","credential_ref":)" + kCred + "}", ErrorCode::ConfigAmbiguous,
       "line-probe evidence scope changed; start again"},
  };
  for (const Case& c : cases) {
    auto r = start(manager, context(), request(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  site.lines.clear();
  auto no_lines = start(manager, context(), request(R"({"credential_ref":)" + kCred + "}"));
  ASSERT_FALSE(no_lines.ok());
  EXPECT_EQ(no_lines.error().message(), "line selection is not present in signed site inventory");
  auto array = StartLineProbeRequest::read_text("[30, [\"hk\"]]");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->duration_seconds, 30u);
  EXPECT_EQ(array->line_ids, std::vector<std::string>{"hk"});
  EXPECT_FALSE(StartLineProbeRequest::read_text(R"({"duration_seconds":20,"duration_seconds":30})").ok());
  EXPECT_EQ(peer.server.count("/hk/v1/line-probe") + peer.server.count("/main/v1/line-probe"), 0u);
  auto gone = get_line_probe(*manager, "line-probe-0-0");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "line-probe run is no longer available");
}

TEST_F(ManagerTest, ScopeFingerprintFollowsItsInputs) {
  // The fingerprint is checked before anything starts: an expected scope that
  // differs by one space is refused, so the fingerprint can be probed safely.
  auto fingerprint_of = [&](const std::string& json) {
    StartLineProbeRequest req = request(json);
    req.expected_scope = "x";
    auto r = start(manager, context(), req);
    EXPECT_FALSE(r.ok());
    // Recompute from a started run instead: start with the right scope.
    req.expected_scope.clear();
    auto ok = start(manager, context(), req);
    EXPECT_TRUE(ok.ok());
    manager->cancel_active();
    wait_finished(ok->run_id);
    return ok->scope_fingerprint;
  };
  const std::string base = fingerprint_of(R"({"line_ids":["hk","main"],"credential_ref":)" + kCred + "}");
  EXPECT_EQ(base, fingerprint_of(R"({"line_ids":["main","hk"],"credential_ref":)" + kCred + "}"));
  EXPECT_EQ(base, fingerprint_of(R"({"credential_ref":)" + kCred + "}"));
  subject = "user-2";
  EXPECT_NE(base, fingerprint_of(R"({"credential_ref":)" + kCred + "}"));

  StartLineProbeRequest again = request(R"({"credential_ref":)" + kCred + "}");
  again.expected_scope = "   ";  // blank: not compared
  auto r = start(manager, context(), again);
  ASSERT_TRUE(r.ok());
  StartLineProbeRequest exact = again;
  exact.expected_scope = r->scope_fingerprint + " ";
  EXPECT_FALSE(start(manager, context(), exact).ok());
  manager->cancel_active();
  wait_finished(r->run_id);
}

// Cancelling a two-minute run ends it promptly: well within a generous bound
// of 15 s, far below what the run had left.
TEST_F(ManagerTest, CancellationEndsALongRunPromptly) {
  auto started = start(manager, context(),
                       request(R"({"duration_seconds":120,"credential_ref":)" + kCred + "}"));
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto asked = std::chrono::steady_clock::now();
  auto cancelled = cancel_line_probe(*manager, started->run_id);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->cancelled);
  const LineProbeSnapshot final_snapshot = wait_finished(started->run_id);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(final_snapshot.terminal_reason, "cancelled");
  EXPECT_FALSE(final_snapshot.running);
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(ManagerTest, SecondStartSilencesTheFirstButKeepsItsHistory) {
  auto first = start(manager, context(), request(R"({"line_ids":["hk","main"],"credential_ref":)" + kCred + "}"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->snapshot.summaries.size(), 2u);
  EXPECT_EQ(first->snapshot.summaries[0].line_id, "hk");
  EXPECT_TRUE(first->snapshot.running);
  EXPECT_EQ(first->snapshot.remaining_ms, 20000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto second = start(manager, context(), request(R"({"line_ids":["main"],"credential_ref":)" + kCred + "}"));
  ASSERT_TRUE(second.ok());
  LineProbeSnapshot first_final = wait_finished(first->run_id);
  EXPECT_EQ(first_final.terminal_reason, "cancelled");
  EXPECT_FALSE(first_final.running);
  {
    // Nothing of the first run reached the page once the second was active:
    // in particular not its final event.
    std::lock_guard lock(m);
    for (const Json& e : events) {
      if (e.value("run_id", "") == first->run_id) {
        EXPECT_NE(e.value("phase", ""), "terminal");
      }
    }
  }

  auto cancel_other = cancel_line_probe(*manager, first->run_id);
  ASSERT_TRUE(cancel_other.ok());
  EXPECT_FALSE(cancel_other->cancelled);
  ASSERT_TRUE(cancel_other->snapshot.has_value());

  auto cancelled = cancel_line_probe(*manager, second->run_id);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->cancelled);
  LineProbeSnapshot second_final = wait_finished(second->run_id);
  EXPECT_EQ(second_final.terminal_reason, "cancelled");
  EXPECT_EQ(second_final.remaining_ms, 0u);
  auto got = get_line_probe(*manager, second->run_id);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->running);

  // Both runs are in the history, under their scopes.
  auto history = history::LineProbeHistory::load();
  ASSERT_TRUE(history.ok());
  EXPECT_TRUE(history->summaries.contains(first->scope_fingerprint));
  EXPECT_TRUE(history->summaries.contains(second->scope_fingerprint));

  std::lock_guard lock(m);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["kind"], "line_probe_progress");
  EXPECT_EQ(events.front().begin().key(), "kind");
}

TEST_F(ManagerTest, HistoryFailureIsReportedAsAnEvent) {
  // The data directory is a file: the history cannot be written.
  kovra_test::TempDir other;
  const auto blocker = other.path() / "file";
  { std::ofstream(blocker) << "x"; }
  kovra_test::EnvGuard broken{"KOVRA_DATA_DIR", (blocker / "sub").string()};
  auto r = start(manager, context(), request(R"({"line_ids":["hk"],"credential_ref":)" + kCred + "}"));
  ASSERT_TRUE(r.ok());
  manager->cancel_active();
  wait_finished(r->run_id);
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(m);
      auto it = std::find_if(events.begin(), events.end(), [](const Json& e) { return e.value("kind", "") == "error"; });
      if (it != events.end()) {
        EXPECT_TRUE((*it)["message"].get<std::string>().starts_with("line-probe history was not saved: "));
        EXPECT_EQ((*it)["code"], "Io");
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no error event";
}

}  // namespace
}  // namespace kovra_lines::line_probes
