// The tools page's connection commands through the dispatcher over a real
// application object: preview, apply and disconnect of Codex and Claude Code
// on a loopback relay line, the lock placement of the doors, and the checks
// of disconnect and restore.
#include "desktop/agent_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <variant>
#include <set>

#include "agents/manifest.h"
#include "app/configuration/agents/agents_view.h"
#include "app/configuration/local_providers/modes.h"
#include "app/configuration/point_marks.h"
#include "app/configuration/recovery.h"
#include "core/atomic.h"
#include "core/backup.h"
#include "core/paths.h"
#include "desktop/agent_support.h"
#include "desktop/uninstall.h"
#include "desktop/tool_step_support.h"
#include "support/commit_points.h"

namespace {

namespace fs = std::filesystem;
using kovra_desktop::commands::Reply;
using kovra_test::AgentsFixture;
using kovra_test::folder_bytes;
using kovra_test::FullFromWrite;
using kovra_test::next_start;
using kovra_test::ToolRecords;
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

// After a disconnect the record follows Codex's files, whatever auth.json
// held: no drift, auth.json under management only while it still has a way
// back to keep (edited since the connection), and no digest of what the
// connection wrote left in the manifest.
TEST_F(AgentCommandsTest, ADisconnectLeavesTheRecordAsTheFilesAre) {
  struct Case {
    const char* name;
    std::string auth;                  // auth.json before the connection
    std::optional<std::string> edit;   // written over auth.json while connected
    bool auth_managed;                 // after the disconnect
  };
  const Case cases[] = {
      {"no key of the user's", "{\n  \"tokens\": null\n}\n", std::nullopt, false},
      {"the user's own key", "{\n  \"OPENAI_API_KEY\": \"sk-users-own\"\n}\n", std::nullopt, false},
      {"the user's own key, edited since", "{\n  \"OPENAI_API_KEY\": \"sk-users-own\"\n}\n",
       std::string("{\n  \"tokens\": 1\n}\n"), true},
  };
  const fs::path auth = codex_dir() / "auth.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed_originals();
    write_bytes(auth, c.auth);
    const Reply preview = call("preview_agent_config", {{"req", request("codex")}});
    ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
    ASSERT_EQ(call("apply_agent_config", {{"previewId", preview.value["preview_id"]}}).kind, Reply::Kind::Ok);
    std::set<std::string> connection_wrote;
    const auto connected = kovra_agents::manifest::Manifest::load();
    ASSERT_TRUE(connected.ok());
    for (const auto& [id, f] : connected->files) {
      if (f.written_sha256) connection_wrote.insert(*f.written_sha256);
    }
    if (c.edit) write_bytes(auth, *c.edit);
    const Reply gone = call("disconnect_agent", {{"agent", "codex"}, {"keepProviderId", false}});
    ASSERT_EQ(gone.kind, Reply::Kind::Ok) << gone.to_wire();

    EXPECT_EQ(read_bytes(auth).find("sk-users-own") != std::string::npos,
              c.auth.find("sk-users-own") != std::string::npos);
    if (!c.edit) EXPECT_EQ(read_bytes(auth), c.auth);
    const auto m = kovra_agents::manifest::Manifest::load();
    ASSERT_TRUE(m.ok());
    for (const auto& [id, f] : m->files) {
      EXPECT_FALSE(f.written_sha256 && connection_wrote.contains(*f.written_sha256)) << id;
    }
    auto v = kovra_app::agents::inspect({}, app->settings.read()->agents, *app->vault,
                                        *app->configured_codex_provider_id(), main.base());
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    EXPECT_FALSE(v->configuration_drift.codex);
    EXPECT_EQ(std::find(v->managed.begin(), v->managed.end(), auth.string()) != v->managed.end(), c.auth_managed);
    EXPECT_TRUE(v->cut_short.empty());
  }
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
// damaged record aside, where it stays, and records that copy again as the
// way back: the restore then puts the user's file back from it.
TEST_F(AgentCommandsTest, RestoreWithADamagedRecordNamesItAndTheCopies) {
  seed_originals();
  const auto seeded = snapshot_files();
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
  int aside = 0;
  for (const auto& e : fs::directory_iterator(record.parent_path())) {
    if (e.path().filename().string().starts_with(record.filename().string() + ".unreadable-")) ++aside;
  }
  EXPECT_EQ(aside, 1);
  r = call("restore_agent_original", {{"agent", "codex"}});
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), seeded.at(codex_dir() / "config.toml"));
  EXPECT_EQ(read_bytes(codex_dir() / "auth.json"), seeded.at(codex_dir() / "auth.json"));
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
  const ToolRecords before = ToolRecords::take({codex_dir()});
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
    before.put_back(*app);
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
    {
      // The pages' advice names where the way back is.
      const auto points = kovra_app::configuration::kept_points();
      ASSERT_EQ(points.size(), 1u);
      EXPECT_NE(points[0].problem.find(c.problem), std::string::npos) << points[0].problem;
      const std::string advice = kovra_app::configuration::kept_point_json(points[0])["advice"];
      EXPECT_NE(advice.find("“诊断与维护”页选择 Codex，用“恢复原始配置”"), std::string::npos) << advice;
      EXPECT_EQ(advice.find("工具页"), std::string::npos) << advice;
    }
    if (first_unrecorded) {
      // Without the pinned copy, nor the point's copy of config.toml, the
      // refusal says the same, and nothing changes.
      const fs::path pinned = codex_dir() / "config.toml.kovra-original";
      fs::rename(pinned, dir_ / "aside");
      fs::rename(point / "0.backup", dir_ / "aside-point");
      const auto crashed = snapshot_files();
      const auto refused = kovra_desktop::agents::restore_agent_original(*app, "codex");
      fs::rename(dir_ / "aside", pinned);
      fs::rename(dir_ / "aside-point", point / "0.backup");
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
    // Told as done, with where the copies stay; nothing of it half failed.
    const std::string message = (*restored)["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("已从首次接入前的副本恢复 Codex 配置")) << message;
    EXPECT_EQ(message.find("未能"), std::string::npos) << message;
    EXPECT_NE(message.find(point.string()), std::string::npos) << message;
    ASSERT_EQ((*restored)["points"].size(), 1u);
    EXPECT_EQ((*restored)["points"][0]["path"], point.string());
    // The point is settled: no longer described as kept, its copies where
    // they were, through later starts and pruning too.
    EXPECT_TRUE(kovra_app::configuration::kept_points().empty());
    next_start(*app);
    kovra_app::configuration::prune_recovery_points("codex", 1, "");
    EXPECT_TRUE(kovra_app::configuration::kept_points().empty());
    auto now = folder_bytes(point);
    EXPECT_EQ(now.erase(point / std::string(kovra_app::configuration::kSettledName)), 1u);
    EXPECT_EQ(now, kept);
  }
  EXPECT_TRUE(finished);
  EXPECT_GE(walked, static_cast<int>(std::size(cases)));
  EXPECT_TRUE(unrecorded);
}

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
  const ToolRecords connected = ToolRecords::take({codex_dir()});
  const auto connected_files = snapshot_files();
  const fs::path pending = kovra_core::paths::app_data_dir() / "pending-tool-writes";
  for (const bool stays : {true, false}) {
    bool finished = false;
    std::set<std::string> refused;  // the files whose writes found the disk full
    for (int at = 1; !finished && at < 40; ++at) {
      connected.put_back(*app);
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
        if (!stays) {
          EXPECT_EQ(snapshot_files(), connected_files) << label;
        }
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

// Restore-original over files edited after the connection keeps them, edits
// and all, in a recovery point of the connection modes marked as the user's
// before anything is replaced, and its note says where; over the files as
// the connection or a disconnect since wrote them it keeps nothing. With the disk full at any write
// on the way, the restore is refused with the edited files and no copy left
// behind. The copies stay through a later connection and undo-everything,
// which keeps the files it replaces in the same way and lists every copy.
TEST_F(AgentCommandsTest, ARestoreOverFilesEditedSinceTheConnectionKeepsThemAndSaysWhere) {
  namespace modes = kovra_app::configuration::local_providers::modes;
  const fs::path config = codex_dir() / "config.toml";
  const fs::path auth = codex_dir() / "auth.json";
  write_bytes(config, "# my own settings\nmodel = \"o3\"\n");
  write_bytes(auth, "{\n  \"OPENAI_API_KEY\": \"sk-users-own\"\n}\n");
  const auto original = snapshot_files();
  auto connect = [&] {
    const Reply preview = call("preview_agent_config", {{"req", request("codex")}});
    ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
    const Reply applied = call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
    ASSERT_EQ(applied.value["targets"][0]["status"], "success") << applied.to_wire();
  };
  struct Case {
    const char* name;
    bool disconnected;        // disconnected before the edit
    const char* config_line;  // appended to config.toml after the connection
    const char* auth_text;    // auth.json replaced after the connection
  };
  const Case cases[] = {
      {"as the connection wrote them", false, nullptr, nullptr},
      {"config.toml edited", false, "# a line of mine after the connection\n", nullptr},
      {"as the disconnect wrote them", true, nullptr, nullptr},
      {"both edited", false, "[history]\npersistence = \"none\"\n", "{\n  \"tokens\": null\n}\n"},
      {"config.toml edited after a disconnect", true, "# a line of mine after the disconnect\n", nullptr},
  };
  std::vector<fs::path> kept_so_far;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    if (c.disconnected) ASSERT_TRUE(kovra_desktop::agents::disconnect_agent(*app, "codex", false).ok());
    if (c.config_line) write_bytes(config, read_bytes(config) + c.config_line);
    if (c.auth_text) write_bytes(auth, c.auth_text);
    const auto edited = snapshot_files();
    std::set<fs::path> edited_files;
    if (c.config_line) edited_files.insert(config);
    if (c.auth_text) edited_files.insert(auth);
    kovra_core::Result<kovra_core::json::Json> r = kovra_core::json::Json(nullptr);
    bool finished = false;
    for (int at = 1; !finished && at < 40; ++at) {
      FullFromWrite full(edited_files.empty() ? 1000 : at, false);
      {
        kovra_core::atomic::ScopedFsOps scoped(full);
        r = kovra_desktop::agents::restore_agent_original(*app, "codex");
      }
      finished = r.ok();
      const std::string label = "full at write " + std::to_string(at) + " (" + full.first_refused() + ")";
      if (!r.ok()) {
        EXPECT_EQ(snapshot_files(), edited) << label;
        EXPECT_EQ(app->settings.read()->agents.contains("codex"), !c.disconnected) << label;
        EXPECT_EQ(modes::replaced_copies("codex"), kept_so_far) << label << ": " << r.error().to_string();
        next_start(*app);
        EXPECT_EQ(snapshot_files(), edited) << label;
      }
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(snapshot_files(), original);
    const auto kept = modes::replaced_copies("codex");
    if (edited_files.empty()) {
      EXPECT_TRUE(r->is_null()) << r->dump();
      EXPECT_EQ(kept, kept_so_far);
      continue;
    }
    ASSERT_EQ(kept.size(), kept_so_far.size() + 1);
    const fs::path folder = kept.back();
    kept_so_far = kept;
    EXPECT_EQ((*r)["kept_copy"], folder.string());
    const std::string message = (*r)["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("已从首次接入前的原始副本恢复 Codex 配置。")) << message;
    EXPECT_NE(message.find("被替换的文件已另存在 " + folder.string()), std::string::npos) << message;
    // Exactly the edited files, with the bytes the user left in them.
    const auto ledger = kovra_app::configuration::OperationBackup::load_ledger(folder, {config, auth});
    ASSERT_TRUE(ledger.ok()) << ledger.error().to_string();
    std::set<fs::path> in_copy;
    for (const auto& record : ledger->files) {
      in_copy.insert(record.original);
      EXPECT_EQ(read_bytes(record.backup), edited.at(record.original)) << record.original;
      EXPECT_NE(message.find(record.backup.filename().string() + "（" + record.original.string() + "）"),
                std::string::npos)
          << message;
    }
    EXPECT_EQ(in_copy, edited_files);
  }
  ASSERT_EQ(kept_so_far.size(), 3u);
  const auto kept_bytes = [&] {
    std::map<fs::path, std::map<fs::path, std::string>> out;
    for (const fs::path& f : kept_so_far) out[f] = folder_bytes(f);
    return out;
  }();

  // A later connection, edited once more, then undo-everything.
  connect();
  write_bytes(config, read_bytes(config) + "# edited before undoing everything\n");
  const std::string last_edit = read_bytes(config);
  const Reply undone = call("uninstall_revert");
  ASSERT_EQ(undone.kind, Reply::Kind::Ok) << undone.to_wire();
  EXPECT_EQ(snapshot_files(), original);
  const auto kept = modes::replaced_copies("codex");
  ASSERT_EQ(kept.size(), 4u);
  // Each copy keeps the user's edits; the key this system wrote in them goes.
  const auto without_key = [](std::string bytes) {
    const std::string key = kovra_test::kCliKey;
    for (std::size_t at; (at = bytes.find(key)) != std::string::npos;) bytes.erase(at, key.size());
    return bytes;
  };
  for (const fs::path& f : kept_so_far) {
    for (const auto& [path, bytes] : kept_bytes.at(f)) {
      if (path.extension() == ".backup") EXPECT_EQ(read_bytes(path), without_key(bytes)) << path;
    }
  }
  EXPECT_EQ(read_bytes(kept.back() / "0.backup"), without_key(last_edit));
  for (const fs::path& f : kept) {
    const std::string line = "kept files a restore replaced: " + f.string();
    EXPECT_NE(std::find(undone.value.begin(), undone.value.end(), line), undone.value.end())
        << undone.to_wire();
  }
}

// Disconnect of each tool with the disk full from each of its writes on (or
// at that write alone): the answer is done only when the tool's files are
// back and the tool forgotten; a failure leaves the tool connected exactly
// as before, in the files and in the settings, or keeps its mark until the
// next start puts it so; a disconnect run again then finishes the job.
TEST_F(AgentCommandsTest, ADisconnectUnderAFullDiskIsDoneWholeOrNotAtAll) {
  write_bytes(codex_dir() / "config.toml", "# my own settings\nmodel = \"o3\"\n");
  write_bytes(codex_dir() / "auth.json", "{\n  \"OPENAI_API_KEY\": \"sk-users-own\"\n}\n");
  write_bytes(claude_dir() / "settings.json", "{\n  \"env\": {\n    \"KEEP_ME\": \"1\"\n  }\n}\n");
  struct Case {
    const char* tool;
    const char* settings_key;
    std::set<std::string> writes;  // the files whose writes the walk must meet
  };
  const Case cases[] = {
      {"codex", "codex", {".config.toml.", ".auth.json.", ".manifest.json.", ".settings.json."}},
      {"claude", "claude_code", {".settings.json.", ".manifest.json."}},
  };
  const fs::path pending = kovra_core::paths::app_data_dir() / "pending-tool-writes";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const Reply preview = call("preview_agent_config", {{"req", request(c.tool)}});
    ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
    const Reply applied = call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
    ASSERT_EQ(applied.value["targets"][0]["status"], "success") << applied.to_wire();
    const ToolRecords connected = ToolRecords::take({codex_dir(), claude_dir()});
    const auto connected_files = snapshot_files();
    ASSERT_TRUE(kovra_desktop::agents::disconnect_agent(*app, c.tool, false).ok());
    const auto disconnected = snapshot_files();
    ASSERT_NE(disconnected, connected_files);
    for (const bool stays : {true, false}) {
      bool finished = false;
      bool named_copies = false;
      std::set<std::string> refused;
      for (int at = 1; !finished && at < 40; ++at) {
        connected.put_back(*app);
        FullFromWrite full(at, stays);
        kovra_core::Result<void> r = kovra_core::ok();
        {
          kovra_core::atomic::ScopedFsOps scoped(full);
          r = kovra_desktop::agents::disconnect_agent(*app, c.tool, false);
        }
        finished = full.seen() < at;
        const std::string label = std::string(stays ? "full from write " : "full at write ") +
                                  std::to_string(at) + " (" + full.first_refused() + ")";
        for (const std::string& name : c.writes) {
          if (full.first_refused().starts_with(name)) refused.insert(name);
        }
        EXPECT_EQ(app->settings.read()->agents.contains(c.settings_key), !r.ok())
            << label << ": " << (r.ok() ? "" : r.error().to_string());
        if (r.ok()) {
          EXPECT_EQ(snapshot_files(), disconnected) << label;
          // Told as done, no copy in the tool's folder keeps the key.
          EXPECT_EQ(kovra_test::files_holding(c.tool == std::string("codex") ? codex_dir() : claude_dir(),
                                              kovra_test::kCliKey),
                    std::vector<std::string>{})
              << label;
        } else if (const auto* copies = r.error().param("copies")) {
          // The cleaning failed: the copies still holding the key are named.
          named_copies = true;
          EXPECT_FALSE(copies->empty()) << label;
          for (const auto& copy : *copies) {
            EXPECT_NE(r.error().message().find(copy.get<std::string>()), std::string::npos) << label;
            EXPECT_NE(read_bytes(copy.get<std::string>()).find(kovra_test::kCliKey), std::string::npos) << label;
          }
        }
        // Space to put the files back: they are back at once.
        if (!r.ok() && !stays) {
          EXPECT_EQ(snapshot_files(), connected_files) << label;
        }

        next_start(*app);
        const bool still_connected = app->settings.read()->agents.contains(c.settings_key);
        EXPECT_EQ(still_connected, !r.ok()) << label;
        EXPECT_EQ(snapshot_files(), still_connected ? connected_files : disconnected) << label;
        EXPECT_TRUE(!fs::exists(pending) || fs::is_empty(pending)) << label;
        if (r.ok()) continue;
        const auto again = kovra_desktop::agents::disconnect_agent(*app, c.tool, false);
        ASSERT_TRUE(again.ok()) << label << ": " << again.error().to_string();
        EXPECT_EQ(snapshot_files(), disconnected) << label;
        EXPECT_FALSE(kovra_core::settings::Settings::load().value().agents.contains(
            c.settings_key))
            << label;
      }
      EXPECT_TRUE(finished) << stays;
      EXPECT_EQ(refused, c.writes) << stays;
      EXPECT_TRUE(named_copies) << stays;
    }
    connected.put_back(*app);
    ASSERT_TRUE(kovra_desktop::agents::disconnect_agent(*app, c.tool, false).ok());
  }
}

// While a cut-short connection's point stays marked, only the copies that
// connection pinned stand in for the manifest's records. A copy pinned by a
// later connection whose record a restore has since used up is no way back:
// a restore then refuses and leaves the user's later edits as they are.
TEST_F(AgentCommandsTest, ARestoreUsesOnlyTheCopiesTheCutShortConnectionPinned) {
  const std::string mine = "# my own settings\nmodel = \"o3\"\n";
  write_bytes(codex_dir() / "config.toml", mine);
  write_bytes(codex_dir() / "auth.json", "{\n  \"tokens\": null\n}\n");
  const auto original = snapshot_files();
  const fs::path point = kovra_test::cut_short_codex_connection(*this, *app);
  ASSERT_FALSE(point.empty());
  next_start(*app);
  const auto restored = kovra_desktop::agents::restore_agent_original(*app, "codex");
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(snapshot_files(), original);

  // Edited, connected again (a new copy pinned and recorded), restored from
  // that record, then edited again.
  write_bytes(codex_dir() / "config.toml", mine + "# edited before the next connection\n");
  const auto edited = snapshot_files();
  const Reply preview = call("preview_agent_config", {{"req", request("codex")}});
  ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
  const Reply applied = call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
  ASSERT_EQ(applied.value["targets"][0]["status"], "success") << applied.to_wire();
  ASSERT_TRUE(kovra_desktop::agents::restore_agent_original(*app, "codex").ok());
  EXPECT_EQ(snapshot_files(), edited);
  write_bytes(codex_dir() / "config.toml", mine + "# edited since\n");
  const auto later = snapshot_files();

  // The cut-short connection's point was settled by the first restore: its
  // copies are not used again.
  const auto again = kovra_desktop::agents::restore_agent_original(*app, "codex");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), kovra_core::ErrorCode::ConfigRestoreFailed);
  EXPECT_EQ(again.error().message(), kovra_desktop::agents::kNothingToRestore);
  EXPECT_EQ(snapshot_files(), later);
}

