// Preview then apply against two relay lines on 127.0.0.1 with temporary
// Codex and Claude Code homes, the real file store and secure-store file;
// failures are injected through the engine's step seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/manifest.h"
#include "api/client.h"
#include "app/configuration/claude_stream.h"
#include "app/configuration/engine.h"
#include "core/atomic.h"
#include "core/paths.h"
#include "core/redact.h"
#include "support/fs_faults.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace cfg = kovra_app::configuration;
namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;

// The one secret resolve_secret hands out, whatever credential is asked for. Tests compare it with
// what lands in the vault and search previews and error texts for it, so it must stay distinctive
// enough not to appear in ordinary output.
constexpr const char* kKey = "kv-engine-secret-0123456789";

// Replaces the whole file and creates missing parent folders, since the temporary homes start
// without them. Binary mode keeps "\n" as one byte on each platform, which the byte-for-byte
// comparisons rely on.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// An absent file gives nullopt and an empty one gives "", so comparing two reads also notices a
// file that was created or deleted in between.
std::optional<std::string> read(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds one server-sent event whose name is the first "type" value in the JSON; the 8 skips the
// characters of "type":" including its quotes. For {"type":"message_stop"} the match is at 1, the
// name starts at 9 and ends before the next quote, giving "event: message_stop". The outer type
// must come first in data, ahead of nested ones, and data must stay on one line because the blank
// line ends the event.
std::string sse(const std::string& data) {
  const auto at = data.find("\"type\":\"") + 8;
  return "event: " + data.substr(at, data.find('"', at) - at) + "\ndata: " + data + "\n\n";
}

// A relay line: the model list, a streamed Responses reply and a streamed
// Messages reply; `status` turns every reply into that error status.
struct FakeRelay {
  // The handlers registered in the constructor capture this, so a FakeRelay has to stay where it
  // was built for as long as its server answers.
  HttpServer server;
  // Read when a request arrives rather than when the handler is registered, so a change applies
  // from the next reply on. The body is sent unchanged along with the error status.
  int status = 200;
  FakeRelay() {
    server.on("GET", "/v1/models", [this](const HttpRequest&) {
      HttpReply r;
      r.status = status;
      r.headers = {{"Content-Type", "application/json"}};
      // The order and contents matter to the tests: "gpt-5" is the model Fixture::request asks
      // for, "not-listed" is refused because it is absent here, and the one-step run must pick
      // "claude-sonnet-4-5" although "claude-x" stands before it.
      r.body = R"({"object":"list","data":[{"id":"gpt-5"},{"id":"claude-x"},{"id":"claude-sonnet-4-5"}]})";
      return r;
    });
    server.on("POST", "/v1/responses", [this](const HttpRequest&) {
      HttpReply r;
      r.status = status;
      r.headers = {{"Content-Type", "text/event-stream"}};
      // The reply text "OK" arrives in the completed event alone; there are no delta events, so a
      // reader has to take the text from the final output list.
      r.body = sse(R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress"}})") +
               sse(R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","output":[{"type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"OK"}]}]}})");
      return r;
    });
    server.on("POST", "/v1/messages", [this](const HttpRequest&) {
      HttpReply r;
      r.status = status;
      r.headers = {{"Content-Type", "text/event-stream"}};
      // A full Messages stream in protocol order: the message opens empty, one text block opens,
      // receives "OK" as a delta and closes, then the stop reason and the final event follow.
      r.body = sse(R"({"type":"message_start","message":{"type":"message","role":"assistant","id":"m1","content":[]}})") +
               sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
               sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"OK"}})") +
               sse(R"({"type":"content_block_stop","index":0})") +
               sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
               sse(R"({"type":"message_stop"})");
      return r;
    });
  }
  std::string base() const { return server.url(""); }
  // Sums the three routes registered above, so a result of 0 means this line saw neither a model
  // listing nor a verification call.
  std::size_t requests() const {
    return server.count("/v1/models") + server.count("/v1/responses") + server.count("/v1/messages");
  }
};

