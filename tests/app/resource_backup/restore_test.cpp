/*
 * Takes one exported backup through preview, restore and recovery. A preview lists what would
 * happen and gives a token; a restore takes that token and refuses if the backup or the local
 * resources have changed since. While it works, a restore keeps a journal in the data directory,
 * and the crash tests end a child process at chosen steps, then start the application to see the
 * journal undone or completed. The last tests feed recovery hand-written journals and check the
 * journal's text form.
 */
#include <sys/wait.h>
#include <unistd.h>

#include "app/resource_backup/resource_backup.h"
#include "app/resource_backup/transaction.h"
#include "app/state.h"
#include "backup_fixture.h"
#include "core/atomic.h"
#include "core/encoding.h"
#include "core/runtime/step_hook.h"

namespace kovra_test::backup {
namespace {

namespace tx = kovra_app::resource_backup::transaction;

// A source installation with one of everything, exported once.
class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(source.outside());
    source.add_provider(provider("p1"), "sk-one");
    source.add_provider(provider("p2", "claude"), "sk-two");
    // The entry without a platform binding, which the restore is expected to skip with a warning.
    source.add_provider(provider("legacy", "codex", false), "sk-old");
    source.settings.provider_gateways["g1"] =
        ProviderGateway{"g1", "r", "Both", {{"codex", "p1"}, {"claude", "p2"}}};
    source.add_prompt("hello", "Hello");
    source.add_mcp("fs");
    source.add_skill("demo");
    file = source.outside() / "all.kovra-backup";
    ASSERT_TRUE(rb::export_backup(source.data(), source.settings, source.vault(), file, kPassphrase).ok());
    // Built after the source so that the environment points at the target. start_app passes no
    // data directory and depends on this.
    target = std::make_unique<Install>();
    // The settings in memory are compared with the file before a restore, so the file has to exist
    // and agree with them.
    target->save_settings();
  }

  kovra_core::Result<rb::Preview> preview() {
    return rb::preview(target->data(), target->settings, file, kPassphrase);
  }
  // The new settings come back in the result together with the counts. A test that goes on to use
  // them puts them into the target itself.
  kovra_core::Result<std::pair<Settings, rb::Restored>> restore(const std::string& token) {
    return rb::restore(target->data(), target->settings, target->vault(), file, kPassphrase, token);
  }

  // Every file below the data directory with its bytes, and the folders
  // below the installed skills (a roll-back removes those it made; the
  // library folders may stay).
  std::map<std::string, std::string> files() const {
    // A sorted map, so two snapshots compare equal whatever order the directory was walked in.
    // File modes are not part of it.
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(target->data())) {
      const std::string relative = e.path().lexically_relative(target->data()).string();
      // Folders get a trailing slash and no bytes, which keeps them apart from empty files.
      if (e.is_regular_file()) out[relative] = read_file(e.path());
      else if (relative.starts_with("skill-library/installed/")) out[relative + "/"] = "";
    }
    return out;
  }

  Install source;
  fs::path file;
  std::unique_ptr<Install> target;
};

