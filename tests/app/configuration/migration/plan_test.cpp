// Planning a move of Codex between the site relay and the official login:
// the target's two forms, the readers of config.toml and auth.json, the
// site binding with its key in a file-backed store, the environment
// overrides and the status view, on a real Codex home folder.
#include "app/configuration/migration/plan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/formats/json.h"
#include "migrate/codex_home.h"
#include "platform/process_source.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace migration = kovra_app::migration;
using kovra_core::ErrorCode;
using kovra_core::json::Json;
using kovra_test::write_file;

// The site, the settings and the binding's credential all carry this issuer in the fixture.
// Changing it in just one of them is what several refusal cases do.
constexpr const char* kIssuer = "https://platform.example";
constexpr const char* kKey = "sk-site-0123456789abcdef";
constexpr const char* kLogin = R"({"auth_mode":"chatgpt","tokens":{"access_token":"a","refresh_token":"r"}})";

std::string message(const kovra_core::KovraError& e) { return e.message(); }

TEST(MigrationTarget, DecodesThePageAndTaggedFormsOnly) {
  struct Case {
    const char* json;
    // No value means the input must be refused.
    std::optional<migration::MigrationTarget> want;
  };
  // The accepted forms are a bare lowercase name, or an object with that name as its single key
  // and null as its value. A capital letter, both keys together, no key, or a value of 1 each
  // break one part of that rule.
  const Case cases[] = {
      {R"("site")", migration::MigrationTarget::site},
      {R"("official")", migration::MigrationTarget::official},
      {R"({"site":null})", migration::MigrationTarget::site},
      {R"({"official":null})", migration::MigrationTarget::official},
      {R"("Site")", std::nullopt},
      {R"({"Official":null})", std::nullopt},
      {R"({"site":null,"official":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"site":1})", std::nullopt},
      {R"(0)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = migration::decode_target(Json::parse(c.json));
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.json;
      EXPECT_EQ(*got, *c.want) << c.json;
    } else {
      EXPECT_FALSE(got.ok()) << c.json;
    }
  }
  // The refusal also has to say what went wrong: a wrongly cased name is reported as an unknown
  // variant.
  EXPECT_NE(migration::decode_target(Json::parse(R"("Site")")).error().message().find("unknown variant"),
            std::string::npos);
}

TEST(ConfiguredTarget, FollowsTheProfileThenTheTopLevel) {
  struct Case {
    // No value stands for a missing config file, which is a different input from an empty one,
    // though both give "openai".
    std::optional<std::string> config;
    const char* want;  // provider, or the refusal's message
    bool ok;
  };
  // One character over the limit. The check after the loop uses 128 characters and passes, which
  // fixes the boundary between the two.
  const std::string long_id(129, 'p');
  // A leading byte order mark is skipped. The selected profile's provider wins over the top-level
  // one, so "other" beats "kovra", but a profile that names no provider falls back to "kovra". A
  // profile that is missing or is not a string is an error and does not fall back, and neither
  // does an empty, numeric or multi-line provider.
  const Case cases[] = {
      {std::nullopt, "openai", true},
      {"", "openai", true},
      {"\xEF\xBB\xBFmodel_provider = \"kovra\"\n", "kovra", true},
      {"model_provider = \"kovra\"\nprofile = \"p\"\n[profiles.p]\nmodel_provider = \"other\"\n", "other", true},
      {"model_provider = \"kovra\"\nprofile = \"p\"\n[profiles.p]\nmodel = \"m\"\n", "kovra", true},
      {"profile = \"missing\"\n", "当前 Codex 配置档不在主配置文件中，请先切回默认配置档。", false},
      {"profile = 3\n[profiles.p]\n", "当前 Codex 配置档不在主配置文件中，请先切回默认配置档。", false},
      {"model_provider = \"" + long_id + "\"\n", "Codex 服务商标识无效。", false},
      {"model_provider = \"a\\nb\"\n", "Codex 服务商标识无效。", false},
      {"model_provider = \"\"\n", "Codex 服务商标识无效。", false},
      {"model_provider = 7\n", "Codex 服务商标识无效。", false},
      {"model_provider = \"\xFF\"\n", "Codex 配置编码无效。", false},
      {"model_provider = \n", "Codex 配置无法解析，请先修正配置文件。", false},
  };
  for (const Case& c : cases) {
    auto got = migration::configured_target(c.config);
    // The label keeps an absent file apart from an empty one in the failure output.
    const std::string label = c.config.value_or("<absent>");
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << label << got.error().to_string();
      EXPECT_EQ(*got, c.want) << label;
    } else {
      ASSERT_FALSE(got.ok()) << label;
      // Every refusal shares this code, so only the message tells the causes apart.
      EXPECT_EQ(got.error().code(), ErrorCode::ConfigAmbiguous);
      EXPECT_EQ(message(got.error()), c.want) << label;
    }
  }
  EXPECT_TRUE(migration::configured_target("model_provider = \"" + std::string(128, 'p') + "\"\n").ok());
}

