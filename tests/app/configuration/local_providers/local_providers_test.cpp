// Local providers on a real application object over a temporary data
// directory, a file-backed secure store and temporary Codex and Claude Code
// homes: field rules, save and edit, the binding state in each view, and the
// switch with its rollback at every write step.
#include "app/configuration/local_providers/local_providers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/configuration/local_providers/gateways.h"
#include "app/configuration/recovery.h"
#include "app/state.h"
#include "core/paths.h"
#include "support/commit_points.h"
#include "support/temp_dir.h"

namespace {

namespace lp = kovra_app::configuration::local_providers;
namespace fs = std::filesystem;
using kovra_app::state::App;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_test::read_file;
using kovra_test::write_file;

// Long and distinctive, so that a search of an error message for it cannot match by accident.
constexpr const char* kKey = "sk-local-provider-0123456789";

lp::SaveProvider request(std::string agent = "codex") {
  lp::SaveProvider r;
  r.agent = std::move(agent);
  r.name = "My service";
  r.base_url = "https://api.example.com/v1/";
  r.model = "gpt-5";
  r.api_key = kKey;
  return r;
}

// Every file the operations may touch, as bytes (absent: none).
using Snapshot = std::map<std::string, std::optional<std::string>>;

// Member order matters. dir_ comes first because the guards build their paths from it, and the
// guards are set before SetUp saves settings or creates the application. Destruction runs the
// other way: the fixture's application pointer goes first, then the guards, then the directory.
class LocalProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = kovra_core::settings::Settings::defaults();
    ASSERT_TRUE(s.save().ok());
    fs::create_directories(dir_ / "codex");
    // The comment line stands for a user's own content, which a switch has to carry over. No
    // auth.json is written here; tests that need one add it themselves.
    write_file(dir_ / "codex" / "config.toml", "model = \"o3\"\n# mine\n");
    auto created = App::create();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app_ = *created;
  }

  lp::ProviderView save(const lp::SaveProvider& r) {
    auto held = app_->config_lock.lock();
    auto v = lp::save_bound_locked(*app_, r, std::nullopt);
    EXPECT_TRUE(v.ok()) << v.error().to_string();
    return v.ok() ? *v : lp::ProviderView{};
  }

  // Returns the error instead of failing the test. The hook receives the name of a write step and
  // may return an error, which makes the save fail at that step.
  Result<lp::ProviderView> try_save(const lp::SaveProvider& r, const lp::SwitchHook& hook = {}) {
    auto held = app_->config_lock.lock();
    return lp::save_bound_locked(*app_, r, std::nullopt, hook);
  }

  // Reads the state afresh, so its revision and fingerprint suit a switch made right after it. A
  // count other than one fails the test, and an empty list yields a blank view instead of
  // undefined behaviour.
  lp::ProviderView only_view(const std::string& agent = "codex") {
    auto list = lp::list_for_client(*app_, agent);
    EXPECT_TRUE(list.ok()) << list.error().to_string();
    EXPECT_EQ(list.ok() ? list->size() : 0u, 1u);
    return list.ok() && !list->empty() ? list->front() : lp::ProviderView{};
  }

  lp::SwitchProvider switch_req(const lp::ProviderView& v) {
    return {v.profile.id, v.profile.revision, v.config_fingerprint};
  }

  // An absent file is recorded as nullopt, so comparing two snapshots also catches a file that was
  // created or removed. vault.json is included, which makes a key entry left behind visible.
  // Recovery points are not covered.
  Snapshot files() {
    Snapshot out;
    for (const fs::path& p :
         {dir_ / "codex" / "config.toml", dir_ / "codex" / "auth.json",
          kovra_core::paths::settings_path(), kovra_core::paths::manifest_path(),
          dir_ / "vault.json"}) {
      out[p.string()] = fs::exists(p) ? std::optional(read_file(p)) : std::nullopt;
    }
    return out;
  }

  kovra_test::TempDir dir_;
  kovra_test::EnvGuard codex_{"CODEX_HOME", (dir_ / "codex").string()};
  kovra_test::EnvGuard claude_{"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()};
  kovra_test::EnvGuard data_{"KOVRA_DATA_DIR", (dir_ / "data").string()};
  kovra_test::EnvGuard vault_file_{"KOVRA_VAULT_FILE", (dir_ / "vault.json").string()};
  std::shared_ptr<App> app_;
};

