// The final diagnostics run over a real application object: Codex connected
// by the real engine to loopback relay lines, then the lines tested with the
// key Codex uses.
#include <gtest/gtest.h>

#include "app/accounts/credentials.h"
#include "core/paths.h"
#include "app/configuration/diagnostics/diagnostics_fixture.h"

namespace {

namespace cfg = kovra_app::configuration;
namespace dg = kovra_app::diagnostics;
using kovra_core::ErrorCode;
using kovra_test::diagnostics::AppFixture;
using kovra_test::diagnostics::Behaviour;
using kovra_test::diagnostics::Line;
using kovra_test::diagnostics::Relay;

// The tests send this key as the bearer token and then search the reports for it, so it must be a
// string that cannot turn up there by chance.
constexpr const char* kKey = "kv-diagnostics-key-8a7b6c5d4e3f";

// Replaces the whole file, so a test's text is exactly what the next diagnostics run reads.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // a test goes on to run diagnostics.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Connects Codex (command-line tool only, or together with Claude Code) to
// `line_id` with the command-line key; returns the Codex target's result.
cfg::ConfigTargetResult connect(AppFixture& f, const std::string& line_id, bool with_claude,
                                std::function<kovra_core::Result<void>(std::string_view)> fault = {}) {
  // EXPECT rather than ASSERT throughout this helper, because gtest's ASSERT macros can't be used
  // in a function that returns a value.
  EXPECT_TRUE(f.app->store_cli_key(kKey).ok());
  cfg::Engine engine = f.engine();
  // An empty function leaves the engine without a hook; otherwise the engine calls it with a step
  // name, and a test can change the relay at that point of the apply.
  engine.services.fault = std::move(fault);
  cfg::ConfigRequest r;
  r.codex_cli_only = !with_claude;
  r.target_tools = with_claude ? std::vector<std::string>{"codex", "claude"} : std::vector<std::string>{"codex"};
  r.credential_ref = kovra_app::default_credential_ref(f.context()).value();
  r.model = "gpt-5";
  r.relay_line_id = line_id;
  // Held across preview and apply, which both expect the caller to own the lock, and released on
  // return so the caller can run diagnostics afterwards.
  auto held = f.app->config_lock.lock();
  auto preview = cfg::preview_locked(engine, r);
  EXPECT_TRUE(preview.ok()) << preview.error().to_string();
  // The EXPECT above records the failure but does not stop, so this return keeps the code from
  // reading the id of a preview that does not exist.
  if (!preview.ok()) return {};
  auto applied = cfg::apply_locked(engine, preview->preview_id, std::nullopt);
  EXPECT_TRUE(applied.ok()) << applied.error().to_string();
  // Codex is first in target_tools in both forms of the request, so index 0 is its result even
  // when Claude Code is configured too.
  return applied.ok() ? applied->targets[0] : cfg::ConfigTargetResult{};
}

// Connects both tools and checks that one apply leaves the same verdict in three places: the
// target's status, the report it carries and the stored binding.
TEST(FinalRun, EngineApplyRecordsTheRealVerdict) {
  Relay a;
  a.serve_messages();
  AppFixture f;
  { auto started = f.start({{"main", "Main", a.base()}}); ASSERT_TRUE(started.ok()) << started.error().to_string(); }

  // A baseline, so requests the relay answered before the connect are not credited to it.
  const auto before = a.count("/v1/responses");
  const auto codex = connect(f, "main", true);
  EXPECT_EQ(codex.status, "success") << (codex.error ? codex.error->to_string() : "");
  ASSERT_TRUE(codex.diagnostics_report.has_value());
  const std::string& report = *codex.diagnostics_report;
  EXPECT_NE(report.find("Overall: OK\nCodex App: not applicable\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Main (" + a.base() + "): OK; models=OK (2 models); responses=OK"), std::string::npos)
      << report;
  // The key must be missing from the text although the Authorization header checked below shows
  // that it was really sent.
  EXPECT_EQ(report.find(kKey), std::string::npos);
  // The diagnostics sent their own Responses request with the key written.
  EXPECT_GE(a.count("/v1/responses"), before + 2);
  EXPECT_EQ(a.last_auth(), std::string("Bearer ") + kKey);
  const auto binding = f.app->settings.read()->agents.at("codex").applied_binding;
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(binding->verification, "passed");
  EXPECT_TRUE(binding->verified_at.has_value());
}

// Lets the write succeed and makes the relay refuse the key afterwards, so the failure comes from
// the check of the written configuration and the engine has something to undo.
TEST(FinalRun, EngineRollsBackCodexWhenTheLineFailsAfterWriting) {
  Relay a;
  a.serve_messages();
  AppFixture f;
  { auto started = f.start({{"main", "Main", a.base()}}); ASSERT_TRUE(started.ok()) << started.error().to_string(); }
  // The line stops accepting the key between the write and its check.
  const auto codex = connect(f, "main", true, [&](std::string_view step) -> kovra_core::Result<void> {
    // The hook itself reports success, so what fails the apply is the relay's 401 and not an
    // injected error. Capturing the relay by reference works because connect finishes before it
    // goes out of scope.
    if (step == "verify") a.set(Behaviour::Status401);
    return kovra_core::ok();
  });
  EXPECT_EQ(codex.status, "failed");
  EXPECT_EQ(codex.rollback, "restored");
  ASSERT_TRUE(codex.error.has_value());
  // The lookup gives a pointer, so the assertion below has to stop the test before the text is
  // read through it.
  const auto* carried = codex.error->param("diagnostics_report");
  ASSERT_TRUE(carried && carried->is_string());
  EXPECT_NE(carried->get<std::string>().find("Overall: CHECK_NEEDED"), std::string::npos);
  EXPECT_NE(carried->get<std::string>().find("API_KEY_INVALID; models=HTTP 401"), std::string::npos)
      << carried->get<std::string>();
  EXPECT_EQ(codex.diagnostics_report, carried->get<std::string>());
  // Restoring covers the settings as well as Codex's files: no agent entry may claim a line that
  // was rolled back.
  EXPECT_FALSE(f.app->settings.read()->agents.contains("codex"));
}

// Publishes one line per relay behaviour, connects Codex to the first and checks the rows of one
// run by index: row i, case i and relay i belong together.
TEST(FinalRun, EveryLineIsTestedAndEachFailureCategorised) {
  struct Case {
    Behaviour behaviour;
    const char* category;
    bool models_ok;
    bool responses_ok;
  };
  // The two flags show which request decides the category. An empty model list fails the model
  // test while Responses passes; a truncated or stalled relay does the opposite; the status and
  // quota cases fail both. A row is "OK" here when both pass.
  const Case cases[] = {
      {Behaviour::Ok, "OK", true, true},
      {Behaviour::Status401, "API_KEY_INVALID", false, false},
      {Behaviour::Status403, "API_KEY_GROUP_OR_MODEL_UNAVAILABLE", false, false},
      {Behaviour::Status429, "API_UPSTREAM_SATURATED", false, false},
      {Behaviour::Status500, "API_ERROR", false, false},
      {Behaviour::Quota, "API_KEY_QUOTA_INSUFFICIENT", false, false},
      {Behaviour::EmptyModels, "API_MODELS_EMPTY", false, true},
      {Behaviour::Truncated, "API_ERROR", true, false},
      {Behaviour::Stall, "NETWORK_UNREACHABLE", true, false},
  };
  // Relays are held by pointer so that each stays at one address while the vector grows.
  std::vector<std::unique_ptr<Relay>> relays;
  std::vector<Line> lines;
  for (const Case& c : cases) {
    relays.push_back(std::make_unique<Relay>());
    // The id is built before the push, so it equals the index: the first line is "l0" and the
    // EmptyModels case, at index 6, is "l6".
    lines.push_back({"l" + std::to_string(lines.size()), std::string("Line ") + c.category, relays.back()->base()});
  }
  AppFixture f;
  ASSERT_TRUE(f.start(lines, std::chrono::milliseconds(1500)).ok());
  // Runs before the behaviours are set below, so neither the start nor the connect meets a failing
  // relay.
  ASSERT_EQ(connect(f, "l0", false).status, "success");
  std::vector<std::size_t> before;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    relays[i]->set(cases[i].behaviour);
    // Counted per relay because the connect has already sent Responses requests to the first one,
    // and the loop below expects exactly one more for each.
    before.push_back(relays[i]->count("/v1/responses"));
  }