TEST(OfficialLogin, AcceptsOnlyACompleteChatgptLogin) {
  // Both tokens must be present and not blank. An auth_mode that is missing or not a string does
  // not count against the login, but "apikey" does. An API key that is null or only spaces counts
  // as no key, while "sk-1" spoils a login whose tokens are complete. Unreadable or absent input
  // gives false and not an error.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {kLogin, true},
      {R"({"tokens":{"access_token":"a","refresh_token":"r"}})", true},
      {R"({"auth_mode":7,"tokens":{"access_token":"a","refresh_token":"r"}})", true},
      {R"({"OPENAI_API_KEY":"   ","tokens":{"access_token":"a","refresh_token":"r"}})", true},
      {R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"a","refresh_token":"r"}})", true},
      {R"({"auth_mode":"apikey","tokens":{"access_token":"a","refresh_token":"r"}})", false},
      {R"({"OPENAI_API_KEY":"sk-1","tokens":{"access_token":"a","refresh_token":"r"}})", false},
      {R"({"tokens":{"access_token":"a","refresh_token":" "}})", false},
      {R"({"tokens":{"access_token":"a"}})", false},
      {R"([1])", false},
      {"not json", false},
      {std::nullopt, false},
  };
  for (const auto& [auth, want] : cases) EXPECT_EQ(migration::official_login(auth), want) << auth.value_or("<absent>");
}

TEST(OfficialLogin, QuickCheckRefusesOnlyAGlobalApiKey) {
  // A null second member means the check must pass. No login at all passes here, and so does
  // auth_mode "apikey" without a key, which official_login turns down. A key of the wrong type,
  // such as 3, is treated as a key that is present and refused.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, nullptr},
      {"{}", nullptr},
      {R"({"OPENAI_API_KEY":null})", nullptr},
      {R"({"OPENAI_API_KEY":"  "})", nullptr},
      {R"({"auth_mode":"apikey"})", nullptr},
      {R"({"OPENAI_API_KEY":"sk-1"})", "当前 Codex 使用全局 API 密钥，请先在 Codex 中退出 API 密钥登录并登录 ChatGPT。"},
      {R"({"OPENAI_API_KEY":3})", "当前 Codex 使用全局 API 密钥，请先在 Codex 中退出 API 密钥登录并登录 ChatGPT。"},
      {"[]", "Codex 登录文件格式无效，请先检查。"},
      {"{", "Codex 登录文件无法解析，请先在 Codex 中检查登录状态。"},
  };
  for (const auto& [auth, refusal] : cases) {
    auto got = migration::validate_quick_official_auth(auth);
    if (!refusal) {
      EXPECT_TRUE(got.ok()) << auth.value_or("<absent>");
    } else {
      ASSERT_FALSE(got.ok()) << auth.value_or("<absent>");
      EXPECT_EQ(got.error().message(), refusal);
    }
  }
}

TEST(ReadRegular, ReadsFilesAndRefusesLinksAndFolders) {
  kovra_test::TempDir dir;
  write_file(dir / "real.toml", "a = 1\n");
  // The link points to a readable regular file, so the refusal below is due to the link itself and
  // not to its target.
  fs::create_symlink(dir / "real.toml", dir / "link.toml");
  fs::create_directories(dir / "folder");
  EXPECT_EQ(*migration::read_regular(dir / "real.toml"), std::optional<std::string>("a = 1\n"));
  // A missing file is a successful read with no value, which lets callers tell it from an error.
  // The first star unwraps the result and leaves the optional to compare.
  EXPECT_EQ(*migration::read_regular(dir / "missing"), std::nullopt);
  for (const char* name : {"link.toml", "folder"}) {
    auto got = migration::read_regular(dir / name);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().message(), "Codex 配置文件类型异常，请检查文件位置。");
  }
}

