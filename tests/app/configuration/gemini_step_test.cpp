// Gemini CLI connected, changed and restored through the additional-clients
// page's path, killed at each commit point of the step, then the next start:
// the user's Gemini files are as before or as after, byte for byte and mode
// for mode, the settings and the record in the secure store agree with them,
// the way back still brings back the user's own files and nothing left behind
// holds the key. The relay line is an HTTPS server on 127.0.0.1; the files,
// the settings and the secure-store file are the real ones in a temporary home.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agents/additional_clients/undo.h"
#include "app/accounts/account_app.h"
#include "app/accounts/credentials.h"
#include "app/additional_clients/configure.h"
#include "app/configuration/app_engine.h"
#include "app/configuration/local_providers/modes.h"
#include "app/configuration/recovery.h"
#include "app/state.h"
#include "core/formats/json.h"
#include "core/paths.h"
#include "core/runtime/runtime.h"
#include "support/commit_points.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace gemini_step_test {

namespace ac = kovra_app::additional_clients;
namespace cfg = kovra_app::configuration;
namespace fs = std::filesystem;
using kovra_agents::additional_clients::ConfigUndo;
using kovra_core::settings::Settings;
using kovra_test::FileState;

constexpr const char* kKey = "kv-gemini-step-secret-0123456789";

kovra_test::HttpReply gemini_stream() {
  kovra_test::HttpReply r;
  r.headers = {{"content-type", "text/event-stream"}};
  r.body = "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"OK\"}]},\"finishReason\":\"STOP\"}]}\n\n";
  return r;
}

class GeminiStep : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    relay_.on("GET", "/v1/models", [](const kovra_test::HttpRequest&) {
      kovra_test::HttpReply r;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = R"({"object":"list","data":[{"id":"gemini-2.5-pro"},{"id":"gemini-2.5-flash"}]})";
      return r;
    });
    for (const char* model : {"gemini-2.5-pro", "gemini-2.5-flash"}) {
      relay_.on("POST", std::string("/v1beta/models/") + model + ":streamGenerateContent",
                [](const kovra_test::HttpRequest&) { return gemini_stream(); });
    }
    std::ofstream(dir_ / "ca.pem") << tls_.cert_pem;
    ASSERT_TRUE(Settings::defaults().save().ok());
    ASSERT_TRUE(kovra_core::vault::Vault::open().set("cli-key", kKey).ok());
    services_.files = ac::desktop_client_files();
    services_.probe_client.use_system_proxy = false;
    services_.probe_client.ca_file = (dir_ / "ca.pem").string();
  }

  // The application as a start makes it; `recover`: with what a start runs
  // first for the tool writes.
  std::shared_ptr<kovra_app::state::App> start(bool recover) {
    kovra_app::state::AppOptions o;
    o.api_client.http.use_system_proxy = false;
    o.api_client.http.ca_file = (dir_ / "ca.pem").string();
    o.settings_resolver = cfg::local_providers::modes::resolve;
    if (recover) {
      o.tool_write_recovery = [](const fs::path&, const kovra_core::vault::Vault& vault) {
        return cfg::recover_tool_writes_at_start(vault);
      };
    }
    auto created = kovra_app::state::App::create(o);
    EXPECT_TRUE(created.ok()) << created.error().to_string();
    if (!created.ok()) return nullptr;
    auto app = *created;
    app->site.write()->lines = {{"a", "Line A", relay_.url(""), 1, std::nullopt}};
    return app;
  }

  kovra_core::Result<void> connect(const std::string& model) {
    auto app = start(false);
    if (!app) return kovra_core::KovraError(kovra_core::ErrorCode::Internal, "no start");
    ac::ConfigureRequest r;
    r.tool = "gemini";
    r.model = model;
    auto ctx = kovra_app::account_context(*app, [] {
      return kovra_core::Result<kovra_core::SecretString>(
          kovra_core::KovraError(kovra_core::ErrorCode::AuthFailed, "no"));
    });
    r.credential_ref = kovra_app::default_credential_ref(ctx).value();
    auto held = app->config_lock.lock();
    auto done = cfg::configure_additional_client_locked(*app, services_, r);
    if (!done.ok()) return std::move(done).error();
    return kovra_core::ok();
  }

  fs::path gemini(const char* name) const { return home_ / ".gemini" / name; }
  std::map<std::string, FileState> files() const {
    return kovra_test::files_state({gemini("settings.json"), gemini(".env")});
  }

  // The user's own files, with their own modes, and nothing connected.
  void seed_own_files() {
    fs::remove_all(home_ / ".gemini");
    fs::create_directories(home_ / ".gemini");
    kovra_test::write_file(gemini("settings.json"), "{\n  \"theme\": \"GitHub\",\n  \"model\": {\"name\": \"mine\"}\n}\n");
    fs::permissions(gemini("settings.json"), fs::perms(0644));
    kovra_test::write_file(gemini(".env"), "# my own\nGEMINI_API_KEY='users-own-key'\nEDITOR=vi\n");
    fs::permissions(gemini(".env"), fs::perms(0640));
    fs::remove_all(dir_ / "data");
    ASSERT_TRUE(Settings::defaults().save().ok());
    ASSERT_TRUE(kovra_core::vault::Vault::open().set("cli-key", kKey).ok());
  }

  // One attempt of a walk: the homes as saved in `pristine`, then `body` in a
  // child killed before its `at`-th commit point; true when it was killed.
  bool attempt(int at, const fs::path& pristine, const std::function<void()>& body) {
    copy_tree(pristine, dir_.path());
    bool ok_exit = false;
    const bool crashed = kovra_test::run_until_commit(at, body, &ok_exit);
    EXPECT_TRUE(crashed || ok_exit) << "the step failed";
    return crashed;
  }

  // The entries of the secure-store file.
  kovra_core::json::Json store() const {
    return kovra_core::json::Json::parse(kovra_test::read_file(dir_ / "data" / "vault.json"));
  }

  void copy_tree(const fs::path& from, const fs::path& to) {
    for (const char* part : {"home", "data"}) {
      fs::remove_all(to / part);
      if (fs::exists(from / part)) {
        fs::copy(from / part, to / part, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      }
    }
  }

  kovra_test::TempDir dir_;
  fs::path home_ = dir_ / "home";
  kovra_test::EnvGuard home_guard_{"HOME", home_.string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "data" / "vault.json").string()};
  kovra_test::EnvGuard gemini_home_{"GEMINI_CLI_HOME", std::nullopt};
  kovra_test::EnvGuard codex_home_{"CODEX_HOME", std::nullopt};
  kovra_test::EnvGuard claude_home_{"CLAUDE_CONFIG_DIR", std::nullopt};
  kovra_test::EnvGuard xdg_{"XDG_CONFIG_HOME", std::nullopt};
  kovra_test::TlsIdentity tls_ = kovra_test::make_test_identity();
  kovra_test::HttpServer relay_{tls_};
  ac::Services services_;
};