// Of a file's two copies from before a write whose record was lost, the one
// that is whole is the way back; without a digest, only one that reads as
// its file's format.
TEST(WayBack, TakesTheCopyThatIsWholeAndRefusesWhenNeitherCanBeTrusted) {
  using kovra_desktop::agents::CopiesDisagree;
  using kovra_desktop::agents::CopyDamaged;
  using kovra_desktop::agents::CopyOfFile;
  const fs::path point_at = "/d/0.backup";
  const std::string mine = "# mine\nmodel = \"o3\"\n";
  const std::string digest = kovra_core::backup::sha256_hex(mine);
  struct Case {
    const char* name;
    std::optional<std::string> pinned, point;
    std::optional<std::string> point_sha256;  // the point's record, when there is one
    std::optional<bool> point_exists;
    const char* taken;  // "pinned", "point", "disagree", "damaged" or "none"
    bool exists;
    const char* file = "/c/config.toml";
  };
  // Cut where the rest no longer reads as the file's format.
  const std::string cut = mine.substr(0, 12);
  const std::string auth = "{\n  \"OPENAI_API_KEY\": \"sk-mine\"\n}\n";
  const Case cases[] = {
      {"both agree", mine, mine, {}, {}, "point", true},
      {"the pinned copy cut to half", mine.substr(0, 5), mine, {}, {}, "point", true},
      {"the pinned copy emptied", "", mine, {}, {}, "point", true},
      {"the point's copy cut short", mine, mine.substr(0, 3), {}, {}, "pinned", true},
      {"a byte changed, same length", "# mine\nmodel = \"o4\"\n", mine, {}, {}, "disagree", false},
      {"only the pinned copy", mine, {}, {}, {}, "pinned", true},
      {"only the point's copy", {}, mine, {}, {}, "point", true},
      {"the point's copy matches its record", "something else", mine, digest, true, "point", true},
      {"the point's copy damaged, the pinned one matches its record", mine, mine.substr(0, 4), digest, true,
       "pinned", true},
      {"neither matches the record", "x", "y", digest, true, "disagree", false},
      {"the point's copy alone, not matching its record", {}, "y", digest, true, "disagree", false},
      {"an existing empty file, as the record says", "", "", kovra_core::backup::sha256_hex(""), true, "point",
       true},
      {"both empty, nothing recorded: there was no file", "", "", {}, {}, "point", false},
      {"no copy at all", {}, {}, {}, {}, "none", false},
      // With no digest to vouch for it, a copy that does not read as its
      // file's format is never the way back.
      {"both cut alike where TOML no longer reads", cut, cut, {}, {}, "damaged", false},
      {"both cut, the point's shorter", cut, mine.substr(0, 9), {}, {}, "damaged", false},
      {"only the pinned copy, cut", cut, {}, {}, {}, "damaged", false},
      {"only the point's copy of auth.json, cut", {}, auth.substr(0, 10), {}, {}, "damaged", false,
       "/c/auth.json"},
      {"both copies of auth.json whole", auth, auth, {}, {}, "point", true, "/c/auth.json"},
      {"a cut copy its record vouches for", {}, cut, kovra_core::backup::sha256_hex(cut), true, "point", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.file;
    const fs::path pinned_at = file.string() + ".kovra-original";
    std::optional<CopyOfFile> pinned, point;
    if (c.pinned) pinned = CopyOfFile{pinned_at, *c.pinned, std::nullopt, std::nullopt};
    if (c.point) point = CopyOfFile{point_at, *c.point, c.point_sha256, c.point_exists};
    const auto chosen = kovra_desktop::agents::choose_way_back(file, pinned, point);
    const std::string taken(c.taken);
    if (taken == "none") {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(chosen));
    } else if (taken == "damaged") {
      ASSERT_TRUE(std::holds_alternative<CopyDamaged>(chosen));
      const auto& d = std::get<CopyDamaged>(chosen);
      EXPECT_EQ(d.file, file);
      std::vector<fs::path> copies;
      if (c.pinned) copies.push_back(pinned_at);
      if (c.point) copies.push_back(point_at);
      EXPECT_EQ(d.copies, copies);
    } else if (taken == "disagree") {
      ASSERT_TRUE(std::holds_alternative<CopiesDisagree>(chosen));
      const auto& d = std::get<CopiesDisagree>(chosen);
      EXPECT_EQ(d.file, file);
      EXPECT_EQ(d.pinned, c.pinned ? std::optional<fs::path>(pinned_at) : std::nullopt);
      EXPECT_EQ(d.point, point_at);
    } else {
      ASSERT_TRUE(std::holds_alternative<kovra_core::backup::BackupRecord>(chosen));
      const auto& r = std::get<kovra_core::backup::BackupRecord>(chosen);
      const CopyOfFile& from = taken == "pinned" ? *pinned : *point;
      EXPECT_EQ(r.original, file);
      EXPECT_EQ(r.backup, from.copy);
      EXPECT_EQ(r.sha256, kovra_core::backup::sha256_hex(from.bytes));
      EXPECT_EQ(r.original_exists, c.exists);
    }
  }
}