TEST_F(Restore, BringsEveryResourceIntoAnEmptyInstallation) {
  auto p = preview();
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->token.size(), 64u);
  ASSERT_EQ(p->warnings.size(), 3u);
  EXPECT_EQ(p->warnings[2], "历史第三方配置「Relay legacy」未在本机登记，已跳过；新配置仅接受平台绑定。");
  std::vector<std::string> rows;
  for (const auto& e : p->entries) rows.push_back(e.kind + "|" + e.name + "|" + e.action);
  // Rows come grouped by kind, and the legacy provider is listed as skipped, not left out.
  EXPECT_EQ(rows, (std::vector<std::string>{"服务商|Relay legacy|skip", "服务商|Relay p1|add",
                                            "服务商|Relay p2|add", "统一网关|Both|add",
                                            "servers|codex:fs|add", "prompts|Hello|add",
                                            "技能|demo|add"}));
  // The token depends on state alone: a second preview with nothing changed gives the same one.
  EXPECT_EQ(preview()->token, p->token);

  auto done = restore(p->token);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  // Two providers, the gateway, the server, the prompt and the skill make 6; the legacy provider
  // is the one skipped.
  EXPECT_EQ(done->second.added, 6u);
  EXPECT_EQ(done->second.skipped, 1u);
  const Settings& s = done->first;
  ASSERT_TRUE(s.local_providers.contains("p1"));
  const std::string handle = s.local_providers.at("p1").vault_handle;
  // The handle comes from the digest of the backup file and the provider id, not from the source's
  // "local-provider-key-p1". The same backup leads to the same handle again, while a new export
  // has other bytes and leads to another.
  EXPECT_EQ(handle, "resource-backup-" + rb::digest(rb::digest(read_file(file)) + ":p1"));
  // The mask is a fixed row of dots; the source's masked text is not taken over.
  EXPECT_EQ(s.local_providers.at("p1").masked_key, "••••••••");
  EXPECT_EQ((*target->vault().get(handle))->view(), "sk-one");
  EXPECT_TRUE(s.provider_gateways.contains("g1"));
  // The journal must be gone after success, as its presence blocks the next preview.
  EXPECT_FALSE(fs::exists(target->data() / "resource-restore.json"));
  EXPECT_EQ(*kovra_core::json::read_text<Settings>(read_file(target->data() / "settings.json")), s);
  // The source file had 0755. Execute permission survives, but for the owner alone.
  EXPECT_EQ(mode_of(target->skill("demo") / "scripts" / "run.sh"), 0700u);
  EXPECT_EQ(mode_of(target->skill("demo") / "SKILL.md"), 0600u);
  EXPECT_EQ(mode_of(target->data() / "prompt-library" / "prompts.json"), 0600u);
  EXPECT_EQ(read_file(target->skill("demo") / "SKILL.md"), read_file(source.skill("demo") / "SKILL.md"));
  EXPECT_TRUE(read_file(target->data() / "mcp" / "servers.json").find("codex:fs") != std::string::npos);

  // Everything is there now: all rows skip and only the settings would be written.
  target->settings = s;
  // Depends on the line above: with the old settings in memory the preview would refuse, since the
  // file has been rewritten.
  auto again = preview();
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  for (const auto& e : again->entries) EXPECT_EQ(e.action, "skip") << e.name;
  const auto before = files();
  auto nothing = restore(again->token);
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->second.added, 0u);
  // The six resources that now exist and the legacy provider.
  EXPECT_EQ(nothing->second.skipped, 7u);
  EXPECT_EQ(files(), before);
}

TEST_F(Restore, TokenFromBeforeALocalChangeIsRefused) {
  const std::string token = preview()->token;
  // The backup has no prompt with this id, yet the token becomes invalid: it covers the local
  // store as a whole, not just the entries that clash.
  target->add_prompt("mine", "Mine");
  const auto before = files();
  EXPECT_EQ(restore(token).error().message(), "备份或本机资源已变化，请重新预览后确认。");
  EXPECT_EQ(files(), before);
  // Installing a skill of the same name, in another case, changes it too.
  const std::string second = preview()->token;
  // The backup's skill is "demo". A folder that differs in case would be the same folder on some
  // systems, so it has to count as a change.
  write_file(target->skill("DEMO") / "SKILL.md", "x");
  EXPECT_EQ(restore(second).error().message(), "备份或本机资源已变化，请重新预览后确认。");
}

TEST_F(Restore, SettingsFileChangedByAnotherProcessIsRefused) {
  // Changing the copy in memory and leaving the file alone looks the same as another process
  // having edited the file.
  target->settings.language = "en";
  EXPECT_EQ(preview().error().message(), "本机设置已被其他进程修改，请重新启动后重试。");
}

// The loader repairs a placeholder client identifier in memory only; the file
// keeps it, and the preview still goes ahead.
TEST_F(Restore, PlaceholderClientIdInTheFileStillMatches) {
  Settings on_disk = target->settings;
  // Only the copy that goes to disk gets the placeholder; target->settings keeps its own
  // identifier, as it would after loading.
  on_disk.client_id = "REPLACE_ME";
  write_file(target->data() / "settings.json",
             *kovra_core::json::to_pretty(kovra_core::settings::sort_value(kovra_core::json::write(on_disk))));
  auto p = preview();
  EXPECT_TRUE(p.ok()) << p.error().to_string();
}

TEST_F(Restore, SecureStoreEntryThatExistsIsNotOverwritten) {
  const std::string token = preview()->token;
  const std::string handle = "resource-backup-" + rb::digest(rb::digest(read_file(file)) + ":p1");
  // Set after the preview, yet the token is still accepted: it does not cover the secure store.
  // The restore has to look for the handle itself before it writes a key.
  ASSERT_TRUE(target->vault().set(handle, "left over").ok());
  EXPECT_EQ(restore(token).error().message(), "待恢复凭据标识已存在，未覆盖。请重新创建备份后重试。");
  EXPECT_EQ((*target->vault().get(handle))->view(), "left over");
}

