// The command layer over the real application object, and the snapshot and
// settings commands: argument refusals, a body that breaks down, the start
// at login, the settings patch with its checks and its compensation.
#include "desktop/settings_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "desktop/page_commands_support.h"

namespace {

using kovra_desktop::Dispatcher;
using kovra_desktop::commands::Args;
using kovra_desktop::commands::Reply;
using kovra_test::PageJson;
using Json = kovra_desktop::commands::Json;

// The commands whose doors this work opens: none may answer "not available".
const char* const kOpened[] = {"get_snapshot",
                               "refresh_desktop_config",
                               "update_settings",
                               "get_announcements",
                               "acknowledge_announcements",
                               "default_credential_ref",
                               "save_credential_selection",
                               "login",
                               "cancel_login",
                               "logout",
                               "fetch_account",
                               "fetch_account_analytics",
                               "fetch_models",
                               "mint_key",
                               "adopt_key",
                               "list_keys",
                               "revoke_key",
                               "get_user_key_options",
                               "copy_user_key",
                               "list_user_keys",
                               "get_user_key",
                               "create_user_key",
                               "update_user_key",
                               "select_user_key",
                               "delete_user_key"};

// The fixture brings start(), call(), call_text() and the table, services and app they work on.
// Tests that go through the application call start() first; the ones that drive the dispatcher or
// the patch function directly do without it.
class SettingsCommandsTest : public ::testing::Test, public kovra_test::PageCommandsFixture {};

TEST_F(SettingsCommandsTest, EveryCommandOfTheseAreasHasItsBody) {
  start();
  // The lookup is an ASSERT because the next line dereferences its result. The handler check is an
  // EXPECT, so one run names every command that is registered with an empty body.
  for (const char* name : kOpened) {
    ASSERT_NE(table.find(name), nullptr) << name;
    EXPECT_TRUE(table.find(name)->handler) << name;
  }
}

TEST_F(SettingsCommandsTest, ArgumentsAreRefusedBeforeTheBodyRuns) {
  start();
  // reason is looked at only when refused is true, so accepted cases leave it empty.
  struct Case {
    const char* command;
    const char* args;
    bool refused;
    const char* reason;  // part of the refusal text
  };
  // Numbers sit one past the edge of their type: 9223372036854775808 is 2^63, one more than a
  // signed 64-bit key id can hold, and 2147483648 is 2^31, one more than a signed 32-bit offset
  // can hold. An absent key and a null one differ: {} lacks patch and is refused, while
  // "patch":null gets through. Unknown keys get through as well.
  const Case cases[] = {
      {"revoke_key", R"({"keyId":"7"})", true, "keyId"},
      {"revoke_key", R"({"keyId":9223372036854775808})", true, "keyId"},
      {"fetch_account_analytics", R"({"period":"7d","timezoneOffsetMinutes":2147483648})", true,
       "timezoneOffsetMinutes"},
      {"additional_clients_view", R"({})", true, "missing required key force"},
      {"disconnect_agent", R"({"agent":"codex"})", true, "missing required key keepProviderId"},
      {"update_settings", R"({})", true, "missing required key patch"},
      {"update_settings", R"({"patch":null})", false, ""},
      {"refresh_desktop_config", R"({"force":null,"unknown":1})", false, ""},
      {"create_user_key", R"({"req":{"name":"a"}})", true, "expired_time"},
      {"create_user_key", R"({"req":{"name":"a","expired_time":-1,"name":"b"}})", true,
       "duplicate field `name`"},
      {"revoke_key", R"({"keyId":1,"keyId":2})", true, "duplicate field `keyId`"},
      {"save_credential_selection",
       R"({"targetTools":["codex"],"credentialRef":{"source":"user"}})", true, "credentialRef"},
  };
  for (const Case& c : cases) {
    // The arguments go in as raw text, because a parsed object holds one value per key and the
    // duplicate-field cases would lose their second one.
    const Reply reply = call_text(c.command, c.args);
    // The trace is set after the call so that it can quote the reply; it labels the failures of
    // this one pass through the loop.
    SCOPED_TRACE(std::string(c.command) + " " + c.args + " -> " + reply.value.dump());
    if (c.refused) {
      ASSERT_EQ(reply.kind, Reply::Kind::ArgumentError);
      // This has to end the test on failure, since get<std::string>() throws on a value that is
      // not a string.
      ASSERT_TRUE(reply.value.is_string());
      const auto text = reply.value.get<std::string>();
      EXPECT_NE(text.find(c.command), std::string::npos);
      EXPECT_NE(text.find(c.reason), std::string::npos);
    } else {
      // Passing the argument checks does not promise success. The body may still fail for its own
      // reasons, so only the argument refusal is ruled out.
      EXPECT_NE(reply.kind, Reply::Kind::ArgumentError);
    }
  }
}

// A local table hides the fixture's, so the replaced handlers touch no other state and start() is
// not needed.
TEST_F(SettingsCommandsTest, ABodyThatBreaksDownStillAnswersInternal) {
  kovra_desktop::commands::CommandTable table = kovra_desktop::commands::CommandTable::standard();
  // An int does not derive from std::exception, so a dispatcher that caught only that type would
  // let this one through. The second handler covers the ordinary case, where what() supplies the
  // message.
  table.set_handler("get_snapshot", [](const Args&) -> kovra_core::Result<Json> { throw 42; });
  table.set_handler("fetch_account", [](const Args&) -> kovra_core::Result<Json> {
    throw std::runtime_error("broken");
  });
  // run() takes the table entry itself and hands the reply straight back, with no runtime
  // involved.
  const Reply odd = Dispatcher::run(*table.find("get_snapshot"), Json::object());
  ASSERT_EQ(odd.kind, Reply::Kind::Failed);
  EXPECT_EQ(odd.value.at("code"), "INTERNAL");
  const Reply plain = Dispatcher::run(*table.find("fetch_account"), Json::object());
  ASSERT_EQ(plain.kind, Reply::Kind::Failed);
  EXPECT_EQ(plain.value.at("message"), "broken");
  // Through the task pool the call settles too.
  kovra_core::runtime::Runtime runtime;
  // The table is moved into the dispatcher here, so the direct runs above, which look their
  // entries up in it, have to come first.
  Dispatcher dispatcher(std::move(table), runtime);
  // The callback holds this promise by reference. The test stays in scope until get() returns, and
  // get() returns only once the callback has set the reply.
  std::promise<Reply> answered;
  ASSERT_TRUE(dispatcher.dispatch_text("get_snapshot", "{}",
                                       [&](Reply r) { answered.set_value(std::move(r)); }));
  // This blocks until the pool has answered; a call that never settled would show up as a hanging
  // test and not as a failed check.
  EXPECT_EQ(answered.get_future().get().value.at("code"), "INTERNAL");
  // The runtime stops while the dispatcher and the promise still exist. Left to the end of the
  // scope, both would be destroyed before it, as they were declared later.
  runtime.shutdown();
}

TEST_F(SettingsCommandsTest, CommandsWithoutResultReplyNull) {
  start();
  // The whole wire text is compared, so the value key has to be present with null and may not
  // simply be left out.
  EXPECT_EQ(call("cancel_login").to_wire(), R"({"ok":true,"value":null})");
}

TEST_F(SettingsCommandsTest, SnapshotTakesTheStartAtLoginFlagFromTheSystem) {
  start();
  // Only the system side is switched on; the stored setting stays false. The two sources now
  // disagree, and the reply shows which one was used.
  services->registered = true;
  const Reply reply = call("get_snapshot");
  ASSERT_EQ(reply.kind, Reply::Kind::Ok) << reply.value.dump();
  EXPECT_EQ(reply.value.at("settings").at("autostart"), true);
  EXPECT_EQ(reply.value.at("signed_in"), true);
  // The flag from the system is laid over the reply alone. Neither the settings in memory nor the
  // file on disk take it over, so reading a snapshot does not change the user's stored choice.
  EXPECT_FALSE(app->settings.read()->autostart);
  auto on_disk = kovra_core::settings::Settings::load();
  EXPECT_FALSE(on_disk->autostart);
  // An unreadable registration reports the stored flag.
  services->fail_read = true;
  EXPECT_EQ(call("get_snapshot").value.at("settings").at("autostart"), false);
  // The platform unreachable: refresh still answers with a snapshot.
  const Reply refreshed = call("refresh_desktop_config", PageJson{{"force", true}});
  ASSERT_EQ(refreshed.kind, Reply::Kind::Ok) << refreshed.value.dump();
  // The key must exist even without a reachable platform; its content is left open.
  EXPECT_TRUE(refreshed.value.contains("desktop_config"));
}

TEST_F(SettingsCommandsTest, PatchKeysWithTheirChecksAndConversions) {
  // The unit rate and the theme are fixed by hand so that the cases can name exact results:
  // thresholds are multiplied by 500'000, and a refused theme name must leave "dark" standing.
  kovra_core::settings::Settings base = kovra_core::settings::Settings::defaults();
  base.quota_per_unit = 500'000;
  base.theme = "dark";
  // The three entries cover a bare host, a host with a path and trailing slash, and plain http on
  // a loopback port. The accepted patches below differ from their entry in the trailing slash, and
  // the setting keeps the patch's own spelling.
  const std::vector<std::string> relays{"https://relay.example.com",
                                        "https://line2.example.com/v1/", "http://127.0.0.1:9"};
  struct Case {
    const char* patch;
    // Each case carries its own predicate, since some compare with fixed values and others with
    // the untouched base. The std::function type lets the capturing lambdas share one array with
    // the plain ones.
    std::function<bool(const kovra_core::settings::Settings&)> holds;
    const char* what;
  };
  // Thresholds are dollars times quota_per_unit, rounded: 5 x 500'000 = 2'500'000, 0.0000015 x
  // 500'000 = 0.75, which becomes 1, and -2 gives -1'000'000. 1e300 must be held to the largest
  // 64-bit value before the conversion, because converting an out-of-range double to an integer is
  // undefined in C++. The "wrong types" case also relies on close_to_tray being true by default.
  const Case cases[] = {
      {R"({"threshold_usd":5})", [](auto& s) { return s.notify.threshold_raw_units == 2'500'000; },
       "5 USD"},
      {R"({"threshold_usd":0.0000015})", [](auto& s) { return s.notify.threshold_raw_units == 1; },
       "0.75 rounds to 1"},
      {R"({"threshold_usd":-2})",
       [](auto& s) { return s.notify.threshold_raw_units == -1'000'000; }, "negative"},
      {R"({"threshold_usd":"5"})",
       [&](auto& s) { return s.notify.threshold_raw_units == base.notify.threshold_raw_units; },
       "a string"},
      {R"({"threshold_usd":1e300})",
       [](auto& s) {
         return s.notify.threshold_raw_units == std::numeric_limits<std::int64_t>::max();
       },
       "held to 64 bits"},
      {R"({"theme":"blue"})", [](auto& s) { return s.theme == "dark"; }, "unknown theme"},
      {R"({"theme":"system","language":"en","close_to_tray":false})",
       [](auto& s) { return s.theme == "system" && s.language == "en" && !s.close_to_tray; },
       "theme, language, tray"},
      {R"({"selection_group":"g","selection_model":"m","disclosure_accepted":true,"notify_enabled":false})",
       [](auto& s) {
         return s.selection_group == "g" && s.selection_model == "m" && s.disclosure_accepted &&
                !s.notify.enabled;
       },
       "selection"},
      {R"({"selection_group":null,"close_to_tray":"no"})",
       [&](auto& s) { return s.selection_group == base.selection_group && s.close_to_tray; },
       "wrong types"},
      {R"([1,2])", [&](auto& s) { return s == base; }, "not an object"},
      // The relay base URL only to a relay of the site.
      {R"({"relay_base_url":"https://line2.example.com/v1"})",
       [](auto& s) { return s.relay_base_url == "https://line2.example.com/v1"; }, "a line"},
      {R"({"relay_base_url":"http://127.0.0.1:9/"})",
       [](auto& s) { return s.relay_base_url == "http://127.0.0.1:9/"; }, "loopback http"},
      {R"({"relay_base_url":"https://evil.example.com"})",
       [&](auto& s) { return s.relay_base_url == base.relay_base_url; }, "foreign host"},
      {R"({"relay_base_url":"http://relay.example.com"})",
       [&](auto& s) { return s.relay_base_url == base.relay_base_url; }, "plain http"},
      {R"({"relay_base_url":"https://user:pw@relay.example.com"})",
       [&](auto& s) { return s.relay_base_url == base.relay_base_url; }, "credentials"},
      {R"({"relay_base_url":"https://relay.example.com?x=1"})",
       [&](auto& s) { return s.relay_base_url == base.relay_base_url; }, "query"},
      {R"({"relay_base_url":"https://relay.example.com#f"})",
       [&](auto& s) { return s.relay_base_url == base.relay_base_url; }, "fragment"},
  };
  // Every case starts from a fresh copy of base, so no patch can lean on an earlier one. A value
  // that fails its check is passed over and the old one stays, which is why refused cases compare
  // with base and expect no error.
  for (const Case& c : cases) {
    kovra_core::settings::Settings s = base;
    kovra_desktop::apply_settings_patch(s, Json::parse(c.patch), relays);
    EXPECT_TRUE(c.holds(s)) << c.what << ": " << c.patch;
  }
}

TEST_F(SettingsCommandsTest, SavedSettingsAreReturnedAndTheStoredThemeApplied) {
  start();
  const Reply reply =
      call("update_settings", PageJson{{"patch", {{"theme", "blue"}, {"autostart", true}}}});
  ASSERT_EQ(reply.kind, Reply::Kind::Ok) << reply.value.dump();
  // The reply is the saved settings object itself, with autostart at the top level, unlike
  // get_snapshot, which nests it under settings.
  EXPECT_EQ(reply.value.at("autostart"), true);
  // "blue" is not a known theme, so the patch drops it and the stored "light" is what reaches the
  // window. Passing on the requested name would have recorded "blue".
  EXPECT_EQ(services->themes, std::vector<std::string>{"light"});
  // Already registered: registered again, and it succeeds.
  ASSERT_EQ(call("update_settings", PageJson{{"patch", {{"autostart", true}}}}).kind,
            Reply::Kind::Ok);
  // One entry per update: the second call registers again although the system already reports the
  // entry.
  EXPECT_EQ(services->calls, (std::vector<std::string>{"register", "register"}));
  // Settings are loaded afresh from disk, so the flag must have been written and not only held in
  // memory.
  EXPECT_TRUE(kovra_core::settings::Settings::load()->autostart);
}

TEST_F(SettingsCommandsTest, AFailedSaveRestoresRegistrationAndSettings) {
  std::atomic<bool> fail{false};
  kovra_desktop::PageCommandOptions options;
  // The hook looks at the flag on each save, so the test can switch between a full disk and a real
  // save while the application runs.
  options.save_settings = [&](const kovra_core::settings::Settings& s) -> kovra_core::Result<void> {
    if (fail) return kovra_core::KovraError(kovra_core::ErrorCode::DiskFull, "full");
    return s.save();
  };
  start({}, options);
  services->registered = true;
  fail = true;
  // The settings are copied by value here, so later changes in the application cannot reach the
  // copy used for comparison.
  const auto before = *app->settings.read();
  Reply reply =
      call("update_settings", PageJson{{"patch", {{"autostart", false}, {"theme", "dark"}}}});
  ASSERT_EQ(reply.kind, Reply::Kind::Failed);
  EXPECT_EQ(reply.value.at("code"), "DISK_FULL");
  // No params means the registration was put back without trouble; the next step shows the key
  // that appears when it was not.
  EXPECT_FALSE(reply.value.contains("params"));
  // The patch asked for false, so the entry was removed before the save and set again after it
  // failed.
  EXPECT_TRUE(services->registered);
  EXPECT_EQ(*app->settings.read(), before);
  // The theme is applied only after a successful save, so the window never shows one that was not
  // stored.
  EXPECT_TRUE(services->themes.empty());

  // Setting the registration back fails too: the error says so.
  services->fail_set_after = 1;
  // With a count of 1 the first change, removing the entry, goes through and the second, putting
  // it back, fails. The save error stays the main error and the failed restore is added under
  // params.
  reply = call("update_settings", PageJson{{"patch", {{"autostart", false}}}});
  ASSERT_EQ(reply.kind, Reply::Kind::Failed);
  EXPECT_EQ(reply.value.at("params").at("autostart_restore_error"),
            "系统开机启动状态恢复失败，请重新检查");

  // The registration cannot be read or changed: nothing changes.
  fail = false;
  // With a count of 0 the very first change fails, so the update ends before anything is saved.
  services->fail_set_after = 0;
  reply = call("update_settings", PageJson{{"patch", {{"autostart", true}, {"language", "en"}}}});
  EXPECT_EQ(reply.value.at("message"), "无法更新系统开机启动设置");
  services->fail_read = true;
  reply = call("update_settings", PageJson{{"patch", {{"autostart", true}, {"language", "en"}}}});
  EXPECT_EQ(reply.value.at("message"), "无法读取系统开机启动状态");
  // The language came in the same patch as the refused autostart. It must not be kept on its own,
  // so a patch is stored whole or not at all.
  EXPECT_EQ(app->settings.read()->language, before.language);
}

TEST(XdgAutostartTest, TheEntryIsWrittenReadAndRemoved) {
  kovra_test::TempDir dir;
  // The variable points into the temporary directory, which keeps the test away from the real
  // autostart folder. The directory is declared first and so outlives the guard.
  kovra_test::EnvGuard config("XDG_CONFIG_HOME", (dir / "config").string());
  using kovra_desktop::XdgAutostart;
  EXPECT_EQ(XdgAutostart::entry_path(), dir / "config" / "autostart" / "kovra-desktop.desktop");
  // A missing entry is a plain false and not an error; the dereference depends on that.
  EXPECT_FALSE(*XdgAutostart::registered());
  // The path holds a space and a dollar sign, the two characters that force quoting and escaping
  // in an Exec line.
  ASSERT_TRUE(XdgAutostart::enable("/opt/Kovra Desktop/kovra-$desktop").ok());
  EXPECT_TRUE(*XdgAutostart::registered());
  std::ifstream in(XdgAutostart::entry_path());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // In the file the dollar sign has one backslash before it; the second one here belongs to the
  // C++ literal. The closing newline in the pattern shows that no argument follows the path.
  EXPECT_NE(text.find("Exec=\"/opt/Kovra Desktop/kovra-\\$desktop\"\n"), std::string::npos) << text;
  // The mode must be exactly 0600, so bits for group or others fail the test as much as a missing
  // owner bit.
  EXPECT_EQ(std::filesystem::status(XdgAutostart::entry_path()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(XdgAutostart::disable().ok());
  EXPECT_FALSE(*XdgAutostart::registered());
  // Disabling twice succeeds, so a caller need not check first whether the entry exists.
  EXPECT_TRUE(XdgAutostart::disable().ok());
}

}  // namespace
