#include "agents/claude.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agents/claude_connection.h"
#include "core/atomic.h"
#include "core/backup.h"
#include "support/fs_faults.h"
#include "support/temp_dir.h"

namespace kovra_agents::claude {
namespace {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_test::EnvGuard;
using kovra_test::TempDir;

ConnectSpec spec(std::string key = "sk-relay", std::string relay = "https://relay.example.com/") {
  ConnectSpec s;
  s.provider_id = "kovrani";
  s.relay_base_url = std::move(relay);
  s.key = kovra_core::SecretString(std::string_view(key));
  s.model = "claude-sonnet-4";
  return s;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ClaudePlan, AbsentOrBlankSettingsGiveOnlyTheEnvBlock) {
  for (const std::optional<std::string>& current :
       {std::optional<std::string>(), std::optional<std::string>(" \n\t")}) {
    Result<Plan> p = plan(current, spec());
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    EXPECT_EQ(p->text,
              "{\n"
              "  \"env\": {\n"
              "    \"ANTHROPIC_BASE_URL\": \"https://relay.example.com\",\n"
              "    \"ANTHROPIC_AUTH_TOKEN\": \"sk-relay\",\n"
              "    \"ANTHROPIC_MODEL\": \"claude-sonnet-4\"\n"
              "  }\n"
              "}\n");
    EXPECT_EQ(p->prior_values.dump(),
              R"({"ANTHROPIC_BASE_URL":null,"ANTHROPIC_AUTH_TOKEN":null,"ANTHROPIC_API_KEY":null,"ANTHROPIC_MODEL":null,"ANTHROPIC_DEFAULT_OPUS_MODEL":null,"ANTHROPIC_DEFAULT_SONNET_MODEL":null,"ANTHROPIC_DEFAULT_HAIKU_MODEL":null})");
  }
}

TEST(ClaudePlan, ReplacesManagedVariablesAndKeepsTheRest) {
  ConnectSpec s = spec();
  s.claude_models = kovra_core::settings::ClaudeModels{"claude-opus-4", "o", "s", "h"};
  Result<Plan> p = plan(
      R"({"theme":"dark","env":{"ANTHROPIC_API_KEY":"sk-old","FOO":"1","ANTHROPIC_DEFAULT_HAIKU_MODEL":"h1","BAR":2},"permissions":{"allow":[]}})",
      s);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  // Each removal moves the last variable into the removed one's place.
  EXPECT_EQ(p->text,
            "{\n"
            "  \"theme\": \"dark\",\n"
            "  \"env\": {\n"
            "    \"BAR\": 2,\n"
            "    \"FOO\": \"1\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"https://relay.example.com\",\n"
            "    \"ANTHROPIC_AUTH_TOKEN\": \"sk-relay\",\n"
            "    \"ANTHROPIC_MODEL\": \"claude-opus-4\"\n"
            "  },\n"
            "  \"permissions\": {\n"
            "    \"allow\": []\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(p->prior_values["ANTHROPIC_API_KEY"], "sk-old");
  EXPECT_EQ(p->prior_values["ANTHROPIC_DEFAULT_HAIKU_MODEL"], "h1");
  EXPECT_TRUE(p->prior_values["ANTHROPIC_BASE_URL"].is_null());
}

TEST(ClaudePlan, Refusals) {
  struct Case {
    std::string settings;
    std::optional<std::string> message;  // nullopt: accepted
  } cases[] = {
      {"{\"a\": 1, // note\n}", "settings.json does not parse: "},
      {"[1]", "settings.json root is not an object"},
      {R"({"apiKeyHelper":""})", std::nullopt},
      {R"({"apiKeyHelper":null})", std::nullopt},
      {R"({"apiKeyHelper":"/bin/key"})",
       "Claude 配置中的 apiKeyHelper 可能覆盖网关认证，请先检查该设置。"},
      {R"({"apiKeyHelper":0})", "Claude 配置中的 apiKeyHelper 可能覆盖网关认证，请先检查该设置。"},
      {R"({"forceLoginMethod":{}})",
       "Claude 配置中的 forceLoginMethod 可能覆盖网关认证，请先检查该设置。"},
      {R"({"awsCredentialExport":"x","awsAuthRefresh":"y"})",
       "Claude 配置中的 awsAuthRefresh 可能覆盖网关认证，请先检查该设置。"},
      {R"({"env":[]})", "Claude env 配置必须是对象，原配置未修改。"},
      {R"({"env":null})", "Claude env 配置必须是对象，原配置未修改。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Result<Plan> p = plan(c.settings, spec());
    if (!c.message) {
      EXPECT_TRUE(p.ok());
      continue;
    }
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().code(), ErrorCode::ConfigAmbiguous);
    EXPECT_EQ(p.error().message().rfind(*c.message, 0), 0u) << p.error().message();
    EXPECT_TRUE(p.error().params().empty());
  }
  const std::string vertex = "Claude 配置中的 CLAUDE_CODE_USE_VERTEX 与网关接入冲突，请先检查该设置。";
  for (const char* value : {R"("0")", R"("false")", R"("")", "false", "null"}) {
    EXPECT_TRUE(plan(std::string(R"({"env":{"CLAUDE_CODE_USE_VERTEX":)") + value + "}}", spec()).ok())
        << value;
  }
  for (const char* value : {R"("1")", R"("true")", R"("False")", "0", "true"}) {
    Result<Plan> p = plan(std::string(R"({"env":{"CLAUDE_CODE_USE_VERTEX":)") + value + "}}", spec());
    ASSERT_FALSE(p.ok()) << value;
    EXPECT_EQ(p.error().message(), vertex);
  }
}

// Real files under a temporary Claude Code folder and data folder.
class ClaudeAdapterTest : public ::testing::Test {
 protected:
  fs::path settings() const { return root_ / "claude" / "settings.json"; }
  fs::path config() const { return root_ / "claude" / "config.json"; }
  fs::path manifest_file() const { return root_ / "data" / "manifest.json"; }
  manifest::Manifest load() { return *manifest::Manifest::load(); }
  std::size_t backups_of(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root_ / "claude")) {
      if (e.path().filename().string().rfind(name + ".kovra-", 0) == 0) ++n;
    }
    return n;
  }

