// The application object: start-up on empty and prepared data directories,
// its failures in order, the snapshot beside a busy configuration state, and
// the refresh as the page sees it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <thread>

#include "agents/manifest.h"
#include "app/transactions/local_transaction.h"
#include "app/state.h"
#include "auth/session.h"
#include "core/paths.h"
#include "app/desktop_config/refresh_support.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using kovra_app::state::App;
using kovra_app::state::AppOptions;
using kovra_core::ErrorCode;
using kovra_test::config_reply;
using kovra_test::status_reply;

// Stands in for the line probes and counts how often a running probe is told to stop. The tests
// use the count to see whether a refresh changed the lines.
class CountingProbes final : public kovra_app::state::LineProbeControl {
 public:
  void cancel_active() override { ++cancelled; }
  std::atomic<int> cancelled{0};
};

class AppTest : public ::testing::Test {
 protected:
  // dir_ is declared before the guards, so its path exists when they are made and the variables
  // are restored before the directory goes away.
  AppTest()
      : data_(kovra_test::EnvGuard("KOVRA_DATA_DIR", dir_.path().string())),
        vault_file_("KOVRA_VAULT_FILE", (dir_ / "vault.json").string()) {}

  // Every App made by the fixture shares its manual clock and its probe counter, so time and the
  // count carry over when a test starts a second App.
  AppOptions options() {
    AppOptions o;
    o.clock = &clock_;
    o.line_probes = probes_;
    return o;
  }
  std::shared_ptr<App> start() {
    auto app = App::create(options());
    EXPECT_TRUE(app.ok()) << app.error().to_string();
    return app.ok() ? *app : nullptr;
  }
  // Settings pointing the application at the stand-in platform.
  void prepare_settings(const std::string& issuer, const std::string& client_id = "desktop") {
    auto s = kovra_core::settings::Settings::defaults();
    s.issuer = issuer;
    s.client_id = client_id;
    ASSERT_TRUE(s.save().ok());
  }
  void store_session(const std::string& text) {
    ASSERT_TRUE(kovra_core::vault::Vault::open().set("oidc-session", text).ok());
  }
  // The scopes decide which key operations the snapshot offers, and the route decides which
  // account address is tried; the other fields are the same for every test.
  static std::string session_text(std::vector<std::string> scopes,
                                  std::optional<std::string> route = std::nullopt) {
    kovra_auth::session::Session s;
    s.refresh_token = kovra_core::SecretString(std::string_view("rt"));
    s.sub = "u-1";
    s.scopes = std::move(scopes);
    s.username = "alice";
    s.account_route = std::move(route);
    return std::string(kovra_auth::session::write_session(s).view());
  }

  kovra_test::TempDir dir_;
  kovra_test::EnvGuard data_;
  kovra_test::EnvGuard vault_file_;
  kovra_core::runtime::ManualClock clock_;
  // Shared ownership lets the test read the counter while the App holds the same object.
  std::shared_ptr<CountingProbes> probes_ = std::make_shared<CountingProbes>();
};

TEST_F(AppTest, StartsOnAnEmptyDataDirectoryWithoutWritingSettings) {
  auto app = start();
  ASSERT_TRUE(app);
  // Starting on defaults must not create the settings file; it is for a later save to write it.
  EXPECT_FALSE(std::filesystem::exists(kovra_core::paths::settings_path()));
  const auto snap = app->snapshot();
  EXPECT_EQ(snap.version, kovra_app::state::app_version());
  EXPECT_FALSE(snap.signed_in);
  EXPECT_FALSE(snap.username.has_value());
  EXPECT_EQ(snap.vault_backend, "file");
  EXPECT_FALSE(snap.has_cli_key);
  EXPECT_FALSE(snap.key_minting_available);
  EXPECT_EQ(snap.site, kovra_core::site::SiteConfig::builtin());
  // The backend address is derived from the issuer even though no configuration has been fetched
  // yet.
  EXPECT_EQ(snap.desktop_config.backend_url,
            kovra_api::desktop_config::endpoint(snap.settings.issuer).value());
  EXPECT_EQ(app->api.read()->account_base(), snap.settings.issuer);
  // Every key of the page's record is written, absent ones as null.
  const auto json = kovra_core::json::write(snap);
  EXPECT_TRUE(json.at("username").is_null());
  EXPECT_EQ(json.at("damaged_records"), kovra_core::json::Json::array());
  // Counts the keys, so a field added to or dropped from the record fails here until the number is
  // changed along with it.
  EXPECT_EQ(json.size(), 14u);
}

