// The record of everything the system manages on the user's machine:
// "manifest.json" in the application data directory. For every tool file an
// adapter writes: where it lies, the pinned copy from before the first change
// and the rolling copy from before the latest, the values the change replaced
// (for exact undo) and two hashes of what was written (for drift detection).
// For the installer: binaries with their hashes, links, extended shell
// profiles and PATH entries.
//
//   Manifest m = KOVRA_TRY(Manifest::load());
//   ManagedFile& f = m.file_mut("codex_config", path_text);
//   f.written_sha256 = ...;
//   KOVRA_TRY(m.save());
//
// There is no lock: callers never run two load-change-save sequences at once.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"

namespace kovra_agents::manifest {

using kovra_core::Result;
using kovra_core::json::Json;

// File ids of the managed files.
inline constexpr std::string_view kCodexConfig = "codex_config";
inline constexpr std::string_view kCodexAuth = "codex_auth";
// The pinned copy of config.toml from before the first connection, kept
// after a disconnect took the "codex_config" entry away, so that a later
// restore of the original or a new connection still finds the user's file.
// It holds the record only; nothing else reads it as a managed file.
inline constexpr std::string_view kCodexConfigOriginal = "codex_config_original";
inline constexpr std::string_view kClaudeSettings = "claude_settings";
inline constexpr std::string_view kClaudeConfig = "claude_config";

// An unreadable manifest.json is moved to a sibling named after it, this
// infix and the UTC time ("manifest.json.unreadable-20240102T030405.678Z")
// before a save replaces it: its backup records may be the only way back to
// a user's original files.
inline constexpr std::string_view kUnreadableInfix = ".unreadable-";

struct ManagedFile {
  std::string path;  // display form; fixed when the entry is made
  std::optional<kovra_core::backup::BackupRecord> pinned_original;
  std::optional<kovra_core::backup::BackupRecord> last_backup;
  // Key -> value the writer's change replaced (null: the key was absent).
  // The encoding belongs to the adapter that owns the file.
  Json prior_values;
  std::optional<std::string> written_sha256;
  std::optional<std::string> connection_sha256;
  std::string strategy;  // for people reading the file; never interpreted
  // When a write of this system first found the file changed since its own
  // last write (RFC 3339 local time); none while every byte of it is this
  // system's. A later write merges the change in and records the merged
  // bytes as written, so this mark is what still tells that the file holds
  // the user's or the tool's own change: putting back the pinned copy over it
  // keeps the file first. Kept across writes, gone with the entry.
  std::optional<std::string> user_changed_since;
  // When the first write found the file already routed to the relay by the
  // user's own hand (no trace of an earlier write of this system beside it;
  // RFC 3339 local time): the pinned copy, relay and key included, is the
  // user's file and still the way back. None on every other entry.
  std::optional<std::string> pinned_connected_by_user;

  bool operator==(const ManagedFile&) const = default;
};

struct Manifest {
  std::map<std::string, ManagedFile> files;
  std::vector<std::string> binaries;
  std::map<std::string, std::string> binary_sha256;
  std::vector<std::string> path_entries;
  std::vector<std::string> shell_profile_lines;
  std::vector<std::string> symlinks;

  // The stored manifest; empty when the file is missing or unreadable (not
  // JSON, a duplicated key, a required field missing or mistyped). Only a
  // failure to read the file is an error.
  static Result<Manifest> load();
  // Writes the whole manifest as a private file (mode 0600). When the file
  // on disk is unreadable, it is first moved aside (kUnreadableInfix) with a
  // warning on standard error.
  Result<void> save() const;

  // The entry of `file_id`, made with `path` when missing; an existing
  // entry keeps its own path.
  ManagedFile& file_mut(std::string_view file_id, std::string_view path);

  // Whether a managed file of `tool` ("codex", "claude" or "claude_code")
  // drifted from what the system last wrote. Other tools: false.
  Result<bool> connection_drift(std::string_view tool) const;

  bool operator==(const Manifest&) const = default;
};

// Before a write that merges the file's current bytes (`now`, nullopt when
// the file does not exist) and records the result as written: marks the
// entry user_changed_since when those bytes are not what it records as this
// system's last write. An entry without a recorded write, or a file that is
// gone, is left as it is.
void note_user_change(ManagedFile& entry, const std::optional<std::string>& now);

// The drift test of one entry (see Manifest::connection_drift).
Result<bool> file_drifted(std::string_view file_id, const ManagedFile& entry);

// The current connection fingerprint of a managed file's content (nullopt
// content: the file does not exist), or nullopt when there is none.
std::optional<std::string> connection_hash(std::string_view file_id,
                                           std::optional<std::string_view> content);

// Refuses, before anything is written, to undo a connection through a
// symbolic link at `path`: writing back would put a regular file in the
// link's place and leave the file it points to with the relay connection and
// its key. CONFIG_AMBIGUOUS naming the link and its target, param "path";
// nothing when no link is there.
Result<void> refuse_linked(const std::filesystem::path& path);

// The text form: two-space indented JSON, fields in declaration order, no
// final line break.
Result<std::string> to_text(const Manifest& m);
// nullopt when the text is unreadable.
std::optional<Manifest> from_text(std::string_view text);

}  // namespace kovra_agents::manifest

KOVRA_TABLE_CODEC(kovra_agents::manifest::ManagedFile);
KOVRA_TABLE_CODEC(kovra_agents::manifest::Manifest);
