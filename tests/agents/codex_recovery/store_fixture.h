// CA backups in a Codex home's recovery root, written as the store holds
// them: a "ca-" folder with its bundle, the earlier CA file and a journal.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "agents/codex_recovery/ca_store.h"
#include "core/digest.h"
#include "support/temp_dir.h"

namespace kovra_test {

inline kovra_agents::codex_recovery::Journal backup_journal(const std::filesystem::path& home,
                                                            const std::filesystem::path& folder,
                                                            const std::string& created_at,
                                                            const std::string& status) {
  kovra_agents::codex_recovery::Journal j;
  j.home = home;
  j.created_at = created_at;
  j.status = status;
  j.installed = folder / "codex-ca-bundle.pem";
  j.installed_hash = kovra_core::digest::sha256_hex("bundle");
  return j;
}

// Writes a backup folder `id` below the recovery root of `home`; returns
// its folder.
inline std::filesystem::path write_backup(const std::filesystem::path& home, const std::string& id,
                                          const std::string& created_at,
                                          const std::string& status = "applied") {
  const std::filesystem::path folder = kovra_agents::codex_recovery::recovery_root(home) / id;
  std::filesystem::create_directories(folder);
  write_file(folder / "codex-ca-bundle.pem", "bundle");
  write_file(folder / "journal.json", kovra_agents::codex_recovery::journal_text(
                                          backup_journal(home, folder, created_at, status))
                                          .value());
  return folder;
}

// Every regular file below `dir` with its content, to show that nothing
// changed.
inline std::map<std::string, std::string> tree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out[e.path().string()] = e.is_regular_file() ? read_file(e.path()) : std::string("<dir>");
  }
  return out;
}

}  // namespace kovra_test
