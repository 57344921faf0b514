// The legacy repair's planning: which session files and catalog rows still
// carry the older provider marker ("openai" or "OpenAI"), what the six
// bytes of each first line become, the configuration text the repair will
// write, and the scan token that ties a run to the plan the user saw. Also
// the rules every file access of the repair goes through (site, path
// safety, bounded first line, SQLite access with its one message).
//
// Planning writes nothing: files are opened for reading, databases
// read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "core/formats/json.h"
#include "migrate/db.h"
#include "migrate/legacy_repair/config.h"

namespace kovra_migrate::legacy_repair {

// The folder of a site's backups: <home>/kovra_401_backups/<site> for the
// sites "kovrani" and "tikovra"; any other site is refused.
kovra_core::Result<std::filesystem::path> backup_root(const std::filesystem::path& home, std::string_view site_id);

inline constexpr const char* kBackupsFolder = "kovra_401_backups";

}  // namespace kovra_migrate::legacy_repair

namespace kovra_migrate::legacy_repair::storage {

// A first line, line feed included, is at most this long.
inline constexpr std::size_t kFirstLineCap = 4 * 1024 * 1024;

struct FileChange {
  std::filesystem::path path;  // relative to the home
  std::string old_line;        // base64 of the first line as read
  std::string new_line;        // base64 of the line with "custom" at offset
  std::uint64_t size = 0;
  std::uint64_t offset = 0;

  bool operator==(const FileChange&) const = default;
  static kovra_core::Result<FileChange> from_json(const kovra_core::json::Node& node);
};

using KeyPair = std::pair<std::string, std::string>;

struct RowChange {
  std::filesystem::path db;  // relative to the home
  std::string table;
  std::vector<KeyPair> keys;
  std::string old_value;

  bool operator==(const RowChange&) const = default;
  static kovra_core::Result<RowChange> from_json(const kovra_core::json::Node& node);
};

struct Plan {
  std::filesystem::path home;
  std::string site_id;
  std::string config_before;  // base64
  std::string config_after;   // base64
  std::optional<std::string> auth_hash;
  std::vector<FileChange> files;
  std::vector<RowChange> rows;

  bool operator==(const Plan&) const = default;
  bool config_change() const { return config_before != config_after; }
  bool needs_repair() const { return !files.empty() || !rows.empty() || config_change(); }
  static kovra_core::Result<Plan> from_json(const kovra_core::json::Node& node);
};

// The JSON value, members in the stored order; INTERNAL for a path that is
// not UTF-8.
kovra_core::Result<kovra_core::json::Json> to_json(const Plan& plan);
// Lowercase hex SHA-256 of the compact JSON of the plan.
kovra_core::Result<std::string> token(const Plan& plan);

// The path-safety rule: `path` lies below `home` (component by component),
// every component below it is a plain name, and no existing prefix is a
// symbolic link. Missing parts are accepted. Returns `path`.
kovra_core::Result<std::filesystem::path> safe(const std::filesystem::path& home, const std::filesystem::path& path);
// safe(), then the path with the home removed in front.
kovra_core::Result<std::filesystem::path> relative(const std::filesystem::path& home,
                                                   const std::filesystem::path& path);

// The first line with its line feed (or the whole file without one), read
// through the open file; a line of more than kFirstLineCap bytes is refused.
kovra_core::Result<std::string> first_line(const std::filesystem::path& path);

// Strict standard base64; malformed text is "修复备份格式无效。".
kovra_core::Result<std::string> decode(std::string_view text);

// Every SQLite failure of the repair: IO with one fixed message.
kovra_core::KovraError db_error();
// An existing database, read-only or read-write, five-second busy timeout.
kovra_core::Result<db::Db> open_db(const std::filesystem::path& path, bool writable);
// Column names of `table` (empty when it does not exist).
kovra_core::Result<std::set<std::string>> columns(const db::Db& db, const std::string& table);

// The plan of `home` (canonical) for `target`.
kovra_core::Result<Plan> build_plan(const std::filesystem::path& home, const RepairTarget& target);

// The repair lock of the home (shared with chat repair and the migration
// engines), held until the descriptor is closed; a second holder is refused.
kovra_core::Result<kovra_core::Fd> lock(const std::filesystem::path& home);

}  // namespace kovra_migrate::legacy_repair::storage