// The third file of the restore (settings.json, after the two stores) cannot
// be written: the files already written go back, the created folders and
// entries go, and the error is the write's.
class FailingRename : public kovra_core::atomic::FsOps {
 public:
  int rename(const char* from, const char* to) override {
    // Matches the destination by its ending, since the temporary directory's name varies. Other
    // renames go through to the real operation, so the two stores are really written before the
    // failure.
    if (std::string_view(to).ends_with("/data/settings.json")) {
      errno = EIO;
      return -1;
    }
    return FsOps::rename(from, to);
  }
  // Returns at once, so waiting between attempts costs the test no time.
  void sleep_for(std::chrono::milliseconds) override {}
};

TEST_F(Restore, FailedWriteRollsEverythingBack) {
  const std::string token = preview()->token;
  const auto before = files();
  FailingRename ops;
  kovra_core::Result<std::pair<Settings, rb::Restored>> done = kovra_core::KovraError::io_message("unset");
  {
    // The failing operations are in force for this block only; the checks below run with the
    // normal ones.
    kovra_core::atomic::ScopedFsOps scoped(ops);
    done = restore(token);
  }
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().code(), kovra_core::ErrorCode::Io);
  // Holds for file contents and for folders below the installed skills.
  EXPECT_EQ(files(), before);
  const std::string handle = "resource-backup-" + rb::digest(rb::digest(read_file(file)) + ":p1");
  // The keys go into the secure store before the files are written, so a roll-back has to take
  // them out again.
  EXPECT_FALSE(target->vault().get(handle)->has_value());
}

// ---- crash safety -------------------------------------------------------------------

struct CrashPoint {
  std::string step;
  // Counted from 1: "resource-secret" with 2 means right after the second key was stored.
  int occurrence;
};

// Runs the restore in a child that ends itself right after the given step.
void restore_and_crash(const Install& t, const fs::path& file, const std::string& token,
                       const CrashPoint& at) {
  // The child works on a copy of the memory but on the same files, so what it wrote before ending
  // is what the parent finds.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int seen = 0;
    kovra_core::step_hook::Scoped hook([&](std::string_view step) {
      // _exit skips destructors. A normal exit path could let the child's copies of the fixtures
      // clean up the directories that the parent still needs. Status 0 means the step was reached;
      // 3 below means that the restore returned without reaching it.
      if (step == at.step && ++seen == at.occurrence) ::_exit(0);
    });
    (void)rb::restore(t.data(), t.settings, t.vault(), file, kPassphrase, token);
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed ASSERT returns from this helper only, so callers check the state on disk themselves.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << at.step << " " << at.occurrence;
}

kovra_core::Result<std::shared_ptr<kovra_app::state::App>> start_app() {
  kovra_app::state::AppOptions options;
  // Recovery is handed in as a callback, so the test covers the real start-up path and not just
  // rb::recover.
  options.restore_recovery = [](const fs::path& data_dir, const Vault& vault) {
    return rb::recover(data_dir, vault);
  };
  return kovra_app::state::App::create(std::move(options));
}

TEST_F(Restore, EveryCrashPointEndsAsBeforeOrComplete) {
  // One token serves all the points, which works because every round leaves the installation as it
  // was when the token was made.
  const std::string token = preview()->token;
  const auto before = files();
  const std::string handle = "resource-backup-" + rb::digest(rb::digest(read_file(file)) + ":p1");
  // Files: settings, the two stores and two skill files.
  const CrashPoint points[] = {{"resource-journal", 1}, {"resource-secret", 1}, {"resource-secret", 2},
                               {"resource-file", 1},    {"resource-file", 3},   {"resource-file", 5},
                               {"resource-committed", 1}};
  // Two provider keys and five files give the occurrence numbers. Up to "resource-file" 5 the
  // journal is not yet committed and start-up rolls back, even though all the files are in place;
  // after "resource-committed" the result is kept.
  for (const CrashPoint& at : points) {
    SCOPED_TRACE(at.step + " " + std::to_string(at.occurrence));
    restore_and_crash(*target, file, token, at);
    // Proves that the crash left a journal, without which the start-up below would have nothing to
    // recover.
    ASSERT_TRUE(fs::exists(target->data() / "resource-restore.json"));
    // Until recovery has run, a preview is refused, so a second restore cannot be stacked on a
    // half-finished one.
    EXPECT_EQ(preview().error().message(), "有未完成的资源恢复，请重新启动应用处理恢复记录。");
    auto app = start_app();
    ASSERT_TRUE(app.ok()) << app.error().to_string();
    EXPECT_FALSE(fs::exists(target->data() / "resource-restore.json"));
    if (at.step == "resource-committed") {
      EXPECT_TRUE(fs::exists(target->skill("demo") / "SKILL.md"));
      EXPECT_TRUE(target->vault().get(handle)->has_value());
      // Put things back for the next point.
      fs::remove_all(target->data());
      for (const auto& [path, bytes] : before) write_file(target->data() / path, bytes);
      // Both handles have to go, because a restore of the same backup derives them again and
      // refuses if they exist.
      ASSERT_TRUE(target->vault().remove(handle).ok());
      ASSERT_TRUE(target->vault().remove("resource-backup-" + rb::digest(rb::digest(read_file(file)) + ":p2")).ok());
    } else {
      EXPECT_EQ(files(), before);
      EXPECT_FALSE(target->vault().get(handle)->has_value());
    }
  }
}

