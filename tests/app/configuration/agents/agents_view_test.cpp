/*
 * Checks the view of the installed tools and of their configuration as it is put together from two
 * sources: probe results kept in a cache, and file, environment and settings state read on each
 * call. Most tests use a scripted probe and a clock moved by hand, so the outcome does not depend
 * on the tools of the machine. They write files and settings into the temporary home, ask for the
 * view and check its fields or its JSON form. The last test calls the real probes on fake tools
 * instead.
 */
#include "app/configuration/agents/agents_view.h"

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "core/paths.h"
#include "core/runtime/runtime_clock.h"

namespace kovra_app::agents {
namespace {

namespace fs = std::filesystem;
using kovra_agents_app_test::AgentsAppTest;
using kovra_test::write_file;

// Holds one cache for the length of a test, so repeated calls of view() share its probe result.
// The count in probes_ tells a fresh probe from a cached answer.
class AgentsViewTest : public AgentsAppTest {
 protected:
  // Declared before the cache, which is built with it. Time moves only when a test advances it.
  kovra_core::runtime::ManualClock clock_;
  EnvironmentCache cache_{clock_};
  int probes_ = 0;
  EnvironmentCache::Probe probe_ = [this]() -> Result<EnvironmentView> {
    ++probes_;
    EnvironmentView v;
    v.codex.installed = true;
    v.codex.path = "/opt/codex";
    v.codex.version = "0.50.0";
    // A detection that is present but empty means "looked for, not installed". Leaving the
    // optional unset means that no desktop detection was made, and the first test shows the two
    // differ in JSON.
    v.codex_desktop = kovra_agents::Detection{};
    return v;
  };

  // probe_ is passed anew on each call, so a test can replace it halfway and the next probe uses
  // the new one.
  Result<AgentsView> view(bool force = false) {
    return view_with_cache(*app_, force, cache_, probe_);
  }
};

TEST_F(AgentsViewTest, TheRecordInOrderWithFileStateReadAgainOnEveryCall) {
  auto first = view();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // The JSON is taken before the home is changed, and `first` is kept as the state to compare with
  // later.
  const kovra_core::json::Json j = to_json(*first);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  // The vectors are compared in order, so a key that is moved fails the test just as one that is
  // missing or added does.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "codex", "codex_desktop", "codex_desktop_applicable", "codex_home_usable",
                      "node_download_page", "node", "npm", "claude", "codex_config", "codex_auth",
                      "env_conflicts", "managed", "drifted", "configuration_drift",
                      "kept_after_interrupted_writes", "cut_short"}));
  EXPECT_EQ(j["codex_desktop_applicable"], false);
  EXPECT_EQ(j["codex_desktop"]["installed"], false);
  EXPECT_EQ(j["node_download_page"], "https://nodejs.org/en/download");
  EXPECT_EQ(j["managed"], kovra_core::json::Json::array());
  EXPECT_EQ(j["codex"]["version"], "0.50.0");
  EXPECT_FALSE(first->codex_config.exists);

  // 30 s later: no new probe, but a new config.toml and a new conflicting
  // variable show.
  fs::create_directories(home() / ".codex");
  write_file(home() / ".codex" / "config.toml", "model = \"gpt-5\"\n");
  // The guard lives to the end of the test, so the conflict is there for the second and the forced
  // call.
  kovra_test::EnvGuard conflict("OPENAI_BASE_URL", "https://elsewhere.example/v1");
  clock_.advance(std::chrono::seconds(30));
  auto second = view();
  ASSERT_TRUE(second.ok());
  // Still 1 after two calls: the 30 seconds did not make the cached probe stale, while the file
  // and the variable below were read again.
  EXPECT_EQ(probes_, 1);
  EXPECT_TRUE(second->codex_config.exists);
  EXPECT_EQ(second->codex_config.model, "gpt-5");
  // The counts are compared with each other and not with a fixed number, since the machine running
  // the test may already have conflicting variables.
  EXPECT_GT(second->env_conflicts.size(), first->env_conflicts.size());

  // Forced: a new probe. Without a desktop detection the key is left out.
  probe_ = [this]() -> Result<EnvironmentView> {
    ++probes_;
    return EnvironmentView{};
  };
  clock_.advance(std::chrono::seconds(1));
  // The call comes one second after one that the cache answered, so the rise to 2 probes is due to
  // the force flag.
  auto forced = view(true);
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(probes_, 2);
  EXPECT_FALSE(to_json(*forced).contains("codex_desktop"));
}