  auto d = dg::run_final_diagnostics(*f.app);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  // Stops on a wrong count, since the loop uses the row index to read the cases, lines, relays and
  // baselines.
  ASSERT_EQ(d->lines.size(), std::size(cases));
  for (std::size_t i = 0; i < d->lines.size(); ++i) {
    const auto& row = d->lines[i];
    EXPECT_EQ(row.line_id, lines[i].id);
    EXPECT_EQ(row.category, cases[i].category) << i << " " << row.models_detail << " / " << row.responses_detail;
    EXPECT_EQ(row.models_ok, cases[i].models_ok) << i;
    EXPECT_EQ(row.responses_ok, cases[i].responses_ok) << i;
    // The model list failing never spares the Responses request.
    EXPECT_EQ(relays[i]->count("/v1/responses"), before[i] + 1) << i;
  }
  // A search limited to position 0 is a starts-with test: the detail must begin with the status
  // and may go on with other text.
  EXPECT_EQ(d->lines[1].models_detail.rfind("HTTP 401: ", 0), 0u) << d->lines[1].models_detail;
  // Eight other lines fail, yet the verdict is good because it follows the line Codex uses, "l0".
  // No other line passes, so there is nothing to recommend.
  EXPECT_TRUE(d->ok);
  EXPECT_FALSE(d->recommendation.has_value());
  EXPECT_EQ(d->current_base_url, relays[0]->base());
  EXPECT_TRUE(dg::desktop_app_not_applicable(d->codex));
  EXPECT_EQ(d->to_json().dump().find(kKey), std::string::npos);

