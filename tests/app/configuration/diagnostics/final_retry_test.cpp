// The confirmed retry: refused when the binding or the recommendation moved
// since the user saw them, otherwise one re-apply of Codex on the
// recommended line and a fresh run; once, the real Codex command-line tool
// then answers through the line the retry moved it to.
#include <gtest/gtest.h>

#include <mutex>

#include "app/accounts/credentials.h"
#include "core/paths.h"
#include "app/configuration/diagnostics/diagnostics_fixture.h"
#include "support/subprocess.h"

namespace {

namespace cfg = kovra_app::configuration;
namespace dg = kovra_app::diagnostics;
namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::settings::AppliedBinding;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::diagnostics::AppFixture;
using kovra_test::diagnostics::Behaviour;
using kovra_test::diagnostics::Relay;

constexpr const char* kKey = "kv-retry-key-1f2e3d4c5b6a";
constexpr const char* kAnswer = "PONG-AFTER-THE-RETRY";

std::string read_file(const fs::path& p) {
  // Binary mode keeps line ends as they are, so two reads can be compared byte for byte. A file
  // that cannot be opened gives an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lines A and B; Codex connected to A for its command-line tool; then A
// refuses the key, so the diagnostics recommend B.
struct RetryFixture {
  // Declared before the application fixture so that both lines outlive the App that sends them
  // requests.
  Relay a, b;
  AppFixture f;

  // The checks are EXPECT because ASSERT returns from the function, which a constructor does not
  // allow. A failed step is therefore reported and the set-up goes on.
  RetryFixture() {
    auto started = f.start({{"a", "Line A", a.base()}, {"b", "Line B", b.base()}});
    EXPECT_TRUE(started.ok()) << started.error().to_string();
    // The key is stored before the request is built, since default_credential_ref() below has to
    // find a credential and its value() is taken unchecked.
    EXPECT_TRUE(f.app->store_cli_key(kKey).ok());
    cfg::Engine engine = f.engine();
    cfg::ConfigRequest r;
    r.codex_cli_only = true;
    r.target_tools = {"codex"};
    r.credential_ref = kovra_app::default_credential_ref(f.context()).value();
    r.model = "gpt-5";
    r.relay_line_id = "a";
    // Held until the constructor returns, so it covers both the preview and the apply. The apply
    // names the preview by its id and uses the same engine.
    auto held = f.app->config_lock.lock();
    auto preview = cfg::preview_locked(engine, r);
    EXPECT_TRUE(preview.ok()) << preview.error().to_string();
    auto applied = cfg::apply_locked(engine, preview->preview_id, std::nullopt);
    EXPECT_TRUE(applied.ok() && applied->targets[0].status == "success");
    // Set only after the apply, so Codex is bound to A while that line still answers.
    a.set(Behaviour::Status401);
  }

  // Returns a copy that a test can alter without touching the settings. It needs a stored binding:
  // at() throws when there is no Codex entry, and an empty optional must not be dereferenced.
  AppliedBinding binding() { return *f.app->settings.read()->agents.at("codex").applied_binding; }

  kovra_core::Result<dg::FinalDiagnostics> retry(const std::string& line, const AppliedBinding& expected,
                                                 std::function<kovra_core::Result<void>(std::string_view)> fault = {}) {
    // Each retry gets its own engine, so a fault passed to one call does not reach another.
    cfg::Engine engine = f.engine();
    engine.services.fault = std::move(fault);
    return dg::run_final_diagnostics_with_retry(*f.app, engine, line, expected);
  }
};

TEST(FinalRetry, RefusalsLeaveCodexUntouched) {
  RetryFixture t;
  auto seen = dg::run_final_diagnostics(*t.f.app);
  ASSERT_TRUE(seen.ok()) << seen.error().to_string();
  ASSERT_FALSE(seen->ok);
  ASSERT_EQ(seen->recommendation->line_id, "b");
  // Taken before the first refusal and compared after the last, so a write by any of the attempts
  // would show.
  const std::string config = read_file(kovra_core::paths::codex_config_path());
  const std::string changed_binding = "工具的凭据或配置已改变，请重新检测并确认";
  const std::string moved_line = "推荐线路已改变，请重新检测并确认";

  struct Case {
    const char* name;
    std::string line;
    std::function<void(AppliedBinding&)> change;
    std::string message;
  };
  // The first three cases each alter one field of the binding and name the right line, so a single
  // difference must be enough. The last two keep the binding and name a wrong line; "a" is the
  // line Codex already uses, which now refuses the key.
  const Case cases[] = {
      {"verified_at differs", "b", [](AppliedBinding& x) { x.verified_at = "2020-01-01T00:00:00+00:00"; }, changed_binding},
      {"fingerprint differs", "b", [](AppliedBinding& x) { x.configuration_fingerprint += "0"; }, changed_binding},
      {"credential differs", "b", [](AppliedBinding& x) { x.credential_ref.subject = "other"; }, changed_binding},
      {"empty line", "", [](AppliedBinding&) {}, moved_line},
      {"another line", "a", [](AppliedBinding&) {}, moved_line},
  };
  for (const Case& c : cases) {
    AppliedBinding expected = t.binding();
    c.change(expected);
    auto r = t.retry(c.line, expected);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // No Codex binding stored at all.
  const AppliedBinding expected = t.binding();
  // Copied before the entry is erased, and expected is read before that too, because binding()
  // would throw while the entry is missing.
  const auto saved = t.f.app->settings.read()->agents.at("codex");
  t.f.app->settings.write()->agents.erase("codex");
  auto none = t.retry("b", expected);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), changed_binding);
  // Put back so that the next attempt gets past the binding check and reaches the one on the
  // recommendation.
  t.f.app->settings.write()->agents["codex"] = saved;

  // No line passes: nothing to move to.
  t.b.set(Behaviour::Status500);
  // A still answers 401 and B now 500, so no recommendation exists. This has its own message,
  // different from that of a recommendation that moved to another line.
  auto nothing = t.retry("b", expected);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().message(), "当前已无可用推荐线路，请重新检测");
  EXPECT_EQ(read_file(kovra_core::paths::codex_config_path()), config);
  EXPECT_EQ(t.binding(), expected);
}

