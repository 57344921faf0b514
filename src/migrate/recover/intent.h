// The intent record of a group's commit: written in the Codex home before
// the first session file of a group is swapped in, removed once the group's
// index transaction is committed or its files are all put back. A record
// left by a process that ended in between tells the next run what to undo:
// each file's bytes before and after, both body hashes, and the cells with
// their values before and after.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "migrate/recover/files.h"
#include "migrate/recover/indexes.h"
#include "migrate/recover/report.h"

namespace kovra_migrate::recover::intent {

inline constexpr const char* kPrefix = ".kovra-recover-intent-";

struct CellRecord {
  std::filesystem::path database;
  indexes::Cell cell;  // its alias is not used
};

// The record's path for a group.
std::filesystem::path path_for(const std::filesystem::path& home, const std::string& group);

// Writes the record (private, flushed with its folder).
kovra_core::Result<void> write(const std::filesystem::path& home, const std::string& group,
                               const std::vector<files::Staged>& staged, const std::vector<CellRecord>& cells);
// Removes the record and flushes the folder.
kovra_core::Result<void> remove(const std::filesystem::path& home, const std::string& group);

// Settles every record left in the home: committed groups (every cell listed
// holds its value after) are dropped; otherwise the swapped files are put
// back with the checks of `files::rollback` and the record dropped. A record
// that cannot be settled stays and is reported THREAD_ROLLBACK_INCOMPLETE;
// then false is returned and the run must stop.
kovra_core::Result<bool> settle(const std::filesystem::path& home, RecoverReport& report);

}  // namespace kovra_migrate::recover::intent
