// The relay-line commands through the dispatcher over a real application
// object: the line-switch preview and switch of connected Codex, Claude Code
// and Gemini CLI between two loopback lines, what a switch records and when
// it records nothing, and the measurements and simple probe of the site's
// lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>

#include "agents/additional_clients/undo.h"
#include "app/additional_clients/configure.h"
#include "app/additional_clients/page.h"
#include "app/configuration/app_engine.h"
#include "app/configuration/local_providers/binding_store.h"
#include "app/configuration/plan.h"
#include "app/configuration/point_marks.h"
#include "app/configuration/recovery.h"
#include "core/paths.h"
#include "desktop/additional_client_commands.h"
#include "desktop/agent_support.h"
#include "lines/lines.h"
#include "support/commit_points.h"
#include "support/fs_faults.h"

namespace {

namespace fs = std::filesystem;
namespace ac = kovra_app::additional_clients;
namespace lp = kovra_app::configuration::local_providers;
using kovra_desktop::commands::Reply;
using kovra_test::PageJson;
using kovra_test::read_bytes;

class CountingProbes final : public kovra_app::state::LineProbeControl {
 public:
  void cancel_active() override { ++cancels; }
  std::atomic<int> cancels{0};
};

// A disk that fills up under a line switch: the `at`-th opening of the
// switch's own log (its creation, then one before each change it records)
// fails with ENOSPC and, when the disk stays full, so does the creation of
// every file after it, until the next start.
class FullAtSwitchLog final : public kovra_core::atomic::FsOps {
 public:
  FullAtSwitchLog(int at, bool stays_full) : at_(at), stays_full_(stays_full) {}

  int open(const char* path, int flags, mode_t mode) override {
    const std::string_view p(path);
    if (p.find("/pending-line-switch/") != std::string_view::npos && p.ends_with("/written.log") &&
        ++seen_ == at_) {
      full_ = true;
      errno = ENOSPC;
      return -1;
    }
    if (refuses(flags)) return -1;
    return FsOps::open(path, flags, mode);
  }
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    if (refuses(flags)) return -1;
    return FsOps::openat(dir, name, flags, mode);
  }
  void sleep_for(std::chrono::milliseconds) override {}

  bool reached() const { return full_; }

 private:
  bool refuses(int flags) {
    if (!(full_ && stays_full_ && (flags & O_CREAT) != 0)) return false;
    errno = ENOSPC;
    return true;
  }
  int at_;
  bool stays_full_;
  int seen_ = 0;
  bool full_ = false;
};

struct LineSwitchTest : ::testing::Test, kovra_test::AgentsFixture {
  void SetUp() override {
    probes = counting;
    start_agents();
  }
  void TearDown() override {
    ac::install_services({});
    ac::cache().lock()->reset();
  }

  // Gemini CLI connected on the main line through the additional clients'
  // page; both lines answer its own protocol.
  void connect_gemini() {
    for (kovra_test::RelayLine* line : {&main, &backup}) line->answer_gemini();
    install_additional_clients();
    const Reply r = configure_client("gemini", "gemini-2.5-pro");
    ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  }

  // Whether Gemini CLI's record of its original describes its files as they
  // are, so that putting the original back is not refused as a change made
  // by someone else.
  bool gemini_record_follows_the_files() const {
    auto text = app->vault->get("additional-original-gemini");
    if (!text.ok() || !*text) return false;
    auto record = kovra_agents::additional_clients::ConfigUndo::from_json((*text)->view());
    if (!record.ok() || record->files.empty()) return false;
    for (const auto& f : record->files) {
      if (!fs::exists(f.path) || read_bytes(f.path) != f.written) return false;
    }
    return true;
  }

  void connect(const std::string& tool) {
    const Reply preview = call("preview_agent_config", {{"req", request(tool)}});
    ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
    const Reply applied = call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
    ASSERT_EQ(applied.kind, Reply::Kind::Ok) << applied.to_wire();
    ASSERT_EQ(applied.value["targets"][0]["status"], "success") << applied.to_wire();
  }

