// The stored records of the clients that keep several providers side by
// side: the binding library of Gemini CLI and OpenCode (its store file and
// the client files as they were before the first binding), and the recovery
// records of the community clients and DSH kept in the secure store.
//
// Every record is compact JSON with every field written (null for an absent
// optional text); readers accept an object (other keys ignored) or an array
// of every field in order. A damaged record is reported and left in place.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"
#include "app/configuration/local_providers/local_providers.h"
#include "app/transactions/local_transaction.h"
#include "core/store/provider_records.h"
#include "core/store/vault.h"

namespace kovra_app::configuration::local_providers {

namespace clients {

using kovra_core::Result;
using kovra_core::json::Json;

inline constexpr std::uint64_t kStoreLimit = 16ull << 20;
inline constexpr std::uint64_t kBaselineLimit = 64ull << 20;

struct Binding {
  std::string provider_id;
  std::string revision;
  std::string digest;
  std::string baseline_id;
  std::vector<std::string> labels;
  bool operator==(const Binding&) const = default;
};

struct Store {
  std::map<std::string, Binding> clients;
  bool operator==(const Store&) const = default;
};

struct Captured {
  std::string label;
  std::optional<std::string> content;
  // The file's permission bits, which the restore gives back; absent for a
  // missing file and in baselines written before they were kept (such a
  // restore leaves the file 0600).
  std::optional<std::uint32_t> mode = std::nullopt;
  bool operator==(const Captured&) const = default;
};

struct Baseline {
  std::vector<Captured> files;
  bool operator==(const Baseline&) const = default;
};

// Gemini CLI and OpenCode keep their providers in a library of their own.
bool supports(std::string_view client);

// The file's text, none when it does not exist. Refuses a link or other
// special entry on the way up, a file that is not regular or over `limit`,
// and text that is not UTF-8.
Result<std::optional<std::string>> checked_limit(const std::filesystem::path& path,
                                                 std::uint64_t limit);

// One client file of a change: its label, path, content before and after
// (nullopt: absent).
using FileChange = kovra_app::local_transaction::FileChange;

// The managed digest of a client's target contents: SHA-256 of the compact
// JSON of the fields a binding owns (Gemini CLI: the sign-in type, the
// enforced type, the model and the managed ".env" lines; OpenCode: the root
// "model", "provider"/"providers" entries "kovra_desktop" and the allow and
// deny lists).
Result<std::string> managed_digest(std::string_view client,
                                   const std::vector<std::optional<std::string>>& contents);
// The client files as they were before the first switch, keeping what the
// user changed elsewhere since; nullopt: the file is to be removed.
Result<std::vector<std::optional<std::string>>> restore_contents(
    std::string_view client, const std::vector<std::optional<std::string>>& current,
    const std::vector<Captured>& captured);
// Puts the value under `keys` in `source` back into `target` (removing it
// when `source` lacks it: the last member takes the removed one's place),
// pruning objects that became empty on the way.
Result<void> restore_json_path(Json& target, const Json& source,
                               const std::vector<std::string>& keys);

class Library {
 public:
  static Result<Library> native();
  Library(std::filesystem::path folder, std::filesystem::path gemini_dir,
          std::filesystem::path opencode_config)
      : folder_(std::move(folder)),
        gemini_(std::move(gemini_dir)),
        opencode_(std::move(opencode_config)) {}

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path store_path() const { return folder_ / "bindings.json"; }
  // Where the client files as they were before the first binding are kept.
  std::filesystem::path originals_folder() const { return folder_ / "originals"; }
  // "originals/<id>.json"; the id is 1 to 100 of A-Z, a-z, 0-9 and "-".
  Result<std::filesystem::path> baseline_path(std::string_view id) const;
  // The client's target files in their fixed order.
  Result<std::vector<std::filesystem::path>> targets(std::string_view client) const;
  // "<client>:<index>:<sha256 of the path text>".
  static std::string label(std::string_view client, std::size_t index,
                           const std::filesystem::path& path);
  // The labels of the client's current targets.
  Result<std::vector<std::string>> labels(std::string_view client) const;
  // Every target's text (16 MiB at most), nullopt when absent.
  Result<std::vector<std::optional<std::string>>> read_all(std::string_view client) const;
  // SHA-256 of the compact [[path, content or null], ...] of the targets.
  Result<std::string> fingerprint(std::string_view client) const;
  Result<std::vector<FileChange>> changes(std::string_view client,
                                          const std::vector<std::optional<std::string>>& before,
                                          const std::vector<std::optional<std::string>>& after) const;
  // The current path of the target a label names; the resolver of recovery.
  Result<std::filesystem::path> resolve(std::string_view label) const;
  // The store after recovering an interrupted transaction; empty when absent.
  Result<Store> load() const;
  Result<bool> uses(std::string_view provider_id) const;
  // "saved", "active", "pending" or "changed".
  Result<std::string> status(const kovra_core::settings::LocalProvider& provider) const;
  // Writes the provider into its client (a baseline of the files is kept at
  // the first switch) and records the binding, in one transaction.
  Result<ProviderSwitchResult> apply(const kovra_core::settings::LocalProvider& provider,
                                     std::string_view secret,
                                     std::string_view expected_fingerprint) const;
  // Gives the client's files back as they were before the first switch and
  // forgets the binding; the baseline is deleted afterwards.
  Result<void> restore(const kovra_core::settings::LocalProvider& provider,
                       std::string_view expected_fingerprint) const;

