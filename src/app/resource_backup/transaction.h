// The restore journal "resource-restore.json": for every file a restore
// writes, its content before and after (Base64), and the secure-store entries
// it creates. Written before the first change; a failed commit is rolled back
// from it, and the next start rolls an uncommitted journal back or removes a
// committed one. A roll-back never overwrites a file that is in neither of
// its two states: the journal then stays for the user to look at.
//
// Steps announced to core/runtime/step_hook.h during a restore:
// "resource-journal" (uncommitted journal written), "resource-secret" (after
// each secure-store entry), "resource-file" (after each file),
// "resource-committed" (committed journal written).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/resource_backup/resource_backup.h"

namespace kovra_app::resource_backup::transaction {

struct Change {
  std::string path;
  std::optional<std::string> before;  // Base64; nullopt: no file existed
  std::string after;                  // Base64
  bool executable = false;
};

struct Journal {
  std::uint32_t version = 1;
  bool committed = false;
  std::vector<Change> changes;
  std::vector<std::string> handles;
};

// Compact JSON, keys in the order of the format.
Result<std::string> write(const Journal& journal);
// Strict: exact keys at both levels, no repeated key, nothing after;
// "资源恢复记录损坏，请保留现场。" otherwise.
Result<Journal> parse(std::string_view text);

Result<fs::path> journal_path(const fs::path& data_dir);
Result<void> validate(const Journal& journal, const fs::path& data_dir);
Result<void> commit(const std::map<std::string, SecretString>& secrets, const Vault& vault,
                    Journal& journal, const fs::path& data_dir, const fs::path& journal_file);
Result<void> rollback(const fs::path& data_dir, const Vault& vault, const Journal& journal);

}  // namespace kovra_app::resource_backup::transaction
