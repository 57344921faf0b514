// A connection of Codex or Claude Code killed at each of its commit points,
// then the next start: the user's files come back as they were, the records
// agree with them, the way back to the original still works and nothing left
// behind holds the key. The live checks are stubbed through the engine's
// services; the files, the manifest, the settings and the secure-store file
// are the real ones in temporary homes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/additional_clients/antigravity.h"
#include "agents/additional_clients/claude_desktop.h"
#include "agents/additional_clients/workbuddy.h"
#include "agents/claude.h"
#include "agents/codex.h"
#include "agents/manifest.h"
#include "app/community_clients.h"
#include "app/configuration/engine.h"
#include "app/configuration/local_providers/community.h"
#include "app/configuration/plan.h"
#include "app/configuration/point_marks.h"
#include "app/configuration/recovery.h"
#include "core/atomic.h"
#include "core/paths.h"
#include "support/commit_points.h"
#include "support/fs_faults.h"
#include "support/temp_dir.h"

namespace interrupted_write_test {

namespace cfg = kovra_app::configuration;
namespace fs = std::filesystem;
using kovra_test::files_state;

constexpr const char* kCrashKey = "kv-crash-secret-0123456789";
constexpr const char* kCrashRelay = "http://127.0.0.1:9/relay";

struct CrashHomes {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard codex{"CODEX_HOME", (dir / "codex").string()};
  kovra_test::EnvGuard claude{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
  kovra_test::EnvGuard data{"KOVRA_DATA_DIR", (dir / "data").string()};
  kovra_test::EnvGuard vault_file{"KOVRA_VAULT_FILE", (dir / "vault.json").string()};
  kovra_core::runtime::RwLock<kovra_core::settings::Settings> settings{
      kovra_core::settings::Settings::defaults()};
  kovra_core::runtime::RwLock<kovra_core::site::SiteConfig> site;
  kovra_core::vault::Vault vault = kovra_core::vault::Vault::open();
  cfg::PendingConfigs pending;
  kovra_app::desktop_config::ResolvedDesktopConfig desktop;
  cfg::Engine engine;

  CrashHomes() {
    {
      auto s = site.write();
      s->relay_base_url = kCrashRelay;
      s->lines = {{"a", "Line A", kCrashRelay, 1, std::nullopt}};
    }
    settings.write()->relay_base_url = kCrashRelay;
    desktop.backend_url = "https://platform.example";
    desktop.published.config_version = 3;
    desktop.published.schema_version = 1;
    desktop.published.config.codex.provider_id = "kovra";
    desktop.published.config.codex.provider_name = "Kovra";
    engine.settings = &settings;
    engine.site = &site;
    engine.vault = &vault;
    engine.pending = &pending;
    auto& s = engine.services;
    s.current_desktop_config =
        [this]() -> kovra_core::Result<kovra_app::desktop_config::ResolvedDesktopConfig> {
      return desktop;
    };
    s.credential_metadata = [](const auto&, std::string_view) -> kovra_core::Result<std::string> {
      return std::string("policy");
    };
    s.resolve_secret = [](const auto&) -> kovra_core::Result<kovra_core::SecretString> {
      return kovra_core::SecretString(std::string_view(kCrashKey));
    };
    s.relay_models = [](std::string_view, std::string_view)
        -> kovra_core::Result<std::vector<std::string>> { return std::vector<std::string>{"gpt-5"}; };
    s.relay_smoke = [](std::string_view, std::string_view, std::string_view)
        -> kovra_core::Result<void> { return kovra_core::ok(); };
    s.claude_messages = s.relay_smoke;
    s.codex_installed = [] { return true; };
    s.claude_installed = [] { return true; };
    s.now_seconds = [] { return std::int64_t{1'800'000'000}; };
  }

  static std::vector<fs::path> watched() {
    namespace paths = kovra_core::paths;
    return {paths::codex_config_path(), paths::codex_auth_path(), paths::claude_settings_path(),
            paths::claude_dir() / "config.json", paths::manifest_path(), paths::settings_path()};
  }

  // The user's own files, with their own modes.
  void seed() {
    fs::create_directories(kovra_core::paths::codex_home());
    fs::create_directories(kovra_core::paths::claude_dir());
    kovra_test::write_file(kovra_core::paths::codex_config_path(),
                           "model = \"mine\" # my own model\n\n[profiles.work]\nmodel = \"o3\"\n");
    fs::permissions(kovra_core::paths::codex_config_path(), fs::perms(0640));
    kovra_test::write_file(kovra_core::paths::codex_auth_path(),
                           "{\n  \"OPENAI_API_KEY\": \"sk-users-own\",\n  \"auth_mode\": \"apikey\"\n}\n");
    fs::permissions(kovra_core::paths::codex_auth_path(), fs::perms(0600));
    kovra_test::write_file(kovra_core::paths::claude_settings_path(),
                           "{\n  \"theme\": \"dark\",\n  \"env\": {\"FOO\": \"1\"}\n}\n");
    fs::permissions(kovra_core::paths::claude_settings_path(), fs::perms(0644));
    ASSERT_TRUE(settings.read()->save().ok());
  }
};

cfg::ConfigRequest crash_request(std::vector<std::string> tools, bool cli_only) {
  cfg::ConfigRequest r;
  r.target_tools = std::move(tools);
  r.credential_ref = {"user", "https://platform.example", "u1", 7, std::nullopt};
  r.model = "gpt-5";
  r.codex_cli_only = cli_only;
  return r;
}

TEST(InterruptedWrite, AConnectionKilledAtAnyCommitPointIsRolledBackAtTheNextStart) {
  struct Case {
    const char* name;
    std::vector<std::string> tools;
    bool cli_only;
  };
  const std::vector<Case> cases = {
      {"codex command line", {"codex"}, true},
      {"codex desktop app", {"codex"}, false},
      {"claude code", {"claude"}, true},
      {"codex and claude code", {"codex", "claude"}, true},
  };
  for (const Case& c : cases) {
    bool finished = false;
    int points = 0;
    for (int at = 1; !finished && at < 200; ++at) {
      CrashHomes h;
      h.seed();
      const auto before = files_state(CrashHomes::watched());
      auto preview = cfg::preview_locked(h.engine, crash_request(c.tools, c.cli_only));
      ASSERT_TRUE(preview.ok()) << c.name << ": " << preview.error().to_string();
      const std::string id = preview->preview_id;

      bool ok_exit = false;
      const bool crashed = kovra_test::run_until_commit(at, [&] {
        auto applied = cfg::apply_locked(h.engine, id, std::nullopt);
        bool all = applied.ok();
        if (all) {
          for (const auto& t : applied->targets) all = all && t.status == "success";
        }
        if (!all) ::_exit(3);
      }, &ok_exit);
      const std::string label = std::string(c.name) + " before commit point " + std::to_string(at);
      ASSERT_TRUE(crashed || ok_exit) << label << ": the apply failed";

      // The next start.
      ASSERT_TRUE(cfg::recover_tool_writes_at_start(h.vault).ok()) << label;
      const auto after_start = files_state(CrashHomes::watched());
      // Each tool is one step: written and recorded in full, or as it was.
      const auto settled = kovra_core::settings::Settings::load().value();
      const auto m = kovra_agents::manifest::Manifest::load().value();
      std::vector<std::string> may_hold_key;
      bool any_done = false;
      for (const std::string& tool : c.tools) {
        const bool done = settled.agents.contains(cfg::settings_key(tool));
        any_done = any_done || done;
        const auto paths = cfg::target_paths(tool);
        EXPECT_EQ(h.vault.get("tool-credential-" + tool + "-" + id).value().has_value(), done)
            << label << " " << tool;
        if (done) {
          EXPECT_NE(files_state(paths), files_state({})) << label;
          EXPECT_TRUE(m.files.contains(tool == "codex" ? "codex_config" : "claude_settings"))
              << label << " " << tool;
          for (const auto& p : paths) may_hold_key.push_back(p.string());
          continue;
        }
        for (const auto& p : paths) {
          EXPECT_EQ(kovra_test::file_state(p), before.at(p.string())) << label << " " << p;
        }
        EXPECT_FALSE(m.files.contains(tool == "codex" ? "codex_config" : "claude_settings"))
            << label << " " << tool;
      }
      if (!any_done) EXPECT_EQ(after_start, before) << label;
      if (!crashed) {
        for (const std::string& tool : c.tools) {
          EXPECT_TRUE(settled.agents.contains(cfg::settings_key(tool))) << label << " " << tool;
        }
      }
      // No leftover holds the key outside the files of a finished tool.
      for (const char* home : {"codex", "claude", "data"}) {
        for (const std::string& holder : kovra_test::files_holding(h.dir / home, kCrashKey)) {
          EXPECT_NE(std::find(may_hold_key.begin(), may_hold_key.end(), holder), may_hold_key.end())
              << label << " " << holder;
        }
      }
      EXPECT_FALSE(fs::exists(kovra_core::paths::app_data_dir() / "pending-tool-writes" / id))
          << label;
      if (crashed) {
        ++points;
        continue;
      }
      finished = true;
      // A second start changes nothing.
      ASSERT_TRUE(cfg::recover_tool_writes_at_start(h.vault).ok()) << label;
      EXPECT_EQ(files_state(CrashHomes::watched()), after_start) << label;
      if (c.tools[0] == "codex" && c.cli_only) {
        // The way back still leads to the user's own files.
        auto loaded = kovra_agents::manifest::Manifest::load();
        ASSERT_TRUE(loaded.ok()) << label;
        ASSERT_TRUE(kovra_agents::codex::restore_original(*loaded).ok()) << label;
        const auto restored = files_state(CrashHomes::watched());
        for (std::size_t i : {0u, 1u}) {
          const std::string p = CrashHomes::watched()[i].string();
          EXPECT_EQ(restored.at(p), before.at(p)) << label << " " << p;
        }
      }
    }
    EXPECT_TRUE(finished) << c.name;
    EXPECT_GT(points, 5) << c.name;
  }
}

// A file written over by hand, in place, a moment after whatever was there.
void overwrite_by_hand(const fs::path& p, const std::string& bytes) {
  const auto was = fs::last_write_time(p);
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  fs::last_write_time(p, was + std::chrono::seconds(2));
}

// What the user or the tool writes into its files after a crash.
struct AfterCrash {
  const char* name;
  const char* tool;
  std::size_t file;  // index in the tool's target_paths
  void (*edit)(const fs::path&);
};
const AfterCrash kAfterCrash[] = {
    {"the user edits config.toml", "codex", 0,
     [](const fs::path& p) { overwrite_by_hand(p, kovra_test::read_file(p) + "\n# mine, after the crash\n"); }},
    // Codex rewrites its file whole when it trusts a folder on first use.
    {"Codex trusts a folder", "codex", 0,
     [](const fs::path& p) {
       const fs::path temp = p.string() + ".codex-tmp";
       const std::string project = (p.parent_path().parent_path() / "project").string();
       kovra_test::write_file(temp, kovra_test::read_file(p) + "\n[projects.\"" + project + "\"]\ntrust_level = \"trusted\"\n");
       fs::rename(temp, p);
     }},
    {"the user edits auth.json", "codex", 1,
     [](const fs::path& p) { overwrite_by_hand(p, "{\n  \"OPENAI_API_KEY\": \"sk-users-new\"\n}\n"); }},
    {"the user edits Claude Code's settings", "claude", 0,
     [](const fs::path& p) { overwrite_by_hand(p, "{\n  \"theme\": \"light\"\n}\n"); }},
};

// The connection killed at each commit point, then one of the edits above,
// then the next start: what was written since stays byte for byte, the other
// file still comes back (the decision is made file by file), a kept file is
// told of, and for Codex restore-original then leaves no relay key and
// brings back the user's own files.
TEST(InterruptedWrite, AConnectionKilledAtAnyCommitPointKeepsWhatWasWrittenSinceAtTheNextStart) {
  for (const AfterCrash& e : kAfterCrash) {
    bool finished = false;
    int points = 0;
    for (int at = 1; !finished && at < 200; ++at) {
      CrashHomes h;
      h.seed();
      const std::vector<fs::path> paths = cfg::target_paths(e.tool);
      const fs::path edited_path = paths[e.file];
      const fs::path other_path = paths[1 - e.file];
      const auto before = files_state(CrashHomes::watched());
      auto preview = cfg::preview_locked(h.engine, crash_request({e.tool}, true));
      ASSERT_TRUE(preview.ok()) << preview.error().to_string();
      bool ok_exit = false;
      const bool crashed = kovra_test::run_until_commit(at, [&] {
        auto applied = cfg::apply_locked(h.engine, preview->preview_id, std::nullopt);
        if (!applied.ok() || applied->targets[0].status != "success") ::_exit(3);
      }, &ok_exit);
      const std::string label = std::string(e.name) + " after commit point " + std::to_string(at);
      ASSERT_TRUE(crashed || ok_exit) << label << ": the apply failed";
      const auto at_kill = files_state(CrashHomes::watched());
      e.edit(edited_path);
      const auto edited = kovra_test::file_state(edited_path);

      ASSERT_TRUE(cfg::recover_tool_writes_at_start(h.vault).ok()) << label;
      EXPECT_EQ(kovra_test::file_state(edited_path), edited) << label;
      const bool done =
          kovra_core::settings::Settings::load().value().agents.contains(cfg::settings_key(e.tool));
      const bool written_over = at_kill.at(edited_path.string()) != before.at(edited_path.string());
      if (!done) {
        EXPECT_EQ(kovra_test::file_state(other_path), before.at(other_path.string())) << label;
        const auto notes = cfg::kept_after_interrupted_writes();
        if (written_over) {
          ASSERT_EQ(notes.size(), 1u) << label;
          EXPECT_EQ(notes[0].tool, e.tool) << label;
          EXPECT_EQ(notes[0].files, std::vector<std::string>{edited_path.string()}) << label;
        } else {
          EXPECT_TRUE(notes.empty()) << label;
        }
      }
      if (std::string_view(e.tool) != "codex") {
        if (crashed) ++points;
        finished = !crashed;
        continue;
      }
      // The way back.
      auto m = kovra_agents::manifest::Manifest::load();
      ASSERT_TRUE(m.ok()) << label;
      if (kovra_agents::codex::has_pinned_original(*m)) {
        auto restored = kovra_agents::codex::restore_original(*m);
        ASSERT_TRUE(restored.ok()) << label << ": " << restored.error().to_string();
      } else {
        EXPECT_FALSE(written_over && !done) << label << ": no way back";
      }
      for (const fs::path& p : paths) {
        const auto now = kovra_test::file_state(p);
        EXPECT_EQ(now.bytes.value_or("").find(kCrashKey), std::string::npos) << label << " " << p;
        const bool users_own = p == edited_path && !written_over && now == edited;
        EXPECT_TRUE(now == before.at(p.string()) || users_own) << label << " " << p;
      }
      if (crashed) {
        ++points;
      } else {
        finished = true;
      }
    }
    EXPECT_TRUE(finished) << e.name;
    EXPECT_GT(points, 5) << e.name;
  }
}

TEST(InterruptedWrite, StartUpLeavesFilesItDidNotMakeAndRemovesStaleTemporaries) {
  CrashHomes h;
  const fs::path codex = kovra_core::paths::codex_home();
  const fs::path data = kovra_core::paths::app_data_dir();
  // pid 1 is alive; a pid beyond the kernel's limit never is.
  const std::vector<std::pair<fs::path, bool>> files = {
      {codex / ".config.toml.kovra-tmp-999999999-1-0", true},
      {codex / (".auth.json.kovra-tmp-" + std::to_string(::getpid()) + "-17-3"), true},
      {data / "backups" / "configuration" / "1-op" / "codex" / ".0.backup.kovra-tmp-999999999-5-1", true},
      {h.dir / ".vault.json.kovra-tmp-999999999-2-0", true},
      {h.dir / ".notes.json.kovra-tmp-1-2-0", false},
      {codex / ".config.toml.kovra-tmp-1-1-0", false},
      {codex / "config.toml.kovra-tmp-999999999-1-0", false},
      {codex / ".config.toml.kovra-tmp-999999999-x-0", false},
      {codex / ".notes.kovra-tmp-old", false},
      {codex / "sessions" / "2026" / "01" / ".x.kovra-tmp-999999999-1-1", false},
  };
  for (const auto& [p, stale] : files) {
    fs::create_directories(p.parent_path());
    kovra_test::write_file(p, kCrashKey);
  }
  ASSERT_TRUE(cfg::recover_tool_writes_at_start(h.vault).ok());
  for (const auto& [p, stale] : files) EXPECT_EQ(fs::exists(p), !stale) << p;
}

// The tools at their own defaults under `home` (no variable moves one), and
// this system's data and secure store under `dir`.
struct DefaultPlaces {
  DefaultPlaces(const fs::path& home, const fs::path& dir)
      : env{{"HOME", home.string()},
            {"CODEX_HOME", std::nullopt},
            {"CLAUDE_CONFIG_DIR", std::nullopt},
            {"GEMINI_CLI_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"OPENCODE_CONFIG", std::nullopt},
            {"WORKBUDDY_CONFIG_DIR", std::nullopt},
            {"CODEBUDDY_CONFIG_DIR", std::nullopt},
            {"SHELL", "/bin/bash"},
            {"KOVRA_DATA_DIR", (dir / "data").string()},
            {"KOVRA_VAULT_FILE", (dir / "secrets" / "vault.json").string()}} {}
  kovra_test::EnvGuard env[11];
};

// Every file this system writes, each where the tools' own defaults put it
// (the home folder when no variable moves a tool), with a temporary copy of
// a write cut short beside it: the dead run's copy goes at the next start,
// a live run's stays.
TEST(InterruptedWrite, StartUpRemovesADeadRunsTemporariesBesideEveryFileItWrites) {
  kovra_test::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  const DefaultPlaces places(home, dir.path());
  // A profile kept in a dotfiles folder and linked from the home folder is
  // written at its target.
  fs::create_directories(home / "dotfiles");
  kovra_test::write_file(home / "dotfiles" / "zshrc", "# mine\n");
  fs::create_symlink(home / "dotfiles" / "zshrc", home / ".zshrc");
  const fs::path data = kovra_core::paths::app_data_dir();
  std::vector<std::pair<std::string, fs::path>> files = {
      {"Codex config.toml", home / ".codex" / "config.toml"},
      {"Codex auth.json", home / ".codex" / "auth.json"},
      {"Claude Code settings.json", home / ".claude" / "settings.json"},
      {"Claude Code config.json", home / ".claude" / "config.json"},
      {"Claude Code MCP servers", home / ".claude.json"},
      {"Gemini CLI settings.json", home / ".gemini" / "settings.json"},
      {"Gemini CLI .env", home / ".gemini" / ".env"},
      {"Gemini CLI launcher", home / ".kovra" / "bin" / "gemini"},
      {"OpenCode", home / ".config" / "opencode" / "opencode.json"},
      {"shell profile", home / ".profile"},
      {"linked shell profile", home / "dotfiles" / "zshrc"},
      {"Antigravity", kovra_agents::additional_clients::antigravity::config_path()},
      {"WorkBuddy", kovra_agents::additional_clients::workbuddy::directory() / "models.json"},
      {"client lock", home / ".kovra-shared-provider-locks" / "client.lock"},
      {"settings", data / "settings.json"},
      {"manifest", data / "manifest.json"},
      {"recovery point copy", data / "backups" / "configuration" / "1-op" / "codex" / "0.backup"},
      {"secure-store file", dir / "secrets" / "vault.json"},
  };
  auto desktop = kovra_agents::additional_clients::desktop_paths();
  ASSERT_TRUE(desktop.ok());
  for (const fs::path& p : *desktop) files.emplace_back("Claude Desktop " + p.filename().string(), p);
  for (std::string_view client : kovra_app::community_clients::clients()) {
    auto targets = cfg::local_providers::community::target(client);
    ASSERT_TRUE(targets.ok()) << client << ": " << targets.error().to_string();
    for (const std::string& t : *targets) files.emplace_back(std::string(client) + " " + t, fs::path(t));
  }
  struct Copy {
    std::string label;
    fs::path path;
    bool stale;
  };
  std::vector<Copy> copies;
  for (const auto& [label, file] : files) {
    ASSERT_TRUE(file.is_absolute()) << label << ": " << file;
    const std::string name = "." + file.filename().string() + ".kovra-tmp-";
    // A pid beyond the kernel's limit never runs; pid 1 always does.
    copies.push_back({label, file.parent_path() / (name + "999999999-1-0"), true});
    copies.push_back({label, file.parent_path() / (name + "1-1-0"), false});
  }
  for (const Copy& c : copies) {
    fs::create_directories(c.path.parent_path());
    kovra_test::write_file(c.path, kCrashKey);
  }
  kovra_core::vault::Vault vault = kovra_core::vault::Vault::open();
  ASSERT_TRUE(cfg::recover_tool_writes_at_start(vault).ok());
  for (const Copy& c : copies) EXPECT_EQ(fs::exists(c.path), !c.stale) << c.label << ": " << c.path;
}

// The same where the folders this system writes in are links to folders
// elsewhere (the home folder itself, a dotfiles folder, a data folder moved
// to another disk): the writes go through the links, and the start sweeps
// where each one leads. Links inside such a folder are still not followed:
// one named like a dead run's temporary stays, and so does what it points
// to, and so do the temporaries in a linked sub-folder.
TEST(InterruptedWrite, StartUpSweepsEachWrittenFolderThatIsALinkWhereItLeads) {
  kovra_test::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path dotfiles = dir / "dotfiles";
  const fs::path outside = dir / "outside";
  fs::create_directories(dotfiles);
  fs::create_directories(outside);
  // `link` made a link to a new folder of the dotfiles.
  int made = 0;
  const auto linked = [&](const fs::path& link) {
    const fs::path target = dotfiles / std::to_string(++made);
    fs::create_directories(target);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(target, link);
  };
  linked(home);
  linked(dir / "data");
  linked(dir / "secrets");
  const DefaultPlaces places(home, dir.path());
  struct Case {
    std::string label;
    fs::path folder;  // a link
    std::string file;  // a file written in it
  };
  std::vector<Case> cases = {
      {"home folder", home, ".claude.json"},
      {"Codex home", home / ".codex", "auth.json"},
      {"Claude Code", home / ".claude", "settings.json"},
      {"Gemini CLI", home / ".gemini", ".env"},
      {"Antigravity", home / ".gemini" / "config", "config.json"},
      {"Gemini CLI launcher", home / ".kovra" / "bin", "gemini"},
      {"OpenCode", home / ".config" / "opencode", "opencode.json"},
      {"WorkBuddy", home / ".workbuddy", "models.json"},
      {"client locks", home / ".kovra-shared-provider-locks", "client.lock"},
      {"data folder", dir / "data", "settings.json"},
      {"secure-store folder", dir / "secrets", "vault.json"},
  };
  for (std::size_t i = 1; i < cases.size(); ++i) {
    if (cases[i].label != "data folder" && cases[i].label != "secure-store folder") linked(cases[i].folder);
  }
  for (std::string_view client : kovra_app::community_clients::clients()) {
    auto targets = cfg::local_providers::community::target(client);
    ASSERT_TRUE(targets.ok()) << client << ": " << targets.error().to_string();
    for (const std::string& t : *targets) {
      const fs::path folder = fs::path(t).parent_path();
      std::error_code ec;
      if (fs::exists(fs::symlink_status(folder, ec))) continue;
      linked(folder);
      cases.push_back({std::string(client), folder, fs::path(t).filename().string()});
    }
  }
  struct Entry {
    std::string label;
    fs::path path;
    bool stale;
  };
  std::vector<Entry> temporaries;
  std::vector<std::pair<fs::path, fs::path>> links;  // a link named like a dead run's temporary, its target
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::is_symlink(c.folder)) << c.label;
    const std::string name = "." + c.file + ".kovra-tmp-";
    // A pid beyond the kernel's limit never runs; pid 1 always does.
    temporaries.push_back({c.label, c.folder / (name + "999999999-1-0"), true});
    temporaries.push_back({c.label, c.folder / (name + "1-1-0"), false});
    const fs::path target = outside / std::to_string(links.size());
    kovra_test::write_file(target, kCrashKey);
    fs::create_symlink(target, c.folder / (name + "999999999-2-0"));
    links.emplace_back(c.folder / (name + "999999999-2-0"), target);
  }
  // Sub-folders that are links, below folders swept to some depth.
  for (const fs::path& sub : {home / ".codex" / "sessions", dir / "data" / "backups"}) {
    const fs::path target = outside / sub.filename();
    fs::create_directories(target);
    fs::create_directory_symlink(target, sub);
    temporaries.push_back({sub.string(), sub / ".0.backup.kovra-tmp-999999999-1-0", false});
  }
  for (const Entry& t : temporaries) kovra_test::write_file(t.path, kCrashKey);
  kovra_core::vault::Vault vault = kovra_core::vault::Vault::open();
  ASSERT_TRUE(cfg::recover_tool_writes_at_start(vault).ok());
  for (const Entry& t : temporaries) EXPECT_EQ(fs::exists(t.path), !t.stale) << t.label << ": " << t.path;
  for (const auto& [link, target] : links) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(kovra_test::read_file(target), kCrashKey) << target;
  }
}

// A mark left behind after the write had replaced config.toml, then the start
// at any later time: config.toml still exactly as the write made it goes back;
// one the user changed since (even a minute later, or by writing the same
// bytes again) stays as it is, with a copy and a note, and keeps the
// secure-store entry its records may name.
TEST(InterruptedWrite, StartUpPutsBackOnlyWhatTheInterruptedWriteLeft) {
  struct Case {
    const char* name;
    std::optional<std::string> edit;  // what the user writes over the write's file
    bool rolled_back;
  };
  const std::string written = "model = \"relay\"\n";
  const Case cases[] = {
      {"left as the write made it", std::nullopt, true},
      {"edited by hand", std::string("model = \"mine\" # edited by hand\n"), false},
      {"the same bytes written again", written, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashHomes h;
    h.seed();
    const auto before = kovra_test::file_state(kovra_core::paths::codex_config_path());
    {
      auto point = cfg::ConfigurationRecovery::capture("1800000000-left", "codex", /*in_memory=*/false);
      ASSERT_TRUE(point.ok());
      ASSERT_TRUE(point->begin("tool-credential-codex-left").ok());
      ASSERT_TRUE(h.vault.set("tool-credential-codex-left", kCrashKey).ok());
      ASSERT_TRUE(kovra_core::atomic::write_atomic(kovra_core::paths::codex_config_path(), written, true).ok());
      // The process ends here without settling the write.
    }
    if (c.edit) {
      const auto made = fs::last_write_time(kovra_core::paths::codex_config_path());
      {
        std::ofstream out(kovra_core::paths::codex_config_path(), std::ios::binary | std::ios::trunc);
        out << *c.edit;
      }
      // A moment later than the write, as any edit by hand is.
      fs::last_write_time(kovra_core::paths::codex_config_path(), made + std::chrono::seconds(2));
    }
    const auto found = kovra_test::file_state(kovra_core::paths::codex_config_path());
    const fs::path folder = kovra_core::paths::backups_dir() / "configuration" / "1800000000-left" / "codex";
    // Long after the crash.
    fs::last_write_time(folder / std::string(cfg::kInProgressName),
                        fs::last_write_time(kovra_core::paths::codex_config_path()) - std::chrono::hours(24));

    ASSERT_TRUE(cfg::recover_tool_writes_at_start(h.vault).ok());
    EXPECT_EQ(kovra_test::file_state(kovra_core::paths::codex_config_path()), c.rolled_back ? before : found);
    auto kept = h.vault.get("tool-credential-codex-left");
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->has_value(), !c.rolled_back);
    EXPECT_FALSE(fs::exists(folder / std::string(cfg::kInProgressName)));
    const auto notes = cfg::kept_after_interrupted_writes();
    if (c.rolled_back) {
      EXPECT_TRUE(notes.empty());
      continue;
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].tool, "codex");
    EXPECT_EQ(notes[0].folder, folder);
    EXPECT_EQ(notes[0].files, std::vector<std::string>{kovra_core::paths::codex_config_path().string()});
    ASSERT_EQ(notes[0].copies.size(), 1u);
    EXPECT_EQ(kovra_test::read_file(notes[0].copies[0]), *found.bytes);
    EXPECT_NE(notes[0].message.find(folder.string()), std::string::npos) << notes[0].message;
    EXPECT_NE(notes[0].message.find("恢复原始配置"), std::string::npos) << notes[0].message;
    // The way back from before the write still works.
    auto m = kovra_agents::manifest::Manifest::load();
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(kovra_agents::codex::restore_original(*m).ok());
    EXPECT_EQ(kovra_test::file_state(kovra_core::paths::codex_config_path()).bytes, before.bytes);
    // A second start changes nothing and the note stays.
    ASSERT_TRUE(cfg::recover_tool_writes_at_start(h.vault).ok());
    EXPECT_EQ(cfg::kept_after_interrupted_writes().size(), 1u);
  }
}

// Every file of `folder`, as it is.
std::map<std::string, kovra_test::FileState> folder_state(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  return files_state(files);
}

// The first commit point of a Codex connection at which config.toml holds
// the relay, the original is pinned in the manifest and the write is still
// marked; 0 when there is none.
int first_point_with_the_relay_in_place() {
  for (int at = 1; at < 100; ++at) {
    CrashHomes h;
    h.seed();
    auto preview = cfg::preview_locked(h.engine, crash_request({"codex"}, true));
    if (!preview.ok()) return 0;
    if (!kovra_test::run_until_commit(at, [&] { (void)cfg::apply_locked(h.engine, preview->preview_id, std::nullopt); })) {
      return 0;
    }
    const fs::path mark = kovra_core::paths::backups_dir() / "configuration" / preview->preview_id / "codex" /
                          std::string(cfg::kInProgressName);
    auto manifest = kovra_agents::manifest::Manifest::load();
    if (fs::exists(mark) && manifest.ok() && kovra_agents::codex::has_pinned_original(*manifest) &&
        kovra_test::read_file(kovra_core::paths::codex_config_path()).find(kCrashRelay) != std::string::npos) {
      return at;
    }
  }
  return 0;
}

// A recovery point whose record or copies are damaged, or whose files are no
// longer where the tool's folder is now, cannot be rolled back: start-up goes
// on, the point stays exactly as it is with its mark, the pages are told what
// is damaged and which file each copy is, and restore-original still brings
// the user's file back from the pinned original.
TEST(InterruptedWrite, ADamagedRecoveryPointIsKeptAndStartUpGoesOn) {
  const int at = first_point_with_the_relay_in_place();
  ASSERT_GT(at, 0);
  struct Case {
    const char* name;
    std::function<void(const fs::path& point, const fs::path& home)> damage;
    const char* problem;
  };
  const auto truncate_half = [](const fs::path& file) {
    const std::string text = kovra_test::read_file(file);
    kovra_test::write_file(file, text.substr(0, text.size() / 2));
  };
  const Case cases[] = {
      {"missing ledger", [](const fs::path& p, const fs::path&) { fs::remove(p / "ledger.json"); }, "缺失"},
      {"empty ledger", [](const fs::path& p, const fs::path&) { kovra_test::write_file(p / "ledger.json", ""); },
       "空文件"},
      {"truncated ledger", [&](const fs::path& p, const fs::path&) { truncate_half(p / "ledger.json"); }, "已损坏"},
      {"truncated copy", [&](const fs::path& p, const fs::path&) { truncate_half(p / "3.backup"); }, "3.backup"},
      {"another Codex home",
       [](const fs::path&, const fs::path& home) {
         fs::copy(home / "codex", home / "codex-moved", fs::copy_options::recursive);
       },
       "CODEX_HOME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashHomes h;
    h.seed();
    const fs::path config = kovra_core::paths::codex_config_path();
    const kovra_test::FileState original = kovra_test::file_state(config);
    auto preview = cfg::preview_locked(h.engine, crash_request({"codex"}, true));
    ASSERT_TRUE(preview.ok());
    ASSERT_TRUE(kovra_test::run_until_commit(at, [&] {
      (void)cfg::apply_locked(h.engine, preview->preview_id, std::nullopt);
    }));
    const fs::path point = kovra_core::paths::backups_dir() / "configuration" / preview->preview_id / "codex";
    c.damage(point, h.dir.path());
    const auto kept = folder_state(point);
    const auto crashed = files_state(CrashHomes::watched());
    std::optional<kovra_test::EnvGuard> moved;
    if (std::string_view(c.name) == "another Codex home") moved.emplace("CODEX_HOME", (h.dir / "codex-moved").string());

    auto start = cfg::recover_tool_writes_at_start(h.vault);
    ASSERT_TRUE(start.ok()) << start.error().to_string();
    EXPECT_EQ(folder_state(point), kept);
    for (const auto& [path, state] : crashed) EXPECT_EQ(kovra_test::file_state(path), state) << path;

    const std::vector<cfg::KeptPoint> points = cfg::kept_points();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].folder, point);
    EXPECT_EQ(points[0].tool, "codex");
    EXPECT_NE(points[0].problem.find(c.problem), std::string::npos) << points[0].problem;
    const auto config_copy = std::find_if(points[0].copies.begin(), points[0].copies.end(),
                                          [&](const cfg::KeptCopy& k) { return k.copy == point / "0.backup"; });
    ASSERT_NE(config_copy, points[0].copies.end());
    EXPECT_EQ(config_copy->original, std::optional<fs::path>(config));
    const auto record = cfg::kept_point_json(points[0]);
    EXPECT_EQ(record["kind"], "recovery_point");
    EXPECT_EQ(record["path"], point.string());

    auto manifest = kovra_agents::manifest::Manifest::load();
    ASSERT_TRUE(manifest.ok());
    ASSERT_TRUE(kovra_agents::codex::restore_original(*manifest).ok());
    EXPECT_EQ(kovra_test::file_state(config), original);
  }
}

