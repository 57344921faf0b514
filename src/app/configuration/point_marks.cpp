/*
 * Keeps track of tool writes through a mark file in each recovery point's folder and lists the
 * points left behind by processes that have ended. write_mark records this process in the mark,
 * and mark_writer later reads it back and asks whether that process still runs. kept_points walks
 * the backup and pending folders, filters them with kept and lets describe explain each one from
 * its ledger or, failing that, from the numbered copies. settle_kept_point adds a second file
 * beside the mark, after which the point is no longer listed. The state is all on disk; nothing is
 * cached between calls.
 */
#include "app/configuration/point_marks.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "app/configuration/plan.h"
#include "app/configuration/recovery.h"
#include "core/atomic.h"
#include "core/backup.h"
#include "core/paths.h"
#include "core/rfc3339.h"
#include "lines/lines.h"
#include "platform/process_source.h"

namespace kovra_app::configuration {

namespace fs = std::filesystem;
namespace json = kovra_core::json;
using json::Json;

namespace {

// What the user can do about a kept point: for Codex the restore that puts
// the files back from these copies and settles the point; for the others
// the copies put back by hand.
std::string advice_for(std::string_view tool) {
  if (tool == "codex") {
    return "该文件夹中的副本是操作前的文件，已原样保留，未被覆盖。可在“诊断与维护”页选择 Codex，"
           "用“恢复原始配置”从这些副本恢复（“设置 → 恢复配置并清理受管安装”也会恢复），恢复后此提示自动消失；"
           "也可按上面的对应关系手动把副本放回原处，再删除该文件夹中的 in-progress.json。";
  }
  return "该文件夹中的副本是操作前的文件，已原样保留，未被覆盖。可按上面的对应关系把副本放回原处，"
         "处理完后删除该文件夹中的 in-progress.json。";
}

// None stands for every way the mark can fail to name its writer: absent, unreadable, not JSON, or
// with a field missing or of the wrong type. mark_writer treats that as a writer that is gone.
std::optional<kovra_platform::ProcessIdentity> writer_in(const fs::path& mark) {
  auto text = kovra_core::atomic::read_optional(mark);
  if (!text.ok() || !*text) return std::nullopt;
  try {
    const Json parsed = Json::parse(**text);
    // The contains checks must come first: on a const Json, operator[] with a missing key is
    // undefined behaviour, not an exception the catch below would see.
    if (!parsed.is_object() || !parsed.contains("writer")) return std::nullopt;
    const Json& w = parsed["writer"];
    if (!w.is_object() || !w.contains("pid") || !w["pid"].is_number_integer() || !w.contains("start_time") ||
        !w["start_time"].is_number_unsigned() || !w.contains("boot_id") || !w["boot_id"].is_string()) {
      return std::nullopt;
    }
    return kovra_platform::ProcessIdentity{w["pid"].get<pid_t>(), w["start_time"].get<std::uint64_t>(),
                                           w["boot_id"].get<std::string>()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The files a point may hold copies of.
std::vector<fs::path> known_originals() {
  // Paths are normalised as text only, without touching the disk, and describe normalises the
  // recorded path the same way before it compares.
  std::vector<fs::path> out;
  for (const char* tool : {"codex", "claude", "gemini"}) {
    for (const fs::path& p : target_paths(tool)) out.push_back(p.lexically_normal());
  }
  for (const char* client : {"antigravity", "workbuddy", "claude_desktop"}) {
    auto files = switch_files(client);
    // A client whose files cannot be determined is left out of the list, so one failure does not
    // stop the description of other points.
    if (!files.ok()) continue;
    for (const fs::path& p : *files) out.push_back(p.lexically_normal());
  }
  out.push_back(kovra_core::paths::manifest_path().lexically_normal());
  out.push_back(kovra_core::paths::settings_path().lexically_normal());
  out.push_back(kovra_lines::LinesState::path().lexically_normal());
  return out;
}

// "<n>.backup" files of `folder`, by n.
std::vector<std::pair<std::size_t, fs::path>> numbered_copies(const fs::path& folder) {
  std::vector<std::pair<std::size_t, fs::path>> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The suffix has 7 characters, so a file named just .backup has no number and is skipped.
    if (name.size() <= 7 || name.substr(name.size() - 7) != ".backup") continue;
    std::size_t n = 0;
    const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size() - 7, n);
    // The number must fill the whole stem: 12.backup gives 12, while 12a.backup stops at the
    // letter and is skipped.
    if (err != std::errc() || ptr != name.data() + name.size() - 7) continue;
    out.emplace_back(n, it->path());
  }
  // Directory order is unspecified. Sorting by the parsed number puts 2.backup before 10.backup,
  // which a sort by name would not.
  std::sort(out.begin(), out.end());
  return out;
}

void add_problem(std::string& problems, const std::string& problem) {
  if (!problems.empty()) problems += "；";
  problems += problem;
}

// Damage is collected in the problem text and does not end the description. With a usable ledger
// the copies come from its records; otherwise root stays empty and the code after that branch goes
// by file numbers.
KeptPoint describe(const fs::path& folder, std::string tool) {
  KeptPoint out{folder, std::move(tool), {}, {}};
  const fs::path ledger = folder / "ledger.json";
  auto text = kovra_core::atomic::read_optional(ledger);
  std::optional<Json> root;
  if (!text.ok()) {
    out.problem = "恢复记录 " + ledger.string() + " 无法读取（" + text.error().message() + "）";
  } else if (!*text) {
    out.problem = "恢复记录 " + ledger.string() + " 缺失";
  } else if ((*text)->empty()) {
    out.problem = "恢复记录 " + ledger.string() + " 是空文件";
  } else {
    try {
      root = Json::parse(**text);
    } catch (const std::exception&) {
      root.reset();
    }
    // A ledger that parses but has no files array is treated like one that does not parse, and the
    // reset sends it to the numbered copies.
    if (!root || !root->is_object() || !root->contains("files") || !(*root)["files"].is_array()) {
      root.reset();
      out.problem = "恢复记录 " + ledger.string() + " 已损坏（可能被截断），无法解析";
    }
  }
  if (root) {
    const std::vector<fs::path> known = known_originals();
    for (const Json& item : (*root)["files"]) {
      auto record = json::read<kovra_core::backup::BackupRecord>(item);
      if (!record.ok()) {
        // A bad entry is reported and skipped, so the remaining copies are still listed.
        add_problem(out.problem, "恢复记录 " + ledger.string() + " 中有无法读取的条目");
        continue;
      }
      out.copies.push_back({record->backup, record->original, record->sha256, record->original_exists});
      if (std::find(known.begin(), known.end(), record->original.lexically_normal()) == known.end()) {
        add_problem(out.problem, "恢复记录中的 " + record->original.string() +
                                     " 不在当前的工具配置位置（例如 CODEX_HOME 已改变）");
      }
      auto copy = kovra_core::atomic::read_optional(record->backup);
      // The copy is read again and hashed, so a shortened or altered backup is noticed even though
      // the file exists.
      const bool intact = copy.ok() && *copy && kovra_core::backup::sha256_hex(**copy) == record->sha256;
      if (!intact) add_problem(out.problem, "副本 " + record->backup.string() + " 缺失或与恢复记录不符（可能被截断）");
    }
    // With ledger and copies in order, the damage checks leave nothing to report, so the problem
    // names the rollback itself.
    if (out.problem.empty()) out.problem = "回滚未能完成（例如磁盘已满），下次启动时会再试";
    return out;
  }
  // Without its record the copies are named by the point's fixed order:
  // the tool's files, the manifest, the settings file.
  std::vector<fs::path> layout;
  // The position in layout is the number in the file name. If a tool has two files, 2.backup is
  // the manifest, 3.backup the settings file, and 4.backup gets no original. A line switch has no
  // tool name, so none of its copies gets one.
  if (!out.tool.empty()) {
    if (auto files = switch_files(out.tool); files.ok()) layout = std::move(files).value();
    layout.push_back(kovra_core::paths::manifest_path());
    layout.push_back(kovra_core::paths::settings_path());
  }
  for (const auto& [n, copy] : numbered_copies(folder)) {
    out.copies.push_back(
        {copy, n < layout.size() ? std::optional<fs::path>(layout[n]) : std::nullopt, std::nullopt, std::nullopt});
  }
  return out;
}

bool kept(const fs::path& folder) {
  const fs::path mark = folder / std::string(kInProgressName);
  std::error_code ec;
  // symlink_status does not follow links, so a link in place of the mark does not count as a mark.
  if (!fs::is_regular_file(fs::symlink_status(mark, ec))) return false;
  if (point_settled(folder)) return false;
  // A point whose writer still runs, this process included, is a write under way and must not be
  // shown as left behind.
  return mark_writer(mark) == MarkWriter::Gone;
}

}  // namespace

std::vector<fs::path> subfolders(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    // The entry's status uses its own error code, since an error in ec would end the loop; an
    // entry that cannot be examined is merely skipped.
    if (fs::is_directory(it->symlink_status(e))) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> write_mark(const fs::path& folder, Json fields) {
  // If the own identity cannot be determined, the mark is written without a writer and mark_writer
  // will read it as Gone.
  if (const auto me = kovra_platform::own_identity()) {
    Json writer = Json::object();
    writer["pid"] = me->pid;
    writer["start_time"] = me->start_time;
    writer["boot_id"] = me->boot_id;
    fields["writer"] = std::move(writer);
  }
  Result<std::string> text = json::to_pretty(fields);
  if (!text.ok()) return std::move(text).error();
  return kovra_core::atomic::write_atomic(folder / std::string(kInProgressName), *text, true);
}

MarkWriter mark_writer(const fs::path& mark) {
  const std::optional<kovra_platform::ProcessIdentity> writer = writer_in(mark);
  // The start time and boot id go along with the pid because the system reuses pids, and the bare
  // number could belong to a later process.
  if (!writer || !kovra_platform::is_running(*writer)) return MarkWriter::Gone;
  return writer->pid == ::getpid() ? MarkWriter::ThisProcess : MarkWriter::Running;
}

std::vector<KeptPoint> kept_points() {
  std::vector<KeptPoint> out;
  const fs::path data = kovra_core::paths::app_data_dir();
  for (const fs::path& root : {kovra_core::paths::backups_dir() / "configuration", data / "pending-tool-writes"}) {
    for (const fs::path& operation : subfolders(root)) {
      for (const fs::path& folder : subfolders(operation)) {
        // In these two trees the points lie two levels down, operation then tool, and the inner
        // folder's name is the tool.
        if (kept(folder)) out.push_back(describe(folder, folder.filename().string()));
      }
    }
  }
  // Line switches have no tool level, so the point is the first-level folder and its tool stays
  // empty.
  for (const fs::path& folder : subfolders(data / "pending-line-switch")) {
    if (kept(folder)) out.push_back(describe(folder, ""));
  }
  return out;
}

bool point_settled(const fs::path& folder) {
  std::error_code ec;
  // Mere existence counts and the content is not read. If the status cannot be determined the
  // answer is false, which keeps the point listed.
  return fs::exists(fs::symlink_status(folder / std::string(kSettledName), ec));
}

Result<void> settle_kept_point(const KeptPoint& point, Json fields) {
  // The time replaces any settled_at the caller passed in fields.
  fields["settled_at"] = kovra_core::rfc3339::format_local(kovra_core::rfc3339::now());
  Result<std::string> text = json::to_pretty(fields);
  if (!text.ok()) return std::move(text).error();
  return kovra_core::atomic::write_atomic(point.folder / std::string(kSettledName), *text, true);
}

Json kept_point_json(const KeptPoint& point) {
  Json out = Json::object();
  out["kind"] = "recovery_point";
  // An empty tool and an unknown original are sent as null, so the page can tell them from real
  // values. The recorded digests are not passed on.
  out["tool"] = point.tool.empty() ? Json(nullptr) : Json(point.tool);
  out["path"] = point.folder.string();
  out["problem"] = point.problem;
  out["advice"] = advice_for(point.tool);
  Json copies = Json::array();
  for (const KeptCopy& c : point.copies) {
    Json item = Json::object();
    item["copy"] = c.copy.string();
    item["original"] = c.original ? Json(c.original->string()) : Json(nullptr);
    copies.push_back(std::move(item));
  }
  out["copies"] = std::move(copies);
  return out;
}

}  // namespace kovra_app::configuration