  // The line in use fails now: the first other passing line is recommended.
  relays[0]->set(Behaviour::Status401);
  // Lines l1 to l5 still fail, as do l7 and l8, so this switch makes l6 the one line passing both
  // tests. Its earlier Responses success alone did not earn it a recommendation.
  relays[6]->set(Behaviour::Ok);
  d = dg::run_final_diagnostics(*f.app);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->ok);
  ASSERT_TRUE(d->recommendation.has_value());
  EXPECT_EQ(d->recommendation->line_id, "l6");
  EXPECT_NE(d->report.find("\nOverall: CHECK_NEEDED\n"), std::string::npos);
}

// Walks through the ways the key lookup can refuse, using the relay's total request count to show
// that a refusal comes before the network is touched.
TEST(FinalRun, KeyResolutionRefusesBeforeAnyRequest) {
  Relay a;
  AppFixture f;
  { auto started = f.start({{"main", "Main", a.base()}}); ASSERT_TRUE(started.ok()) << started.error().to_string(); }
  // No Codex entry and no command-line key.
  auto d = dg::run_final_diagnostics(*f.app);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code(), ErrorCode::ApiKeyInvalid);
  EXPECT_EQ(d.error().message(), "尚未选择密钥");

  ASSERT_EQ(connect(f, "main", false).status, "success");
  // Taken after the connect, which sends requests of its own; the refusals below must leave it
  // unchanged.
  const auto requests = a.requests();
  struct Case {
    std::function<void(kovra_core::settings::AgentState&)> change;
    ErrorCode code;
    const char* message;
  };
  // Each change edits a copy of the agent state and triggers one refusal. The last also deletes
  // the key from the vault, which putting the settings back does not undo, so it has to stay last;
  // a key is stored again before the provider cases.
  const Case cases[] = {
      {[](auto& s) { s.applied_binding->credential_ref.source = "local_provider"; }, ErrorCode::ConfigAmbiguous,
       "本地服务商不参与平台线路诊断，请在对应客户端中测试 API。"},
      {[](auto& s) { s.applied_binding.reset(); }, ErrorCode::ConfigAmbiguous,
       "旧版配置缺少独立凭据记录，请先为此工具确认配置"},
      {[&](auto& s) { (void)f.app->vault->remove(s.applied_binding->vault_handle); }, ErrorCode::ApiKeyInvalid,
       "此工具保存的凭据已丢失，请重新配置"},
  };
  for (const Case& c : cases) {
    // Two copies are needed: one to damage and one to put back, so that the next case starts from
    // a complete binding.
    const auto saved = f.app->settings.read()->agents.at("codex");
    auto state = saved;
    c.change(state);
    f.app->settings.write()->agents["codex"] = state;
    auto refused = dg::run_final_diagnostics(*f.app);
    ASSERT_FALSE(refused.ok()) << c.message;
    EXPECT_EQ(refused.error().code(), c.code);
    EXPECT_EQ(refused.error().message(), c.message);
    f.app->settings.write()->agents["codex"] = saved;
  }
  EXPECT_EQ(a.requests(), requests);

  // Connected on the access page to a platform provider of this issuer: the
  // key is one of the account's and is checked on the site's lines; a
  // provider of another issuer's keeps the refusal.
  const auto saved = f.app->settings.read()->agents.at("codex");
  // The access page's switch keeps the provider's key under the binding.
  ASSERT_TRUE(f.app->vault->set(saved.applied_binding->vault_handle, "sk-provider-key").ok());
  // The foreign issuer goes first because its check needs the request count to be untouched; the
  // matching issuer then sends requests and raises it.
  for (const bool ours : {false, true}) {
    {
      // The enclosing block ends this write access before the diagnostics run, which has to read
      // the same settings.
      auto s = f.app->settings.write();
      kovra_core::settings::LocalProvider provider;
      provider.id = "p-1";
      provider.agent = "codex";
      provider.base_url = a.base();
      kovra_core::settings::PlatformBinding link;
      // The issuer is the one input that differs between the two rounds, so it alone decides
      // between refusal and testing.
      link.issuer = ours ? s->issuer : "https://elsewhere.example";
      link.subject = "sub-1";
      link.key_id = 7;
      provider.platform = link;
      s->local_providers["p-1"] = provider;
      auto& binding = *s->agents["codex"].applied_binding;
      // The id "p-1" ties the binding to the provider stored above, through which the platform
      // link and its issuer are found.
      binding.credential_ref = {"local_provider", a.base(), "rev-1", std::nullopt, "p-1"};
    }
    auto d = dg::run_final_diagnostics(*f.app);
    if (!ours) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message(), "本地服务商不参与平台线路诊断，请在对应客户端中测试 API。");
      EXPECT_EQ(a.requests(), requests);
    } else {
      ASSERT_TRUE(d.ok()) << d.error().to_string();
      EXPECT_GT(a.requests(), requests);
    }
  }
  f.app->settings.write()->agents["codex"] = saved;
}