// A Codex connection cut short and its record lost, then the pinned copy of
// config.toml damaged with its time kept, as a storage fault leaves it:
// restore-original takes the point's copy where the pinned one is only its
// beginning, and refuses, naming both, where they differ otherwise; a copy
// that is not whole is never written back, nor one cut short that no whole
// copy stands beside (no longer TOML, and nothing to vouch for it).
TEST_F(AgentCommandsTest, ARestoreFromALostRecordTakesTheCopyThatIsWhole) {
  write_bytes(codex_dir() / "config.toml", "# my own settings\nmodel = \"o3\"\n\n[history]\npersistence = \"none\"\n");
  write_bytes(codex_dir() / "auth.json", "{\n  \"tokens\": null\n}\n");
  const auto original = snapshot_files();
  const fs::path point = kovra_test::cut_short_codex_connection(*this, *app);
  ASSERT_FALSE(point.empty());
  next_start(*app);
  const kovra_test::FrozenFiles crashed =
      kovra_test::FrozenFiles::take({codex_dir(), kovra_core::paths::backups_dir()});
  const fs::path pinned = codex_dir() / "config.toml.kovra-original";
  const std::size_t size = read_bytes(pinned).size();
  struct Case {
    const char* name;
    std::size_t keep;    // of the pinned copy's bytes
    bool changed;        // one byte of it changed as well
    bool restored;
    const char* point_copy = "whole";  // or "gone", or "cut" as the pinned one
  };
  const Case cases[] = {
      {"cut to half", size / 2, false, true},
      {"emptied", 0, false, true},
      {"one byte changed", size, true, false},
      // No copy left whole, and nothing to vouch for one: the cut bytes are
      // never written back as the user's file.
      {"cut inside a table header, the point's copy gone", size / 2 + 5, false, false, "gone"},
      {"both cut inside a table header", size / 2 + 5, false, false, "cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    crashed.put_back(*app);
    kovra_test::cut_keeping_time(pinned, c.keep);
    if (std::string(c.point_copy) == "gone") fs::remove(point / "0.backup");
    if (std::string(c.point_copy) == "cut") kovra_test::cut_keeping_time(point / "0.backup", c.keep);
    if (c.changed) {
      std::string bytes = read_bytes(pinned);
      bytes[bytes.size() / 2] ^= 0x01;
      const auto time = fs::last_write_time(pinned);
      write_bytes(pinned, bytes);
      fs::last_write_time(pinned, time);
    }
    const auto before = snapshot_files();
    const auto r = kovra_desktop::agents::restore_agent_original(*app, "codex");
    if (c.restored) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(snapshot_files(), original);
      const std::string message = (*r)["message"].get<std::string>();
      EXPECT_NE(message.find("config.toml 取自 " + (point / "0.backup").string()), std::string::npos) << message;
      EXPECT_FALSE(app->settings.read()->agents.contains("codex"));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::ConfigRestoreFailed);
      for (const fs::path& copy : {pinned, point / "0.backup"}) {
        if (!fs::exists(copy)) continue;
        EXPECT_NE(r.error().message().find(copy.string()), std::string::npos) << r.error().message();
      }
      EXPECT_EQ(snapshot_files(), before);
      EXPECT_EQ(kovra_app::configuration::kept_points().size(), 1u);
    }
  }
}

