// The DSH binding across its six files: a fresh machine, bind and restore byte
// for byte, the optional profiles, the home patch, the DSH home's rules, DSH's
// own lock files and a crash at every step of a change.
#include "app/configuration/local_providers/community_dsh.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agents/additional_clients/dsh_lock.h"
#include "app/configuration/local_providers/community.h"
#include "app/configuration/local_providers/community_support.h"

namespace {

namespace fs = std::filesystem;
namespace community = kovra_app::configuration::local_providers::community;
namespace dsh = community::dsh;
using kovra_core::vault::Vault;
using kovra_test::content;
using kovra_test::put;
using kovra_test::refused;
using Text = std::optional<std::string>;

class DshBinding : public ::testing::Test {
 public:
  kovra_test::BindingHome home;
  fs::path dir = home.home() / "dsh-home";
  kovra_test::EnvGuard dsh_home{"DSH_HOME", dir.string()};
  Vault vault = Vault::open();
  kovra_core::settings::LocalProvider a = kovra_test::provider("dsh", "provider-a", "deepseek-chat");
  kovra_core::settings::LocalProvider b = kovra_test::provider("dsh", "provider-b", "deepseek-reasoner");

  fs::path file(std::string_view target) const { return *community::dsh::path(dir, target); }
  std::map<std::string, Text> files() const {
    std::map<std::string, Text> out;
    for (std::string_view t : dsh::kTargets) out[std::string(t)] = content(file(t));
    return out;
  }
  std::string fp() const {
    auto r = community::fingerprint(vault, "dsh");
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : std::string();
  }
  std::string status(const kovra_core::settings::LocalProvider& p) const {
    auto r = community::status(vault, p);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : "error: " + r.error().message();
  }
  // A process that dies holding DSH's lock files leaves them; the next
  // operation names them, and the user removes them as it asks.
  void clear_stale_locks() const {
    std::vector<fs::path> stale;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.path().extension() == ".lock") stale.push_back(e.path());
    }
    if (stale.empty()) return;
    const auto r = community::status(vault, a);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("已退出"), std::string::npos) << r.error().message();
    for (const auto& p : stale) fs::remove(p);
  }
  // Every file under the DSH home.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
    }
    return out;
  }
};

TEST_F(DshBinding, FreshMachineMakesTheFoldersAndLeavesNoFile) {
  const std::string digest = fp();
  for (const char* sub : {"profiles/web", "profiles/desktop", "profiles/headless", "profiles/acp"}) {
    EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
  }
  EXPECT_TRUE(entries().empty()) << "lock files removed with the guard";
  dsh::FileSnapshot nothing;
  for (std::string_view t : dsh::kTargets) nothing[std::string(t)] = std::nullopt;
  EXPECT_EQ(digest, *dsh::Guard::digest(dir, nothing));
  const std::string json = R"([")" + dir.string() +
                           R"(",{"acp":null,"credentials":null,"desktop":null,"headless":null,"home":null,"web":null}])";
  EXPECT_EQ(digest, kovra_core::digest::sha256_hex(json));
}

TEST_F(DshBinding, BindRebindRestoreAcrossTheFilesByteForByte) {
  const std::string web = "# mine\n- id: llm-pi-ai\n  config:\n    providers:\n      ds: {api: x}\n";
  const std::string headless = "- id: other\n";
  const std::string home_patch = "- id: something-else\n";
  put(file("web"), web);
  put(file("headless"), headless);
  put(file("home"), home_patch);
  // The user's own files, readable by others: private only while bound.
  fs::permissions(file("web"), static_cast<fs::perms>(0644));
  fs::permissions(file("headless"), static_cast<fs::perms>(0640));
  const auto before = files();

  auto applied = community::apply(vault, a, "sk-dsh-aaaa", fp());
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_EQ(applied->agent, "dsh");
  EXPECT_EQ(applied->warnings, std::vector<std::string>{std::string(community::kAddedWarning)});
  auto now = files();
  EXPECT_TRUE(now["credentials"].has_value());
  EXPECT_NE(now["web"], web);
  EXPECT_TRUE(now["desktop"].has_value()) << "web and desktop are always written";
  EXPECT_NE(now["headless"], headless) << "an existing headless profile is written too";
  EXPECT_FALSE(now["acp"].has_value()) << "acp did not exist";
  EXPECT_EQ(now["home"], home_patch) << "the home patch is only read";
  for (std::string_view t : {"credentials", "web", "desktop", "headless"}) {
    EXPECT_EQ(kovra_test::mode_of(file(t)), 0600u) << t;
  }
  EXPECT_NE(now["credentials"]->find("sk-dsh-aaaa"), std::string::npos);
  EXPECT_EQ(status(a), "registered");
  EXPECT_TRUE(*community::uses(vault, "dsh", "provider-a"));
  EXPECT_TRUE(refused(community::apply(vault, b, "sk", "stale"), dsh::kStaleMessage));

  applied = community::apply(vault, b, "sk-dsh-bbbb", fp());
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_EQ(files()["credentials"]->find("sk-dsh-aaaa"), std::string::npos);
  EXPECT_EQ(status(a), "saved");
  EXPECT_EQ(status(b), "registered");
  auto edited = b;
  edited.revision = "rev-2";
  EXPECT_EQ(status(edited), "pending");
  const auto record = dsh::binding(vault);
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ((*record)->files.at("web").before, web) << "B's before is the file before A";

  EXPECT_TRUE(refused(community::restore(vault, a, fp()), dsh::kNoRecordMessage));
  const auto restored = community::restore(vault, b, fp());
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(files(), before);
  EXPECT_EQ(kovra_test::mode_of(file("web")), 0644u) << "the mode from before A, kept across B";
  EXPECT_EQ(kovra_test::mode_of(file("headless")), 0640u);
  EXPECT_EQ(status(b), "saved");
  EXPECT_FALSE(*community::uses(vault, "dsh", "provider-b"));
  EXPECT_TRUE(refused(community::restore(vault, b, fp()), dsh::kNoRecordMessage));
  EXPECT_FALSE(vault.get(dsh::kJournalEntry)->has_value());
}

