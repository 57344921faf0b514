// Connection modes on a real application object over temporary Codex and
// Claude Code homes, a file-backed secure store and the real proxy manager
// on a free loopback port: planning and its refusals, application in one
// transaction with the proxy started, swapped or stopped, restoration to the
// files from before the first mode, the checks of the recovery point, the
// view's statuses, the official-login switch, and failures injected at each
// write step leaving everything as it was.
#include "app/configuration/local_providers/modes.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "agents/codex.h"
#include "agents/manifest.h"
#include "app/configuration/local_providers/local_providers.h"
#include "app/configuration/migration/official_switch.h"
#include "app/local_proxy/config.h"
#include "app/state.h"
#include "app/transactions/step_hook.h"
#include "core/backup.h"
#include "core/formats/toml.h"
#include "core/paths.h"
#include "app/configuration/recovery.h"
#include "support/child_process.h"
#include "support/commit_points.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "migrate/codex_home.h"

namespace {

namespace lp = kovra_app::configuration::local_providers;
namespace modes = lp::modes;
namespace local_proxy = kovra_app::local_proxy;
namespace fs = std::filesystem;
namespace json = kovra_core::json;
using kovra_app::state::App;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;
using kovra_test::read_file;
using kovra_test::write_file;

// The comment and the profile table are parts a mode has no reason to touch. Tests look for the
// comment after a write and compare the whole text after a restoration, so a rewrite that dropped
// or reordered anything would show.
constexpr const char* kCodexConfig = "model = \"o3\"\n# my own notes\n[profiles.fast]\nmodel = \"mini\"\n";
constexpr const char* kKeyA = "sk-provider-a-0123456789";

// Expected fingerprints are written as the hash of a readable JSON text, so a test shows exactly
// which values enter a fingerprint and in which order.
std::string sha(std::string_view text) { return kovra_core::backup::sha256_hex(text); }

// Every file a mode change may write, as bytes (absent: none).
using Files = std::map<std::string, std::optional<std::string>>;

// Each test starts with no mode recorded, two Codex providers (a and b) and one for Claude Code
// (c). The usual path is a view, a request that echoes its fingerprints, then apply or restore;
// afterwards the files, the settings, the secure store and the proxy are compared with what they
// were.
class ModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "codex");
    fs::create_directories(dir_ / "claude");
    fs::create_directories(dir_ / "home");
    ASSERT_TRUE(kovra_core::settings::Settings::defaults().save().ok());
    write_file(dir_ / "codex" / "config.toml", kCodexConfig);
    port_ = kovra_test::closed_port();
    local_proxy::Config c;
    c.port = port_;
    fs::create_directories(local_proxy::directory());
    // The proxy file and the settings exist before the application is created. The chosen port is
    // kept in port_, since tests look for it in written addresses and one of them occupies it.
    write_file(local_proxy::path(), local_proxy::pretty(c));
    auto created = App::create();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app_ = *created;
    add("codex", "a", kKeyA);
    add("codex", "b", "sk-provider-b-0123456789");
    add("claude", "c", "sk-provider-c-0123456789");
  }

  void TearDown() override { proxy_.stop(); }

  void add(const std::string& agent, const std::string& id, const std::string& key,
           const std::string& name = "") {
    lp::LocalProvider p;
    p.id = id;
    p.revision = "r1";
    p.agent = agent;
    p.name = name.empty() ? "Provider " + id : name;
    p.base_url = "https://" + id + ".example.com/v1";
    p.model = "model-" + id;
    p.vault_handle = "local-provider-key-" + id;
    ASSERT_TRUE(app_->update_settings([&](kovra_core::settings::Settings& s) { s.local_providers[id] = p; }));
    ASSERT_TRUE(app_->vault->set(p.vault_handle, key));
  }

  modes::View view(const std::string& client) {
    auto v = modes::view(*app_, proxy_, client);
    EXPECT_TRUE(v.ok()) << v.error().to_string();
    return v.ok() ? *v : modes::View{};
  }

  // A request echoing the current view's fingerprints.
  modes::Request request(const std::string& client, const std::string& mode, const std::string& def,
                         std::vector<std::string> members = {}) {
    // Reading the view here is what makes the request current. An empty member list means "just
    // the default", so a test that wants a really empty list has to clear r.members on the
    // finished request.
    const modes::View v = view(client);
    modes::Request r;
    r.client = client;
    r.mode = mode;
    r.default_provider = def;
    r.members = members.empty() ? std::vector<std::string>{def} : std::move(members);
    r.expected_config = v.config_fingerprint;
    r.expected_state = v.state_fingerprint;
    return r;
  }

  modes::View apply(const modes::Request& r, const modes::Seams& seams = {}) {
    auto v = modes::apply(*app_, proxy_, r, seams);
    EXPECT_TRUE(v.ok()) << v.error().to_string();
    return v.ok() ? *v : modes::View{};
  }

  // A call that unexpectedly succeeded has no error to read. The fixed text returned for it makes
  // the caller's comparison fail with a readable message as well.
  std::string refusal(const Result<modes::View>& r) {
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string("(succeeded)") : r.error().message();
  }

  // A restoration is asked for as mode "direct" without a default provider. With accept left false
  // it is refused when the client's files were changed outside since the mode wrote them.
  modes::View restore(const std::string& client, bool accept = false) {
    auto r = request(client, "direct", "");
    r.accept_conflicts = accept;
    auto v = modes::restore_mode(*app_, proxy_, r);
    EXPECT_TRUE(v.ok()) << v.error().to_string();
    return v.ok() ? *v : modes::View{};
  }

  // The snapshot takes in both clients' files, the catalog, the proxy's file and the settings, so
  // one comparison shows that a refused change wrote to none of them. The secure store is not part
  // of it; mode_credentials looks there.
  Files files() {
    Files out;
    for (const fs::path& p :
         {dir_ / "codex" / "config.toml", dir_ / "codex" / "auth.json", dir_ / "claude" / "settings.json",
          dir_ / "claude" / "config.json", modes::catalog("codex"), local_proxy::path(),
          kovra_core::paths::settings_path()}) {
      out[p.string()] = fs::exists(p) ? std::optional(read_file(p)) : std::nullopt;
    }
    return out;
  }

  // Names of the mode credentials in the secure store.
  int mode_credentials() {
    const std::string text = read_file(dir_ / "vault.json");
    int n = 0;
    // The store's file is searched as text for the prefix that mode credentials share. Each search
    // starts one character after the last hit, so two credentials give 2 and a file without the
    // prefix gives 0 without entering the loop.
    for (auto at = text.find("tool-credential-mode-"); at != std::string::npos;
         at = text.find("tool-credential-mode-", at + 1)) {
      ++n;
    }
    return n;
  }

  std::vector<std::string> recovery_points() {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code keeps a recovery folder that does not exist yet from throwing; the list is
    // then empty. Sorting is needed because a directory is read in no particular order.
    for (const auto& e : fs::directory_iterator(modes::recovery_root(), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The result is a copy, so a value taken before a change stays as it was and can be compared
  // with the settings afterwards.
  kovra_core::settings::Settings settings() { return *app_->settings.read(); }

  // The order of these members matters: the folder must exist before the guards use its path, and
  // the guards must be set before SetUp asks for any location. The application is declared last
  // and so is destroyed first.
  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "codex").string()};
  kovra_test::EnvGuard claude_{"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::EnvGuard home_{"HOME", (dir_ / "home").string()};
  std::uint16_t port_ = 0;
  local_proxy::Manager proxy_{[] {
    local_proxy::Manager::Options o;
    o.http.use_system_proxy = false;
    return o;
  }()};
  std::shared_ptr<App> app_;
};

TEST(ModeRecords, FingerprintsRedactionNamesAndTheRequest) {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard codex("CODEX_HOME", (dir / "codex").string());
  kovra_test::EnvGuard claude("CLAUDE_CONFIG_DIR", (dir / "claude").string());
  kovra_test::EnvGuard data("KOVRA_DATA_DIR", (dir / "data").string());
  // Neither home exists here, and every absent file counts as null: three entries for Codex, two
  // for Claude Code. Absence is thus part of the fingerprint, and creating a file changes it.
  EXPECT_EQ(*modes::mode_files("codex"), sha("[null,null,null]"));
  EXPECT_EQ(*modes::mode_files("claude"), sha("[null,null]"));
  local_proxy::Config c;
  EXPECT_EQ(*modes::proxy_hash(c, "codex"), sha("[15721,null,null]"));
  // A client's proxy fingerprint covers the port and its own route. Adding a route for Codex
  // leaves Claude Code's value alone, while the new port below changes Claude Code's although
  // nothing of its own was touched.
  c.routes["codex"] = {"a", "b"};
  EXPECT_EQ(*modes::proxy_hash(c, "codex"), sha(R"([15721,["a","b"],null])"));
  EXPECT_EQ(*modes::proxy_hash(c, "claude"), sha("[15721,null,null]"));
  c.port = 2000;
  EXPECT_EQ(*modes::proxy_hash(c, "claude"), sha("[2000,null,null]"));

  // The state covers every provider, every mode and the whole proxy file.
  kovra_core::settings::Settings s;
  local_proxy::Config base;
  const std::string empty = *modes::state_hash(s, base);
  EXPECT_EQ(empty, sha("[{},{}," + local_proxy::compact(base) + "]"));
  auto priced = base;
  // A price concerns no client's connection, yet it changes the state fingerprint. A request built
  // before any edit of the proxy's settings is therefore stale.
  priced.prices["x"] = {1, 2, 3, 4};
  EXPECT_NE(*modes::state_hash(s, priced), empty);
  s.connection_modes["claude"].mode = "direct";
  EXPECT_NE(*modes::state_hash(s, base), empty);

  // Hiding goes by key name, without regard to case, and covers a whole value: the env object
  // becomes one placeholder. TOML is shown as JSON with sorted keys, so t comes before z. A
  // harmless number under model_auto_compact_token_limit is hidden too, and text that is neither
  // format is replaced by a fixed message instead of being shown raw.
  struct Case {
    std::string text, want;
  } redactions[] = {
      {R"({"env":{"A":"1"},"model":"m","apiKey":"k"})",
       "{\n  \"env\": \"[已隐藏]\",\n  \"model\": \"m\",\n  \"apiKey\": \"[已隐藏]\"\n}"},
      {R"([{"Authorization":"Bearer x","n":1}])",
       "[\n  {\n    \"Authorization\": \"[已隐藏]\",\n    \"n\": 1\n  }\n]"},
      {"z = 1\n[t.u]\nPassword = \"p\"\nv = 2\n",
       "{\n  \"t\": {\n    \"u\": {\n      \"Password\": \"[已隐藏]\",\n      \"v\": 2\n    }\n  },\n  \"z\": 1\n}"},
      {"model_auto_compact_token_limit = 9\n", "{\n  \"model_auto_compact_token_limit\": \"[已隐藏]\"\n}"},
      {"not = = either", "[无法安全预览此配置，请在本机备份中检查]"},
  };
  for (const auto& r : redactions) EXPECT_EQ(modes::redact_config(r.text), r.want) << r.text;

  EXPECT_EQ(*modes::resolve("codex_aux"), dir / "codex" / "auth.json");
  EXPECT_EQ(*modes::resolve("claude_primary"), dir / "claude" / "settings.json");
  EXPECT_EQ(*modes::resolve("codex_catalog"), dir / "data" / "connection-catalogs" / "codex.json");
  EXPECT_EQ(*modes::resolve("proxy"), dir / "data" / "local-proxy" / "config.json");
  EXPECT_EQ(modes::resolve("gemini_primary").error().message(), "未知连接事务目标。");
  // The two clients get differently built names. Claude Code's are joined with dashes, Codex's
  // with slashes, and a slash inside the model, as in a/b, is kept as it is.
  EXPECT_EQ(modes::alias("claude", "p1", "m"), "kovra-claude-p1--m");
  EXPECT_EQ(modes::alias("codex", "p1", "a/b"), "kovra/p1/a/b");

  // An unknown field is ignored, and accept_conflicts is false when left out, so a caller has to
  // ask for overriding explicitly. The texts below fail for a missing members list, a missing
  // expected_state and a client that is not a string.
  auto full = json::read_text<modes::Request>(
      R"({"client":"codex","mode":"route","default_provider":"a","members":["a"],)"
      R"("expected_config":"c","expected_state":"s","extra":1})");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_FALSE(full->accept_conflicts);
  for (const char* bad : {R"({"client":"codex","mode":"direct","default_provider":"a",)"
                          R"("expected_config":"c","expected_state":"s"})",
                          R"({"client":"codex","mode":"direct","default_provider":"a","members":[],)"
                          R"("expected_config":"c"})",
                          R"({"client":1,"mode":"direct","default_provider":"a","members":[],)"
                          R"("expected_config":"c","expected_state":"s"})"}) {
    EXPECT_FALSE(json::read_text<modes::Request>(bad).ok()) << bad;
  }
  modes::View v;
  v.client = "codex";
  // An absent default provider is written as null, whereas the message and the kept copy, also
  // absent here, are left out altogether.
  EXPECT_EQ(json::write(v).dump(),
            R"({"client":"codex","mode":"","status":"","default_provider":null,"members":[],)"
            R"("config_fingerprint":"","state_fingerprint":"","running":false})");
}

TEST_F(ModesTest, TheAccessTokenIsMadeOnceAndKept) {
  auto first = modes::proxy_token(*app_);
  ASSERT_TRUE(first.ok());
  // 64 lowercase hexadecimal digits stand for 32 bytes. The second call must return the same text,
  // because the client files written by an earlier application hold this token.
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*modes::proxy_token(*app_), *first);
}