  // Codex connected to a local provider: no tool is in the switch's scope.
  void codex_on_a_local_provider() {
    ASSERT_TRUE(app->update_settings([](auto& s) {
                     auto& st = s.agents["codex"];
                     st.connected = true;
                     st.applied_binding.emplace();
                     st.applied_binding->credential_ref.source = "local_provider";
                   }).ok());
  }

  PageJson preview(const std::string& line) {
    const Reply r = call("preview_line_switch", {{"lineId", line}});
    EXPECT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
    return r.value;
  }

  // The switch of every tool to the backup line, in a child killed before its
  // `at`-th commit point; true when it was killed, `ok_exit` when it ended well.
  bool switch_killed_at(int at, bool& ok_exit) {
    const PageJson p = preview("backup");
    return kovra_test::run_until_commit(at, [&] {
      ::alarm(120);
      const Reply r = call("switch_line", {{"lineId", "backup"}, {"expectedScope", p["scope_fingerprint"]}});
      if (r.kind != Reply::Kind::Ok) ::_exit(3);
      for (const auto& target : r.value["targets"]) {
        if (target["status"] != "success") ::_exit(4);
      }
    }, &ok_exit);
  }

  // What a switch may record: the settings file, lines.json and the events.
  struct Recorded {
    std::string settings;
    std::string lines;
    bool operator==(const Recorded&) const = default;
  };
  Recorded recorded() const {
    const fs::path data = kovra_core::paths::app_data_dir();
    return {read_bytes(data / "settings.json"),
            fs::exists(data / "lines.json") ? read_bytes(data / "lines.json") : "<absent>"};
  }

  std::vector<PageJson> switched_events(kovra_app::EventReceiver& events) {
    std::vector<PageJson> out;
    for (;;) {
      auto got = events.try_recv();
      if (got.status != kovra_core::runtime::RecvStatus::Value) break;
      PageJson e = kovra_app::event_json(*got.value);
      if (e["kind"] == "line_switched") out.push_back(std::move(e));
    }
    return out;
  }

  // "main" or "backup": the line whose base URL `text` names ("none" when
  // neither, "both" when both).
  std::string line_in(const std::string& text) const {
    auto names = [&](const std::string& base) {
      for (std::size_t at = text.find(base); at != std::string::npos; at = text.find(base, at + 1)) {
        const std::size_t end = at + base.size();
        if (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end]))) return true;
      }
      return false;
    };
    const bool on_main = names(main.base());
    const bool on_backup = names(backup.base());
    if (on_main && on_backup) return "both";
    return on_main ? "main" : on_backup ? "backup" : "none";
  }
  std::string line_of(const kovra_core::settings::Settings& s, const std::string& key) const {
    auto it = s.agents.find(key);
    if (it == s.agents.end() || !it->second.applied_binding) return "none";
    const std::string& url = it->second.applied_binding->relay_base_url;
    return url == main.base() ? "main" : url == backup.base() ? "backup" : "other: " + url;
  }

  std::shared_ptr<CountingProbes> counting = std::make_shared<CountingProbes>();
  kovra_test::EnvGuard gemini_home{"GEMINI_CLI_HOME", (dir_ / "gemini-home").string()};
};

