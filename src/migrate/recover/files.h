// The recovery's session files: the bounded first-line reader, the strict
// line decoder, the `Session` that carries a file through a recovery with
// every byte it will change, the surgical rewrite of provider fields, the
// identities in rollout file names, the confinement check, and the writing
// side: staging a rewritten copy, swapping it in, proving it, and putting
// the file back.
//
// A provider field is changed by replacing only the bytes of its value, and
// every rewritten line is proved by decoding it again. What cannot be proved
// is refused with CONFIG_AMBIGUOUS.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_migrate::recover::files {

using kovra_core::Result;
using kovra_core::json::Json;

inline constexpr std::size_t kFirstLineCap = 1048576;
// The longest later record read (line end included); a longer one refuses
// the file, so that reading one line never holds more than this.
inline constexpr std::size_t kRecordCap = 32 * 1048576;

struct RecordChange {
  std::string before;  // the record line as read, line end included
  std::string after;   // its replacement, with the same line end

  bool operator==(const RecordChange&) const = default;
};

struct Session {
  std::filesystem::path path;
  std::string thread_id;
  std::string first_line;
  std::string migrated_first_line;
  std::vector<Json> lineage_records;
  std::optional<std::string> rollout_id;
  Json meta;
  std::uint64_t size = 0;
  std::map<std::uint64_t, RecordChange> changes;  // by offset in the file as read

  // Where the record boundary `b` of the file as read lies in the rewritten
  // file.
  Result<std::uint64_t> boundary_after(std::uint64_t b) const;
  // Whether the rewrite moves any byte offset.
  bool offsets_changed() const;
};

// The first line of `path`, line end included, at most 1 MiB.
Result<std::string> first(const std::filesystem::path& path);
// One line decoded: UTF-8, leading byte-order marks skipped, exactly one
// JSON value, no member named twice.
Result<Json> json(std::string_view line);
// The file's `Session` for the target provider; nullopt when it is not a
// session file.
Result<std::optional<Session>> session(const std::filesystem::path& path, const std::string& target);
// The line with the provider field at `pointer` set to the target.
Result<std::string> route_record(std::string_view line, const Json& value, std::string_view pointer,
                                 const std::string& target);
// Plans the rewrite of the file's later routing records.
Result<void> migrate_routes(Session& session, const std::string& target);
std::optional<std::string> rollout_id(const std::filesystem::path& path);
std::optional<std::string> stable_filename_id(const std::filesystem::path& path);
// `path` must lie below `root` through plain names and no symbolic link.
Result<void> safe(const std::filesystem::path& root, const std::filesystem::path& path);

struct Durable {
  std::optional<std::uint64_t> next_ordinal;
  std::string body_hash;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> ordinals;
  std::uint64_t size = 0;
  bool contiguous = true;
};

// A rewritten copy beside its session file; removes the copy when dropped.
class Staged {
 public:
  Session session;
  std::filesystem::path temp_path;
  std::string prior_body_hash;
  std::string staged_body_hash;
  bool applied = false;

  Staged() = default;
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&& other) noexcept;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged();
};

// The name of a fresh temporary copy beside `path`.
std::filesystem::path temp_path(const std::filesystem::path& path);

Result<Durable> durable(const Session& session);
Result<Staged> stage(Session session, const Durable& durable);
Result<std::pair<std::filesystem::path, std::string>> copy_with_records(
    const std::filesystem::path& path, std::string_view expected_first_line, std::string_view first_line,
    std::uint64_t expected_length, std::string_view expected_body_hash,
    const std::map<std::uint64_t, RecordChange>& replacements);
Result<void> apply(Staged& staged);
Result<void> verify_applied(const Staged& staged);
Result<void> rollback(Staged& staged);
Result<void> set_history_base(Session& session, std::uint64_t offset);

// Flushes the folder that holds `path` (its entries) to stable storage.
Result<void> sync_parent(const std::filesystem::path& path);

}  // namespace kovra_migrate::recover::files
