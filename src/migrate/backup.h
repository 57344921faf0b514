// The older record of a provider-migration backup (`meta.json` directly in a
// folder of the backup root) and its listing for the scan view. The listing
// never fails: what cannot be read is left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/formats/json.h"

namespace kovra_migrate::backup {

struct Meta {
  std::uint32_t format_version = 0;
  std::string target_provider;
  std::string created_at;
  bool finished = false;
  std::optional<kovra_core::json::Json> report;  // nullopt: missing or null

  bool operator==(const Meta&) const = default;
  // Members in any order, unknown ones skipped, a member named twice refused;
  // also the array of the members in this order.
  static kovra_core::Result<Meta> from_json(const kovra_core::json::Node& node);
};

// The largest `meta.json` the listing reads.
inline constexpr std::size_t kMetaCap = 1024 * 1024;

kovra_core::Result<Meta> parse_meta(std::string_view text);

// The bytes of `entry`/meta.json when `entry` is a folder reached without a
// link and the journal a regular file of at most 1 MiB, also without a link.
std::optional<std::string> read_meta(const std::filesystem::path& entry);

// Every entry of `root` whose `meta.json` (a regular file reached without
// links, at most 1 MiB) reads as `Meta`, by entry path in descending order.
std::vector<std::pair<std::filesystem::path, Meta>> list(const std::filesystem::path& root);

}  // namespace kovra_migrate::backup