// A secure-store file cut short: the application starts, says that the
// store was damaged, where it is and what to do, keeps the damaged file as
// it is, and a new sign-in is stored; the next start has nothing to say.
TEST_F(AppTest, ADamagedSecureStoreFileIsSetAsideAndReported) {
  // The text breaks off inside a key name, so it cannot be parsed, yet it still holds one whole
  // entry. That is why the original bytes have to be kept.
  const std::string damaged = "{\n  \"cli-key\": \"c2stMQ==\",\n  \"oidc-sess";
  kovra_test::write_file(dir_ / "vault.json", damaged);
  auto app = start();
  ASSERT_TRUE(app);
  const auto records = app->snapshot().damaged_records;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["kind"], "secure_store");
  EXPECT_EQ(records[0]["path"], (dir_ / "vault.json").string());
  const std::filesystem::path kept = records[0]["kept_at"].get<std::string>();
  // The file is compared byte for byte, now and after each later step, because neither a new
  // sign-in nor another start may touch the copy that was set aside.
  EXPECT_EQ(kovra_test::read_file(kept), damaged);
  EXPECT_NE(records[0]["advice"].get<std::string>().find(kept.string()), std::string::npos);
  EXPECT_NE(records[0]["advice"].get<std::string>().find("重新登录"), std::string::npos);

  // Written through the App's own vault, to show that the store is usable in the same run that
  // found the damage.
  ASSERT_TRUE(app->vault->set("oidc-session", session_text({"keys.read"})).ok());
  EXPECT_TRUE(app->signed_in());
  EXPECT_EQ(kovra_test::read_file(kept), damaged);

  // The second App reads the new store file. An empty list of records with the sign-in still
  // present shows that the damage is reported once and that the replacement file is readable.
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->snapshot().damaged_records.empty());
  EXPECT_TRUE(again->signed_in());
  EXPECT_EQ(kovra_test::read_file(kept), damaged);
}

// The placeholder is replaced only in the running settings. The file is read again to show that
// start-up did not save the repaired id over it.
TEST_F(AppTest, APlaceholderClientIdIsRepairedInMemoryOnly) {
  const auto site = kovra_core::site::SiteConfig::builtin();
  prepare_settings(site.issuer, "REPLACE_WITH_CLIENT");
  auto app = start();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->settings.read()->client_id, site.client_id);
  EXPECT_NE(kovra_test::read_file(kovra_core::paths::settings_path()).find("REPLACE_WITH_CLIENT"),
            std::string::npos);
}

TEST_F(AppTest, StartsOnAPreparedDirectoryWithTheCachedLines) {
  kovra_test::ConfigPlatform platform;
  prepare_settings(platform.issuer());
  platform.script({config_reply(12, "https://line.example.com")});
  {
    // The first App exists only to fetch the configuration and leave it in the data directory. It
    // ends with the block, so what the second App shows can come only from disk.
    auto first = start();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->refresh_desktop_config(false).ok());
  }
  // "keys.readx" differs from a known scope by one letter and must grant nothing more: reading is
  // available through "keys.read", and writing stays unavailable.
  store_session(session_text({"keys.read", "keys.readx"}, "hk"));
  ASSERT_TRUE(kovra_core::vault::Vault::open().set("cli-key", "sk-1").ok());

  auto app = start();
  ASSERT_TRUE(app);
  const auto snap = app->snapshot();
  ASSERT_EQ(snap.site.lines.size(), 1u);
  EXPECT_EQ(snap.site.lines[0].base_url, "https://line.example.com");
  // The status reads "cached" and not "ready" because this App has not refreshed; its lines come
  // from the stored configuration.
  EXPECT_EQ(snap.desktop_config.status, "cached");
  EXPECT_TRUE(snap.signed_in);
  EXPECT_EQ(snap.username, "alice");
  EXPECT_EQ(snap.account_subject, "u-1");
  EXPECT_TRUE(snap.user_key_read_available);
  EXPECT_FALSE(snap.user_key_write_available);
  EXPECT_TRUE(snap.has_cli_key);
  EXPECT_EQ(app->cli_key().value().view(), "sk-1");
  // A route of the built-in issuer does not belong to this one: main route.
  EXPECT_EQ(app->api.read()->account_base(), platform.issuer());
}

