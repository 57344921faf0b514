// The desktop Secret Service (GNOME Keyring, KWallet, KeePassXC) as the item
// store of the secure store's "keychain" backend, through libsecret.
//
// One entry is one item of the default collection with the attributes
// service = "com.kovrani.desktop" and account = the entry name; the secret is
// the value's UTF-8 bytes (get hands back whatever bytes an item holds; the
// chunk operations above it check for text). `secret-tool lookup service com.kovrani.desktop
// account NAME` reads it.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/store/secret.h"
#include "core/store/vault_chunks.h"

namespace kovra_platform {

class SecretServiceStore final : public kovra_core::vault::chunks::Store {
 public:
  kovra_core::Result<std::optional<kovra_core::SecretString>> get(std::string_view name) override;
  kovra_core::Result<void> set(std::string_view name, std::string_view value) override;
  kovra_core::Result<void> remove(std::string_view name) override;
  kovra_core::Result<void> clear() override;
};

// Makes Vault::open probe the Secret Service. Called once by the executable
// before the store is opened.
void register_secret_service();

}  // namespace kovra_platform