TEST_F(LineSwitchTest, MovesEveryConnectedToolAndRecordsTheLine) {
  connect("codex");
  connect("claude");
  const PageJson p = preview("backup");
  EXPECT_EQ(p["line_id"], "backup");
  EXPECT_EQ(p["relay_base_url"], backup.base());
  ASSERT_EQ(p["targets"].size(), 2u);
  // In settings-key order, "claude_code" shown as "claude".
  EXPECT_EQ(p["targets"][0]["agent"], "claude");
  EXPECT_EQ(p["targets"][1]["agent"], "codex");
  EXPECT_EQ(p["targets"][1]["relay_base_url"], main.base());
  // Nothing changed: the same scope again.
  EXPECT_EQ(preview("backup")["scope_fingerprint"], p["scope_fingerprint"]);

  auto events = app->subscribe();
  const Reply r = call("switch_line", {{"lineId", "backup"}, {"expectedScope", p["scope_fingerprint"]}});
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  ASSERT_EQ(r.value["targets"].size(), 2u);
  for (const auto& t : r.value["targets"]) EXPECT_EQ(t["status"], "success") << t.dump();
  EXPECT_EQ(r.value["default_updated"], false);
  EXPECT_NE(read_bytes(codex_dir() / "config.toml").find(backup.base()), std::string::npos);
  EXPECT_NE(read_bytes(claude_dir() / "settings.json").find(backup.base()), std::string::npos);
  {
    auto s = app->settings.read();
    EXPECT_EQ(s->pinned_line, "backup");
    EXPECT_EQ(s->relay_base_url, backup.base());
  }
  EXPECT_EQ(kovra_lines::LinesState::load()->active, "backup");
  const auto seen = switched_events(events);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], PageJson({{"kind", "line_switched"}, {"from", nullptr}, {"to", "backup"},
                               {"moved", {"claude", "codex"}}, {"kept", PageJson::array()}}));
  EXPECT_GE(counting->cancels.load(), 1);
}

TEST_F(LineSwitchTest, AStaleOrEmptyScopeRefusesWithNothingWritten) {
  connect("codex");
  const PageJson p = preview("backup");
  // Another program removes Codex's auth.json after the preview.
  fs::remove(codex_dir() / "auth.json");
  const std::string config = read_bytes(codex_dir() / "config.toml");
  const Recorded before = recorded();
  auto events = app->subscribe();
  const int cancels = counting->cancels.load();
  for (const PageJson& scope : {p["scope_fingerprint"], PageJson("")}) {
    const Reply r = call("switch_line", {{"lineId", "backup"}, {"expectedScope", scope}});
    ASSERT_EQ(r.kind, Reply::Kind::Failed) << r.to_wire();
    EXPECT_EQ(r.value["message"], "连接的工具、凭据或配置已改变，请重新预览线路切换");
  }
  EXPECT_EQ(read_bytes(codex_dir() / "config.toml"), config);
  EXPECT_FALSE(fs::exists(codex_dir() / "auth.json"));
  EXPECT_EQ(recorded(), before);
  EXPECT_TRUE(switched_events(events).empty());
  // The probe run is cancelled even though the switch refused.
  EXPECT_EQ(counting->cancels.load(), cancels + 2);
}

TEST_F(LineSwitchTest, WithNoToolInScopeTheLineIsStillRecorded) {
  // A tool on a local provider never follows a platform line.
  codex_on_a_local_provider();
  const PageJson p = preview("backup");
  EXPECT_TRUE(p["targets"].empty());
  auto events = app->subscribe();
  const Reply r = call("switch_line", {{"lineId", "backup"}, {"expectedScope", p["scope_fingerprint"]}});
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  EXPECT_TRUE(r.value["targets"].empty());
  EXPECT_EQ(app->settings.read()->pinned_line, "backup");
  EXPECT_EQ(kovra_lines::LinesState::load()->active, "backup");
  EXPECT_EQ(switched_events(events).size(), 1u);
}

// With no tool in scope the record is the whole switch: when lines.json
// cannot be written, the settings do not keep the new line either, on disk
// or in memory.
TEST_F(LineSwitchTest, WithNoToolInScopeALineThatCannotBeRecordedIsRecordedNowhere) {
  codex_on_a_local_provider();
  const PageJson p = preview("backup");
  const Recorded before = recorded();
  auto events = app->subscribe();
  kovra_test::FailRenameTo full("/lines.json", true, ENOSPC);
  const Reply r = [&] {
    kovra_core::atomic::ScopedFsOps scoped(full);
    return call("switch_line", {{"lineId", "backup"}, {"expectedScope", p["scope_fingerprint"]}});
  }();
  ASSERT_EQ(r.kind, Reply::Kind::Failed) << r.to_wire();
  EXPECT_EQ(r.value["code"], "DISK_FULL");
  EXPECT_EQ(recorded(), before);
  EXPECT_EQ(app->settings.read()->pinned_line, std::nullopt);
  EXPECT_TRUE(switched_events(events).empty());
  ASSERT_TRUE(kovra_app::configuration::recover_tool_writes_at_start(*app->vault).ok());
  EXPECT_EQ(recorded(), before);
}

