// What a whole read of one session file learned, remembered per path for as
// long as the file stays exactly as it was read.
//
// Entries are keyed and stored by the rules of core/file_key.h. Whoever uses
// an entry compares the key first and re-checks the file after reading,
// exactly as a whole read would.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/sessions/records.h"
#include "core/file_key.h"

namespace kovra_app::sessions {

using kovra_core::FileKey;
using kovra_core::key_of;

// Where message `number` of a file's listed messages starts: the byte offset
// of the line that gives it.
struct PageMark {
  std::uint64_t number = 0;
  std::uint64_t offset = 0;
};

// A mark is kept for every this many messages.
inline constexpr std::uint64_t kMarkEvery = 64;

struct FileSummary {
  FileKey key;
  std::string agent;
  bool archived = false;
  // The transcript of the whole file at limit 0: header, counts, revision,
  // warnings; no messages.
  Transcript header;
  // Codex: the messages shown come from the event records.
  bool fallback = false;
  // Gemini: the project's ".project_root" as it was (nullopt: none), which
  // the header's project comes from.
  std::optional<FileKey> project_root;
  std::vector<PageMark> marks;
};

// The entry for `path` when its key, agent and archived flag are those given.
std::shared_ptr<const FileSummary> find_summary(const std::filesystem::path& path, const FileKey& key,
                                                const std::string& agent, bool archived);
// Stores an entry when the file had settled before `read_started`.
void keep_summary(const std::filesystem::path& path, std::shared_ptr<const FileSummary> summary,
                  std::chrono::system_clock::time_point read_started);
// Drops every entry whose path is not among `live` (called by the list).
void prune_summaries(const std::vector<std::filesystem::path>& live);
// Drops every entry (tests, and the fresh read they compare with).
void forget_summaries();
std::size_t summary_count();

}  // namespace kovra_app::sessions