// Keeps Codex on line A while the published list changes, to show when the applied line gets a row
// of its own. Each republish needs a refresh before the app works with the new list.
TEST(FinalRun, AppliedLineComesFirstUnlessListedOrEndingInV1) {
  Relay a, b;
  AppFixture f;
  ASSERT_TRUE(f.start({{"a", "A", a.base()}, {"b", "B", b.base()}}).ok());
  ASSERT_EQ(connect(f, "a", false).status, "success");

  // The site drops line A; Codex and its binding still use it.
  f.republish({{"b", "B", b.base()}});
  ASSERT_TRUE(f.app->refresh_desktop_config(true).ok());
  auto d = dg::run_final_diagnostics(*f.app);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  // One published line plus the applied one, which the list no longer holds.
  ASSERT_EQ(d->lines.size(), 2u);
  EXPECT_EQ(d->lines[0].line_id, "applied");
  EXPECT_EQ(d->lines[0].display_name, "当前工具已应用的线路");
  EXPECT_TRUE(d->ok);
  // Line B passes and is recommended; the applied line never is.
  EXPECT_EQ(d->recommendation->line_id, "b");

  // A base listed in another written form adds no line.
  f.republish({{"a", "A", a.base() + "/"}, {"b", "B", b.base()}});
  ASSERT_TRUE(f.app->refresh_desktop_config(true).ok());
  d = dg::run_final_diagnostics(*f.app);
  ASSERT_TRUE(d.ok());
  // The published base differs from the applied one by a trailing slash. The two count as the same
  // line, so there are two rows and not three, and the first carries its published id.
  EXPECT_EQ(d->lines.size(), 2u);
  EXPECT_EQ(d->lines[0].line_id, "a");

  // A binding base ending in "/v1" never matches the normalised current base.
  f.republish({{"b", "B", b.base()}});
  ASSERT_TRUE(f.app->refresh_desktop_config(true).ok());
  // Changes the binding but not Codex's own file, so the two disagree about the base. No applied
  // row is added, which leaves line B alone, and its success cannot make the verdict good for the
  // base Codex uses.
  f.app->settings.write()->agents["codex"].applied_binding->relay_base_url = a.base() + "/v1";
  d = dg::run_final_diagnostics(*f.app);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->lines.size(), 1u);
  EXPECT_EQ(d->lines[0].line_id, "b");
  EXPECT_FALSE(d->ok);
}