// A Codex connection cut short and its record lost, then auth.json changed
// by Codex or the user: restore-original (and undo-everything) puts
// config.toml back from the point's copy and leaves auth.json as it is now
// where the cut-short write did not change it: its log does not name it, or
// with the log lost too, nothing shows it (a global key the point's copy
// holds and the file no longer does). A login since over the user's own key
// holds no key either, and stays all the same when the log says so.
TEST_F(AgentCommandsTest, ARestoreFromALostRecordLeavesAnAuthFileTheWriteNeverChanged) {
  const std::string mine = "# my own settings\nmodel = \"o3\"\n";
  const std::string refreshed = "{\n  \"tokens\": {\n    \"access_token\": \"new\"\n  }\n}\n";
  struct Case {
    const char* name;
    std::optional<std::string> auth_before;  // none: there was no auth.json
    bool log_lost;
    std::optional<std::string> auth_since;  // written after the start
    bool everything = false;                // undo-everything instead of restore-original
  };
  const std::string own_key = "{\n  \"OPENAI_API_KEY\": \"sk-users-own\"\n}\n";
  const Case cases[] = {
      {"tokens refreshed since", "{\n  \"tokens\": null\n}\n", false, refreshed},
      {"a login since created auth.json", std::nullopt, false, refreshed},
      {"the log lost too, tokens refreshed since", "{\n  \"tokens\": null\n}\n", true, refreshed},
      {"the log lost too, the user's key", own_key, true, std::nullopt},
      // The log says the write never reached auth.json: a login since over
      // the user's own key is the user's, even though it holds no key.
      {"a login since over the user's key", own_key, false, refreshed},
      {"a login since over the user's key, undo-everything", own_key, false, refreshed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path auth = codex_dir() / "auth.json";
    fs::remove(codex_dir() / "config.toml.kovra-original");
    fs::remove(codex_dir() / "auth.json.kovra-original");
    fs::remove(kovra_core::paths::manifest_path());
    fs::remove_all(kovra_core::paths::backups_dir());
    write_bytes(codex_dir() / "config.toml", mine);
    if (c.auth_before) write_bytes(auth, *c.auth_before);
    else fs::remove(auth);
    const fs::path point = kovra_test::cut_short_codex_connection(*this, *app);
    ASSERT_FALSE(point.empty());
    if (c.log_lost) fs::remove(point / std::string(kovra_app::configuration::kWrittenName));
    next_start(*app);
    if (!c.log_lost) {
      ASSERT_EQ(kovra_app::configuration::logged_change(point, auth), std::optional<bool>(false));
    }
    if (c.auth_since) write_bytes(auth, *c.auth_since);
    const std::optional<std::string> expected = c.auth_since ? c.auth_since : c.auth_before;
    if (c.everything) {
      const auto r = kovra_desktop::agents::uninstall_revert(*app);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_NE(std::find(r->begin(), r->end(), "codex config/auth restored to pre-connect originals"), r->end());
    } else {
      const auto r = kovra_desktop::agents::restore_agent_original(*app, "codex");
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
    EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), mine);
    ASSERT_EQ(fs::exists(auth), expected.has_value());
    if (expected) EXPECT_EQ(read_bytes(auth), *expected);
    EXPECT_TRUE(kovra_app::configuration::kept_points().empty());
  }
}

