#include "app/configuration/local_providers/community_dsh.h"

#include <algorithm>
#include <system_error>

#include "agents/additional_clients/ccs_group_c.h"
#include "app/configuration/local_providers/community.h"
#include "app/configuration/plan.h"
#include "app/transactions/client_files.h"
#include "app/transactions/secure_multi_transaction.h"
#include "core/backup.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/formats/json.h"

namespace kovra_app::configuration::local_providers::community::dsh {

namespace fs = std::filesystem;
namespace sct = kovra_app::secure_client_transaction;
namespace group_c = kovra_agents::additional_clients::ccs_group_c;
using kovra_agents::additional_clients::dsh_lock::DshLock;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::json::Json;

namespace {

constexpr std::string_view kPathTextMessage = "DSH 配置路径无效。";

bool profile(std::string_view target) {
  return target == "web" || target == "desktop" || target == "headless" || target == "acp";
}

Result<std::string> record_text(const Binding& b) {
  auto text = kovra_core::json::to_compact(kovra_core::json::write(b));
  if (!text.ok()) return KovraError::make(ErrorCode::Internal, text.error().message());
  return std::move(text).value();
}

const Text& snapshot_of(const FileSnapshot& snapshot, std::string_view target) {
  return snapshot.find(std::string(target))->second;
}

}  // namespace

// ---- guard ----------------------------------------------------------------------

Guard::Guard(sct::ProcessLock process, std::vector<DshLock> files, fs::path home)
    : process_(std::move(process)), files_(std::move(files)), home_(std::move(home)) {}

Guard::~Guard() {
  process_.reset();
  files_.clear();
}

Result<std::string> Guard::digest(const fs::path& home, const FileSnapshot& snapshot) {
  const std::string& text = home.native();
  if (!kovra_core::encoding::is_valid_utf8(text)) return refusal(std::string(kPathTextMessage));
  Json files = Json::object();
  for (const auto& [target, contents] : snapshot) {
    files[target] = contents ? Json(*contents) : Json(nullptr);
  }
  Json array = Json::array();
  array.push_back(text);
  array.push_back(std::move(files));
  auto compact = kovra_core::json::to_compact(array);
  if (!compact.ok()) return refusal(std::string(kPathTextMessage));
  return kovra_core::digest::sha256_hex(*compact);
}

// ---- paths ----------------------------------------------------------------------

Result<fs::path> home() { return folder(); }

Result<std::string> hash_path(const fs::path& p) {
  const std::string& text = p.native();
  if (!kovra_core::encoding::is_valid_utf8(text)) return refusal(std::string(kPathTextMessage));
  return kovra_core::digest::sha256_hex(text);
}

Result<std::vector<std::string>> target() {
  const fs::path dir = KOVRA_TRY(home());
  std::vector<std::string> out;
  for (std::string_view t : kTargets) out.push_back(KOVRA_TRY(path(dir, t)).string());
  return out;
}

// ---- opening ----------------------------------------------------------------------

Result<Prepared> prepare(const Vault& vault) {
  if (vault.backend() != Vault::Backend::Keychain) return refusal(std::string(kFileStoreMessage));
  const fs::path dir = KOVRA_TRY(home());
  sct::ProcessLock process = KOVRA_TRY(sct::ProcessLock::acquire(KOVRA_TRY(path(dir, "credentials"))));

  std::vector<fs::path> files;
  for (std::string_view t : kTargets) files.push_back(KOVRA_TRY(path(dir, t)));
  std::sort(files.begin(), files.end());
  // Every lock taken so far is released when a step fails: the vector and
  // the process lock go out of scope.
  std::vector<DshLock> locks;
  for (const fs::path& file : files) {
    KOVRA_TRY(sct::read(file));
    if (!file.has_parent_path() || file.parent_path() == file) return refusal("DSH 路径无效。");
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return KovraError::io(ec);
    KOVRA_TRY(sct::read(file));
    locks.push_back(KOVRA_TRY(DshLock::acquire(file)));
  }
  if (KOVRA_TRY(home()) != dir) return refusal(std::string(kMovedMessage));
  Guard guard(std::move(process), std::move(locks), dir);

  const sct::Resolver resolver = [&dir](std::string_view label) -> Result<fs::path> {
    return path(dir, label);
  };
  KOVRA_TRY(sct::recover_many_marked(guard.process(), owner(kClient), vault, kJournalEntry,
                                     kIndexEntry, resolver));
  FileSnapshot snapshot;
  for (std::string_view t : kTargets) {
    snapshot[std::string(t)] = KOVRA_TRY(sct::read(KOVRA_TRY(path(dir, t))));
  }
  return Prepared{std::move(guard), std::move(snapshot)};
}

// ---- operations ----------------------------------------------------------------------

Result<Text> restored(std::string_view target, const Text& current, const Snapshot& entry) {
  const Text out = target == "credentials"
                       ? KOVRA_TRY(group_c::restore_dsh_credentials(current, entry.before, entry.applied))
                       : KOVRA_TRY(group_c::restore_dsh_profile(current, entry.before, entry.applied));
  if (out && !kovra_core::encoding::is_valid_utf8(*out)) return refusal("DSH 恢复记录编码无效。");
  return out;
}

Result<std::string> fingerprint(const Vault& vault) {
  const Prepared p = KOVRA_TRY(prepare(vault));
  return Guard::digest(p.guard.home(), p.snapshot);
}

Result<bool> uses(const Vault& vault, std::string_view provider_id) {
  const Prepared p = KOVRA_TRY(prepare(vault));
  const std::optional<Binding> bound = KOVRA_TRY(binding(vault));
  return bound.has_value() && bound->provider_id == provider_id;
}

Result<std::string> status(const Vault& vault, const LocalProvider& provider) {
  const Prepared p = KOVRA_TRY(prepare(vault));
  const std::optional<Binding> bound = KOVRA_TRY(binding(vault));
  if (!bound || bound->provider_id != provider.id) return std::string("saved");
  if (!group_c::check_dsh_home_patch(snapshot_of(p.snapshot, "home")).ok()) {
    return std::string("changed");
  }
  for (const auto& [t, entry] : bound->files) {
    if (!p.snapshot.contains(t)) return refusal(std::string(kInvalidRecordMessage));
    const fs::path file = KOVRA_TRY(path(p.guard.home(), t));
    if (KOVRA_TRY(hash_path(file)) != entry.path_hash) return std::string("changed");
    const Text& current = snapshot_of(p.snapshot, t);
    if (!restored(t, current, entry).ok()) return std::string("changed");
    if (profile(t) && current && *current != entry.applied) {
      const Result<bool> disabled = group_c::dsh_profile_provider_disabled(current);
      if (!disabled.ok() || *disabled) return std::string("changed");
    }
  }
  return std::string(bound->revision == provider.revision ? "registered" : "pending");
}

Result<ProviderSwitchResult> apply(const Vault& vault, const LocalProvider& provider,
                                   std::string_view key, std::string_view expected_fingerprint) {
  const Prepared p = KOVRA_TRY(prepare(vault));
  const fs::path& dir = p.guard.home();
  if (KOVRA_TRY(Guard::digest(dir, p.snapshot)) != expected_fingerprint) {
    return refusal(std::string(kStaleMessage));
  }
  KOVRA_TRY(group_c::check_dsh_home_patch(snapshot_of(p.snapshot, "home")));
  const std::optional<Binding> previous = KOVRA_TRY(binding(vault));

  // The files with the previous binding undone, on paper.
  FileSnapshot work = p.snapshot;
  if (previous) {
    for (const auto& [t, entry] : previous->files) {
      const fs::path file = KOVRA_TRY(path(dir, t));
      if (KOVRA_TRY(hash_path(file)) != entry.path_hash) return refusal(std::string(kMovedMessage));
      if (!work.contains(t)) return refusal(std::string(kInvalidRecordMessage));
      work[t] = KOVRA_TRY(restored(t, work[t], entry));
    }
  }

  // "web" and "desktop" always; "headless" and "acp" only where they exist.
  std::vector<group_c::DshProfile> profiles;
  for (std::string_view t : {"web", "desktop", "headless", "acp"}) {
    const bool optional = t == "headless" || t == "acp";
    if (optional && !snapshot_of(p.snapshot, t)) continue;
    profiles.push_back({std::string(t), work[std::string(t)]});
  }
  const group_c::DshPlan plan =
      KOVRA_TRY(group_c::plan_dsh(work["credentials"], profiles, provider.base_url, key,
                                  provider.model, provider.api_format, false));
  std::map<std::string, std::string> planned;
  planned["credentials"] = plan.credentials;
  for (std::size_t i = 0; i < profiles.size() && i < plan.profiles.size(); ++i) {
    planned[profiles[i].target] = plan.profiles[i];
  }
  for (const auto& [t, text] : planned) {
    if (!kovra_core::encoding::is_valid_utf8(text)) return refusal("DSH 编码无效。");
  }

  Binding next;
  next.generation = operation_id();
  next.provider_id = provider.id;
  next.revision = provider.revision;
  std::vector<sct::MultiChange> changes;
  for (const auto& [t, text] : planned) {
    const fs::path file = KOVRA_TRY(path(dir, t));
    // The bits of the user's file from before the first write, kept across
    // switches; the file is private while it holds what was written.
    std::optional<std::uint32_t> mode;
    if (previous && previous->files.contains(t)) {
      mode = previous->files.at(t).mode;
    } else if (snapshot_of(p.snapshot, t)) {
      mode = kovra_core::backup::permission_bits(file);
    }
    next.files[t] = Snapshot{KOVRA_TRY(hash_path(file)), work[t], text, mode};
    changes.push_back(sct::MultiChange{t, file, snapshot_of(p.snapshot, t), text});
  }
  const std::string record = KOVRA_TRY(record_text(next));
  KOVRA_TRY(sct::commit_many_marked(p.guard.process(), owner(kClient), next.generation, vault,
                                    kJournalEntry, kIndexEntry, std::move(changes), record));
  ProviderSwitchResult out;
  out.agent = std::string(kClient);
  out.name = provider.name;
  out.backup_id = next.generation;
  out.warnings.emplace_back(kAddedWarning);
  return out;
}

Result<void> restore(const Vault& vault, const LocalProvider& provider,
                     std::string_view expected_fingerprint) {
  const Prepared p = KOVRA_TRY(prepare(vault));
  const fs::path& dir = p.guard.home();
  if (KOVRA_TRY(Guard::digest(dir, p.snapshot)) != expected_fingerprint) {
    return refusal(std::string(kStaleMessage));
  }
  const std::optional<Binding> bound = KOVRA_TRY(binding(vault));
  if (!bound || bound->provider_id != provider.id) return refusal(std::string(kNoRecordMessage));
  std::vector<sct::MultiChange> changes;
  for (const auto& [t, entry] : bound->files) {
    const fs::path file = KOVRA_TRY(path(dir, t));
    if (KOVRA_TRY(hash_path(file)) != entry.path_hash) return refusal(std::string(kMovedMessage));
    if (!p.snapshot.contains(t)) return refusal(std::string(kInvalidRecordMessage));
    const Text& current = snapshot_of(p.snapshot, t);
    // Each file gets back the bits it had before the first write; a record
    // written before they were kept leaves it 0600.
    changes.push_back(
        sct::MultiChange{t, file, current, KOVRA_TRY(restored(t, current, entry)), entry.mode});
  }
  Binding cleared;
  cleared.generation = operation_id();
  const std::string record = KOVRA_TRY(record_text(cleared));
  return sct::commit_many_marked(p.guard.process(), owner(kClient), cleared.generation, vault,
                                 kJournalEntry, kIndexEntry, std::move(changes), record);
}

}  // namespace kovra_app::configuration::local_providers::community::dsh