TEST(LocalProviderValidation, FieldRulesInOrder) {
  const std::string ok_url = "https://api.example.com";
  struct Case {
    std::string agent, name, url, model;
    std::optional<std::string> format;
    std::string want;  // message, or "=" + normalised URL
  } cases[] = {
      {"nano", "n", ok_url, "m", {}, "此工具尚不支持配置"},
      {"claude", "n", ok_url, "m", "openai_responses", "API 协议与客户端不兼容，请重新选择。"},
      {"codex", std::string(40 * 1, 'a') + std::string(80, 'b'), ok_url, "m", {}, "=" + ok_url},
      {"codex", std::string(121, 'a'), ok_url, "m", {}, "请输入有效的服务商名称与模型。"},
      {"codex", "   ", ok_url, "m", {}, "请输入有效的服务商名称与模型。"},
      {"codex", "a\tb", ok_url, "m", {}, "请输入有效的服务商名称与模型。"},
      {"codex", "a\xc2\x85", ok_url, "m", {}, "请输入有效的服务商名称与模型。"},
      {"codex", "n", ok_url, std::string(200, 'm'), {}, "=" + ok_url},
      {"codex", "n", ok_url, std::string(201, 'm'), {}, "请输入有效的服务商名称与模型。"},
      {"codex", "n", "not a url", "m", {}, "请输入完整的 HTTP 或 HTTPS API 地址。"},
      {"codex", "n", "https://a.example/v1?", "m", {}, "API 地址不能包含用户名、密码、查询参数或片段。"},
      {"codex", "n", "https://a.example/v1#", "m", {}, "API 地址不能包含用户名、密码、查询参数或片段。"},
      {"codex", "n", "https://u@a.example", "m", {}, "API 地址不能包含用户名、密码、查询参数或片段。"},
      {"codex", "n", "ftp://a.example", "m", {}, "API 地址不能包含用户名、密码、查询参数或片段。"},
      {"codex", "n", "http://a.example/v1", "m", {}, "非本机的 API 地址必须使用 HTTPS。"},
      {"codex", "n", " HTTPS://A.Example:443/v1/// ", "m", {}, "=https://a.example/v1"},
      {"codex", "n", "http://127.0.0.1:8080/", "m", {}, "=http://127.0.0.1:8080"},
      {"codex", "n", "http://127.0.0.1.attacker.example/v1", "m", {}, "非本机的 API 地址必须使用 HTTPS。"},
      {"codex", "n", "http://[::1]:8080/v1", "m", {}, "=http://[::1]:8080/v1"},
  };
  // 40 three-byte characters are exactly 120 bytes.
  std::string chinese;
  for (int i = 0; i < 40; ++i) chinese += "服";
  // Addresses the third row by position, so a row inserted above it would shift the long name onto
  // another case.
  cases[2].name = chinese;
  for (const auto& c : cases) {
    lp::SaveProvider r;
    r.agent = c.agent;
    r.name = c.name;
    r.base_url = c.url;
    r.model = c.model;
    r.api_format = c.format;
    auto got = lp::validate(r);
    if (c.want.rfind("=", 0) == 0) {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().to_string();
      EXPECT_EQ(*got, c.want.substr(1));
    } else {
      ASSERT_FALSE(got.ok()) << c.name << " " << c.url;
      // The refusals share one error code, so the message alone shows which rule fired.
      EXPECT_EQ(got.error().code(), ErrorCode::ConfigAmbiguous);
      EXPECT_EQ(got.error().message(), c.want) << c.name << " " << c.url;
    }
  }
}

TEST(LocalProviderRequests, ObjectAndArrayForms) {
  auto read = [](const char* text) {
    auto doc = kovra_core::json::parse(text);
    EXPECT_TRUE(doc.ok());
    return lp::SaveProvider::from_json(doc->root());
  };
  // A null id reads as absent and the unknown member "x" is ignored.
  auto obj = read(R"({"agent":"codex","name":"n","base_url":"u","model":"m","id":null,"x":1})");
  ASSERT_TRUE(obj.ok()) << obj.error().to_string();
  EXPECT_FALSE(obj->id.has_value());
  // The array form is positional with eight places: three optional ones, then agent, name, address
  // and model, then one more optional. With seven elements the places no longer line up and the
  // request is refused.
  EXPECT_TRUE(read(R"([null,null,null,"codex","n","u","m",null])").ok());
  EXPECT_FALSE(read(R"([null,null,"codex","n","u","m",null])").ok());
  EXPECT_FALSE(read(R"({"agent":"codex","name":"n","base_url":"u"})").ok());
  EXPECT_FALSE(read(R"({"agent":1,"name":"n","base_url":"u","model":"m"})").ok());
  auto sw = kovra_core::json::parse(R"(["a","b"])");
  // A switch needs three values: id, revision and fingerprint. Two are not filled up with a
  // default.
  EXPECT_FALSE(lp::SwitchProvider::from_json(sw->root()).ok());
}