// A Codex home, a site with two lines, settings with a verified binding and
// its key in a file-backed store.
class Planning : public ::testing::Test {
 public:
  // The members are public because the change functions in SiteRefusals reach them through a
  // Planning reference from outside the class.
  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "codex").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  // Clears the variable for each test, since a value set on the developer's machine would block
  // every plan.
  kovra_test::EnvGuard provider_{"CODEX_MODEL_PROVIDER", std::nullopt};
  kovra_core::site::SiteConfig site_;
  kovra_core::settings::Settings settings_ = kovra_core::settings::Settings::defaults();
  // Opened while the members are being built, so it must stay below vault_file_, which points the
  // store at the temporary folder first.
  kovra_core::vault::Vault vault_ = kovra_core::vault::Vault::open();

  void SetUp() override {
    fs::create_directories(dir_ / "codex");
    site_.issuer = kIssuer;
    site_.display_name = "Kovra";
    site_.codex_provider_id = "kovra";
    // The second URL ends in a slash and the binding's copy does not. The two must still be
    // matched as the same line.
    site_.lines = {{"main", "Main", "https://relay.example", 1, std::nullopt},
                   {"backup", "Backup", "https://backup.example/", 1, std::nullopt}};
    settings_.issuer = kIssuer;
    kovra_core::settings::AppliedBinding b;
    b.codex_provider_id = "kovra";
    b.credential_ref = {"user", kIssuer, "u1", 7, std::nullopt};
    b.vault_handle = "codex-binding-key";
    b.model = "gpt-relay";
    b.relay_base_url = "https://backup.example";  // the line's URL without its "/"
    b.applied_at = "2026-01-01T00:00:00Z";
    b.verified_at = "2026-01-01T00:00:00Z";
    b.verification = "passed";
    settings_.agents["codex"].applied_binding = b;
    ASSERT_TRUE(vault_.set("codex-binding-key", kKey).ok());
  }

  // Dereferences the optional without a check, and the index operator would insert an empty
  // "codex" entry if there were none. Call it only while the binding is set, so not after a case
  // has erased the agent until the settings are restored.
  kovra_core::settings::AppliedBinding& binding() { return *settings_.agents["codex"].applied_binding; }
  // Runs the planner on the fixture's current state, so a test changes site_, settings_, vault_ or
  // the files first and then calls this. The quick flag is used here only together with official.
  kovra_core::Result<migration::Plan> plan(bool official, bool quick = false) {
    return migration::plan_with(site_, settings_, vault_, official, quick);
  }
};

TEST_F(Planning, SitePlanCarriesTheBindingKeyAndSnapshots) {
  write_file(dir_ / "codex" / "config.toml", "model = \"o3\"\n# mine\n");
  write_file(dir_ / "codex" / "auth.json", kLogin);
  auto p = plan(false);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->codex_home, fs::canonical(dir_ / "codex"));
  EXPECT_EQ(p->target_provider, "kovra");
  EXPECT_EQ(p->config_before, std::optional<std::string>("model = \"o3\"\n# mine\n"));
  // The login file is captured for a move to the site as well, byte for byte, although that
  // direction takes its key from the store.
  EXPECT_EQ(p->auth_before, std::optional<std::string>(kLogin));
  ASSERT_TRUE(p->key);
  EXPECT_EQ(p->key->view(), kKey);
  ASSERT_TRUE(p->binding);
  EXPECT_FALSE(p->official);
  EXPECT_EQ(*migration::configured_target(p->planned_config), "kovra");
  EXPECT_NE(p->planned_config.find("# mine"), std::string::npos);
  // The binding holds the URL without a slash and the line holds it with one, yet the planned base
  // has exactly one slash before v1.
  EXPECT_NE(p->planned_config.find("https://backup.example/v1"), std::string::npos);
}