// A connection cut short whose point start-up could not roll back on a full
// disk, its record whole, then settled by restore-original: later starts
// leave it alone, and the file the user edited since stays as it is, with no
// note of files kept over an interrupted write.
TEST_F(AgentCommandsTest, AStartLeavesAPointARestoreSettled) {
  const std::string mine = "# my own settings\nmodel = \"o3\"\n";
  write_bytes(codex_dir() / "config.toml", mine);
  write_bytes(codex_dir() / "auth.json", "{\n  \"tokens\": null\n}\n");
  const fs::path point = kovra_test::cut_short_codex_connection(*this, *app, /*lose_record=*/false);
  ASSERT_FALSE(point.empty());
  {
    FullFromWrite full(1, true);
    kovra_core::atomic::ScopedFsOps scoped(full);
    (void)kovra_app::configuration::recover_tool_writes_at_start(*app->vault);
  }
  *app->settings.write() = kovra_core::settings::Settings::load().value();
  ASSERT_EQ(kovra_app::configuration::kept_points().size(), 1u);
  ASSERT_NE(read_bytes(codex_dir() / "config.toml").find(main.base()), std::string::npos);
  const auto r = kovra_desktop::agents::restore_agent_original(*app, "codex");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), mine);
  ASSERT_TRUE(kovra_app::configuration::kept_points().empty());
  const std::string edited = mine + "# edited since\n";
  write_bytes(codex_dir() / "config.toml", edited);
  next_start(*app);
  next_start(*app);
  EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), edited);
  EXPECT_TRUE(kovra_app::configuration::kept_after_interrupted_writes().empty());
  EXPECT_FALSE(fs::exists(point / std::string(kovra_app::configuration::kKeptName)));
  EXPECT_TRUE(fs::exists(point / std::string(kovra_app::configuration::kInProgressName)));
  EXPECT_TRUE(kovra_app::configuration::kept_points().empty());
}

