// The tools page's connection commands through the dispatcher over a real
// application object: preview, apply and disconnect of Codex and Claude Code
// on a loopback relay line, the lock placement of the doors, and the checks
// of disconnect and restore.
#include "desktop/agent_commands.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <future>
#include <set>

#include "app/configuration/point_marks.h"
#include "app/configuration/recovery.h"
#include "core/atomic.h"
#include "core/paths.h"
#include "desktop/agent_support.h"
#include "support/commit_points.h"

namespace {

namespace fs = std::filesystem;
using kovra_desktop::commands::Reply;
using kovra_test::AgentsFixture;
using kovra_test::PageJson;
using kovra_test::read_bytes;
using kovra_test::write_bytes;

struct AgentCommandsTest : ::testing::Test, AgentsFixture {
  void SetUp() override { start_agents(); }

  // The tool's files before anything was connected.
  void seed_originals() {
    write_bytes(codex_dir() / "config.toml",
                "# my own settings\nmodel = \"o3\"\n\n[profiles.work]\nmodel = \"gpt-4.1\"\n");
    write_bytes(codex_dir() / "auth.json", "{\n  \"tokens\": null\n}\n");
    write_bytes(claude_dir() / "settings.json",
                "{\n  \"env\": {\n    \"KEEP_ME\": \"1\"\n  },\n  \"includeCoAuthoredBy\": false\n}\n");
  }