// A connected tool the switch has no writer for is named and left on its
// line; it does not hold back the tools that can move.
TEST_F(LineSwitchTest, AToolItCannotMoveIsNamedAndLeftAlone) {
  connect("codex");
  ASSERT_TRUE(app->update_settings([&](auto& s) {
                   auto& st = s.agents["cursor"];
                   st.connected = true;
                   st.applied_binding.emplace();
                   st.applied_binding->relay_base_url = main.base();
                 }).ok());
  const auto cursor = app->settings.read()->agents.at("cursor");
  const PageJson p = preview("backup");
  ASSERT_EQ(p["targets"].size(), 1u);
  EXPECT_EQ(p["targets"][0]["agent"], "codex");
  EXPECT_EQ(p["skipped"], PageJson::array({"cursor"}));

  const Reply r = call("switch_line", {{"lineId", "backup"}, {"expectedScope", p["scope_fingerprint"]}});
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  ASSERT_EQ(r.value["targets"].size(), 1u);
  EXPECT_EQ(r.value["targets"][0]["status"], "success") << r.to_wire();
  EXPECT_EQ(r.value["skipped"], PageJson::array({"cursor"}));
  EXPECT_NE(read_bytes(codex_dir() / "config.toml").find(backup.base()), std::string::npos);
  EXPECT_EQ(app->settings.read()->pinned_line, "backup");
  EXPECT_EQ(app->settings.read()->agents.at("cursor"), cursor);
}

// Tools that use a saved provider of their own (Claude Code switched to one
// on the access page, OpenCode through the binding library) keep it, and
// the switch names them beside the tools it moves.
TEST_F(LineSwitchTest, ToolsOnASavedProviderAreNamedAndKeepTheirFiles) {
  connect("codex");
  ASSERT_TRUE(app->update_settings([&](auto& s) {
                   auto& st = s.agents["claude_code"];
                   st.connected = true;
                   st.applied_binding.emplace();
                   st.applied_binding->credential_ref.source = "local_provider";
                   st.applied_binding->relay_base_url = main.base();
                 }).ok());
  kovra_core::settings::LocalProvider provider;
  provider.id = "opencode-main";
  provider.revision = "r1";
  provider.agent = "opencode";
  provider.name = "Main line";
  provider.base_url = main.base() + "/v1";
  provider.model = "gpt-5";
  provider.api_format = "openai_chat";
  provider.vault_handle = "local-provider-key-opencode-main";
  ASSERT_TRUE(app->update_settings([&](auto& s) { s.local_providers[provider.id] = provider; }).ok());
  ASSERT_TRUE(app->vault->set(provider.vault_handle, "sk-opencode-0123456789").ok());
  auto library = lp::clients::Library::native();
  ASSERT_TRUE(library.ok()) << library.error().to_string();
  auto config = library->fingerprint("opencode");
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  auto switched = lp::switch_provider(*app, {provider.id, provider.revision, *config});
  ASSERT_TRUE(switched.ok()) << switched.error().to_string();
  const fs::path opencode = library->targets("opencode").value().at(0);
  const std::string written = read_bytes(opencode);
  ASSERT_NE(written.find(main.base()), std::string::npos) << written;
  const auto claude = app->settings.read()->agents.at("claude_code");

  const PageJson p = preview("backup");
  ASSERT_EQ(p["targets"].size(), 1u);
  EXPECT_EQ(p["targets"][0]["agent"], "codex");
  EXPECT_EQ(p["skipped"], PageJson::array({"claude", "opencode"}));
  const Reply r = call("switch_line", {{"lineId", "backup"}, {"expectedScope", p["scope_fingerprint"]}});
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  ASSERT_EQ(r.value["targets"].size(), 1u);
  EXPECT_EQ(r.value["targets"][0]["status"], "success") << r.to_wire();
  EXPECT_EQ(r.value["skipped"], PageJson::array({"claude", "opencode"}));
  EXPECT_NE(read_bytes(codex_dir() / "config.toml").find(backup.base()), std::string::npos);
  EXPECT_EQ(read_bytes(opencode), written);
  EXPECT_EQ(app->settings.read()->agents.at("claude_code"), claude);
}

