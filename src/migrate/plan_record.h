// The provider migration's plan: which session files get which first line,
// which SQLite cells change from what to what, and which stored history
// offsets move. Its JSON form is a stored format (the journal keeps it), its
// compact form is fingerprinted by the plan token.
//
// Reading is strict: members in any order, unknown members skipped, a
// member named twice or missing refused (only `config_hash` may be missing),
// strict types; a record may also be the array of its member values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "migrate/transaction.h"

namespace kovra_migrate::transaction::plan {

using KeyPair = std::pair<std::string, Value>;
using OffsetPair = std::pair<std::int64_t, std::optional<std::int64_t>>;

struct FileChange {
  std::filesystem::path path;  // relative to the home
  std::string thread_id;
  std::string before;  // base64 of the first line as read
  std::string after;   // base64 of the replacement
  std::uint64_t original_size = 0;
  std::string body_hash;
  std::int64_t delta = 0;

  bool operator==(const FileChange&) const = default;
  static kovra_core::Result<FileChange> from_json(const kovra_core::json::Node& node);
};

struct Cell {
  std::filesystem::path db;  // relative to the home
  std::string table;
  std::string column;
  std::vector<KeyPair> key;
  Value before;
  Value after;

  bool operator==(const Cell&) const = default;
  static kovra_core::Result<Cell> from_json(const kovra_core::json::Node& node);
};

struct OffsetScope {
  std::filesystem::path db;
  std::string table;
  std::string column;
  std::string thread_id;
  std::vector<OffsetPair> before;  // ordered by row id
  std::vector<OffsetPair> after;

  bool operator==(const OffsetScope&) const = default;
  static kovra_core::Result<OffsetScope> from_json(const kovra_core::json::Node& node);
};

inline constexpr const char* kEdition = "kovrani";

struct Plan {
  std::filesystem::path home;
  std::string edition = kEdition;
  std::string target;
  bool rewrite_jsonl = false;
  std::optional<std::string> config_hash;
  std::vector<FileChange> files;
  std::vector<Cell> cells;
  std::vector<OffsetScope> offsets;
  std::uint64_t skipped = 0;

  bool operator==(const Plan&) const = default;
  static kovra_core::Result<Plan> from_json(const kovra_core::json::Node& node);
};

// The JSON value of a plan, members in declared order; INTERNAL when a
// path is not valid UTF-8.
kovra_core::Result<kovra_core::json::Json> to_json(const Plan& plan);
// No white space outside strings.
kovra_core::Result<std::string> compact(const Plan& plan);
// Two spaces per level.
kovra_core::Result<std::string> pretty(const Plan& plan);
// Lowercase hex SHA-256 of the compact form.
kovra_core::Result<std::string> token(const Plan& plan);
// Reads either form (or the array form); the reader's own error.
kovra_core::Result<Plan> parse(std::string_view text);

kovra_core::json::Json value_json(const Value& value);
kovra_core::Result<Value> read_value(const kovra_core::json::Node& node);

// A stored line: strict standard base64, else CONFIG_AMBIGUOUS
// "迁移备份的会话元数据无效。".
kovra_core::Result<std::string> decode(std::string_view base64);

}  // namespace kovra_migrate::transaction::plan