TEST_F(LocalProvidersTest, SaveStoresNormalisedRecordAndKeyAndEditRotatesTheEntry) {
  auto first = save(request());
  EXPECT_EQ(first.status, "saved");
  EXPECT_TRUE(first.key_present);
  EXPECT_EQ(first.profile.base_url, "https://api.example.com/v1");
  EXPECT_EQ(first.profile.masked_key, "••••••••");
  EXPECT_EQ(first.profile.api_format, "openai_responses");
  // The id is formed from the first revision and then stays, while the revision changes with each
  // edit. From the second save on, the two no longer match, so the id must not be used to derive a
  // revision.
  EXPECT_EQ(first.profile.id, "provider-" + first.profile.revision);

  // An edit without a key copies the stored key under a fresh entry; the old
  // entry is deleted by the cleanup that follows.
  auto edit = request();
  edit.id = first.profile.id;
  edit.expected_revision = first.profile.revision;
  // Blank counts as no key given. On an edit that means keeping the stored key; for a new provider
  // the same input is refused, as the table below shows.
  edit.api_key = "   ";
  edit.name = "  Renamed  ";
  auto second = save(edit);
  EXPECT_EQ(second.profile.name, "Renamed");
  EXPECT_NE(second.profile.revision, first.profile.revision);
  // A copy of the record. Its vault handle is built from the new revision, which is how the edit
  // gets an entry of its own while the old one can be deleted.
  auto stored = app_->settings.read()->local_providers.at(first.profile.id);
  EXPECT_EQ(stored.vault_handle, "local-provider-key-" + second.profile.revision);
  EXPECT_EQ(std::string(app_->vault->get(stored.vault_handle)->value().view()), kKey);
  EXPECT_FALSE(app_->vault->get("local-provider-key-" + first.profile.revision)->has_value());
  // An empty queue shows the old entry was really deleted during the save and not merely
  // scheduled.
  EXPECT_TRUE(app_->settings.read()->pending_local_credential_cleanup.empty());

  // Stale or missing revisions, another agent, an unknown id, no key.
  struct Case {
    // The first four rows fail on identity: no revision, an outdated one, the right revision under
    // another agent, and an unknown id. They carry a valid key, so the key cannot be the cause.
    // The last three are new providers whose key is blank, holds an inner line break, or is one
    // character over the limit of 8192.
    std::optional<std::string> id, revision;
    std::string agent;
    std::optional<std::string> key;
    std::string want;
  } cases[] = {
      {first.profile.id, std::nullopt, "codex", kKey, "服务商已变化，请刷新后编辑。"},
      {first.profile.id, first.profile.revision, "codex", kKey, "服务商已变化，请刷新后编辑。"},
      {first.profile.id, second.profile.revision, "claude", kKey, "服务商已变化，请刷新后编辑。"},
      {"provider-gone", "r", "codex", kKey, "服务商已删除，请刷新。"},
      {std::nullopt, std::nullopt, "codex", " ", "请输入 API 密钥。"},
      {std::nullopt, std::nullopt, "codex", "a\nb", "密钥格式无效。"},
      {std::nullopt, std::nullopt, "codex", std::string(8193, 'k'), "密钥格式无效。"},
  };
  const auto before = files();
  for (const auto& c : cases) {
    auto r = request(c.agent);
    r.id = c.id;
    r.expected_revision = c.revision;
    r.api_key = c.key;
    auto got = try_save(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_EQ(files(), before);
  auto big = request();
  // The length is checked after trimming: 8195 characters are sent, and the 8192 that remain are
  // accepted. The line break at the end is trimmed away, whereas one inside the key is refused.
  big.api_key = "  " + std::string(8192, 'k') + "\n";
  EXPECT_TRUE(try_save(big).ok());
}

TEST_F(LocalProvidersTest, SaveRefusalsAndFailuresLeaveNoEntryBehind) {
  auto first = save(request());
  // A lost key must be sent again; sending one repairs the provider.
  ASSERT_TRUE(app_->vault->remove(app_->settings.read()->local_providers.begin()->second.vault_handle).ok());
  auto edit = request();
  edit.id = first.profile.id;
  edit.expected_revision = first.profile.revision;
  // Without a key the save must fall back on the stored entry, which was just removed.
  edit.api_key.reset();
  auto lost = try_save(edit);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message(), "本地密钥已丢失，请重新输入。");

  // A gateway owns the provider: edits go through the gateway.
  ASSERT_TRUE(app_->update_settings([&](kovra_core::settings::Settings& s) {
    // The gateway maps the agent "codex" to this provider's id, and that entry is what makes the
    // provider count as owned.
    s.provider_gateways["gw"] = {"gw", "r", "GW", {{"codex", first.profile.id}}};
  }).ok());
  // With a key supplied, the lost entry no longer stands in the way, so the refusal that follows
  // comes from the gateway.
  edit.api_key = kKey;
  auto owned = try_save(edit);
  ASSERT_FALSE(owned.ok());
  EXPECT_EQ(owned.error().message(), "此服务商属于统一网关，请在统一网关入口编辑。");
  ASSERT_TRUE(app_->update_settings([&](kovra_core::settings::Settings& s) { s.provider_gateways.clear(); }).ok());
  // The very same edit passes once the gateway is gone. Its revision is still current because the
  // two refused saves changed nothing.
  EXPECT_TRUE(try_save(edit).ok());

  // A failed settings write removes the new key entry again.
  const auto before = files();
  // A copy of the settings in memory, since the snapshot covers the disk alone. A save that failed
  // after changing memory would otherwise go unnoticed.
  const auto in_memory = *app_->settings.read();
  // Fails at the settings write and lets other steps through, so a key entry stored before that
  // point has to be taken back. The request has no id and would have added a second provider.
  auto failed = try_save(request(), [](std::string_view step) -> Result<void> {
    if (step == "settings") return KovraError::make(ErrorCode::DiskFull, "disk full");
    return {};
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), ErrorCode::DiskFull);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(*app_->settings.read(), in_memory);

  // A symbolic link in place of config.toml stops the save before anything.
  write_file(dir_ / "elsewhere.toml", "model = \"o3\"\n");
  ASSERT_TRUE(fs::remove(dir_ / "codex" / "config.toml"));
  fs::create_symlink(dir_ / "elsewhere.toml", dir_ / "codex" / "config.toml");
  // Reading follows the link, so the config.toml entry holds the bytes of elsewhere.toml. A write
  // through the link would show up as a difference.
  const auto linked = files();
  EXPECT_FALSE(try_save(request()).ok());
  EXPECT_EQ(files(), linked);
  // Listing for this client fails as a whole too, instead of returning views with an unknown
  // state.
  EXPECT_FALSE(lp::list_for_client(*app_, std::string("codex")).ok());
}

TEST_F(LocalProvidersTest, SwitchWritesCodexAndStatusFollowsTheFiles) {
  auto saved = save(request());
  auto listed = only_view();
  auto result = lp::switch_provider(*app_, switch_req(listed));
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result->agent, "codex");
  EXPECT_EQ(result->name, "My service");
  EXPECT_TRUE(result->backup_id.ends_with("/codex")) << result->backup_id;
  // The recovery point holds the files with the key: private files in
  // private folders.
  const fs::path point = kovra_core::paths::backups_dir() / "configuration" / result->backup_id;
  ASSERT_TRUE(fs::is_directory(point));
  // Climbs from the tool's folder through the operation's folder to "configuration" and stops
  // before the backups folder itself. Each level passed must be 0700.
  for (fs::path p = point; p != kovra_core::paths::backups_dir(); p = p.parent_path()) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
  for (const auto& entry : fs::directory_iterator(point)) {
    // The files themselves must be 0600, whatever the mode of the file they were copied from.
    EXPECT_EQ(entry.status().permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << entry.path();
  }

  const std::string config = read_file(dir_ / "codex" / "config.toml");
  EXPECT_NE(config.find("kovra_local"), std::string::npos);
  EXPECT_NE(config.find("https://api.example.com/v1"), std::string::npos);
  EXPECT_NE(config.find("# mine"), std::string::npos);
  // A copy taken on purpose before the second switch: its vault handle is needed later to check
  // that the first binding's entry is gone.
  auto state = app_->settings.read()->agents.at("codex");
  ASSERT_TRUE(state.applied_binding);
  EXPECT_EQ(state.applied_binding->credential_ref.source, "local_provider");
  // The binding records the provider revision it was made from. Comparing it with the saved
  // revision is what separates "active" from "pending".
  EXPECT_EQ(state.applied_binding->credential_ref.subject, saved.profile.revision);
  EXPECT_EQ(std::string(app_->vault->get(state.applied_binding->vault_handle)->value().view()), kKey);
  EXPECT_EQ(only_view().status, "active");

  // Saved again: the client keeps the older values.
  auto edit = request();
  edit.id = saved.profile.id;
  edit.expected_revision = saved.profile.revision;
  // The edit sends the same name, address, model and key as before, so the new revision alone is
  // enough for "pending".
  EXPECT_EQ(save(edit).status, "pending");

  // Switched again, from one local provider to the next: the first binding's
  // entry is queued and deleted.
  auto again = lp::switch_provider(*app_, switch_req(only_view()));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_FALSE(app_->vault->get(state.applied_binding->vault_handle)->has_value());
  EXPECT_EQ(only_view().status, "active");

  // A hand edit of the model the client uses.
  std::string edited = read_file(dir_ / "codex" / "config.toml");
  // Seven characters are the model name with its two quotes. The replacement keeps the quotes, so
  // the file remains valid TOML and differs from the binding in the model alone.
  edited.replace(edited.find("\"gpt-5\""), 7, "\"o4-mini\"");
  write_file(dir_ / "codex" / "config.toml", edited);
  EXPECT_EQ(only_view().status, "changed");
}

TEST_F(LocalProvidersTest, SwitchKeepsTheNewestTenRecoveryPointsOfItsTool) {
  // Eleven older points of Codex (one of them shared with Claude Code), and a
  // stray file and a link the pruning leaves alone.
  const fs::path root = kovra_core::paths::backups_dir() / "configuration";
  for (int i = 0; i < 11; ++i) {
    // The names run from 1000000000000010-1-0 to 1000000000000020-1-0. Two-digit endings keep them
    // equally long, so sorting them as text also sorts them by age.
    const fs::path point = root / ("10000000000000" + std::to_string(10 + i) + "-1-0") / "codex";
    fs::create_directories(point);
    write_file(point / "1.backup", "key copy");
  }
  const fs::path shared = root / "1000000000000010-1-0";
  fs::create_directories(shared / "claude");
  fs::create_directories(dir_ / "elsewhere" / "codex");
  // The link leads to a folder that has a "codex" entry, so code that followed it would count it
  // as a point. "1-link" also sorts before the numbered names and would be first in line for
  // removal.
  fs::create_directory_symlink(dir_ / "elsewhere", root / "1-link");
  save(request());
  auto result = lp::switch_provider(*app_, switch_req(only_view()));
  ASSERT_TRUE(result.ok()) << result.error().to_string();

  std::vector<std::string> codex;
  for (const auto& e : fs::directory_iterator(root)) {
    // The link has to be tested on the entry itself, because exists() follows it and would find
    // the folder behind it.
    if (!e.is_symlink() && fs::exists(e.path() / "codex")) codex.push_back(e.path().filename());
  }
  std::sort(codex.begin(), codex.end());
  ASSERT_EQ(codex.size(), 10u);
  // Eleven old points and the new one make twelve. Keeping ten drops those ending in 10 and 11, so
  // 12 is now the oldest.
  EXPECT_EQ(codex.front(), "1000000000000012-1-0");
  EXPECT_TRUE(fs::exists(root / result->backup_id));
  // The oldest operation keeps its Claude Code point; the link and what it
  // points at stay.
  EXPECT_TRUE(fs::exists(shared / "claude"));
  // Pruning works per tool: the shared operation loses its codex folder and keeps the other. The
  // operation ending in 11 held nothing else, so its whole folder goes.
  EXPECT_FALSE(fs::exists(shared / "codex"));
  EXPECT_FALSE(fs::exists(root / "1000000000000011-1-0"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "codex"));
}

TEST_F(LocalProvidersTest, SwitchRefusalsWriteNothing) {
  save(request());
  auto v = only_view();
  const auto before = files();
  const auto in_memory = *app_->settings.read();
  // Each row spoils one of the three values. A wrong revision and a wrong fingerprint give the
  // same message, as both ask the user to refresh.
  struct Case {
    lp::SwitchProvider req;
    std::string want;
  } cases[] = {
      {{"provider-gone", v.profile.revision, v.config_fingerprint}, "服务商已删除，请刷新。"},
      {{v.profile.id, "old", v.config_fingerprint}, "服务商或客户端配置已变化，请刷新后重新切换。"},
      {{v.profile.id, v.profile.revision, "old"}, "服务商或客户端配置已变化，请刷新后重新切换。"},
  };
  for (const auto& c : cases) {
    auto got = lp::switch_provider(*app_, c.req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A recorded connection mode is enough to refuse the switch, even "direct". It is cleared again
  // below, and the settings file must then match the first snapshot byte for byte.
  ASSERT_TRUE(app_->update_settings([](kovra_core::settings::Settings& s) { s.connection_modes["codex"].mode = "direct"; }).ok());
  auto moded = lp::switch_provider(*app_, switch_req(v));
  ASSERT_FALSE(moded.ok());
  EXPECT_EQ(moded.error().message(), "请使用接入配置的模式切换，避免遗留模型目录。");
  ASSERT_TRUE(app_->update_settings([](kovra_core::settings::Settings& s) { s.connection_modes.clear(); }).ok());
  EXPECT_EQ(files(), before);
  EXPECT_EQ(*app_->settings.read(), in_memory);

  ASSERT_TRUE(app_->vault->remove(app_->settings.read()->local_providers.begin()->second.vault_handle).ok());
  // Removing the key changed vault.json, so the earlier snapshot no longer applies. The view v
  // still does: the answer is about the key and not about stale data.
  const auto keyless = files();
  auto lost = lp::switch_provider(*app_, switch_req(v));
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message(), "本地密钥已丢失，请编辑服务商重新输入。");
  EXPECT_EQ(files(), keyless);
}

TEST_F(LocalProvidersTest, FailureAtEveryWriteStepRestoresFilesSettingsAndKeys) {
  // Gives the auth step an existing file with an old key, so rolling back means restoring content
  // and not just deleting a new file.
  write_file(dir_ / "codex" / "auth.json", R"({"OPENAI_API_KEY":"sk-old","tokens":null})");
  save(request());
  // Bind once so the later switches also replace a local-provider binding.
  ASSERT_TRUE(lp::switch_provider(*app_, switch_req(only_view())).ok());
  // The names are those the switch passes to its hook. The rounds build on one another: each
  // starts from the state the previous rollback left, so an incomplete rollback also disturbs the
  // next round.
  for (const char* failing : {"config", "auth", "manifest", "verify", "key", "settings"}) {
    SCOPED_TRACE(failing);
    auto v = only_view();
    const auto before = files();
    const auto in_memory = *app_->settings.read();
    auto got = lp::switch_provider(*app_, switch_req(v), [&](std::string_view step) -> Result<void> {
      if (step == failing) {
        // The key is put into the error text deliberately. The error must come back with its code
        // intact and the key removed from the message.
        return KovraError::make(ErrorCode::Io, std::string("write failed with ") + kKey);
      }
      return {};
    });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), ErrorCode::Io);
    EXPECT_EQ(got.error().message().find(kKey), std::string::npos) << got.error().message();
    EXPECT_EQ(files(), before);
    // Disk and memory are checked separately, since the settings can be rolled back in one and not
    // in the other.
    EXPECT_EQ(*app_->settings.read(), in_memory);
    EXPECT_EQ(only_view().status, "active");
  }
}