TEST_F(LineSwitchTest, TheSecondToolFailingLeavesTheRecordUntouched) {
  connect("codex");
  connect("claude");
  ASSERT_TRUE(kovra_lines::set_active_line("main").ok());
  const PageJson p = preview("backup");
  const Recorded before = recorded();
  auto events = app->subscribe();
  backup.fail_responses = true;  // Codex's check on the new line fails; Claude's passes
  const Reply r = call("switch_line", {{"lineId", "backup"}, {"expectedScope", p["scope_fingerprint"]}});
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  ASSERT_EQ(r.value["targets"].size(), 2u);
  EXPECT_EQ(r.value["targets"][0]["agent"], "claude");
  EXPECT_EQ(r.value["targets"][0]["status"], "success");
  EXPECT_EQ(r.value["targets"][1]["agent"], "codex");
  EXPECT_EQ(r.value["targets"][1]["status"], "failed");
  // No rollback across tools: Claude Code stays on the new line.
  EXPECT_NE(read_bytes(claude_dir() / "settings.json").find(backup.base()), std::string::npos);
  EXPECT_NE(read_bytes(codex_dir() / "config.toml").find(main.base()), std::string::npos);
  const Recorded after = recorded();
  EXPECT_EQ(after.lines, before.lines);
  EXPECT_EQ(app->settings.read()->pinned_line, std::nullopt);
  EXPECT_TRUE(switched_events(events).empty());
}

TEST_F(LineSwitchTest, PreviewRefusals) {
  struct Case {
    const char* line;
    std::function<void(kovra_core::settings::Settings&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"Backup", nullptr, "未知线路"},  // identifiers compare exactly
  };
  for (const Case& c : cases) {
    if (c.change) {
      ASSERT_TRUE(app->update_settings(c.change).ok());
    }
    const Reply r = call("preview_line_switch", {{"lineId", c.line}});
    ASSERT_EQ(r.kind, Reply::Kind::Failed) << r.to_wire();
    EXPECT_EQ(r.value["code"], "CONFIG_AMBIGUOUS");
    EXPECT_EQ(r.value["message"], c.message);
  }
}

TEST_F(LineSwitchTest, MeasurementsFollowTheSiteLinesInOrder) {
  // The published lines first, then six lines of which none can be reached
  // (plain HTTP is refused, a closed port never answers).
  ASSERT_TRUE(app->refresh_desktop_config(false).ok());
  const Reply one = call("measure_line_connection", {{"lineId", "main"}});
  EXPECT_EQ(one.value["ok"], true) << one.to_wire();
  std::vector<kovra_core::site::LineConfig> six;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "l" + std::to_string(i);
    six.push_back({id, id, i % 2 ? "http://127.0.0.1:1" : "https://127.0.0.1:1", 1, std::nullopt});
  }
  app->site.write()->lines = six;
  const Reply all = call("measure_line_connections");
  ASSERT_EQ(all.kind, Reply::Kind::Ok) << all.to_wire();
  ASSERT_EQ(all.value.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(all.value[i]["line_id"], "l" + std::to_string(i));
    EXPECT_EQ(all.value[i]["ok"], false);
  }
  const Reply unknown = call("measure_line_connection", {{"lineId", "L0"}});
  ASSERT_EQ(unknown.kind, Reply::Kind::Failed);
  EXPECT_EQ(unknown.value["message"], "未知线路，请刷新后重试");
}