  std::map<fs::path, std::string> snapshot_files() {
    std::map<fs::path, std::string> out;
    for (const fs::path& p : {codex_dir() / "config.toml", codex_dir() / "auth.json",
                              claude_dir() / "settings.json", claude_dir() / "config.json"}) {
      out[p] = fs::exists(p) ? read_bytes(p) : std::string("<absent>");
    }
    return out;
  }
};

TEST_F(AgentCommandsTest, PreviewApplyThenDisconnectPutsEachToolsFilesBackByteForByte) {
  seed_originals();
  const auto before = snapshot_files();
  struct Case {
    const char* tool;
    fs::path file;
    const char* settings_key;
  };
  for (const Case& c : {Case{"codex", codex_dir() / "config.toml", "codex"},
                        Case{"claude", claude_dir() / "settings.json", "claude_code"}}) {
    SCOPED_TRACE(c.tool);
    const Reply preview = call("preview_agent_config", {{"req", request(c.tool)}});
    ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
    EXPECT_EQ(preview.value["targets"][0]["agent"], c.tool);
    // The page never sees the key.
    EXPECT_EQ(preview.to_wire().find(kovra_test::kCliKey), std::string::npos);
    EXPECT_EQ(read_bytes(c.file), before.at(c.file)) << "a preview writes nothing";

    const Reply applied =
        call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
    ASSERT_EQ(applied.kind, Reply::Kind::Ok) << applied.to_wire();
    EXPECT_EQ(applied.value["targets"][0]["status"], "success") << applied.to_wire();
    EXPECT_NE(read_bytes(c.file).find(main.base()), std::string::npos) << read_bytes(c.file);
    EXPECT_TRUE(app->settings.read()->agents.contains(c.settings_key));
    // The preview was used up.
    const Reply again = call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
    EXPECT_EQ(again.kind, Reply::Kind::Failed);

    const Reply gone = call("disconnect_agent", {{"agent", c.tool}, {"keepProviderId", false}});
    ASSERT_EQ(gone.kind, Reply::Kind::Ok) << gone.to_wire();
    EXPECT_TRUE(gone.value.is_null());
    EXPECT_FALSE(app->settings.read()->agents.contains(c.settings_key));
  }
  // Claude Code's config.json keeps the placeholder key marker the
  // connection added (the adapter reverts settings.json only); it holds no
  // secret.
  auto after = snapshot_files();
  const std::string marker = after.at(claude_dir() / "config.json");
  EXPECT_EQ(marker.find(kovra_test::kCliKey), std::string::npos);
  after[claude_dir() / "config.json"] = "<absent>";
  EXPECT_EQ(after, before);
}

TEST_F(AgentCommandsTest, ConnectRunsWithTheDefaultKeyAndPassesRefusalsThrough) {
  EXPECT_EQ(call("connect_agent").kind, Reply::Kind::ArgumentError);
  const Reply refused = call("connect_agent", {{"req", {{"agent", "gemini"}}}});
  ASSERT_EQ(refused.kind, Reply::Kind::Failed) << refused.to_wire();
  EXPECT_EQ(refused.value["message"], "此工具尚不支持配置");
  EXPECT_TRUE(app->settings.read()->agents.empty());

  // A Claude Code on PATH, connected on the default line with the default key.
  kovra_test::EnvGuard path("PATH", (dir_ / "fakebin").string() + ":/usr/bin:/bin");
  write_bytes(dir_ / "fakebin" / "claude", "#!/bin/sh\necho '2.0.30 (Claude Code)'\n");
  fs::permissions(dir_ / "fakebin" / "claude", fs::perms::owner_all);
  const Reply r =
      call("connect_agent", {{"req", {{"agent", "claude"}, {"model", "claude-sonnet-4-5"}}}});
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  EXPECT_NE(r.value["diff_after"].get<std::string>().find(main.base()), std::string::npos)
      << r.to_wire();
  EXPECT_EQ(r.to_wire().find(kovra_test::kCliKey), std::string::npos);
  EXPECT_NE(read_bytes(claude_dir() / "settings.json").find(main.base()), std::string::npos);
  EXPECT_TRUE(app->settings.read()->agents.contains("claude_code"));
}

TEST_F(AgentCommandsTest, ChecksBeforeTheLockAnswerWhileAnotherHolderKeepsIt) {
  auto held = app->config_lock.lock();
  struct Case {
    const char* name;
    PageJson args;
    const char* message;
  };
  PageJson multi = request("claude");
  multi["codex_multi_agent"] = {{"enabled", true}, {"max_threads", 4}};
  const Case cases[] = {
      {"preview_agent_config", {{"req", multi}}, "多智能体设置仅适用于 Codex。"},
      {"disconnect_agent", {{"agent", "gemini"}, {"keepProviderId", false}}, "此工具尚不支持配置"},
      {"restore_agent_original", {{"agent", "claude_code"}}, "此工具尚不支持配置"},
  };
  for (const Case& c : cases) {
    // Answered on another thread, so a wait for the lock would show as a
    // missing answer rather than a hung test.
    auto answer = std::async(std::launch::async, [&] { return call(c.name, c.args); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
    const Reply r = answer.get();
    ASSERT_EQ(r.kind, Reply::Kind::Failed) << c.name;
    EXPECT_EQ(r.value["code"], "CONFIG_AMBIGUOUS");
    EXPECT_EQ(r.value["message"], c.message) << c.name;
  }
}

TEST_F(AgentCommandsTest, RefusalsLeaveFilesAndSettingsAlone) {
  seed_originals();
  // A Gemini state with a secret of its own: a refused disconnect keeps both.
  ASSERT_TRUE(app->update_settings([](auto& s) {
                   s.agents["gemini"].connected = true;
                   s.connection_modes["codex"].mode = "route";
                 }).ok());
  const auto before = snapshot_files();
  const auto settings_before = read_bytes(kovra_core::paths::app_data_dir() / "settings.json");

  struct Case {
    const char* name;
    PageJson args;
    const char* message;
  };
  const Case cases[] = {
      {"apply_agent_config", {{"previewId", "no-such-preview"}}, "预览已失效，请重新预览并确认"},
      {"disconnect_agent", {{"agent", "gemini"}, {"keepProviderId", true}}, "此工具尚不支持配置"},
      {"disconnect_agent",
       {{"agent", "codex"}, {"keepProviderId", false}},
       "此客户端正在由接入模式管理，请先在接入配置中恢复原始配置，再执行此操作。"},
      {"restore_agent_original",
       {{"agent", "codex"}},
       "此客户端正在由接入模式管理，请先在接入配置中恢复原始配置，再执行此操作。"},
  };
  for (const Case& c : cases) {
    const Reply r = call(c.name, c.args);
    ASSERT_EQ(r.kind, Reply::Kind::Failed) << c.name << r.to_wire();
    EXPECT_EQ(r.value["message"], c.message) << c.name;
  }
  EXPECT_EQ(snapshot_files(), before);
  EXPECT_EQ(read_bytes(kovra_core::paths::app_data_dir() / "settings.json"), settings_before);

  // Arguments the door cannot decode never reach the body.
  EXPECT_EQ(call("disconnect_agent", {{"agent", "codex"}}).kind, Reply::Kind::ArgumentError);
  EXPECT_EQ(call("apply_agent_config", PageJson::object()).kind, Reply::Kind::ArgumentError);
}

TEST_F(AgentCommandsTest, DisconnectOfALocalProviderBindingDeletesItsSecretAndKeepsNoProvider) {
  seed_originals();
  const Reply preview = call("preview_agent_config", {{"req", request("codex")}});
  ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
  ASSERT_EQ(call("apply_agent_config", {{"previewId", preview.value["preview_id"]}}).kind,
            Reply::Kind::Ok);
  // The tool was then moved to a local provider whose key it keeps alone.
  ASSERT_TRUE(app->vault->set("local-provider-key-p1", "sk-local").ok());
  ASSERT_TRUE(app->update_settings([](auto& s) {
                   auto& b = *s.agents["codex"].applied_binding;
                   b.credential_ref.source = "local_provider";
                   b.vault_handle = "local-provider-key-p1";
                 }).ok());

  const Reply r = call("disconnect_agent", {{"agent", "codex"}, {"keepProviderId", true}});
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  EXPECT_FALSE(vault_entry("local-provider-key-p1").has_value());
  // keepProviderId does not hold for such a binding: the provider is gone too.
  EXPECT_EQ(read_bytes(codex_dir() / "config.toml"),
            "# my own settings\nmodel = \"o3\"\n\n[profiles.work]\nmodel = \"gpt-4.1\"\n");
}

TEST_F(AgentCommandsTest, RestoreOriginalPutsThePinnedCopiesBack) {
  seed_originals();
  const auto before = snapshot_files();
  const Reply preview = call("preview_agent_config", {{"req", request("codex")}});
  ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
  ASSERT_EQ(call("apply_agent_config", {{"previewId", preview.value["preview_id"]}}).kind,
            Reply::Kind::Ok);
  ASSERT_NE(snapshot_files(), before);
  // Claude Code has nothing pinned: the call only checks.
  EXPECT_EQ(call("restore_agent_original", {{"agent", "claude"}}).kind, Reply::Kind::Ok);
  EXPECT_TRUE(app->settings.read()->agents.contains("codex"));

  const Reply r = call("restore_agent_original", {{"agent", "codex"}});
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  EXPECT_EQ(snapshot_files(), before);
  EXPECT_FALSE(app->settings.read()->agents.contains("codex"));

  // Nothing from before is recorded any more: a second restore says so and
  // leaves the files as they are, instead of answering done.
  write_bytes(codex_dir() / "config.toml", "# edited since\n");
  const auto edited = snapshot_files();
  const Reply again = call("restore_agent_original", {{"agent", "codex"}});
  ASSERT_EQ(again.kind, Reply::Kind::Failed) << again.to_wire();
  EXPECT_EQ(again.value["code"], "CONFIG_RESTORE_FAILED");
  EXPECT_EQ(again.value["message"], "没有记录首次接入前的原始配置，无法恢复；文件未做任何修改。");
  EXPECT_EQ(snapshot_files(), edited);
}

// A manifest that no longer reads does not pass for "nothing recorded": the
// refusal names the damaged record and where the copy from before the first
// connection is, and changes nothing. A connection made meanwhile moves the
// damaged record aside; the refusal then names that file.
TEST_F(AgentCommandsTest, RestoreWithADamagedRecordNamesItAndTheCopies) {
  seed_originals();
  const Reply preview = call("preview_agent_config", {{"req", request("codex")}});
  ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
  ASSERT_EQ(call("apply_agent_config", {{"previewId", preview.value["preview_id"]}}).kind,
            Reply::Kind::Ok);
  const fs::path record = kovra_core::paths::manifest_path();
  write_bytes(record, "{\"files\": {");
  const auto connected = snapshot_files();
  const std::string copy = (codex_dir() / "config.toml.kovra-original").string();

  Reply r = call("restore_agent_original", {{"agent", "codex"}});
  ASSERT_EQ(r.kind, Reply::Kind::Failed) << r.to_wire();
  EXPECT_EQ(r.value["code"], "CONFIG_RESTORE_FAILED");
  std::string message = r.value["message"].get<std::string>();
  EXPECT_NE(message.find(record.string()), std::string::npos) << message;
  EXPECT_NE(message.find(copy), std::string::npos) << message;
  EXPECT_EQ(snapshot_files(), connected);

  const Reply again = call("preview_agent_config", {{"req", request("codex")}});
  ASSERT_EQ(again.kind, Reply::Kind::Ok) << again.to_wire();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(call("apply_agent_config", {{"previewId", again.value["preview_id"]}}).kind,
            Reply::Kind::Ok);
  ::testing::internal::GetCapturedStderr();
  r = call("restore_agent_original", {{"agent", "codex"}});
  ASSERT_EQ(r.kind, Reply::Kind::Failed) << r.to_wire();
  message = r.value["message"].get<std::string>();
  EXPECT_NE(message.find(record.string() + ".unreadable-"), std::string::npos) << message;
  EXPECT_NE(message.find(copy), std::string::npos) << message;
}

// Codex's files, the manifest and the settings file as the page's commands
// leave them, put back at will: a test's walk starts each run from them.
struct CodexRecords {
  std::map<fs::path, std::optional<std::string>> files;

  static std::vector<fs::path> paths(const fs::path& codex) {
    std::vector<fs::path> out = {kovra_core::paths::manifest_path(),
                                 kovra_core::paths::settings_path()};
    for (const auto& e : fs::directory_iterator(codex)) out.push_back(e.path());
    return out;
  }
  static CodexRecords take(const fs::path& codex) {
    CodexRecords out;
    for (const fs::path& p : paths(codex)) {
      out.files[p] = fs::exists(p) ? std::optional<std::string>(read_bytes(p)) : std::nullopt;
    }
    return out;
  }
  // The files as taken; the copies and marks of later runs gone; the
  // settings held in memory read again, as a start reads them.
  void put_back(const fs::path& codex, kovra_app::state::App& app) const {
    fs::remove_all(codex);
    fs::create_directories(codex);
    fs::remove_all(kovra_core::paths::backups_dir());
    fs::remove_all(kovra_core::paths::app_data_dir() / "pending-tool-writes");
    for (const auto& [p, bytes] : files) {
      if (bytes) {
        write_bytes(p, *bytes);
      } else {
        fs::remove(p);
      }
    }
    *app.settings.write() = kovra_core::settings::Settings::load().value();
  }
};

std::map<fs::path, std::string> folder_bytes(const fs::path& folder) {
  std::map<fs::path, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out[it->path()] = read_bytes(it->path());
  }
  return out;
}

// The next start of the application: interrupted tool writes are settled,
// then the settings are read.
void next_start(kovra_app::state::App& app) {
  ASSERT_TRUE(kovra_app::configuration::recover_tool_writes_at_start(*app.vault).ok());
  *app.settings.write() = kovra_core::settings::Settings::load().value();
}

// A Codex connection killed at each commit point once config.toml holds the
// relay, the record of its recovery point then lost (missing, empty or cut
// short): start-up cannot roll it back and keeps it; restore-original still
// brings the user's own files back from the copies pinned before the
// connection, says which record is damaged and where the point's copies are,
// and leaves the point exactly as it is, which no pruning removes either.
TEST_F(AgentCommandsTest, RestoreWorksFromThePinnedCopiesWhenACutShortConnectionLostItsRecord) {
  write_bytes(codex_dir() / "config.toml", "# my own settings\nmodel = \"o3\"\n");
  write_bytes(codex_dir() / "auth.json", "{\n  \"OPENAI_API_KEY\": \"sk-users-own\"\n}\n");
  const CodexRecords before = CodexRecords::take(codex_dir());
  const auto original = snapshot_files();
  struct Case {
    const char* name;
    void (*damage)(const fs::path& ledger);
    const char* problem;
  };
  const Case cases[] = {
      {"missing ledger", [](const fs::path& l) { fs::remove(l); }, "缺失"},
      {"empty ledger", [](const fs::path& l) { write_bytes(l, ""); }, "空文件"},
      {"truncated ledger",
       [](const fs::path& l) {
         const std::string text = read_bytes(l);
         write_bytes(l, text.substr(0, text.size() / 2));
       },
       "已损坏"},
  };
  int walked = 0;
  bool unrecorded = false;  // a kill point before the manifest recorded the copy
  bool finished = false;
  for (int at = 1; !finished && at < 60; ++at) {
    const std::string label = "killed before commit point " + std::to_string(at);
    before.put_back(codex_dir(), *app);
    const Reply preview = call("preview_agent_config", {{"req", request("codex")}});
    ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
    bool ok_exit = false;
    const bool killed = kovra_test::run_until_commit(
        at,
        [&] {
          ::alarm(120);
          (void)call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
        },
        &ok_exit);
    ASSERT_TRUE(killed || ok_exit) << label;
    finished = !killed;
    const fs::path point = kovra_core::paths::backups_dir() / "configuration" /
                           preview.value["preview_id"].get<std::string>() / "codex";
    const fs::path mark = point / std::string(kovra_app::configuration::kInProgressName);
    const fs::path config = codex_dir() / "config.toml";
    if (!killed || !fs::exists(mark) || read_bytes(config).find(main.base()) == std::string::npos)
      continue;
    auto recorded = kovra_agents::manifest::Manifest::load();
    ASSERT_TRUE(recorded.ok()) << label;
    const bool first_unrecorded =
        !unrecorded && !kovra_agents::codex::has_pinned_original(*recorded);
    unrecorded = unrecorded || first_unrecorded;
    const Case& c = cases[walked++ % std::size(cases)];
    SCOPED_TRACE(std::string(c.name) + ", " + label);
    const fs::path ledger = point / "ledger.json";
    c.damage(ledger);
    const auto kept = folder_bytes(point);

    next_start(*app);
    ASSERT_NE(read_bytes(config).find(main.base()), std::string::npos)
        << "start-up could not roll it back";
    if (first_unrecorded) {
      // Without the pinned copies the refusal says the same, and nothing
      // changes.
      const fs::path pinned = codex_dir() / "config.toml.kovra-original";
      fs::rename(pinned, dir_ / "aside");
      const auto crashed = snapshot_files();
      const auto refused = kovra_desktop::agents::restore_agent_original(*app, "codex");
      fs::rename(dir_ / "aside", pinned);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().code(), kovra_core::ErrorCode::ConfigRestoreFailed);
      EXPECT_NE(refused.error().message().find(ledger.string()), std::string::npos)
          << refused.error().message();
      EXPECT_NE(refused.error().message().find(point.string()), std::string::npos)
          << refused.error().message();
      ASSERT_NE(refused.error().param("points"), nullptr);
      EXPECT_EQ((*refused.error().param("points"))[0]["path"], point.string());
      EXPECT_EQ(snapshot_files(), crashed);
    }
    const auto restored = kovra_desktop::agents::restore_agent_original(*app, "codex");
    ASSERT_TRUE(restored.ok()) << restored.error().to_string();
    EXPECT_EQ(snapshot_files(), original);
    EXPECT_FALSE(app->settings.read()->agents.contains("codex"));
    EXPECT_FALSE(kovra_core::settings::Settings::load().value().agents.contains("codex"));
    ASSERT_TRUE(restored->is_object());
    const std::string message = (*restored)["message"].get<std::string>();
    EXPECT_NE(message.find(ledger.string()), std::string::npos) << message;
    EXPECT_NE(message.find(c.problem), std::string::npos) << message;
    EXPECT_NE(message.find(point.string()), std::string::npos) << message;
    EXPECT_NE(message.find("0.backup（" + config.string() + "）"), std::string::npos) << message;
    ASSERT_EQ((*restored)["points"].size(), 1u);
    EXPECT_EQ((*restored)["points"][0]["path"], point.string());

    // The point stays as it was, through later starts and pruning too.
    next_start(*app);
    kovra_app::configuration::prune_recovery_points("codex", 1, "");
    EXPECT_EQ(folder_bytes(point), kept);
  }
  EXPECT_TRUE(finished);
  EXPECT_GE(walked, static_cast<int>(std::size(cases)));
  EXPECT_TRUE(unrecorded);
}

// A disk that fills up at the n-th file created through the atomic write's
// seam, and with `stays` stays full for as long as it is in place.
class FullFromWrite : public kovra_core::atomic::FsOps {
 public:
  FullFromWrite(int at, bool stays) : at_(at), stays_(stays) {}
  int open(const char* path, int flags, mode_t mode) override {
    if (full(path, flags)) return -1;
    return FsOps::open(path, flags, mode);
  }
  int openat(int dir, const char* path, int flags, mode_t mode) override {
    if (full(path, flags)) return -1;
    return FsOps::openat(dir, path, flags, mode);
  }
  void sleep_for(std::chrono::milliseconds) override {}
  int seen() const { return seen_; }
  // The temporary file of the write that found the disk full first.
  const std::string& first_refused() const { return first_refused_; }

