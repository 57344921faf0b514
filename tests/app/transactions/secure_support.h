// Shared by the secure transaction tests: a private home with the file vault,
// or a vault over an item store in memory whose writes can be made to fail.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/transactions/client_lock.h"
#include "core/store/memory_store.h"
#include "core/store/vault.h"
#include "app/transactions/transaction_support.h"

namespace kovra_test {

inline constexpr std::string_view kOwner = "com.kovrani.desktop:gemini";

// The entry of `name` in `vault`, nullopt when absent.
inline std::optional<std::string> entry(const kovra_core::vault::Vault& vault,
                                        std::string_view name) {
  auto r = vault.get(name);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  if (!r.ok() || !r.value()) return std::nullopt;
  return std::string(r.value()->view());
}

// A vault over memory in which every write of the entries named in
// `failing_sets` fails.
class FaultyVault {
 public:
  FaultyVault() : no_file_("KOVRA_VAULT_FILE", std::nullopt) {
    store_->fault = [this](MemoryStore::Op op,
                           std::string_view name) -> std::optional<MemoryStore::Fault> {
      if (op != MemoryStore::Op::Set || failing_set != name) return std::nullopt;
      return MemoryStore::Fault{kovra_core::KovraError(kovra_core::ErrorCode::VaultUnavailable,
                                                       "item store refused the write")};
    };
    auto store = store_;
    kovra_core::vault::register_keychain([store] { return store; });
  }
  ~FaultyVault() { kovra_core::vault::register_keychain(nullptr); }

  std::string failing_set;

 private:
  EnvGuard no_file_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
};

}  // namespace kovra_test