// A switch killed at each of its commit points: the next start puts Codex's
// files, the manifest and the settings back as they were before it.
TEST_F(LocalProvidersTest, ASwitchKilledAtAnyCommitPointIsRolledBackAtTheNextStart) {
  write_file(dir_ / "codex" / "auth.json", R"({"OPENAI_API_KEY":"sk-old","tokens":null})");
  const auto saved = save(request());
  ASSERT_TRUE(lp::switch_provider(*app_, switch_req(only_view())).ok());
  // The switch under test moves Codex to the provider's new address.
  auto edit = request();
  edit.id = saved.profile.id;
  edit.expected_revision = saved.profile.revision;
  // A different address makes the outcome readable from config.toml: "other.example.com" is there
  // only once the new binding has been written.
  edit.base_url = "https://other.example.com/v1";
  save(edit);
  const auto v = only_view();
  auto before = files();
  // The key store is left out of the comparison: recovery is held to the client's files, the
  // manifest and the settings, not to identical vault bytes.
  before.erase((dir_ / "vault.json").string());
  bool finished = false;
  int points = 0;
  // Each round lets the switch reach one commit point further. The limit of 100 ends the loop even
  // if the switch never runs through, and the check on finished then fails.
  for (int at = 1; !finished && at < 100; ++at) {
    SCOPED_TRACE(at);
    bool ok_exit = false;
    const bool crashed = kovra_test::run_until_commit(at, [&] {
      // The same view serves all rounds, because recovery puts back the files its fingerprint
      // describes. Exit code 3 reports a switch that returned an error, so that it is not taken
      // for a completed one.
      if (!lp::switch_provider(*app_, switch_req(v)).ok()) ::_exit(3);
    }, &ok_exit);
    ASSERT_TRUE(crashed || ok_exit);
    ASSERT_TRUE(kovra_app::configuration::recover_tool_writes_at_start(*app_->vault).ok());
    // No crash means the requested point lies beyond the last one: the switch ran to its end and
    // there is nothing further to interrupt.
    if (!crashed) {
      finished = true;
      break;
    }
    ++points;
    auto now = files();
    now.erase((dir_ / "vault.json").string());
    if (now != before) {
      // Killed after the switch was settled (in the clean-up that follows):
      // the new binding is complete, its key stored.
      const auto settled = kovra_core::settings::Settings::load().value();
      const auto& binding = settled.agents.at("codex").applied_binding;
      ASSERT_TRUE(binding.has_value());
      EXPECT_NE(binding->vault_handle, app_->settings.read()->agents.at("codex").applied_binding->vault_handle);
      EXPECT_TRUE(app_->vault->get(binding->vault_handle).value().has_value());
      EXPECT_NE(now.at((dir_ / "codex" / "config.toml").string()).value_or("").find("other.example.com"),
                std::string::npos);
      // Every later point lies after the switch too.
      finished = true;
    }
    // Temporary files of an interrupted write must be gone after recovery, whichever way the
    // switch ended.
    for (const auto& e : fs::directory_iterator(dir_ / "codex")) {
      EXPECT_EQ(e.path().filename().string().find(".kovra-tmp-"), std::string::npos) << e.path();
    }
  }
  EXPECT_TRUE(finished);
  // Guards against an empty pass: if no commit point were hit, the loop would end in its first
  // round with nothing tested.
  EXPECT_GT(points, 5);
}