TEST_F(DshBinding, ARecordWithoutModesRestoresTheBytesAsPrivateFiles) {
  const std::string web = "- id: user-plugin\n";
  put(file("web"), web);
  fs::permissions(file("web"), static_cast<fs::perms>(0644));
  const auto before = files();
  ASSERT_TRUE(community::apply(vault, a, "sk-dsh-aaaa", fp()).ok());
  // The record as it was stored before the modes were kept in it.
  auto record = dsh::binding(vault);
  ASSERT_TRUE(record.ok() && record->has_value());
  ASSERT_EQ((*record)->files.at("web").mode, 0644u);
  kovra_core::json::Json old = kovra_core::json::write(**record);
  for (auto& entry : old["files"]) entry.erase("mode");
  ASSERT_TRUE(vault.set(dsh::kIndexEntry, *kovra_core::json::to_compact(old)).ok());
  record = dsh::binding(vault);
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_FALSE((*record)->files.at("web").mode.has_value());

  ASSERT_TRUE(community::restore(vault, a, fp()).ok());
  EXPECT_EQ(files(), before);
  EXPECT_EQ(kovra_test::mode_of(file("web")), 0600u);
}

TEST_F(DshBinding, ProfileEditsThatDisableTheProviderAreChanged) {
  ASSERT_TRUE(community::apply(vault, a, "sk-dsh-aaaa", fp()).ok());
  const std::string web = *content(file("web"));
  put(file("web"), web + "\n- id: user-plugin\n");
  EXPECT_EQ(status(a), "registered") << "an unrelated edit keeps the provider usable";
  put(file("web"), web + "\n- id: llm-pi-ai\n  disabled: true\n");
  EXPECT_EQ(status(a), "changed");
  put(file("web"), web);
  EXPECT_EQ(status(a), "registered");
}

TEST_F(DshBinding, RefusedHomePatchFailsApplyAndMakesStatusChanged) {
  ASSERT_TRUE(community::apply(vault, a, "sk-dsh-aaaa", fp()).ok());
  const auto bound = files();
  put(file("home"), "a: 1\n");
  EXPECT_EQ(status(a), "changed");
  EXPECT_TRUE(refused(community::apply(vault, b, "sk-dsh-bbbb", fp()), "DSH 根目录补丁必须是列表。"));
  auto now = files();
  now["home"] = bound.at("home");
  EXPECT_EQ(now, bound) << "nothing written";
}

TEST_F(DshBinding, HomeMustBeAbsoluteAndMayNotMove) {
  {
    kovra_test::EnvGuard relative("DSH_HOME", "relative/dsh");
    const char* m = "DSH 配置目录必须为绝对路径。";
    EXPECT_TRUE(refused(community::fingerprint(vault, "dsh"), m));
    EXPECT_TRUE(refused(community::status(vault, a), m));
    EXPECT_TRUE(refused(community::apply(vault, a, "sk", "x"), m));
    EXPECT_TRUE(refused(community::restore(vault, a, "x"), m));
    EXPECT_TRUE(refused(community::target("dsh"), m));
    EXPECT_FALSE(fs::exists("relative"));
  }
  {
    kovra_test::EnvGuard empty("DSH_HOME", "");
    EXPECT_EQ(community::target("dsh")->front(), (home.home() / ".dsh" / ".credentials.yaml").string());
  }
  ASSERT_TRUE(community::apply(vault, a, "sk-dsh-aaaa", fp()).ok());
  kovra_test::EnvGuard moved("DSH_HOME", (home.home() / "moved").string());
  EXPECT_EQ(status(a), "changed");
  EXPECT_TRUE(refused(community::restore(vault, a, fp()), dsh::kMovedMessage));
  EXPECT_TRUE(refused(community::apply(vault, b, "sk", fp()), dsh::kMovedMessage));
}

