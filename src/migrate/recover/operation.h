// The history recovery: moves every conversation of a Codex home to a
// target provider, one group (one conversation with all its session files
// and index rows) at a time, each group committed or put back whole. A group
// that cannot be handled safely is left as it was and reported; the run stops
// between groups when Codex starts or its config.toml changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "migrate/recover/files.h"
#include "migrate/recover/indexes.h"
#include "migrate/recover/report.h"

namespace kovra_migrate::recover {

struct Target {
  std::filesystem::path home;
  std::string provider;
};

// Runs the recovery with the running-Codex stop check, later routing
// records included.
kovra_core::Result<RecoverReport> migrate_history(const Target& target, const std::optional<std::string>& model);

// What the next start settles of a run that ended before it finished: the
// groups whose commit it left half done are put back or dropped
// (intent::settle) and the temporary files of its writes are deleted. A home
// without such leftovers is not touched; nothing is done while Codex runs or
// another run holds the lock, and a record that cannot be settled stays for
// the next run to report.
void settle_at_start(const std::filesystem::path& home);

namespace operation {

using StopCheck = std::function<kovra_core::Result<void>()>;

struct Counts {
  std::uint64_t files = 0;
  std::uint64_t cells = 0;
  std::uint64_t history = 0;
};
using Outcome = std::variant<Counts, std::string>;  // counts or an issue code

struct Group {
  std::string key;
  std::vector<files::Session> sessions;
  std::vector<indexes::ProviderRow> rows;
};

kovra_core::Result<RecoverReport> run_internal(const Target& target, const StopCheck& stop,
                                               const std::optional<std::string>& model);

Outcome process(const std::filesystem::path& home, const std::string& provider,
                const std::optional<std::string>& model, Group group,
                const std::vector<std::filesystem::path>& history_databases,
                const std::optional<std::string>& initial_hash, const StopCheck& stop, bool offset_stable);

// (dependent keys, offset-stable keys).
std::pair<std::set<std::string>, std::set<std::string>> lineage_groups(
    const std::map<std::string, std::vector<files::Session>>& groups);

// SHA-256 of the home's config.toml; nullopt when it does not exist.
kovra_core::Result<std::optional<std::string>> config_hash(const std::filesystem::path& home);

// The message of a group failure code.
std::string message(std::string_view code);

}  // namespace operation
}  // namespace kovra_migrate::recover
