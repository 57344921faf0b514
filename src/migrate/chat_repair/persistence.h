// The chat-repair backup store: one folder per repair run inside the Codex
// home with the before and after bytes of every file it rewrites and a
// hashed manifest; the repair lock; and the guarded in-place replacement
// through which every write to a live session file goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "core/formats/json.h"
#include "migrate/chat_repair/indexes.h"
#include "migrate/chat_repair/records.h"
#include "migrate/chat_repair/storage.h"

namespace kovra_migrate::chat_repair::persistence {

namespace fs = std::filesystem;

inline constexpr const char* kRoot = "chat_diagnostic_backups";
inline constexpr std::size_t kManifestLimit = 16777216;
inline constexpr std::size_t kMaxSavedFiles = 20000;

using State = std::pair<std::string, std::uint64_t>;  // SHA-256 hex, size

struct SavedFile {
  fs::path path;
  fs::path resolved;
  std::string file_identity;
  std::optional<State> partial;
  // Set while this file is being written in place: a process that dies
  // mid-write leaves the file in a state no hash recorded, and a restore
  // then takes this file whatever it holds.
  bool in_progress = false;
  std::string before;
  std::string after;
  std::uint64_t before_size = 0;
  std::uint64_t after_size = 0;
  std::uint64_t records = 0;

  bool operator==(const SavedFile&) const = default;
  static kovra_core::Result<SavedFile> from_json(const kovra_core::json::Node& n);
  kovra_core::json::Json to_json() const;
};

struct Manifest {
  std::uint32_t version = 1;
  fs::path home;
  std::string site;
  std::string id;
  std::string created_at;
  std::string status;
  std::vector<SavedFile> files;
  std::vector<indexes::Cell> cells;
  std::vector<indexes::Scope> scopes;
  std::uint64_t unresolved = 0;

  bool operator==(const Manifest&) const = default;
  static kovra_core::Result<Manifest> from_json(const kovra_core::json::Node& n);
  kovra_core::json::Json to_json() const;
};

struct Envelope {
  std::string sha256;
  Manifest manifest;
  static kovra_core::Result<Envelope> from_json(const kovra_core::json::Node& n);
};

// The compact manifest text the digest is taken over.
kovra_core::Result<std::string> manifest_text(const Manifest& m);
// The whole content of manifest.json.
kovra_core::Result<std::string> envelope_text(const Manifest& m);

kovra_core::Result<void> validate_id(std::string_view id);
kovra_core::Result<fs::path> root(const fs::path& home, std::string_view site);
kovra_core::Result<fs::path> directory(const fs::path& home, std::string_view site, std::string_view id);
std::string unique();
fs::path backup_path(const fs::path& folder, std::size_t index, bool after);
// Created exclusively, write-only, 0600, close-on-exec, never through a link.
kovra_core::Result<kovra_core::Fd> private_file(const fs::path& path);
kovra_core::Result<void> secure_directory(const fs::path& path);
kovra_core::Result<void> protect_backups_from_git(const fs::path& home);
// The repair lock of the home, held while the descriptor lives.
kovra_core::Result<kovra_core::Fd> lock(const fs::path& home);

kovra_core::Result<void> save(const fs::path& folder, const Manifest& m);
kovra_core::Result<Manifest> load(const fs::path& home, std::string_view site, std::string_view id);
kovra_core::Result<fs::path> verify_blob(const fs::path& home, const fs::path& folder, std::size_t index,
                                         const SavedFile& file, bool after);
void remember_partial(std::vector<SavedFile>& files, bool in_progress, std::size_t index,
                      const kovra_core::KovraError& error);
ChatRepairResult result(const Manifest& m, const std::string& status);

// The system calls of the live writes of `replace_from`, for tests that make
// a write or its rollback fail.
struct WriteCalls {
  ssize_t (*write)(int, const void*, std::size_t);
  int (*ftruncate)(int, off_t);
  int (*fdatasync)(int);
};
WriteCalls& write_calls();

struct Location {
  fs::path resolved;
  std::string file_identity;
};

using Guard = std::function<kovra_core::Result<void>()>;

// Replaces the live file's content with the source's, in place, when the
// file is still where and what the caller expects; puts the old content back
// when the write cannot be verified.
kovra_core::Result<void> replace_from(const fs::path& home, const fs::path& relative, const fs::path& source,
                                      const State& expected_current, const State& expected_source,
                                      const Location& location, const Guard& guard);

}  // namespace kovra_migrate::chat_repair::persistence
