// The account context of the application object shares the application's
// own parts: what an operation caches or publishes through it is the
// application's.
#include <gtest/gtest.h>

#include "app/accounts/account_app.h"
#include "app/accounts/personal_key_cache.h"
#include "support/temp_dir.h"

namespace {

// Creates an App in a temporary directory, derives an account context from it and checks that the
// two point at the same objects. It then changes state on one side and looks at it from the other:
// a key cached through the context, an invalidation by the application, an event emitted through
// the context. The environment guards must stand before App::create so that it runs with them in
// place.
TEST(AccountAppContext, SharesTheApplicationsParts) {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard data("KOVRA_DATA_DIR", dir.path().string());
  kovra_test::EnvGuard vault_file("KOVRA_VAULT_FILE", (dir / "vault.json").string());
  auto created = kovra_app::state::App::create();
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  auto app = *created;
  auto ctx = kovra_app::account_context(
      *app,
      [] {
        return kovra_core::Result<kovra_core::SecretString>(
            kovra_core::KovraError(kovra_core::ErrorCode::AuthFailed, "signed out"));
      },
      nullptr);
  // Compares addresses, so an equal copy would not pass.
  EXPECT_EQ(ctx.settings, &app->settings);
  EXPECT_EQ(ctx.vault, app->vault);
  EXPECT_EQ(ctx.api, &app->api);
  EXPECT_EQ(ctx.login_epoch, app->login_epoch);
  EXPECT_EQ(ctx.personal_key_cache, app->personal_key_cache);

  ASSERT_TRUE(kovra_app::cache_personal_key_in_memory(ctx, "n", "sk-x", 1800, ctx.epoch()).ok());
  {
    // The lock is held in this inner block only, because the cache is cleared and locked again
    // below.
    auto g = app->personal_key_cache->lock();
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE((*g)->entries.contains("n"));
  }
  // A sign-in invalidation forgets it.
  app->login.invalidate([&] { app->personal_key_cache->clear(); });
  EXPECT_NE(ctx.epoch(), 0u);
  EXPECT_TRUE((*app->personal_key_cache->lock())->entries.empty());

  // Subscribes before the emit, since try_recv is called once and does not wait.
  auto events = app->subscribe();
  ctx.emit(kovra_app::QuotaUpdated{5, false, "zero", 0.0});
  auto got = events.try_recv();
  ASSERT_EQ(got.status, kovra_core::runtime::RecvStatus::Value);
  EXPECT_EQ(kovra_app::event_kind(*got.value), "quota_updated");
}

}  // namespace
