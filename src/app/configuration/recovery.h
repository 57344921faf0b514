// Putting several files back exactly as they were: numbered copies with a
// ledger in a folder of their own, and the recovery point of one tool
// connection (its two files, the manifest and the settings file), kept on
// disk or in memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backup.h"
#include "core/error.h"

namespace kovra_app::configuration {

using kovra_core::KovraError;
using kovra_core::Result;

struct OperationBackup {
  std::string id;
  std::vector<kovra_core::backup::BackupRecord> files;

  // Copies each file (an absent one as an empty copy) to "<n>.backup" in
  // `folder`, then writes "ledger.json". Copies and ledger are private files;
  // folders this creates are 0700. A path that is not a regular file is
  // refused. Copies written before a failure stay.
  static Result<OperationBackup> capture_at(const std::filesystem::path& folder, std::string id,
                                            const std::vector<std::filesystem::path>& files);

  // Reads the ledger of `folder` for restoring. Only records whose copy lies
  // in `folder` itself and whose original is one of `allowed` are accepted;
  // anything else refuses the whole ledger.
  static Result<OperationBackup> load_ledger(const std::filesystem::path& folder,
                                             const std::vector<std::filesystem::path>& allowed);

  // Best effort over every record; then CONFIG_RESTORE_FAILED listing each
  // "<path>: <message>" joined by "; ".
  Result<void> restore() const;
};

// The recovery points a tool keeps on disk: the newest `keep` of
// backups/configuration/<operation>/<tool>, by the time that leads the
// operation id, are kept, and `current` always; older ones are deleted with
// their operation folder once it is empty. They hold copies of the tool's
// key. Failures are ignored.
void prune_recovery_points(std::string_view tool, std::size_t keep, std::string_view current);

class ConfigurationRecovery {
 public:
  // The tool's two files, manifest.json and settings.json. In memory: their
  // contents, nothing on disk. On disk: backups/configuration/<operation>/<tool>
  // with the backup id "<operation>/<tool>". Both ids are refused when they
  // hold "/" or "..".
  static Result<ConfigurationRecovery> capture(std::string_view operation_id, std::string_view tool,
                                               bool in_memory);

  std::optional<std::string> backup_id() const;
  // May run more than once.
  Result<void> restore() const;

  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  // Puts back only the file captured at `index` (0, 1: the tool's files;
  // 2: the manifest; 3: the settings file).
  Result<void> restore_only(std::size_t index) const;
  // What was captured at `index`; none when the file did not exist.
  Result<std::optional<std::string>> captured(std::size_t index) const;

 private:
  std::vector<std::filesystem::path> paths_;
  std::optional<OperationBackup> on_disk_;
  std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> in_memory_;
};

}  // namespace kovra_app::configuration