TEST_F(AppTest, AnUnreadableSessionCountsAsSignedOutInTheSnapshotOnly) {
  store_session("{not json");
  auto app = start();
  ASSERT_TRUE(app);
  // signed_in() is satisfied by a stored session it does not parse, while the snapshot has to read
  // the account from it and so treats the text as no session.
  EXPECT_TRUE(app->signed_in());
  EXPECT_FALSE(app->snapshot().signed_in);
}

// The failures are set up so that more than one would apply at a time, which makes the order of
// the steps visible. Moving a step in start-up changes which error comes out.
TEST_F(AppTest, StartUpStopsAtTheFirstFailingStep) {
  const auto settings_journal =
      kovra_app::local_transaction::journal_path(kovra_core::paths::settings_path());
  // A journal cut short cannot say what was under way, so start-up stops with an error that names
  // the file. The file has to stay, as it is the only record of the interrupted write.
  kovra_test::write_file(settings_journal, "{\"version\":");

  auto damaged = App::create(options());
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().code(), ErrorCode::ConfigAmbiguous);
  EXPECT_TRUE(damaged.error().message().starts_with(kovra_app::local_transaction::kDamagedJournalMessage));
  EXPECT_NE(damaged.error().message().find(settings_journal.string()), std::string::npos)
      << damaged.error().message();
  EXPECT_TRUE(std::filesystem::exists(settings_journal));

  // The resource restore is settled first: its failure wins.
  AppOptions o = options();
  bool restore_ran = false;
  // The damaged settings journal is still in place here. Getting the message "restore" therefore
  // proves that this step runs before the journal is looked at.
  o.restore_recovery = [&](const std::filesystem::path& data_dir, const kovra_core::vault::Vault&) {
    restore_ran = data_dir == dir_.path();
    return kovra_core::Result<void>(kovra_core::KovraError(ErrorCode::ConfigAmbiguous, "restore"));
  };
  auto restore = App::create(std::move(o));
  ASSERT_FALSE(restore.ok());
  EXPECT_TRUE(restore_ran);
  EXPECT_EQ(restore.error().message(), "restore");

  // An issuer the account client refuses.
  std::filesystem::remove(settings_journal);
  // The journal was removed first, or its error would hide this one. The issuer is https but has a
  // path after the host, and the account client turns it down.
  prepare_settings("https://issuer.example/path");
  auto refused = App::create(options());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::IssuerRejected);
}

TEST_F(AppTest, SnapshotDoesNotWaitForABusyConfigurationState) {
  kovra_test::ConfigPlatform platform;
  prepare_settings(platform.issuer());
  platform.script({config_reply(12)});
  auto app = start();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->refresh_desktop_config(false).ok());

  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  // The holder keeps the state locked until it is told to let go, and the snapshot is taken in
  // between. If the snapshot needed that lock, the test would hang instead of failing.
  std::thread holder([&] {
    auto state = app->desktop_config.lock();
    // What the state says now differs from what was published.
    state->status_word = "changed-while-held";
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(m);
    // Waits until the other thread really has the lock. The flag is checked as well as the signal,
    // so a signal sent before this wait began is not lost.
    cv.wait(lock, [&] { return held; });
  }
  const auto snap = app->snapshot();
  // The snapshot shows the last published status, "ready", and not the word set under the lock, so
  // it reads the published copy.
  EXPECT_EQ(snap.desktop_config.status, "ready");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
}

