// Shared by the community and DSH binding tests: a private home whose secure
// store stands in for the system keychain and outlives a process (so that a
// child can crash in the middle of a change and the parent look afterwards),
// and the saved providers the tests bind.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/transactions/transaction_support.h"
#include "core/atomic.h"
#include "core/digest.h"
#include "core/store/provider_records.h"
#include "core/store/vault.h"
#include "core/store/vault_chunks.h"
#include "support/temp_dir.h"

namespace kovra_test {

// An item store kept in a folder, one file per item, so that every process
// forked from the test sees the same items. Registered as the keychain. Each
// item stored or removed goes through the atomic write's seam, so that a
// crash at a commit point can fall between two of them.
class FolderStore : public kovra_core::vault::chunks::Store {
 public:
  explicit FolderStore(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  kovra_core::Result<std::optional<kovra_core::SecretString>> get(std::string_view name) override {
    const auto p = at(name);
    if (!std::filesystem::exists(p)) return std::optional<kovra_core::SecretString>{};
    const std::string text = read_file(p);
    return std::optional<kovra_core::SecretString>(kovra_core::SecretString(std::string_view(text)));
  }
  kovra_core::Result<void> set(std::string_view name, std::string_view value) override {
    const auto p = at(name);
    const auto temp = p.string() + ".tmp";
    write_file(temp, std::string(value));
    if (kovra_core::atomic::fs_ops().rename(temp.c_str(), p.c_str()) != 0) return kovra_core::KovraError::last_os_error();
    return {};
  }
  kovra_core::Result<void> remove(std::string_view name) override {
    const auto p = at(name);
    if (std::filesystem::exists(p)) (void)kovra_core::atomic::fs_ops().unlink(p.c_str());
    return {};
  }
  kovra_core::Result<void> clear() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_);
    return {};
  }

 private:
  std::filesystem::path at(std::string_view name) const {
    return dir_ / kovra_core::digest::sha256_hex(name);
  }
  std::filesystem::path dir_;
};

// HOME, the data directory and a keychain-backed secure store of the test's
// own; the variables that move the clients' files or block Copilot are unset.
class BindingHome {
 public:
  BindingHome() {
    auto store = std::make_shared<FolderStore>(home_.root() / "keychain");
    kovra_core::vault::register_keychain([store] { return store; });
  }
  ~BindingHome() { kovra_core::vault::register_keychain(nullptr); }

  const std::filesystem::path& home() const { return home_.home(); }
  // The folder holding the home, the data folder and the store's items.
  const std::filesystem::path& root() const { return home_.root(); }
  std::filesystem::path locks() const { return home() / ".kovra-shared-provider-locks"; }

 private:
  TempHome home_;
  EnvGuard no_file_{"KOVRA_VAULT_FILE", std::nullopt};
  std::vector<std::unique_ptr<EnvGuard>> unset_ = [] {
    std::vector<std::unique_ptr<EnvGuard>> v;
    for (const char* name :
         {"COPILOT_PROVIDER_BASE_URL", "COPILOT_HOME", "CODEBUDDY_CONFIG_DIR", "XDG_CONFIG_HOME",
          "DSH_HOME", "KIMI_CODE_HOME", "QODER_CONFIG_DIR", "QODERCN_CONFIG_DIR", "HERMES_HOME",
          "PI_CODING_AGENT_DIR", "PI_CONFIG_DIR", "MINIMAX_DATA_DIR", "MAVIS_DATA_DIR"}) {
      v.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
    }
    return v;
  }();
};

// A saved provider of `client`; kimi and grokbuild get a context window.
inline kovra_core::settings::LocalProvider provider(std::string_view client, std::string id,
                                                    std::string model,
                                                    std::string format = "openai_chat") {
  kovra_core::settings::LocalProvider p;
  p.id = std::move(id);
  p.revision = "rev-1";
  p.agent = std::string(client);
  p.name = "Relay " + p.id;
  p.base_url = "https://relay.example.com/v1";
  p.model = std::move(model);
  p.api_format = std::move(format);
  if (client == "grokbuild") p.api_format = "openai_responses";
  if (client == "kimi" || client == "grokbuild") {
    kovra_core::settings::PlatformBinding b;
    b.advanced.model_context_window = 128000;
    p.platform = b;
  }
  return p;
}

}  // namespace kovra_test
