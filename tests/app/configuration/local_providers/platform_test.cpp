// Providers bound to the platform, on a real application object signed in to
// the loopback stand-in platform (its keys and their reveal) with a relay
// line on 127.0.0.1: the address and option rules, the save with every check
// in its order, the model list, the drift check before a saved provider is
// used, and a switch refused by it with nothing changed.
#include "app/configuration/local_providers/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "api/fake_keys.h"
#include "app/accounts/account_app.h"
#include "app/accounts/personal_key_cache.h"
#include "app/additional_clients/configure.h"
#include "app/configuration/local_providers/modes.h"
#include "app/local_proxy/manager.h"
#include "app/state.h"
#include "auth/session.h"
#include "core/paths.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace lp = kovra_app::configuration::local_providers;
namespace pf = kovra_app::configuration::local_providers::platform;
namespace fs = std::filesystem;
using kovra_app::state::App;
using kovra_core::ErrorCode;
using kovra_core::Result;
using kovra_core::json::Json;
using kovra_core::settings::ProviderAdvanced;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;

// ---- rules without files or the network ---------------------------------------

TEST(PlatformOptions, ModelBaseAndEndpoint) {
  EXPECT_EQ(pf::options::model_base("https://r.example/v1/"), "https://r.example");
  EXPECT_EQ(pf::options::model_base("https://r.example/v1/v1"), "https://r.example");
  EXPECT_EQ(pf::options::model_base("https://r.example//v1"), "https://r.example/");

  // One refusal covers a different scheme, host, port or path prefix, and also a query, a fragment
  // or a user name in the address.
  const char* kOrigin =
      "API 地址须使用所选平台线路的域名与路径前缀，可调整协议路径；请通过线路选择更换域名。";
  // Without a custom address the format decides: openai_chat on a bare host gets "/v1", anthropic
  // does not, and a "/v1" already in the base stays. A blank custom address counts as none. A
  // custom one is held to the base without its "/v1": under "/api/v1", "/api/v2" passes and
  // "/other" does not. The prefix ends at a path segment, so "/apix" is outside "/api", and an
  // upper-case host comes back in lower case.
  struct Case {
    std::string base, format;
    std::optional<std::string> custom;
    std::string want;  // "=" + address, or the refusal
  } cases[] = {
      {"https://r.example", "openai_chat", {}, "=https://r.example/v1"},
      {"https://r.example/", "anthropic", {}, "=https://r.example"},
      {"https://r.example/v1/", "openai_responses", {}, "=https://r.example/v1"},
      {"https://r.example/v1", "gemini_native", {}, "=https://r.example/v1"},
      {"https://r.example/api/v1", "openai_responses", {}, "=https://r.example/api/v1"},
      {"https://r.example/api/v1", "openai_responses", "https://r.example/api/v2/", "=https://r.example/api/v2"},
      {"https://r.example/api", "anthropic", "  ", "=https://r.example/api"},
      {"https://r.example/api", "anthropic", "https://R.Example/api/v3", "=https://r.example/api/v3"},
      {"https://r.example/api", "anthropic", "https://r.example/api", "=https://r.example/api"},
      {"https://r.example/api", "anthropic", "https://r.example/apix", kOrigin},
      {"https://r.example/api/v1", "openai_chat", "https://r.example/other", kOrigin},
      {"https://r.example", "anthropic", "https://r.example:8443", kOrigin},
      {"https://r.example", "anthropic", "http://r.example", kOrigin},
      {"https://r.example", "anthropic", "https://other.example", kOrigin},
      {"https://r.example", "anthropic", "https://r.example/v1?x=1", kOrigin},
      {"https://r.example", "anthropic", "https://r.example/v1#f", kOrigin},
      {"https://r.example", "anthropic", "https://u@r.example/v1", kOrigin},
      {"https://r.example", "anthropic", "not a url", "请输入完整的 API 请求地址。"},
      {"relay", "anthropic", {}, "平台线路地址无效。"},
  };
  for (const auto& c : cases) {
    auto got = pf::options::endpoint(c.base, c.format, c.custom);
    // The leading "=" tells an expected address from an expected message and is cut off before
    // comparing, so a refusal text must not start with it.
    if (c.want.starts_with("=")) {
      ASSERT_TRUE(got.ok()) << c.base << " " << c.custom.value_or("-") << ": "
                            << got.error().to_string();
      EXPECT_EQ(*got, c.want.substr(1));
    } else {
      ASSERT_FALSE(got.ok()) << c.base << " " << c.custom.value_or("-");
      EXPECT_EQ(got.error().message(), c.want) << c.custom.value_or("-");
    }
  }
}