// A complete engine on temporary homes. The services that reach the relay go over real HTTP to the
// two local lines; the others answer from fields a test can change between preview and apply. The
// engine and the lambdas point into this object, so it must not be copied or moved.
struct Fixture {
  // Member order is part of the setup: the folder comes first, then the environment guards, and
  // after them the members that may look paths up. Destruction runs in reverse, so the variables
  // are restored before the folder goes away.
  kovra_test::TempDir dir;
  kovra_test::EnvGuard codex{"CODEX_HOME", (dir / "codex").string()};
  kovra_test::EnvGuard claude{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
  kovra_test::EnvGuard data{"KOVRA_DATA_DIR", (dir / "data").string()};
  kovra_test::EnvGuard vault_file{"KOVRA_VAULT_FILE", (dir / "vault.json").string()};
  // Two separate servers, so the request counts tell which line the engine actually contacted.
  FakeRelay line_a, line_b;
  kovra_core::runtime::RwLock<kovra_core::settings::Settings> settings{
      kovra_core::settings::Settings::defaults()};
  kovra_core::runtime::RwLock<kovra_core::site::SiteConfig> site;
  // Opened in a member initializer, which works because KOVRA_VAULT_FILE was already redirected by
  // the guard declared above it. Moving it ahead of the guards would open the vault with the
  // environment of the person running the tests.
  kovra_core::vault::Vault vault = kovra_core::vault::Vault::open();
  cfg::PendingConfigs pending;
  kovra_app::desktop_config::ResolvedDesktopConfig desktop;
  // Fixed time in Unix seconds, 2027-01-15 08:00:00 UTC. Tests move it by hand, so expiry is
  // checked without waiting.
  std::int64_t clock = 1'800'000'000;
  cfg::Engine engine;
  std::string policy = "policy-1";

  Fixture() {
    {
      // The inner scope releases the write guard before the rest of the setup goes on.
      auto s = site.write();
      s->relay_base_url = line_a.base();
      // Line b is configured with a trailing slash and line a without one. Tests expect the
      // address back exactly as configured, so this difference shows whether the engine rewrites
      // it.
      s->lines = {{"a", "Line A", line_a.base(), 1, std::nullopt},
                  {"b", "Line B", line_b.base() + "/", 1, std::nullopt}};
    }
    settings.write()->relay_base_url = line_a.base();
    desktop.backend_url = "https://platform.example";
    // The published version a preview is made against; the refusal test raises it to 4 to make an
    // existing preview stale.
    desktop.published.config_version = 3;
    desktop.published.schema_version = 1;
    desktop.published.config.codex.provider_id = "kovra";
    desktop.published.config.codex.provider_name = "Kovra";
    // The engine receives plain pointers and owns none of these objects; they are members of the
    // same fixture and so live as long as it does.
    engine.settings = &settings;
    engine.site = &site;
    engine.vault = &vault;
    engine.pending = &pending;
    auto& s = engine.services;
    // Returns the current value of desktop on each call, so an edit made after the preview is what
    // apply sees.
    s.current_desktop_config = [this]() -> kovra_core::Result<kovra_app::desktop_config::ResolvedDesktopConfig> {
      return desktop;
    };
    // Stands for the key's policy as seen now. Changing the policy field between preview and apply
    // is how a test simulates an altered key.
    s.credential_metadata = [this](const auto&, std::string_view) -> kovra_core::Result<std::string> {
      return policy;
    };
    s.resolve_secret = [](const auto&) -> kovra_core::Result<kovra_core::SecretString> {
      return kovra_core::SecretString(std::string_view(kKey));
    };
    // The three relay calls build a real client for the base address they are given, so the choice
    // of line made by the engine decides which local server gets the request.
    s.relay_models = [](std::string_view base, std::string_view key) {
      return client(base).relay_models(key);
    };
    s.relay_smoke = [](std::string_view base, std::string_view key, std::string_view model) {
      return client(base).relay_smoke(key, model);
    };
    s.claude_messages = [](std::string_view base, std::string_view key, std::string_view model) {
      return cfg::verify_claude_messages(client(base), base, key, model);
    };
    s.codex_installed = [] { return true; };
    s.claude_installed = [] { return true; };
    s.now_seconds = [this] { return clock; };
    // Looks up the key a tool was connected with, by the handle in its binding. A failed vault
    // read passes its own error on, while a successful read that finds no entry becomes
    // ConfigAmbiguous; the two cases need separate checks because the result wraps an optional.
    s.tool_secret = [this](const kovra_core::settings::AppliedBinding& b)
        -> kovra_core::Result<kovra_core::SecretString> {
      auto got = vault.get(b.vault_handle);
      if (!got.ok()) return std::move(got).error();
      if (!*got) return KovraError(ErrorCode::ConfigAmbiguous, "missing tool key");
      return kovra_core::SecretString((*got)->view());
    };
  }

  static kovra_api::client::ApiClient client(std::string_view base) {
    kovra_api::client::ApiClientOptions options;
    // A proxy configured on the machine must not get between the test and the servers on
    // 127.0.0.1.
    options.http.use_system_proxy = false;
    return kovra_api::client::ApiClient::create("https://platform.example", base, options)
        .value()
        .with_relay_base(base);
  }

  // The default request leaves the line unset, which selects line a, and covers the Codex command
  // line without the desktop app. Pass cli_only = false to include the app, which changes the
  // warnings, the verification and where the recovery point is kept.
  static cfg::ConfigRequest request(std::vector<std::string> tools, bool cli_only = true) {
    cfg::ConfigRequest r;
    r.target_tools = std::move(tools);
    // Source, issuer, subject and key id, in that order. The default-key test reads the same four
    // values back from the settings, with 7 as cli_key_id.
    r.credential_ref = {"user", "https://platform.example", "u1", 7, std::nullopt};
    r.model = "gpt-5";
    r.codex_cli_only = cli_only;
    return r;
  }

  // The files an apply may touch or that must come back after a failure. The paths are looked up
  // on each call, so they follow the environment guards. The vault file is not among them; tests
  // query the vault for leftover keys instead.
  std::vector<fs::path> watched() const {
    return {kovra_core::paths::codex_config_path(), kovra_core::paths::codex_auth_path(),
            kovra_core::paths::claude_settings_path(), kovra_core::paths::claude_dir() / "config.json",
            kovra_core::paths::manifest_path(), kovra_core::paths::settings_path()};
  }
  // Entries keep the order of watched(), so two snapshots are equal exactly when each file has the
  // same bytes, or is absent, in both.
  std::vector<std::optional<std::string>> snapshot() const {
    std::vector<std::optional<std::string>> out;
    for (const fs::path& p : watched()) out.push_back(read(p));
    return out;
  }
};

TEST(Engine, PreviewThenApplyWritesBothToolsOnTheChosenLine) {
  Fixture f;
  // The user's own key must not surface in the preview, and the unrelated "theme" entry must
  // survive the write.
  write(kovra_core::paths::claude_settings_path(),
        R"({"env":{"ANTHROPIC_API_KEY":"users-own-key-xyz"},"theme":"dark"})");
  cfg::ConfigRequest req = Fixture::request({"codex", "claude"}, false);
  req.relay_line_id = "b";
  auto preview = cfg::preview_locked(f.engine, req);
  ASSERT_TRUE(preview.ok()) << preview.error().to_string();
  EXPECT_EQ(preview->relay_base_url, f.line_b.base() + "/");
  EXPECT_EQ(preview->warnings.size(), 3u);
  // The fixture clock stands at 08:00:00 UTC and the preview lives for kPreviewLifetimeSeconds, so
  // the expected end of 08:05:00 pins that lifetime to 300 seconds.
  EXPECT_EQ(preview->expires_at, "2027-01-15T08:05:00+00:00");
  // Searching the whole serialized preview covers each field that would reach a user interface,
  // including any added later.
  const std::string shown = kovra_core::json::to_compact(kovra_core::json::write(*preview)).value();
  EXPECT_EQ(shown.find("users-own-key-xyz"), std::string::npos);
  EXPECT_EQ(shown.find(kKey), std::string::npos);
  // The engine keeps the preview on its side; apply receives just the id and finds the rest here.
  EXPECT_EQ(f.pending.size(), 1u);

  auto applied = cfg::apply_locked(f.engine, preview->preview_id, std::nullopt);
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  ASSERT_EQ(applied->targets.size(), 2u);
  for (const auto& t : applied->targets) {
    EXPECT_EQ(t.status, "success") << t.agent << " " << (t.error ? t.error->to_string() : "");
    EXPECT_TRUE(t.verified);
    // Codex has a backup on disk here although its desktop app is included, because Claude is part
    // of the same request. Codex with its app and no other tool gets none, as a later test shows.
    EXPECT_TRUE(t.backup_id.has_value());
  }
  // Nothing may leak to the default line once another was chosen, not even a model listing.
  EXPECT_EQ(f.line_a.requests(), 0u);
  EXPECT_EQ(f.line_b.server.count("/v1/messages"), 1u);
  EXPECT_GE(f.line_b.server.count("/v1/responses"), 1u);

  const auto settings = *f.settings.read();
  // The settings use "claude_code" as the agent name while requests and results say "claude";
  // Codex has the same name in both.
  ASSERT_TRUE(settings.agents.contains("codex"));
  ASSERT_TRUE(settings.agents.contains("claude_code"));
  EXPECT_TRUE(settings.configuration_keys.contains("claude_code"));
  const auto& binding = *settings.agents.at("claude_code").applied_binding;
  EXPECT_EQ(binding.verification, "passed");
  // The handle joins the tool name and the preview id, so each apply stores its key under a new
  // entry and an undo can remove that entry without touching an older one.
  EXPECT_EQ(binding.vault_handle, "tool-credential-claude-" + preview->preview_id);
  EXPECT_EQ(f.vault.get(binding.vault_handle).value()->view(), kKey);
  EXPECT_TRUE(read(kovra_core::paths::claude_settings_path())->find("\"theme\"") != std::string::npos);
  // The bindings recorded match the files: no drift.
  EXPECT_EQ(kovra_core::settings::Settings::load().value().agents, settings.agents);

  // A successful apply uses the preview up, so a repeated confirmation with the same id cannot
  // write twice.
  auto again = cfg::apply_locked(f.engine, preview->preview_id, std::nullopt);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "预览已失效，请重新预览并确认");
}