TEST_F(LocalProvidersTest, CleanupDeletesOnlyUnusedEntriesWithKnownPrefixes) {
  auto v = save(request());
  const std::string used = app_->settings.read()->local_providers.begin()->second.vault_handle;
  // A restored provider's key (named by the resource restore) is freed too,
  // and so is the key a Gemini CLI re-configuration replaced.
  const std::string restored = "resource-backup-" + std::string(64, 'a');
  const std::string gemini = "tool-credential-gemini-1700000000000001";
  for (const std::string& name : {std::string("local-provider-key-old"), std::string("other-entry"), restored, gemini}) {
    ASSERT_TRUE(app_->vault->set(name, "x").ok());
  }
  ASSERT_TRUE(app_->update_settings([&](kovra_core::settings::Settings& s) {
    // Five names, of which three may go. The entry in use is kept because a provider still refers
    // to it, and "other-entry" because its prefix is not one the cleanup knows.
    s.pending_local_credential_cleanup = {"local-provider-key-old", used, "other-entry", restored, gemini};
  }).ok());
  // Listing is what triggers the cleanup, so a read of the list also changes settings and vault.
  // What could not be deleted stays queued in its old order.
  auto views = lp::list_for_client(*app_, std::nullopt);
  ASSERT_TRUE(views.ok());
  EXPECT_EQ(app_->settings.read()->pending_local_credential_cleanup,
            (std::vector<std::string>{used, "other-entry"}));
  EXPECT_FALSE(app_->vault->get("local-provider-key-old")->has_value());
  EXPECT_FALSE(app_->vault->get(restored)->has_value());
  EXPECT_FALSE(app_->vault->get(gemini)->has_value());
  EXPECT_TRUE(app_->vault->get("other-entry")->has_value());
  // The two names left in the queue cause the warning; it appears in the view although the
  // provider itself is in order.
  EXPECT_EQ(views->front().warnings,
            std::vector<std::string>{"配置已保存，部分旧凭据尚待清理；刷新列表时会重试。"});
}

