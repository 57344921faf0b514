// Connecting the additional clients against a real application object on a
// temporary data directory (file vault, saved settings), relay lines served
// over HTTPS with a test CA on 127.0.0.1, and the small client-file writer.
#include "app/additional_clients/configure.h"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "app/accounts/account_app.h"
#include "app/accounts/credentials.h"
#include "app/state.h"
#include "core/atomic.h"
#include "core/digest.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

// The support header lives beside this test.
#include "app/additional_clients/client_files_support.h"

namespace kovra_app::additional_clients {
namespace {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::json::Json;
using kovra_core::settings::AgentState;
using kovra_core::settings::AppliedBinding;
using kovra_core::settings::Settings;
using kovra_core::site::LineConfig;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;
using namespace std::chrono_literals;

// Distinctive enough that finding it in a file or an error text can only mean that the key itself
// got there.
constexpr const char* kKey = "kv-additional-secret-0123456789";
constexpr const char* kGeminiPath = "/v1beta/models/gemini-2.5-pro:streamGenerateContent";

// The ids are pasted into the array as raw JSON, so the caller passes whole objects separated by
// commas, such as {"id":"a"},{"id":"b"}.
HttpReply models_reply(const std::string& ids) {
  HttpReply r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"object":"list","data":[)" + ids + "]}";
  return r;
}

// A relay line: the model list, Gemini's streaming method and Chat
// Completions, each stream held open for a minute after its end.
struct Relay {
  HttpServer server;
  // Runs inside the handler before the reply is built, which lets a test change state while a
  // probe is under way. Empty by default.
  std::function<void()> on_probe;
  // Read at each probe, so a test can set it after construction. The model list does not use it:
  // with 403 here, listing models still works and only the probe is refused.
  int probe_status = 200;
  explicit Relay(const kovra_test::TlsIdentity& tls) : server(tls) {
    server.on("GET", "/v1/models", [](const HttpRequest&) {
      return models_reply(R"({"id":"gpt-6-astra"},{"id":"gemini-2.5-pro"},{"id":"claude-sonnet-5-5"})");
    });
    server.on("POST", kGeminiPath, [this](const HttpRequest&) {
      if (on_probe) on_probe();
      HttpReply r;
      r.status = probe_status;
      r.headers = {{"content-type", "text/event-stream"}};
      // The first chunk already holds the text and the finish reason. A probe that waited for the
      // connection to close, not for that reason, would hang on the second chunk for a minute.
      r.chunks = {{0ms, "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"OK\"}]},"
                        "\"finishReason\":\"STOP\"}]}\n\n"},
                  {60000ms, "data: {}\n\n"}};
      return r;
    });
    server.on("POST", "/v1/chat/completions", [this](const HttpRequest&) {
      if (on_probe) on_probe();
      HttpReply r;
      r.status = probe_status;
      r.headers = {{"content-type", "text/event-stream"}};
      // Ends twice over, with a finish reason and with the [DONE] marker, before the long pause
      // begins.
      r.chunks = {{0ms, "data: {\"choices\":[{\"delta\":{\"content\":\"OK\"},\"finish_reason\":\"stop\"}]}\n\n"
                        "data: [DONE]\n\n"},
                  {60000ms, "data: {}\n\n"}};
      return r;
    });
  }
  std::string url() const { return server.url(""); }
};

LineConfig line(std::string id, std::string base) {
  LineConfig l;
  l.id = std::move(id);
  // Copied from the field, because the parameter has just been moved from.
  l.display_name = l.id;
  l.base_url = std::move(base);
  l.weight = 1;
  return l;
}