TEST(PlatformOptions, AdvancedOptionsByClient) {
  // Starts each row from default options, so a row differs from the defaults only in the fields
  // its lambda sets.
  auto with = [](auto set) {
    ProviderAdvanced a;
    set(a);
    return a;
  };
  const std::vector<std::string> models = {"m1", "m2"};
  // The rows cover four rules: an option must belong to the client, a value must be valid ("High"
  // is refused, "xhigh" passes), a model named in an option must be in the chosen list, and the
  // compaction limit may equal the context window but not pass it (100000 of 100000 is fine,
  // 100001 is not). Kimi alone is shown to need a context window, and zero does not count as one.
  struct Case {
    std::string client;
    ProviderAdvanced advanced;
    std::vector<std::string> models;
    std::string want;  // "" for success
  } cases[] = {
      {"codex", with([](auto& a) { a.model_context_window = 1; }), models, ""},
      {"claude", with([](auto& a) { a.model_context_window = 1; }), models, "高级选项与当前客户端不兼容。"},
      {"codex", with([](auto& a) { a.claude_permission_mode = "plan"; }), models, "高级选项与当前客户端不兼容。"},
      {"claude", with([](auto& a) { a.claude_permission_mode = "plan"; }), models, ""},
      {"gemini", with([](auto& a) { a.model_context_window = 10; }), models, "高级选项与当前客户端不兼容。"},
      {"kimi", {}, models, "请填写模型实际支持的上下文长度。"},
      {"kimi", with([](auto& a) { a.model_context_window = 0; }), models, "上下文与压缩阈值须为正整数 tokens。"},
      {"codex", with([](auto& a) { a.reasoning_effort = "High"; }), models, "高级选项包含无效的客户端设置。"},
      {"codex", with([](auto& a) { a.reasoning_effort = "xhigh"; }), models, ""},
      {"codex", with([](auto& a) { a.review_model = "m1"; }), {}, "高级选项中的模型必须在已选模型列表中。"},
      {"claude", with([](auto& a) { a.claude_opus_model = "m3"; }), models, "高级选项中的模型必须在已选模型列表中。"},
      {"codex", with([](auto& a) { a.model_context_window = 100000; a.model_auto_compact_token_limit = 100000; }), models, ""},
      {"codex", with([](auto& a) { a.model_context_window = 100000; a.model_auto_compact_token_limit = 100001; }), models, "自动压缩阈值不能超过最大上下文。"},
  };
  for (const auto& c : cases) {
    auto got = pf::options::validate(c.client, c.advanced, c.models);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.client << ": " << got.error().to_string();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which a successful
      // result does not have.
      ASSERT_FALSE(got.ok()) << c.client << " " << c.want;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(PlatformOptions, ClaudeOptionsAndKeyLimits) {
  // The model name mapping that apply_claude takes; the identity keeps the names in the written
  // JSON equal to those in the options.
  auto same = [](const std::string& m) { return m; };
  ProviderAdvanced sonnet;
  sonnet.claude_sonnet_model = "claude-sonnet-4-5";
  // An empty root is enough: the "env" object is created on the way, and only the variable for the
  // option that was set is written.
  Json doc = Json::object();
  ASSERT_TRUE(pf::options::apply_claude(doc, sonnet, same).ok());
  EXPECT_EQ(doc.dump(), R"({"env":{"ANTHROPIC_DEFAULT_SONNET_MODEL":"claude-sonnet-4-5"}})");

  ProviderAdvanced mode;
  mode.claude_permission_mode = "plan";
  // A missing "permissions" is created as an object, unlike one that is present with the wrong
  // type, which the loop below shows being refused.
  Json created = {{"env", Json::object()}};
  ASSERT_TRUE(pf::options::apply_claude(created, mode, same).ok());
  EXPECT_EQ(created["permissions"].dump(), R"({"defaultMode":"plan"})");
  // Null is not treated as absent here. Both null and an array under "permissions" give the same
  // refusal when a permission mode has to be written.
  for (Json bad : {Json{{"permissions", nullptr}}, Json{{"permissions", Json::array()}}}) {
    auto r = pf::options::apply_claude(bad, mode, same);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Claude 权限配置不是对象，请先检查 settings.json。");
  }
  // With no option set, "permissions" is not even checked, so a value of the wrong type passes
  // through unchanged.
  Json untouched = {{"permissions", 1}};
  ASSERT_TRUE(pf::options::apply_claude(untouched, ProviderAdvanced{}, same).ok());
  EXPECT_EQ(untouched.dump(), R"({"permissions":1})");
  // A root that is no object is refused rather than written into.
  Json list = Json::array();
  EXPECT_FALSE(pf::options::apply_claude(list, sonnet, same).ok());

  kovra_api::types::UserKey key;
  key.model_limits_enabled = true;
  // The limits are one comma-separated string. Spaces, a tab and the full-width space U+3000
  // around a name are trimmed before the comparison.
  key.model_limits = " gpt-5 ,\u3000claude-x\t";
  EXPECT_TRUE(pf::key_allows(key, "gpt-5"));
  EXPECT_TRUE(pf::key_allows(key, "claude-x"));
  EXPECT_FALSE(pf::key_allows(key, "gpt-4"));
  // Limits that are switched on with a blank list refuse the model; blank does not mean unlimited.
  key.model_limits = "  ";
  EXPECT_FALSE(pf::key_allows(key, "gpt-5"));
  // Once the switch is off the list is not consulted, so a name that appears nowhere is allowed.
  key.model_limits_enabled = false;
  EXPECT_TRUE(pf::key_allows(key, "anything"));
}

// ---- the operations over the application object -----------------------------------

constexpr std::int64_t kKeyId = 7;
constexpr const char* kSecret = "sk-secret-7";

// The relay line: a model list the test sets, or a status.
struct Relay {
  kovra_test::HttpServer server;
  std::mutex m;
  std::vector<std::string> models = {"gpt-5", "gpt-5-mini", "o3"};
  int status = 200;
  std::chrono::milliseconds stall{0};
  // Runs at the start of each model list request, so a test can change something while a save is
  // waiting for the relay.
  std::function<void()> during;

  Relay() {
    server.on("GET", "/v1/models", [this](const HttpRequest&) {
      // Called before the lock is taken, so the hook may itself lock m without blocking on it.
      if (during) during();
      std::lock_guard lock(m);
      HttpReply r;
      r.status = status;
      r.delay = stall;
      r.headers = {{"Content-Type", "application/json"}};
      Json data = Json::array();
      for (const auto& id : models) data.push_back({{"id", id}, {"object", "model"}});
      // A status other than 200 answers with an error text that quotes the secret, which lets
      // tests see whether it is masked on the way to the caller.
      r.body = status == 200 ? Json{{"object", "list"}, {"data", data}}.dump()
                             : R"({"error":{"message":"bad key )" + std::string(kSecret) + R"("}})";
      return r;
    });
  }
  // Includes "/v1", so the model list lies at this address plus "/models".
  std::string base() const { return server.url("/v1"); }
};

// Joins a real App to two loopback servers: platform_ answers for accounts and keys, relay_ for
// model lists. Tests change what the servers or the site data say, then call the provider
// functions with account_ and compare the result with the settings, the vault and the files in
// dir_.
class PlatformProviderTest : public ::testing::Test {
 protected:
  // The settings and the signed-in session are written before App::create, so the app finds both
  // in place. The site data is filled in afterwards, directly, and the account context comes last
  // because it is made from the app.
  void SetUp() override {
    keys_.add(kKeyId, "mine");
    auto s = kovra_core::settings::Settings::defaults();
    s.issuer = platform_.origin();
    s.client_id = "desktop";
    ASSERT_TRUE(s.save().ok());
    // The same subject as in credential(); the account checks pass only while the two agree.
    sign_in("u-1");
    fs::create_directories(dir_ / "codex");
    kovra_test::write_file(dir_ / "codex" / "config.toml", "model = \"o3\"\n");
    kovra_app::state::AppOptions o;
    // The servers are on loopback, so requests must not go through a proxy configured on the
    // machine.
    o.api_client.http.use_system_proxy = false;
    // Short enough for the stalled relay below; everything else answers at once.
    o.api_client.http.timeout = std::chrono::seconds(2);
    auto created = App::create(o);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app_ = *created;
    {
      // The inner block ends the write access to the site before the account context is made.
      auto site = app_->site.write();
      site->issuer = platform_.origin();
      site->relay_base_url = relay_.base();
      site->web_url = "https://web.example";
      // The line carries a trailing "/" that relay_base_url does not have, so tests can tell the
      // address as listed from the cleaned one that a provider uses.
      site->lines = {{"main", "Main", relay_.base() + "/", 1, std::nullopt}};
    }
    account_ = kovra_app::account_context(*app_, [] {
      return Result<kovra_core::SecretString>(kovra_core::SecretString(std::string_view("at-1")));
    });
  }

  // Writes the session entry in the vault, replacing an earlier one; calling it again with another
  // subject changes the signed-in account under a running app.
  void sign_in(const std::string& sub) {
    kovra_auth::session::Session s;
    s.refresh_token = kovra_core::SecretString(std::string_view("rt"));
    s.sub = sub;
    ASSERT_TRUE(kovra_core::vault::Vault::open()
                    .set("oidc-session", kovra_auth::session::write_session(s).view())
                    .ok());
  }

  kovra_core::settings::CredentialRef credential() const {
    return {"user", platform_.origin(), "u-1", kKeyId, std::nullopt};
  }

  // A valid request that tests spoil one field at a time. "o3" is in the list twice on purpose,
  // and with no API address given the default of the line applies.
  pf::Request request(std::string agent = "codex") const {
    pf::Request r;
    r.agent = std::move(agent);
    r.name = "Platform";
    r.credential = credential();
    r.line_id = "main";
    r.models = {"o3", "gpt-5", "o3"};
    r.default_model = "gpt-5";
    return r;
  }

  Result<lp::ProviderView> save(const pf::Request& r) { return pf::save(*app_, account_, r); }

  // Returns a copy, so a test can alter it and pass it on without touching the settings. An
  // unknown id throws.
  lp::LocalProvider stored(const std::string& id) {
    return app_->settings.read()->local_providers.at(id);
  }

  // Counts requests to the platform only; those to the relay are counted by its own server.
  std::size_t platform_requests() const { return platform_.requests().size(); }

  // Members are built in this order and destroyed in reverse. The guards need the directory and
  // keys_ needs platform_, while the app and the account context go away before the servers and
  // the environment they use.
  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "codex").string()};
  kovra_test::EnvGuard claude_{"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  kovra_test::EnvGuard home_{"HOME", (dir_ / "home").string()};
  // These two are given no value, so WorkBuddy's path is derived from HOME, where a later test
  // expects ".workbuddy/models.json".
  kovra_test::EnvGuard workbuddy_{"WORKBUDDY_CONFIG_DIR", std::nullopt};
  kovra_test::EnvGuard codebuddy_{"CODEBUDDY_CONFIG_DIR", std::nullopt};
  kovra_test::FakePlatform platform_;
  kovra_test::FakeKeys keys_{platform_};
  Relay relay_;
  std::shared_ptr<App> app_;
  kovra_app::AccountContext account_;
};

TEST_F(PlatformProviderTest, SaveStoresTheBindingAndTheKeyAndTheModelListFollowsTheKey) {
  auto view = save(request());
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  EXPECT_EQ(view->status, "saved");
  EXPECT_TRUE(view->key_present);
  const lp::LocalProvider p = stored(view->profile.id);
  EXPECT_EQ(p.base_url, relay_.base());
  EXPECT_EQ(p.api_format, "openai_responses");
  EXPECT_EQ(p.model, "gpt-5");
  ASSERT_TRUE(p.platform);
  // The request's o3, gpt-5, o3 is stored sorted and without the repeat.
  EXPECT_EQ(p.platform->models, (std::vector<std::string>{"gpt-5", "o3"}));
  // The line address is kept as listed, slash included, beside the cleaned base_url, so that the
  // drift check can later compare it with the site's current line.
  EXPECT_EQ(p.platform->line_base_url, relay_.base() + "/");
  EXPECT_EQ(p.platform->key_id, kKeyId);
  EXPECT_EQ(p.platform->subject, "u-1");
  EXPECT_EQ(p.platform->website, "https://web.example");
  EXPECT_EQ(std::string(app_->vault->get(p.vault_handle)->value().view()), kSecret);
  // The relay saw the key as the bearer.
  EXPECT_EQ(relay_.server.count("/v1/models"), 1u);

  // The picker's list: valid ids the key allows, sorted, once each.
  {
    std::lock_guard lock(relay_.m);
    // Of these six, the 201-character id and the one with a tab are dropped as invalid and the
    // second "o3" as a repeat. The key's limits then take out "gpt-5", which leaves "claude-x" and
    // "o3".
    relay_.models = {"o3", "gpt-5", "o3", std::string(201, 'x'), "tab\tbed", "claude-x"};
  }
  keys_.add(kKeyId, "mine", "default",
            Json{{"model_limits_enabled", true}, {"model_limits", " o3 , claude-x "}});
  auto listed = pf::models_at(*app_, account_, credential(), "main", std::nullopt, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_EQ(*listed, (std::vector<std::string>{"claude-x", "o3"}));
  // Adding the same id again replaces the key's record. Without limits "gpt-5" returns to the
  // list, while the two invalid ids stay out.
  keys_.add(kKeyId, "mine");
  listed = pf::models_at(*app_, account_, credential(), "", std::nullopt, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_EQ(*listed, (std::vector<std::string>{"claude-x", "gpt-5", "o3"}));

  // An edit with another key of the same account is accepted and keeps the id.
  keys_.add(8, "second");
  auto edit = request();
  edit.id = view->profile.id;
  // An edit names the revision it started from, here the one returned by the first save.
  edit.expected_revision = view->profile.revision;
  edit.credential.id = 8;
  auto edited = save(edit);
  ASSERT_TRUE(edited.ok()) << edited.error().to_string();
  EXPECT_EQ(edited->profile.id, view->profile.id);
  EXPECT_EQ(stored(view->profile.id).platform->key_id, 8);
}

TEST_F(PlatformProviderTest, RequestChecksComeBeforeAnyRequest) {
  const char* kRefusal = "请选择模型及其中一个默认模型，备注不超过 2000 字节。";
  // 201 entries are one too many even though they are all the same id, so the count is taken
  // before repeats are removed.
  std::vector<std::string> many(201, "m");
  // Sits exactly on the limits: 200 models, ids of 200 characters and, in its row, 2000 bytes of
  // notes. The first entry is replaced so that the default model is in the list.
  std::vector<std::string> wide(200, std::string(200, 'w'));
  wide[0] = "gpt-5";
  struct Case {
    std::vector<std::string> models;
    std::string default_model;
    std::size_t notes;
    bool passes_step;
  } cases[] = {
      {{}, "gpt-5", 0, false},
      {many, "m", 0, false},
      {{std::string(201, 'm')}, std::string(201, 'm'), 0, false},
      {{"a\tb"}, "a\tb", 0, false},
      {{"gpt-5"}, "o3", 0, false},
      {{"gpt-5"}, "gpt-5", 2001, false},
      {wide, "gpt-5", 2000, true},
  };
  for (const auto& c : cases) {
    auto r = request();
    r.models = c.models;
    r.default_model = c.default_model;
    r.notes = std::string(c.notes, 'n');
    // An unchanged count after the refusal shows that the request was turned down before the
    // platform was asked for anything.
    const std::size_t before = platform_requests();
    auto got = save(r);
    ASSERT_FALSE(got.ok());
    if (c.passes_step) {
      // Past the request checks, on to the relay, whose list lacks them.
      EXPECT_EQ(got.error().message(), "模型列表已变化，请重新获取。");
    } else {
      EXPECT_EQ(got.error().message(), kRefusal) << c.models.size();
      EXPECT_EQ(platform_requests(), before);
    }
  }

  // Edits: gone, a provider of the user's own, another account's.
  lp::SaveProvider own;
  own.agent = "codex";
  own.name = "own";
  own.base_url = "https://api.example.com";
  own.model = "gpt-5";
  own.api_key = "sk-own-0123456789";
  std::string own_id;
  {
    // save_bound_locked is called with config_lock already held, and the block releases it before
    // the next save. The empty binding is what makes this a provider of the user's own, which a
    // platform save may not edit.
    auto held = app_->config_lock.lock();
    own_id = lp::save_bound_locked(*app_, own, std::nullopt).value().profile.id;
  }
  auto first = save(request());
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  struct Edit {
    std::string id, subject, want;
  } edits[] = {
      {"provider-gone", "u-1", "配置已删除，请刷新。"},
      {own_id, "u-1", "历史连接字段只读，请新建服务商。"},
      {first->profile.id, "u-2", "不能跨账户修改绑定，请切回原账户或新建配置。"},
  };
  for (const auto& e : edits) {
    auto r = request();
    r.id = e.id;
    // All rows send the revision of the first provider. The refusals are about the id, the kind
    // and the account, not about an outdated revision.
    r.expected_revision = first->profile.revision;
    r.credential.subject = e.subject;
    auto got = save(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), e.want);
  }
}

TEST_F(PlatformProviderTest, ContextRefusesAnotherKeyKindIssuerLineOrAccount) {
  auto ctx = [&](kovra_core::settings::CredentialRef c, std::string line = "main") {
    return pf::context(*app_, account_, c, line);
  };
  // Each case starts from a fresh valid credential and spoils one thing, so the message belongs to
  // that field alone.
  auto c = credential();
  c.source = "cli";
  EXPECT_EQ(ctx(c).error().message(), "请选择当前账户的个人密钥。");
  c = credential();
  // A zero id counts as no key chosen and gets the same refusal as a source other than "user".
  c.id = 0;
  EXPECT_EQ(ctx(c).error().message(), "请选择当前账户的个人密钥。");
  EXPECT_EQ(ctx(credential(), "gone").error().message(), "平台线路已移除，请重新选择。");
  c = credential();
  c.subject = "u-2";
  EXPECT_EQ(ctx(c).error().message(), "账户已变化，请重新选择密钥。");
  // Here the site changes and the credential stays as it was; the issuers are compared, and the
  // old one is put back for the checks below.
  app_->site.write()->issuer = "https://other.example";
  EXPECT_EQ(ctx(credential()).error().message(), "平台身份已变化，请重新绑定。");
  app_->site.write()->issuer = platform_.origin();
  // An empty line stands for the site's relay base.
  auto got = ctx(credential(), "");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->line_base_url, relay_.base());
  EXPECT_EQ(std::string(got->secret.view()), kSecret);
  // A key that can no longer be used.
  keys_.add(kKeyId, "mine", "default", Json{{"status", 2}});
  auto off = ctx(credential());
  // The same credential gave its secret a moment ago, so this refusal shows the second call going
  // by the key's current record.
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().code(), ErrorCode::ApiKeyInvalid);
}

