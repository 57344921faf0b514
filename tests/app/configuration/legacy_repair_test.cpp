// The legacy repair service: the target it derives from the verified Codex
// binding, and scan, run and restore through a real application object
// whose Codex connection the configuration engine applied against a
// loopback HTTPS relay.
#include "app/configuration/legacy_repair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/accounts/account_app.h"
#include "app/accounts/credentials.h"
#include "app/configuration/app_engine.h"
#include "app/desktop_config/refresh_support.h"
#include "app/state.h"
#include "core/paths.h"
#include "migrate/codex_home.h"
#include "platform/process_source.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace cfg = kovra_app::configuration;
namespace service = kovra_app::legacy_repair;
namespace fs = std::filesystem;
using kovra_app::state::App;
using kovra_core::ErrorCode;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;

// The scan test searches the view's JSON for this exact text, so it has to be a string that could
// not turn up there by chance.
constexpr const char* kKey = "kv-legacy-service-secret-0123456789";

// Folds both outcomes into one string, so a table row can expect success as "<ok>" and a failure
// as its exact message.
std::string message_of(const kovra_core::Result<service::RepairTarget>& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

TEST(LegacyRepairTarget, DerivedFromTheVerifiedBinding) {
  kovra_test::TempDir dir;
  // Set before Vault::open(), so the variable already names the temp file when the vault is
  // opened.
  kovra_test::EnvGuard vault_file{"KOVRA_VAULT_FILE", (dir / "vault.json").string()};
  const kovra_core::vault::Vault vault = kovra_core::vault::Vault::open();
  ASSERT_TRUE(vault.set("codex-key", kKey).ok());
  // The vault accepts a secret made only of whitespace, so refusing it is left to target_from().
  ASSERT_TRUE(vault.set("blank-key", " \t\n").ok());
  kovra_core::site::SiteConfig site;
  site.site_id = "kovrani";
  // The valid starting point. Each case gets its own copy and spoils or changes it through its
  // edit.
  kovra_core::settings::AppliedBinding good;
  good.codex_provider_id = "kovra";
  good.relay_base_url = "https://relay.example.com";
  good.vault_handle = "codex-key";
  good.verification = "passed";
  good.verified_at = "2026-01-01T00:00:00Z";
  using Edit = std::function<void(kovra_core::settings::AgentState&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string message;
  } cases[] = {
      {"passed and verified", [](auto&) {}, "<ok>"},
      {"configured with a fingerprint",
       [](auto& a) {
         // The two verification states need different proof: "passed" goes with verified_at,
         // "configured" with a fingerprint and no verified_at. This row swaps one complete set for
         // the other.
         a.applied_binding->verification = "configured";
         a.applied_binding->verified_at.reset();
         a.applied_binding->configuration_fingerprint = "fp";
       },
       "<ok>"},
      {"not connected", [](auto& a) { a.connected = false; }, "请先在工具中连接 Codex。"},
      {"no binding", [](auto& a) { a.applied_binding.reset(); }, "请先确认 Codex 的连接配置。"},
      {"passed without verified_at", [](auto& a) { a.applied_binding->verified_at.reset(); },
       "请先确认 Codex 的连接配置。"},
      {"configured with verified_at",
       [](auto& a) {
         // verified_at is still there from the starting binding, so the record carries both proofs
         // at once and is refused even though its fingerprint is present.
         a.applied_binding->verification = "configured";
         a.applied_binding->configuration_fingerprint = "fp";
       },
       "请先确认 Codex 的连接配置。"},
      {"configured without fingerprint",
       [](auto& a) {
         // Here neither proof is left: the time is cleared and the starting binding never had a
         // fingerprint.
         a.applied_binding->verification = "configured";
         a.applied_binding->verified_at.reset();
       },
       "请先确认 Codex 的连接配置。"},
      {"no provider", [](auto& a) { a.applied_binding->codex_provider_id.reset(); },
       "已保存记录缺少服务商，请先重新连接 Codex。"},
      {"missing key", [](auto& a) { a.applied_binding->vault_handle = "none"; },
       "本地已保存凭据缺失，请先重新连接 Codex。"},
      {"blank key", [](auto& a) { a.applied_binding->vault_handle = "blank-key"; },
       "本地已保存凭据缺失，请先重新连接 Codex。"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so an edit such as a reset binding cannot leak into the next row.
    kovra_core::settings::Settings settings = kovra_core::settings::Settings::defaults();
    kovra_core::settings::AgentState& agent = settings.agents["codex"];
    agent.connected = true;
    agent.applied_binding = good;
    c.edit(agent);
    auto t = service::target_from(settings, vault, site);
    EXPECT_EQ(message_of(t), c.message) << c.name;
    // Only the two "<ok>" rows get past this point; a failed result has no target to look into.
    if (!t.ok()) continue;
    EXPECT_EQ(t->site_id, "kovrani");
    EXPECT_EQ(t->provider_id, "kovra");
    EXPECT_EQ(t->endpoint, "https://relay.example.com");
    // The target carries the secret itself, looked up through the handle "codex-key", not the
    // handle.
    EXPECT_EQ(t->key.view(), kKey);
  }
  // Untouched default settings give the same message as an agent whose connected flag is false.
  EXPECT_EQ(message_of(service::target_from(kovra_core::settings::Settings::defaults(), vault, site)),
            "请先在工具中连接 Codex。");
}

// Builds one server-sent event; the empty line at the end closes it. sse("a", "{}") gives "event:
// a", "data: {}" and a blank line. The data must be a single line, because only one "data:" prefix
// is written.
std::string sse(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}

// Both handlers ignore the request, so the answers are the same whatever key or model is sent.
struct Relay {
  HttpServer server;
  explicit Relay(const kovra_test::TlsIdentity& tls) : server(tls) {
    server.on("GET", "/v1/models", [](const HttpRequest&) {
      HttpReply r;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = R"({"object":"list","data":[{"id":"gpt-5"}]})";
      return r;
    });
    server.on("POST", "/v1/responses", [](const HttpRequest&) {
      HttpReply r;
      r.headers = {{"Content-Type", "text/event-stream"}};
      // A minimal complete stream: the response opens as in_progress and then completes under the
      // same id with the assistant text "OK".
      r.body = sse("response.created",
                   R"({"type":"response.created","response":{"id":"r1","status":"in_progress"}})") +
               sse("response.completed",
                   R"({"type":"response.completed","response":{"id":"r1","status":"completed",)"
                   R"("output":[{"type":"message","role":"assistant","status":"completed",)"
                   R"("content":[{"type":"output_text","text":"OK"}]}]}})");
      return r;
    });
  }
};

class LegacyRepairService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = kovra_core::settings::Settings::defaults();
    s.issuer = platform_.issuer();
    s.client_id = "desktop";
    ASSERT_TRUE(s.save().ok());
    ASSERT_TRUE(kovra_core::vault::Vault::open().set("cli-key", kKey).ok());
    // The scripted configuration names the loopback relay as its address, and must be queued
    // before refresh_desktop_config() below.
    platform_.script({kovra_test::config_reply(5, relay_.server.url(""))});
    // The temporary stream closes at the end of this statement, so the certificate is fully on
    // disk before the app is created with its path.
    std::ofstream(dir_ / "ca.pem") << identity_.cert_pem;
    kovra_app::state::AppOptions o;
    // The relay is on loopback with a certificate made for the test, so requests must bypass a
    // system proxy and trust that certificate explicitly.
    o.api_client.http.use_system_proxy = false;
    o.api_client.http.ca_file = (dir_ / "ca.pem").string();
    auto created = App::create(o);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app_ = *created;
    ASSERT_TRUE(app_->refresh_desktop_config(false).ok());
    app_->site.write()->site_id = "kovrani";

    // The callback can only return AuthFailed, so no secret can be obtained through it; the key
    // comes from the vault entry saved above.
    const kovra_app::AccountContext context = kovra_app::account_context(*app_, [] {
      return kovra_core::Result<kovra_core::SecretString>(kovra_core::KovraError(ErrorCode::AuthFailed, "no"));
    });
    cfg::Engine engine = cfg::engine_for_app(*app_, context);
    // Keeps the outcome independent of whether Codex is installed on the machine running the test.
    engine.services.codex_installed = [] { return true; };
    cfg::ConfigRequest r;
    r.codex_cli_only = true;
    r.target_tools = {"codex"};
    r.credential_ref = kovra_app::default_credential_ref(context).value();
    r.model = "gpt-5";
    r.relay_line_id = "main";
    // Held across both preview and apply, and let go when SetUp returns, before the test body
    // calls the service.
    auto held = app_->config_lock.lock();
    auto preview = cfg::preview_locked(engine, r);
    ASSERT_TRUE(preview.ok()) << preview.error().to_string();
    auto applied = cfg::apply_locked(engine, preview->preview_id, std::nullopt);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    // An ok result alone is not enough: the outcome of the one requested tool is reported in its
    // own status.
    ASSERT_EQ(applied->targets[0].status, "success");
  }

  // Member order matters. The guards build their paths from dir_, relay_ needs identity_, and
  // scoped_ needs processes_. Destruction runs in reverse, so app_ lets go of its App first, while
  // the servers, environment and folder still exist.
  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "codex").string()};
  kovra_test::EnvGuard claude_{"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::TlsIdentity identity_ = kovra_test::make_test_identity();
  kovra_test::ConfigPlatform platform_;
  Relay relay_{identity_};
  kovra_migrate_test::FakeProcessSource processes_;
  kovra_platform::ScopedProcessSource scoped_{processes_};
  std::shared_ptr<App> app_;
};

