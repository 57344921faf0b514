// Community client bindings over the real client writers, the real secure
// client transaction and a keychain-backed store: the bind-rebind-restore
// round trip per client, the refusals of a file-backed store, Copilot's
// routing variable and CodeBuddy's selected model, a lock held by another
// process, and a crash at every step of a change settled by the next status.
#include "app/configuration/local_providers/community.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/community_clients.h"
#include "app/configuration/local_providers/community_support.h"
#include "app/configuration/recovery.h"
#include "app/transactions/client_lock.h"
#include "support/commit_points.h"
#include "support/http_server.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
namespace community = kovra_app::configuration::local_providers::community;
namespace sct = kovra_app::secure_client_transaction;
using kovra_core::vault::Vault;
using kovra_test::content;
using kovra_test::provider;
using kovra_test::put;
using kovra_test::refused;
using Text = std::optional<std::string>;

std::string fixture(const std::string& name) {
  return kovra_test::read_file(std::string(KOVRA_FIXTURES_DIR) + "/community_clients/" + name);
}

struct Client {
  const char* id;
  const char* fixture;  // nullptr: no file before the first binding
  bool additive;
};

const Client kClients[] = {
    {"pi", nullptr, true},           {"omp", nullptr, true},  {"omp", "omp_models.yml", true},
    {"hermes", nullptr, true},       {"openclaw", nullptr, true},
    {"kimi", "kimi_config.toml", false}, {"grokbuild", "grok_config.toml", false},
    {"qoder", "qoder_settings.jsonc", false}, {"qoder_cn", nullptr, false},
    {"mcode", "mcode_config.yaml", true},  {"copilot", "copilot_providers.json", true},
    {"codebuddy", "codebuddy_models.json", true}, {"zcode", "zcode_provider_config.json", true},
};

class CommunityBinding : public ::testing::Test {
 public:
  kovra_test::BindingHome home;

  static fs::path file_of(std::string_view client) {
    return fs::path(*kovra_app::community_clients::path(client));
  }
  static std::string fp(const Vault& vault, std::string_view client) {
    auto r = community::fingerprint(vault, client);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : std::string();
  }
  static std::string status(const Vault& vault, const kovra_core::settings::LocalProvider& p) {
    auto r = community::status(vault, p);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : std::string("error: " + r.error().message());
  }
};

TEST_F(CommunityBinding, BindRebindRestoreGivesTheFileBackPerClient) {
  const Vault vault = Vault::open();
  ASSERT_EQ(vault.backend(), Vault::Backend::Keychain);
  for (const Client& c : kClients) {
    SCOPED_TRACE(c.id);
    const fs::path file = file_of(c.id);
    const Text original = c.fixture ? Text(fixture(c.fixture)) : Text();
    put(file, original);
    // The user's own file, readable by others: private only while it holds a key.
    if (original) fs::permissions(file, static_cast<fs::perms>(0644));
    const std::string bound = c.additive ? "registered" : "active";
    auto a = provider(c.id, "provider-a", "model-a");
    auto b = provider(c.id, "provider-b", "model-b");

    EXPECT_EQ(status(vault, a), "saved");
    auto applied = community::apply(vault, a, "sk-key-aaaa", fp(vault, c.id));
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    EXPECT_EQ(applied->agent, c.id);
    EXPECT_FALSE(applied->backup_id.empty());
    EXPECT_EQ(applied->warnings.size(), c.additive ? 1u : 0u);
    ASSERT_TRUE(content(file).has_value());
    EXPECT_NE(content(file)->find("sk-key-aaaa"), std::string::npos);
    EXPECT_EQ(kovra_test::mode_of(file), 0600u) << "a file holding a key is private";
    EXPECT_EQ(status(vault, a), bound);
    EXPECT_TRUE(*community::uses(vault, c.id, "provider-a"));

    // A stale fingerprint changes nothing.
    EXPECT_TRUE(refused(community::apply(vault, b, "sk-key-bbbb", "stale"),
                        community::kApplyStaleMessage));

    // B replaces A; A's record is gone, B's base is A's base.
    applied = community::apply(vault, b, "sk-key-bbbb", fp(vault, c.id));
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    EXPECT_EQ(content(file)->find("sk-key-aaaa"), std::string::npos);
    EXPECT_EQ(status(vault, a), "saved");
    EXPECT_EQ(status(vault, b), bound);
    auto edited = b;
    edited.revision = "rev-2";
    EXPECT_EQ(status(vault, edited), "pending");

    EXPECT_TRUE(refused(community::restore(vault, a, fp(vault, c.id)), community::kNoRecordMessage));
    const auto restored = community::restore(vault, b, fp(vault, c.id));
    ASSERT_TRUE(restored.ok()) << restored.error().to_string();
    EXPECT_EQ(content(file), original) << "byte for byte the file before A";
    if (original) EXPECT_EQ(kovra_test::mode_of(file), 0644u) << "with the mode it had";
    EXPECT_EQ(status(vault, b), "saved");
    EXPECT_FALSE(*community::uses(vault, c.id, "provider-b"));
    EXPECT_TRUE(refused(community::restore(vault, b, fp(vault, c.id)), community::kNoRecordMessage));
    const auto [index, journal] = community::keys(c.id);
    EXPECT_FALSE(vault.get(journal)->has_value());
    const auto record = vault.get(index);
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_NE(std::string((*record)->view()).find(R"("provider_id":"")"), std::string::npos);
  }
}