// Builds a real application over temporary files, with the small writer in place of the real
// client files. SetUp stores settings and key, starts the application and then wires the services;
// tests call configure() and compare the file, the vault and the settings afterwards.
class ConfigureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings and key are stored before the application is created. The environment guards are
    // members, so they already point both stores into the temporary folder by now.
    ASSERT_TRUE(Settings::defaults().save().ok());
    ASSERT_TRUE(kovra_core::vault::Vault::open().set("cli-key", kKey).ok());
    // The unnamed stream closes at the end of this statement, so the certificate is fully on disk
    // before a client opens it.
    std::ofstream(dir_ / "ca.pem") << identity_.cert_pem;
    state::AppOptions o;
    o.api_client.http.use_system_proxy = false;
    o.api_client.http.ca_file = (dir_ / "ca.pem").string();
    auto created = state::App::create(o);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app_ = *created;
    services_.files = writer_.files();
    // The probe has its own HTTP options, apart from those of the application's API client, so the
    // proxy and the test CA are set a second time.
    services_.probe_client.use_system_proxy = false;
    services_.probe_client.ca_file = (dir_ / "ca.pem").string();
    // A counter in place of the clock: the first call gives 1700000000000001, the next ends in 2.
    // Names and times built from it can be compared exactly, and no two calls agree.
    services_.now_micros = [this] { return ++micros_; };
    // Line "a" points at a closed port and comes first, so by default a configuration succeeds
    // only by moving on to "b".
    set_lines({line("a", "https://127.0.0.1:" + std::to_string(kovra_test::closed_port())),
               line("b", relay_.url())});
  }

  // Replaces the whole list; the write handle is a temporary and is released at the end of the
  // statement.
  void set_lines(std::vector<LineConfig> lines) { app_->site.write()->lines = std::move(lines); }

  // The callback that would supply a secret fails with AuthFailed, so what the tests get through
  // this context was obtained without one from it.
  AccountContext context() {
    return account_context(*app_, [] {
      return kovra_core::Result<kovra_core::SecretString>(KovraError(ErrorCode::AuthFailed, "no"));
    });
  }

  // The credential reference is worked out anew on each call, so tests can build a second request
  // and compare its reference with the one that was saved.
  ConfigureRequest request(std::string tool) {
    ConfigureRequest r;
    r.tool = std::move(tool);
    r.credential_ref = default_credential_ref(context()).value();
    return r;
  }

  kovra_core::Result<ConfigureResult> configure(const ConfigureRequest& r,
                                                const std::optional<LocalProviderIdentity>& local = {}) {
    // The name of the function called next says that the lock is already held. It stays held until
    // the result is ready, so probe callbacks also run under it.
    auto held = app_->config_lock.lock();
    return configure_locked_tracked(services_, *app_, r, std::nullopt, local);
  }

  // A missing entry gives nullopt. A failed read gives nullopt too but also fails the test, so a
  // check for absence cannot pass because of an error.
  std::optional<std::string> vault(const std::string& name) {
    auto v = app_->vault->get(name);
    EXPECT_TRUE(v.ok());
    if (!v.ok() || !*v) return std::nullopt;
    return std::string((*v)->view());
  }

  std::optional<std::string> file(std::string_view client) {
    return kovra_agents::additional_clients::read(writer_.file(client)).value();
  }

  // Returns a copy made under the read lock, so the result stays valid after later changes to the
  // settings.
  std::optional<AgentState> agent(std::string_view client) {
    auto held = app_->settings.read();
    auto it = held->agents.find(std::string(client));
    if (it == held->agents.end()) return std::nullopt;
    return it->second;
  }

  // The order of these members matters. The guards and the certificate file need the folder, the
  // relay needs the identity, and the services hold callbacks into the writer. Destruction runs
  // backwards, so the application goes before the environment is restored and the folder goes
  // last.
  kovra_test::TempDir dir_;
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::TlsIdentity identity_ = kovra_test::make_test_identity();
  Relay relay_{identity_};
  kovra_test::SmallWriter writer_{dir_ / "clients", 0, nullptr};
  std::shared_ptr<state::App> app_;
  Services services_;
  std::int64_t micros_ = 1'700'000'000'000'000;
};