TEST_F(Planning, SiteRefusals) {
  struct Case {
    // Makes one change to an otherwise valid fixture, so the message can be traced to that change
    // alone.
    std::function<void(Planning&)> change;
    const char* message;
  };
  // The first three cases lack a usable verified binding: none at all, "passed" without a time,
  // and "configured" with neither time nor fingerprint. The next three break the match with the
  // site by line, provider id or issuer. A blank key and a handle that finds nothing give the same
  // message, and the last case makes the account's issuer differ from the site's.
  const Case cases[] = {
      {[](Planning& t) { t.settings_.agents.erase("codex"); }, "请先在助手首页连接一次 Codex 到本站，再回来迁移对话。"},
      {[](Planning& t) { t.binding().verified_at.reset(); }, "请先在助手首页连接一次 Codex 到本站，再回来迁移对话。"},
      {[](Planning& t) {
         t.binding().verification = "configured";
         t.binding().verified_at.reset();
       },
       "请先在助手首页连接一次 Codex 到本站，再回来迁移对话。"},
      {[](Planning& t) { t.binding().relay_base_url = "https://gone.example"; },
       "保存的 Codex 连接不属于当前站点或线路已失效，请先重新连接。"},
      {[](Planning& t) { t.binding().codex_provider_id = "other"; },
       "保存的 Codex 连接不属于当前站点或线路已失效，请先重新连接。"},
      {[](Planning& t) { t.binding().credential_ref.issuer = "https://elsewhere.example"; },
       "保存的 Codex 连接不属于当前站点或线路已失效，请先重新连接。"},
      {[](Planning& t) { ASSERT_TRUE(t.vault_.set("codex-binding-key", "  ").ok()); },
       "本站 Codex 密钥不可用，请先重新连接。"},
      {[](Planning& t) { t.binding().vault_handle = "nothing-here"; }, "本站 Codex 密钥不可用，请先重新连接。"},
      {[](Planning& t) { t.settings_.issuer = "https://elsewhere.example"; },
       "助手账户来源与本站配置不一致，请重新登录。"},
  };
  for (const Case& c : cases) {
    Planning& self = *this;
    // Settings are copied before each change and put back after it, or the faults would pile up
    // and a later case could stop at an earlier message.
    auto saved_settings = settings_;
    c.change(self);
    auto p = plan(false);
    ASSERT_FALSE(p.ok()) << c.message;
    EXPECT_EQ(p.error().code(), ErrorCode::ConfigAmbiguous);
    EXPECT_EQ(p.error().message(), c.message);
    settings_ = saved_settings;
    // The key lives in the store and not in settings_, so restoring the settings does not bring it
    // back after the case that blanks it.
    ASSERT_TRUE(vault_.set("codex-binding-key", kKey).ok());
  }
  // A configured binding with a fingerprint and no verification time counts.
  binding().verification = "configured";
  binding().verified_at.reset();
  // The fingerprint is the one difference from the third refusal case, so it is what makes this
  // binding acceptable.
  binding().configuration_fingerprint = "fp";
  EXPECT_TRUE(plan(false).ok());
}

TEST_F(Planning, OfficialStrictNeedsALoginQuickOnlyRefusesAnApiKey) {
  write_file(dir_ / "codex" / "config.toml",
             "model_provider = \"kovra\"\n[model_providers.kovra]\nbase_url = \"https://relay.example/v1\"\n");
  // No auth.json exists yet. The strict plan therefore stops at the login, while the quick one
  // below goes ahead on the same files.
  auto strict = plan(true);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message(),
            "请先在 Codex 登录官方 ChatGPT 会员账号，再退出 Codex 并重试检查。不会把 API 密钥当作会员登录。");
  auto quick = plan(true, true);
  ASSERT_TRUE(quick.ok()) << quick.error().to_string();
  EXPECT_EQ(quick->target_provider, "openai");
  // A move to the official login carries neither the site key nor the binding, unlike a site plan.
  EXPECT_FALSE(quick->key);
  EXPECT_FALSE(quick->binding);
  EXPECT_EQ(*migration::configured_target(quick->planned_config), "openai");

  write_file(dir_ / "codex" / "auth.json", kLogin);
  auto cleaned = plan(true);
  ASSERT_TRUE(cleaned.ok()) << cleaned.error().to_string();
  EXPECT_EQ(*migration::configured_target(cleaned->planned_config), "openai");
  // With a login present the strict plan succeeds, and it also drops the relay's provider table,
  // so its address no longer appears anywhere in the text.
  EXPECT_EQ(cleaned->planned_config.find("relay.example"), std::string::npos) << cleaned->planned_config;

  write_file(dir_ / "codex" / "auth.json", R"({"OPENAI_API_KEY":"sk-1"})");
  EXPECT_FALSE(plan(true, true).ok());
  // A lone FF byte is never valid UTF-8, so this is refused as an encoding fault before any
  // question of what the login contains.
  write_file(dir_ / "codex" / "auth.json", "\xFF");
  EXPECT_EQ(plan(true, true).error().message(), "Codex 登录文件编码无效。");
}

