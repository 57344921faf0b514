// The marks of tool writes under way: who wrote each one, whether that
// process still runs, and the recovery points that start-up could not roll
// back and kept as they are, described for the pages and the diagnostics.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_app::configuration {

using kovra_core::Result;

// Writes `fields` as the mark in `folder` (kInProgressName), with the
// identity of this process under "writer".
Result<void> write_mark(const std::filesystem::path& folder, kovra_core::json::Json fields);

// The real folders (no links) directly inside `root`, sorted; none when
// `root` is not a folder.
std::vector<std::filesystem::path> subfolders(const std::filesystem::path& root);

enum class MarkWriter {
  Gone,         // ended (or not recorded, as in marks of older versions)
  ThisProcess,  // this very process
  Running,      // another process that still runs: its write is under way
};
MarkWriter mark_writer(const std::filesystem::path& mark);

// One copy of a kept point and the file it is the copy of; none when the
// point's record is too damaged to say. What the record says of the copy
// (its digest and whether the file existed) is there only when the record
// names it; the copies of a point whose record is lost have neither.
struct KeptCopy {
  std::filesystem::path copy;
  std::optional<std::filesystem::path> original;
  std::optional<std::string> sha256;
  std::optional<bool> original_exists;
};

// A recovery point still marked after start-up: its rollback could not be
// done, and everything in its folder stays as it was.
struct KeptPoint {
  std::filesystem::path folder;
  // "codex", "claude", "gemini"; empty for a line switch.
  std::string tool;
  // What is damaged, or why the rollback did not happen.
  std::string problem;
  std::vector<KeptCopy> copies;
};

// The points marked by processes that no longer run, in folder order; a
// point settled since (settle_kept_point) is not one of them.
std::vector<KeptPoint> kept_points();

// Beside the mark of a kept point whose files a restore has put back: what
// was put back and when. The mark and the copies stay where they are (so
// that nothing prunes the copies), and the point is no longer described as
// kept.
inline constexpr std::string_view kSettledName = "settled.json";
// Whether the point in `folder` has been settled (kSettledName beside its mark).
bool point_settled(const std::filesystem::path& folder);
// Writes kSettledName in `point`'s folder with `fields` and the time.
Result<void> settle_kept_point(const KeptPoint& point, kovra_core::json::Json fields);

// {"kind": "recovery_point", "tool", "path", "problem", "advice", "copies":
// [{"copy", "original"}]}.
kovra_core::json::Json kept_point_json(const KeptPoint& point);

}  // namespace kovra_app::configuration