TEST_F(CommunityBinding, EditsAfterBindingReportChangedOrKeepTheUsersWork) {
  const Vault vault = Vault::open();
  const fs::path file = file_of("copilot");
  const std::string original = fixture("copilot_providers.json");
  put(file, original);
  auto p = provider("copilot", "provider-a", "model-a");
  ASSERT_TRUE(community::apply(vault, p, "sk-key-aaaa", fp(vault, "copilot")).ok());
  const std::string written = *content(file);

  // The key of the system's entry changed by hand: undo impossible.
  std::string tampered = written;
  tampered.replace(tampered.find("sk-key-aaaa"), 11, "sk-key-zzzz");
  put(file, tampered);
  EXPECT_EQ(status(vault, p), "changed");
  EXPECT_FALSE(community::restore(vault, p, fp(vault, "copilot")).ok());
  EXPECT_EQ(content(file), tampered) << "a refused restore writes nothing";

  put(file, written);
  EXPECT_EQ(status(vault, p), "registered");
  EXPECT_TRUE(community::restore(vault, p, fp(vault, "copilot")).ok());
  EXPECT_EQ(content(file), original);
}

TEST_F(CommunityBinding, FileBackedStoreRefusesEverythingButTarget) {
  kovra_test::EnvGuard file_store("KOVRA_VAULT_FILE", (home.home() / "vault.json").string());
  const Vault vault = Vault::open();
  ASSERT_EQ(vault.backend(), Vault::Backend::File);
  for (const char* client : {"pi", "zcode", "dsh"}) {
    SCOPED_TRACE(client);
    auto p = provider(client, "provider-a", "model-a");
    const std::string_view m = community::kFileStoreMessage;
    EXPECT_TRUE(refused(community::fingerprint(vault, client), m));
    EXPECT_TRUE(refused(community::status(vault, p), m));
    EXPECT_TRUE(refused(community::uses(vault, client, "provider-a"), m));
    EXPECT_TRUE(refused(community::apply(vault, p, "sk", "x"), m));
    EXPECT_TRUE(refused(community::restore(vault, p, "x"), m));
    auto files = community::target(client);
    ASSERT_TRUE(files.ok()) << files.error().to_string();
    EXPECT_FALSE(files->empty());
  }
  EXPECT_FALSE(fs::exists(home.locks())) << "no lock file before the refusal";
  EXPECT_FALSE(fs::exists(home.home() / ".dsh"));
  EXPECT_FALSE(fs::exists(home.home() / ".zcode"));
}

TEST_F(CommunityBinding, CopilotRoutingVariableBlocksAllButFingerprintAndUses) {
  const Vault vault = Vault::open();
  auto p = provider("copilot", "provider-a", "model-a");
  ASSERT_TRUE(community::apply(vault, p, "sk-key-aaaa", fp(vault, "copilot")).ok());
  const Text written = content(file_of("copilot"));
  kovra_test::EnvGuard routed("COPILOT_PROVIDER_BASE_URL", "https://elsewhere.example.com");
  const char* m =
      "检测到 COPILOT_PROVIDER_BASE_URL 环境变量；Copilot 会忽略供应商文件，请先检查并移除该变量。";
  const std::string now = fp(vault, "copilot");
  EXPECT_TRUE(*community::uses(vault, "copilot", "provider-a"));
  EXPECT_TRUE(refused(community::status(vault, p), m));
  EXPECT_TRUE(refused(community::apply(vault, p, "sk-key-aaaa", now), m));
  EXPECT_TRUE(refused(community::restore(vault, p, now), m));
  EXPECT_EQ(content(file_of("copilot")), written);
  kovra_test::EnvGuard empty("COPILOT_PROVIDER_BASE_URL", "");
  EXPECT_EQ(status(vault, p), "registered") << "an empty variable does not count";
}