// Each case takes a fresh preview, changes one thing apply compares with it, and puts the value
// back where needed, so the next refusal has a single cause.
TEST(Engine, RefusalsBeforeWriting) {
  Fixture f;
  auto preview = cfg::preview_locked(f.engine, Fixture::request({"claude"}));
  ASSERT_TRUE(preview.ok()) << preview.error().to_string();
  // The file did not exist at preview time. Even an empty object appearing there counts as a
  // change.
  write(kovra_core::paths::claude_settings_path(), "{}");
  auto changed = cfg::apply_locked(f.engine, preview->preview_id, std::nullopt);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(), "配置文件在预览后已改变，请重新预览");

  // An expiry second equal to now is expired.
  preview = cfg::preview_locked(f.engine, Fixture::request({"claude"}));
  // The clock stays advanced from here on. The later previews are issued at the new time, so they
  // do not run into this expiry.
  f.clock += cfg::kPreviewLifetimeSeconds;
  auto expired = cfg::apply_locked(f.engine, preview->preview_id, std::nullopt);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().message(), "预览已过期，请重新确认");

  preview = cfg::preview_locked(f.engine, Fixture::request({"claude"}));
  f.policy = "policy-2";
  EXPECT_EQ(cfg::apply_locked(f.engine, preview->preview_id, std::nullopt).error().message(),
            "密钥策略已改变，请重新预览");
  f.policy = "policy-1";

  preview = cfg::preview_locked(f.engine, Fixture::request({"claude"}));
  // Moves the published version from 3 to 4. The error code is checked rather than the text.
  f.desktop.published.config_version = 4;
  EXPECT_EQ(cfg::apply_locked(f.engine, preview->preview_id, std::nullopt).error().code(),
            ErrorCode::DesktopConfigChanged);
  f.desktop.published.config_version = 3;

  cfg::ConfigRequest other = Fixture::request({"claude"});
  other.model = "not-listed";
  // The preview accepts a model the relay does not offer; the model list is consulted when
  // applying, and the refusal comes from there.
  preview = cfg::preview_locked(f.engine, other);
  EXPECT_EQ(cfg::apply_locked(f.engine, preview->preview_id, std::nullopt).error().code(),
            ErrorCode::GroupOrModelUnavailable);

  // These requests are refused by the preview itself: a duplicate tool, an unsupported one and an
  // empty tool list.
  for (auto [tools, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"codex", "codex"}, "目标工具重复"}, {{"gemini"}, "此工具尚不支持配置"}, {{}, "请选择目标工具与模型"}}) {
    EXPECT_EQ(cfg::preview_locked(f.engine, Fixture::request(tools)).error().message(), message);
  }
  cfg::ConfigRequest gone = Fixture::request({"claude"});
  gone.relay_line_id = "zz";
  EXPECT_EQ(cfg::preview_locked(f.engine, gone).error().message(), "所选线路已不在已发布配置中");
}