// A write marked by another process that still runs is under way, not cut
// short: start-up leaves its files, its mark and its copy alone, and rolls
// it back once that process has ended without settling it.
TEST(InterruptedWrite, AWriteWhoseWriterStillRunsIsNotRolledBack) {
  for (const bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "in memory" : "on disk");
    CrashHomes h;
    h.seed();
    const fs::path config = kovra_core::paths::codex_config_path();
    const std::string before = kovra_test::read_file(config);
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto point = cfg::ConfigurationRecovery::capture("1800000000-live", "codex", in_memory);
      if (!point.ok() || !point->begin("").ok()) ::_exit(2);
      // Through the system's own writer, as a connection writes.
      if (!kovra_core::atomic::write_atomic(config, "model = \"relay\"\n", false).ok()) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      char byte = 0;
      (void)!::read(release[0], &byte, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const fs::path folder = (in_memory ? kovra_core::paths::app_data_dir() / "pending-tool-writes"
                                       : kovra_core::paths::backups_dir() / "configuration") /
                            "1800000000-live" / "codex";
    const auto marked = folder_state(folder);

    ASSERT_TRUE(cfg::recover_tool_writes_at_start(h.vault).ok());
    EXPECT_EQ(kovra_test::read_file(config), "model = \"relay\"\n");
    EXPECT_EQ(folder_state(folder), marked);
    EXPECT_TRUE(cfg::kept_points().empty());

    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ::close(ready[0]);
    ASSERT_TRUE(cfg::recover_tool_writes_at_start(h.vault).ok());
    EXPECT_EQ(kovra_test::read_file(config), before);
    EXPECT_FALSE(fs::exists(folder / std::string(cfg::kInProgressName)));
    EXPECT_TRUE(cfg::kept_points().empty());
  }
}