TEST_F(CommunityBinding, CodeBuddySelectedModelBlocksRestoreAndAModelChange) {
  const Vault vault = Vault::open();
  const fs::path settings = file_of("codebuddy").parent_path() / "settings.json";
  auto p = provider("codebuddy", "provider-a", "model-a");
  ASSERT_TRUE(community::apply(vault, p, "sk-key-aaaa", fp(vault, "codebuddy")).ok());
  put(settings, "\xEF\xBB\xBF{ // chosen in the client\n \"model\": \"custom-local:model-a\" }");
  const char* selected = "请先在 CodeBuddy 选择其他默认模型，再恢复此配置。";
  EXPECT_TRUE(refused(community::restore(vault, p, fp(vault, "codebuddy")), selected));
  auto other = provider("codebuddy", "provider-b", "model-b");
  EXPECT_TRUE(refused(community::apply(vault, other, "sk-key-bbbb", fp(vault, "codebuddy")), selected));
  auto same_model = provider("codebuddy", "provider-c", "model-a");
  EXPECT_TRUE(community::apply(vault, same_model, "sk-key-cccc", fp(vault, "codebuddy")).ok());

  struct Case {
    const char* settings;
    const char* refusal;  // nullptr: passes
  };
  const Case cases[] = {
      {"  \n", nullptr},
      {R"({"model": "model-b"})", nullptr},
      {R"({"theme": "dark"})", nullptr},
      {R"({"model": "model-a"})", selected},
      {R"({"model": 7})", "CodeBuddy 当前模型格式无效，已保留模型。"},
      {"[1]", "CodeBuddy 设置格式无效，已保留模型。"},
      {"{", "CodeBuddy 设置无法解析，已保留模型。"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.settings);
    put(settings, std::string(k.settings));
    const auto r = community::check_codebuddy_selection(file_of("codebuddy"), std::string("model-a"));
    if (k.refusal == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      EXPECT_TRUE(refused(r, k.refusal));
    }
  }
  EXPECT_TRUE(refused(community::check_codebuddy_selection(file_of("codebuddy"), std::nullopt),
                      "缺少 CodeBuddy 模型恢复记录。"));
}

