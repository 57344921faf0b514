// A saved provider bound into DeepSeek Harness (DSH), whose configuration is
// spread over six files under its home: the credentials file, the profile
// patches of "web", "desktop", "headless" and "acp", and the home patch,
// which is only read and checked. Up to five files change together in one
// secure multi-file transaction, guarded by one fingerprint over all six.
//
// Every operation but target() first takes the cross-process lock of the
// credentials file and DSH's own lock file of each of the six files, creates
// the DSH home and its profile folders, settles an interrupted transaction
// and reads the six files (the snapshot); the guard holds every lock until
// the operation returns.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/additional_clients/dsh_lock.h"
#include "app/configuration/local_providers/binding_store.h"
#include "app/configuration/local_providers/local_providers.h"
#include "app/transactions/client_lock.h"
#include "core/error.h"
#include "core/store/provider_records.h"
#include "core/store/vault.h"

namespace kovra_app::configuration::local_providers::community::dsh {

using kovra_core::Result;
using kovra_core::settings::LocalProvider;
using kovra_core::vault::Vault;
using Text = std::optional<std::string>;

inline constexpr std::string_view kClient = "dsh";
inline constexpr std::string_view kIndexEntry = "community-provider-dsh-index";
inline constexpr std::string_view kJournalEntry = "community-provider-dsh-journal";
inline constexpr std::string_view kStaleMessage = "DSH 配置已变化，请重新加载。";
inline constexpr std::string_view kMovedMessage = "DSH 配置路径已变化。";
inline constexpr std::string_view kNoRecordMessage = "未找到 DSH 恢复记录。";
inline constexpr std::string_view kInvalidRecordMessage = "DSH 恢复记录无效。";

// The six targets, in the order target() lists them.
inline constexpr std::string_view kTargets[] = {"credentials", "web",      "desktop",
                                                "headless",    "acp",      "home"};

// Target name -> the file's current text (absent: no file); keys in byte order.
using FileSnapshot = std::map<std::string, Text>;

// The locks held while DSH is examined or changed. Released in this order:
// the process lock, then the DSH lock files.
class Guard {
 public:
  Guard(secure_client_transaction::ProcessLock process,
        std::vector<kovra_agents::additional_clients::dsh_lock::DshLock> files,
        std::filesystem::path home);
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) = delete;
  ~Guard();

  const secure_client_transaction::ProcessLock& process() const { return *process_; }
  const std::filesystem::path& home() const { return home_; }

  // SHA-256 of the compact JSON [home, {target: text or null, ...}].
  static Result<std::string> digest(const std::filesystem::path& home, const FileSnapshot& snapshot);

 private:
  std::optional<secure_client_transaction::ProcessLock> process_;
  std::vector<kovra_agents::additional_clients::dsh_lock::DshLock> files_;
  std::filesystem::path home_;
};

struct Prepared {
  Guard guard;
  FileSnapshot snapshot;
};

// $DSH_HOME when set and not empty, else ~/.dsh; refused unless absolute.
// (folder() and path() of binding_store.h.)
Result<std::filesystem::path> home();
// The six files, credentials first; no lock, no read.
Result<std::vector<std::string>> target();
// Locks, folders, recovery and the snapshot.
Result<Prepared> prepare(const Vault& vault);

Result<std::string> fingerprint(const Vault& vault);
// "saved", "changed", "pending" or "registered".
Result<std::string> status(const Vault& vault, const LocalProvider& provider);
Result<bool> uses(const Vault& vault, std::string_view provider_id);
Result<ProviderSwitchResult> apply(const Vault& vault, const LocalProvider& provider,
                                   std::string_view key, std::string_view expected_fingerprint);
Result<void> restore(const Vault& vault, const LocalProvider& provider,
                     std::string_view expected_fingerprint);

// One file with the entries a binding wrote taken out; absent: remove it.
Result<Text> restored(std::string_view target, const Text& current, const Snapshot& entry);
// SHA-256 of the path text, no prefix.
Result<std::string> hash_path(const std::filesystem::path& path);

}  // namespace kovra_app::configuration::local_providers::community::dsh