  TempDir root_;
  EnvGuard home_{"HOME", (root_ / "home").string()};
  EnvGuard claude_{"CLAUDE_CONFIG_DIR", (root_ / "claude").string()};
  EnvGuard data_{"KOVRA_DATA_DIR", (root_ / "data").string()};
};

// After disconnecting, the user's values are back; the variables that had
// to move out of the way come back at the end.
const std::string kRestored =
    "{\n"
    "  \"theme\": \"dark\",\n"
    "  \"env\": {\n"
    "    \"FOO\": \"1\",\n"
    "    \"ANTHROPIC_MODEL\": \"my-model\",\n"
    "    \"ANTHROPIC_API_KEY\": \"sk-mine\"\n"
    "  }\n"
    "}\n";

const std::string kOriginal =
    "{\n"
    "  \"theme\": \"dark\",\n"
    "  \"env\": {\n"
    "    \"ANTHROPIC_API_KEY\": \"sk-mine\",\n"
    "    \"FOO\": \"1\",\n"
    "    \"ANTHROPIC_MODEL\": \"my-model\"\n"
    "  }\n"
    "}\n";

TEST_F(ClaudeAdapterTest, ConnectTwiceThenDisconnectRestoresThePreConnectFile) {
  write(settings(), kOriginal);
  manifest::Manifest m = load();
  ASSERT_TRUE(apply(spec("sk-first"), m).ok());
  ASSERT_TRUE(apply(spec("sk-second", "https://other.example.com"), m).ok());

  const std::string connected = read(settings());
  EXPECT_NE(connected.find("\"ANTHROPIC_AUTH_TOKEN\": \"sk-second\""), std::string::npos);
  EXPECT_EQ(connected.find("ANTHROPIC_API_KEY"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What the manifest on disk says.
  manifest::Manifest saved = load();
  const manifest::ManagedFile& entry = saved.files.at("claude_settings");
  EXPECT_EQ(entry.path, settings().string());
  EXPECT_EQ(entry.strategy, "json env merge");
  ASSERT_TRUE(entry.pinned_original);
  EXPECT_EQ(read(entry.pinned_original->backup), kOriginal);
  ASSERT_TRUE(entry.last_backup);
  EXPECT_NE(read(entry.last_backup->backup), kOriginal);  // taken before the second write
  EXPECT_EQ(entry.written_sha256, kovra_core::backup::sha256_hex(connected));
  EXPECT_EQ(entry.connection_sha256, claude_connection::settings_hash(connected));
  EXPECT_EQ(entry.prior_values["ANTHROPIC_API_KEY"], "sk-mine");
  EXPECT_EQ(entry.prior_values["ANTHROPIC_MODEL"], "my-model");
  EXPECT_TRUE(entry.prior_values["ANTHROPIC_AUTH_TOKEN"].is_null());
  // config.json got the placeholder login and an entry of its own.
  EXPECT_EQ(read(config()), "{\n  \"primaryApiKey\": \"any\"\n}\n");
  const manifest::ManagedFile& config_entry = saved.files.at("claude_config");
  EXPECT_EQ(config_entry.strategy, "");
  ASSERT_TRUE(config_entry.pinned_original);
  EXPECT_FALSE(config_entry.pinned_original->original_exists);
  EXPECT_FALSE(config_entry.last_backup);
  EXPECT_EQ(config_entry.connection_sha256, claude_connection::config_hash(std::nullopt));
  EXPECT_FALSE(*saved.connection_drift("claude"));

  ASSERT_TRUE(disconnect(m).ok());
  EXPECT_EQ(read(settings()), kRestored);
  saved = load();
  EXPECT_EQ(saved.files.count("claude_settings"), 0u);
  EXPECT_EQ(saved.files.count("claude_config"), 1u);
  EXPECT_EQ(read(config()), "{\n  \"primaryApiKey\": \"any\"\n}\n");
}

TEST_F(ClaudeAdapterTest, FileWithoutManagedVariablesComesBackByteForByte) {
  const std::string original = "{\n  \"env\": {\n    \"FOO\": \"1\",\n    \"BAR\": \"2\"\n  },\n  \"x\": []\n}\n";
  write(settings(), original);
  manifest::Manifest m = load();
  ASSERT_TRUE(apply(spec(), m).ok());
  ASSERT_TRUE(apply(spec("sk-2"), m).ok());
  ASSERT_TRUE(disconnect(m).ok());
  EXPECT_EQ(read(settings()), original);
}

TEST_F(ClaudeAdapterTest, DriftFollowsTheConnectionNotTheModel) {
  manifest::Manifest m = load();
  ASSERT_TRUE(apply(spec(), m).ok());
  std::string text = read(settings());
  const std::string model = "\"ANTHROPIC_MODEL\": \"claude-sonnet-4\"";
  write(settings(), text.replace(text.find(model), model.size(), "\"ANTHROPIC_MODEL\": \"x\""));
  EXPECT_FALSE(*load().connection_drift("claude_code"));
  write(settings(), "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://elsewhere.example.com\"}}");
  EXPECT_TRUE(*load().connection_drift("claude"));
}

TEST_F(ClaudeAdapterTest, ExistingLoginInConfigIsLeftAlone) {
  write(config(), "{\"primaryApiKey\":\"sk-own\"}");
  manifest::Manifest m = load();
  ASSERT_TRUE(apply(spec(), m).ok());
  EXPECT_EQ(read(config()), "{\"primaryApiKey\":\"sk-own\"}");
  EXPECT_EQ(load().files.count("claude_config"), 0u);
  EXPECT_EQ(backups_of("config.json"), 0u);
}

TEST_F(ClaudeAdapterTest, UnreadableConfigIsRefusedBeforeAnythingIsWritten) {
  write(settings(), kOriginal);
  write(config(), "{\"oops\": ");
  manifest::Manifest m = load();
  Result<void> r = apply(spec(), m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(r.error().message(), "Claude 配置文件无法解析");
  EXPECT_EQ(read(settings()), kOriginal);
  EXPECT_EQ(read(config()), "{\"oops\": ");
  EXPECT_FALSE(fs::exists(manifest_file()));
  EXPECT_EQ(backups_of("settings.json"), 0u);
}

TEST_F(ClaudeAdapterTest, FailureOnConfigKeepsTheRecordOfTheFirstFile) {
  write(settings(), kOriginal);
  manifest::Manifest m = load();
  {
    kovra_test::FailRenameTo ops("/config.json");
    kovra_core::atomic::ScopedFsOps scoped(ops);
    Result<void> r = apply(spec(), m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::Io);
  }
  // settings.json is connected, and the manifest on disk already knows what
  // it replaced.
  manifest::Manifest on_disk = load();
  ASSERT_EQ(on_disk.files.count("claude_settings"), 1u);
  EXPECT_EQ(on_disk.files.at("claude_settings").prior_values["ANTHROPIC_API_KEY"], "sk-mine");

  // A retry from the stored manifest, then a disconnection, gives the user's
  // own values back, not the relay's.
  manifest::Manifest retry = load();
  ASSERT_TRUE(apply(spec(), retry).ok());
  ASSERT_TRUE(disconnect(retry).ok());
  EXPECT_EQ(read(settings()), kRestored);
}

// A new entry copies the file as it is now, never a copy an earlier
// connection left beside it: restoring the original gives the user's file.
TEST_F(ClaudeAdapterTest, EveryNewEntryPinsTheFileAsItIsNow) {
  manifest::Manifest m = load();
  ASSERT_TRUE(apply(spec(), m).ok());  // neither file exists yet
  ASSERT_TRUE(disconnect(m).ok());
  // The user writes both files; the record of config.json is lost as well.
  const std::string own_config = "{\"theme\": \"x\"}\n";
  write(settings(), kOriginal);
  write(config(), own_config);
  fs::remove(manifest_file());

  m = load();
  ASSERT_TRUE(apply(spec("sk-2"), m).ok());
  const manifest::Manifest saved = load();
  const struct {
    const char* id;
    fs::path path;
    std::string content;
  } files[] = {{"claude_settings", settings(), kOriginal}, {"claude_config", config(), own_config}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.id);
    const auto& pinned = saved.files.at(f.id).pinned_original;
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(pinned->original_exists);
    EXPECT_EQ(read(pinned->backup), f.content);
    ASSERT_TRUE(kovra_core::backup::restore(*pinned).ok());
    EXPECT_EQ(read(f.path), f.content);
  }
}

TEST_F(ClaudeAdapterTest, ConnectingOverAnUnrecordedConnectionDoesNotAdoptTheRelayKey) {
  // The manifest was lost while Claude Code stayed connected: the relay's
  // values are not the user's, so disconnecting removes them.
  manifest::Manifest m = load();
  write(settings(), kOriginal);
  ASSERT_TRUE(apply(spec("sk-old"), m).ok());
  fs::remove(manifest_file());
  m = load();
  ASSERT_TRUE(apply(spec("sk-new", "https://relay.example.com"), m).ok());
  ASSERT_TRUE(disconnect(m).ok());
  const std::string after = read(settings());
  EXPECT_EQ(after.find("ANTHROPIC_AUTH_TOKEN"), std::string::npos) << after;
  EXPECT_EQ(after.find("relay.example.com"), std::string::npos) << after;
  EXPECT_EQ(after.find("sk-old"), std::string::npos) << after;

  // A user's own gateway is theirs: kept as the prior value.
  manifest::Manifest fresh = load();
  write(settings(), R"({"env":{"ANTHROPIC_BASE_URL":"https://mine.example.com","ANTHROPIC_AUTH_TOKEN":"sk-mine"}})");
  ASSERT_TRUE(apply(spec(), fresh).ok());
  ASSERT_TRUE(disconnect(fresh).ok());
  EXPECT_NE(read(settings()).find("\"ANTHROPIC_AUTH_TOKEN\": \"sk-mine\""), std::string::npos);
}

// A relay setup the user made by hand before the first connection, with a
// key of the account (another one, or the very key this system then
// writes), is the user's: disconnecting, after any number of writes, gives
// the file back byte for byte, and the pinned copy keeps it.
TEST_F(ClaudeAdapterTest, ARelaySetupTheUserMadeByHandComesBackByteForByte) {
  const struct {
    const char* name;
    const char* key;
  } setups[] = {{"another key", "sk-users-own-relay-key-42"}, {"the same key", "sk-relay"}};
  for (const auto& setup : setups) {
    SCOPED_TRACE(setup.name);
    fs::remove_all(root_ / "claude");
    fs::remove_all(root_ / "data");
    const std::string own = std::string("{\n  \"theme\": \"dark\",\n  \"env\": {\n") +
                            "    \"ANTHROPIC_BASE_URL\": \"https://relay.example.com\",\n" +
                            "    \"ANTHROPIC_AUTH_TOKEN\": \"" + setup.key + "\"\n  }\n}\n";
    write(settings(), own);
    manifest::Manifest m = load();
    ASSERT_TRUE(apply(spec(), m).ok());
    ASSERT_TRUE(apply(spec("sk-switched"), m).ok());
    ASSERT_TRUE(disconnect(m).ok());
    EXPECT_EQ(read(settings()), own);
    EXPECT_EQ(read(kovra_core::backup::pinned_copy_path(settings())), own);
  }
}

TEST_F(ClaudeAdapterTest, DisconnectEdgeCases) {
  manifest::Manifest m = load();
  // No entry: nothing happens.
  write(settings(), kOriginal);
  ASSERT_TRUE(disconnect(m).ok());
  EXPECT_EQ(read(settings()), kOriginal);
  EXPECT_FALSE(fs::exists(manifest_file()));

  ASSERT_TRUE(apply(spec(), m).ok());
  // The file is gone: success, the entry stays.
  fs::remove(settings());
  ASSERT_TRUE(disconnect(m).ok());
  EXPECT_FALSE(fs::exists(settings()));
  EXPECT_EQ(load().files.count("claude_settings"), 1u);

  // Not JSON: refused, the entry stays.
  write(settings(), "{nope");
  Result<void> r = disconnect(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
  EXPECT_EQ(load().files.count("claude_settings"), 1u);

  // The user deleted env: nothing to restore, the entry goes.
  write(settings(), "{\"theme\":\"light\"}");
  ASSERT_TRUE(disconnect(m).ok());
  EXPECT_EQ(read(settings()), "{\n  \"theme\": \"light\"\n}\n");
  EXPECT_EQ(load().files.count("claude_settings"), 0u);
}

}  // namespace
// settings.json made a link after connecting (a dotfile manager does this):
// disconnecting refuses before writing, naming the link, and the file it
// points to keeps its content until the user decides.
TEST_F(ClaudeAdapterTest, DisconnectRefusesALinkedSettingsFile) {
  write(settings(), kOriginal);
  manifest::Manifest m = load();
  ASSERT_TRUE(apply(spec("sk-first"), m).ok());
  const fs::path target = root_ / "dotfiles" / "settings.json";
  fs::create_directories(target.parent_path());
  fs::rename(settings(), target);
  fs::create_symlink(target, settings());
  const std::string target_before = read(target);
  const std::string manifest_before = read(manifest_file());
  m = load();
  auto r = disconnect(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::ConfigAmbiguous);
  EXPECT_NE(r.error().message().find(settings().string()), std::string::npos) << r.error().message();
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_EQ(read(target), target_before);
  EXPECT_EQ(read(manifest_file()), manifest_before);
}

}  // namespace kovra_agents::claude