// A forked child has none of the parent's threads, while the process-wide
// runtime's pools still count those they had: the connection's blocking work
// would wait for a thread that is not there. The pools' idle threads end by
// themselves; true once none is left.
bool runtime_without_threads() {
  auto& runtime = kovra_core::runtime::Runtime::global();
  for (int waited = 0; waited < 150; ++waited) {
    if (runtime.task_threads() == 0 && runtime.blocking_threads() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(GeminiStep, AChangeKilledAtAnyCommitPointIsWholeAtTheNextStart) {
  if (!runtime_without_threads()) GTEST_SKIP() << "the process-wide runtime keeps threads that a child would lack";
  enum class Op { connect, change, restore };
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {{"first connection", Op::connect},
                        {"another model", Op::change},
                        {"restore", Op::restore}};
  const fs::path pristine = dir_ / "pristine";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed_own_files();
    const auto original = files();
    bool connected = false;
    if (c.op != Op::connect) {
      ASSERT_FALSE(kovra_test::run_until_commit(1 << 20, [&] { ::_exit(connect("gemini-2.5-pro").ok() ? 0 : 3); },
                                                &connected));
      ASSERT_TRUE(connected);
    }
    const auto body = [&] {
      ::alarm(60);
      kovra_core::Result<void> done = kovra_core::ok();
      if (c.op == Op::restore) {
        auto app = start(false);
        if (!app) ::_exit(4);
        done = cfg::restore_additional_client(*app, services_, "gemini");
      } else {
        done = connect(c.op == Op::change ? "gemini-2.5-flash" : "gemini-2.5-pro");
      }
      ::_exit(done.ok() ? 0 : 3);
    };
    fs::remove_all(pristine);
    fs::create_directories(pristine);
    copy_tree(dir_.path(), pristine);
    const auto before = files();
    bool once = false;
    ASSERT_FALSE(kovra_test::run_until_commit(1 << 20, body, &once));
    ASSERT_TRUE(once);
    const auto after = files();
    ASSERT_NE(after, before);
    ASSERT_EQ(c.op == Op::restore, after == original);

    bool finished = false;
    int points = 0;
    for (int at = 1; !finished && at < 100; ++at) {
      SCOPED_TRACE(at);
      const bool crashed = attempt(at, pristine, body);
      finished = !crashed;
      if (crashed) ++points;

      // The next start.
      auto app = start(true);
      ASSERT_TRUE(app);
      const auto now = files();
      EXPECT_TRUE(now == before || now == after) << "neither before nor after";
      if (finished) EXPECT_EQ(now, after);

      // The records know which: a binding and a record of the user's
      // original exactly while the files are connected, and the record
      // describes what is there.
      const bool on = now != original;
      const Settings saved = Settings::load().value();
      auto agent = saved.agents.find("gemini");
      const bool bound = agent != saved.agents.end() && agent->second.applied_binding.has_value();
      EXPECT_EQ(bound, on);
      auto record_text = app->vault->get(std::string(ac::kOriginalEntryPrefix) + "gemini");
      ASSERT_TRUE(record_text.ok());
      if (on) {
        ASSERT_TRUE(record_text->has_value()) << "no record of the original";
        auto record = ConfigUndo::from_json((*record_text)->view());
        ASSERT_TRUE(record.ok());
        for (const auto& f : record->files) {
          EXPECT_EQ(f.original, original.at(f.path.string()).bytes) << f.path;
          EXPECT_EQ(std::optional<std::string>(f.written), now.at(f.path.string()).bytes) << f.path;
        }
        if (bound) {
          EXPECT_EQ(agent->second.model, c.op == Op::change && now == after ? "gemini-2.5-flash" : "gemini-2.5-pro");
          auto key = app->vault->get(agent->second.applied_binding->vault_handle);
          ASSERT_TRUE(key.ok());
          EXPECT_TRUE(key->has_value() && (*key)->view() == kKey);
        }
      }
      // No key of a binding that is not saved, no step entry left.
      const kovra_core::json::Json entries = store();
      for (const auto& [name, value] : entries.items()) {
        EXPECT_FALSE(name.starts_with("additional-step-")) << name;
        if (!name.starts_with("tool-credential-gemini-")) continue;
        const bool named = (bound && agent->second.applied_binding->vault_handle == name) ||
                           std::find(saved.pending_local_credential_cleanup.begin(),
                                     saved.pending_local_credential_cleanup.end(),
                                     name) != saved.pending_local_credential_cleanup.end();
        EXPECT_TRUE(named) << name << " is named by no binding";
      }
      for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
        const std::string name = e.path().filename().string();
        if (e.path().string().starts_with(pristine.string())) continue;
        EXPECT_TRUE(name.find(".kovra-tmp-") == std::string::npos && !name.ends_with(".tmp")) << e.path();
      }
      for (const std::string& holder : kovra_test::files_holding(dir_.path(), kKey)) {
        if (holder.starts_with(pristine.string())) continue;
        const bool allowed = holder == (dir_ / "data" / "vault.json").string() ||
                             (on && holder == gemini(".env").string());
        EXPECT_TRUE(allowed) << holder << " holds the key";
      }

      // The way back: the user's own files, with their own modes.
      if (on) {
        auto back = cfg::restore_additional_client(*app, services_, "gemini");
        ASSERT_TRUE(back.ok()) << back.error().to_string();
      }
      EXPECT_EQ(files(), original);
      EXPECT_TRUE(kovra_test::files_holding(home_, kKey).empty());
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(points, 1);
  }
  fs::remove_all(pristine);
}

// The first connection killed at each commit point, then the user edits
// Gemini CLI's settings by hand, then the next start: the edit stays byte
// for byte, nothing of the step is left behind, and the way back either
// brings back the user's own files or refuses without touching the edit.
TEST_F(GeminiStep, AConnectionKilledAtAnyCommitPointKeepsAnEditMadeSince) {
  if (!runtime_without_threads()) GTEST_SKIP() << "the process-wide runtime keeps threads that a child would lack";
  const fs::path pristine = dir_ / "pristine";
  seed_own_files();
  const auto original = files();
  fs::remove_all(pristine);
  fs::create_directories(pristine);
  copy_tree(dir_.path(), pristine);
  const auto body = [&] {
    ::alarm(60);
    ::_exit(connect("gemini-2.5-pro").ok() ? 0 : 3);
  };
  bool finished = false;
  int points = 0;
  for (int at = 1; !finished && at < 100; ++at) {
    SCOPED_TRACE(at);
    const bool crashed = attempt(at, pristine, body);
    finished = !crashed;
    if (crashed) ++points;
    const fs::path edited_path = gemini("settings.json");
    const auto was = fs::last_write_time(edited_path);
    kovra_test::write_file(edited_path, kovra_test::read_file(edited_path) + "\n");
    fs::last_write_time(edited_path, was + std::chrono::seconds(2));
    const auto edited = kovra_test::file_state(edited_path);

    auto app = start(true);
    ASSERT_TRUE(app);
    EXPECT_EQ(kovra_test::file_state(edited_path), edited);
    const kovra_core::json::Json entries = store();
    for (const auto& [name, value] : entries.items()) EXPECT_FALSE(name.starts_with("additional-step-")) << name;

    auto back = cfg::restore_additional_client(*app, services_, "gemini");
    if (back.ok()) {
      EXPECT_EQ(files(), original);
    } else {
      EXPECT_EQ(kovra_test::file_state(edited_path), edited) << back.error().to_string();
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(points, 1);
  fs::remove_all(pristine);
}

}  // namespace gemini_step_test