 private:
  Result<Baseline> read_baseline(std::string_view id) const;

  std::filesystem::path folder_;
  std::filesystem::path gemini_;
  std::filesystem::path opencode_;
};

}  // namespace clients

namespace community {

using kovra_core::Result;

struct Binding {
  std::string generation;
  std::string provider_id;
  std::string revision;
  std::string path_hash;
  std::optional<std::string> before;
  std::string applied;
  std::optional<std::string> model;
  // The permission bits the file had before the system first wrote it, which
  // a restore gives back; absent for a file the system created and in
  // records written before they were kept (such a restore leaves 0600).
  std::optional<std::uint32_t> mode = std::nullopt;
  bool operator==(const Binding&) const = default;
};

// The client's record from the secure store; none when missing or when its
// provider is empty.
Result<std::optional<Binding>> binding(const kovra_core::vault::Vault& vault,
                                       std::string_view client);

// Every community client (DSH included) whose file may hold what this system
// wrote: its record names a provider, or a change of it was cut short and its
// journal is still stored. In the order of community_clients::clients().
Result<std::vector<std::string>> bound_clients(const kovra_core::vault::Vault& vault);

namespace dsh {

struct Snapshot {
  std::string path_hash;
  std::optional<std::string> before;
  std::string applied;
  // As Binding::mode above, for this one file.
  std::optional<std::uint32_t> mode = std::nullopt;
  bool operator==(const Snapshot&) const = default;
};

struct Binding {
  std::string generation;
  std::string provider_id;
  std::string revision;
  std::map<std::string, Snapshot> files;
  bool operator==(const Binding&) const = default;
};

Result<std::optional<Binding>> binding(const kovra_core::vault::Vault& vault);
// The DSH folder: $DSH_HOME when set and not empty, else ~/.dsh; absolute.
Result<std::filesystem::path> folder();
Result<std::filesystem::path> path(const std::filesystem::path& folder, std::string_view target);

}  // namespace dsh
}  // namespace community
}  // namespace kovra_app::configuration::local_providers

KOVRA_TABLE_CODEC(kovra_app::configuration::local_providers::clients::Binding);
KOVRA_TABLE_CODEC(kovra_app::configuration::local_providers::clients::Store);
KOVRA_TABLE_CODEC(kovra_app::configuration::local_providers::clients::Captured);
KOVRA_TABLE_CODEC(kovra_app::configuration::local_providers::clients::Baseline);
KOVRA_TABLE_CODEC(kovra_app::configuration::local_providers::community::Binding);
KOVRA_TABLE_CODEC(kovra_app::configuration::local_providers::community::dsh::Snapshot);
KOVRA_TABLE_CODEC(kovra_app::configuration::local_providers::community::dsh::Binding);