TEST_F(LegacyRepairService, ScanRunAndRestoreThroughTheApp) {
  ASSERT_TRUE(app_);
  const fs::path home = kovra_core::paths::codex_home();
  // Taken after the connection was applied, so the final comparison expects the connected config
  // back, not an empty one.
  const std::string config = kovra_test::read_file(home / "config.toml");
  // Nothing legacy yet: nothing to repair and nothing written.
  auto clean = service::scan(*app_);
  ASSERT_TRUE(clean.ok()) << clean.error().to_string() << "\n" << config;
  EXPECT_FALSE(clean->needs_repair);
  EXPECT_EQ(clean->offsets_changed, 0u);
  auto none = service::run(*app_, clean->scan_token);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_EQ(none->status, "already_repaired");
  EXPECT_FALSE(none->backup_id);

  const std::string first =
      "{\"timestamp\":\"2025-03-01T08:15:02.118Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"t1\","
      "\"cwd\":\"/work\",\"model_provider\":\"openai\"}}\n";
  const fs::path session = home / "sessions/2025/03/01/rollout-2025-03-01T08-15-02-t1.jsonl";
  fs::create_directories(session.parent_path());
  // The second line has no provider to change; it shows that lines after the metadata survive the
  // round trip.
  kovra_test::write_file(session, first + "{}\n");
  auto view = service::scan(*app_);
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  EXPECT_TRUE(view->needs_repair);
  EXPECT_EQ(view->session_files, 1u);
  // config.toml is the same as at the first scan, which found nothing to repair; only the old
  // session file is new.
  EXPECT_TRUE(view->config_change);
  EXPECT_EQ(view->to_json().dump().find(kKey), std::string::npos);

  // Codex running: the run refuses with the process list.
  processes_.table = {{31, "codex"}};
  auto running = service::run(*app_, view->scan_token);
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().code(), ErrorCode::CodexRunning);
  EXPECT_TRUE(running.error().params().contains("processes"));
  processes_.table.clear();

  // The refused run did not use up the token: the same one works once the process table is empty.
  auto done = service::run(*app_, view->scan_token);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(done->status, "completed");
  // The session named "openai" as its provider before the run; the repaired file contains
  // "custom".
  EXPECT_NE(kovra_test::read_file(session).find("\"custom\""), std::string::npos);

  // The restore needs no binding: Codex disconnected meanwhile.
  ASSERT_TRUE(app_->update_settings([](kovra_core::settings::Settings& s) { s.agents["codex"].connected = false; }).ok());
  // A scan has to derive its target from a connected Codex, so it fails now, while the restore
  // below works from the backup id alone.
  EXPECT_FALSE(service::scan(*app_).ok());
  auto restored = service::restore(*app_, *done->backup_id);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(restored->status, "restored");
  EXPECT_EQ(kovra_test::read_file(session), first + "{}\n");
  EXPECT_EQ(kovra_test::read_file(home / "config.toml"), config);
}

TEST(LegacyRepairJoin, ATaskThatDidNotFinishIsInternal) {
  auto task = kovra_core::runtime::Runtime::global().run_blocking(
      []() -> kovra_core::Result<int> { throw std::runtime_error("boom"); });
  // The exception thrown inside the task comes out as an ordinary error result, and its own text
  // "boom" is replaced by a fixed message asking for a new scan.
  auto r = service::joined(task);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Internal);
  EXPECT_EQ(r.error().message(), "旧对话修复任务未完成，请重新扫描。");
}

}  // namespace