TEST_F(DshBinding, TargetListsTheSixFilesWithoutTouchingThem) {
  const auto files = community::target("dsh");
  ASSERT_TRUE(files.ok());
  const std::vector<std::string> want = {
      (dir / ".credentials.yaml").string(), (dir / "profiles/web/cordis.patch.yml").string(),
      (dir / "profiles/desktop/cordis.patch.yml").string(),
      (dir / "profiles/headless/cordis.patch.yml").string(),
      (dir / "profiles/acp/cordis.patch.yml").string(), (dir / "cordis.patch.yml").string()};
  EXPECT_EQ(*files, want);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(DshBinding, AHeldDshLockRefusesAndIsLeftAlone) {
  const std::string before = fp();
  const fs::path lock = kovra_agents::additional_clients::dsh_lock::lock_path(file("desktop"));
  put(lock, std::to_string(::getpid()) + "\n");
  const auto r = community::apply(vault, a, "sk", before);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("DSH 配置正在使用"), std::string::npos) << r.error().message();
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_FALSE(content(file("credentials")).has_value());
  // The locks taken before the busy one were released again.
  fs::remove(lock);
  EXPECT_TRUE(entries().empty());
}

TEST_F(DshBinding, CrashAtEveryStepIsSettledByTheNextStatus) {
  put(file("web"), "- id: user-plugin\n");
  fs::permissions(file("web"), static_cast<fs::perms>(0644));
  const auto original = files();
  const std::string unbound_fp = fp();
  const std::size_t apply_steps = kovra_test::steps_of([&] {
    ASSERT_TRUE(community::apply(vault, a, "sk-dsh-aaaa", unbound_fp).ok());
  }).size();
  const auto bound = files();
  const std::string bound_fp = fp();
  const std::size_t restore_steps = kovra_test::steps_of([&] {
    ASSERT_TRUE(community::restore(vault, a, bound_fp).ok());
  }).size();
  ASSERT_EQ(files(), original);
  ASSERT_GT(apply_steps, 3u);

  for (std::size_t n = 1; n <= apply_steps; ++n) {
    SCOPED_TRACE("apply, crash after step " + std::to_string(n));
    EXPECT_TRUE(kovra_test::run_crashing(static_cast<int>(n), [&] {
      (void)community::apply(vault, a, "sk-dsh-aaaa", unbound_fp);
    }));
    clear_stale_locks();
    const std::string s = status(a);
    const auto now = files();
    EXPECT_TRUE(now == original || now == bound);
    EXPECT_EQ(s, now == bound ? "registered" : "saved");
    EXPECT_FALSE(vault.get(dsh::kJournalEntry)->has_value());
    if (now == bound) {
      ASSERT_TRUE(community::restore(vault, a, bound_fp).ok());
    }
    ASSERT_EQ(files(), original);
    // Put back by the recovery or by the restore: with the user's mode.
    EXPECT_EQ(kovra_test::mode_of(file("web")), 0644u);
  }
  ASSERT_TRUE(community::apply(vault, a, "sk-dsh-aaaa", unbound_fp).ok());
  for (std::size_t n = 1; n <= restore_steps; ++n) {
    SCOPED_TRACE("restore, crash after step " + std::to_string(n));
    EXPECT_TRUE(kovra_test::run_crashing(static_cast<int>(n), [&] {
      (void)community::restore(vault, a, bound_fp);
    }));
    clear_stale_locks();
    const std::string s = status(a);
    const auto now = files();
    EXPECT_TRUE(now == original || now == bound);
    EXPECT_EQ(s, now == bound ? "registered" : "saved");
    EXPECT_FALSE(vault.get(dsh::kJournalEntry)->has_value());
    if (now == original) {
      EXPECT_EQ(kovra_test::mode_of(file("web")), 0644u);
      ASSERT_TRUE(community::apply(vault, a, "sk-dsh-aaaa", unbound_fp).ok());
    }
    ASSERT_EQ(files(), bound);
    EXPECT_EQ(kovra_test::mode_of(file("web")), 0600u) << "private while bound";
  }
}

}  // namespace