TEST_F(AgentsViewTest, AnUnusableCodexHomeAndAFailingDriftTestDoNotFailTheView) {
  // The Codex home is a file.
  write_file(home() / ".codex", "a file");
  // Claude Code has a recorded binding, but its settings file is a folder:
  // the drift test fails, which counts as drifted.
  fs::create_directories(home() / ".claude" / "settings.json");
  // The binding is needed for the drift test to have something to compare. Codex gets none, which
  // is why its flag stays false below.
  ASSERT_TRUE(app_->update_settings([](kovra_core::settings::Settings& s) {
                     kovra_core::settings::AgentState state;
                     state.connected = true;
                     kovra_core::settings::AppliedBinding b;
                     b.vault_handle = "tool-credential-claude";
                     b.model = "claude-sonnet-4";
                     b.relay_base_url = "https://relay.example";
                     b.applied_at = "2026-01-01T00:00:00Z";
                     b.verification = "passed";
                     b.verified_at = "2026-01-01T00:00:01Z";
                     b.configuration_fingerprint = "v2:abc";
                     state.applied_binding = b;
                     s.agents["claude_code"] = state;
                   }).ok());
  auto v = view();
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_FALSE(v->codex_home_usable);
  EXPECT_TRUE(v->configuration_drift.claude);
  EXPECT_FALSE(v->configuration_drift.codex);
  // One drifted tool is enough for the overall flag: Claude Code is true, Codex is false, and the
  // sum is true.
  EXPECT_TRUE(v->drifted);
}

// Codex connected on the access page: its connection mode's files are under
// management, and its file is judged against the provider section that
// connection wrote, not the site's.
TEST_F(AgentsViewTest, ACodexConnectionOfTheAccessPageIsManagedAndJudgedByItsOwnSection) {
  fs::create_directories(home() / ".codex");
  // The file names kovra_local as provider and holds that section with address and key. A
  // judgement against the site's provider id would look for another section and not find it.
  write_file(home() / ".codex" / "config.toml",
             "model_provider = \"kovra_local\"\n\n[model_providers.kovra_local]\n"
             "base_url = \"https://relay.example/v1\"\nexperimental_bearer_token = \"sk-local\"\n");
  ASSERT_TRUE(app_->update_settings([](kovra_core::settings::Settings& s) {
                     kovra_core::settings::AgentState state;
                     state.connected = true;
                     kovra_core::settings::AppliedBinding b;
                     b.credential_ref = {"local_provider", "https://relay.example/v1", "rev-1", std::nullopt, "p-1"};
                     // This recorded id tells the view which section of config.toml belongs to the
                     // connection.
                     b.codex_provider_id = "kovra_local";
                     b.vault_handle = "tool-credential-mode-1";
                     b.model = "gpt-5";
                     b.relay_base_url = "https://relay.example/v1";
                     b.applied_at = "2026-01-01T00:00:00Z";
                     b.verification = "configured";
                     b.configuration_fingerprint = "v2:abc";
                     state.applied_binding = b;
                     s.agents["codex"] = state;
                     // The mode is what puts Codex's files under management here, together with
                     // the saved binding above.
                     kovra_core::settings::ConnectionMode mode;
                     mode.mode = "direct";
                     mode.default_provider = "p-1";
                     mode.members = {"p-1"};
                     s.connection_modes["codex"] = mode;
                   }).ok());
  auto v = view();
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  // Both paths are expected although the test wrote only config.toml, so a recorded connection
  // lists auth.json without asking whether it exists. The next test shows the other case.
  EXPECT_EQ(v->managed, (std::vector<std::string>{(home() / ".codex" / "config.toml").string(),
                                                  (home() / ".codex" / "auth.json").string()}));
  EXPECT_EQ(v->codex_config.model_provider, "kovra_local");
  EXPECT_EQ(v->codex_config.provider_base_url, "https://relay.example/v1");
  EXPECT_TRUE(v->codex_config.provider_has_bearer);
  // The key stands in the file as a bearer token, so no credential counts as missing even though
  // there is no auth.json.
  EXPECT_FALSE(v->codex_config.credential_missing);
}

// A connection mode rewrites Codex's files without a manifest entry: the
// files it rewrote that exist are under management all the same.
TEST_F(AgentsViewTest, TheFilesAConnectionModeRewroteAreManaged) {
  fs::create_directories(home() / ".codex");
  write_file(home() / ".codex" / "config.toml", "model = \"gpt-5\"\n");
  // Only the mode is saved, with no state for Codex. The operator[] creates the entry, and its
  // other fields keep their defaults.
  ASSERT_TRUE(app_->update_settings([](auto& s) { s.connection_modes["codex"].mode = "route"; }).ok());
  auto v = view();
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  // auth.json was never written, so it must not be listed. The size is asserted first because the
  // next line reads element 0.
  ASSERT_EQ(v->managed.size(), 1u);
  EXPECT_EQ(fs::path(v->managed[0]).filename(), "config.toml");
}

