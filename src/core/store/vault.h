// The secure store: every secret of the application as a named text entry.
//
// One store is opened at start-up and shared for the life of the process. Its
// backend is chosen once: the platform's secret service (reported as
// "keychain"), where long values are chunked, or a private JSON file
// ("vault.json" in the data directory, or $KOVRA_VAULT_FILE), reported as
// "file".
//
// Core cannot call the platform itself, so the platform layer registers a
// factory for its item store (register_keychain) before the store is opened;
// the executable does so in main, tests register a store of their own. With
// nothing registered the file backend is used.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/store/secret.h"
#include "core/store/vault_chunks.h"

namespace kovra_core::vault {

inline constexpr std::string_view kServiceName = "com.kovrani.desktop";
// Looked up (never written) when the store is opened.
inline constexpr std::string_view kProbeEntry = "__probe__";
inline constexpr std::string_view kEmptyNameMessage = "Attribute user is invalid: cannot be empty";

// Builds the platform's item store, or returns nullptr when there is none.
using KeychainFactory = std::function<std::shared_ptr<chunks::Store>()>;
// Replaces the factory used by later calls of Vault::open; an empty function
// removes it.
void register_keychain(KeychainFactory factory);

class Vault {
 public:
  enum class Backend { Keychain, File };

  // KOVRA_VAULT_FILE (set and not empty) selects the file backend with that
  // file. Otherwise the registered item store is probed by reading
  // "__probe__": found or absent selects it, any failure selects the file
  // backend in the data directory. Cannot fail.
  static Vault open();

  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  Result<std::optional<SecretString>> get(std::string_view name) const;
  Result<void> set(std::string_view name, std::string_view value) const;
  // Whether an entry `name` is there that get cannot read (its stored form
  // is damaged): get sees none, and set would replace it.
  Result<bool> holds_unreadable(std::string_view name) const;
  // What get and holds_unreadable would answer for each name, from one read
  // of the store.
  struct Lookup {
    std::optional<SecretString> value;
    bool unreadable = false;
  };
  Result<std::vector<Lookup>> get_each(const std::vector<std::string_view>& names) const;
  // Removing an entry that does not exist succeeds.
  Result<void> remove(std::string_view name) const;
  // Removes every entry of the store: all items of the application's
  // service, or the whole file store's content.
  Result<void> remove_all() const;

  // The file backend's file when it exists but cannot be read as a store:
  // moved aside as it is (set_aside_if_unparsable), so that the store
  // starts empty and works again. Returns where it went; none for the
  // keychain backend and for a file that is missing or readable.
  Result<std::optional<std::filesystem::path>> set_aside_unreadable_file() const;

  Backend backend() const { return keychain_ ? Backend::Keychain : Backend::File; }
  // "keychain" or "file".
  std::string_view backend_name() const;
  // The file backend's file; computed for both backends.
  const std::filesystem::path& file_path() const { return file_path_; }

 private:
  Vault(std::filesystem::path file_path, std::shared_ptr<chunks::Store> keychain)
      : file_path_(std::move(file_path)), keychain_(std::move(keychain)) {}

  std::filesystem::path file_path_;
  // Serialises every operation, across the whole read-modify-write of the
  // file or all item operations of a chunked value.
  mutable std::mutex lock_;
  // Null for the file backend.
  std::shared_ptr<chunks::Store> keychain_;
};

}  // namespace kovra_core::vault
