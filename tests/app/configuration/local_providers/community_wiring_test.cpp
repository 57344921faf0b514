// The saved-provider operations reach the community bindings: the view shows
// the binding's status and fingerprint, the switch writes through the
// binding, the restore entry gives the file back, and a bound provider counts
// as in use.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/community_clients.h"
#include "app/configuration/local_providers/community.h"
#include "app/configuration/local_providers/community_support.h"
#include "app/configuration/local_providers/local_providers.h"
#include "app/state.h"

namespace {

namespace lp = kovra_app::configuration::local_providers;
namespace fs = std::filesystem;
using kovra_app::state::App;
using kovra_test::content;
using kovra_test::refused;

// home_ is a member, so it is built before SetUp runs and is in place when App::create is called.
// Declared ahead of app_, it also outlives the fixture's own pointer to the application.
class CommunityWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kovra_core::settings::Settings::defaults().save().ok());
    auto created = App::create();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app_ = *created;
  }

  // Holds config_lock for the length of the save and releases it on return, before the tests call
  // switch, restore or delete, which they do without the lock. The key is derived from the model:
  // "model-a" gives "sk-wired-model-a", the text later searched for in the client's file.
  lp::ProviderView save(const std::string& agent, const std::string& model) {
    lp::SaveProvider r;
    r.agent = agent;
    r.name = "Relay " + model;
    r.base_url = "https://relay.example.com/v1";
    r.model = model;
    r.api_key = "sk-wired-" + model;
    auto held = app_->config_lock.lock();
    auto v = lp::save_bound_locked(*app_, r, std::nullopt);
    EXPECT_TRUE(v.ok()) << v.error().to_string();
    return v.ok() ? *v : lp::ProviderView{};
  }
  lp::ProviderView view_of(const std::string& id) {
    auto list = lp::list_for_client(*app_, std::nullopt);
    EXPECT_TRUE(list.ok()) << list.error().to_string();
    for (const auto& v : list.ok() ? *list : std::vector<lp::ProviderView>{}) {
      if (v.profile.id == id) return v;
    }
    ADD_FAILURE() << "no view of " << id;
    return {};
  }
  // Carries the revision and fingerprint of the moment the view was taken. After a switch has
  // rewritten the file, take a new view first, or the request counts as stale.
  static lp::SwitchProvider req(const lp::ProviderView& v) {
    return {v.profile.id, v.profile.revision, v.config_fingerprint};
  }

  kovra_test::BindingHome home_;
  std::shared_ptr<App> app_;
};

TEST_F(CommunityWiring, SwitchViewRestoreAndInUseGoThroughTheBinding) {
  ASSERT_EQ(app_->vault->backend(), kovra_core::vault::Vault::Backend::Keychain);
  const fs::path file(*kovra_app::community_clients::path("openclaw"));
  const auto saved = save("openclaw", "model-a");
  EXPECT_EQ(saved.status, "saved");
  EXPECT_EQ(saved.config_paths, std::vector<std::string>{file.string()});
  EXPECT_EQ(saved.config_fingerprint, *lp::community::fingerprint(*app_->vault, "openclaw"));

  auto switched = lp::switch_provider(*app_, req(saved));
  ASSERT_TRUE(switched.ok()) << switched.error().to_string();
  EXPECT_EQ(switched->agent, "openclaw");
  EXPECT_NE(content(file)->find("sk-wired-model-a"), std::string::npos);
  auto bound = view_of(saved.profile.id);
  EXPECT_EQ(bound.status, "registered");

  // Bound: it cannot be deleted.
  EXPECT_TRUE(refused(lp::delete_provider(*app_, bound.profile.id, bound.profile.revision),
                      "此服务商仍被客户端使用，请先切换到其他服务商或断开连接。"));

  // One field is spoiled at a time to tell the two refusals apart: a wrong revision gives the
  // provider message, a wrong fingerprint the binding's own stale message. Neither attempt may
  // touch the file, since the unspoiled request below must still match it.
  auto stale = req(bound);
  stale.expected_revision = "old";
  EXPECT_TRUE(refused(lp::restore_local_client(*app_, stale), "服务商已变化或客户端不支持此恢复入口。"));
  stale = req(bound);
  stale.expected_config = "old";
  EXPECT_TRUE(refused(lp::restore_local_client(*app_, stale), lp::community::kRestoreStaleMessage));
  ASSERT_TRUE(lp::restore_local_client(*app_, req(bound)).ok());
  // Having no earlier content to give back, the restore removes the file instead of leaving an
  // empty one.
  EXPECT_FALSE(content(file).has_value()) << "the file did not exist before";
  EXPECT_EQ(view_of(saved.profile.id).status, "saved");
  // The revision taken before the restore still fits: restoring changes the client's file, not the
  // provider record.
  EXPECT_TRUE(lp::delete_provider(*app_, bound.profile.id, bound.profile.revision).ok());
}

TEST_F(CommunityWiring, ViewOfABlockedClientShowsTheReasonInsteadOfFailingTheList) {
  const auto saved = save("copilot", "model-a");
  ASSERT_TRUE(lp::switch_provider(*app_, req(saved)).ok());
  // Set after the switch, so the binding is made without the override and the variable alone turns
  // the status to "changed".
  kovra_test::EnvGuard routed("COPILOT_PROVIDER_BASE_URL", "https://elsewhere.example.com");
  const auto v = view_of(saved.profile.id);
  EXPECT_EQ(v.status, "changed");
  ASSERT_FALSE(v.warnings.empty());
  EXPECT_NE(v.warnings.back().find("COPILOT_PROVIDER_BASE_URL"), std::string::npos);
}

TEST_F(CommunityWiring, RestoreEntryRefusesClientsWithoutOne) {
  lp::SaveProvider r;
  r.agent = "codex";
  r.name = "Codex relay";
  r.base_url = "https://relay.example.com/v1";
  r.model = "gpt-5";
  r.api_key = "sk-codex";
  // The lambda limits the lock to the save; it is released before restore_local_client runs.
  kovra_core::Result<lp::ProviderView> v = [&] {
    auto held = app_->config_lock.lock();
    return lp::save_bound_locked(*app_, r, std::nullopt);
  }();
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_TRUE(refused(lp::restore_local_client(*app_, req(*v)), "服务商已变化或客户端不支持此恢复入口。"));
  // The revision and fingerprint are bogus too, yet the answer is that the provider is gone: the
  // id is looked up first.
  EXPECT_TRUE(refused(lp::restore_local_client(*app_, {"provider-none", "x", "y"}), "服务商已删除，请刷新。"));
}

}  // namespace