// With A answering again there is nothing to repair, so the retry succeeds without applying
// anything although it names line B.
TEST(FinalRetry, AHealthySetUpIsReturnedUnchanged) {
  RetryFixture t;
  t.a.set(Behaviour::Ok);
  const std::string config = read_file(kovra_core::paths::codex_config_path());
  auto r = t.retry("b", t.binding());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->ok);
  EXPECT_FALSE(r->recommended_retry_applied);
  EXPECT_TRUE(r->report.ends_with("Recommended retry applied: false"));
  EXPECT_EQ(read_file(kovra_core::paths::codex_config_path()), config);
}

TEST(FinalRetry, AFailedReapplyReturnsItsOwnError) {
  RetryFixture t;
  const AppliedBinding before = t.binding();
  // Fails only the step named "write" and lets the others pass, so the confirmation checks succeed
  // and the error arises inside the re-apply.
  auto r = t.retry("b", before, [](std::string_view step) -> kovra_core::Result<void> {
    if (step == "write") return kovra_core::KovraError(ErrorCode::Io, "disk went away");
    return kovra_core::ok();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "disk went away");
  // The stored binding must still describe line A, as the new configuration was not written.
  EXPECT_EQ(t.binding(), before);
}

// The stream Codex itself reads: text deltas, the finished item, completion.
HttpReply codex_answer() {
  // The event name is taken from the JSON's own type, so the two cannot disagree. dump() without
  // an indent gives a single line, as one data: field needs.
  auto event = [](const kovra_core::json::Json& e) {
    return "event: " + e["type"].get<std::string>() + "\ndata: " + e.dump() + "\n\n";
  };
  using kovra_core::json::Json;
  const Json message = {{"type", "message"}, {"role", "assistant"}, {"id", "msg_1"}, {"status", "completed"},
                        {"content", Json::array({{{"type", "output_text"}, {"text", kAnswer}}})}};
  HttpReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  // The answer appears in the delta, in the finished item and in the completed response, so the
  // three agree wherever the tool reads it from.
  reply.body = event({{"type", "response.created"}, {"response", {{"id", "resp_1"}, {"status", "in_progress"}}}}) +
               event({{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"delta", kAnswer}}) +
               event({{"type", "response.output_item.done"}, {"item", message}}) +
               event({{"type", "response.completed"},
                      {"response",
                       {{"id", "resp_1"}, {"status", "completed"}, {"output", Json::array({message})},
                        {"usage", {{"input_tokens", 3}, {"output_tokens", 2}, {"total_tokens", 5}}}}}});
  return reply;
}

TEST(FinalRetry, MovesCodexToTheRecommendedLineAndTheCliAnswersThroughIt) {
  RetryFixture t;
  std::mutex mu;
  std::vector<HttpRequest> seen_by_b;
  // This handler does not consult the relay's behaviour. It keeps a copy of each request, from the
  // diagnostics as well as from the tool, for the check of the key at the end.
  t.b.server().on("POST", "/v1/responses", [&](const HttpRequest& r) {
    std::lock_guard lock(mu);
    seen_by_b.push_back(r);
    return codex_answer();
  });
  auto first = dg::run_final_diagnostics(*t.f.app);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->recommendation->line_id, "b");

  auto r = t.retry("b", t.binding());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->recommended_retry_applied);
  EXPECT_TRUE(r->ok) << r->report;
  EXPECT_EQ(r->current_base_url, t.b.base());
  EXPECT_TRUE(r->report.ends_with("Recommended retry applied: true")) << r->report;
  EXPECT_EQ(r->to_json()["recommended_retry_applied"], true);
  // The move has to show in both places: in the stored binding here and in Codex's own
  // configuration file below.
  EXPECT_EQ(t.binding().relay_base_url, t.b.base());
  EXPECT_NE(read_file(kovra_core::paths::codex_config_path()).find(t.b.base()), std::string::npos);

  const auto cli = kovra_test::codex_cli();
  // A missing tool fails the test instead of skipping it, so the last part cannot go unrun
  // unnoticed.
  if (!cli) FAIL() << "the Codex CLI is not installed: run scripts/setup.sh";
  const fs::path home = t.f.dir / "home";
  fs::create_directories(home);
  const std::string ca = (t.f.dir / "relay-ca.pem").string();
  // Counted after the diagnostics and the retry, which also reach B, so that only later requests
  // count for the tool. The lambda releases the lock on return; held during the run, it would
  // block the handler and the tool would get no answer.
  const std::size_t before = [&] {
    std::lock_guard lock(mu);
    return seen_by_b.size();
  }();
  // The tool is a separate process and does not share the App's trust settings, so the CA file
  // that start() wrote is handed to it through the environment.
  kovra_test::ProcessResult run =
      kovra_test::run_codex_exec(*cli, kovra_core::paths::codex_home().string(), home.string(),
                                 {{"CODEX_CA_CERTIFICATE", ca}, {"SSL_CERT_FILE", ca}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(kAnswer), std::string::npos) << run.out << run.err;
  std::lock_guard lock(mu);
  // An answer in the output is not enough: the count must have grown, which shows that the tool
  // went through line B.
  ASSERT_GT(seen_by_b.size(), before);
  for (const HttpRequest& req : seen_by_b) EXPECT_EQ(req.header("authorization"), std::string("Bearer ") + kKey);
}

}  // namespace