// Disconnect (restore false) or restore-original of `tool`, as one step the
// way the page's commands run them.
kovra_core::Result<void> undo_step(const std::string& tool, bool restore) {
  return cfg::as_one_step(tool, [&]() -> kovra_core::Result<void> {
    auto m = kovra_agents::manifest::Manifest::load();
    if (!m.ok()) return std::move(m).error();
    kovra_core::Result<void> r =
        tool == "claude" ? kovra_agents::claude::disconnect(*m)
        : restore        ? kovra_agents::codex::restore_original(*m)
                         : kovra_agents::codex::disconnect("kovra", *m, false);
    if (!r.ok()) return r;
    auto s = kovra_core::settings::Settings::load();
    if (!s.ok()) return std::move(s).error();
    s->agents.erase(cfg::settings_key(tool));
    return s->save();
  });
}

// `tool` connected once; reset() puts every home back to that state.
struct ConnectedOnce {
  CrashHomes h;
  std::map<std::string, kovra_test::FileState> original;
  std::map<std::string, kovra_test::FileState> connected;
  const std::vector<std::string> homes = {"codex", "claude", "data", "vault.json"};

  explicit ConnectedOnce(const std::string& tool) {
    h.seed();
    original = files_state(CrashHomes::watched());
    auto preview = cfg::preview_locked(h.engine, crash_request({tool}, true));
    EXPECT_TRUE(preview.ok());
    if (!preview.ok()) return;
    auto applied = cfg::apply_locked(h.engine, preview->preview_id, std::nullopt);
    EXPECT_TRUE(applied.ok() && applied->targets[0].status == "success");
    connected = files_state(CrashHomes::watched());
    fs::create_directories(h.dir / "connected");
    for (const std::string& home : homes) {
      fs::copy(h.dir / home, h.dir / "connected" / home, fs::copy_options::recursive);
    }
  }
  void reset() {
    for (const std::string& home : homes) {
      fs::remove_all(h.dir / home);
      fs::copy(h.dir / "connected" / home, h.dir / home, fs::copy_options::recursive);
    }
  }
};

