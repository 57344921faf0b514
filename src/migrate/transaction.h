// The provider migration's shared records: the SQLite value it carries and
// the first-line reader of its plan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "core/error.h"

namespace kovra_migrate::transaction::plan {

struct Null {
  bool operator==(const Null&) const = default;
};
// Null, Text or Integer, in this order.
using Value = std::variant<Null, std::string, std::int64_t>;

// The longest first line (line end included) the plan accepts.
inline constexpr std::size_t kFirstLineCap = 4 * 1024 * 1024;

// The first line of `path` exactly as stored, line end included; empty for
// an empty file. A longer line than the cap: CONFIG_AMBIGUOUS
// "会话首行过大，未迁移此目录。".
kovra_core::Result<std::string> first_line(const std::filesystem::path& path);

}  // namespace kovra_migrate::transaction::plan