TEST_F(Restore, ExternalEditMakesStartUpRefuseAndKeepTheJournal) {
  const std::string token = preview()->token;
  // The third file is settings.json, after the two stores, so prompts.json has already been
  // written when the child ends.
  restore_and_crash(*target, file, token, {"resource-file", 3});
  // This text is neither the state before the restore (no file) nor the restored store, so
  // recovery can tell that someone else wrote it.
  write_file(target->data() / "prompt-library" / "prompts.json", "{\"edited\":true}");
  // Read after the crash and before the start, so the later comparison shows that the refusal left
  // the journal untouched.
  const std::string journal = read_file(target->data() / "resource-restore.json");
  auto app = start_app();
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().message(), "资源恢复中断后发现外部修改，恢复记录已保留，未覆盖该修改。");
  EXPECT_EQ(read_file(target->data() / "resource-restore.json"), journal);
  EXPECT_EQ(read_file(target->data() / "prompt-library" / "prompts.json"), "{\"edited\":true}");
}

TEST(Recovery, JournalFormsThatStopStartUp) {
  Install home;
  // The contents in a journal are base64: "{}" becomes "e30=".
  const std::string after = kovra_core::encoding::base64_encode("{}");
  // The cases go from form to meaning: broken text, an unknown member, a change lacking members,
  // then no changes, an unsupported version, execute permission on a file other than a skill's, a
  // path that climbs out, and a malformed handle.
  struct Case {
    std::string journal;
    std::string message;
  } cases[] = {
      {"not json", "资源恢复记录损坏，请保留现场。"},
      {R"({"version":1,"committed":false,"changes":[],"handles":[],"x":1})", "资源恢复记录损坏，请保留现场。"},
      {R"({"version":1,"committed":false,"changes":[{"path":"settings.json","before":null}],"handles":[]})",
       "资源恢复记录损坏，请保留现场。"},
      {R"({"version":1,"committed":false,"changes":[],"handles":[]})", "资源恢复记录版本或数量无效。"},
      {R"({"version":2,"committed":false,"changes":[{"path":"settings.json","after":")" + after +
           R"(","executable":false}],"handles":[]})",
       "资源恢复记录版本或数量无效。"},
      {R"({"version":1,"committed":false,"changes":[{"path":"settings.json","after":")" + after +
           R"(","executable":true}],"handles":[]})",
       "执行权限只适用于新建技能文件。"},
      {R"({"version":1,"committed":false,"changes":[{"path":"../x","after":")" + after +
           R"(","executable":false}],"handles":[]})",
       "备份资源路径无效。"},
      {R"({"version":1,"committed":false,"changes":[{"path":"settings.json","after":")" + after +
           R"(","executable":false}],"handles":["resource-backup-xyz"]})",
       "资源恢复凭据标识无效。"},
  };
  for (const Case& c : cases) {
    write_file(home.data() / "resource-restore.json", c.journal);
    auto r = rb::recover(home.data(), home.vault());
    ASSERT_FALSE(r.ok()) << c.journal;
    const std::string message = r.error().message();
    // Compared by prefix, because the message for a damaged journal continues with its location
    // and advice.
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    if (c.message == "资源恢复记录损坏，请保留现场。") {
      // A damaged journal is named, with what the user can do with it.
      const std::string where = (home.data() / "resource-restore.json").string();
      EXPECT_EQ(message, c.message + "记录文件：" + where +
                             "。它记有恢复前的资源内容；可将它移到别处保存后重新启动，需要时据此手动找回。");
      EXPECT_EQ(r.error().param("path")->get<std::string>(), where);
    }
    // After a refusal the record must still be there byte for byte, as it holds the earlier
    // contents.
    EXPECT_EQ(read_file(home.data() / "resource-restore.json"), c.journal);
  }
  // A change without "before" is a new file: rolled back by removing it.
  write_file(home.data() / "skill-library" / "installed" / "x" / "SKILL.md", "{}");
  // The file on disk equals the "after" of this journal, which marks it as the restore's own work
  // and allows its removal. The emptied skill folder goes too, while the installed folder stays.
  write_file(home.data() / "resource-restore.json",
             R"({"version":1,"committed":false,"changes":[{"path":"skill-library/installed/x/SKILL.md","after":")" +
                 after + R"(","executable":false}],"handles":[]})");
  ASSERT_TRUE(rb::recover(home.data(), home.vault()).ok());
  EXPECT_FALSE(fs::exists(home.data() / "skill-library" / "installed" / "x"));
  EXPECT_TRUE(fs::exists(home.data() / "skill-library" / "installed"));
  // A committed journal is only removed.
  write_file(home.data() / "settings.json", "mine");
  // The file says "mine" and the journal "{}". In an uncommitted journal that would count as an
  // outside edit; once committed, the contents are not compared.
  write_file(home.data() / "resource-restore.json",
             R"({"version":1,"committed":true,"changes":[{"path":"settings.json","after":")" + after +
                 R"(","executable":false}],"handles":[]})");
  ASSERT_TRUE(rb::recover(home.data(), home.vault()).ok());
  EXPECT_EQ(read_file(home.data() / "settings.json"), "mine");
  EXPECT_FALSE(fs::exists(home.data() / "resource-restore.json"));
  // A link at the journal's place is kept, wherever it leads.
  fs::create_symlink(home.data() / "settings.json", home.data() / "resource-restore.json");
  // The link leads to an existing regular file, so the refusal rests on the entry being a link.
  EXPECT_EQ(rb::recover(home.data(), home.vault()).error().message(), "资源恢复记录不是普通文件，已保留现场。");
  EXPECT_TRUE(fs::is_symlink(home.data() / "resource-restore.json"));
}