// Disconnect and restore-original, killed at each commit point: the next
// start finds the tool still connected exactly as before the command, and
// the command run again then finishes the job.
TEST(InterruptedWrite, ADisconnectOrRestoreKilledAtAnyCommitPointIsRolledBackAtTheNextStart) {
  struct Case {
    const char* name;
    std::string tool;
    bool restore;  // restore-original rather than disconnect
  };
  const std::vector<Case> cases = {
      {"codex disconnect", "codex", false},
      {"codex restore original", "codex", true},
      {"claude code disconnect", "claude", false},
  };
  for (const Case& c : cases) {
    ConnectedOnce once(c.tool);
    CrashHomes& h = once.h;
    const auto& original = once.original;
    const auto& connected = once.connected;
    bool finished = false;
    int points = 0;
    for (int at = 1; !finished && at < 100; ++at) {
      const std::string label = std::string(c.name) + " before commit point " + std::to_string(at);
      once.reset();
      ASSERT_EQ(files_state(CrashHomes::watched()), connected) << label;

      bool ok_exit = false;
      const bool crashed = kovra_test::run_until_commit(at, [&] {
        if (!undo_step(c.tool, c.restore).ok()) ::_exit(3);
      }, &ok_exit);
      ASSERT_TRUE(crashed || ok_exit) << label << ": the command failed";
      ASSERT_TRUE(cfg::recover_tool_writes_at_start(h.vault).ok()) << label;
      if (crashed) {
        ++points;
        EXPECT_EQ(files_state(CrashHomes::watched()), connected) << label;
        ASSERT_TRUE(undo_step(c.tool, c.restore).ok()) << label << ": run again";
      } else {
        finished = true;
      }
      // Done: the relay key is out of the tool's files, the settings forget
      // the tool, and restore-original put the user's bytes back.
      EXPECT_FALSE(kovra_core::settings::Settings::load().value().agents.contains(cfg::settings_key(c.tool)))
          << label;
      for (const auto& p : cfg::target_paths(c.tool)) {
        const auto now = kovra_test::file_state(p);
        EXPECT_EQ(now.bytes.value_or("").find(kCrashKey), std::string::npos) << label << " " << p;
        if (c.restore) EXPECT_EQ(now, original.at(p.string())) << label << " " << p;
      }
      // Nothing left behind holds the key but the rolling copies the
      // adapters keep of a file before they change it.
      for (const char* home : {"codex", "claude", "data"}) {
        for (const std::string& holder : kovra_test::files_holding(h.dir / home, kCrashKey)) {
          EXPECT_NE(holder.find(".kovra-backup-"), std::string::npos) << label << " " << holder;
        }
      }
    }
    EXPECT_TRUE(finished) << c.name;
    EXPECT_GT(points, 2) << c.name;
  }
}