TEST_F(CommunityBinding, AnotherProcessHoldingTheLockIsRefusedAtOnce) {
  const Vault vault = Vault::open();
  const std::string before = fp(vault, "pi");
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto lock = sct::ProcessLock::acquire(file_of("pi"));
    const char byte = lock.ok() ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    char wait = 0;
    (void)::read(release[0], &wait, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  auto p = provider("pi", "provider-a", "model-a");
  const char* busy = "另一个助手正在更改客户端配置，请稍后重试。";
  EXPECT_TRUE(refused(community::apply(vault, p, "sk", before), busy));
  EXPECT_TRUE(refused(community::status(vault, p), busy));
  EXPECT_FALSE(content(file_of("pi")).has_value());
  (void)::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_TRUE(community::apply(vault, p, "sk", before).ok()) << "free again once it ends";
}

// A crash after each step of a change leaves the file wholly old or wholly
// new once the next status, in another process, has run.
TEST_F(CommunityBinding, CrashAtEveryStepIsSettledByTheNextStatus) {
  const Vault vault = Vault::open();
  const fs::path file = file_of("hermes");
  const std::string original = "# user settings\nmodel: x\n";
  put(file, original);
  auto a = provider("hermes", "provider-a", "model-a");
  const std::string unbound_fp = fp(vault, "hermes");
  const std::size_t apply_steps = kovra_test::steps_of([&] {
    ASSERT_TRUE(community::apply(vault, a, "sk-key-aaaa", unbound_fp).ok());
  }).size();
  ASSERT_GT(apply_steps, 2u);
  const std::string bound = *content(file);
  const std::string bound_fp = fp(vault, "hermes");
  const std::size_t restore_steps = kovra_test::steps_of([&] {
    ASSERT_TRUE(community::restore(vault, a, bound_fp).ok());
  }).size();
  ASSERT_EQ(content(file), original);

  const auto [index, journal] = community::keys("hermes");
  for (std::size_t n = 1; n <= apply_steps; ++n) {
    SCOPED_TRACE("apply, crash after step " + std::to_string(n));
    const std::string expected = fp(vault, "hermes");
    EXPECT_TRUE(kovra_test::run_crashing(static_cast<int>(n), [&] {
      (void)community::apply(vault, a, "sk-key-aaaa", expected);
    }));
    const std::string s = status(vault, a);
    const Text now = content(file);
    EXPECT_TRUE(now == original || now == bound) << now.value_or("(none)");
    EXPECT_EQ(s, now == bound ? "registered" : "saved");
    EXPECT_FALSE(vault.get(journal)->has_value());
    if (now == bound) {
      ASSERT_TRUE(community::restore(vault, a, fp(vault, "hermes")).ok());
    }
    ASSERT_EQ(content(file), original);
  }
  ASSERT_TRUE(community::apply(vault, a, "sk-key-aaaa", fp(vault, "hermes")).ok());
  for (std::size_t n = 1; n <= restore_steps; ++n) {
    SCOPED_TRACE("restore, crash after step " + std::to_string(n));
    const std::string expected = fp(vault, "hermes");
    EXPECT_TRUE(kovra_test::run_crashing(static_cast<int>(n), [&] {
      (void)community::restore(vault, a, expected);
    }));
    const std::string s = status(vault, a);
    const Text now = content(file);
    EXPECT_TRUE(now == original || now == bound) << now.value_or("(none)");
    EXPECT_EQ(s, now == bound ? "registered" : "saved");
    EXPECT_FALSE(vault.get(journal)->has_value());
    if (now == original) {
      ASSERT_TRUE(community::apply(vault, a, "sk-key-aaaa", fp(vault, "hermes")).ok());
    }
    ASSERT_EQ(content(file), bound);
  }
}

// A binding of Copilot CLI, a move to another provider and a restore, each
// killed at every commit point (the file's writes and the secure store's
// items alike), then the next start and the page's first look at the
// client: the file is as before or as after, byte for byte and mode for
// mode, the status says which, no journal or temporary is left, no key sits
// outside the bound file and the store, and the way back gives the user's
// own file.
TEST_F(CommunityBinding, ACopilotChangeKilledAtAnyCommitPointIsWholeAtTheNextStart) {
  const Vault vault = Vault::open();
  const fs::path file = file_of("copilot");
  const auto a = provider("copilot", "provider-a", "model-a");
  const auto b = provider("copilot", "provider-b", "model-b");
  constexpr const char* kKeyA = "sk-walk-aaaa-0123456789";
  constexpr const char* kKeyB = "sk-walk-bbbb-0123456789";
  enum class Op { bind, move, restore };
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {{"bind", Op::bind}, {"move to another provider", Op::move}, {"restore", Op::restore}};
  const fs::path pristine = fs::path(home.root().string() + ".pristine");
  const auto reset = [](const fs::path& from, const fs::path& to) {
    for (const char* part : {"home", "keychain", "data"}) {
      fs::remove_all(to / part);
      if (fs::exists(from / part)) {
        fs::copy(from / part, to / part, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      }
    }
  };
  const auto [index, journal] = community::keys("copilot");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(vault.remove_all().ok());
    put(file, fixture("copilot_providers.json"));
    fs::permissions(file, static_cast<fs::perms>(0644));
    const kovra_test::FileState original = kovra_test::file_state(file);
    if (c.op != Op::bind) ASSERT_TRUE(community::apply(vault, a, kKeyA, fp(vault, "copilot")).ok());
    const auto& target = c.op == Op::move ? b : a;
    const auto change = [&] {
      const std::string expected = fp(vault, "copilot");
      const bool done = c.op == Op::restore ? community::restore(vault, a, expected).ok()
                                            : community::apply(vault, target, c.op == Op::move ? kKeyB : kKeyA,
                                                               expected).ok();
      if (!done) ::_exit(3);
    };
    fs::remove_all(pristine);
    fs::create_directories(pristine);
    reset(home.root(), pristine);
    const kovra_test::FileState before = kovra_test::file_state(file);
    bool once = false;
    ASSERT_FALSE(kovra_test::run_until_commit(1 << 20, change, &once));
    ASSERT_TRUE(once);
    const kovra_test::FileState after = kovra_test::file_state(file);
    ASSERT_NE(after, before);

    bool finished = false;
    int points = 0;
    for (int at = 1; !finished && at < 100; ++at) {
      SCOPED_TRACE(at);
      reset(pristine, home.root());
      bool ok_exit = false;
      const bool crashed = kovra_test::run_until_commit(at, change, &ok_exit);
      ASSERT_TRUE(crashed || ok_exit) << "the change failed";
      finished = !crashed;
      if (crashed) ++points;

      // The next start, then the page's first look at the client.
      ASSERT_TRUE(kovra_app::configuration::recover_tool_writes_at_start(vault).ok());
      const std::string now_a = status(vault, a);
      const std::string now_b = status(vault, b);
      const kovra_test::FileState now = kovra_test::file_state(file);
      EXPECT_TRUE(now == before || now == after) << "neither before nor after";
      if (finished) EXPECT_EQ(now, after);
      const bool on_a = now_a == "registered";
      const bool on_b = now_b == "registered";
      switch (c.op) {
        case Op::bind:
          EXPECT_EQ(on_a, now == after) << now_a;
          EXPECT_FALSE(on_b);
          break;
        case Op::move:
          EXPECT_EQ(on_b, now == after) << now_b;
          EXPECT_EQ(on_a, now == before) << now_a;
          break;
        case Op::restore:
          EXPECT_EQ(on_a, now == before) << now_a;
          EXPECT_FALSE(on_b);
          break;
      }
      EXPECT_FALSE(vault.get(journal)->has_value()) << "the journal is left";
      for (const auto& e : fs::recursive_directory_iterator(home.home())) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name.find(".kovra-tmp-") == std::string::npos && !name.ends_with(".tmp")) << e.path();
      }
      for (const char* key : {kKeyA, kKeyB}) {
        for (const std::string& holder : kovra_test::files_holding(home.root(), key)) {
          const bool allowed = holder.starts_with((home.root() / "keychain").string()) ||
                               ((on_a || on_b) && holder == file.string());
          EXPECT_TRUE(allowed) << holder << " holds " << key;
        }
      }
      // The way back: the user's own file, with its own mode.
      if (on_a || on_b) {
        auto back = community::restore(vault, on_a ? a : b, fp(vault, "copilot"));
        ASSERT_TRUE(back.ok()) << back.error().to_string();
      }
      EXPECT_EQ(kovra_test::file_state(file), original);
      for (const char* key : {kKeyA, kKeyB}) {
        for (const std::string& holder : kovra_test::files_holding(home.home(), key)) {
          ADD_FAILURE() << holder << " still holds " << key;
        }
      }
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(points, 1);
  }
  fs::remove_all(pristine);
}