TEST_F(PlatformProviderTest, RelayListKeyLimitsPolicyChangeAndDesktopClients) {
  // arrange changes what the servers answer and edit changes the request. In the first rows the
  // default "gpt-5" is still offered, but "o3" is gone from the relay or outside the key's limits:
  // every chosen model has to pass, not just the default.
  struct Case {
    std::function<void()> arrange;
    std::function<void(pf::Request&)> edit;
    std::string want;
  } cases[] = {
      {[&] { relay_.models = {"gpt-5"}; }, [](auto&) {}, "模型列表已变化，请重新获取。"},
      {[&] { relay_.models = {}; }, [](auto&) {}, "模型列表已变化，请重新获取。"},
      {[&] {
         keys_.add(kKeyId, "mine", "default",
                   Json{{"model_limits_enabled", true}, {"model_limits", "gpt-5"}});
       },
       [](auto&) {}, "所选模型不在密钥授权范围内。"},
      // The key's rights change while the relay is asked.
      {[&] {
         // The hook fires inside the relay's handler, after the save has already read the key.
         // Only a second look at the key once the list has arrived can notice the change.
         relay_.during = [&] {
           keys_.add(kKeyId, "mine", "vip");
         };
       },
       [](auto&) {}, "密钥权限已变化，请重新获取模型。"},
      {[] {}, [](auto& r) { r.agent = "workbuddy"; }, ""},
      {[] {}, [&](auto& r) { r.agent = "claude_desktop"; r.models = {"gpt-5"};
                             // With the "/v1" address named, this row passes the address check and
                             // stops at the model. The next row has the same model but no address
                             // and stops at the address, so that check comes first.
                             r.api_base_url = relay_.base(); },
       "请选择 Claude Desktop 支持的模型。"},
      {[] {}, [](auto& r) { r.agent = "claude_desktop"; r.models = {"gpt-5"}; },
       "此客户端请使用所选线路的默认 API 地址。"},
  };
  for (auto& c : cases) {
    // Every row starts from the full relay list, no hook and a key without limits, whatever the
    // row before it changed.
    relay_.models = {"gpt-5", "gpt-5-mini", "o3"};
    relay_.during = nullptr;
    keys_.add(kKeyId, "mine");
    c.arrange();
    auto r = request();
    c.edit(r);
    if (r.agent == "workbuddy") {
      // Only the line's base without "/v1", followed by "/v1", is accepted;
      // the address passes, and the provider is stored against WorkBuddy's
      // configuration as it is (none yet in this home).
      r.api_base_url = relay_.server.url("/v1/");
      r.models = {"gpt-5"};
      kovra_app::additional_clients::Services services;
      services.files = kovra_app::additional_clients::desktop_client_files();
      kovra_app::additional_clients::install_services(std::move(services));
      auto passed = save(r);
      // Taken out before the ASSERT, which leaves the test on failure and would otherwise keep
      // these services installed for later tests.
      kovra_app::additional_clients::install_services({});
      ASSERT_TRUE(passed.ok()) << passed.error().to_string();
      EXPECT_EQ(passed->status, "saved");
      EXPECT_EQ(passed->config_paths,
                std::vector<std::string>{(dir_ / "home" / ".workbuddy" / "models.json").string()});
      EXPECT_FALSE(passed->config_fingerprint.empty());
      // Removes the one provider this test stores, so the last check can show that none of the
      // refused saves left anything behind.
      ASSERT_TRUE(app_->update_settings([](auto& s) { s.local_providers.clear(); }));
      r.api_base_url = relay_.server.url("/v1/chat");
      auto refused = save(r);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().message(), "此客户端请使用所选线路的默认 API 地址。");
      continue;
    }
    auto got = save(r);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  relay_.during = nullptr;
  EXPECT_TRUE(app_->settings.read()->local_providers.empty());
}