// The same commands killed at each commit point, then the user's hand: a
// restore finished by putting the pinned copies back, or config.toml edited
// after a disconnect. The next start leaves what the user wrote, and the
// command run again still finishes the job over it.
TEST(InterruptedWrite, ADisconnectOrRestoreKilledAtAnyCommitPointKeepsWhatTheUserDidSince) {
  struct Case {
    const char* name;
    bool restore;
  };
  const Case cases[] = {{"codex restore finished by hand", true}, {"codex disconnect, then an edit", false}};
  const std::string added = "\n# mine, after the crash\n";
  for (const Case& c : cases) {
    ConnectedOnce once("codex");
    CrashHomes& h = once.h;
    bool finished = false;
    int points = 0;
    for (int at = 1; !finished && at < 100; ++at) {
      const std::string label = std::string(c.name) + " after commit point " + std::to_string(at);
      once.reset();
      bool ok_exit = false;
      const bool crashed = kovra_test::run_until_commit(at, [&] {
        if (!undo_step("codex", c.restore).ok()) ::_exit(3);
      }, &ok_exit);
      ASSERT_TRUE(crashed || ok_exit) << label << ": the command failed";
      std::vector<fs::path> touched;
      if (c.restore) {
        for (const fs::path& p : cfg::target_paths("codex")) {
          overwrite_by_hand(p, *once.original.at(p.string()).bytes);
          touched.push_back(p);
        }
      } else {
        const fs::path p = kovra_core::paths::codex_config_path();
        overwrite_by_hand(p, kovra_test::read_file(p) + added);
        touched.push_back(p);
      }
      const auto by_hand = files_state(touched);

      ASSERT_TRUE(cfg::recover_tool_writes_at_start(h.vault).ok()) << label;
      for (const fs::path& p : touched) {
        EXPECT_EQ(kovra_test::file_state(p).bytes, by_hand.at(p.string()).bytes) << label << " " << p;
      }
      auto again = undo_step("codex", c.restore);
      ASSERT_TRUE(again.ok()) << label << ": run again: " << again.error().to_string();
      for (const fs::path& p : cfg::target_paths("codex")) {
        const auto now = kovra_test::file_state(p);
        EXPECT_EQ(now.bytes.value_or("").find(kCrashKey), std::string::npos) << label << " " << p;
        if (c.restore) EXPECT_EQ(now.bytes, once.original.at(p.string()).bytes) << label << " " << p;
      }
      if (!c.restore) {
        EXPECT_NE(kovra_test::read_file(kovra_core::paths::codex_config_path()).find(added), std::string::npos)
            << label;
      }
      if (crashed) {
        ++points;
      } else {
        finished = true;
      }
    }
    EXPECT_TRUE(finished) << c.name;
    EXPECT_GT(points, 2) << c.name;
  }
}