TEST(Engine, AFailureAtAnyStepLeavesEverythingByteIdentical) {
  // Names passed to the fault seam, except "live", which is no step: it stands for the relay
  // rejecting the key and is set up by replacing services below.
  const std::vector<std::string> steps = {"capture", "write", "read_back", "verify", "store_key", "save", "live"};
  for (const std::vector<std::string>& tools :
       std::vector<std::vector<std::string>>{{"claude"}, {"codex"}}) {
    for (const std::string& failing : steps) {
      Fixture f;
      // The spacing and the final newline are deliberate content: restoring by parsing and writing
      // the JSON again could change them, and the byte comparison would notice.
      write(kovra_core::paths::claude_settings_path(), "{\n  \"theme\": \"dark\"\n}\n");
      write(kovra_core::paths::codex_config_path(), "model = \"old\"\n");
      // Saving first makes settings.json exist, so the comparison covers its bytes and not merely
      // its absence.
      ASSERT_TRUE(f.settings.read()->save().ok());
      const auto before = f.snapshot();
      const auto settings_before = *f.settings.read();

      auto preview = cfg::preview_locked(f.engine, Fixture::request(tools));
      ASSERT_TRUE(preview.ok()) << preview.error().to_string();
      if (failing == "live") {
        // Installed after the preview, and the message carries the key on purpose so that the
        // redaction of errors is tested as well.
        f.engine.services.claude_messages = [](auto, auto, auto) -> kovra_core::Result<void> {
          return KovraError(ErrorCode::ApiKeyInvalid, std::string("rejected ") + kKey);
        };
        f.engine.services.relay_smoke = f.engine.services.claude_messages;
        // The admission skips the smoke test before writing; the check after writing fails.
      } else {
        f.engine.services.fault = [failing](std::string_view step) -> kovra_core::Result<void> {
          // Errors after the capture may carry the key; the capture's own never do.
          if (step == failing) {
            return KovraError(ErrorCode::Io, "injected" + (step == "capture" ? std::string() : std::string(" with ") + kKey));
          }
          return kovra_core::ok();
        };
      }
      // Names the same line, model and key as the request: line a is the default and "gpt-5" the
      // requested model. Claude runs receive it too.
      const std::optional<cfg::CodexAdmission> admission =
          cfg::CodexAdmission{f.line_a.base(), "gpt-5",
                              kovra_core::SecretString(std::string_view(kKey))};
      auto applied = cfg::apply_locked(f.engine, preview->preview_id, admission);
      // A tool that fails does not fail the apply. The call succeeds and the outcome is reported
      // on that tool's target.
      ASSERT_TRUE(applied.ok()) << failing << " " << applied.error().to_string();
      const auto& t = applied->targets.at(0);
      const std::string label = tools[0] + "/" + failing;
      EXPECT_EQ(t.status, "failed") << label;
      // Nothing is written before the "write" step: nothing to put back.
      EXPECT_EQ(t.rollback, failing == "capture" || failing == "write" ? "not_needed" : "restored")
          << label;
      // Reports the final state: after a rollback it is false even for steps such as "save", where
      // the files had already been written.
      EXPECT_FALSE(t.configuration_written) << label;
      ASSERT_TRUE(t.error.has_value()) << label;
      EXPECT_EQ(t.error->to_json_text().find(kKey), std::string::npos) << label;
      // The next three checks cover separate places a failed apply could leave traces in: the
      // files, the settings in memory and the vault entry for the new key.
      EXPECT_EQ(f.snapshot(), before) << label;
      EXPECT_EQ(*f.settings.read(), settings_before) << label;
      EXPECT_FALSE(f.vault.get("tool-credential-" + tools[0] + "-" + preview->preview_id).value()) << label;
    }
  }
}

TEST(Engine, UndoKeepsChangesOthersMadeMeanwhile) {
  Fixture f;
  ASSERT_TRUE(f.settings.read()->save().ok());
  auto preview = cfg::preview_locked(f.engine, Fixture::request({"claude"}));
  ASSERT_TRUE(preview.ok());
  // Runs while the apply is under way. Taking the write guard here works because the engine holds
  // no lock on the settings during verification; if it did, this call would block.
  f.engine.services.fault = [&f](std::string_view step) -> kovra_core::Result<void> {
    if (step != "verify") return kovra_core::ok();
    // Another command changes the settings while the tool is being verified.
    auto held = f.settings.write();
    // Creates the codex entry, which an undo based on a copy of the whole earlier settings would
    // drop again.
    held->agents["codex"].full_access = true;
    (void)held->save();
    return KovraError(ErrorCode::ApiError, "verification failed");
  };
  auto applied = cfg::apply_locked(f.engine, preview->preview_id, std::nullopt);
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(applied->targets[0].rollback, "restored");
  const auto now = *f.settings.read();
  // The undo takes out the failed tool's own entry and leaves the rest as it is now, both in
  // memory and on disk.
  EXPECT_FALSE(now.agents.contains("claude_code"));
  ASSERT_TRUE(now.agents.contains("codex"));
  EXPECT_TRUE(now.agents.at("codex").full_access);
  EXPECT_TRUE(kovra_core::settings::Settings::load().value().agents.at("codex").full_access);
}

