/*
 * Chooses the secret store's backend and routes each operation either to the chunk functions over
 * a platform item store or to the JSON file. The choice is made once in open and lives on as
 * whether keychain_ is null, which the operations test after taking the lock. A factory has to be
 * registered before open runs to have an effect on it.
 */
#include "core/store/vault.h"

#include <cstdlib>

#include "core/encoding.h"
#include "core/paths.h"
#include "core/store/vault_file.h"

namespace kovra_core::vault {
namespace {

// A function-local static is constructed on first use, so registration works even during static
// initialisation of another source file.
std::mutex& factory_lock() {
  static std::mutex m;
  return m;
}

KeychainFactory& factory() {
  static KeychainFactory f;
  return f;
}

std::shared_ptr<chunks::Store> make_keychain() {
  KeychainFactory f;
  {
    // The factory is copied under the lock and called after its release. Called inside, a factory
    // that itself registers one would deadlock on this non-recursive mutex.
    const std::lock_guard guard(factory_lock());
    f = factory();
  }
  return f ? f() : nullptr;
}

KovraError empty_name() {
  return KovraError(ErrorCode::VaultUnavailable, std::string(kEmptyNameMessage));
}

}  // namespace

void register_keychain(KeychainFactory f) {
  const std::lock_guard guard(factory_lock());
  factory() = std::move(f);
}

Vault Vault::open() {
  const char* file = std::getenv("KOVRA_VAULT_FILE");
  // An explicit file skips the probe altogether, so the platform store is not even created.
  if (file != nullptr && *file != '\0') return Vault(std::filesystem::path(file), nullptr);

  std::shared_ptr<chunks::Store> keychain = make_keychain();
  if (keychain) {
    // Found or absent both select the keychain; a failure, or data that is
    // not text, selects the file.
    const Result<std::optional<SecretString>> probe = keychain->get(kProbeEntry);
    // The order of the tests matters: the probe's value may be looked at only once it is known to
    // be ok.
    const bool usable =
        probe.ok() && (!probe.value() || encoding::is_valid_utf8(probe.value()->view()));
    if (!usable) keychain.reset();
  }
  // The path is filled in for either backend. The object holds a mutex and cannot be moved, so it
  // must be returned as a temporary, built directly in the caller's storage.
  return Vault(paths::app_data_dir() / "vault.json", std::move(keychain));
}

std::string_view Vault::backend_name() const {
  return keychain_ ? "keychain" : "file";
}

Result<std::optional<SecretString>> Vault::get(std::string_view name) const {
  const std::lock_guard guard(lock_);
  if (keychain_) {
    // Empty names are refused for the item store only; the file backend takes them as ordinary
    // keys.
    if (name.empty()) return empty_name();
    return chunks::get(*keychain_, name);
  }
  FileMap map = KOVRA_TRY(read_map(file_path_));
  const auto it = map.entries.find(std::string(name));
  if (it == map.entries.end()) return std::optional<SecretString>{};
  // The map is a local copy of the file's content, so the secret can be moved out of it.
  return std::optional<SecretString>(std::move(it->second));
}

Result<void> Vault::set(std::string_view name, std::string_view value) const {
  const std::lock_guard guard(lock_);
  if (keychain_) {
    if (name.empty()) return empty_name();
    return chunks::set(*keychain_, name, value);
  }
  // The file stores text; bytes that are not UTF-8 could never be read back.
  if (!encoding::is_valid_utf8(value)) {
    return chunks::not_utf8_error();
  }
  return update_map(file_path_, [&](FileMap& map) {
    const std::string key(name);
    // Dropping the damaged form along with the insert keeps the name from being reported as
    // unreadable after a good value has replaced it.
    map.undecodable.erase(key);
    map.entries.insert_or_assign(key, SecretString(value));
  });
}

Result<bool> Vault::holds_unreadable(std::string_view name) const {
  const std::lock_guard guard(lock_);
  // The item store counts an item it cannot read as none.
  if (keychain_) return false;
  const FileMap map = KOVRA_TRY(read_map(file_path_));
  return map.undecodable.contains(std::string(name));
}

Result<std::vector<Vault::Lookup>> Vault::get_each(const std::vector<std::string_view>& names) const {
  const std::lock_guard guard(lock_);
  // Results keep the order and number of the requested names, duplicates included.
  std::vector<Lookup> out(names.size());
  if (keychain_) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].empty()) return empty_name();
      // One failing lookup fails the whole call; partial results are not returned.
      out[i].value = KOVRA_TRY(chunks::get(*keychain_, names[i]));
    }
    return out;
  }
  FileMap map = KOVRA_TRY(read_map(file_path_));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string key(names[i]);
    if (const auto it = map.entries.find(key); it != map.entries.end()) {
      // Copied, not moved, because a name may be requested twice: with "a", "a" a move would leave
      // nothing dependable for the second.
      out[i].value = SecretString(it->second.view());
    } else {
      out[i].unreadable = map.undecodable.contains(key);
    }
  }
  return out;
}

Result<void> Vault::remove(std::string_view name) const {
  const std::lock_guard guard(lock_);
  if (keychain_) {
    if (name.empty()) return empty_name();
    return chunks::remove(*keychain_, name);
  }
  return update_map(file_path_, [&](FileMap& map) {
    const std::string key(name);
    map.entries.erase(key);
    // A name may be present only in its damaged form, so both collections are cleared of it.
    map.undecodable.erase(key);
  });
}

Result<void> Vault::remove_all() const {
  const std::lock_guard guard(lock_);
  // Clearing the whole item store takes chunk items along with their manifests, so no series has
  // to be looked up first.
  if (keychain_) return keychain_->clear();
  return update_map(file_path_, [](FileMap& map) {
    map.entries.clear();
    map.undecodable.clear();
  });
}

Result<std::optional<std::filesystem::path>> Vault::set_aside_unreadable_file() const {
  const std::lock_guard guard(lock_);
  if (keychain_) return std::optional<std::filesystem::path>();
  return set_aside_if_unparsable(file_path_);
}

}  // namespace kovra_core::vault