TEST_F(ModesTest, PlanningRefusesInOrder) {
  // Only the first of these names, with the separator and the client after it, marks an entry as
  // the proxy's own and gets it refused as a route target. The second differs by that ending alone
  // and must stay usable. Both are added before the base request, which their arrival would
  // otherwise make stale.
  add("codex", "proxy-own", "sk-x-0123456789", "Kovra 本地代理 / codex");
  add("codex", "plain-name", "sk-y-0123456789", "Kovra 本地代理");
  const auto base = request("codex", "route", "a", {"a", "b"});
  // Each case changes a copy of one valid request, so the message it expects comes from that
  // change. Where two checks could object, the case fixes their order: in "seven" the added
  // members do not exist either, but the count is reported, not a deleted member.
  struct Case {
    const char* name;
    std::function<void(modes::Request&)> change;
    const char* want;  // "" for success
  } cases[] = {
      {"gemini", [](auto& r) { r.client = "gemini"; }, "此工具尚不支持配置"},
      {"stack", [](auto& r) { r.mode = "stack"; }, "聚合模式已移除，请选择直连或路由。"},
      {"other mode", [](auto& r) { r.mode = "Route"; }, "未知接入模式。"},
      {"stale config", [](auto& r) { r.expected_config = "x"; }, "配置或服务商已变化，请刷新后重新预览。"},
      {"stale state", [](auto& r) { r.expected_state = "x"; }, "配置或服务商已变化，请刷新后重新预览。"},
      {"stale even accepted",
       [](auto& r) {
         r.expected_state = "x";
         r.accept_conflicts = true;
       },
       "配置或服务商已变化，请刷新后重新预览。"},
      {"no default", [](auto& r) { r.default_provider = "gone"; }, "默认服务商已删除。"},
      {"other client", [](auto& r) { r.default_provider = "c"; }, "请选择对应客户端的真实服务商。"},
      {"proxy's own",
       [](auto& r) {
         r.default_provider = "proxy-own";
         r.members = {"proxy-own"};
       },
       "请选择对应客户端的真实服务商。"},
      {"plain name",
       [](auto& r) {
         r.default_provider = "plain-name";
         r.members = {"plain-name"};
       },
       ""},
      {"no members", [](auto& r) { r.members = {}; }, "请选择 1 至 6 个成员，默认配置必须在其中。"},
      {"repeated", [](auto& r) { r.members = {"a", "a"}; }, "请选择 1 至 6 个成员，默认配置必须在其中。"},
      {"default missing", [](auto& r) { r.members = {"b"}; }, "请选择 1 至 6 个成员，默认配置必须在其中。"},
      {"seven", [](auto& r) { r.members = {"a", "1", "2", "3", "4", "5", "6"}; },
       "请选择 1 至 6 个成员，默认配置必须在其中。"},
      {"member gone", [](auto& r) { r.members = {"a", "gone"}; }, "成员已删除。"},
      {"member of claude", [](auto& r) { r.members = {"a", "c"}; }, "成员客户端不匹配。"},
      {"direct ignores members",
       [](auto& r) {
         r.mode = "direct";
         r.members = {"1", "2", "3", "4", "5", "6", "7"};
       },
       ""},
  };
  const Files before = files();
  for (const auto& c : cases) {
    modes::Request r = base;
    c.change(r);
    // Planning is called with the configuration lock held. The guard belongs to one round of the
    // loop and is released at its end; the lock taken further down is then kept for the rest of
    // the test.
    auto held = app_->config_lock.lock();
    auto p = modes::plan(*app_, r);
    if (*c.want == '\0') {
      EXPECT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    } else {
      ASSERT_FALSE(p.ok()) << c.name;
      EXPECT_EQ(p.error().code(), ErrorCode::ConfigAmbiguous) << c.name;
      EXPECT_EQ(p.error().message(), c.want) << c.name;
    }
  }
  EXPECT_EQ(files(), before);

  // The key is read only in direct mode.
  ASSERT_TRUE(app_->vault->remove("local-provider-key-b"));
  auto held = app_->config_lock.lock();
  auto direct = base;
  direct.mode = "direct";
  direct.default_provider = "b";
  EXPECT_EQ(modes::plan(*app_, direct).error().message(), "服务商凭据缺失。");
  auto route = base;
  route.default_provider = "b";
  EXPECT_TRUE(modes::plan(*app_, route).ok());

  // Route members b, a with the default a: the record keeps the order asked
  // for, the proxy serves the default first.
  route.members = {"b", "a"};
  route.default_provider = "a";
  auto planned = modes::plan(*app_, route);
  ASSERT_TRUE(planned.ok());
  EXPECT_EQ(planned->settings.connection_modes.at("codex").members, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(planned->config.routes.at("codex"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ModesTest, EnvironmentOverridesAskForConfirmation) {
  // The home guard makes this the .bashrc that is inspected. The variable stands on the first
  // line, so the conflict's source is the file's path followed by ":1".
  write_file(dir_ / "home" / ".bashrc", "export OPENAI_BASE_URL=https://elsewhere.example\n");
  // The views the page reads name what the plan refuses for, so that it can
  // ask before it applies; another client's views name nothing.
  auto listed = lp::list_for_client(*app_, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  const Json expected = Json::array(
      {{{"var_name", "OPENAI_BASE_URL"}, {"source", (dir_ / "home" / ".bashrc").string() + ":1"}}});
  ASSERT_EQ(listed->size(), 3u);
  for (const auto& v : *listed) {
    EXPECT_EQ(v.to_json()["env_conflicts"], v.profile.agent == "codex" ? expected : Json::array())
        << v.profile.id;
  }
  auto r = request("codex", "direct", "a");
  auto refused = modes::preview(*app_, r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "环境变量可能覆盖接入配置，请确认后应用。");
  // The confirmation is the same flag that accepts outside edits. Claude Code's preview passes
  // without it, since a variable that concerns Codex is no conflict for another client.
  r.accept_conflicts = true;
  EXPECT_TRUE(modes::preview(*app_, r).ok());
  EXPECT_TRUE(modes::preview(*app_, request("claude", "direct", "c")).ok());
}

TEST_F(ModesTest, PreviewHidesTheSecretAndWritesNothing) {
  const Files before = files();
  auto direct = modes::preview(*app_, request("codex", "direct", "a"));
  ASSERT_TRUE(direct.ok()) << direct.error().to_string();
  ASSERT_EQ(direct->files.size(), 3u);
  EXPECT_EQ(direct->warnings, std::vector<std::string>{std::string(modes::kPreviewWarning)});
  EXPECT_TRUE(direct->models.empty());
  // The files come in a fixed order: config.toml, auth.json, then the proxy's file. Only the
  // second does not exist yet, so it is marked as created and its earlier text is empty.
  EXPECT_FALSE(direct->files[0].creates_file);
  EXPECT_TRUE(direct->files[1].creates_file);
  EXPECT_EQ(direct->files[1].before, "");
  EXPECT_EQ(direct->files[2].path, local_proxy::path().string());
  for (const auto& f : direct->files) EXPECT_EQ(f.after.find(kKeyA), std::string::npos) << f.path;
  // Hiding must not go too far: the provider's address stays visible, so a reader of the preview
  // can still see where the client will connect.
  EXPECT_NE(direct->files[0].after.find("a.example.com"), std::string::npos) << direct->files[0].after;
  EXPECT_EQ(files(), before);

  auto route = modes::preview(*app_, request("codex", "route", "a", {"a", "b"}));
  ASSERT_TRUE(route.ok());
  // In a route the client is given the proxy's access token in place of the provider's key, so
  // here the token is the secret that must not appear in any previewed file.
  const std::string token = *modes::proxy_token(*app_);
  for (const auto& f : route->files) EXPECT_EQ(f.after.find(token), std::string::npos) << f.path;
  EXPECT_NE(route->files[0].after.find("http://127.0.0.1:" + std::to_string(port_) + "/codex/v1"),
            std::string::npos);
  EXPECT_NE(route->files[2].after.find("\"codex\""), std::string::npos);

  auto claude = modes::preview(*app_, request("claude", "route", "c"));
  ASSERT_TRUE(claude.ok()) << claude.error().to_string();
  ASSERT_EQ(claude->files.size(), 3u);
  // Claude Code's connection is written inside the env object, and that object is hidden as a
  // whole.
  EXPECT_NE(claude->files[0].after.find("\"env\": \"[已隐藏]\""), std::string::npos) << claude->files[0].after;
  json::write(*claude);
}

TEST_F(ModesTest, RouteAndBackLeavesTheFilesAsBeforeTheFirstMode) {
  // The user's file as their editor left it; the mode's write makes it private.
  fs::permissions(dir_ / "codex" / "config.toml", static_cast<fs::perms>(0644));
  const Files before = files();
  const auto settings_before = settings();
  // The first application of a mode is the one that captures the user's own files. Everything
  // after the restoration below is compared with the snapshot taken just before this call.
  auto first = apply(request("codex", "route", "a", {"a", "b"}));
  EXPECT_EQ(first.mode, "route");
  EXPECT_EQ(first.status, "active");
  EXPECT_TRUE(first.running);
  EXPECT_EQ(first.members, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(proxy_.running());

  // The first application captured the five files and named its folder.
  const auto record = settings().connection_modes.at("codex");
  ASSERT_EQ(recovery_points(), std::vector<std::string>{record.backup_id});
  const fs::path folder = modes::recovery_root() / record.backup_id;
  // The numbered copies follow the order of the captured files, with the settings last as
  // 4.backup. The ledger beside them says which file each copy belongs to and is what a
  // restoration reads.
  for (int n = 0; n < 5; ++n) EXPECT_TRUE(fs::exists(folder / (std::to_string(n) + ".backup"))) << n;
  EXPECT_FALSE(fs::exists(folder / "5.backup"));
  EXPECT_TRUE(fs::exists(folder / "ledger.json"));
  const std::string config = read_file(dir_ / "codex" / "config.toml");
  EXPECT_NE(config.find("http://127.0.0.1:" + std::to_string(port_) + "/codex/v1"), std::string::npos);
  EXPECT_NE(config.find("# my own notes"), std::string::npos);
  // Under a route the provider's key stays out of the client's configuration, which names the
  // loopback address of the proxy instead.
  EXPECT_EQ(config.find(kKeyA), std::string::npos);
  EXPECT_EQ(*modes::mode_files("codex"), record.fingerprint);
  EXPECT_EQ(local_proxy::config()->routes.at("codex"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(mode_credentials(), 1);

  // A second application keeps the identifier; the superseded credential
  // and the unreferenced folders go, the newest folder stays.
  auto second = apply(request("codex", "route", "b", {"b"}));
  EXPECT_EQ(second.default_provider, "b");
  // The record still points at the first recovery point, although the second application made a
  // folder of its own. If it moved on, a restoration would give back the first mode's files
  // instead of the user's.
  EXPECT_EQ(settings().connection_modes.at("codex").backup_id, record.backup_id);
  EXPECT_EQ(recovery_points().size(), 2u);
  EXPECT_EQ(mode_credentials(), 1);
  EXPECT_TRUE(proxy_.running());

  auto restored = restore("codex");
  EXPECT_EQ(restored.status, "saved");
  EXPECT_EQ(restored.mode, "direct");
  EXPECT_FALSE(restored.running);
  EXPECT_FALSE(proxy_.running());
  Files after = files();
  const std::string proxy_key = local_proxy::path().string();
  const std::string settings_key = kovra_core::paths::settings_path().string();
  EXPECT_EQ(after[(dir_ / "codex" / "config.toml").string()], before.at((dir_ / "codex" / "config.toml").string()));
  EXPECT_EQ(fs::status(dir_ / "codex" / "config.toml").permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  // auth.json and the catalog were absent before the first mode, so restoring them means removing
  // them. An empty file left in their place would fail here.
  EXPECT_EQ(after[(dir_ / "codex" / "auth.json").string()], std::nullopt);
  EXPECT_EQ(after[modes::catalog("codex").string()], std::nullopt);
  EXPECT_TRUE(local_proxy::config()->routes.empty());
  EXPECT_TRUE(settings().connection_modes.empty());
  EXPECT_EQ(settings().agents, settings_before.agents);
  EXPECT_EQ(mode_credentials(), 0);
  // A new mode starts a new recovery point.
  auto again = apply(request("codex", "direct", "a"));
  // The restoration ended the old recovery point's role. Reusing it could later bring back files
  // older than those the user has now.
  EXPECT_NE(settings().connection_modes.at("codex").backup_id, record.backup_id);
  EXPECT_EQ(again.status, "active");
}

// Codex is offered a WebSocket only where its provider answers one: the
// proxy answers HTTP requests only.
TEST_F(ModesTest, OnlyADirectCodexEntryOffersWebSockets) {
  const struct {
    const char* mode;
    bool websockets;
  } cases[] = {{"route", false}, {"direct", true}, {"route", false}};
  // The order route, direct, route makes the value change in both directions, which shows that
  // each application rewrites the entry and does not keep what the last one left.
  for (const auto& c : cases) {
    apply(request("codex", c.mode, "a"));
    auto doc = kovra_core::toml::Document::parse(read_file(dir_ / "codex" / "config.toml"));
    ASSERT_TRUE(doc.ok()) << c.mode;
    const auto* providers = doc->root().get_table("model_providers");
    ASSERT_NE(providers, nullptr) << c.mode;
    const auto* entry = providers->get_table("kovra_local");
    ASSERT_NE(entry, nullptr) << c.mode;
    const auto* value = entry->get_value("supports_websockets");
    // The key must be present in both modes: a route writes an explicit false and does not merely
    // leave the key out.
    ASSERT_NE(value, nullptr) << c.mode;
    EXPECT_EQ(value->as_bool(), std::optional<bool>(c.websockets)) << c.mode;
  }
}

TEST_F(ModesTest, TwoClientsShareOneProxy) {
  apply(request("codex", "route", "a"));
  ASSERT_TRUE(proxy_.running());
  auto claude = apply(request("claude", "route", "c"));
  EXPECT_EQ(claude.status, "active");
  EXPECT_EQ(local_proxy::config()->routes.size(), 2u);
  auto status = proxy_.status();
  ASSERT_TRUE(status.ok());
  // The running proxy is asked as well as the file, because a second client's route has to reach
  // the manager that is already serving and not only the configuration on disk.
  EXPECT_EQ(status->config.routes.size(), 2u);
  EXPECT_EQ(status->endpoint, "http://127.0.0.1:" + std::to_string(port_));

  // Codex to direct: the proxy keeps serving Claude Code alone.
  auto direct = apply(request("codex", "direct", "b"));
  EXPECT_EQ(direct.mode, "direct");
  EXPECT_EQ(direct.default_provider, "b");
  EXPECT_EQ(direct.members, std::vector<std::string>{"b"});
  ASSERT_TRUE(proxy_.running());
  EXPECT_EQ(proxy_.status()->config.routes.count("codex"), 0u);

  // A stopped proxy is started for the routes that remain.
  proxy_.stop();
  EXPECT_EQ(view("claude").status, "stopped");
  apply(request("codex", "direct", "a"));
  EXPECT_TRUE(proxy_.running());
  EXPECT_EQ(view("claude").status, "active");

  // Claude Code holds the last route, so its restoration stops the proxy. Codex is in direct mode
  // by then, and its restoration only gives its files back.
  restore("claude");
  EXPECT_FALSE(proxy_.running());
  restore("codex");
  EXPECT_TRUE(settings().connection_modes.empty());
}

TEST_F(ModesTest, AnUnreadableUsageDatabaseNeverFailsTheView) {
  // A directory in the database's place makes opening it fail, and status() with it. The view must
  // still tell that the proxy runs, so it cannot depend on the usage figures.
  fs::create_directories(local_proxy::directory() / "usage.sqlite");
  EXPECT_FALSE(proxy_.status().ok());
  auto applied = modes::apply(*app_, proxy_, request("codex", "route", "a"));
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_EQ(applied->status, "active");
  EXPECT_TRUE(applied->running);
  EXPECT_EQ(view("codex").status, "active");
  auto restored = modes::restore_mode(*app_, proxy_, request("codex", "direct", ""));
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_FALSE(restored->running);
}

TEST_F(ModesTest, APortInUseWritesNothing) {
  // A listening socket of the test's own holds the configured port on loopback, so the proxy that
  // a route needs cannot start. The application has to notice this before it writes anything.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  (void)modes::proxy_token(*app_);
  const Files before = files();
  EXPECT_EQ(refusal(modes::apply(*app_, proxy_, request("codex", "route", "a"))),
            "代理端口被占用或无法监听，请修改端口。");
  ::close(fd);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(mode_credentials(), 0);
  EXPECT_FALSE(proxy_.running());
  EXPECT_TRUE(settings().connection_modes.empty());
}

TEST_F(ModesTest, AFailureAtAnyWriteStepLosesNothing) {
  // Claude Code is routed first, so there is a serving proxy and a mode credential to lose. Each
  // failed change to Codex must leave both exactly as they are.
  apply(request("claude", "route", "c"));
  ASSERT_TRUE(proxy_.running());
  const Files before = files();
  const auto settings_before = settings();
  struct Case {
    std::string step;
    std::function<Result<void>()> fail;
    std::string want;
  } cases[] = {
      {"capture", [] { return Result<void>(KovraError(ErrorCode::DiskFull, "disk full")); }, "disk full"},
      {"vault", [] { return Result<void>(KovraError(ErrorCode::VaultUnavailable, "store down")); }, "store down"},
      {"commit", [] { return Result<void>(KovraError(ErrorCode::Io, "write failed")); }, "write failed"},
      {"commit",
       [this] {
         // Someone edits the file between the plan and the write.
         write_file(dir_ / "codex" / "config.toml", "model = \"edited\"\n");
         return Result<void>();
       },
       "客户端文件已变化，请刷新后再操作。"},
  };
  for (const auto& c : cases) {
    // The file is reset before the request is built, so that the request's fingerprints match it,
    // and again before the comparison, because the last case's edit is the test's own and not
    // something the change wrote.
    write_file(dir_ / "codex" / "config.toml", kCodexConfig);
    modes::Seams seams;
    seams.step = [&](std::string_view step) { return step == c.step ? c.fail() : Result<void>(); };
    EXPECT_EQ(refusal(modes::apply(*app_, proxy_, request("codex", "route", "a"), seams)), c.want) << c.step;
    write_file(dir_ / "codex" / "config.toml", kCodexConfig);
    EXPECT_EQ(files(), before) << c.step;
    EXPECT_EQ(settings(), settings_before) << c.step;
    EXPECT_EQ(mode_credentials(), 1) << c.step;  // Claude Code's own
    EXPECT_TRUE(proxy_.running()) << c.step;
    // The proxy must be serving its earlier routes. A route for Codex here would mean that the new
    // configuration stayed in use after the write had failed.
    EXPECT_EQ(proxy_.status()->config.routes.count("codex"), 0u) << c.step;
  }
}

TEST_F(ModesTest, AHolderThatFailsMidChangeLeavesTheLockDamaged) {
  apply(request("claude", "route", "c"));
  const Files before = files();
  modes::Seams throwing;
  // Unlike the returned errors of the test before, an exception leaves the change without a normal
  // end. It is reported as an internal error and nothing is written, but the lock counts as
  // damaged, so later changes and restorations of either client are refused.
  throwing.step = [](std::string_view step) -> Result<void> {
    if (step == "commit") throw std::runtime_error("interrupted");
    return {};
  };
  auto broken = modes::apply(*app_, proxy_, request("codex", "route", "a"), throwing);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code(), ErrorCode::Internal);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(refusal(modes::apply(*app_, proxy_, request("codex", "route", "a"))), "代理状态锁异常。");
  EXPECT_EQ(refusal(modes::restore_mode(*app_, proxy_, request("claude", "direct", ""))), "代理状态锁异常。");
  EXPECT_EQ(files(), before);
  // A fresh start of the proxy gives a fresh slot.
  proxy_.stop();
  apply(request("codex", "route", "a"));
  EXPECT_TRUE(proxy_.running());
  // This puts the running proxy into the damaged state directly, without an exception, and shows
  // that a change to direct mode, which needs no route for Codex, is refused as well.
  proxy_.mark_successor_damaged();
  EXPECT_EQ(refusal(modes::apply(*app_, proxy_, request("codex", "direct", "a"))), "代理状态锁异常。");
}

TEST_F(ModesTest, RestorationChecksTheRecoveryPoint) {
  EXPECT_EQ(refusal(modes::restore_mode(*app_, proxy_, request("codex", "direct", ""))), "没有可恢复的模式备份。");
  apply(request("codex", "direct", "a"));
  const std::string id = settings().connection_modes.at("codex").backup_id;
  const fs::path folder = modes::recovery_root() / id;
  const auto with_id = [&](const std::string& value) {
    // Only the stored identifier is changed, while the recovery folder stays. The request is built
    // after it each time, so it is current and the refusal comes from the identifier itself.
    ASSERT_TRUE(app_->update_settings([&](auto& s) { s.connection_modes["codex"].backup_id = value; }));
  };
  // The identifier becomes part of a path, so an empty one, a parent directory, a dot, a slash and
  // a letter are each refused by form, before any folder is looked up.
  for (const char* bad : {"", "../x", "1.2", "12/34", "12a"}) {
    with_id(bad);
    EXPECT_EQ(refusal(modes::restore_mode(*app_, proxy_, request("codex", "direct", ""))), "模式备份标识无效。")
        << bad;
  }
  with_id(id);

  const std::string ledger = read_file(folder / "ledger.json");
  const std::string copy0 = read_file(folder / "0.backup");
  const std::string copy4 = read_file(folder / "4.backup");
  struct Case {
    const char* name;
    std::function<void()> tamper;
    const char* want;
  } cases[] = {
      {"copy outside its folder",
       [&] {
         write_file(dir_ / "elsewhere.backup", copy0);
         // The moved copy has the right bytes and only lies in another folder, so its digest would
         // match. The refusal must come from where the ledger points, which keeps a changed ledger
         // from bringing in files from elsewhere.
         std::string moved = ledger;
         const std::string from = (folder / "0.backup").string();
         moved.replace(moved.find(from), from.size(), (dir_ / "elsewhere.backup").string());
         write_file(folder / "ledger.json", moved);
       },
       "备份路径不可信。"},
      {"copy changed", [&] { write_file(folder / "0.backup", copy0 + "x"); }, "原始配置备份校验失败。"},
      {"copy gone", [&] { fs::remove(folder / "0.backup"); }, "原始配置备份已丢失。"},
      {"settings copy changed", [&] { write_file(folder / "4.backup", "{}"); }, "设置备份校验失败。"},
  };
  const Files before = files();
  for (const auto& c : cases) {
    c.tamper();
    EXPECT_EQ(refusal(modes::restore_mode(*app_, proxy_, request("codex", "direct", ""))), c.want) << c.name;
    // The checks come before the first write: even when the very last copy, that of the settings,
    // is the bad one, the client's files have not been touched. The good ledger and copies are
    // then put back for the next case.
    EXPECT_EQ(files(), before) << c.name;
    write_file(folder / "ledger.json", ledger);
    write_file(folder / "0.backup", copy0);
    write_file(folder / "4.backup", copy4);
  }

  // Stale fingerprints are refused even when conflicts are accepted; files
  // changed outside only when they are not.
  auto stale = request("codex", "direct", "");
  stale.expected_state = "x";
  stale.accept_conflicts = true;
  EXPECT_EQ(refusal(modes::restore_mode(*app_, proxy_, stale)), "配置已变化，请刷新后重新恢复。");
  write_file(dir_ / "codex" / "config.toml", "model = \"by hand\"\n");
  EXPECT_EQ(refusal(modes::restore_mode(*app_, proxy_, request("codex", "direct", ""))),
            "配置已在外部修改，请确认后恢复。");
  restore("codex", /*accept=*/true);
  EXPECT_EQ(read_file(dir_ / "codex" / "config.toml"), kCodexConfig);
}

// An edit made outside that a restoration replaces stays in the folder the
// restoration's view names: no later application cleans it up, a failed
// restoration keeps nothing, and only the newest ten of a client stay. Files
// as the mode wrote them are no one's edit: their copy goes as before.
TEST_F(ModesTest, TheEditARestorationReplacedIsKept) {
  const fs::path config = dir_ / "codex" / "config.toml";
  const char* edit = "model = \"mine now\"\n# added by hand\n";
  struct Case {
    const char* name;
    std::string mode;
    bool edited;
  } cases[] = {
      {"direct, an edit confirmed on the access page", "direct", true},
      {"route, left from the maintenance page over an edit", "route", true},
      {"direct, as the mode left it", "direct", false},
  };
  for (const auto& c : cases) {
    apply(request("codex", c.mode, "a"));
    if (c.edited) write_file(config, edit);
    // The text is read after the possible edit, so it is exactly what the restoration is about to
    // replace and what 0.backup must hold.
    const std::string replaced = read_file(config);
    const fs::path auth = dir_ / "codex" / "auth.json";
    // The message lists every replaced file that existed. Whether the mode left an auth.json
    // decides if a second entry, 1.backup, is expected, so this is worked out before the
    // restoration removes the file.
    const std::string auth_copy = fs::exists(auth) ? "、1.backup（" + auth.string() + "）" : "";
    const std::size_t kept_before = modes::replaced_copies().size();
    const modes::View restored = restore("codex", /*accept=*/true);
    EXPECT_EQ(read_file(config), kCodexConfig) << c.name;
    // The next applications of either client, and their clean-ups.
    apply(request("codex", "direct", "a"));
    apply(request("codex", "direct", "b"));
    apply(request("claude", "direct", "c"));
    if (!c.edited) {
      EXPECT_EQ(restored.kept_copy, std::nullopt) << c.name;
      EXPECT_EQ(restored.message, std::nullopt) << c.name;
      EXPECT_EQ(json::write(restored).contains("kept_copy"), false) << c.name;
      EXPECT_EQ(modes::replaced_copies().size(), kept_before) << c.name;
    } else {
      ASSERT_TRUE(restored.kept_copy) << c.name;
      const fs::path kept = *restored.kept_copy;
      EXPECT_EQ(kept.parent_path(), modes::recovery_root()) << c.name;
      EXPECT_EQ(restored.message, "已恢复接入前配置。被替换的文件已另存在 " + kept.string() + "：0.backup（" +
                                      config.string() + "）" + auth_copy + "。")
          << c.name;
      EXPECT_EQ(read_file(kept / "0.backup"), replaced) << c.name;
    }
    // Both clients leave their modes, so the next case captures the user's own file again. Nothing
    // was edited since, so these restorations add no kept copy.
    restore("codex");
    restore("claude");
  }
  const auto before = modes::replaced_copies("codex");
  // Two of the three cases had an edit, hence two copies, both listed under Codex. Claude Code's
  // restorations replaced only what its mode had written.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_TRUE(modes::replaced_copies("claude").empty());

  // A restoration that fails writes nothing and keeps nothing.
  apply(request("codex", "direct", "a"));
  write_file(config, edit);
  modes::Seams seams;
  seams.step = [](std::string_view step) {
    // The failure comes at the step where files would be written, when the copy of the edit may
    // already have been made. The list must nevertheless be the same as before.
    return step == "commit" ? Result<void>(KovraError(ErrorCode::Io, "write failed")) : Result<void>();
  };
  auto failing = request("codex", "direct", "");
  failing.accept_conflicts = true;
  EXPECT_EQ(refusal(modes::restore_mode(*app_, proxy_, failing, seams)), "write failed");
  EXPECT_EQ(modes::replaced_copies("codex"), before);
  restore("codex", /*accept=*/true);

  // Ten of a client stay, the oldest going first, an unreadable note never;
  // the other client's stay.
  const auto older = [&](const std::string& name, const std::string& note) {
    fs::create_directories(modes::recovery_root() / name);
    write_file(modes::recovery_root() / name / std::string(modes::kReplacedName), note);
    return modes::recovery_root() / name;
  };
  std::vector<fs::path> codex_before;
  // Three real copies exist by now: two from the cases and one from the restoration just above.
  // With ten kept, n runs from 3 to 9 and the folders 13-1-1 to 19-1-1 fill the limit. The next
  // restoration makes eleven, so 13-1-1 has to go and 19-1-1 stays.
  for (int n = modes::replaced_copies("codex").size(); n < static_cast<int>(modes::kReplacedKept); ++n) {
    codex_before.push_back(older("1" + std::to_string(n) + "-1-1", R"({"client": "codex"})"));
  }
  const fs::path claude = older("1-1-1", R"({"client": "claude"})");
  const fs::path unreadable = older("1-1-2", "{");
  apply(request("codex", "direct", "a"));
  write_file(config, edit);
  const modes::View newest = restore("codex", /*accept=*/true);
  const auto codex = modes::replaced_copies("codex");
  ASSERT_EQ(codex.size(), modes::kReplacedKept);
  // The list runs from oldest to newest, so the copy just made is its last entry.
  EXPECT_EQ(codex.back(), fs::path(newest.kept_copy.value_or("")));
  EXPECT_FALSE(fs::exists(codex_before.front()));
  EXPECT_TRUE(fs::exists(codex_before.back()));
  EXPECT_EQ(modes::replaced_copies("claude"), std::vector<fs::path>{claude});
  EXPECT_TRUE(fs::exists(unreadable));
  // Asked without a client, the list also holds Claude Code's folder and the one with the
  // unreadable note. Since that one's client is unknown, it counts towards no client's limit and
  // is not removed.
  EXPECT_EQ(modes::replaced_copies().size(), modes::kReplacedKept + 2);
}

TEST_F(ModesTest, ALedgerWithoutTheSettingsLeavesNoAgentState) {
  // The plain switch gives Codex a state in the settings before the mode exists. With a complete
  // ledger the restoration would bring that state back.
  ASSERT_TRUE(lp::switch_provider(*app_, {"b", "r1", *lp::current_files("codex")}).ok());
  ASSERT_TRUE(settings().agents.contains("codex"));
  apply(request("codex", "route", "a"));
  const fs::path ledger = modes::recovery_root() / settings().connection_modes.at("codex").backup_id / "ledger.json";
  auto parsed = json::parse(read_file(ledger));
  ASSERT_TRUE(parsed.ok());
  Json doc = std::move(*parsed).take();
  // The settings are the last file captured, so dropping the last entry leaves a ledger that
  // covers only the client's and the proxy's files. With no earlier state to read, the restoration
  // removes Codex's state instead of keeping the one the mode wrote.
  doc["files"].erase(doc["files"].size() - 1);
  write_file(ledger, doc.dump());
  restore("codex");
  EXPECT_FALSE(settings().agents.contains("codex"));
}

TEST_F(ModesTest, TheViewReadsTheClientsState) {
  EXPECT_EQ(modes::view(*app_, proxy_, "gemini").error().message(), "此工具尚不支持配置");
  // With neither a mode nor a connection the view reads as direct and "saved", with no default
  // provider. "active" is kept for a connection whose files were found as written.
  auto none = view("codex");
  EXPECT_EQ(none.status, "saved");
  EXPECT_EQ(none.mode, "direct");
  EXPECT_EQ(none.default_provider, std::nullopt);

  // Connected directly by the plain switch, without a mode.
  ASSERT_TRUE(lp::switch_provider(*app_, {"a", "r1", *lp::current_files("codex")}).ok());
  auto plain = view("codex");
  EXPECT_EQ(plain.status, "active");
  EXPECT_EQ(plain.mode, "direct");
  EXPECT_EQ(plain.default_provider, "a");
  EXPECT_TRUE(plain.members.empty());
  const std::string written = read_file(dir_ / "codex" / "config.toml");
  std::string moved = written;
  // Both host names are 13 characters long, so only the address changes and the file stays well
  // formed. The view must notice this although no mode is recorded, by comparing the file with the
  // applied binding.
  moved.replace(moved.find("a.example.com"), 13, "z.example.com");
  write_file(dir_ / "codex" / "config.toml", moved);
  EXPECT_EQ(view("codex").status, "changed");
  write_file(dir_ / "codex" / "config.toml", written);

  // A binding on localhost is not taken as routed.
  ASSERT_TRUE(app_->update_settings([](auto& s) {
    s.agents["codex"].applied_binding->relay_base_url = "http://localhost:15721/codex/v1";
  }));
  EXPECT_EQ(view("codex").mode, "direct");

  // Under a route: stopped with the proxy down, pending once a member changed.
  apply(request("codex", "route", "a", {"a", "b"}));
  proxy_.stop();
  auto stopped = view("codex");
  EXPECT_EQ(stopped.status, "stopped");
  EXPECT_EQ(stopped.mode, "route");
  EXPECT_EQ(stopped.default_provider, "a");
  EXPECT_FALSE(stopped.running);
  // Provider b is only a member and not the default, but its new revision is enough for "pending":
  // the route in use was made from the older one. The proxy is still stopped here, so "pending" is
  // reported ahead of "stopped".
  ASSERT_TRUE(app_->update_settings([](auto& s) { s.local_providers["b"].revision = "r2"; }));
  EXPECT_EQ(view("codex").status, "pending");
  ASSERT_TRUE(app_->update_settings([](auto& s) { s.local_providers.erase("b"); }));
  EXPECT_EQ(view("codex").status, "pending");
  // The proxy's routes edited outside.
  local_proxy::Config edited = *local_proxy::config();
  // Provider b is still deleted, so "pending" would hold as well. The expected "changed" shows
  // that an outside edit is reported ahead of both other statuses.
  edited.routes["codex"] = {"a"};
  write_file(local_proxy::path(), local_proxy::pretty(edited));
  EXPECT_EQ(view("codex").status, "changed");

  // Claude Code's state lives under "claude_code", its mode under "claude".
  apply(request("claude", "direct", "c"));
  EXPECT_TRUE(settings().agents.contains("claude_code"));
  EXPECT_TRUE(settings().connection_modes.contains("claude"));
  auto claude = view("claude");
  EXPECT_EQ(claude.status, "active");
  EXPECT_EQ(claude.members, std::vector<std::string>{"c"});
}

TEST_F(ModesTest, AStoredAggregateModeIsReleased) {
  write_file(dir_ / "codex" / "config.toml", std::string("model_catalog_json = \"/x/catalog.json\"\n") + kCodexConfig);
  write_file(modes::catalog("codex"), "{\"models\":[]}");
  ASSERT_TRUE(app_->update_settings([](auto& s) {
    kovra_core::settings::ConnectionMode stack;
    stack.mode = "stack";
    stack.default_provider = "a";
    stack.members = {"a"};
    // This fingerprint matches no real file state, so the client's files count as changed outside.
    // That is why the first attempt is refused and the next one has to accept conflicts.
    stack.fingerprint = "old";
    stack.backup_id = "1-2-3";
    s.connection_modes["codex"] = stack;
  }));
  EXPECT_EQ(refusal(modes::apply(*app_, proxy_, request("codex", "direct", "a"))),
            "外部配置或代理线路有变更，请确认后应用。");
  auto r = request("codex", "direct", "a");
  r.accept_conflicts = true;
  auto preview = modes::preview(*app_, r);
  ASSERT_TRUE(preview.ok()) << preview.error().to_string();
  // The catalog makes a fourth file in this preview, third in order. Its empty text stands for
  // removal, which the application below confirms by the file being gone.
  ASSERT_EQ(preview->files.size(), 4u);
  EXPECT_EQ(preview->files[2].after, "");
  apply(r);
  EXPECT_EQ(read_file(dir_ / "codex" / "config.toml").find("model_catalog_json"), std::string::npos);
  EXPECT_FALSE(fs::exists(modes::catalog("codex")));
  // The identifier stored with the old mode is carried over, so leaving that mode does not start a
  // new recovery point; only the fingerprint is renewed to match the files just written.
  EXPECT_EQ(settings().connection_modes.at("codex").backup_id, "1-2-3");
  EXPECT_EQ(settings().connection_modes.at("codex").fingerprint, *modes::mode_files("codex"));

  // A string catalog key is recorded by a plain plan.
  write_file(dir_ / "claude" / "settings.json", R"({"modelPicker":{"z":1,"a":[2]}})");
  apply(request("claude", "direct", "c"));
  // What the user had under modelPicker is kept in the mode's record, so the value is still known
  // after the mode has written settings.json.
  EXPECT_EQ(settings().connection_modes.at("claude").claude_picker_before, Json({{"a", {2}}, {"z", 1}}));
}

TEST_F(ModesTest, ModeGuards) {
  EXPECT_TRUE(modes::ensure_unmanaged(*app_, "codex").ok());
  apply(request("codex", "direct", "a"));
  auto managed = modes::ensure_unmanaged(*app_, "codex");
  ASSERT_FALSE(managed.ok());
  EXPECT_EQ(managed.error().message(), modes::kModeManaged);
  EXPECT_TRUE(modes::ensure_unmanaged(*app_, "claude").ok());
  // The plain switch of a managed client is refused; the mode stays.
  EXPECT_FALSE(lp::switch_provider(*app_, {"b", "r1", *lp::current_files("codex")}).ok());

  kovra_core::settings::ConnectionMode stack;
  stack.mode = "stack";
  stack.fingerprint = "f";
  // An aggregate mode is judged by its stored fingerprint: "f" equals the record and is unchanged,
  // "g" is not. In direct mode the same "g" is accepted, because there the applied binding is
  // checked against the files instead.
  EXPECT_FALSE(modes::mode_connection_changed(*app_, "codex", stack, "f"));
  EXPECT_TRUE(modes::mode_connection_changed(*app_, "codex", stack, "g"));
  stack.mode = "direct";
  EXPECT_FALSE(modes::mode_connection_changed(*app_, "codex", stack, "g"));  // the binding verifies
  EXPECT_TRUE(modes::mode_connection_changed(*app_, "claude", stack, "g"));  // no binding at all
  restore("codex");
  EXPECT_TRUE(modes::ensure_unmanaged(*app_, "codex").ok());
}

TEST_F(ModesTest, CodexGoesBackToItsOfficialLogin) {
  const std::string official = "model = \"gpt-5\"\n# official\nmodel_catalog_json = \"/x.json\"\n";
  // Without a mode: the proxy file is neither read nor written.
  write_file(local_proxy::path(), "not json");
  // The arguments are the text to write, the config.toml the caller planned against and the
  // auth.json it saw, here none. The seam reports no running Codex, so one open on the machine
  // does not affect the test.
  ASSERT_TRUE(modes::switch_official_locked_with_check(official, std::string(kCodexConfig), std::nullopt, *app_,
                                                       proxy_, {{}, [] { return std::vector<std::string>{}; }})
                  .ok());
  EXPECT_EQ(read_file(dir_ / "codex" / "config.toml"), official);
  EXPECT_EQ(read_file(local_proxy::path()), "not json");
  EXPECT_TRUE(settings().agents.at("codex").unmanaged_after_migration);
  EXPECT_FALSE(settings().agents.at("codex").connected);
  local_proxy::Config c;
  c.port = port_;
  write_file(local_proxy::path(), local_proxy::pretty(c));
}

TEST_F(ModesTest, TheOfficialSwitchDetachesCodexFromTheProxy) {
  apply(request("codex", "route", "a"));
  apply(request("claude", "route", "c"));
  const std::string current = read_file(dir_ / "codex" / "config.toml");
  const std::optional<std::string> auth = read_file(dir_ / "codex" / "auth.json");
  const std::string official = "model = \"gpt-5\"\n";
  // The expected login state is a parameter so that one call can pretend that the caller saw no
  // auth.json. The routed mode has written one, so that call must be refused as a login changed in
  // between.
  const auto run = [&](const modes::Seams& seams, std::optional<std::string> expected_auth) {
    return modes::switch_official_locked_with_check(official, current, expected_auth, *app_, proxy_, seams);
  };
  modes::Seams quiet;
  quiet.codex_running = [] { return std::vector<std::string>{}; };

  // A login made meanwhile, and a Codex that started.
  EXPECT_EQ(run(quiet, std::nullopt).error().message(), "Codex 登录状态已变化，请重试。");
  const auto points = recovery_points().size();
  modes::Seams started;
  started.codex_running = [] { return std::vector<std::string>{"codex"}; };
  EXPECT_EQ(run(started, auth).error().message(), "Codex 已启动，请保存工作并完全退出后重试。");
  // The refusal leaves one new recovery point behind, so the running processes are checked after
  // the backup is made, close to the write. The configuration and the mode's record are untouched.
  EXPECT_EQ(recovery_points().size(), points + 1);
  EXPECT_EQ(read_file(dir_ / "codex" / "config.toml"), current);
  EXPECT_TRUE(settings().connection_modes.contains("codex"));

  // Routes edited outside.
  const std::string proxy_text = read_file(local_proxy::path());
  local_proxy::Config edited = *local_proxy::config();
  edited.routes["codex"] = {"b"};
  write_file(local_proxy::path(), local_proxy::pretty(edited));
  EXPECT_EQ(run(quiet, auth).error().message(), "Codex 连接或代理线路已在外部修改，请先检查接入配置。");
  // One byte over 1 MiB, 1048577 bytes in all. The message is about the size, so the file is
  // refused before its contents are read as a configuration.
  write_file(local_proxy::path(), std::string(1024 * 1024 + 1, ' '));
  EXPECT_EQ(run(quiet, auth).error().message(), "代理配置过大。");
  write_file(local_proxy::path(), proxy_text);

  ASSERT_TRUE(run(quiet, auth).ok());
  EXPECT_EQ(read_file(dir_ / "codex" / "config.toml"), official);
  EXPECT_FALSE(settings().connection_modes.contains("codex"));
  // Claude Code's route keeps the proxy running. Codex's must be gone both from the configuration
  // being served and from the file, or the next start would bring it back.
  ASSERT_TRUE(proxy_.running());
  EXPECT_EQ(proxy_.status()->config.routes.count("codex"), 0u);
  EXPECT_EQ(local_proxy::config()->routes.count("codex"), 0u);
  EXPECT_EQ(mode_credentials(), 1);  // Claude Code's

  // The last routed client leaves: the proxy stops.
  const auto claude_view = view("claude");
  restore("claude");
  EXPECT_FALSE(proxy_.running());
  (void)claude_view;
}

TEST_F(ModesTest, AnAggregateRecordGivesTheCatalogKeyBack) {
  ASSERT_TRUE(app_->update_settings([](auto& s) {
    kovra_core::settings::ConnectionMode stack;
    stack.mode = "stack";
    // The stored fingerprint is that of the files as they stand, so the check for outside edits
    // passes and the test reaches the handling of the catalog key.
    stack.fingerprint = *modes::mode_files("codex");
    s.connection_modes["codex"] = stack;
  }));
  const std::string planned = "model_catalog_json = \"/aggregate.json\"\nmodel = \"gpt-5\"\n";
  modes::Seams quiet;
  quiet.codex_running = [] { return std::vector<std::string>{}; };
  ASSERT_TRUE(modes::switch_official_locked_with_check(planned, std::string(kCodexConfig), std::nullopt, *app_,
                                                       proxy_, quiet)
                  .ok());
  // The planned text still names the aggregate's catalog, and the record holds no earlier value of
  // that key. Giving the key back therefore means removing it, while the rest of the plan is
  // written as it is.
  EXPECT_EQ(read_file(dir_ / "codex" / "config.toml"), "model = \"gpt-5\"\n");
}

TEST_F(ModesTest, ARunningCodexProcessStopsTheOfficialSwitch) {
  // A real process whose name is "codex": a copy of sleep.
  const fs::path codex = dir_ / "bin" / "codex";
  fs::create_directories(codex.parent_path());
  fs::copy_file("/bin/sleep", codex);
  kovra_test::ChildProcess child({codex.string(), "60"});
  bool seen = false;
  // The child carries the copied program's name only once it has started it, so the list is polled
  // for up to 200 rounds of 10 ms, about two seconds. Switching earlier could find no such
  // process.
  for (int i = 0; i < 200 && !seen; ++i) {
    const auto names = modes::codex_running();
    seen = std::find(names.begin(), names.end(), "codex") != names.end();
    if (!seen) ::usleep(10000);
  }
  ASSERT_TRUE(seen);
  // No seams are passed here, so the real process list decides, unlike in the tests above.
  auto refused = modes::switch_official_locked_with_check("model = \"gpt-5\"\n", std::string(kCodexConfig),
                                                          std::nullopt, *app_, proxy_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Codex 已启动，请保存工作并完全退出后重试。");
  EXPECT_EQ(read_file(dir_ / "codex" / "config.toml"), kCodexConfig);
}

TEST_F(ModesTest, AnInterruptedCommitIsRecoveredAtTheNextStart) {
  const Files before = files();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The machine stops right after the first client file was written.
    kovra_app::step_hook::Scoped crash([](std::string_view step) {
      // Leaving with _exit runs no destructors, so no rollback or clean-up in the child can hide
      // the half-done state. The code 0 means that the step was reached; 3 means that the change
      // returned without passing it, which fails the parent's check.
      if (step == "client-written") ::_exit(0);
    });
    (void)modes::apply(*app_, proxy_, request("codex", "direct", "a"));
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The transaction file is what lets the next start undo the write. The files must also differ
  // from before here, or the recovery that follows would have nothing to prove.
  ASSERT_TRUE(fs::exists(kovra_core::paths::settings_path().parent_path() / "settings.transaction.json"));
  EXPECT_NE(files(), before);

  kovra_app::state::AppOptions options;
  // The transaction's targets are names such as codex_primary and not paths, so the start needs
  // this function to turn them back into files before it can roll anything back.
  options.settings_resolver = modes::resolve;
  auto restarted = App::create(options);
  ASSERT_TRUE(restarted.ok()) << restarted.error().to_string();
  EXPECT_EQ(files(), before);
  EXPECT_FALSE(fs::exists(kovra_core::paths::settings_path().parent_path() / "settings.transaction.json"));
}

}  // namespace

namespace {

// Bytes and permission bits of every file a mode change may write, the
// settings aside (their own fields are compared).
std::map<std::string, kovra_test::FileState> states(const Files& names) {
  std::map<std::string, kovra_test::FileState> out;
  for (const auto& [p, bytes] : names) {
    if (p != kovra_core::paths::settings_path().string()) out[p] = kovra_test::file_state(p);
  }
  return out;
}

// The homes, the data and the store as they stand, to start every point from.
void copy_tree(const fs::path& from, const fs::path& to) {
  // The target is removed first, so files that only an earlier run created do not survive into the
  // next one. Links are copied as links and not followed.
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// The application as the next start makes it: what a write cut short left
// is rolled back before anything reads the settings.
Result<std::shared_ptr<App>> start_again() {
  kovra_app::state::AppOptions options;
  options.settings_resolver = modes::resolve;
  options.tool_write_recovery = [](const fs::path&, const kovra_core::vault::Vault& vault) {
    return kovra_app::configuration::recover_tool_writes_at_start(vault);
  };
  return App::create(options);
}

}  // namespace

// A mode change killed at each of its commit points, then the next start on
// the files the crash left: the client's files, the catalog and the proxy's
// file are all as before or all as after, the settings name the mode exactly
// when the files carry it, its credential is in the store, no leftover holds
// a key, and restoring the mode still gives back the user's own files.

TEST_F(ModesTest, AChangeKilledAtAnyCommitPointIsWholeAfterTheNextStart) {
  // The three modes used here and below are chosen by the test, so rights that a write replaced
  // with its own are visible. The original states are taken before any setup runs and stay the
  // target of every restoration in this test.
  fs::permissions(dir_ / "codex" / "config.toml", static_cast<fs::perms>(0640));
  write_file(dir_ / "claude" / "settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  fs::permissions(dir_ / "claude" / "settings.json", static_cast<fs::perms>(0644));
  const auto original = states(files());
  struct Case {
    const char* name;
    std::string client;
    std::function<void()> setup;  // run once, before the walk
    std::function<Result<modes::View>()> change;
  };
  const std::vector<Case> cases = {
      {"codex direct", "codex", [] {},
       [this] { return modes::apply(*app_, proxy_, request("codex", "direct", "a")); }},
      {"claude code route", "claude", [] {},
       [this] { return modes::apply(*app_, proxy_, request("claude", "route", "c")); }},
      {"codex restored", "codex", [this] { apply(request("codex", "route", "b", {"b", "a"})); },
       [this] { return modes::restore_mode(*app_, proxy_, request("codex", "direct", "")); }},
  };
  // The proxy's access token exists before the walk, so that every run
  // writes the same one.
  ASSERT_TRUE(modes::proxy_token(*app_).ok());
  // The copy lies beside the temporary folder and not in it, so it is neither copied into itself
  // nor searched for keys.
  const fs::path pristine = fs::path(dir_.path().string() + ".pristine");
  const auto in_proxy = [](const std::string& p) { return p == local_proxy::path().string(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // A setup may have started the proxy in this process. It has to be stopped before the copy and
    // the walk, because the runs start their own on the same port.
    proxy_.stop();
    copy_tree(dir_.path(), pristine);
    const auto before = states(files());
    const auto before_settings = settings();
    const bool was_moded = before_settings.connection_modes.contains(c.client);
    // What held a key before the change (the secure store, a recorded mode's
    // files, the recovery points an earlier application kept).
    std::set<std::string> held_before;
    for (const char* key : {kKeyA, "sk-provider-b-0123456789", "sk-provider-c-0123456789"}) {
      for (const std::string& holder : kovra_test::files_holding(dir_.path(), key)) held_before.insert(holder);
    }
    std::vector<std::string> own;  // the client's files
    for (const auto& p : modes::mode_paths(c.client)) own.push_back(p.string());

    // The change run to its end gives the state after it.
    ASSERT_FALSE(kovra_test::run_until_commit(1 << 20, [&] {
      if (!c.change().ok()) ::_exit(3);
      proxy_.stop();
    }));
    const auto after = states(files());
    ASSERT_NE(after, before);

    bool finished = false;
    int points = 0;
    // The first run that is not cut short ends the walk. If a change had 8 commit points, rounds 1
    // to 8 would crash and round 9 would finish, leaving points at 8. The bound of 120 only keeps
    // the loop finite.
    for (int at = 1; !finished && at < 120; ++at) {
      SCOPED_TRACE(at);
      copy_tree(pristine, dir_.path());
      bool ok_exit = false;
      const bool crashed = kovra_test::run_until_commit(at, [&] {
        if (!c.change().ok()) ::_exit(3);
        proxy_.stop();
      }, &ok_exit);
      ASSERT_TRUE(crashed || ok_exit) << "the change failed";
      finished = !crashed;
      if (crashed) ++points;

      auto restarted = start_again();
      ASSERT_TRUE(restarted.ok()) << restarted.error().to_string();
      App& app = **restarted;
      const auto now = states(files());
      const auto s = *app.settings.read();
      const bool moded = s.connection_modes.contains(c.client);
      // All before or all after, and the records say which.
      if (moded == was_moded && now == before) {
        EXPECT_EQ(s.connection_modes, before_settings.connection_modes);
        EXPECT_EQ(s.agents, before_settings.agents);
      } else {
        EXPECT_EQ(now, after) << "neither before nor after";
        EXPECT_NE(moded, was_moded) << "the records do not know the change";
      }
      if (finished) EXPECT_EQ(now, after);
      // A mode's credential is in the store while the mode is recorded.
      if (moded) {
        const auto& agent = s.agents.at(lp::profile_for(c.client));
        ASSERT_TRUE(agent.applied_binding.has_value());
        // A recorded mode whose credential is missing from the store would leave a client that
        // cannot connect, so the binding's handle must lead to a stored value after every crash.
        EXPECT_TRUE(app.vault->get(agent.applied_binding->vault_handle).value().has_value());
      }
      // No leftover holds a key: besides what held one before, only the
      // store and a recorded mode's own files may.
      for (const char* key : {kKeyA, "sk-provider-b-0123456789", "sk-provider-c-0123456789"}) {
        // A key found in a new place is accepted only in a client file of a recorded mode.
        // Temporary files, transaction files and backups left by the crash are thus caught, unless
        // the same path already held a key before the change.
        for (const std::string& holder : kovra_test::files_holding(dir_.path(), key)) {
          if (holder == (dir_ / "vault.json").string() || held_before.contains(holder)) continue;
          const bool allowed = moded && (holder == (dir_ / "codex" / "auth.json").string() ||
                                         holder == (dir_ / "codex" / "config.toml").string() ||
                                         holder == (dir_ / "claude" / "settings.json").string());
          EXPECT_TRUE(allowed) << holder << " holds " << key;
        }
      }
      // The way back: a recorded mode restores to the user's own files.
      if (moded) {
        // The restarted application gets a manager of its own, as a new process would, instead of
        // the fixture's, and it is stopped at the end of the round so that the port is free for
        // the next run.
        local_proxy::Manager manager{[] {
          local_proxy::Manager::Options o;
          o.http.use_system_proxy = false;
          return o;
        }()};
        auto v = modes::view(app, manager, c.client);
        ASSERT_TRUE(v.ok()) << v.error().to_string();
        modes::Request r;
        r.client = c.client;
        r.mode = "direct";
        r.expected_config = v->config_fingerprint;
        r.expected_state = v->state_fingerprint;
        auto restored = modes::restore_mode(app, manager, r);
        ASSERT_TRUE(restored.ok()) << restored.error().to_string();
        manager.stop();
      }
      // The check holds in every round: without a mode the client's files must already be the
      // user's own, and with one they were restored just above. The proxy's file is left out, as
      // it belongs to no single client.
      for (const std::string& p : own) {
        if (!in_proxy(p)) EXPECT_EQ(kovra_test::file_state(p), original.at(p)) << p;
      }
    }
    // Without this a walk that ran into the bound of 120 would pass unnoticed. The count of points
    // below guards the other end: if the hook no longer fired, the first run would finish and
    // nothing would have been tested.
    EXPECT_TRUE(finished);
    EXPECT_GT(points, 5);
    // The next case starts from where this one ended.
    copy_tree(pristine, dir_.path());
    // The walk's changes did not run on this process's application object, which still holds the
    // settings from before. Running the change here once brings its memory and the files to the
    // same finished state for the next case.
    ASSERT_TRUE(c.change().ok());
    proxy_.stop();
  }
  fs::remove_all(pristine);
}

// The move back to the official login killed at each of its commit points,
// then the next start on the files the crash left: config.toml and the
// proxy's file are both as before or both as after, byte for byte and mode
// for mode, the settings say which, no temporary is left and nothing new
// holds a key but the recovery points, and restore-original then gives back
// the user's own config.toml: the one from before the first connection when
// the connection kept it, else the one from before the switch.
TEST_F(ModesTest, TheOfficialSwitchKilledAtAnyCommitPointIsWholeAfterTheNextStart) {
  fs::permissions(dir_ / "codex" / "config.toml", static_cast<fs::perms>(0640));
  const fs::path config_path = dir_ / "codex" / "config.toml";
  const kovra_test::FileState users_own = kovra_test::file_state(config_path);
  constexpr const char* kRelayKey = "sk-relay-key-0123456789";
  // The process list is replaced for the whole test, so a Codex open on the machine cannot
  // influence a switch or a restoration.
  kovra_migrate_test::FakeProcessSource processes;
  kovra_platform::ScopedProcessSource scoped{processes};
  struct Case {
    const char* name;
    std::function<void()> setup;  // run once, before the walk
    // Only the relay connection captured the file from before it, so only there does the way back
    // lead to the user's first file. In the routed case it leads to the routed config.toml that
    // stood before the switch.
    bool keeps_users_own;         // restore-original leads to the file before the connection
  };
  const std::vector<Case> cases = {
      {"codex without a mode", [] {}, false},
      {"codex routed through the proxy", [this] { apply(request("codex", "route", "a")); }, false},
      {"codex connected to the relay",
       [&] {
         // This connection is made by the agents' own code, with its manifest, and not through a
         // mode. The application's settings have no record of it, so the switch meets a connected
         // config.toml that it did not write.
         kovra_agents::ConnectSpec spec;
         spec.provider_id = "kovra";
         spec.provider_name = "Kovra";
         spec.relay_base_url = "https://relay.example.com";
         spec.key = kovra_core::SecretString(std::string_view(kRelayKey));
         spec.model = "gpt-5";
         auto m = kovra_agents::manifest::Manifest::load();
         ASSERT_TRUE(m.ok());
         ASSERT_TRUE(kovra_agents::codex::apply(spec, *m).ok());
       },
       true},
  };
  ASSERT_TRUE(modes::proxy_token(*app_).ok());
  const fs::path pristine = fs::path(dir_.path().string() + ".pristine");
  const fs::path initial = fs::path(dir_.path().string() + ".initial");
  // Unlike the pristine copy, which is renewed for each case after its setup, this one is taken
  // once before any setup and resets the fixture between cases.
  copy_tree(dir_.path(), initial);
  modes::Seams quiet;
  quiet.codex_running = [] { return std::vector<std::string>{}; };
  const auto change = [&] {
    // The change runs where it may be killed, so a refusal is reported through exit code 3 instead
    // of an assertion. The parent sees it as neither crashed nor ended well.
    if (!kovra_app::migration::switch_official_locked(*app_, proxy_, quiet).ok()) ::_exit(3);
    proxy_.stop();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    proxy_.stop();
    copy_tree(dir_.path(), pristine);
    const auto before = states(files());
    const auto before_settings = settings();
    std::set<std::string> held_before;
    for (const char* key : {kKeyA, kRelayKey}) {
      for (const std::string& holder : kovra_test::files_holding(dir_.path(), key)) held_before.insert(holder);
    }

    bool switched_once = false;
    ASSERT_FALSE(kovra_test::run_until_commit(1 << 20, change, &switched_once));
    // A call that was not cut short may still have ended with code 3. Without this check a refused
    // switch would pass as the finished state, and the walk would compare against it.
    ASSERT_TRUE(switched_once);
    const auto after = states(files());
    ASSERT_NE(after, before);

    bool finished = false;
    int points = 0;
    for (int at = 1; !finished && at < 120; ++at) {
      SCOPED_TRACE(at);
      copy_tree(pristine, dir_.path());
      bool ok_exit = false;
      const bool crashed = kovra_test::run_until_commit(at, change, &ok_exit);
      ASSERT_TRUE(crashed || ok_exit) << "the switch failed";
      finished = !crashed;
      if (crashed) ++points;

      auto restarted = start_again();
      ASSERT_TRUE(restarted.ok()) << restarted.error().to_string();
      App& app = **restarted;
      const auto now = states(files());
      const auto s = *app.settings.read();
      // An absent agent state counts as not switched, which matters for the case without a mode,
      // where Codex has no state before the switch.
      const bool switched = s.agents.contains("codex") && s.agents.at("codex").unmanaged_after_migration;
      if (switched) {
        EXPECT_EQ(now, after) << "the settings say switched, the files do not";
        EXPECT_FALSE(s.connection_modes.contains("codex"));
        EXPECT_FALSE(s.agents.at("codex").connected);
      } else {
        EXPECT_EQ(now, before) << "neither before nor after";
        EXPECT_EQ(s.connection_modes, before_settings.connection_modes);
        EXPECT_EQ(s.agents, before_settings.agents);
      }
      if (finished) EXPECT_TRUE(switched);
      // The whole folder is searched and not only the client's home, since the switch writes in
      // several places. A temporary left by a killed write must have been cleared by the new
      // start.
      for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
        EXPECT_EQ(e.path().filename().string().find(".kovra-tmp-"), std::string::npos) << e.path();
      }
      for (const char* key : {kKeyA, kRelayKey}) {
        for (const std::string& holder : kovra_test::files_holding(dir_.path(), key)) {
          // Recovery points may hold a key, because they are copies of files that held one. Any
          // other new holder fails, including config.toml itself.
          EXPECT_TRUE(holder == (dir_ / "vault.json").string() || held_before.contains(holder) ||
                      holder.starts_with(kovra_core::paths::backups_dir().string()))
              << holder << " holds " << key;
        }
      }
      // The way back: the user's own config.toml.
      auto m = kovra_agents::manifest::Manifest::load();
      ASSERT_TRUE(m.ok()) << m.error().to_string();
      auto back = kovra_agents::codex::restore_original(*m);
      ASSERT_TRUE(back.ok()) << back.error().to_string();
      // Bytes and permission bits are compared in both branches. Before the relay connection the
      // file had mode 0640, so text restored with other rights would fail.
      EXPECT_EQ(kovra_test::file_state(config_path),
                c.keeps_users_own ? users_own : before.at(config_path.string()));
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(points, 5);
    // Every case starts from the user's own files.
    copy_tree(initial, dir_.path());
    *app_->settings.write() = kovra_core::settings::Settings::load().value();
  }
  fs::remove_all(pristine);
  fs::remove_all(initial);
}