// A Codex connection a crash cut short, its record lost: the view tells the
// connection its file still holds, and the file is under management, for as
// long as the interrupted write's point is kept, Codex has no saved state
// and the file runs on this system's provider with a key.
TEST_F(AgentsViewTest, AConnectionCutShortWithItsRecordLostIsToldFromTheFile) {
  const fs::path config = home() / ".codex" / "config.toml";
  // The id is asked from the App, so the file is sure to name this system's provider whatever the
  // id is.
  const std::string provider = *app_->configured_codex_provider_id();
  const std::string relay = "model_provider = \"" + provider + "\"\n\n[model_providers." + provider +
                            "]\nbase_url = \"https://relay.example/v1\"\nexperimental_bearer_token = \"sk-relay\"\n";
  // The layout is a folder per write and below it one per tool. The view must report this tool
  // folder as the point.
  const fs::path point = kovra_core::paths::backups_dir() / "configuration" / "1-2-3" / "codex";
  // The first row meets every condition and is told. Each of the others breaks it in one way: no
  // marker, a saved state, no key, or another provider that does have a key.
  struct Case {
    const char* name;
    std::string file;
    bool marked;     // the interrupted write's point is kept
    bool connected;  // Codex's state is saved
    bool told;
  } cases[] = {
      {"cut short, its record lost", relay, true, false, true},
      {"the point settled", relay, false, false, false},
      {"the state saved", relay, true, true, false},
      {"the key gone from the file", "model_provider = \"" + provider + "\"\n", true, false, false},
      {"another provider", "model_provider = \"mine\"\n[model_providers.mine]\nexperimental_bearer_token = \"k\"\n",
       true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(config.parent_path());
    write_file(config, c.file);
    // Clears the marker that the row before may have left; otherwise "the point settled" would
    // still look interrupted.
    fs::remove_all(point);
    fs::create_directories(point);
    // The backup is there in each row, so its presence alone must not count as an interrupted
    // write. The marker file written next decides that.
    write_file(point / "0.backup", "model = \"mine\"\n");
    if (c.marked) write_file(point / std::string(configuration::kInProgressName), "{}");
    // The saved state carries over between rows, so it is set or erased each time. Without the
    // erase, the rows after "the state saved" would pass for the wrong reason.
    ASSERT_TRUE(app_->update_settings([&](kovra_core::settings::Settings& s) {
                       if (c.connected) s.agents["codex"].connected = true;
                       else s.agents.erase("codex");
                     }).ok());
    // No force is needed although the cache is shared by the rows, because the facts that change
    // are files and settings, not probe results.
    auto v = view();
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    const kovra_core::json::Json j = to_json(*v);
    if (!c.told) {
      EXPECT_EQ(j["cut_short"], kovra_core::json::Json::array());
      // The config file exists in these rows too, so mere existence must not put it under
      // management.
      EXPECT_EQ(std::find(v->managed.begin(), v->managed.end(), config.string()), v->managed.end());
      continue;
    }
    ASSERT_EQ(j["cut_short"].size(), 1u) << j["cut_short"].dump();
    // The whole entry is compared, so an extra member fails too. The address can only come from
    // the file, as no binding is saved, and `recorded` is false for the same reason.
    EXPECT_EQ(j["cut_short"][0], (kovra_core::json::Json{{"tool", "codex"}, {"path", config.string()},
                                                          {"point", point.string()},
                                                          {"base_url", "https://relay.example/v1"},
                                                          {"recorded", false}}));
    EXPECT_EQ(v->managed, std::vector<std::string>{config.string()});
  }
}

TEST_F(AgentsViewTest, AProbeThatCrashesFailsTheView) {
  // The probe throws instead of returning an error. The exception must not leave view(): it
  // becomes an Internal error with the exception's text after the fixed prefix.
  probe_ = []() -> Result<EnvironmentView> { throw std::runtime_error("no threads"); };
  auto v = view();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().code(), kovra_core::ErrorCode::Internal);
  EXPECT_EQ(v.error().message(), "环境检测未完成：no threads");
}

TEST_F(AgentsViewTest, TheRealProbesFindTheFakeToolsOnPath) {
  // The fixture puts this folder first in PATH, so these scripts are found before tools in
  // /usr/bin or /bin.
  kovra_agents_app_test::write_script(fakebin() / "codex", "echo codex-cli 0.51.0");
  kovra_agents_app_test::write_script(fakebin() / "node", "echo v22.11.0");
  // Called directly, without the cache and the scripted probe of the other tests.
  auto probed = probe_environment();
  ASSERT_TRUE(probed.ok()) << probed.error().to_string();
  // Only the number is kept from what a tool prints: "codex-cli 0.51.0" gives 0.51.0 and
  // "v22.11.0" gives 22.11.0.
  EXPECT_EQ(probed->codex.version, "0.51.0");
  EXPECT_EQ(probed->node.version, "22.11.0");
  // The detection must be present before it is read; the real probe reports a desktop app it did
  // not find as present but not installed.
  ASSERT_TRUE(probed->codex_desktop);
  EXPECT_FALSE(probed->codex_desktop->installed);
}

}  // namespace
}  // namespace kovra_app::agents