// The Codex home is full: config.toml is never changed, so the result says
// there was nothing to roll back, rather than "failed" from writing the same
// bytes back into the full folder; nothing was changed and no key is left.
TEST(InterruptedWrite, AFullCodexHomeReportsTheRollbackAsNotNeeded) {
  CrashHomes h;
  h.seed();
  const auto before = files_state(CrashHomes::watched());
  auto preview = cfg::preview_locked(h.engine, crash_request({"codex"}, true));
  ASSERT_TRUE(preview.ok());
  kovra_test::FailCreate full((h.dir / "codex").string() + "/.", ENOSPC);
  kovra_core::atomic::ScopedFsOps scoped(full);
  auto applied = cfg::apply_locked(h.engine, preview->preview_id, std::nullopt);
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  const auto& t = applied->targets.at(0);
  EXPECT_EQ(t.status, "failed");
  ASSERT_TRUE(t.error.has_value());
  EXPECT_EQ(t.error->code(), kovra_core::ErrorCode::DiskFull) << t.error->to_string();
  EXPECT_EQ(t.rollback, "not_needed");
  EXPECT_FALSE(t.configuration_written);
  EXPECT_EQ(files_state(CrashHomes::watched()), before);
  EXPECT_EQ(kovra_test::files_holding(h.dir / "codex", kCrashKey), std::vector<std::string>{});
}