TEST_F(AppTest, RefreshPublishesEveryOutcomeAndMovesTheLines) {
  kovra_test::ConfigPlatform platform;
  prepare_settings(platform.issuer());
  // The replies are used in order, one for each request that reaches the platform: new lines, then
  // "not modified", then a request to wait 120 seconds.
  platform.script({config_reply(12, "https://line.example.com"),
                   status_reply(304, {{"ETag", "W/\"desktop-config-12\""}}),
                   status_reply(429, {{"Retry-After", "120"}})});
  auto app = start();
  ASSERT_TRUE(app);

  ASSERT_TRUE(app->refresh_desktop_config(false).ok());
  // The fetched line replaced the built-in ones, so a probe running against the old lines is
  // stopped once.
  EXPECT_EQ(probes_->cancelled, 1);
  EXPECT_EQ(app->site.read()->lines.at(0).base_url, "https://line.example.com");
  EXPECT_EQ(app->desktop_config_status.read()->status, "ready");

  clock_.advance(60s);
  ASSERT_TRUE(app->refresh_desktop_config(false).ok());
  EXPECT_EQ(app->snapshot().desktop_config.status, "ready");
  // The same lines again cancel nothing.
  EXPECT_EQ(probes_->cancelled, 1);

  clock_.advance(60s);
  auto throttled = app->refresh_desktop_config(false);
  // A refused refresh still succeeds for the caller, since the cached configuration can be used.
  // The refusal is visible only in the published status, which carries the error and its waiting
  // time.
  ASSERT_TRUE(throttled.ok());  // the cached configuration carries on
  const auto published = *app->desktop_config_status.read();
  EXPECT_EQ(published.status, "cached");
  ASSERT_TRUE(published.error.has_value());
  EXPECT_EQ(*published.error->param("retry_after_seconds"), 120);
  EXPECT_EQ(platform.requests(), 3u);
  // 119 of the 120 seconds have passed, so even the forced refresh sends nothing and the request
  // count stays at 3.
  clock_.advance(119s);
  ASSERT_TRUE(app->refresh_desktop_config(true).ok());
  EXPECT_EQ(platform.requests(), 3u);
}

TEST_F(AppTest, AChangedIssuerShowsTheBackendAsUnavailable) {
  auto app = start();
  ASSERT_TRUE(app);
  struct Case {
    const char* issuer;
    const char* backend_url;
  };
  for (const Case& c : {Case{"https://moved.example", "https://moved.example/api/desktop/config"},
                        Case{"not a url", ""}}) {
    // Changes the issuer in memory only, with no refresh. The snapshot has to notice that the
    // configuration belongs to another backend and must not show it as current.
    app->settings.write()->issuer = c.issuer;
    const auto status = app->snapshot().desktop_config;
    EXPECT_EQ(status.backend_url, c.backend_url);
    // An issuer that is not a URL gives an empty address and the same error, so the page gets a
    // full status record in both cases and the snapshot does not fail.
    EXPECT_EQ(status.status, "unavailable");
    EXPECT_FALSE(status.current.has_value());
    ASSERT_TRUE(status.error.has_value());
    EXPECT_EQ(status.error->code(), ErrorCode::DesktopConfigUnavailable);
    EXPECT_EQ(status.error->message(),
              "desktop configuration backend has changed; refresh it first");
  }
}

TEST_F(AppTest, SmallOperations) {
  auto app = start();
  ASSERT_TRUE(app);
  // A fresh App begins at epoch 0. Once the epoch is raised, a login that still carries 0 is
  // refused, which is how a late result is kept from being taken over.
  ASSERT_TRUE(app->ensure_current_login(0).ok());
  app->login_epoch->fetch_add(1);
  auto stale = app->ensure_current_login(0);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code(), ErrorCode::SessionExpired);
  EXPECT_EQ(stale.error().message(), "login was cancelled or replaced");

  ASSERT_TRUE(app->store_cli_key("sk-2").ok());
  EXPECT_EQ(app->cli_key().value().view(), "sk-2");
  ASSERT_TRUE(app->forget_cli_key().ok());
  EXPECT_FALSE(app->cli_key().has_value());

  auto saved = app->update_settings([](auto& s) { s.close_to_tray = !s.close_to_tray; });
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  // Loaded again from disk to show that the change was saved, not just returned.
  auto reread = kovra_core::settings::Settings::load();
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->close_to_tray, saved->close_to_tray);

  // Emitting without a receiver is quiet; a subscriber gets what follows.
  app->emit(kovra_app::AuthChanged{true});
  auto receiver = app->subscribe();
  app->emit(kovra_app::AuthChanged{false});
  auto got = receiver.try_recv();
  ASSERT_EQ(got.status, kovra_core::runtime::RecvStatus::Value);
  EXPECT_FALSE(std::get<kovra_app::AuthChanged>(*got.value).signed_in);
}

