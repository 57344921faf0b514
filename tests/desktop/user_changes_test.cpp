// What the user or the tool changes in a connected tool's file stays theirs
// through every later write of this application and either way back: after a
// disconnect, a line switch, a key switch or another connection, a restore of
// the original or undo-everything leaves the change in the file, or keeps
// the file it replaces in a copy that its answer names.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "agents/additional_clients/undo.h"
#include "agents/manifest.h"
#include "app/additional_clients/configure.h"
#include "app/additional_clients/page.h"
#include "app/configuration/app_engine.h"
#include "app/configuration/recovery.h"
#include "core/paths.h"
#include "desktop/additional_client_commands.h"
#include "desktop/agent_support.h"
#include "desktop/tool_step_support.h"
#include "support/commit_points.h"

namespace user_changes {

namespace fs = std::filesystem;
namespace ac = kovra_app::additional_clients;
using kovra_desktop::commands::Reply;
using kovra_test::PageJson;

constexpr const char* kSwitchedKey = "kv-agents-page-switched-9876543210";

enum class Tool { Codex, Claude, Gemini };
enum class Later { Disconnect, LineSwitch, KeySwitch, ConnectAgain, None };
enum class WayBack { RestoreOriginal, UndoEverything, OwnRestore };

// One application with every tool's home under its own temporary folder,
// the tools' files as the user had them before any connection, and both
// relay lines answering Gemini CLI's protocol as well.
struct World : kovra_test::AgentsFixture {
  kovra_test::EnvGuard gemini_home{"GEMINI_CLI_HOME", (dir_ / "gemini-home").string()};

  World() {
    kovra_test::write_bytes(codex_dir() / "config.toml", std::string("# my own settings\nmodel = \"o3\"\n"));
    kovra_test::write_bytes(codex_dir() / "auth.json", std::string("{\n  \"OPENAI_API_KEY\": \"sk-users-own\"\n}\n"));
    kovra_test::write_bytes(claude_dir() / "settings.json", std::string("{\n  \"env\": {\n    \"KEEP_ME\": \"1\"\n  }\n}\n"));
    kovra_test::write_bytes(gemini_dir() / "settings.json", std::string("{\n  \"general\": {\n    \"vimMode\": true\n  }\n}"));
    kovra_test::write_bytes(gemini_dir() / ".env", std::string("# mine\nHTTP_PROXY=http://127.0.0.1:3128\n"));
    for (kovra_test::RelayLine* line : {&main, &backup}) line->answer_gemini();
    start_agents();
    install_additional_clients();
  }
  ~World() {
    ac::install_services({});
    ac::cache().lock()->reset();
  }

  fs::path gemini_dir() const { return dir_ / "gemini-home" / ".gemini"; }

  void connect(Tool tool) {
    if (tool == Tool::Gemini) {
      const Reply r = configure_client("gemini", "gemini-2.5-pro");
      ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
      return;
    }
    const Reply preview = call("preview_agent_config", {{"req", request(tool == Tool::Codex ? "codex" : "claude")}});
    ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
    const Reply applied = call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
    ASSERT_EQ(applied.kind, Reply::Kind::Ok) << applied.to_wire();
    ASSERT_EQ(applied.value["targets"][0]["status"], "success") << applied.to_wire();
  }

  void later(Later write, Tool tool) {
    switch (write) {
      case Later::Disconnect: {
        const Reply r = call("disconnect_agent", {{"agent", tool == Tool::Codex ? "codex" : "claude"},
                                                  {"keepProviderId", false}});
        ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
        return;
      }
      case Later::LineSwitch: {
        const Reply p = call("preview_line_switch", {{"lineId", "backup"}});
        ASSERT_EQ(p.kind, Reply::Kind::Ok) << p.to_wire();
        const Reply r =
            call("switch_line", {{"lineId", "backup"}, {"expectedScope", p.value["scope_fingerprint"]}});
        ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
        ASSERT_EQ(r.value["targets"].size(), 1u) << r.to_wire();
        ASSERT_EQ(r.value["targets"][0]["status"], "success") << r.to_wire();
        return;
      }
      case Later::KeySwitch:
        ASSERT_TRUE(app->vault->set("cli-key", kSwitchedKey).ok());
        connect(tool);
        return;
      case Later::ConnectAgain:
        connect(tool);
        return;
      case Later::None:
        return;
    }
  }