// Rewrites Codex's files by hand and passes the key straight to the run, so the line tests do not
// depend on what the files hold while the verdict does.
TEST(FinalRun, VerdictNeedsTheProviderAndAKeyOrBearer) {
  Relay a;
  AppFixture f;
  { auto started = f.start({{"main", "Main", a.base()}}); ASSERT_TRUE(started.ok()) << started.error().to_string(); }
  ASSERT_EQ(connect(f, "main", false).status, "success");
  const auto config = kovra_core::paths::codex_config_path();
  // The hand-written configurations reuse the id recorded by the connect, so they still describe
  // the provider that the binding names.
  const std::string provider = f.app->settings.read()->agents.at("codex").applied_binding->codex_provider_id.value();

  // Without a bearer and without a key in auth.json.
  write_file(config, "model_provider = \"" + provider + "\"\n[model_providers." + provider + "]\nname = \"K\"\nbase_url = \"" +
                         a.base() + "/v1\"\nwire_api = \"responses\"\n");
  auto d = dg::run_final_diagnostics_impl(*f.app, std::nullopt, std::nullopt, kKey, false);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  ASSERT_EQ(d->lines.size(), 1u);
  // The line answers well with the key passed in, and still the verdict below is bad, because
  // Codex itself would have no key to send.
  EXPECT_TRUE(d->lines[0].responses_ok);
  EXPECT_FALSE(d->ok);
  EXPECT_NE(d->report.find("Auth API key: missing"), std::string::npos);

  // A key in auth.json is enough for a provider that takes it from there.
  write_file(config, "model_provider = \"" + provider + "\"\n[model_providers." + provider + "]\nname = \"K\"\nbase_url = \"" +
                         a.base() + "/v1\"\nwire_api = \"responses\"\nrequires_openai_auth = true\n");
  // Builds {"OPENAI_API_KEY":"<key>"}; together with requires_openai_auth in the table above, this
  // supplies what the first attempt lacked.
  write_file(kovra_core::paths::codex_home() / "auth.json", std::string(R"({"OPENAI_API_KEY":")") + kKey + "\"}");
  d = dg::run_final_diagnostics_impl(*f.app, std::nullopt, std::nullopt, kKey, false);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->ok) << d->report << d->to_json().dump();
  EXPECT_EQ(d->report.find(kKey), std::string::npos);

  // A provider table without a base URL: nothing is tested.
  write_file(config, "model_provider = \"" + provider + "\"\n[model_providers." + provider + "]\nname = \"K\"\n");
  d = dg::run_final_diagnostics_impl(*f.app, std::nullopt, std::nullopt, kKey, false);
  ASSERT_TRUE(d.ok());
  // The published line "main" is not tested either: without a current base the run ends with no
  // rows, no recommendation and a bad verdict, and the report prints dashes in their place.
  EXPECT_TRUE(d->lines.empty());
  EXPECT_FALSE(d->current_base_url.has_value());
  EXPECT_FALSE(d->recommendation.has_value());
  EXPECT_FALSE(d->ok);
  EXPECT_NE(d->report.find("[API lines]\n-\nRecommendation: -"), std::string::npos);
}

// Checks the rule on its own with a table of bases, then through a whole run in which the applied
// line breaks it.
TEST(FinalRun, KeyOnlyTravelsOverHttpsOrLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"https://relay.example", true},      {"http://127.0.0.1:8080", true}, {"http://localhost:1", true},
      {"http://[::1]:9", true},             {"http://relay.example", false}, {"http://10.0.0.1", false},
      {"ftp://relay.example", false},       {"not a url", false},            {"http://127.0.0.1.evil.example", false},
  };
  for (const auto& [base, allowed] : cases) EXPECT_EQ(dg::key_may_travel_to(base), allowed) << base;

  // A binding and Codex left on a plain-HTTP base: the line is reported and
  // its two tests fail without a request.
  Relay a;
  AppFixture f;
  { auto started = f.start({{"main", "Main", a.base()}}); ASSERT_TRUE(started.ok()) << started.error().to_string(); }
  ASSERT_EQ(connect(f, "main", false).status, "success");
  // The ".invalid" ending is reserved and does not resolve, so the test cannot reach a real host.
  const std::string plain = "http://relay.example.invalid";
  // The binding and Codex's file are both moved to this base; if they disagreed, the applied line
  // would not get its row.
  f.app->settings.write()->agents["codex"].applied_binding->relay_base_url = plain;
  const auto config = kovra_core::paths::codex_config_path();
  std::ifstream in(config);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto at = text.find(a.base());
  // Replacing at npos would throw, so a missing base stops the test here with a clear failure.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, a.base().size(), plain);
  write_file(config, text);
  const auto requests = a.requests();
  auto d = dg::run_final_diagnostics(*f.app);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  ASSERT_EQ(d->lines.size(), 2u);
  EXPECT_EQ(d->lines[0].line_id, "applied");
  EXPECT_FALSE(d->lines[0].models_ok);
  EXPECT_NE(d->lines[0].responses_detail.find("the key was not sent"), std::string::npos);
  // The two extra requests are the model and Responses tests of the published line "main"; the
  // applied line added none.
  EXPECT_EQ(a.requests(), requests + 2);
}

}  // namespace