// A lost record's copies of config.toml that hold the connection itself
// (an earlier connection's output, copied before the cut-short write) are
// no way back to the user's own: restore-original and undo-everything
// refuse Codex instead of writing the relay and the key back and calling
// it restored.
TEST_F(AgentCommandsTest, ALostRecordsCopyThatCarriesTheConnectionIsNoWayBack) {
  write_bytes(codex_dir() / "config.toml", "# my own settings\nmodel = \"o3\"\n");
  write_bytes(codex_dir() / "auth.json", "{\n  \"tokens\": null\n}\n");
  const fs::path point = kovra_test::cut_short_codex_connection(*this, *app);
  ASSERT_FALSE(point.empty());
  next_start(*app);
  const std::string connected = read_bytes(codex_dir() / "config.toml");
  ASSERT_NE(connected.find("experimental_bearer_token"), std::string::npos);
  for (const fs::path& copy : {codex_dir() / "config.toml.kovra-original", point / "0.backup"}) {
    const auto time = fs::last_write_time(copy);
    write_bytes(copy, connected);
    fs::last_write_time(copy, time);
  }
  const auto before = snapshot_files();
  const kovra_test::FrozenFiles crashed =
      kovra_test::FrozenFiles::take({codex_dir(), kovra_core::paths::backups_dir()});
  const auto r = kovra_desktop::agents::restore_agent_original(*app, "codex");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::ConfigRestoreFailed);
  EXPECT_EQ(snapshot_files(), before);
  EXPECT_EQ(kovra_app::configuration::kept_points().size(), 1u);
  // The refusal says where the connection is taken out, and that way works:
  // a disconnect, once a connection has recorded what it writes.
  EXPECT_NE(r.error().message().find("仍带有中转连接"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("“断开接入”"), std::string::npos) << r.error().message();
  EXPECT_FALSE(kovra_desktop::agents::disconnect_agent(*app, "codex", true).ok());
  const Reply preview = call("preview_agent_config", {{"req", request("codex")}});
  ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
  const Reply applied = call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
  ASSERT_EQ(applied.value["targets"][0]["status"], "success") << applied.to_wire();
  const auto out = kovra_desktop::agents::disconnect_agent(*app, "codex", true);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(read_bytes(codex_dir() / "config.toml").find("experimental_bearer_token"), std::string::npos);
  EXPECT_TRUE(kovra_app::configuration::kept_points().empty());
  crashed.put_back(*app);
  const Reply all = call("uninstall_revert");
  ASSERT_EQ(all.kind, Reply::Kind::Ok) << all.to_wire();
  for (const auto& line : all.value) {
    EXPECT_NE(line.get<std::string>(), "codex config/auth restored to pre-connect originals") << all.to_wire();
  }
  EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), connected);
}