TEST_F(Planning, HomeAndFileChecks) {
  fs::create_symlink(dir_ / "elsewhere.toml", dir_ / "codex" / "config.toml");
  // Writing the target turns the dangling link into one that leads to a real file, and it is still
  // refused.
  write_file(dir_ / "elsewhere.toml", "");
  EXPECT_EQ(plan(false).error().message(), "Codex 配置文件类型异常，请检查文件位置。");
  // Removes the link and not its target. Without this the next write would go through the link
  // into elsewhere.toml and the same refusal would come back.
  fs::remove(dir_ / "codex" / "config.toml");
  write_file(dir_ / "codex" / "config.toml", "profile = \"x\"\n");
  EXPECT_EQ(plan(false).error().message(), "当前 Codex 配置档不在主配置文件中，请先切回默认配置档。");
  {
    // Replaces the fixture's home only inside this block. The three home states then differ: a
    // folder with a faulty config, no folder, and below it a plain file where the folder should
    // be.
    kovra_test::EnvGuard missing{"CODEX_HOME", (dir_ / "none").string()};
    EXPECT_EQ(plan(false).error().message(), "未找到当前用户的 Codex 数据目录，请先打开一次 Codex。");
  }
  write_file(dir_ / "file", "");
  kovra_test::EnvGuard file{"CODEX_HOME", (dir_ / "file").string()};
  EXPECT_EQ(plan(false).error().message(), "Codex 数据路径不是目录。");
}

TEST_F(Planning, ModelProviderVariableBlocksWhenNotBlank) {
  {
    kovra_test::EnvGuard empty{"CODEX_MODEL_PROVIDER", ""};
    // A variable that is set but empty does not count as an override.
    EXPECT_TRUE(plan(false).ok());
  }
  {
    // The fixture has cleared the uppercase name, so the lowercase one alone causes the refusal.
    // The message still gives the uppercase name.
    kovra_test::EnvGuard lower{"codex_model_provider", "other"};
    auto p = plan(false);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "检测到 CODEX_MODEL_PROVIDER 覆盖，请移除后重试。");
  }
}

TEST_F(Planning, StatusShowsTheRefusalOrTheRunningCodex) {
  write_file(dir_ / "codex" / "config.toml", "model_provider = \"kovra\"\n");
  // A plan that cannot be made is not an error of the status call. The result is still ok, and the
  // refusal moves into blocking_reason with can_migrate false. There is no auth.json here, so the
  // strict login message appears.
  auto official = migration::recovery_status(site_, settings_, vault_, migration::MigrationTarget::official);
  ASSERT_TRUE(official.ok());
  const Json j = official->to_json();
  EXPECT_EQ(j["current_provider"], "kovra");
  EXPECT_EQ(j["target"], "official");
  EXPECT_EQ(j["target_provider"], "openai");
  EXPECT_EQ(j["auth_status"], "接入条件尚未满足");
  EXPECT_EQ(j["can_migrate"], false);
  EXPECT_EQ(j["blocking_reason"],
            "请先在 Codex 登录官方 ChatGPT 会员账号，再退出 Codex 并重试检查。不会把 API 密钥当作会员登录。");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Comparing vectors fixes the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"codex_home", "target", "current_provider", "target_provider",
                                            "auth_status", "running_processes", "can_migrate", "blocking_reason"}));

  // From here the process list comes from the fake, so a Codex that happens to run on the test
  // machine cannot change the outcome.
  kovra_migrate_test::FakeProcessSource processes;
  kovra_platform::ScopedProcessSource scoped(processes);
  auto site = migration::recovery_status(site_, settings_, vault_, migration::MigrationTarget::site);
  ASSERT_TRUE(site.ok());
  EXPECT_EQ(site->auth_status, "已找到本站 Codex 密钥，迁移前将验证连接");
  EXPECT_TRUE(site->can_migrate);
  EXPECT_EQ(site->blocking_reason, std::nullopt);
  // Set one past the calls made so far, so the status just read stays clear and the next one sees
  // Codex running. Nothing else changes between the two, which leaves the process as the only
  // reason for the block.
  processes.running_from = processes.calls + 1;
  auto running = migration::recovery_status(site_, settings_, vault_, migration::MigrationTarget::site);
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->can_migrate);
  EXPECT_FALSE(running->running_processes.empty());
  EXPECT_EQ(running->blocking_reason, std::optional<std::string>("请保存工作并完全退出 Codex，再重试检查。"));
  // Takes the running Codex away again, so the broken config below is the only obstacle left.
  processes.running_from.reset();
  // The status says that a key was found but must not contain the key itself in its JSON.
  EXPECT_EQ(site->to_json().dump().find(kKey), std::string::npos);

  write_file(dir_ / "codex" / "config.toml", "model_provider = [\n");
  auto broken = migration::recovery_status(site_, settings_, vault_, migration::MigrationTarget::site);
  ASSERT_TRUE(broken.ok());
  // A config that cannot be parsed leaves the current provider empty and does not fall back to
  // "openai", as an absent file would.
  EXPECT_FALSE(broken->current_provider);
  EXPECT_EQ(broken->blocking_reason, std::optional<std::string>("Codex 配置无法解析，请先修正配置文件。"));
}

}  // namespace