TEST_F(ConfigureTest, GeminiPassesOnTheSecondLineAndIsRecordedWhole) {
  // Line "a" cannot be reached, so the result must name the address of line "b".
  auto r = configure(request("gemini"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->tool, "gemini");
  EXPECT_EQ(r->model, "gemini-2.5-pro");
  EXPECT_EQ(r->relay_base_url, relay_.url());
  EXPECT_EQ(r->message, "连接验证通过，配置已保存。请完全退出并重新打开客户端。");

  const std::string written = *file("gemini");
  EXPECT_NE(written.find(kKey), std::string::npos);
  auto record = ConfigUndo::from_json(*vault("additional-original-gemini"));
  ASSERT_TRUE(record.ok());
  ASSERT_EQ(record->files.size(), 1u);
  // There was no file before, so undoing this connection means removing the file.
  EXPECT_EQ(record->files[0].original, std::nullopt);
  EXPECT_EQ(record->files[0].written, written);

  // Saved to disk, not only in memory.
  const Settings saved = Settings::load().value();
  const AgentState& state = saved.agents.at("gemini");
  ASSERT_TRUE(state.applied_binding);
  // Refers into the settings loaded above, a separate copy, so it still shows the first connection
  // after the second one below.
  const AppliedBinding& b = *state.applied_binding;
  EXPECT_TRUE(state.connected);
  EXPECT_EQ(state.model, "gemini-2.5-pro");
  // The first tick of the test clock names the handle; the second dates the binding below.
  EXPECT_EQ(b.vault_handle, "tool-credential-gemini-1700000000000001");
  EXPECT_EQ(vault(b.vault_handle), kKey);
  EXPECT_EQ(b.relay_base_url, relay_.url());
  EXPECT_EQ(b.verification, "passed");
  // 1700000000 seconds is 2023-11-14T22:13:20 UTC, and the tick ending in 2 supplies the .000002.
  EXPECT_EQ(b.applied_at, "2023-11-14T22:13:20.000002+00:00");
  EXPECT_EQ(b.verified_at, b.applied_at);
  // The fingerprint is that of the bytes on disk, which lets a later change by another program be
  // noticed.
  EXPECT_EQ(b.configuration_fingerprint, kovra_core::digest::sha256_hex(written));
  EXPECT_EQ(b.credential_ref, *request("gemini").credential_ref);
  EXPECT_EQ(saved.configuration_keys.at("gemini"), b.credential_ref);

  // Again: a new handle, the original of the first connection kept, and the
  // replaced handle queued for deletion with the new one saved in its place.
  auto again = configure(request("gemini"));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_NE(agent("gemini")->applied_binding->vault_handle, b.vault_handle);
  EXPECT_EQ(Settings::load().value().pending_local_credential_cleanup,
            std::vector<std::string>{b.vault_handle});
  // The second run found the file of the first already there. A fresh record would hold those
  // bytes as its original; nullopt shows that the first original was carried over.
  EXPECT_EQ(ConfigUndo::from_json(*vault("additional-original-gemini"))->files[0].original, std::nullopt);
}

TEST_F(ConfigureTest, AKeyRefusalStopsTheLoopBeforeOtherLinesAreTried) {
  Relay refusing{identity_};
  // Only the probe is refused, so line "a" still gets through its model list before the key is
  // rejected.
  refusing.probe_status = 403;
  set_lines({line("a", refusing.url()), line("b", relay_.url())});
  auto r = configure(request("gemini"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::ApiKeyInvalid);
  // Line "b" would have passed. Not even its model list was asked for, since another line cannot
  // help a key that is refused.
  EXPECT_EQ(relay_.server.count("/v1/models"), 0u);
  EXPECT_EQ(writer_.writes, 0);
}

TEST_F(ConfigureTest, RefusalsBeforeAnyWrite) {
  // Not one of the four.
  EXPECT_EQ(configure(request("codex_cli")).error().message(), "未知客户端。");
  // A requested line that no longer exists, even with others available.
  ConfigureRequest gone = request("gemini");
  gone.relay_line_id = "gone";
  EXPECT_EQ(configure(gone).error().message(), "所选线路已不存在。");
  EXPECT_EQ(relay_.server.count("/v1/models"), 0u);
  // A "user" credential without a key id.
  ConfigureRequest no_id = request("gemini");
  // Changes a request that is otherwise valid, so that the missing id alone accounts for the
  // refusal.
  no_id.credential_ref->source = "user";
  no_id.credential_ref->id.reset();
  auto r = configure(no_id);
  ASSERT_FALSE(r.ok());
  // The key is replaced while the probe runs.
  relay_.on_probe = [this] { ASSERT_TRUE(app_->vault->set("cli-key", "kv-replaced-0123456789").ok()); };
  auto replaced = configure(request("gemini"));
  ASSERT_FALSE(replaced.ok());
  // Covers every refusal above, since the count starts at zero and is not reset between them.
  EXPECT_EQ(writer_.writes, 0);
  EXPECT_FALSE(file("gemini"));
  EXPECT_FALSE(vault("additional-original-gemini"));
  EXPECT_FALSE(agent("gemini"));
}

TEST_F(ConfigureTest, AFailedSaveLeavesFilesStoreAndSettingsAsTheyWere) {
  // First configuration fails: everything absent stays absent.
  services_.save_settings = [](const Settings&) -> kovra_core::Result<void> {
    return KovraError(ErrorCode::DiskFull, "disk full");
  };
  auto first = configure(request("workbuddy"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code(), ErrorCode::DiskFull);
  EXPECT_FALSE(file("workbuddy"));
  EXPECT_FALSE(vault("additional-original-workbuddy"));
  // The clock starts afresh for each test, so the handle this run would have made has a known
  // name.
  EXPECT_FALSE(vault("tool-credential-workbuddy-1700000000000001"));
  EXPECT_FALSE(agent("workbuddy"));
  // Checks the settings in memory, which must be put back as well as the file and the vault.
  EXPECT_EQ(app_->settings.read()->configuration_keys.count("workbuddy"), 0u);

  // With a connection in place, a failed re-configuration restores it whole,
  // and the old handle is not left queued for deletion.
  services_.save_settings = nullptr;
  ASSERT_TRUE(configure(request("workbuddy")).ok());
  const std::string file_before = *file("workbuddy");
  const std::string record_before = *vault("additional-original-workbuddy");
  const AgentState state_before = *agent("workbuddy");
  // A different code from the first failure, so the check below cannot be met by a left-over
  // DiskFull.
  services_.save_settings = [](const Settings&) -> kovra_core::Result<void> {
    return KovraError(ErrorCode::Io, "read-only");
  };
  auto failed = configure(request("workbuddy"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), ErrorCode::Io);
  EXPECT_EQ(file("workbuddy"), file_before);
  EXPECT_EQ(vault("additional-original-workbuddy"), record_before);
  EXPECT_EQ(agent("workbuddy"), state_before);
  EXPECT_TRUE(app_->settings.read()->pending_local_credential_cleanup.empty());
  // The restored binding still names this handle, so its key must not have been removed along with
  // the new one.
  EXPECT_EQ(vault(state_before.applied_binding->vault_handle), kKey);
}

TEST_F(ConfigureTest, WhenTheFileRollbackIsRefusedTheStoredRecordStillUndoesTheWrite) {
  // The fingerprint after the write fails, and meanwhile another program
  // changed what was written: the rollback refuses, and the record stored
  // first still describes what was written.
  std::string written;
  // Called at the start of a fingerprint. It reads the file without checking that it exists, so it
  // relies on the first fingerprint being asked for only after the write.
  writer_.fingerprint_fault = [this, &written]() -> kovra_core::Result<void> {
    written = *file("gemini");
    std::string changed = written;
    // Both names are ten characters long, so the file keeps its length and only a comparison of
    // content can notice the change.
    changed.replace(changed.find("gemini-2.5"), 10, "another-10");
    std::ofstream(writer_.file("gemini"), std::ios::trunc) << changed;
    return KovraError(ErrorCode::Io, "unreadable");
  };
  auto r = configure(request("gemini"));
  ASSERT_FALSE(r.ok());
  // The message is that of the refused rollback, not the "unreadable" error which set it off: the
  // user has to know that the file was left as it is.
  EXPECT_EQ(r.error().message(), "配置已被其他程序修改，未覆盖。");
  EXPECT_EQ(r.error().message().find(kKey), std::string::npos);
  auto record = ConfigUndo::from_json(*vault("additional-original-gemini"));
  ASSERT_TRUE(record.ok());
  ASSERT_EQ(record->files.size(), 1u);
  // Once the other program's change is gone, the record puts the file back.
  ASSERT_EQ(written, record->files[0].written);
  ASSERT_TRUE(kovra_core::atomic::write_atomic(writer_.file("gemini"), written, true).ok());
  ASSERT_TRUE(record->rollback().ok());
  // The original was absent, so a successful rollback leaves no file.
  EXPECT_FALSE(file("gemini"));
}

TEST_F(ConfigureTest, ReconfiguringADesktopClientKeepsTheFirstOriginalAndQueuesTheOldHandle) {
  fs::create_directories(writer_.dir);
  // A file that the user had before the first connection; its exact bytes are what the record must
  // keep.
  ASSERT_TRUE(kovra_core::atomic::write_atomic(writer_.file("workbuddy"), "{\"mine\":1}", false).ok());
  auto first = configure(request("workbuddy"));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // The relay offers the same three models to every client, yet Gemini's run picks gemini-2.5-pro
  // and this one gpt-6-astra: the choice depends on the client.
  EXPECT_EQ(first->model, "gpt-6-astra");
  EXPECT_EQ(first->message,
            "连接验证通过，WorkBuddy 模型已添加。请在 WorkBuddy 的模型列表中选择本站模型；如未刷新，请重开 WorkBuddy。");
  const std::string old_handle = agent("workbuddy")->applied_binding->vault_handle;
  auto second = configure(request("workbuddy"));
  ASSERT_TRUE(second.ok());
  const std::string new_handle = agent("workbuddy")->applied_binding->vault_handle;
  EXPECT_NE(new_handle, old_handle);
  // Just the replaced handle is queued. The new one is in use by the binding and must stay out of
  // this list.
  EXPECT_EQ(app_->settings.read()->pending_local_credential_cleanup,
            std::vector<std::string>{old_handle});
  auto record = ConfigUndo::from_json(*vault("additional-original-workbuddy"));
  ASSERT_EQ(record->files.size(), 1u);
  // By the second run the file held the output of the first. Recording that as the original would
  // lose the user's own content for good.
  EXPECT_EQ(record->files[0].original, "{\"mine\":1}");
}

TEST_F(ConfigureTest, ALocalProviderIsNamedByTheBindingButNotByTheConfigurationKey) {
  // The first value turns up below as the local handle, the second as the subject. The request
  // still carries its usual credential reference.
  auto r = configure(request("workbuddy"), LocalProviderIdentity{"prov-1", "rev-7"});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto ref = agent("workbuddy")->applied_binding->credential_ref;
  EXPECT_EQ(ref.source, "local_provider");
  EXPECT_EQ(ref.subject, "rev-7");
  EXPECT_EQ(ref.local_handle, "prov-1");
  EXPECT_EQ(ref.id, std::nullopt);
  // The saved choice of key stays that of the request, although the binding names the local
  // provider.
  EXPECT_EQ(app_->settings.read()->configuration_keys.at("workbuddy"), *request("workbuddy").credential_ref);
}

TEST_F(ConfigureTest, AStaleAntigravityRecordIsDroppedWhenRestoredAndBlocksOtherwise) {
  // The gateway takes the line without its "/v1beta/" suffix.
  set_lines({line("b", relay_.url() + "/v1beta/")});
  // Says that there was no file at first and that "{}" was written. No file exists now, so the
  // original state is already back and the record can be dropped.
  const ConfigUndo restored({kovra_test::UndoFile{writer_.file("antigravity"), std::nullopt, "{}"}});
  ASSERT_TRUE(app_->vault->set("additional-original-antigravity", restored.to_json()->view()).ok());
  auto r = configure(request("antigravity"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->relay_base_url, relay_.url());
  // The stale record has given way to one that describes the file just written.
  EXPECT_EQ(ConfigUndo::from_json(*vault("additional-original-antigravity"))->files[0].written,
            *file("antigravity"));

  // A record whose file does not hold its original again, with no binding.
  app_->settings.write()->agents.erase("antigravity");
  const std::size_t writes = writer_.writes;
  auto blocked = configure(request("antigravity"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "发现未完成的桌面客户端配置恢复记录，请先检查客户端配置。");
  EXPECT_EQ(writer_.writes, writes);

  // Valid JSON followed by stray text. It gives a different message from the blocked case, because
  // the record cannot be read at all.
  ASSERT_TRUE(app_->vault->set("additional-original-antigravity", "{\"files\":[]} x").ok());
  EXPECT_EQ(configure(request("antigravity")).error().message(), "原始客户端配置记录无效。");
}

TEST_F(ConfigureTest, AWriterErrorNeverCarriesTheKey) {
  // Puts the key into both the message and the attached detail, the two places from which an error
  // could carry it out.
  services_.files.apply_with_receipt = [](std::string_view, std::string_view, std::string_view key,
                                          std::string_view, const std::vector<std::string>&,
                                          const std::optional<std::string>&,
                                          const std::optional<ConfigUndo>&) -> kovra_core::Result<ConfigUndo> {
    return KovraError(ErrorCode::Io, "cannot write " + std::string(key))
        .with("content", "{\"key\":\"" + std::string(key) + "\"}");
  };
  auto r = configure(request("gemini"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  // The JSON text is searched because it takes in the attached fields as well as the message. The
  // error code above survives the cleaning.
  EXPECT_EQ(r.error().to_json_text().find(kKey), std::string::npos) << r.error().to_json_text();
  EXPECT_FALSE(vault("additional-original-gemini"));
}

// ---- The lines, without an application ----------------------------------------------

TEST(CandidateLines, OrderAndRefusals) {
  const std::vector<LineConfig> lines = {line("a", "https://a"), line("b", "https://b"),
                                         line("c", "https://c")};
  Settings s;
  s.relay_base_url = "https://b";
  // Joins the ids of the chosen lines in order, so "bac" means b first, then a, then c.
  auto ids = [&](std::string_view client, const std::optional<std::string>& wanted) {
    std::string out;
    // Kept in a local because the loop below walks a list inside it; looping over the value of a
    // temporary would leave the list dangling.
    const auto found = candidate_lines(lines, wanted, client, s);
    for (const auto& l : found.value()) out += l.id;
    return out;
  };
  // The saved relay address matches b, which moves to the front; the others keep their order.
  EXPECT_EQ(ids("workbuddy", std::nullopt), "bac");
  EXPECT_EQ(ids("claude_desktop", std::nullopt), "bac");
  EXPECT_EQ(ids("gemini", std::nullopt), "abc");  // no Gemini binding
  s.agents["gemini"].applied_binding = AppliedBinding{};
  s.agents["gemini"].applied_binding->relay_base_url = "https://c";
  // Gemini goes by its own binding, so c leads although the general relay address is still b.
  EXPECT_EQ(ids("gemini", std::nullopt), "cab");
  // A requested line stands alone: there is no falling back to the others if it fails.
  EXPECT_EQ(ids("gemini", std::string("b")), "b");
  EXPECT_EQ(candidate_lines(lines, std::string("z"), "gemini", s).error().message(), "所选线路已不存在。");
  // An empty list is no error at this stage; first_passing_line reports it.
  const auto empty = candidate_lines({}, std::nullopt, "gemini", s);
  EXPECT_EQ(empty.value().size(), 0u);
}

TEST(FirstPassingLine, StopsOnKeyFailuresAndReturnsTheLastOtherwise) {
  const std::vector<LineConfig> lines = {line("a", "https://a"), line("b", "https://b"),
                                         line("c", "https://c")};
  struct Case {
    // Internal serves as the mark for a passing line, so it cannot be used here as a real failure.
    std::vector<ErrorCode> failures;  // per line; Internal: passes
    std::string tried;
    std::optional<ErrorCode> result;  // nullopt: success
  };
  // In the third case b reports a lack of quota, which ends the loop, so c is not tried. In the
  // last two cases no failure ends it, all three lines are tried and the error of c is returned.
  const std::vector<Case> cases = {
      {{ErrorCode::NetworkUnreachable, ErrorCode::Internal}, "ab", std::nullopt},
      {{ErrorCode::ApiKeyInvalid}, "a", ErrorCode::ApiKeyInvalid},
      {{ErrorCode::NetworkUnreachable, ErrorCode::QuotaInsufficient}, "ab", ErrorCode::QuotaInsufficient},
      {{ErrorCode::SessionRevoked}, "a", ErrorCode::SessionRevoked},
      {{ErrorCode::ApiError, ErrorCode::NetworkUnreachable, ErrorCode::GroupOrModelUnavailable}, "abc",
       ErrorCode::GroupOrModelUnavailable},
      {{ErrorCode::ConfigAmbiguous, ErrorCode::ApiError, ErrorCode::ConfigAmbiguous}, "abc",
       ErrorCode::ConfigAmbiguous},
  };
  for (const Case& c : cases) {
    std::string tried;
    auto r = first_passing_line(lines, [&](const LineConfig& l) -> kovra_core::Result<Verified> {
      // Each id is one character, so the length of the text so far is the index of the current
      // line. Going on past the listed failures makes at() throw, which exposes a loop that should
      // have stopped.
      const ErrorCode e = c.failures.at(tried.size());
      tried += l.id;
      if (e == ErrorCode::Internal) return Verified{l.base_url, "m", {"m"}};
      return KovraError(e, l.id);
    });
    EXPECT_EQ(tried, c.tried);
    if (!c.result) {
      ASSERT_TRUE(r.ok());
      // The one passing case passes on its second line, hence the fixed address.
      EXPECT_EQ(r->relay_base_url, "https://b");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), *c.result);
      // Each error carries the id of its line, so the last character tried shows whose error came
      // back.
      EXPECT_EQ(r.error().message(), tried.substr(tried.size() - 1));
    }
  }
  // With no lines the callback is not called, and the function's own message appears in place of
  // "never".
  auto none = first_passing_line({}, [](const LineConfig&) -> kovra_core::Result<Verified> {
    return KovraError(ErrorCode::ApiError, "never");
  });
  EXPECT_EQ(none.error().message(), "没有可用线路。");
}

// ---- One line's model and probe -------------------------------------------------------

TEST(VerifyLine, RememberedAndPublishedModels) {
  HttpServer relay;
  relay.on("GET", "/v1/models", [](const HttpRequest&) {
    return models_reply(R"({"id":"gpt-x"},{"id":"claude-a"},{"id":"claude-x"},{"id":"gemini-2.5-flash-image"},)"
                        R"({"id":"gemini-2.0-flash"})");
  });
  kovra_api::client::ApiClientOptions o;
  o.http.use_system_proxy = false;
  const auto api = kovra_api::client::ApiClient::create(relay.url(""), relay.url(""), o).value();
  // Used only for its rules on which models are accepted; no file is written, so the shared
  // temporary folder will do.
  kovra_test::SmallWriter writer{fs::temp_directory_path(), 0, nullptr};
  Services services;
  services.files = writer.files();
  std::vector<std::string> probed;
  // Replaces the Claude probe with a recorder that passes every time, so the list shows which
  // models were chosen and in what order.
  services.claude_messages = [&](const kovra_api::client::ApiClient&, std::string_view,
                                 std::string_view, std::string_view model) -> kovra_core::Result<void> {
    probed.emplace_back(model);
    return kovra_core::ok();
  };
  // The Gemini probe is refused before sending for a path model; here the
  // model choice is what counts, so it gets an address nothing serves.
  kovra_app::desktop_config::ResolvedDesktopConfig published;
  published.published.config.claude.default_model = "claude-x";
  // Captured by reference: changing it later switches the source between working and failing.
  bool published_fails = false;
  const DesktopConfigSource source = [&]() -> kovra_core::Result<kovra_app::desktop_config::ResolvedDesktopConfig> {
    if (published_fails) return KovraError(ErrorCode::DesktopConfigUnavailable, "down");
    return published;
  };
  auto run = [&](std::string_view client, std::optional<std::string> requested,
                 std::optional<std::string> remembered) {
    std::map<std::string, AgentState> agents;
    // Without a remembered model the map stays empty, as for a client that was never connected.
    if (remembered) agents[std::string(client)].model = remembered;
    return verify_line(client, requested, line("a", relay.url("")), api, "sk", nullptr, agents, source,
                       services);
  };
  // Claude desktop: the published default when nothing is remembered.
  EXPECT_EQ(run("claude_desktop", std::nullopt, std::nullopt)->model, "claude-x");
  // A remembered model the app does not accept is dropped, and the default
  // is not tried in its place: the greatest accepted name wins.
  published.published.config.claude.default_model = "claude-a";
  // "gpt-x" lacks the "claude-" prefix. Of the accepted names claude-a and claude-x the latter
  // sorts last and wins, although claude-a is the published default.
  EXPECT_EQ(run("claude_desktop", std::nullopt, std::string("gpt-x"))->model, "claude-x");
  // A blank request chooses automatically; the remembered model plays no part.
  EXPECT_EQ(run("claude_desktop", std::string("  "), std::string("claude-a"))->model, "claude-x");
  EXPECT_EQ(run("claude_desktop", std::nullopt, std::string("claude-a"))->model, "claude-a");
  // One probe per run so far: a model that was passed over is not probed first.
  EXPECT_EQ(probed, (std::vector<std::string>{"claude-x", "claude-x", "claude-x", "claude-a"}));
  // No published configuration: the line fails, even with a request.
  published_fails = true;
  EXPECT_EQ(run("claude_desktop", std::string("claude-a"), std::nullopt).error().code(),
            ErrorCode::DesktopConfigUnavailable);
  // Still four, so the failure came before a probe was sent.
  EXPECT_EQ(probed.size(), 4u);

  // Gemini CLI: a remembered image model in the list is dropped.
  relay.on("POST", "/v1beta/models/gemini-2.0-flash:streamGenerateContent", [](const HttpRequest&) {
    HttpReply r;
    r.headers = {{"content-type", "text/event-stream"}};
    r.body = "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"OK\"}]},\"finishReason\":\"STOP\"}]}\n\n";
    return r;
  });
  // This client is probed over HTTP and not through the recorder above, so the proxy has to be off
  // for the local server.
  services.probe_client.use_system_proxy = false;
  auto gemini = run("gemini", std::nullopt, std::string("gemini-2.5-flash-image"));
  ASSERT_TRUE(gemini.ok()) << gemini.error().to_string();
  // With the image model dropped, the one Gemini name left in the list is the one chosen.
  EXPECT_EQ(gemini->model, "gemini-2.0-flash");

  // A model list redirected elsewhere is not followed with the key.
  HttpServer target;
  HttpServer moved;
  moved.on("GET", "/v1/models", [&](const HttpRequest&) {
    HttpReply r;
    r.status = 307;
    r.headers = {{"location", target.url("/v1/models")}};
    return r;
  });
  EXPECT_FALSE(verify_line("gemini", std::nullopt, line("m", moved.url("")), api, "sk", nullptr, {},
                           source, services)
                   .ok());
  // Counts connections, not requests, so even an attempt that sent nothing would show.
  EXPECT_EQ(target.connections(), 0u);

  // A failing model list ends the line before any probe.
  HttpServer revoked;
  revoked.on("GET", "/v1/models", [](const HttpRequest&) {
    HttpReply r;
    r.status = 401;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"error":{"message":"invalid key"}})";
    return r;
  });
  // The published configuration works again, so the failure below can only come from the 401 on
  // the model list.
  published_fails = false;
  auto gone = verify_line("claude_desktop", std::nullopt, line("r", revoked.url("")), api, "sk", nullptr,
                          {}, source, services);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(probed.size(), 4u);
}

}  // namespace
}  // namespace kovra_app::additional_clients