// The journal is written as text straight away; it must read back as it
// was and have the form the JSON writer gives, which earlier journals have.
TEST(RestoreJournal, WrittenTextReadsBackAndMatchesTheJsonWriter) {
  tx::Journal j;
  j.committed = true;
  // A change without earlier content, the form that a newly created file has.
  j.changes.push_back({"settings.json", std::nullopt, kovra_core::encoding::base64_encode("{}"), false});
  // Mixes characters that JSON must escape (quote, backslash, newline, tab, 0x01) with ones it may
  // leave alone (0x7f and a letter outside ASCII), since the direct writer does its own escaping.
  j.changes.push_back({"skill-library/installed/\"q\\\n\t\x01\x7fæ/run.sh",
                       kovra_core::encoding::base64_encode("old"), kovra_core::encoding::base64_encode("new"), true});
  j.handles = {"resource-backup-a", "b\"c"};
  auto text = tx::write(j);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  kovra_core::json::Json changes = kovra_core::json::Json::array();
  for (const tx::Change& c : j.changes) {
    kovra_core::json::Json o = kovra_core::json::Json::object();
    o["path"] = c.path;
    // A missing earlier content is written out as null; the member is not dropped.
    o["before"] = c.before ? kovra_core::json::Json(*c.before) : kovra_core::json::Json(nullptr);
    o["after"] = c.after;
    o["executable"] = c.executable;
    changes.push_back(o);
  }
  kovra_core::json::Json whole = kovra_core::json::Json::object();
  whole["version"] = j.version;
  whole["committed"] = j.committed;
  whole["changes"] = changes;
  whole["handles"] = j.handles;
  // Compares text, so member order, spacing and the choice of escapes have to agree as well as the
  // values.
  EXPECT_EQ(*text, whole.dump());
  auto back = tx::parse(*text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->committed, true);
  ASSERT_EQ(back->changes.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back->changes[i].path, j.changes[i].path);
    EXPECT_EQ(back->changes[i].before, j.changes[i].before);
    EXPECT_EQ(back->changes[i].after, j.changes[i].after);
    EXPECT_EQ(back->changes[i].executable, j.changes[i].executable);
  }
  EXPECT_EQ(back->handles, j.handles);
  // The byte 0xff cannot occur in UTF-8. Writing must fail here, because a journal that could not
  // be read back would be useless after a crash.
  j.changes[0].path = "bad\xff";
  EXPECT_FALSE(tx::write(j).ok());
}

}  // namespace
}  // namespace kovra_test::backup