TEST_F(LineSwitchTest, TheSimpleProbeRecordsIntoTheLineStore) {
  ASSERT_TRUE(app->refresh_desktop_config(false).ok());
  EXPECT_EQ(call("probe_lines").value["message"], "请先在配置步骤选择用于线路检测的密钥");
  const Reply ref = call("default_credential_ref");
  ASSERT_EQ(ref.kind, Reply::Kind::Ok);
  const Reply r = call("probe_lines", {{"credentialRef", ref.value}});
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0]["line_id"], "main");
  EXPECT_EQ(r.value[1]["line_id"], "backup");
  const auto store = kovra_lines::LinesState::load();
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->lines.size(), 2u);
}

// A switch of Codex and Claude Code killed at each of its commit points: the
// next start puts both back on the line they were on, instead of leaving one
// on each line. Every attempt starts from what the previous start restored.
TEST_F(LineSwitchTest, ASwitchKilledAtAnyCommitPointLeavesBothToolsOnOneLine) {
  connect("codex");
  connect("claude");
  const fs::path codex = codex_dir() / "config.toml";
  const fs::path claude = claude_dir() / "settings.json";
  const std::string codex_before = read_bytes(codex);
  const std::string claude_before = read_bytes(claude);
  const std::string settings_before = read_bytes(kovra_core::paths::settings_path());
  const Recorded recorded_before = recorded();
  bool finished = false;
  int points = 0;
  for (int at = 1; !finished && at < 200; ++at) {
    const std::string label = "before commit point " + std::to_string(at);
    bool ok_exit = false;
    const bool crashed = switch_killed_at(at, ok_exit);
    ASSERT_TRUE(crashed || ok_exit) << label;
    ASSERT_TRUE(kovra_app::configuration::recover_tool_writes_at_start(*app->vault).ok()) << label;
    if (crashed) {
      ++points;
      EXPECT_EQ(read_bytes(codex), codex_before) << label;
      EXPECT_EQ(read_bytes(claude), claude_before) << label;
      EXPECT_EQ(read_bytes(kovra_core::paths::settings_path()), settings_before) << label;
      EXPECT_EQ(recorded().lines, recorded_before.lines) << label;
      continue;
    }
    finished = true;
    EXPECT_NE(read_bytes(codex).find(backup.base()), std::string::npos);
    EXPECT_NE(read_bytes(claude).find(backup.base()), std::string::npos);
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(points, 10);
}

// The same switch killed at each commit point, then the user edits Claude
// Code's settings by hand: the next start leaves the edit byte for byte and
// still puts Codex back on the line it was on.
TEST_F(LineSwitchTest, ASwitchKilledAtAnyCommitPointKeepsAnEditMadeSince) {
  connect("codex");
  connect("claude");
  const fs::path codex = codex_dir() / "config.toml";
  const fs::path claude = claude_dir() / "settings.json";
  const std::string codex_before = read_bytes(codex);
  bool finished = false;
  int points = 0;
  for (int at = 1; !finished && at < 200; ++at) {
    const std::string label = "after commit point " + std::to_string(at);
    bool ok_exit = false;
    const bool crashed = switch_killed_at(at, ok_exit);
    ASSERT_TRUE(crashed || ok_exit) << label;
    // An edit by hand, a moment later.
    const auto was = fs::last_write_time(claude);
    const std::string edited = read_bytes(claude) + "\n";
    {
      std::ofstream out(claude, std::ios::binary | std::ios::trunc);
      out << edited;
    }
    fs::last_write_time(claude, was + std::chrono::seconds(2));
    ASSERT_TRUE(kovra_app::configuration::recover_tool_writes_at_start(*app->vault).ok()) << label;
    EXPECT_EQ(read_bytes(claude), edited) << label;
    if (crashed) {
      ++points;
      EXPECT_EQ(read_bytes(codex), codex_before) << label;
      continue;
    }
    finished = true;
    EXPECT_NE(read_bytes(codex).find(backup.base()), std::string::npos);
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(points, 10);
}

}  // namespace

namespace {

// A switch of Codex and Claude Code, then of Gemini CLI with them, that
// finds the disk full where lines.json is written, or where its log is
// opened, at each such point in turn, for that one write or until the next
// start. After the start the tools'
// files, their bindings, Gemini CLI's record of its original, the line the
// settings record and lines.json agree, in memory as on disk, and the reply
// tells what moved: an error only when no tool did. Every attempt starts
// from the same files and records.
TEST_F(LineSwitchTest, ADiskFullAtAnyPointOfTheSwitchLeavesTheRecordAndTheFilesAgreeing) {
  namespace cfg = kovra_app::configuration;
  connect("codex");
  connect("claude");
  const fs::path codex = codex_dir() / "config.toml";
  const fs::path claude = claude_dir() / "settings.json";
  ASSERT_EQ(line_in(read_bytes(codex)), "main");
  ASSERT_EQ(line_in(read_bytes(claude)), "main");

  struct Case {
    const char* disk;
    bool stays_full;
  };
  const Case cases[] = {
      {"full for one write", false},
      {"full until the next start", true},
  };
  auto put_back = [](const std::vector<fs::path>& files,
                     const std::map<std::string, kovra_test::FileState>& state) {
    for (const fs::path& f : files) {
      const kovra_test::FileState& was = state.at(f.string());
      if (!was.bytes) {
        fs::remove(f);
        continue;
      }
      kovra_test::write_bytes(f, *was.bytes);
      fs::permissions(f, static_cast<fs::perms>(was.mode));
    }
  };
  std::vector<fs::path> own_files;
  std::map<std::string, kovra_test::FileState> own_initial;
  kovra_core::settings::Settings own_settings;
  for (const bool gemini : {false, true}) {
    if (gemini) {
      // Codex and Claude Code on the main line again, then Gemini CLI too.
      put_back(own_files, own_initial);
      *app->settings.write() = own_settings;
      connect_gemini();
    }
    std::vector<fs::path> files = cfg::target_paths("codex");
    for (const fs::path& f : cfg::target_paths("claude")) files.push_back(f);
    if (gemini) {
      for (const fs::path& f : cfg::target_paths("gemini")) files.push_back(f);
    }
    files.push_back(kovra_core::paths::manifest_path());
    files.push_back(kovra_core::paths::settings_path());
    files.push_back(kovra_lines::LinesState::path());
    const auto initial = kovra_test::files_state(files);
    const kovra_core::settings::Settings settings_initial = *app->settings.read();
    if (!gemini) {
      own_files = files;
      own_initial = initial;
      own_settings = settings_initial;
    }
    const std::optional<std::string> record_initial = vault_entry("additional-original-gemini");
    auto gemini_line = [&] {
      std::string text;
      for (const fs::path& f : cfg::target_paths("gemini")) text += fs::exists(f) ? read_bytes(f) : "";
      return line_in(text);
    };
    if (gemini) {
      ASSERT_EQ(gemini_line(), "main");
      ASSERT_TRUE(gemini_record_follows_the_files());
    }

    // One switch under `faults` from the same files and records, then the
    // next start, with space free again.
    auto attempt = [&](const std::string& label, kovra_core::atomic::FsOps& faults) {
      put_back(files, initial);
      *app->settings.write() = settings_initial;
      if (record_initial) {
        ASSERT_TRUE(app->vault->set("additional-original-gemini", *record_initial).ok());
      }

      const PageJson p = preview("backup");
      const Reply r = [&] {
        kovra_core::atomic::ScopedFsOps scoped(faults);
        return call("switch_line", {{"lineId", "backup"}, {"expectedScope", p["scope_fingerprint"]}});
      }();
      const kovra_core::settings::Settings in_memory = *app->settings.read();

      ASSERT_TRUE(cfg::recover_tool_writes_at_start(*app->vault).ok()) << label;
      EXPECT_TRUE(cfg::kept_points().empty()) << label;
      EXPECT_TRUE(cfg::kept_after_interrupted_writes().empty()) << label;
      const auto on_disk = kovra_core::settings::Settings::load();
      ASSERT_TRUE(on_disk.ok()) << label;

      std::map<std::string, std::string> tools = {{"claude", line_in(read_bytes(claude))},
                                                  {"codex", line_in(read_bytes(codex))}};
      if (gemini) tools["gemini"] = gemini_line();
      for (const auto& [tool, on] : tools) {
        const std::string key = tool == "claude" ? "claude_code" : tool;
        EXPECT_EQ(line_of(*on_disk, key), on) << label << ": " << tool;
        EXPECT_EQ(line_of(in_memory, key), on) << label << ": " << tool;
      }
      EXPECT_EQ(in_memory.pinned_line, on_disk->pinned_line) << label;
      EXPECT_EQ(in_memory.relay_base_url, on_disk->relay_base_url) << label;
      if (gemini) {
        EXPECT_TRUE(gemini_record_follows_the_files()) << label;
        EXPECT_EQ(vault_entry("additional-step-gemini"), std::nullopt) << label;
      }

      bool all_moved = r.kind == Reply::Kind::Ok;
      if (r.kind == Reply::Kind::Ok) {
        ASSERT_EQ(r.value["targets"].size(), tools.size()) << label << r.to_wire();
        for (const auto& t : r.value["targets"]) {
          const bool moved = t["status"] == "success";
          all_moved = all_moved && moved;
          EXPECT_EQ(tools.at(t["agent"].get<std::string>()), moved ? "backup" : "main")
              << label << ": " << t.dump();
        }
      } else {
        EXPECT_EQ(r.value["code"], "DISK_FULL") << label << r.to_wire();
        // A put-back that failed now is told as this switch's, not an
        // earlier run's.
        if (r.value.contains("params") && r.value["params"].contains("restore_error")) {
          EXPECT_EQ(r.value["params"]["restore_error"].get<std::string>().rfind("线路切换未能回滚", 0), 0u)
              << label << r.to_wire();
        }
        for (const auto& [tool, on] : tools) EXPECT_EQ(on, "main") << label << ": " << tool << r.to_wire();
      }
      if (all_moved) {
        EXPECT_EQ(on_disk->pinned_line, "backup") << label;
        EXPECT_EQ(on_disk->relay_base_url, backup.base()) << label;
        EXPECT_EQ(kovra_lines::LinesState::load()->active, "backup") << label;
      } else {
        EXPECT_EQ(on_disk->pinned_line, settings_initial.pinned_line) << label;
        EXPECT_EQ(on_disk->relay_base_url, settings_initial.relay_base_url) << label;
        EXPECT_EQ(kovra_test::file_state(kovra_lines::LinesState::path()),
                  initial.at(kovra_lines::LinesState::path().string()))
            << label;
      }
    };

    // Where lines.json is written, the record's last write.
    {
      kovra_test::FailRenameTo full("/lines.json", true, ENOSPC);
      attempt(std::string(gemini ? "with Gemini CLI, " : "") + "lines.json cannot be written", full);
    }
    for (const Case& c : cases) {
      bool finished = false;
      int points = 0;
      for (int at = 1; !finished && at < 100; ++at) {
        FullAtSwitchLog full(at, c.stays_full);
        attempt(std::string(gemini ? "with Gemini CLI, " : "") + c.disk + " at the log's opening " +
                    std::to_string(at),
                full);
        finished = !full.reached();
        if (!finished) ++points;
      }
      EXPECT_TRUE(finished) << c.disk;
      EXPECT_GT(points, 8) << c.disk;
    }
  }
}

}  // namespace