// The Codex home fills up once config.toml is in place: auth.json's step
// fails, and so does putting config.toml back. The mark stays (with the
// records the way back needs), and once space is free the next start puts
// both files back with their bytes and modes.
class FullOnceConfigIsWritten : public kovra_core::atomic::FsOps {
 public:
  explicit FullOnceConfigIsWritten(std::string home) : home_(std::move(home)) {}
  bool armed = true;
  int open(const char* path, int flags, mode_t mode) override {
    if (armed && full_ && (flags & O_CREAT) != 0 && std::string_view(path).starts_with(home_)) {
      errno = ENOSPC;
      return -1;
    }
    return FsOps::open(path, flags, mode);
  }
  int rename(const char* from, const char* to) override {
    const int r = FsOps::rename(from, to);
    if (r == 0 && std::string_view(to).ends_with("/config.toml")) full_ = true;
    return r;
  }
  void sleep_for(std::chrono::milliseconds) override {}

 private:
  std::string home_;
  bool full_ = false;
};

TEST(InterruptedWrite, AFailedRollbackKeepsItsMarkUntilAStartPutsTheFilesBack) {
  CrashHomes h;
  h.seed();
  const auto before = files_state(CrashHomes::watched());
  auto preview = cfg::preview_locked(h.engine, crash_request({"codex"}, true));
  ASSERT_TRUE(preview.ok());
  FullOnceConfigIsWritten full((h.dir / "codex").string() + "/");
  {
    kovra_core::atomic::ScopedFsOps scoped(full);
    auto applied = cfg::apply_locked(h.engine, preview->preview_id, std::nullopt);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    const auto& t = applied->targets.at(0);
    EXPECT_EQ(t.status, "failed");
    EXPECT_EQ(t.rollback, "failed");
  }
  const fs::path point = kovra_core::paths::backups_dir() / "configuration" / preview->preview_id / "codex";
  EXPECT_TRUE(fs::exists(point / std::string(cfg::kInProgressName)));
  // The relay is still in config.toml, and the way back from its pinned
  // original is still recorded.
  ASSERT_NE(kovra_test::read_file(kovra_core::paths::codex_config_path()).find(kCrashKey), std::string::npos);
  auto m = kovra_agents::manifest::Manifest::load();
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(kovra_agents::codex::has_pinned_original(*m));

  // Space is free again: the next start finishes the rollback.
  ASSERT_TRUE(cfg::recover_tool_writes_at_start(h.vault).ok());
  EXPECT_EQ(files_state(CrashHomes::watched()), before);
  EXPECT_FALSE(fs::exists(point / std::string(cfg::kInProgressName)));
  EXPECT_TRUE(cfg::kept_after_interrupted_writes().empty());
}

}  // namespace interrupted_write_test