  // The way back's answer: the folders it names as keeping the files it
  // replaced, or its refusal.
  struct Answer {
    bool ok = false;
    std::string text;
    std::vector<fs::path> kept;
  };
  Answer way_back(WayBack how) {
    Answer out;
    Reply r = how == WayBack::RestoreOriginal ? call("restore_agent_original", {{"agent", "codex"}})
              : how == WayBack::OwnRestore    ? call("restore_gemini")
                                              : call("uninstall_revert");
    out.ok = r.kind == Reply::Kind::Ok;
    out.text = r.to_wire();
    if (!out.ok) return out;
    if (r.value.is_object() && r.value.contains("kept_copy")) out.kept.push_back(r.value["kept_copy"].get<std::string>());
    if (r.value.is_array()) {
      const std::string prefix = "kept files a restore replaced: ";
      for (const auto& line : r.value) {
        const std::string text = line.get<std::string>();
        if (text.starts_with(prefix)) out.kept.push_back(text.substr(prefix.size()));
      }
    }
    return out;
  }
};

// Where a kept copy named by a way back holds `file` with `change` in it.
bool kept_with(const std::vector<fs::path>& folders, const fs::path& file, const std::string& change) {
  for (const fs::path& folder : folders) {
    const auto ledger = kovra_app::configuration::OperationBackup::load_ledger(folder, {file});
    if (!ledger.ok()) continue;
    for (const auto& record : ledger->files) {
      if (record.original == file && fs::exists(record.backup) &&
          kovra_test::read_bytes(record.backup).find(change) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

TEST(UserChanges, StayTheUsersThroughEveryLaterWriteAndEitherWayBack) {
  struct File {
    const char* name;
    Tool tool;
    std::function<fs::path(const World&)> path;
    std::function<std::string(const std::string&)> change;  // the user's change of the file's text
    const char* mark;                                        // found in the text only after it
  };
  const File files[] = {
      {"Codex config.toml", Tool::Codex, [](const World& w) { return w.codex_dir() / "config.toml"; },
       [](const std::string& text) { return text + "\n[projects.\"/home/me/work\"]\ntrust_level = \"trusted\"\n"; },
       "/home/me/work"},
      // As a Codex login writes it, the global key absent.
      {"Codex auth.json", Tool::Codex, [](const World& w) { return w.codex_dir() / "auth.json"; },
       [](const std::string&) {
         return std::string("{\n  \"auth_mode\": \"chatgpt\",\n  \"tokens\": {\n    \"access_token\": "
                            "\"at-users-login\",\n    \"refresh_token\": \"rt-users-login\"\n  },\n"
                            "  \"last_refresh\": \"2026-12-31T09:00:00Z\"\n}\n");
       },
       "at-users-login"},
      {"Claude Code settings.json", Tool::Claude, [](const World& w) { return w.claude_dir() / "settings.json"; },
       [](const std::string& text) {
         PageJson doc = PageJson::parse(text);
         doc["permissions"] = {{"allow", {"Bash(users-own:*)"}}};
         return doc.dump(2) + "\n";
       },
       "Bash(users-own:*)"},
      {"Gemini CLI settings.json", Tool::Gemini, [](const World& w) { return w.gemini_dir() / "settings.json"; },
       [](const std::string& text) {
         PageJson doc = PageJson::parse(text);
         doc["ui"] = {{"theme", "users-own-theme"}};
         return doc.dump(2);
       },
       "users-own-theme"},
      {"Gemini CLI .env", Tool::Gemini, [](const World& w) { return w.gemini_dir() / ".env"; },
       [](const std::string& text) { return text + "USERS_OWN_VARIABLE=kept\n"; }, "USERS_OWN_VARIABLE=kept"},
  };
  struct Case {
    const char* name;
    Later later;
    WayBack way_back;
  };
  const Case cases[] = {
      {"disconnect, restore original", Later::Disconnect, WayBack::RestoreOriginal},
      {"disconnect, undo everything", Later::Disconnect, WayBack::UndoEverything},
      {"line switch, restore original", Later::LineSwitch, WayBack::RestoreOriginal},
      {"line switch, undo everything", Later::LineSwitch, WayBack::UndoEverything},
      {"line switch, own restore", Later::LineSwitch, WayBack::OwnRestore},
      {"key switch, restore original", Later::KeySwitch, WayBack::RestoreOriginal},
      {"key switch, undo everything", Later::KeySwitch, WayBack::UndoEverything},
      {"key switch, own restore", Later::KeySwitch, WayBack::OwnRestore},
      {"connected again, restore original", Later::ConnectAgain, WayBack::RestoreOriginal},
      {"connected again, undo everything", Later::ConnectAgain, WayBack::UndoEverything},
      {"connected again, own restore", Later::ConnectAgain, WayBack::OwnRestore},
      {"no later write, restore original", Later::None, WayBack::RestoreOriginal},
      {"no later write, undo everything", Later::None, WayBack::UndoEverything},
      {"no later write, own restore", Later::None, WayBack::OwnRestore},
  };
  for (const File& f : files) {
    for (const Case& c : cases) {
      // Restore-original is Codex's; the own restore the receipt clients';
      // Gemini CLI has no disconnect of its own.
      if (c.way_back == WayBack::RestoreOriginal && f.tool != Tool::Codex) continue;
      if (c.way_back == WayBack::OwnRestore && f.tool != Tool::Gemini) continue;
      if (c.later == Later::Disconnect && f.tool == Tool::Gemini) continue;
      SCOPED_TRACE(std::string(f.name) + ": " + c.name);
      World w;
      const fs::path path = f.path(w);
      const std::string before = kovra_test::read_bytes(path);
      ASSERT_NO_FATAL_FAILURE(w.connect(f.tool));
      kovra_test::write_bytes(path, f.change(kovra_test::read_bytes(path)));
      const std::string changed = kovra_test::read_bytes(path);
      ASSERT_NE(changed.find(f.mark), std::string::npos);
      ASSERT_EQ(before.find(f.mark), std::string::npos);
      ASSERT_NO_FATAL_FAILURE(w.later(c.later, f.tool));
      if (c.later == Later::KeySwitch) {
        // The switch wrote the new key: the file was written again.
        const fs::path keyed = f.tool == Tool::Codex ? w.codex_dir() / "config.toml" : path.parent_path() /
                               (f.tool == Tool::Claude ? "settings.json" : ".env");
        ASSERT_NE(kovra_test::read_bytes(keyed).find(kSwitchedKey), std::string::npos);
      }
      ASSERT_NE(kovra_test::read_bytes(path).find(f.mark), std::string::npos) << "a later write dropped the change";

      const World::Answer answer = w.way_back(c.way_back);
      const std::string now = fs::exists(path) ? kovra_test::read_bytes(path) : std::string();
      const bool in_file = now.find(f.mark) != std::string::npos;
      EXPECT_TRUE(in_file || kept_with(answer.kept, path, f.mark))
          << "the change is neither in " << path << " nor in a copy the answer names: " << answer.text;
      if (answer.ok) {
        // The way back did its work: no key of this application is left.
        EXPECT_EQ(now.find(kovra_test::kCliKey), std::string::npos) << now;
        EXPECT_EQ(now.find(kSwitchedKey), std::string::npos) << now;
      } else {
        // Only a receipt that no longer describes the file, changed since
        // it was written, refuses; the file then stays as the user left it.
        EXPECT_TRUE(f.tool == Tool::Gemini && c.later == Later::None) << answer.text;
        EXPECT_EQ(now, changed);
      }
    }
  }
}

// A login with a key of the user's after the connection (auth.json as
// `codex login --with-api-key` writes it) is theirs through any later write
// of this application, which takes the key out of the file again, and every
// way back: auth.json ends holding that key, not the one it replaced, or a
// copy the answer names holds it; on a manifest with the mark of the change
// and on one from before the mark.
TEST(UserChanges, ALoginWithAKeyOutlivesEveryLaterWriteAndWayBack) {
  enum class Back { Disconnect, RestoreOriginal, UndoEverything };
  const struct {
    const char* name;
    Later later;
  } writes[] = {{"line switch", Later::LineSwitch}, {"key switch", Later::KeySwitch}, {"connected again", Later::ConnectAgain}};
  const struct {
    const char* name;
    Back back;
  } backs[] = {{"disconnect", Back::Disconnect}, {"restore original", Back::RestoreOriginal},
               {"undo everything", Back::UndoEverything}};
  const std::string login_key = "sk-users-login-after-connecting-4242";
  for (const auto& write : writes) {
    for (const auto& back : backs) {
      for (const bool marked : {true, false}) {
        SCOPED_TRACE(std::string(write.name) + ", " + back.name + (marked ? "" : ", a manifest without the mark"));
        World w;
        const fs::path auth = w.codex_dir() / "auth.json";
        ASSERT_NO_FATAL_FAILURE(w.connect(Tool::Codex));
        kovra_test::write_bytes(auth, "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"" + login_key + "\"\n}\n");
        ASSERT_NO_FATAL_FAILURE(w.later(write.later, Tool::Codex));
        if (!marked) {
          auto m = kovra_agents::manifest::Manifest::load();
          ASSERT_TRUE(m.ok());
          for (auto& [id, entry] : m->files) entry.user_changed_since.reset();
          ASSERT_TRUE(m->save().ok());
        }
        World::Answer answer;
        if (back.back == Back::Disconnect) {
          const Reply r = w.call("disconnect_agent", {{"agent", "codex"}, {"keepProviderId", false}});
          answer.ok = r.kind == Reply::Kind::Ok;
          answer.text = r.to_wire();
        } else {
          answer = w.way_back(back.back == Back::RestoreOriginal ? WayBack::RestoreOriginal : WayBack::UndoEverything);
        }
        ASSERT_TRUE(answer.ok) << answer.text;
        const std::string now = fs::exists(auth) ? kovra_test::read_bytes(auth) : std::string();
        EXPECT_TRUE(now.find(login_key) != std::string::npos || kept_with(answer.kept, auth, login_key))
            << "the login is neither in auth.json nor in a copy the answer names: " << now << answer.text;
        EXPECT_EQ(now.find("sk-users-own"), std::string::npos) << "the key the login replaced came back: " << now;
        const std::string config = kovra_test::read_bytes(w.codex_dir() / "config.toml");
        EXPECT_EQ(config.find(kovra_test::kCliKey), std::string::npos) << config;
        EXPECT_EQ(config.find(kSwitchedKey), std::string::npos) << config;
      }
    }
  }
}

// A connect that finds the disk full from one of its writes on, and cannot
// put its files back, then the same connect again once there is space, a
// start and a way back: the good connect settles the failed one, so that the
// start keeps it, and the way back gives the user's files back as they were
// before the first, failed connect, bytes and mode.
TEST(HeldWrites, AGoodRetrySettlesAConnectAFullDiskCutShort) {
  struct Case {
    const char* name;
    Tool tool;
    const char* way;  // "disconnect", "restore", "own restore", "undo"
  };
  const Case cases[] = {
      {"Codex, disconnect", Tool::Codex, "disconnect"},
      {"Codex, restore original", Tool::Codex, "restore"},
      {"Codex, undo everything", Tool::Codex, "undo"},
      {"Claude Code, disconnect", Tool::Claude, "disconnect"},
      {"Claude Code, undo everything", Tool::Claude, "undo"},
      {"Gemini CLI, own restore", Tool::Gemini, "own restore"},
      {"Gemini CLI, undo everything", Tool::Gemini, "undo"},
  };
  for (const Case& c : cases) {
    bool finished = false;
    int failed = 0;
    for (int at = 1; !finished && at < 60; ++at) {
      const std::string label = std::string(c.name) + ", full from write " + std::to_string(at);
      SCOPED_TRACE(label);
      World w;
      const std::vector<fs::path> paths =
          c.tool == Tool::Codex    ? std::vector<fs::path>{w.codex_dir() / "config.toml", w.codex_dir() / "auth.json"}
          : c.tool == Tool::Claude ? std::vector<fs::path>{w.claude_dir() / "settings.json"}
                                   : std::vector<fs::path>{w.gemini_dir() / "settings.json", w.gemini_dir() / ".env"};
      // The user's own modes, not this application's 0600.
      for (const fs::path& p : paths) fs::permissions(p, fs::perms(0640));
      const auto original = kovra_test::files_state(paths);

      bool connected_at_once = false;
      std::string refused;
      Reply preview;
      // The published configuration fetched and kept before the disk fills.
      ASSERT_TRUE(w.app->refresh_desktop_config(false).ok());
      if (c.tool != Tool::Gemini) {
        preview = w.call("preview_agent_config", {{"req", w.request(c.tool == Tool::Codex ? "codex" : "claude")}});
        ASSERT_EQ(preview.kind, Reply::Kind::Ok) << preview.to_wire();
      }
      {
        kovra_test::FullFromWrite full(at, /*stays=*/true);
        kovra_core::atomic::ScopedFsOps scoped(full);
        if (c.tool == Tool::Gemini) {
          connected_at_once = w.configure_client("gemini", "gemini-2.5-pro").kind == Reply::Kind::Ok;
        } else {
          const Reply applied = w.call("apply_agent_config", {{"previewId", preview.value["preview_id"]}});
          connected_at_once = applied.kind == Reply::Kind::Ok && applied.value["targets"][0]["status"] == "success";
        }
        finished = full.seen() < at;
        refused = full.first_refused();
      }
      SCOPED_TRACE("first refused: " + refused);
      if (!connected_at_once) ++failed;
      ASSERT_NO_FATAL_FAILURE(w.connect(c.tool));
      const auto connected = kovra_test::files_state(paths);
      ASSERT_NE(connected, original);

      kovra_test::next_start(*w.app);
      EXPECT_EQ(kovra_test::files_state(paths), connected) << "the start rolled back over the good connect";

      const std::string agent = c.tool == Tool::Codex ? "codex" : "claude";
      const Reply back = std::string(c.way) == "disconnect"
                             ? w.call("disconnect_agent", {{"agent", agent}, {"keepProviderId", false}})
                         : std::string(c.way) == "restore"     ? w.call("restore_agent_original", {{"agent", "codex"}})
                         : std::string(c.way) == "own restore" ? w.call("restore_gemini")
                                                               : w.call("uninstall_revert");
      ASSERT_EQ(back.kind, Reply::Kind::Ok) << back.to_wire();
      EXPECT_EQ(kovra_test::files_state(paths), original);
    }
    EXPECT_TRUE(finished) << c.name;
    EXPECT_GT(failed, 0) << c.name;
  }
}

}  // namespace user_changes