TEST(NeedsSiteClientId, Placeholders) {
  struct Case {
    const char* id;
    bool needs;
  };
  // Blank text counts as missing, and "REPLACE" counts wherever it stands in the id. The match is
  // case-sensitive, so "replace" is a real id, and blanks around an id do not make it a
  // placeholder.
  for (const Case& c : {Case{"", true}, Case{" \t\n", true}, Case{"REPLACE_ME", true},
                        Case{"xREPLACEx", true}, Case{"replace", false}, Case{" id ", false}}) {
    EXPECT_EQ(kovra_app::state::needs_site_client_id(c.id), c.needs) << c.id;
  }
}

// Walks the sources from the weakest to the strongest: each step adds a source that must win over
// those before it, or takes one away to let the next answer.
TEST(CodexProviderId, BindingThenManifestThenConnectionThenActiveSite) {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard data("KOVRA_DATA_DIR", dir.path().string());
  kovra_test::EnvGuard vault("KOVRA_VAULT_FILE", (dir / "vault.json").string());
  auto app = App::create().value();
  const auto builtin = kovra_core::site::SiteConfig::builtin().codex_provider_id;
  app->site.write()->codex_provider_id = "active";
  EXPECT_EQ(app->configured_codex_provider_id().value(), "active");
  // The agent is connected but nothing is recorded about its provider. The answer is then the
  // built-in id and no longer "active", because the active site may have changed since the
  // connection was made.
  app->settings.write()->agents["codex"].connected = true;
  EXPECT_EQ(app->configured_codex_provider_id().value(), builtin);

  // The provider table the connection recorded in the manifest.
  const auto record = [](std::vector<std::string> keys) {
    kovra_agents::manifest::Manifest m;
    auto& entry = m.file_mut(kovra_agents::manifest::kCodexConfig, "/x/config.toml");
    entry.prior_values = kovra_core::json::Json::object();
    // Only the names of the recorded keys matter for the answer, so every value is null.
    for (const auto& k : keys) entry.prior_values[k] = nullptr;
    ASSERT_TRUE(m.save().ok());
  };
  const struct {
    std::vector<std::string> keys;
    std::string answer;
  } cases[] = {
      {{"model", "model_providers.relay-x", "model_provider"}, "relay-x"},
      {{"model_providers.relay-x", "model_providers.custom"}, builtin},  // two: no answer
      {{"model_providers."}, builtin},                                   // bare prefix
      {{"model"}, builtin},
  };
  for (const auto& c : cases) {
    record(c.keys);
    // The agent still counts as connected in this loop, so wherever the manifest gives no clear
    // answer the built-in id is expected. Two provider tables count as no answer because neither
    // can be preferred.
    EXPECT_EQ(app->configured_codex_provider_id().value(), c.answer) << c.keys.front();
  }
  record({"model_providers.relay-x"});
  // With the connection entry gone the fallback would be "active". The answer "relay-x" shows that
  // the manifest is asked first and does not need that entry.
  app->settings.write()->agents.erase("codex");
  EXPECT_EQ(app->configured_codex_provider_id().value(), "relay-x");

  // A manifest that cannot be read is the answer's error, unless the
  // binding answers first.
  std::filesystem::remove(kovra_core::paths::manifest_path());
  // A directory in place of the file makes the read fail without relying on file permissions. A
  // missing file would not do, since the first queries of this test succeed without a manifest.
  std::filesystem::create_directory(kovra_core::paths::manifest_path());
  EXPECT_FALSE(app->configured_codex_provider_id().ok());
  {
    // The handle is held for the whole block so that the entry and its binding are set together,
    // and it is released before the query below reads the settings.
    auto held = app->settings.write();
    auto& agent = held->agents["codex"];
    agent.applied_binding.emplace();
    agent.applied_binding->codex_provider_id = "bound";
  }
  EXPECT_EQ(app->configured_codex_provider_id().value(), "bound");
}

}  // namespace