TEST_F(PlatformProviderTest, RelayRejectionDropsTheCachedSecretOnlyWhenItWasTheCachedOne) {
  auto view = save(request());
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  // Taken after the save, which has fetched the secret. The same count at the end shows that no
  // failed call revealed the key again.
  const std::size_t reveals = keys_.reveals();
  relay_.status = 401;
  auto got = pf::models_at(*app_, account_, credential(), "main", std::nullopt, std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), ErrorCode::ApiKeyInvalid);
  EXPECT_EQ(got.error().message(),
            "密钥验证失败，本地缓存已清除。请检查密钥状态，再主动重新获取模型。");
  // A 401 for the cached secret removes it from the cache, so the rejected secret no longer
  // matches there.
  EXPECT_FALSE(kovra_app::personal_key_cache_matches(account_, credential(), kSecret).value());

  // A secret that is not the cached one: the relay's own error, key masked.
  auto relay = app_->api.read()->with_relay_base(relay_.server.url(""));
  // The cache was emptied above, so this secret cannot be the cached one, and the message about a
  // cleared cache would be untrue here.
  auto own = pf::relay_models(*app_, account_, credential(), relay, kSecret,
                              app_->login_epoch->load());
  ASSERT_FALSE(own.ok());
  EXPECT_NE(own.error().message(), "密钥验证失败，本地缓存已清除。请检查密钥状态，再主动重新获取模型。");
  EXPECT_EQ(own.error().to_string().find(kSecret), std::string::npos);

  // After a sign-out the account check answers first.
  ASSERT_TRUE(app_->vault->remove("oidc-session").ok());
  auto out = pf::relay_models(*app_, account_, credential(), relay, kSecret,
                              app_->login_epoch->load());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "账户已变化，请重新选择密钥。");
  EXPECT_EQ(keys_.reveals(), reveals);
}

