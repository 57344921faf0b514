// The account context over real parts: a settings document in a temporary
// data folder, the secure store (the file backend, or the keychain backend
// over an item store in memory), the account API client pointed at the
// loopback platform with its keys, a manual monotonic clock and a fixed
// wall clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/fake_keys.h"
#include "app/accounts/account.h"
#include "app/accounts/personal_key_cache.h"
#include "auth/session.h"
#include "core/store/memory_store.h"
#include "core/runtime/runtime_clock.h"
#include "core/store/settings.h"
#include "core/store/vault.h"
#include "support/temp_dir.h"

namespace kovra_test {

// Assembles an AccountContext whose settings, vault, API client, clock and event sink belong to
// one KeysFixture, so a test can call account code and then look at what it left behind. The
// constructor opens the vault, points the issuer at the loopback platform, fills ctx with pointers
// and callbacks into the fixture, and signs in u-1. Tests then steer the code through the shared
// state: epoch, clock, wall, token_error and the session entry in the vault.
enum class StoreKind { File, Keychain };

class KeysFixture {
 public:
  // In UTC this is 2027-01-15T08:00:00, the fetched_at that the account view test expects.
  static constexpr std::int64_t kWallNow = 1'800'000'000;

  explicit KeysFixture(StoreKind kind = StoreKind::File,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : data_("KOVRA_DATA_DIR", dir_.path().string()),
        vault_file_("KOVRA_VAULT_FILE",
                    kind == StoreKind::File ? std::optional<std::string>((dir_ / "vault.json").string())
                                            : std::nullopt),
        keys(platform),
        api_(platform.client(timeout)) {
    if (kind == StoreKind::Keychain) {
      // The factory has to be in place before Vault::open() runs. It is cleared right after, so a
      // later fixture does not open this one's store.
      kovra_core::vault::register_keychain([s = store] { return s; });
    }
    vault = std::shared_ptr<kovra_core::vault::Vault>(
        new kovra_core::vault::Vault(kovra_core::vault::Vault::open()));
    kovra_core::vault::register_keychain({});

    auto s = kovra_core::settings::Settings::defaults();
    s.issuer = platform.origin();
    *settings_.write() = s;

    ctx.settings = &settings_;
    ctx.vault = vault;
    ctx.api = &api_;
    ctx.access_token = [this]() -> kovra_core::Result<kovra_core::SecretString> {
      // token_error is read on each call, so a test can set it after construction.
      ++token_calls;
      if (!token_error) return kovra_core::SecretString(std::string_view(kToken));
      return *token_error;
    };
    ctx.login_epoch = epoch;
    ctx.personal_key_cache = std::make_shared<kovra_app::PersonalKeyCacheCell>();
    ctx.clock = &clock;
    ctx.wall_now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(wall.load()));
    };
    ctx.emit = [this](kovra_app::AppEvent e) {
      std::lock_guard lock(events_m_);
      events.push_back(std::move(e));
    };
    sign_in("u-1");
  }

  std::string issuer() const { return platform.origin(); }

  // Replaces the session entry only. The login epoch stays as it was, so a test that needs a new
  // epoch bumps it itself.
  void sign_in(const std::string& sub) {
    kovra_auth::session::Session s;
    s.refresh_token = kovra_core::SecretString(std::string_view("rt"));
    s.sub = sub;
    ASSERT_TRUE(vault->set("oidc-session", kovra_auth::session::write_session(s).view()).ok());
  }
  void sign_out() { ASSERT_TRUE(vault->remove("oidc-session").ok()); }

  kovra_core::settings::Settings settings() const { return *settings_.read(); }
  // f runs with the write lock held and changes memory only; no settings file is saved here.
  void change_settings(const std::function<void(kovra_core::settings::Settings&)>& f) {
    f(*settings_.write());
  }

  // A vault failure and a missing name both give nullopt, but the failure also fails the test.
  std::optional<std::string> entry(std::string_view name) const {
    auto v = vault->get(name);
    EXPECT_TRUE(v.ok());
    if (!v.ok() || !*v) return std::nullopt;
    return std::string((*v)->view());
  }

  kovra_core::settings::CredentialRef user_ref(std::int64_t id) const {
    kovra_core::settings::CredentialRef r;
    r.source = "user";
    r.issuer = issuer();
    r.subject = "u-1";
    r.id = id;
    return r;
  }

  // Members are built in declaration order: dir_ must precede the guards that use its path, and
  // platform must precede keys and api_.
  TempDir dir_;
  EnvGuard data_;
  EnvGuard vault_file_;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  FakePlatform platform;
  FakeKeys keys;
  kovra_core::runtime::RwLock<kovra_core::settings::Settings> settings_;
  kovra_core::runtime::RwLock<kovra_api::client::ApiClient> api_;
  std::shared_ptr<kovra_core::vault::Vault> vault;
  // ctx shares this counter, so a bump here ends the epoch under which earlier entries were
  // cached.
  std::shared_ptr<std::atomic<std::uint64_t>> epoch =
      std::make_shared<std::atomic<std::uint64_t>>(7);
  kovra_core::runtime::ManualClock clock;
  std::atomic<std::int64_t> wall{kWallNow};
  std::optional<kovra_core::KovraError> token_error;
  std::atomic<int> token_calls{0};
  std::mutex events_m_;
  std::vector<kovra_app::AppEvent> events;
  kovra_app::AccountContext ctx;
};

}  // namespace kovra_test
