// What the sign-in tests share: a wall clock and a monotonic clock that the
// test moves, and secure stores (a private file, or an in-memory item store
// that stands in for the keychain).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "auth/session.h"
#include "core/store/memory_store.h"
#include "core/runtime/runtime_clock.h"
#include "core/store/vault.h"
#include "support/temp_dir.h"

namespace kovra_test {

struct FakeTime {
  std::atomic<std::int64_t> unix{1'800'000'000};
  kovra_core::runtime::ManualClock mono;

  void advance(std::int64_t seconds) {
    unix += seconds;
    mono.advance(std::chrono::seconds(seconds));
  }
  kovra_auth::session::TimeSource source() {
    return {[this] { return unix.load(); }, &mono};
  }
};

inline std::shared_ptr<const kovra_core::vault::Vault> file_vault(const TempDir& dir) {
  EnvGuard file("KOVRA_VAULT_FILE", (dir / "vault.json").string());
  return std::shared_ptr<const kovra_core::vault::Vault>(
      new kovra_core::vault::Vault(kovra_core::vault::Vault::open()));
}

// A store that reports itself as the keychain, its items in `store`.
inline std::shared_ptr<const kovra_core::vault::Vault> keychain_vault(
    std::shared_ptr<MemoryStore> store) {
  EnvGuard file("KOVRA_VAULT_FILE", std::nullopt);
  kovra_core::vault::register_keychain([store] { return store; });
  auto vault = std::shared_ptr<const kovra_core::vault::Vault>(
      new kovra_core::vault::Vault(kovra_core::vault::Vault::open()));
  kovra_core::vault::register_keychain({});
  return vault;
}

}  // namespace kovra_test
