/*
 * Runs the backup commands through the dispatcher, as named calls with JSON arguments, against a
 * real App. The fixture exports a backup from one installation, starts the App on a second, empty
 * one, and gives the command host a scripted file dialog, a fixed time stamp and an event
 * recorder. The tests then follow a backup from choosing a file through preview, restore and a new
 * export. They also check that refused calls change nothing and do not repeat the password in
 * their replies.
 */
#include "desktop/backup_commands.h"

#include <thread>

#include <gtest/gtest.h>

#include "app/resource_backup/backup_fixture.h"
#include "desktop/dispatcher.h"

namespace kovra_test::backup {
namespace {

namespace frame = kovra_desktop::resource_frame;
using kovra_desktop::commands::Reply;

// Stands in for the system file dialog: it records each request and replies from another thread,
// so a command has to wait for the callback and cannot count on an answer before open returns. An
// unset answer plays the user cancelling.
class Dialogs : public frame::FileDialogs {
 public:
  void open(const frame::DialogRequest& request, frame::DialogDone done) override {
    requests.push_back(request);
    // The answer is copied into the thread, which does not capture this object. A test may
    // therefore set a new answer for its next call without racing with the detached thread.
    std::thread([answer = answer, done = std::move(done)]() mutable { done(answer); }).detach();
  }
  std::optional<frame::DialogEntry> answer;
  std::vector<frame::DialogRequest> requests;
};

// A source installation that exported one provider, and a running App on an
// empty second installation.
class BackupCommands : public ::testing::Test {
 protected:
  // The steps build on each other: the backup is written while source is the only installation,
  // the second one has its settings saved before the App starts, and the host is filled in before
  // the commands are registered with it.
  void SetUp() override {
    fs::create_directories(source.outside());
    source.add_provider(provider("p1"), "sk-one");
    file = source.outside() / "one.kovra-backup";
    ASSERT_TRUE(rb::export_backup(source.data(), source.settings, source.vault(), file, kPassphrase).ok());
    target = std::make_unique<Install>();
    target->save_settings();
    auto app = kovra_app::state::App::create({});
    ASSERT_TRUE(app.ok()) << app.error().to_string();
    host->core = *app;
    host->dialogs = dialogs;
    host->stamp = [] { return std::string("20260102-030405"); };
    // Counts the providers at the moment of the event, not at the end of the test. An event sent
    // before the settings were replaced would be recorded with providers=0.
    host->emit = [this](std::string_view event, const Json& payload) {
      auto s = host->core->settings.read();
      events.push_back(std::string(event) + " " + payload.dump() + " providers=" +
                       std::to_string(s->local_providers.size()));
    };
    kovra_desktop::backup_commands::register_backup_commands(table, host);
  }
  // The name must be one that the table holds, because the result of the lookup is dereferenced
  // directly.
  Reply call(std::string_view name, const Json& args) {
    return kovra_desktop::Dispatcher::run(*table.find(name), args);
  }