TEST_F(LocalProvidersTest, DeleteRefusesWhileUsedAndKeepsDiskAndMemoryTogether) {
  auto v = save(request());
  const std::string id = v.profile.id, rev = v.profile.revision;
  ASSERT_TRUE(lp::switch_provider(*app_, switch_req(only_view())).ok());
  auto in_use = lp::delete_provider(*app_, id, rev);
  ASSERT_FALSE(in_use.ok());
  EXPECT_EQ(in_use.error().message(), "此服务商仍被客户端使用，请先切换到其他服务商或断开连接。");
  ASSERT_TRUE(app_->update_settings([](kovra_core::settings::Settings& s) {
    // Ends the first reason for refusal, the connected client, and sets up the second: a client in
    // "route" mode that lists the provider as a member.
    s.agents["codex"].connected = false;
    s.connection_modes["gemini"] = {};
    s.connection_modes["gemini"].mode = "route";
  }).ok());
  ASSERT_TRUE(app_->update_settings([&](kovra_core::settings::Settings& s) {
    s.connection_modes["gemini"].members = {id};
  }).ok());
  auto routed = lp::delete_provider(*app_, id, rev);
  ASSERT_FALSE(routed.ok());
  EXPECT_EQ(routed.error().message(), "服务商仍属于路由或聚合，请先移除成员。");
  ASSERT_TRUE(app_->update_settings([](kovra_core::settings::Settings& s) {
    // The member list still names the provider, but in "direct" mode it no longer blocks the
    // deletion. The next call gets past that check and fails on the revision.
    s.connection_modes["gemini"].mode = "direct";
  }).ok());
  EXPECT_EQ(lp::delete_provider(*app_, id, "stale").error().message(), "服务商已变化，请刷新。");

  // The key cannot be deleted: the provider is written back.
  const auto before = files();
  // At the "key" step the record has already been taken out of the settings, so this failure
  // forces the deletion to write it back.
  auto fail_key = [](std::string_view step) -> Result<void> {
    if (step == "key") return KovraError::make(ErrorCode::Io, "keyring locked");
    return {};
  };
  auto kept = lp::delete_provider(*app_, id, rev, fail_key);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().message(), "keyring locked");
  EXPECT_EQ(files(), before);
  // ... and when writing it back fails as well, both failures are reported.
  auto both = lp::delete_provider(*app_, id, rev, [](std::string_view step) -> Result<void> {
    if (step == "key") return KovraError::make(ErrorCode::Io, "keyring locked");
    if (step == "restore") return KovraError::make(ErrorCode::DiskFull, "disk full");
    return {};
  });
  ASSERT_FALSE(both.ok());
  // The failed write-back becomes the main error and the original cause travels along as a
  // parameter, so neither is lost.
  EXPECT_EQ(both.error().code(), ErrorCode::DiskFull);
  ASSERT_NE(both.error().param("delete_error"), nullptr);
  EXPECT_EQ(*both.error().param("delete_error"), "keyring locked");
  // Writes the settings in memory to disk again after the failed write-back. Memory still has the
  // provider, as the successful deletion below shows.
  ASSERT_TRUE(app_->settings.read()->save().ok());

  ASSERT_TRUE(lp::delete_provider(*app_, id, rev).ok());
  EXPECT_TRUE(app_->settings.read()->local_providers.empty());
  // A second deletion is an error, not a silent success.
  EXPECT_EQ(lp::delete_provider(*app_, id, rev).error().message(), "服务商已删除，请刷新。");
}