// A copy from before the first connection that the manifest records, whole
// by its digest, but holding the connection itself: restore-original and
// undo-everything refuse Codex instead of writing the relay and its key back
// and calling it restored, and the refusal says where the connection is
// taken out. A disconnect whose recorded values hold the relay's key is
// undone instead of told as done.
TEST_F(AgentCommandsTest, ARecordedCopyOrValueThatCarriesTheConnectionIsNoWayOut) {
  const fs::path config = codex_dir() / "config.toml";
  write_bytes(config, "# my own settings\nmodel = \"o3\"\n");
  write_bytes(codex_dir() / "auth.json", "{\n  \"tokens\": null\n}\n");
  const Reply preview = call("preview_agent_config", {{"req", request("codex")}});
  ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
  const Reply applied = call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
  ASSERT_EQ(applied.value["targets"][0]["status"], "success") << applied.to_wire();
  const std::string connected = read_bytes(config);
  ASSERT_NE(connected.find("experimental_bearer_token"), std::string::npos);
  const std::string provider = app->configured_codex_provider_id().value();
  const kovra_test::ToolRecords records = kovra_test::ToolRecords::take({codex_dir()}, {dir_ / "vault.json"});
  const auto edit_record = [&](const std::function<void(kovra_agents::manifest::ManagedFile&)>& edit) {
    auto m = kovra_agents::manifest::Manifest::load();
    ASSERT_TRUE(m.ok());
    edit(m->files.at(std::string(kovra_agents::manifest::kCodexConfig)));
    ASSERT_TRUE(m->save().ok());
  };
  struct Case {
    const char* name;
    bool disconnect;  // else restore-original, then undo-everything
  };
  for (const Case& c : {Case{"the pinned copy holds the connection", false},
                        Case{"the prior provider table holds a key", true}}) {
    SCOPED_TRACE(c.name);
    records.put_back(*app);
    if (c.disconnect) {
      edit_record([&](kovra_agents::manifest::ManagedFile& f) {
        // A key this application put into the file, not one of the user's.
        f.prior_values["model_providers." + provider] =
            std::string("name = \"old\"\nbase_url = \"https://old.example/v1\"\nexperimental_bearer_token = \"") +
            kovra_test::kCliKey + "\"\n";
      });
    } else {
      edit_record([&](kovra_agents::manifest::ManagedFile& f) {
        write_bytes(f.pinned_original->backup, connected);
        f.pinned_original->sha256 = kovra_core::backup::sha256_hex(connected);
      });
    }
    const auto before = snapshot_files();
    const auto manifest_before = read_bytes(kovra_core::paths::manifest_path());
    if (c.disconnect) {
      const auto r = kovra_desktop::agents::disconnect_agent(*app, "codex", false);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::ConfigAmbiguous);
      EXPECT_NE(r.error().message().find("仍会带有中转连接"), std::string::npos) << r.error().message();
    } else {
      const auto r = kovra_desktop::agents::restore_agent_original(*app, "codex");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::ConfigRestoreFailed);
      EXPECT_NE(r.error().message().find("“断开接入”"), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(snapshot_files(), before);
    EXPECT_EQ(read_bytes(kovra_core::paths::manifest_path()), manifest_before);
    EXPECT_TRUE(app->settings.read()->agents.contains("codex"));
    if (c.disconnect) continue;
    const Reply all = call("uninstall_revert");
    ASSERT_EQ(all.kind, Reply::Kind::Ok) << all.to_wire();
    EXPECT_EQ(all.value[0], "codex config/auth not restored: no copy from before the first connection")
        << all.to_wire();
    EXPECT_EQ(read_bytes(config), connected);
  }
}

// A disk that refuses the note that settles a kept point, and nothing else.
class NoSettling : public kovra_core::atomic::FsOps {
 public:
  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_CREAT) != 0 && fs::path(path).filename().string().find("settled") != std::string::npos) {
      errno = ENOSPC;
      return -1;
    }
    return FsOps::open(path, flags, mode);
  }
};