TEST(Engine, CodexWithItsDesktopAppKeepsRecoveryInMemory) {
  Fixture f;
  // With the desktop app included and no final diagnostics service wired in, the engine writes the
  // configuration without contacting the relay.
  auto preview = cfg::preview_locked(f.engine, Fixture::request({"codex"}, false));
  ASSERT_TRUE(preview.ok());
  ASSERT_EQ(preview->warnings, std::vector<std::string>{"保存后请重启 Codex App，使所选配置生效。"});
  auto applied = cfg::apply_locked(f.engine, preview->preview_id, std::nullopt);
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  const auto& t = applied->targets[0];
  EXPECT_EQ(t.status, "success") << (t.error ? t.error->to_string() : "");
  // Success here means configured, not proven to work: verified stays false, the binding says
  // "configured" instead of "passed", and no verification time is recorded.
  EXPECT_FALSE(t.verified);
  EXPECT_FALSE(t.backup_id.has_value());
  EXPECT_EQ(t.to_json()["backup_id"], nullptr);
  EXPECT_EQ(f.line_a.requests(), 0u);
  EXPECT_FALSE(fs::exists(kovra_core::paths::backups_dir() / "configuration" / preview->preview_id));
  const auto& binding = *f.settings.read()->agents.at("codex").applied_binding;
  EXPECT_EQ(binding.verification, "configured");
  EXPECT_FALSE(binding.verified_at.has_value());
}

TEST(Engine, CodexVerdictOfTheFinalDiagnosticsDecidesTheApply) {
  for (const bool ok : {false, true}) {
    Fixture f;
    int runs = 0;
    // Once this service is set, Codex with its desktop app is no longer left unverified: the
    // returned verdict decides whether the change stays. It must receive the real key, together
    // with a provider and a model.
    f.engine.services.codex_final_diagnostics = [&](std::string_view provider, std::string_view key,
                                                    std::string_view model)
        -> kovra_core::Result<kovra_app::diagnostics::FinalDiagnostics> {
      ++runs;
      EXPECT_FALSE(provider.empty());
      EXPECT_EQ(key, kKey);
      EXPECT_FALSE(model.empty());
      kovra_app::diagnostics::FinalDiagnostics d;
      d.ok = ok;
      d.report = ok ? "Overall: OK" : "Overall: CHECK_NEEDED";
      return d;
    };
    auto preview = cfg::preview_locked(f.engine, Fixture::request({"codex", "claude"}, false));
    ASSERT_TRUE(preview.ok());
    auto applied = cfg::apply_locked(f.engine, preview->preview_id, std::nullopt);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    const auto& codex = applied->targets[0];
    // The diagnostics belong to Codex alone, so a request that also names Claude still runs them
    // once.
    EXPECT_EQ(runs, 1);
    // The report is kept on the target for a pass and for a failure, so a user can see why a
    // rollback happened.
    EXPECT_EQ(codex.diagnostics_report, ok ? "Overall: OK" : "Overall: CHECK_NEEDED");
    if (ok) {
      EXPECT_EQ(codex.status, "success");
      EXPECT_TRUE(f.settings.read()->agents.at("codex").applied_binding->verified_at.has_value());
    } else {
      EXPECT_EQ(codex.status, "failed");
      EXPECT_EQ(codex.rollback, "restored");
      // A negative verdict is handled like a failed step: the files are restored, no binding is
      // recorded and the error has its own message.
      ASSERT_TRUE(codex.error.has_value());
      EXPECT_EQ(codex.error->message(), "Codex 配置后验证未通过");
      EXPECT_FALSE(f.settings.read()->agents.contains("codex"));
    }
  }
}