TEST_F(LocalProvidersTest, GatewaysListAndDeleteWhole) {
  namespace gw = lp::gateways;
  EXPECT_EQ(gw::list_json(gw::list(*app_)).dump(), "[]");
  auto a = save(request("codex"));
  auto b = save(request("claude"));
  // The handle has to be noted now, as the record that holds it disappears with the gateway.
  const std::string key_a = app_->settings.read()->local_providers.at(a.profile.id).vault_handle;
  ASSERT_TRUE(app_->update_settings([&](kovra_core::settings::Settings& s) {
    // The third profile points to an id that has no provider, which makes the gateway incomplete.
    s.provider_gateways["g1"] = {"g1", "r1", "GW", {{"claude", b.profile.id}, {"codex", a.profile.id},
                                                      {"gemini", "provider-missing"}}};
  }).ok());
  auto listed = gw::list_json(gw::list(*app_));
  // The profiles are listed as stored, three of them, while the clients cover just the two whose
  // provider exists. The difference is how a reader of the list can spot the incomplete one.
  EXPECT_EQ(listed[0]["profiles"].size(), 3u);
  EXPECT_EQ(listed[0]["clients"].size(), 2u);
  EXPECT_EQ(listed[0]["clients"]["codex"]["api_format"], "openai_responses");
  EXPECT_EQ(gw::remove(*app_, "g1", "r1").error().message(), "统一网关记录不完整。");
  // The gateway is still incomplete here, yet the outdated revision is what gets reported: the
  // revision is checked before the profiles.
  EXPECT_EQ(gw::remove(*app_, "g1", "r0").error().message(), "统一网关已变化，请刷新。");
  EXPECT_EQ(gw::remove(*app_, "g2", "r1").error().message(), "统一网关已移除，请刷新。");

  ASSERT_TRUE(app_->update_settings([&](kovra_core::settings::Settings& s) {
    s.provider_gateways["g1"].profiles.erase("gemini");
    s.connection_modes["opencode"].mode = "route";
    // One member in a route is enough to block the whole gateway. The other provider is free, but
    // the unchanged files below show that it is not removed on its own.
    s.connection_modes["opencode"].members = {a.profile.id};
  }).ok());
  const auto before = files();
  EXPECT_EQ(gw::remove(*app_, "g1", "r1").error().message(), "服务商仍属于路由或聚合，请先移除成员。");
  EXPECT_EQ(files(), before);
  ASSERT_TRUE(app_->update_settings([](kovra_core::settings::Settings& s) {
    s.connection_modes.clear();
  }).ok());
  // Removes the gateway together with both providers and their keys. The empty queue and the
  // missing entry show that the keys were deleted at once, not left for a later listing.
  ASSERT_TRUE(gw::remove(*app_, "g1", "r1").ok());
  auto s = *app_->settings.read();
  EXPECT_TRUE(s.provider_gateways.empty());
  EXPECT_TRUE(s.local_providers.empty());
  EXPECT_TRUE(s.pending_local_credential_cleanup.empty());
  EXPECT_FALSE(app_->vault->get(key_a)->has_value());
}

}  // namespace