  Install source;
  fs::path file;
  // Held by pointer so that it can be created in SetUp after the export; source is already built
  // as a member by then.
  std::unique_ptr<Install> target;
  std::shared_ptr<Dialogs> dialogs = std::make_shared<Dialogs>();
  std::shared_ptr<kovra_desktop::backup_commands::Host> host =
      std::make_shared<kovra_desktop::backup_commands::Host>();
  kovra_desktop::commands::CommandTable table = kovra_desktop::commands::CommandTable::standard();
  std::vector<std::string> events;
};

TEST_F(BackupCommands, ChooseProposesATimedNameOnlyWhenSaving) {
  // No answer is set yet, so the dialog reports a cancelled choice and the command returns null,
  // which is not an error.
  Reply saved = call("choose_resource_backup", Json::object({{"save", true}}));
  EXPECT_EQ(saved.value, Json(nullptr));
  dialogs->answer = frame::DialogEntry{fs::path("/tmp/picked.kovra-backup"), "file:///tmp/picked.kovra-backup"};
  Reply opened = call("choose_resource_backup", Json::object({{"save", false}}));
  // Of the two forms in the dialog entry, the command returns the plain path, not the file URI.
  EXPECT_EQ(opened.value, Json("/tmp/picked.kovra-backup"));
  ASSERT_EQ(dialogs->requests.size(), 2u);
  EXPECT_EQ(dialogs->requests[0].kind, frame::DialogKind::Save);
  EXPECT_EQ(dialogs->requests[0].title, "保存加密资源备份");
  EXPECT_EQ(dialogs->requests[0].default_name, "Kovra-resources-20260102-030405.kovra-backup");
  EXPECT_EQ(dialogs->requests[1].kind, frame::DialogKind::OpenFile);
  EXPECT_EQ(dialogs->requests[1].default_name, std::nullopt);
  EXPECT_EQ(dialogs->requests[1].filters[0].extensions, std::vector<std::string>{"kovra-backup"});
}

TEST_F(BackupCommands, RestoreReplacesTheSettingsThenSendsOneEvent) {
  Reply preview = call("preview_resource_backup", Json::object({{"path", file.string()}, {"password", kPassphrase}}));
  ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.value.dump();
  const std::string token = preview.value["token"].get<std::string>();

  // Without expectedToken the call fails as an argument error, whose value is a plain string. That
  // text must not contain the passphrase passed beside it.
  Reply missing = call("restore_resource_backup", Json::object({{"path", file.string()}, {"password", kPassphrase}}));
  EXPECT_EQ(missing.kind, Reply::Kind::ArgumentError);
  EXPECT_EQ(missing.value.get<std::string>().find(kPassphrase), std::string::npos);

  // Path and password are right and only the token differs from the preview's. The reply is
  // Failed, with a message object, and the checks below show that neither an event was sent nor a
  // provider added.
  Reply stale = call("restore_resource_backup", Json::object({{"path", file.string()},
                                                              {"password", kPassphrase},
                                                              {"expectedToken", std::string(64, '0')}}));
  EXPECT_EQ(stale.kind, Reply::Kind::Failed);
  EXPECT_EQ(stale.value["message"], "备份或本机资源已变化，请重新预览后确认。");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(host->core->settings.read()->local_providers.empty());

  // The same call with the preview's token succeeds, so the refused attempt did not use that token
  // up.
  Reply done = call("restore_resource_backup",
                    Json::object({{"path", file.string()}, {"password", kPassphrase}, {"expectedToken", token}}));
  ASSERT_EQ(done.kind, Reply::Kind::Ok) << done.value.dump();
  EXPECT_EQ(done.value.dump(), R"({"added":1,"skipped":0})");
  // Comparing the whole list proves that there was exactly one event, with a null payload, and
  // that the restored provider was already in the settings when it was sent.
  EXPECT_EQ(events, std::vector<std::string>{"local-providers-changed null providers=1"});

  // An export of the restored installation carries the restored key.
  Reply exported = call("export_resource_backup",
                        Json::object({{"path", (source.outside() / "again.kovra-backup").string()}, {"password", kPassphrase}}));
  ASSERT_EQ(exported.kind, Reply::Kind::Ok) << exported.value.dump();
  EXPECT_EQ(exported.value["resources"], 1);
  // Opens the new file directly, without the commands, to read the key itself. "sk-one" was added
  // only to the source installation, so it must have passed through the restore into the second
  // one.
  auto archive = rb::open(read_file(source.outside() / "again.kovra-backup"), kPassphrase);
  ASSERT_TRUE(archive.ok());
  EXPECT_EQ(archive->providers.at("p1").key.view(), "sk-one");
}

TEST_F(BackupCommands, RemoteWithCredentialsOverPlainHttpIsRefusedBeforeAnyRequest) {
  // All the fields are filled in, so the refusal comes from the combination of credentials, plain
  // HTTP and a host that is not loopback. The reply is Failed, not ArgumentError.
  const Json remote = Json::object({{"kind", "webdav"},
                                    {"endpoint", "http://dav.example.com/"},
                                    {"object_key", "x.kovra-backup"},
                                    {"username", "alice"},
                                    {"password", "secret-pw"}});
  Reply r = call("inspect_resource_remote", Json::object({{"remote", remote}}));
  EXPECT_EQ(r.kind, Reply::Kind::Failed);
  EXPECT_EQ(r.value["message"], "带凭据的远端地址必须使用 HTTPS（本机回环地址除外）。");
  // An empty endpoint is rejected earlier, as an argument error. The whole reply is searched,
  // because an error that quoted the rejected object would carry the password with it.
  Reply bad = call("inspect_resource_remote",
                   Json::object({{"remote", Json::object({{"kind", "webdav"}, {"endpoint", ""}, {"password", "secret-pw"}})}}));
  EXPECT_EQ(bad.kind, Reply::Kind::ArgumentError);
  EXPECT_EQ(bad.value.dump().find("secret-pw"), std::string::npos);
}

}  // namespace
}  // namespace kovra_test::backup