TEST(Engine, ReapplyMovesAConnectedToolToAnotherLine) {
  Fixture f;
  auto preview = cfg::preview_locked(f.engine, Fixture::request({"claude"}));
  ASSERT_TRUE(preview.ok());
  ASSERT_EQ(cfg::apply_locked(f.engine, preview->preview_id, std::nullopt)->targets[0].status, "success");
  // Kept for comparison after the move, since switching lines must not alter the recorded
  // configuration keys.
  const auto keys_before = f.settings.read()->configuration_keys;

  EXPECT_EQ(cfg::reapply_tool_locked(f.engine, "claude", "zz").error().message(), "未知线路");
  EXPECT_EQ(cfg::reapply_tool_locked(f.engine, "codex", "b").error().message(), "工具尚未连接");
  EXPECT_EQ(cfg::reapply_tool_locked(f.engine, "gemini", "b").error().message(), "此工具尚不支持配置");

  // The call names just the tool and the new line; the remaining details have to come from what
  // the first apply recorded.
  auto moved = cfg::reapply_tool_locked(f.engine, "claude", "b");
  ASSERT_TRUE(moved.ok()) << moved.error().to_string();
  EXPECT_EQ(moved->status, "success") << (moved->error ? moved->error->to_string() : "");
  EXPECT_EQ(f.line_b.server.count("/v1/messages"), 1u);
  const auto binding = *f.settings.read()->agents.at("claude_code").applied_binding;
  EXPECT_EQ(binding.relay_base_url, f.line_b.base() + "/");
  // The move is an apply of its own and stores the key under a new handle instead of reusing the
  // one from the first preview.
  EXPECT_NE(binding.vault_handle, "tool-credential-claude-" + preview->preview_id);
  EXPECT_EQ(f.settings.read()->configuration_keys, keys_before);

  // A tool bound to a local provider is refused before anything else.
  f.settings.write()->agents["claude_code"].applied_binding->credential_ref.source = "local_provider";
  // The line "zz" does not exist and would otherwise give the unknown-line message seen above, so
  // getting this text proves which check comes first.
  EXPECT_EQ(cfg::reapply_tool_locked(f.engine, "claude", "zz").error().message(),
            "本地服务商不参与平台线路切换，请在密钥页的本地服务商中切换。");
}

TEST(Engine, OneStepRunFallsThroughUnreachableLinesAndStopsOnQuota) {
  Fixture f;
  const std::string dead = f.line_a.base();
  // Keeps the working service under its own name. The replacement calls it for other lines;
  // calling through f.engine.services there would make it call itself.
  auto real_models = f.engine.services.relay_models;
  // Captured by reference below, so assigning a new code later changes how the same dead line
  // fails.
  ErrorCode first_line_code = ErrorCode::NetworkUnreachable;
  f.engine.services.relay_models = [&](std::string_view base, std::string_view key)
      -> kovra_core::Result<std::vector<std::string>> {
    // The error text includes the key on purpose, for the redaction check further down. Line b's
    // address has a trailing slash and a different port, so it never matches dead.
    if (base == dead) return KovraError(first_line_code, std::string("line down for ") + std::string(key));
    return real_models(base, key);
  };
  cfg::ConfigRunRequest run;
  // Neither a line nor a model is given; the one-step run has to choose both.
  run.target_tools = {"codex", "claude"};
  run.codex_cli_only = false;
  run.credential_ref = Fixture::request({"codex"}).credential_ref;
  f.engine.services.get_user_key = [](std::int64_t id) -> kovra_core::Result<kovra_api::types::UserKey> {
    kovra_api::types::UserKey k;
    k.id = id;
    return k;
  };
  auto done = cfg::configure(f.engine, run);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(done->preview.relay_base_url, f.line_b.base() + "/");
  ASSERT_EQ(done->result.targets.size(), 2u);
  EXPECT_EQ(done->result.targets[0].status, "success");
  EXPECT_EQ(done->result.targets[1].status, "success");
  ASSERT_TRUE(done->key.has_value());
  const auto settings = *f.settings.read();
  // Codex gets a Codex-family model, Claude Code a Claude-family one, from the same list.
  EXPECT_EQ(settings.agents.at("codex").applied_binding->model, "gpt-5");
  // The choice is not simply the first Claude name, because "claude-x" comes earlier in the
  // relay's list.
  EXPECT_EQ(settings.agents.at("claude_code").applied_binding->model, "claude-sonnet-4-5");

  // An unreachable line is worth replacing with the next one, but a quota error ends the run. The
  // unchanged request count on line b shows it was not tried.
  first_line_code = ErrorCode::QuotaInsufficient;
  const auto calls_before = f.line_b.requests();
  auto stopped = cfg::configure(f.engine, run);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().code(), ErrorCode::QuotaInsufficient);
  EXPECT_EQ(stopped.error().message().find(kKey), std::string::npos);
  EXPECT_EQ(f.line_b.requests(), calls_before);

  cfg::ConfigRunRequest none;
  EXPECT_EQ(cfg::configure(f.engine, none).error().message(), "请选择目标工具");
  cfg::ConfigRunRequest two = run;
  // The binding is the one recorded for Codex, yet the run still names two tools; the request is
  // refused.
  two.expected_binding = settings.agents.at("codex").applied_binding;
  EXPECT_EQ(cfg::configure(f.engine, two).error().message(), "工具绑定已改变，请刷新工具信息后再切换。");
}

}  // namespace

namespace {

// The default command-line key kept by the test in place of the secure store.
struct DefaultKey {
  std::optional<std::string> stored;
  // Counts attempts, including the ones made to fail.
  int stores = 0;
  int forgets = 0;
  // Fails the store calls whose number (from 1) is in this list.
  std::vector<int> failing_stores;
  // Called with the attempt number before the failure check and before stored changes, so a test
  // can alter conditions at exactly that point of an apply.
  std::function<void(int)> on_store;