// The files put back from a lost record's point while the note that settles
// it cannot be written: the answer says the point is not marked as settled
// instead of calling it done, the point is still described as kept, and the
// same restore run again changes nothing of the files and settles it.
TEST_F(AgentCommandsTest, APointThatCannotBeSettledIsNotToldAsDone) {
  const std::string mine = "# my own settings\nmodel = \"o3\"\n";
  write_bytes(codex_dir() / "config.toml", mine);
  write_bytes(codex_dir() / "auth.json", "{\n  \"tokens\": null\n}\n");
  const auto original = snapshot_files();
  const fs::path point = kovra_test::cut_short_codex_connection(*this, *app);
  ASSERT_FALSE(point.empty());
  next_start(*app);
  const kovra_test::FrozenFiles crashed =
      kovra_test::FrozenFiles::take({codex_dir(), kovra_core::paths::backups_dir()});
  struct Case {
    const char* name;
    bool everything;  // undo-everything instead of restore-original
  };
  for (const Case& c : {Case{"restore-original", false}, Case{"undo-everything", true}}) {
    SCOPED_TRACE(c.name);
    crashed.put_back(*app);
    NoSettling refusing;
    std::string told;
    {
      kovra_core::atomic::ScopedFsOps scoped(refusing);
      if (c.everything) {
        const Reply r = call("uninstall_revert");
        ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
        for (const auto& line : r.value) told += line.get<std::string>() + "\n";
      } else {
        const auto r = kovra_desktop::agents::restore_agent_original(*app, "codex");
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        told = (*r)["message"].get<std::string>();
      }
    }
    EXPECT_EQ(snapshot_files(), original);
    if (c.everything) {
      EXPECT_NE(told.find("codex connection cut short put back, its notice not cleared; copies kept in: " +
                          point.string()),
                std::string::npos)
          << told;
      EXPECT_EQ(told.find("put back from the copies kept in"), std::string::npos) << told;
    } else {
      EXPECT_NE(told.find("上次中断的接入未能标记为已处理"), std::string::npos) << told;
      EXPECT_EQ(told.find("已一并处理"), std::string::npos) << told;
    }
    EXPECT_EQ(kovra_app::configuration::kept_points().size(), 1u);
    if (c.everything) continue;
    const auto again = kovra_desktop::agents::restore_agent_original(*app, "codex");
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(snapshot_files(), original);
    EXPECT_NE((*again)["message"].get<std::string>().find("已一并处理"), std::string::npos);
    EXPECT_TRUE(kovra_app::configuration::kept_points().empty());
  }
}


// A Codex connection cut short and its record lost, a start; then
// restore-original (or undo-everything) killed at each of its commit points,
// or the disk full from each of its writes on, so that it stops once it has
// put config.toml back; the user edits config.toml, a start, and the same
// command again. Whatever the walk meets, the command never answers that
// Codex is restored while config.toml carries the relay and its key, and a
// cut-short point is never settled over them: it stays told.
TEST_F(AgentCommandsTest, ARestoreCutShortAndRunAgainNeverAnswersRestoredOverTheRelay) {
  const fs::path config = codex_dir() / "config.toml";
  write_bytes(config, "# my own settings\nmodel = \"o3\"\n");
  write_bytes(codex_dir() / "auth.json", "{\n  \"tokens\": null\n}\n");
  const fs::path point = kovra_test::cut_short_codex_connection(*this, *app);
  ASSERT_FALSE(point.empty());
  next_start(*app);
  ASSERT_NE(read_bytes(config).find("experimental_bearer_token"), std::string::npos);
  const std::string provider = app->configured_codex_provider_id().value();
  const fs::path pending = kovra_core::paths::app_data_dir() / "pending-tool-writes";
  fs::create_directories(pending);
  const kovra_test::FrozenFiles crashed = kovra_test::FrozenFiles::take(
      {codex_dir(), kovra_core::paths::backups_dir(), pending}, {dir_ / "vault.json"});
  const auto carries = [&] {
    return fs::exists(config) && read_bytes(config).find("experimental_bearer_token") != std::string::npos;
  };
  struct Command {
    const char* name;
    bool everything;  // undo-everything instead of restore-original
  };
  // Whether the command answered that Codex is restored.
  const auto run = [&](const Command& c) {
    if (c.everything) {
      const auto r = kovra_desktop::agents::uninstall_revert(*app);
      if (!r.ok()) return false;
      return std::find(r->begin(), r->end(), "codex config/auth restored to pre-connect originals") != r->end();
    }
    return kovra_desktop::agents::restore_agent_original(*app, "codex").ok();
  };
  // What the user sees once the command has answered.
  const auto check = [&](bool restored, const std::string& label) {
    if (restored) {
      EXPECT_FALSE(carries()) << label << ":\n" << read_bytes(config);
    }
    if (carries()) {
      EXPECT_FALSE(kovra_app::configuration::kept_points().empty()) << label << ": the cut-short point is no longer told";
    }
  };
  for (const Command& c : {Command{"restore-original", false}, Command{"undo-everything", true}}) {
    int cut_after_config = 0;  // rounds that stopped with config.toml back and the step marked
    for (const char* how : {"killed", "full from write"}) {
      bool finished = false;
      for (int at = 1; !finished && at < 60; ++at) {
        const std::string label = std::string(c.name) + ", " + how + " " + std::to_string(at);
        SCOPED_TRACE(label);
        crashed.put_back(*app);
        if (std::string(how) == "killed") {
          finished = !kovra_test::run_until_commit(at, [&] {
            ::alarm(120);
            (void)run(c);
          });
        } else {
          FullFromWrite full(at, /*stays=*/true);
          bool restored = false;
          {
            kovra_core::atomic::ScopedFsOps scoped(full);
            restored = run(c);
          }
          finished = full.seen() < at;
          check(restored, label + ", the disk full");
        }
        if (finished) break;
        if (!carries() && fs::exists(pending) && !fs::is_empty(pending)) ++cut_after_config;
        // The user edits config.toml, then starts the app again.
        if (fs::exists(config)) write_bytes(config, read_bytes(config) + "# edited after the cut\n");
        next_start(*app);
        // Start-up records no copy with the connection as Codex's original.
        const auto m = kovra_agents::manifest::Manifest::load();
        ASSERT_TRUE(m.ok());
        for (const auto& [id, file] : m->files) {
          if (file.pinned_original && file.pinned_original->original == config) {
            EXPECT_FALSE(kovra_agents::codex::copy_carries_connection(*file.pinned_original, provider)) << id;
          }
        }
        check(run(c), label + ", run again");
      }
      EXPECT_TRUE(finished) << c.name << ", " << how;
    }
    EXPECT_GT(cut_after_config, 0) << c.name;
  }
}

}  // namespace