 private:
  bool full(const char* path, int flags) {
    if ((flags & O_CREAT) == 0) return false;
    ++seen_;
    if (seen_ < at_ || (seen_ > at_ && !stays_)) return false;
    if (seen_ == at_) first_refused_ = fs::path(path).filename().string();
    errno = ENOSPC;
    return true;
  }
  int at_;
  bool stays_;
  int seen_ = 0;
  std::string first_refused_;
};

// Restore-original with the disk full from each of its writes on (or at that
// write alone): the answer is done only when every file is back and the tool
// forgotten, a failure leaves the tool connected exactly as before, in the
// files and in the settings, or keeps its mark until the next start puts it
// so, and a restore run again then finishes the job.
TEST_F(AgentCommandsTest, ARestoreUnderAFullDiskIsDoneWholeOrNotAtAll) {
  write_bytes(codex_dir() / "config.toml", "# my own settings\nmodel = \"o3\"\n");
  write_bytes(codex_dir() / "auth.json", "{\n  \"OPENAI_API_KEY\": \"sk-users-own\"\n}\n");
  const auto original = snapshot_files();
  const Reply preview = call("preview_agent_config", {{"req", request("codex")}});
  ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
  const Reply applied = call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
  ASSERT_EQ(applied.value["targets"][0]["status"], "success") << applied.to_wire();
  const CodexRecords connected = CodexRecords::take(codex_dir());
  const auto connected_files = snapshot_files();
  const fs::path pending = kovra_core::paths::app_data_dir() / "pending-tool-writes";
  for (const bool stays : {true, false}) {
    bool finished = false;
    std::set<std::string> refused;  // the files whose writes found the disk full
    for (int at = 1; !finished && at < 40; ++at) {
      connected.put_back(codex_dir(), *app);
      FullFromWrite full(at, stays);
      kovra_core::Result<kovra_core::json::Json> r = kovra_core::json::Json(nullptr);
      {
        kovra_core::atomic::ScopedFsOps scoped(full);
        r = kovra_desktop::agents::restore_agent_original(*app, "codex");
      }
      finished = full.seen() < at;
      const std::string label = std::string(stays ? "full from write " : "full at write ") +
                                std::to_string(at) + " (" + full.first_refused() + ")";
      for (const char* name :
           {".auth.json.", ".settings.json.", ".config.toml.", ".manifest.json."}) {
        if (full.first_refused().starts_with(name)) refused.insert(name);
      }
      if (r.ok()) {
        EXPECT_EQ(snapshot_files(), original) << label;
        EXPECT_FALSE(app->settings.read()->agents.contains("codex")) << label;
      } else {
        EXPECT_TRUE(app->settings.read()->agents.contains("codex"))
            << label << ": " << r.error().to_string();
        // Space to put the files back: they are back at once.
        if (!stays) EXPECT_EQ(snapshot_files(), connected_files) << label;
      }

      next_start(*app);
      const bool still_connected = app->settings.read()->agents.contains("codex");
      EXPECT_EQ(snapshot_files(), still_connected ? connected_files : original) << label;
      EXPECT_EQ(still_connected, !r.ok()) << label;
      EXPECT_TRUE(!fs::exists(pending) || fs::is_empty(pending)) << label;
      if (r.ok()) continue;
      const auto again = kovra_desktop::agents::restore_agent_original(*app, "codex");
      ASSERT_TRUE(again.ok()) << label << ": " << again.error().to_string();
      EXPECT_EQ(snapshot_files(), original) << label;
      EXPECT_FALSE(kovra_core::settings::Settings::load().value().agents.contains("codex"))
          << label;
    }
    EXPECT_TRUE(finished) << stays;
    // The walk met the writes of both files, the manifest and the settings.
    EXPECT_EQ(refused.size(), 4u) << stays;
  }
}

}  // namespace