TEST_F(CommunityBinding, MovedConfigurationPathIsChangedAndRefused) {
  const Vault vault = Vault::open();
  auto p = provider("hermes", "provider-a", "model-a");
  ASSERT_TRUE(community::apply(vault, p, "sk-key-aaaa", fp(vault, "hermes")).ok());
  kovra_test::EnvGuard moved("HERMES_HOME", (home.home() / "elsewhere").string());
  EXPECT_EQ(status(vault, p), "changed");
  EXPECT_TRUE(refused(community::restore(vault, p, fp(vault, "hermes")), community::kPathMovedMessage));
  EXPECT_TRUE(refused(community::apply(vault, p, "sk", fp(vault, "hermes")), community::kPathMovedMessage));
}

// The real Copilot CLI reads the provider the binding wrote and sends one
// prompt with the bound key to an HTTPS relay on loopback; after restore the
// file is the user's again.
TEST_F(CommunityBinding, CopilotCliReachesTheBoundRelay) {
  const std::string cli = std::string(KOVRA_SOURCE_DIR) + "/tests/peers-copilot/node_modules/.bin/copilot";
  if (::access(cli.c_str(), X_OK) != 0) FAIL() << "Copilot CLI not installed (scripts/setup.sh)";
  const Vault vault = Vault::open();
  const kovra_test::TlsIdentity tls = kovra_test::make_test_identity();
  kovra_test::write_file(home.home() / "ca.pem", tls.cert_pem);
  kovra_test::HttpServer relay(tls);
  std::mutex seen_mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // model, authorization
  relay.on("POST", "/v1/chat/completions", [&](const kovra_test::HttpRequest& req) {
    auto body = kovra_core::json::parse(req.body);
    const kovra_core::json::Json& v = body.ok() ? body->value() : kovra_core::json::Json();
    {
      std::lock_guard<std::mutex> lock(seen_mutex);
      seen.emplace_back(v.value("model", std::string()), req.header("authorization").value_or(""));
    }
    kovra_test::HttpReply reply;
    auto chunk = kovra_core::json::Json::parse(R"({"id":"c1","object":"chat.completion.chunk","created":1,
      "model":"model-x","choices":[{"index":0,"delta":{"role":"assistant","content":"PONG"},"finish_reason":null}]})");
    if (v.value("stream", false)) {
      reply.headers = {{"content-type", "text/event-stream"}};
      reply.body = "data: " + chunk.dump() + "\n\n";
      chunk["choices"][0]["delta"] = kovra_core::json::Json::object();
      chunk["choices"][0]["finish_reason"] = "stop";
      chunk["usage"] = kovra_core::json::Json::parse(R"({"prompt_tokens":1,"completion_tokens":1,"total_tokens":2})");
      reply.body += "data: " + chunk.dump() + "\n\ndata: [DONE]\n\n";
    } else {
      reply.headers = {{"content-type", "application/json"}};
      reply.body = R"({"id":"c1","object":"chat.completion","created":1,"model":"model-x","choices":[{"index":0,)"
                   R"("message":{"role":"assistant","content":"PONG"},"finish_reason":"stop"}],)"
                   R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
    }
    return reply;
  });
  kovra_test::EnvGuard providers_env("COPILOT_PROVIDERS_CONFIG", std::nullopt);
  const fs::path file = file_of("copilot");
  const std::string original = fixture("copilot_providers.json");
  put(file, original);
  auto p = provider("copilot", "provider-a", "model-x");
  p.base_url = relay.url("/v1");
  ASSERT_TRUE(community::apply(vault, p, "sk-bound-0001", fp(vault, "copilot")).ok());
  fs::create_directories(home.home() / "work");

  const kovra_test::ProcessResult r = kovra_test::run_process(
      {"/usr/bin/timeout", "180", "/usr/bin/env", "-C", (home.home() / "work").string(), cli, "-p",
       "Reply with the word PONG.", "--model", "kovra_desktop/model-x", "-s", "--no-auto-update",
       "--disable-client-telemetry"},
      {{"HOME", home.home().string()},
       {"NODE_EXTRA_CA_CERTS", (home.home() / "ca.pem").string()},
       {"COPILOT_PROVIDER_BASE_URL", std::nullopt},
       {"COPILOT_GITHUB_TOKEN", std::nullopt},
       {"GH_TOKEN", std::nullopt},
       {"GITHUB_TOKEN", std::nullopt},
       {"COPILOT_AUTO_UPDATE", "false"},
       {"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("PONG"), std::string::npos) << r.out << r.err;
  {
    std::lock_guard<std::mutex> lock(seen_mutex);
    ASSERT_FALSE(seen.empty()) << r.out << r.err;
    EXPECT_EQ(seen.front().first, "model-x");
    EXPECT_EQ(seen.front().second, "Bearer sk-bound-0001");
  }
  // The CLI may have written files of its own beside, never this one.
  EXPECT_EQ(status(vault, p), "registered");
  ASSERT_TRUE(community::restore(vault, p, fp(vault, "copilot")).ok());
  EXPECT_EQ(content(file), original);
}

TEST(CommunityDigest, EscapesAsTheFingerprintsRequire) {
  // [client, path, contents] compact, controls as \b \f \n \r \t or \u00xx,
  // "/" and non-ASCII unchanged.
  const std::string text = "a\"\\\b\f\n\r\t\x01/é";
  const std::string json = R"(["pi","/h/p.json","a\"\\\b\f\n\r\t\u0001/é"])";
  EXPECT_EQ(*community::digest("pi", "/h/p.json", text), kovra_core::digest::sha256_hex(json));
  EXPECT_EQ(*community::digest("pi", "/h/p.json", std::nullopt),
            kovra_core::digest::sha256_hex(R"(["pi","/h/p.json",null])"));
  EXPECT_EQ(*community::label("pi", "/h/p.json"), "pi:" + kovra_core::digest::sha256_hex("/h/p.json"));
  EXPECT_TRUE(refused(community::digest("pi", "/h/\xFF", std::nullopt), "客户端路径无效。"));
  EXPECT_TRUE(refused(community::label("pi", "/h/\xFF"), "客户端路径包含不支持的字符。"));
}

}  // namespace