TEST_F(PlatformProviderTest, StalledRelayEndsTheSaveWithNothingStored) {
  const std::string settings = kovra_test::read_file(kovra_core::paths::settings_path());
  // Twice the client's two-second timeout, so the save gives up while the relay is still holding
  // its reply.
  relay_.stall = std::chrono::seconds(4);
  auto got = save(request());
  relay_.stall = std::chrono::milliseconds(0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), ErrorCode::NetworkUnreachable) << got.error().to_string();
  EXPECT_EQ(got.error().to_string().find(kSecret), std::string::npos);
  EXPECT_EQ(kovra_test::read_file(kovra_core::paths::settings_path()), settings);
  // Both views are checked: the settings file is unchanged, and the settings held in memory have
  // no provider either.
  EXPECT_TRUE(app_->settings.read()->local_providers.empty());
}

TEST_F(PlatformProviderTest, DriftCheckBeforeUse) {
  auto view = save(request());
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  const std::string id = view->profile.id;
  auto check = [&](const lp::LocalProvider& p) { return pf::validate_saved(*app_, account_, p); };
  // Turns a result into text, with "ok" for success, so one comparison covers both outcomes.
  auto message = [&](const lp::LocalProvider& p) {
    auto r = check(p);
    return r.ok() ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(message(stored(id)), "ok");

  // The line listed without its trailing "/" is the same line.
  app_->site.write()->lines[0].base_url = relay_.base();
  EXPECT_EQ(message(stored(id)), "ok");
  app_->site.write()->lines[0].base_url = relay_.server.url("/v2");
  EXPECT_EQ(message(stored(id)), "平台线路地址已变化，请重新保存服务商。");
  // A line missing from the site is reported as removed, which is a different message from a line
  // whose address has moved.
  app_->site.write()->lines.clear();
  EXPECT_EQ(message(stored(id)), "平台线路已移除，请重新选择。");
  app_->site.write()->lines = {{"main", "Main", relay_.base(), 1, std::nullopt}};

  // A binding saved before the line address was recorded.
  auto legacy = stored(id);
  // With no recorded line address the check falls back on base_url. The line's own address passes
  // and so does its form without "/v1", here with the anthropic format, while "/v9" is neither.
  legacy.platform->line_base_url.reset();
  EXPECT_EQ(message(legacy), "ok");
  legacy.base_url = relay_.server.url("");
  legacy.api_format = "anthropic";
  EXPECT_EQ(message(legacy), "ok");
  legacy.base_url = relay_.server.url("/v9");
  EXPECT_EQ(message(legacy), "平台线路地址已变化，请重新保存服务商。");

  // The key entry: rotated, then gone.
  const auto p = stored(id);
  // The vault entry is compared with the secret the platform has for the key. A mismatch counts as
  // a rotation, and a missing entry has a message of its own.
  ASSERT_TRUE(app_->vault->set(p.vault_handle, "sk-other").ok());
  EXPECT_EQ(message(p), "平台密钥已轮换，请重新绑定保存。");
  ASSERT_TRUE(app_->vault->remove(p.vault_handle).ok());
  EXPECT_EQ(message(p), "绑定凭据缺失，请重新保存。");
  // Put back so that the next checks get past the key comparison and reach the model limits.
  ASSERT_TRUE(app_->vault->set(p.vault_handle, kSecret).ok());

  // The key's rights shrink, then the limits are turned off again.
  keys_.add(kKeyId, "mine", "default",
            Json{{"model_limits_enabled", true}, {"model_limits", "gpt-5"}});
  // The default "gpt-5" is still allowed, but the saved list also holds "o3", and one model
  // outside the limits is enough to refuse.
  EXPECT_EQ(message(p), "密钥模型权限已变化，请重新选择模型。");
  keys_.add(kKeyId, "mine");
  EXPECT_EQ(message(p), "ok");

  // A provider of the user's own passes without any request.
  lp::LocalProvider own = p;
  // Without a platform binding there is nothing to compare, so the check ends before it needs the
  // platform.
  own.platform.reset();
  const std::size_t before = platform_requests();
  EXPECT_EQ(message(own), "ok");
  EXPECT_EQ(platform_requests(), before);

  // Another account signed in.
  sign_in("u-2");
  EXPECT_EQ(message(p), "账户已变化，请重新选择密钥。");
}

TEST_F(PlatformProviderTest, SwitchRefusedByTheDriftCheckChangesNothing) {
  auto view = save(request());
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  auto list = lp::list_for_client(*app_, std::string("codex"));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // Carries the current revision and config fingerprint, so the request is not out of date and the
  // moved line is the only reason left to refuse it.
  const lp::SwitchProvider req{view->profile.id, view->profile.revision,
                               list->front().config_fingerprint};
  app_->site.write()->lines[0].base_url = relay_.server.url("/v2");
  const std::string config = kovra_test::read_file(dir_ / "codex" / "config.toml");
  const std::string settings = kovra_test::read_file(kovra_core::paths::settings_path());
  auto refused = lp::switch_provider(*app_, req, {}, &account_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "平台线路地址已变化，请重新保存服务商。");
  EXPECT_EQ(kovra_test::read_file(dir_ / "codex" / "config.toml"), config);
  EXPECT_EQ(kovra_test::read_file(kovra_core::paths::settings_path()), settings);
  EXPECT_FALSE(fs::exists(dir_ / "codex" / "auth.json"));

  // With the line back, the switch writes the provider's address and key.
  app_->site.write()->lines[0].base_url = relay_.base();
  // The very same request is accepted now: the refused attempt changed neither the revision nor
  // the fingerprint it carries.
  auto switched = lp::switch_provider(*app_, req, {}, &account_);
  ASSERT_TRUE(switched.ok()) << switched.error().to_string();
  EXPECT_NE(kovra_test::read_file(dir_ / "codex" / "config.toml").find(relay_.base()),
            std::string::npos);
  const auto codex = app_->settings.read()->agents.at("codex");
  ASSERT_TRUE(codex.applied_binding);
  // The applied binding points at the provider by its id, which ties the written Codex
  // configuration to this entry.
  EXPECT_EQ(codex.applied_binding->credential_ref.local_handle, view->profile.id);
}

// A connection mode writes a platform provider into Codex the way the
// platform defines it: a binding saved before the line address was recorded
// is pointed at the checked default address of its base (here without the
// trailing "/" it was saved with), and the advanced options land in
// config.toml.
TEST_F(PlatformProviderTest, DirectModeWritesTheEffectiveAddressAndTheCodexOptions) {
  auto r = request();
  r.advanced.reasoning_effort = "high";
  r.advanced.review_model = "o3";
  r.advanced.approval_policy = "on-request";
  r.advanced.model_context_window = 200000;
  auto view = save(r);
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  const std::string id = view->profile.id;
  // Edits the stored provider directly, since a normal save records the line address and removes
  // the trailing "/".
  ASSERT_TRUE(app_->update_settings([&](kovra_core::settings::Settings& s) {
    auto& p = s.local_providers.at(id);
    p.platform->line_base_url.reset();
    p.base_url = relay_.base() + "/";
  }));

  kovra_app::local_proxy::Manager proxy{[] {
    kovra_app::local_proxy::Manager::Options o;
    o.http.use_system_proxy = false;
    return o;
  }()};
  namespace modes = lp::modes;
  // The view supplies the two fingerprints that the request hands back, so apply can tell that
  // config and state are as they were when viewed.
  auto current = modes::view(*app_, proxy, "codex");
  ASSERT_TRUE(current.ok()) << current.error().to_string();
  modes::Request req;
  req.client = "codex";
  req.mode = "direct";
  req.default_provider = id;
  req.members = {id};
  req.expected_config = current->config_fingerprint;
  req.expected_state = current->state_fingerprint;
  modes::Seams seams;
  seams.account = &account_;
  auto applied = modes::apply(*app_, proxy, req, seams);
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();

  const std::string config = kovra_test::read_file(dir_ / "codex" / "config.toml");
  // The closing quote is part of the search, so an address that kept its trailing "/" would not
  // match.
  EXPECT_NE(config.find("base_url = \"" + relay_.base() + "\""), std::string::npos) << config;
  for (const char* line : {"model_reasoning_effort = \"high\"", "review_model = \"o3\"",
                           "approval_policy = \"on-request\"", "model_context_window = 200000"}) {
    EXPECT_NE(config.find(line), std::string::npos) << line << "\n" << config;
  }
  EXPECT_EQ(config.find("sandbox_mode"), std::string::npos);  // not set: the client's own stays
  const auto codex = app_->settings.read()->agents.at("codex");
  ASSERT_TRUE(codex.applied_binding);
  EXPECT_EQ(codex.applied_binding->relay_base_url, relay_.base());
  // Stopped while the app and the servers still exist; the fixture takes them down after the test
  // body.
  proxy.stop();
}

TEST(PlatformRequest, ObjectAndArrayForms) {
  auto read = [](const char* text) { return kovra_core::json::read_text<pf::Request>(text); };
  // Fields left out get their defaults, a null id reads as no id, and the unknown "x" is ignored.
  auto obj = read(R"({"agent":"codex","name":"n","credential":{"source":"user","issuer":"i",)"
                  R"("subject":"s","id":7},"line_id":"","default_model":"m","id":null,"x":1})");
  ASSERT_TRUE(obj.ok()) << obj.error().to_string();
  EXPECT_FALSE(obj->id);
  EXPECT_TRUE(obj->models.empty());
  EXPECT_EQ(obj->notes, "");
  EXPECT_EQ(obj->advanced, ProviderAdvanced{});
  auto missing = read(R"({"name":"n","credential":{"source":"user","issuer":"i","subject":"s"},)"
                      R"("line_id":"","default_model":"m"})");
  ASSERT_FALSE(missing.ok());
  // The error names the missing field. The credential has no id either, but that is allowed, as
  // the array form below shows.
  EXPECT_NE(missing.error().message().find("agent"), std::string::npos);
  EXPECT_FALSE(read(R"({"agent":1,"name":"n","credential":{},"line_id":"","default_model":"m"})").ok());
  // The array form goes by position: the credential is ninth, line_id tenth, models eleventh and
  // default_model twelfth. Null stands for an absent optional value.
  auto array = read(R"([null,null,{},null,null,"codex","n","",)"
                    R"({"source":"user","issuer":"i","subject":"s"},"main",["m"],"m"])");
  ASSERT_TRUE(array.ok()) << array.error().to_string();
  EXPECT_EQ(array->line_id, "main");
  // The same array with eleven values: the missing default_model at the end is an error and is not
  // filled with a default.
  EXPECT_FALSE(read(R"([null,null,{},null,null,"codex","n","",{"source":"user","issuer":"i","subject":"s"},"main",["m"]])").ok());
}

}  // namespace