  // Replaces the three default-key services. They capture this, so the object must stay in place
  // while the engine uses them.
  void wire(cfg::EngineServices& s) {
    s.cli_key = [this]() -> std::optional<kovra_core::SecretString> {
      if (!stored) return std::nullopt;
      return kovra_core::SecretString(*stored);
    };
    s.store_cli_key = [this](std::string_view key) -> kovra_core::Result<void> {
      const int n = ++stores;
      if (on_store) on_store(n);
      if (std::find(failing_stores.begin(), failing_stores.end(), n) != failing_stores.end()) {
        // Returns before stored is assigned, so a failed attempt leaves the previous key as it
        // was.
        return KovraError(ErrorCode::VaultUnavailable, "keychain locked");
      }
      stored = std::string(key);
      return kovra_core::ok();
    };
    s.forget_cli_key = [this]() -> kovra_core::Result<void> {
      ++forgets;
      stored.reset();
      return kovra_core::ok();
    };
  }
};

// Sets just the settings side of an earlier default. The key itself lives in DefaultKey::stored,
// so a test can have recorded fields with or without a stored key.
void set_previous_default(Fixture& f) {
  auto held = f.settings.write();
  held->cli_key_id = 3;
  held->cli_key_source = "cli";
  held->cli_key_masked = "kv-pre…0000";
  // In a helper, a failed ASSERT returns from the helper alone; the calling test carries on.
  ASSERT_TRUE(held->save().ok());
}

TEST(Engine, MakingTheKeyTheDefaultAndUndoingThatWhenItFails) {
  {
    SCOPED_TRACE("stored and recorded");
    Fixture f;
    DefaultKey d;
    d.wire(f.engine.services);
    cfg::ConfigRequest req = Fixture::request({"claude"});
    req.make_default = true;
    auto preview = cfg::preview_locked(f.engine, req);
    ASSERT_TRUE(preview.ok());
    auto applied = cfg::apply_locked(f.engine, preview->preview_id, std::nullopt);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    EXPECT_TRUE(applied->default_updated);
    EXPECT_FALSE(applied->targets[0].error.has_value());
    EXPECT_EQ(d.stored, kKey);
    // Checked in memory and reloaded from disk, since either one could be updated without the
    // other.
    const auto on_disk = kovra_core::settings::Settings::load().value();
    for (const auto& s : {*f.settings.read(), on_disk}) {
      EXPECT_EQ(s.cli_key_id, 7);
      EXPECT_EQ(s.cli_key_source, "user");
      EXPECT_EQ(s.cli_key_issuer, "https://platform.example");
      EXPECT_EQ(s.cli_key_subject, "u1");
      // The settings hold a shortened form of the key for display; the full key goes to the store.
      EXPECT_EQ(s.cli_key_masked, kovra_core::redact::prefix_suffix(kKey));
    }
  }
  {
    SCOPED_TRACE("the settings cannot be saved: the previous key and fields come back");
    Fixture f;
    set_previous_default(f);
    const auto before = *f.settings.read();
    DefaultKey d;
    d.stored = "kv-previous-key-0000";
    // Starts disarmed so that connecting the tool can save normally. Storing the new key is
    // attempt 1 and arms it, so the settings save that follows fails; putting the old key back is
    // attempt 2 and disarms it, so the undo can save again.
    kovra_test::FailRenameTo ops("/settings.json", /*armed=*/false);
    d.on_store = [&ops](int n) { ops.armed = n == 1; };
    d.wire(f.engine.services);
    cfg::ConfigRequest req = Fixture::request({"claude"});
    req.make_default = true;
    auto preview = cfg::preview_locked(f.engine, req);
    ASSERT_TRUE(preview.ok());
    // Installed after the preview and declared after ops, so it is removed before the object it
    // refers to is destroyed.
    kovra_core::atomic::ScopedFsOps scoped(ops);
    auto applied = cfg::apply_locked(f.engine, preview->preview_id, std::nullopt);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    EXPECT_FALSE(applied->default_updated);
    // The failure to change the default is reported on the last target, so a target can have the
    // status "success" and an error together.
    const auto& t = applied->targets.back();
    EXPECT_EQ(t.status, "success");  // the tool itself stays connected
    ASSERT_TRUE(t.error.has_value());
    EXPECT_EQ(t.error->code(), ErrorCode::Io);
    EXPECT_EQ(t.error->to_json_text().find(kKey), std::string::npos);
    EXPECT_EQ(d.stores, 2);
    EXPECT_EQ(d.stored, "kv-previous-key-0000");
    const auto on_disk = kovra_core::settings::Settings::load().value();
    for (const auto& s : {*f.settings.read(), on_disk}) {
      EXPECT_EQ(s.cli_key_id, before.cli_key_id);
      EXPECT_EQ(s.cli_key_source, before.cli_key_source);
      EXPECT_EQ(s.cli_key_masked, before.cli_key_masked);
      // Undoing the default puts back the default-key fields but keeps the tool's binding saved
      // moments earlier.
      EXPECT_TRUE(s.agents.contains("claude_code"));
    }
  }
  {
    SCOPED_TRACE("the key cannot be stored and there was none: it is forgotten");
    Fixture f;
    // The settings describe an earlier default but d.stored is empty, so there is no key to put
    // back. The undo then has to forget the key while still restoring the recorded fields.
    set_previous_default(f);
    const auto before = *f.settings.read();
    DefaultKey d;
    d.failing_stores = {1};
    d.wire(f.engine.services);
    cfg::ConfigRequest req = Fixture::request({"claude"});
    req.make_default = true;
    auto preview = cfg::preview_locked(f.engine, req);
    auto applied = cfg::apply_locked(f.engine, preview->preview_id, std::nullopt);
    ASSERT_TRUE(applied.ok());
    EXPECT_FALSE(applied->default_updated);
    ASSERT_TRUE(applied->targets.back().error.has_value());
    EXPECT_EQ(applied->targets.back().error->code(), ErrorCode::VaultUnavailable);
    EXPECT_EQ(d.forgets, 1);
    EXPECT_FALSE(d.stored.has_value());
    EXPECT_EQ(f.settings.read()->cli_key_id, before.cli_key_id);
    EXPECT_EQ(f.settings.read()->cli_key_masked, before.cli_key_masked);
  }
  {
    SCOPED_TRACE("a tool failed: the default is left alone");
    Fixture f;
    DefaultKey d;
    d.stored = "kv-previous-key-0000";
    d.wire(f.engine.services);
    cfg::ConfigRequest req = Fixture::request({"claude"});
    req.make_default = true;
    auto preview = cfg::preview_locked(f.engine, req);
    // Added after the preview, so the tool itself fails. The default may change once the tools
    // have succeeded; with stores at 0, the key store was never written.
    f.engine.services.fault = [](std::string_view step) -> kovra_core::Result<void> {
      if (step == "verify") return KovraError(ErrorCode::ApiError, "verification failed");
      return kovra_core::ok();
    };
    auto applied = cfg::apply_locked(f.engine, preview->preview_id, std::nullopt);
    ASSERT_TRUE(applied.ok());
    EXPECT_EQ(applied->targets[0].status, "failed");
    EXPECT_FALSE(applied->default_updated);
    EXPECT_EQ(d.stores, 0);
    EXPECT_EQ(d.stored, "kv-previous-key-0000");
  }
}

// A tool whose files change while another tool is being written is left
// alone and told to preview again; the other tool's result stands.
TEST(Engine, AToolWhoseFilesChangeDuringTheApplyIsSkipped) {
  Fixture f;
  const std::string users_edit = "{\"theme\":\"light\"}\n";
  auto preview = cfg::preview_locked(f.engine, Fixture::request({"codex", "claude"}));
  ASSERT_TRUE(preview.ok()) << preview.error().to_string();
  int saves = 0;
  f.engine.services.fault = [&](std::string_view step) -> kovra_core::Result<void> {
    // The edit lands when Codex, first in the request, reaches its save and Claude's turn has not
    // come. The short-circuit keeps saves counting save steps alone.
    if (step == "save" && ++saves == 1) write(kovra_core::paths::claude_settings_path(), users_edit);
    return kovra_core::ok();
  };
  auto applied = cfg::apply_locked(f.engine, preview->preview_id, std::nullopt);
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  ASSERT_EQ(applied->targets.size(), 2u);
  const auto& codex = applied->targets[0];
  const auto& claude = applied->targets[1];
  EXPECT_EQ(codex.status, "success") << (codex.error ? codex.error->to_string() : "");
  EXPECT_EQ(claude.agent, "claude");
  EXPECT_EQ(claude.status, "failed");
  ASSERT_TRUE(claude.error.has_value());
  EXPECT_EQ(claude.error->code(), ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(claude.error->message(), "此工具配置在保存期间已改变，请重新预览");
  EXPECT_FALSE(claude.configuration_written);
  EXPECT_FALSE(claude.backup_id.has_value());
  // The user's edit stays as written: a tool skipped this way is neither configured nor rolled
  // back to its state at preview time.
  EXPECT_EQ(read(kovra_core::paths::claude_settings_path()), users_edit);
  EXPECT_EQ(saves, 1);  // the skipped tool never reached its own steps
  const auto settings = *f.settings.read();
  EXPECT_TRUE(settings.agents.contains("codex"));
  EXPECT_FALSE(settings.agents.contains("claude_code"));
}

// With the Codex desktop app the recovery point lives in memory only: a
// failure at any step still brings every file back byte for byte, and no
// backup folder is made.
TEST(Engine, InMemoryRecoveryPutsEveryFileBack) {
  for (const std::string failing : {"write", "read_back", "verify", "store_key", "save"}) {
    SCOPED_TRACE(failing);
    Fixture f;
    write(kovra_core::paths::codex_config_path(), "# mine\nmodel = \"old\"\n");
    // An existing credentials file holding the user's own key is the costliest one to lose, and
    // here its only copy during the apply is in memory.
    write(kovra_core::paths::codex_auth_path(), "{\"OPENAI_API_KEY\": \"sk-users-own\"}");
    ASSERT_TRUE(f.settings.read()->save().ok());
    // An empty manifest is saved so that the file exists beforehand; the snapshot then demands the
    // same bytes back, not just that the file is gone.
    ASSERT_TRUE(kovra_agents::manifest::Manifest{}.save().ok());
    const auto before = f.snapshot();
    const auto settings_before = *f.settings.read();
    auto preview = cfg::preview_locked(f.engine, Fixture::request({"codex"}, false));
    ASSERT_TRUE(preview.ok()) << preview.error().to_string();
    f.engine.services.fault = [failing](std::string_view step) -> kovra_core::Result<void> {
      if (step == failing) return KovraError(ErrorCode::Io, "injected");
      return kovra_core::ok();
    };
    auto applied = cfg::apply_locked(f.engine, preview->preview_id, std::nullopt);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    const auto& t = applied->targets.at(0);
    EXPECT_EQ(t.status, "failed");
    // A failure before the first write has nothing to put back.
    EXPECT_EQ(t.rollback, failing == "write" ? "not_needed" : "restored");
    EXPECT_FALSE(t.backup_id.has_value());
    EXPECT_EQ(f.snapshot(), before);
    EXPECT_EQ(*f.settings.read(), settings_before);
    // A failed apply must not fall back to a folder on disk either.
    EXPECT_FALSE(fs::exists(kovra_core::paths::backups_dir() / "configuration" / preview->preview_id));
  }
}

}  // namespace
