// The CA backup store of a Codex home: a folder in the application's data
// directory holding "ca-" backups of earlier changes to Codex's CA setting,
// each with a journal. This system only reads it: backups are listed, and a
// restore passes every identity check and then succeeds without change for
// a backup already marked restored, or is refused. No bundle, journal or
// trust setting is ever written; only "operation.lock" and the folders the
// directory check makes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/codex_recovery/records.h"
#include "agents/process.h"
#include "core/error.h"
#include "core/fd.h"

namespace kovra_agents::codex_recovery {

inline constexpr std::size_t kJournalLimit = 4u * 1024 * 1024;

// "journal.json" of a backup.
struct Journal {
  std::filesystem::path home;
  std::string created_at;
  std::string status;  // "restored" once the earlier setting is back
  std::optional<std::string> previous_user;
  std::optional<std::filesystem::path> previous_ca;
  std::optional<std::string> previous_ca_hash;
  std::filesystem::path installed;
  std::string installed_hash;
  std::optional<std::string> previous_ca_identity;
  std::optional<std::string> installed_identity;

  bool operator==(const Journal&) const = default;
};

// Reads a journal: one JSON object, members in any order, unknown members
// skipped, optional members null when missing. A missing or repeated
// required member, a wrong type or trailing text fails (INTERNAL).
kovra_core::Result<Journal> parse_journal(std::string_view text);
// The journal as one JSON object, members in the order above.
kovra_core::Result<std::string> journal_text(const Journal& journal);

// app data / "codex-recovery" / the first 16 hex digits of the SHA-256 of
// the home's path. Nothing is created.
std::filesystem::path recovery_root(const std::filesystem::path& home);

struct OpenJournal {
  kovra_core::Fd file;  // holds an exclusive lock until closed
  Journal journal;
};
// Opens an existing journal for reading and writing under an exclusive lock
// and reads it (at most 4 MiB).
kovra_core::Result<OpenJournal> open_journal(const std::filesystem::path& path);

// Sets CODEX_CA_CERTIFICATE in the command's environment to the canonical
// path of the CA file in effect for Codex, or removes it when there is none.
kovra_core::Result<void> apply_latest_ca(process::Command& command);

}  // namespace kovra_agents::codex_recovery
