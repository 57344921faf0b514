#include "app/configuration/recovery.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "agents/additional_clients/antigravity.h"
#include "agents/additional_clients/claude_desktop.h"
#include "agents/additional_clients/workbuddy.h"
#include "app/additional_clients/configure.h"
#include "app/community_clients.h"
#include "app/configuration/local_providers/community.h"
#include "app/configuration/plan.h"
#include "app/configuration/point_marks.h"
#include "app/configuration/records.h"
#include "app/configuration/written_places.h"
#include "agents/codex.h"
#include "agents/manifest.h"
#include "app/transactions/client_lock.h"
#include "core/atomic.h"
#include "core/formats/json.h"
#include "core/paths.h"
#include "core/rfc3339.h"
#include "core/site/site.h"
#include "core/store/secret_json.h"
#include "core/store/settings.h"
#include "lines/lines.h"
#include "migrate/recover/operation.h"

namespace kovra_app::configuration {

using kovra_core::ErrorCode;
namespace fs = std::filesystem;
namespace json = kovra_core::json;
namespace manifest = kovra_agents::manifest;

namespace {

// Creates each missing folder of `dir` with mode 0700.
Result<void> make_private_dirs(const fs::path& dir) {
  fs::path built;
  for (const fs::path& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return KovraError::last_os_error();
  }
  return kovra_core::ok();
}

KovraError restore_failed(const std::vector<std::string>& failures) {
  std::string message;
  for (const std::string& f : failures) {
    if (!message.empty()) message += "; ";
    message += f;
  }
  return KovraError(ErrorCode::ConfigRestoreFailed, std::move(message));
}

Result<void> remove_file(const fs::path& path) {
  KOVRA_TRY(kovra_core::atomic::note_removal(path));
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return KovraError::io(ec);
  return kovra_core::ok();
}

fs::path pending_writes_dir() { return kovra_core::paths::app_data_dir() / "pending-tool-writes"; }

fs::path line_switch_dir() { return kovra_core::paths::app_data_dir() / "pending-line-switch"; }

// The additional clients whose writes run as one step with their record of
// the user's original.
constexpr std::string_view kAdditionalStepTools[] = {"gemini", "antigravity", "workbuddy", "claude_desktop"};

bool is_step_client(std::string_view tool) {
  return std::find(std::begin(kAdditionalStepTools), std::end(kAdditionalStepTools), tool) !=
         std::end(kAdditionalStepTools);
}

// The files a line switch captures for `tool`: those of Codex, Claude Code,
// Gemini CLI (target_paths), or the files of a desktop client.
Result<std::vector<fs::path>> switch_files(std::string_view tool) {
  namespace clients = kovra_agents::additional_clients;
  if (tool == "antigravity") return std::vector<fs::path>{clients::antigravity::config_path()};
  if (tool == "workbuddy") {
    const fs::path folder = KOVRA_TRY(clients::workbuddy::resolved_directory(clients::workbuddy::directory()));
    return std::vector<fs::path>{folder / "models.json"};
  }
  if (tool == "claude_desktop") {
    const clients::DesktopPaths paths = KOVRA_TRY(clients::desktop_paths());
    return std::vector<fs::path>(paths.begin(), paths.end());
  }
  return target_paths(tool);
}

// The secure-store entries the bindings of the settings file name.
std::set<std::string> binding_handles() {
  std::set<std::string> out;
  auto settings = kovra_core::settings::Settings::load();
  if (!settings.ok()) return out;
  for (const auto& [key, state] : settings->agents) {
    if (state.applied_binding && !state.applied_binding->vault_handle.empty()) {
      out.insert(state.applied_binding->vault_handle);
    }
  }
  return out;
}

// Deletes a copy kept only for a write under way, then its operation folder
// when nothing else is left in it.
void remove_pending_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::remove(folder.parent_path(), ec);
}

// <root>/<operation>/<tool> folders, real folders only.
std::vector<fs::path> point_folders(const fs::path& root) {
  std::vector<fs::path> out;
  for (const fs::path& operation : subfolders(root)) {
    for (const fs::path& tool : subfolders(operation)) out.push_back(tool);
  }
  return out;
}

// What a write under way changed: before each rename (or removal) of one of
// its files, a line of compact JSON appended to kWrittenName in the point's
// folder and synced: {"path", "sha256", "device", "inode", "modified_ns",
// "temp"} of the new file, or {"path", "removed": true}. At start-up a file is
// the interrupted write's own only when it is that very file still (same
// inode and time) with those bytes; anything else was written since, by the
// user or the tool. A line whose temporary file is still there was never
// renamed into place.

std::string path_key(const fs::path& path) {
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) parent = path.parent_path().lexically_normal();
  return (parent / path.filename()).string();
}

}  // namespace

// Appends the changes to the watched files to a point's log, for as long as
// it lives.
class WriteLog : public kovra_core::atomic::Witness {
 public:
  WriteLog(fs::path log, const std::vector<fs::path>& watched) : log_(std::move(log)) {
    for (const fs::path& p : watched) watched_[path_key(p)] = p.string();
    kovra_core::atomic::add_witness(this);
  }
  ~WriteLog() override { kovra_core::atomic::remove_witness(this); }
  WriteLog(const WriteLog&) = delete;
  WriteLog& operator=(const WriteLog&) = delete;

  // Creates the empty log, with its name synced into the folder.
  static Result<void> create(const fs::path& log) {
    kovra_core::atomic::FsOps& ops = kovra_core::atomic::fs_ops();
    const int fd = ops.open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return KovraError::last_os_error();
    const bool synced = ops.fsync(fd) == 0;
    const int saved = errno;
    ops.close(fd);
    if (!synced) {
      errno = saved;
      return KovraError::last_os_error();
    }
    const int dir = ops.open(log.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir >= 0) {
      (void)ops.fsync(dir);
      ops.close(dir);
    }
    return kovra_core::ok();
  }

  Result<void> before_commit(const kovra_core::atomic::Replacement& change) override {
    auto it = watched_.find(path_key(change.target));
    if (it == watched_.end()) return kovra_core::ok();
    Json line = Json::object();
    line["path"] = it->second;
    if (change.bytes) {
      line["sha256"] = kovra_core::backup::sha256_hex(*change.bytes);
      line["device"] = change.device;
      line["inode"] = change.inode;
      line["modified_ns"] = change.modified_ns;
      line["temp"] = change.temp.string();
    } else {
      line["removed"] = true;
    }
    std::string text = line.dump() + "\n";
    kovra_core::atomic::FsOps& ops = kovra_core::atomic::fs_ops();
    const int fd = ops.open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The point's folder is gone: its write was settled and nothing will
    // read the log.
    if (fd < 0 && errno == ENOENT) return kovra_core::ok();
    if (fd < 0) return KovraError::last_os_error();
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ops.write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int saved = errno;
        ops.close(fd);
        errno = saved != 0 ? saved : EIO;
        return KovraError::last_os_error();
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    const bool synced = ops.fdatasync(fd) == 0;
    const int saved = errno;
    ops.close(fd);
    if (!synced) {
      errno = saved;
      return KovraError::last_os_error();
    }
    return kovra_core::ok();
  }

 private:
  fs::path log_;
  std::map<std::string, std::string> watched_;  // path_key -> path as the ledger names it
};

namespace {

// How a file of an interrupted point stands now.
// Untouched: changed since, but never by the write (the log names no
// change of it), so there is nothing of the write's in it to undo.
enum class Standing { AsBefore, Written, Untouched, Neither };

struct Written {
  std::string sha256;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  bool removed = false;
};

// The log of `folder`, by path; lines that do not read (a crash while one
// was appended) are skipped.
std::map<std::string, std::vector<Written>> read_written(const fs::path& folder) {
  std::map<std::string, std::vector<Written>> out;
  auto text = kovra_core::atomic::read_optional(folder / std::string(kWrittenName));
  if (!text.ok() || !*text) return out;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // not synced whole
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    try {
      const Json j = Json::parse(line);
      if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) continue;
      Written w;
      if (j.contains("removed")) {
        w.removed = j["removed"].is_boolean() && j["removed"].get<bool>();
        if (!w.removed) continue;
      } else {
        w.sha256 = j.at("sha256").get<std::string>();
        w.device = j.at("device").get<std::uint64_t>();
        w.inode = j.at("inode").get<std::uint64_t>();
        w.modified_ns = j.at("modified_ns").get<std::int64_t>();
        // Still there under its temporary name: the crash came before the
        // rename, and the file never held it.
        struct stat st {};
        const std::string temp = j.value("temp", std::string());
        if (!temp.empty() && ::lstat(temp.c_str(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_ino) == w.inode && static_cast<std::uint64_t>(st.st_dev) == w.device) {
          continue;
        }
      }
      out[j["path"].get<std::string>()].push_back(std::move(w));
    } catch (const std::exception&) {
      continue;
    }
  }
  return out;
}

Standing standing_of(const kovra_core::backup::BackupRecord& record,
                     const std::map<std::string, std::vector<Written>>& written) {
  auto now = kovra_core::atomic::read_optional(record.original);
  if (!now.ok()) return Standing::Neither;
  if (now->has_value() == record.original_exists &&
      (!record.original_exists || kovra_core::backup::sha256_hex(**now) == record.sha256)) {
    return Standing::AsBefore;
  }
  auto it = written.find(record.original.string());
  if (it == written.end()) return Standing::Untouched;
  struct stat st {};
  const bool present = now->has_value() && ::lstat(record.original.c_str(), &st) == 0;
  const std::string sha = present ? kovra_core::backup::sha256_hex(**now) : std::string();
  for (const Written& w : it->second) {
    if (!now->has_value() && w.removed) return Standing::Written;
    if (present && !w.removed && w.sha256 == sha && w.device == static_cast<std::uint64_t>(st.st_dev) &&
        w.inode == static_cast<std::uint64_t>(st.st_ino) &&
        w.modified_ns == static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec) {
      return Standing::Written;
    }
  }
  return Standing::Neither;
}


}  // namespace

Result<OperationBackup> OperationBackup::capture_at(const fs::path& folder, std::string id,
                                                    const std::vector<fs::path>& files) {
  if (Result<void> made = make_private_dirs(folder); !made.ok()) return std::move(made).error();
  OperationBackup out{std::move(id), {}};
  for (std::size_t n = 0; n < files.size(); ++n) {
    auto content = checked_read(files[n]);
    if (!content.ok()) return std::move(content).error();
    const std::string bytes = content->value_or("");
    const fs::path copy = folder / (std::to_string(n) + ".backup");
    if (auto w = kovra_core::atomic::write_atomic(copy, bytes, true); !w.ok()) {
      return std::move(w).error();
    }
    kovra_core::backup::BackupRecord record;
    record.original = files[n];
    record.backup = copy;
    record.sha256 = kovra_core::backup::sha256_hex(bytes);
    record.created_at = now_text();
    record.pinned = false;
    record.original_exists = content->has_value();
    if (record.original_exists) record.mode = kovra_core::backup::permission_bits(files[n]);
    out.files.push_back(std::move(record));
  }
  Json list = Json::array();
  for (const auto& r : out.files) list.push_back(json::write(r));
  Json ledger = Json::object();
  ledger["id"] = out.id;
  ledger["files"] = std::move(list);
  Result<std::string> text = json::to_pretty(ledger);
  if (!text.ok()) return std::move(text).error();
  if (auto w = kovra_core::atomic::write_atomic(folder / "ledger.json", *text, true); !w.ok()) {
    return std::move(w).error();
  }
  return out;
}

Result<OperationBackup> OperationBackup::load_ledger(const fs::path& folder,
                                                     const std::vector<fs::path>& allowed) {
  const KovraError refused(ErrorCode::ConfigRestoreFailed, "备份记录无效");
  auto text = checked_read(folder / "ledger.json");
  if (!text.ok()) return std::move(text).error();
  if (!*text) return refused;
  Json root;
  try {
    root = Json::parse(**text);
  } catch (const std::exception&) {
    return refused;
  }
  if (!root.is_object() || !root.contains("id") || !root["id"].is_string() ||
      !root.contains("files") || !root["files"].is_array()) {
    return refused;
  }
  OperationBackup out{root["id"].get<std::string>(), {}};
  const fs::path base = folder.lexically_normal();
  for (const Json& item : root["files"]) {
    auto record = json::read<kovra_core::backup::BackupRecord>(item);
    if (!record.ok()) return refused;
    // The copy must sit directly in this ledger's folder, and the file it
    // restores must be one this operation captured.
    if (record->backup.lexically_normal().parent_path() != base) return refused;
    bool known = false;
    for (const fs::path& p : allowed) known = known || p.lexically_normal() == record->original.lexically_normal();
    if (!known) return refused;
    out.files.push_back(std::move(*record));
  }
  return out;
}

Result<void> OperationBackup::restore() const {
  std::vector<std::string> failures;
  for (const auto& record : files) {
    if (Result<void> r = kovra_core::backup::restore(record); !r.ok()) {
      failures.push_back(record.original.string() + ": " + r.error().message());
    }
  }
  if (failures.empty()) return kovra_core::ok();
  return restore_failed(failures);
}

Result<ConfigurationRecovery> ConfigurationRecovery::capture(std::string_view operation_id,
                                                             std::string_view tool, bool in_memory) {
  if (auto r = ensure_path_safe_id(operation_id); !r.ok()) return std::move(r).error();
  if (auto r = ensure_path_safe_id(tool); !r.ok()) return std::move(r).error();
  ConfigurationRecovery out;
  out.operation_id_ = std::string(operation_id);
  out.tool_ = std::string(tool);
  out.paths_ = target_paths(tool);
  out.paths_.push_back(kovra_core::paths::manifest_path());
  out.paths_.push_back(kovra_core::paths::settings_path());
  if (in_memory) {
    for (const fs::path& p : out.paths_) {
      auto content = checked_read(p);
      if (!content.ok()) return std::move(content).error();
      out.in_memory_.emplace_back(p, std::move(*content));
    }
    return out;
  }
  const fs::path folder =
      kovra_core::paths::backups_dir() / "configuration" / std::string(operation_id) / std::string(tool);
  auto backup = OperationBackup::capture_at(
      folder, std::string(operation_id) + "/" + std::string(tool), out.paths_);
  if (!backup.ok()) return std::move(backup).error();
  out.on_disk_ = std::move(*backup);
  return out;
}

void prune_recovery_points(std::string_view tool, std::size_t keep, std::string_view current) {
  const fs::path root = kovra_core::paths::backups_dir() / "configuration";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  // (time, name) of each operation folder holding a point of this tool.
  std::vector<std::pair<std::uint64_t, std::string>> points;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_directory(ec) || it->is_symlink(ec) || name == current) continue;
    const fs::path point = it->path() / std::string(tool);
    if (!fs::is_directory(fs::symlink_status(point, ec))) continue;
    // The way back from files start-up kept as they were, or from a write
    // it could not settle.
    if (fs::exists(point / std::string(kKeptName), ec)) continue;
    std::error_code e;
    if (fs::exists(fs::symlink_status(point / std::string(kInProgressName), e))) continue;
    std::uint64_t time = 0;
    for (char c : name) {
      if (c < '0' || c > '9' || time > (UINT64_MAX - 9) / 10) break;
      time = time * 10 + static_cast<std::uint64_t>(c - '0');
    }
    points.emplace_back(time, name);
  }
  const std::size_t others = keep > 0 ? keep - 1 : 0;
  if (points.size() <= others) return;
  std::sort(points.begin(), points.end());
  points.resize(points.size() - others);
  for (const auto& [time, name] : points) {
    fs::remove_all(root / name / std::string(tool), ec);
    fs::remove(root / name, ec);  // only when nothing else is left in it
  }
}

std::optional<std::string> ConfigurationRecovery::backup_id() const {
  if (on_disk_) return on_disk_->id;
  return std::nullopt;
}

Result<void> ConfigurationRecovery::restore() const {
  if (on_disk_) return on_disk_->restore();
  std::vector<std::string> failures;
  for (const auto& [path, content] : in_memory_) {
    Result<void> r = content ? kovra_core::atomic::write_atomic(path, *content, true) : remove_file(path);
    if (!r.ok()) failures.push_back(path.string() + ": " + r.error().message());
  }
  if (failures.empty()) return kovra_core::ok();
  return restore_failed(failures);
}

Result<void> ConfigurationRecovery::restore_only(std::size_t index) const {
  if (on_disk_) {
    if (index >= on_disk_->files.size()) return KovraError(ErrorCode::Internal, "no such captured file");
    return kovra_core::backup::restore(on_disk_->files[index]);
  }
  if (index >= in_memory_.size()) return KovraError(ErrorCode::Internal, "no such captured file");
  const auto& [path, content] = in_memory_[index];
  return content ? kovra_core::atomic::write_atomic(path, *content, true) : remove_file(path);
}

bool ConfigurationRecovery::unchanged() const {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    auto then = captured(i);
    auto now = checked_read(paths_[i]);
    if (!then.ok() || !now.ok() || *then != *now) return false;
  }
  return true;
}

Result<void> ConfigurationRecovery::begin(std::string_view vault_handle) {
  fs::path folder;
  if (on_disk_) {
    folder = kovra_core::paths::backups_dir() / "configuration" / operation_id_ / tool_;
  } else {
    folder = pending_writes_dir() / operation_id_ / tool_;
    auto copy = OperationBackup::capture_at(folder, operation_id_ + "/" + tool_, paths_);
    if (!copy.ok()) return std::move(copy).error();
  }
  Json mark = Json::object();
  mark["vault_handle"] = std::string(vault_handle);
  KOVRA_TRY(WriteLog::create(folder / std::string(kWrittenName)));
  KOVRA_TRY(write_mark(folder, std::move(mark)));
  marked_ = folder;
  log_ = std::make_shared<WriteLog>(folder / std::string(kWrittenName), paths_);
  return kovra_core::ok();
}

void ConfigurationRecovery::end() {
  log_.reset();
  if (!marked_) return;
  const fs::path folder = *marked_;
  marked_.reset();
  (void)kovra_core::atomic::fs_ops().unlink((folder / std::string(kInProgressName)).c_str());
  if (!on_disk_) {
    remove_pending_folder(folder);
  } else {
    // Settled: nothing reads the log any more.
    std::error_code ec;
    fs::remove(folder / std::string(kWrittenName), ec);
  }
}

void ConfigurationRecovery::hold() {
  log_.reset();
  marked_.reset();
}

namespace {

// The tool whose files `path` is one of; "lines" for the lines' state.
std::string tool_of(const fs::path& path) {
  for (std::string_view tool : {"codex", "claude", "gemini"}) {
    for (const fs::path& p : target_paths(tool)) {
      if (p == path) return std::string(tool);
    }
  }
  return "";
}

// The providers whose connection a copy of Codex's config.toml may carry:
// the one the settings file names for Codex's binding, and the built-in
// site's.
std::vector<std::string> codex_connection_providers() {
  std::vector<std::string> out{kovra_core::site::SiteConfig::builtin().codex_provider_id};
  auto settings = kovra_core::settings::Settings::load();
  if (!settings.ok()) return out;
  if (auto it = settings->agents.find("codex");
      it != settings->agents.end() && it->second.applied_binding && it->second.applied_binding->codex_provider_id) {
    out.push_back(*it->second.applied_binding->codex_provider_id);
  }
  return out;
}

// The manifest an interrupted write's rollback leaves when some of its files
// are kept as they are: the manifest from before the write, except that a
// kept file keeps the entries recorded for it now, so that the way back from
// their pinned originals stays. A kept Codex file that no entry names gets
// the point's copy from before the write as its pinned original: the system
// did not record the file then, so that copy is the user's own, unless it
// carries this system's connection (a connection cut short before its
// record was saved wrote it): that copy is no way back.
manifest::Manifest merged_manifest(const manifest::Manifest& before, const manifest::Manifest& now,
                                   const OperationBackup& point, const std::set<std::size_t>& kept) {
  manifest::Manifest out = before;
  std::set<std::string> kept_paths;
  for (std::size_t i : kept) kept_paths.insert(point.files[i].original.string());
  for (const auto& [id, entry] : now.files) {
    if (kept_paths.contains(entry.path)) out.files[id] = entry;
  }
  for (std::size_t i : kept) {
    const auto& record = point.files[i];
    const bool named = std::any_of(out.files.begin(), out.files.end(),
                                   [&](const auto& e) { return e.second.path == record.original.string(); });
    std::string_view id;
    if (named) continue;
    if (record.original == kovra_core::paths::codex_config_path()) {
      const std::vector<std::string> providers = codex_connection_providers();
      if (std::any_of(providers.begin(), providers.end(), [&](const std::string& provider) {
            return kovra_agents::codex::copy_carries_connection(record, provider);
          })) {
        continue;
      }
      id = manifest::kCodexConfigOriginal;
    } else if (record.original == kovra_core::paths::codex_auth_path()) {
      id = manifest::kCodexAuth;
    } else {
      continue;
    }
    manifest::ManagedFile& entry = out.files[std::string(id)];
    entry.path = record.original.string();
    entry.pinned_original = record;
    entry.strategy = "pinned copy kept after an interrupted write";
  }
  return out;
}

// Puts back the manifest of `point` (its record `index`) when some files are
// kept: the merge above, written only when it differs from the copy.
Result<void> restore_manifest(const OperationBackup& point, std::size_t index,
                              const std::set<std::size_t>& kept) {
  const auto& record = point.files[index];
  manifest::Manifest before;
  if (record.original_exists) {
    auto copy = kovra_core::atomic::read_optional(record.backup);
    if (!copy.ok()) return std::move(copy).error();
    if (!*copy || kovra_core::backup::sha256_hex(**copy) != record.sha256) {
      return KovraError(ErrorCode::ConfigRestoreFailed, std::string(kovra_core::backup::kHashMismatchMessage));
    }
    if (auto parsed = manifest::from_text(**copy)) before = std::move(*parsed);
  }
  manifest::Manifest now = KOVRA_TRY(manifest::Manifest::load());
  manifest::Manifest merged = merged_manifest(before, now, point, kept);
  if (merged == before) return kovra_core::backup::restore(record);
  return merged.save();
}

// What start-up says about the files it kept.
std::string kept_message(const KeptAfterInterruption& kept) {
  auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : "、") + i;
    return out;
  };
  std::string message = "上次中断的配置写入之后，这些文件又被修改过，已按现状保留，未回滚：" +
                        joined(kept.files) + "。保留时的内容另存为 " + joined(kept.copies) +
                        "；写入前的副本在 " + kept.folder.string() + "（编号与文件对应的 .backup 文件，见 ledger.json）。";
  if (kept.tool == "codex") {
    message += "要回到首次接入前的配置，可使用“恢复原始配置”。";
  } else {
    message += "要回到写入前的状态，可把对应的副本放回原处。";
  }
  return message;
}

// The failure of a step that could not be put back: its point stays, marked,
// in `folder`.
KovraError not_rolled_back(const fs::path& folder, std::string_view what, std::string_view before,
                           const std::vector<std::string>& failures, bool at_start) {
  std::string joined;
  for (const std::string& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return KovraError(ErrorCode::ConfigRestoreFailed,
                    std::string(at_start ? "上次中断的" : "") + std::string(what) + "未能回滚，已保留现场：" +
                        folder.string() +
                        "（" + joined + "）。该文件夹中的副本是" +
                        std::string(before) + "的文件；可将它们放回原处后删除其中的 " +
                        std::string(kInProgressName) + "，再重新启动。")
      .with("path", folder.string());
}

// Puts the files of the marked point in `folder` back from its ledger, file by
// file, and removes the mark once everything to put back is back. False when
// some files were changed since the crash and were kept as they are (see
// recover_interrupted_writes). `what` names the step in the message of a
// failure, `before` what its copies hold; `at_start` tells whether the step
// was cut short in an earlier run or failed in this one.
Result<bool> roll_back_point(const fs::path& folder, const std::vector<fs::path>& allowed,
                             std::string_view what, std::string_view before, bool at_start = true) {
  const fs::path mark = folder / std::string(kInProgressName);
  auto point = OperationBackup::load_ledger(folder, allowed);
  // A point with a damaged copy is not put back in part: the records put
  // back alone would no longer describe the tool's files.
  if (point.ok()) {
    for (const auto& record : point->files) {
      auto copy = kovra_core::atomic::read_optional(record.backup);
      if (!copy.ok() || !*copy || kovra_core::backup::sha256_hex(**copy) != record.sha256) {
        point = KovraError(ErrorCode::ConfigRestoreFailed, record.backup.string() + ": " +
                                                               std::string(kovra_core::backup::kHashMismatchMessage));
        break;
      }
    }
  }
  std::vector<std::string> failures;
  std::set<std::size_t> kept;
  if (!point.ok()) {
    failures.push_back(point.error().message());
  } else {
    const auto written = read_written(folder);
    std::set<std::size_t> untouched;
    for (std::size_t i = 0; i < point->files.size(); ++i) {
      const Standing standing = standing_of(point->files[i], written);
      if (standing == Standing::Neither) kept.insert(i);
      if (standing == Standing::Untouched) untouched.insert(i);
    }
    KeptAfterInterruption note;
    for (std::size_t i = 0; i < point->files.size(); ++i) {
      const auto& record = point->files[i];
      Result<void> r = kovra_core::ok();
      if (untouched.contains(i)) continue;
      if (kept.contains(i)) {
        // What is there now is newer than anything the copies hold.
        const fs::path copy = folder / (std::to_string(i) + ".kept");
        auto now = kovra_core::atomic::read_optional(record.original);
        if (now.ok() && *now) r = kovra_core::atomic::write_atomic(copy, **now, true);
        else if (!now.ok()) r = std::move(now).error();
        if (now.ok() && *now) note.copies.push_back(copy.string());
        note.files.push_back(record.original.string());
        if (note.tool.empty()) note.tool = tool_of(record.original);
      } else if (!kept.empty() && record.original == kovra_core::paths::manifest_path()) {
        r = restore_manifest(*point, i, kept);
      } else {
        r = kovra_core::backup::restore(record);
      }
      if (!r.ok()) failures.push_back(record.original.string() + ": " + r.error().message());
    }
    if (!kept.empty() && failures.empty()) {
      if (note.tool.empty()) note.tool = what == "线路切换" ? "lines" : folder.filename().string();
      Json j = Json::object();
      j["tool"] = note.tool;
      j["files"] = note.files;
      j["copies"] = note.copies;
      Result<std::string> text = json::to_pretty(j);
      Result<void> w = text.ok() ? kovra_core::atomic::write_atomic(folder / std::string(kKeptName), *text, true)
                                 : Result<void>(text.error());
      if (!w.ok()) failures.push_back((folder / std::string(kKeptName)).string() + ": " + w.error().message());
    }
  }
  if (!failures.empty()) return not_rolled_back(folder, what, before, failures, at_start);
  (void)kovra_core::atomic::fs_ops().unlink(mark.c_str());
  return kept.empty();
}

// The secure-store entry a tool write's mark names, if any.
std::optional<std::string> marked_handle(const fs::path& mark) {
  auto text = kovra_core::atomic::read_optional(mark);
  if (!text.ok() || !*text) return std::nullopt;
  try {
    const Json parsed = Json::parse(**text);
    if (parsed.is_object() && parsed.contains("vault_handle") && parsed["vault_handle"].is_string() &&
        !parsed["vault_handle"].get<std::string>().empty()) {
      return parsed["vault_handle"].get<std::string>();
    }
  } catch (const std::exception&) {
    // An unreadable mark still stood for a write under way.
  }
  return std::nullopt;
}

// The additional clients whose files the line switch in `folder` captured;
// all of them when its ledger does not read, so that no record is given up
// for a point that stays.
std::vector<std::string> switch_clients(const fs::path& folder, const std::vector<fs::path>& allowed) {
  std::vector<std::string> out;
  auto point = OperationBackup::load_ledger(folder, allowed);
  for (std::string_view client : kAdditionalStepTools) {
    bool held = !point.ok();
    if (auto files = switch_files(client); !held && files.ok()) {
      for (const auto& record : point->files) {
        held = held || std::find(files->begin(), files->end(), record.original) != files->end();
      }
    }
    if (held) out.emplace_back(client);
  }
  return out;
}

// recover_interrupted_writes(), also naming the tools whose writes were
// rolled back and those whose points stay marked (under way in another
// running process, or kept because they cannot be put back).
Result<std::vector<std::string>> recover_interrupted_writes(std::set<std::string>& rolled_back_tools,
                                                           std::set<std::string>& marked_tools) {
  std::vector<fs::path> allowed = target_paths("codex");
  for (const fs::path& p : target_paths("claude")) allowed.push_back(p);
  for (const fs::path& p : target_paths("gemini")) allowed.push_back(p);
  allowed.push_back(kovra_core::paths::manifest_path());
  allowed.push_back(kovra_core::paths::settings_path());

  std::vector<std::string> handles;
  const fs::path pending = pending_writes_dir();
  const std::vector<fs::path> switch_folders = subfolders(line_switch_dir());
  std::vector<fs::path> switched = allowed;
  switched.push_back(kovra_lines::LinesState::path());
  for (std::string_view client : {"antigravity", "workbuddy", "claude_desktop"}) {
    if (auto files = switch_files(client); files.ok()) switched.insert(switched.end(), files->begin(), files->end());
  }

  // What this start puts back is the start's own writing, for the points
  // still to come as much as for the one it belongs to: a line switch rolled
  // back after the tool write inside it finds the files that write's rollback
  // made as its own.
  std::map<fs::path, std::unique_ptr<WriteLog>> logs;
  auto watch = [&](const fs::path& folder, const std::vector<fs::path>& paths) {
    std::error_code ec;
    const fs::path mark = folder / std::string(kInProgressName);
    if (!fs::is_regular_file(fs::symlink_status(mark, ec))) return;
    // Another instance's write under way keeps its log to itself; a point
    // a restore has settled is no longer rolled back.
    if (mark_writer(mark) == MarkWriter::Running || point_settled(folder)) return;
    auto point = OperationBackup::load_ledger(folder, paths);
    if (!point.ok()) return;
    std::vector<fs::path> originals;
    for (const auto& r : point->files) originals.push_back(r.original);
    logs[folder] = std::make_unique<WriteLog>(folder / std::string(kWrittenName), originals);
  };
  for (const fs::path& root : {kovra_core::paths::backups_dir() / "configuration", pending}) {
    for (const fs::path& folder : point_folders(root)) watch(folder, allowed);
  }
  for (const fs::path& folder : switch_folders) watch(folder, switched);

  for (const fs::path& root : {kovra_core::paths::backups_dir() / "configuration", pending}) {
    const bool transient = root == pending;
    for (const fs::path& folder : point_folders(root)) {
      const fs::path mark = folder / std::string(kInProgressName);
      std::error_code ec;
      if (fs::is_regular_file(fs::symlink_status(mark, ec))) {
        // Another instance's write under way is its own to settle.
        if (mark_writer(mark) == MarkWriter::Running) {
          marked_tools.insert(folder.filename().string());
          continue;
        }
        // A restore put the files back from this point since: rolling it
        // back now would undo the restore and whatever came after. Its
        // copies stay.
        if (point_settled(folder)) continue;
        const std::optional<std::string> handle = marked_handle(mark);
        // A point that cannot be put back does not stop start-up: it stays
        // as it is, marked, and the pages describe it (kept_points).
        const Result<bool> done = roll_back_point(folder, allowed, "工具配置", "操作前");
        logs.erase(folder);
        if (!done.ok()) {
          marked_tools.insert(folder.filename().string());
          continue;
        }
        const bool rolled_back = *done;
        // Files edited since keep the secure-store entry they may name.
        if (rolled_back && handle) handles.push_back(*handle);
        if (rolled_back) rolled_back_tools.insert(folder.filename().string());
      }
      // The copy kept only for a write under way is no longer needed, unless
      // it is the way back from files kept as they were.
      if (transient && !fs::exists(folder / std::string(kKeptName), ec)) remove_pending_folder(folder);
    }
  }

  // A line switch cut short: every tool goes back to the line it was on. The
  // secure-store entries of bindings the switch made are no longer named by
  // the settings put back.
  std::error_code ec;
  for (const fs::path& folder : switch_folders) {
    const fs::path mark = folder / std::string(kInProgressName);
    if (fs::is_regular_file(fs::symlink_status(mark, ec))) {
      // The additional clients' records of their originals go back with
      // their files, or wait with the point for a later start.
      if (point_settled(folder)) continue;
      const std::vector<std::string> clients = switch_clients(folder, switched);
      if (mark_writer(mark) == MarkWriter::Running) {
        marked_tools.insert(clients.begin(), clients.end());
        continue;
      }
      const std::set<std::string> before_rollback = binding_handles();
      const Result<bool> done = roll_back_point(folder, switched, "线路切换", "切换前");
      logs.erase(folder);
      if (!done.ok()) {
        marked_tools.insert(clients.begin(), clients.end());
        continue;
      }
      if (*done) {
        rolled_back_tools.insert(clients.begin(), clients.end());
        const std::set<std::string> after_rollback = binding_handles();
        for (const std::string& h : before_rollback) {
          if (!after_rollback.contains(h)) handles.push_back(h);
        }
      }
    }
    if (!fs::exists(folder / std::string(kKeptName), ec)) remove_pending_folder(folder);
  }
  return handles;
}

constexpr std::string_view kAdditionalStepPrefix = "additional-step-";

std::string step_entry(std::string_view tool) { return std::string(kAdditionalStepPrefix) + std::string(tool); }

// The step entry of an additional client: {"record": text or null} and, once
// the step is about to store a key, "key": the key's entry name.
Result<std::optional<Json>> read_step(const kovra_core::vault::Vault& vault, const std::string& step) {
  auto text = vault.get(step);
  if (!text.ok()) return std::move(text).error();
  if (!*text) return std::optional<Json>();
  Json parsed;
  try {
    parsed = Json::parse((*text)->view());
  } catch (const std::exception&) {
    parsed = nullptr;
  }
  const bool valid = parsed.is_object() && parsed.contains("record") &&
                     (parsed["record"].is_null() || parsed["record"].is_string()) &&
                     (!parsed.contains("key") || parsed["key"].is_string());
  if (!valid) {
    kovra_core::secret_json::wipe_strings(parsed);
    parsed = nullptr;
  }
  return std::optional<Json>(std::move(parsed));
}

Result<void> write_step(const kovra_core::vault::Vault& vault, const std::string& step, Json& entry) {
  auto text = json::to_compact(entry);
  kovra_core::secret_json::wipe_strings(entry);
  if (!text.ok()) return std::move(text).error();
  Result<void> kept = vault.set(step, *text);
  kovra_core::wipe(*text);
  return kept;
}

// Keeps the record of `tool`'s original as it is now in the step's entry.
Result<void> open_step(std::string_view tool, const kovra_core::vault::Vault& vault) {
  auto record = vault.get(std::string(additional_clients::kOriginalEntryPrefix) + std::string(tool));
  if (!record.ok()) return std::move(record).error();
  Json entry = Json::object();
  entry["record"] = *record ? Json(std::string((*record)->view())) : Json(nullptr);
  return write_step(vault, step_entry(tool), entry);
}

// Puts the record of an additional client's step back as it was before the
// step and, with `key`, deletes the key the step stored; the entry stays.
// False when there is no entry.
Result<bool> put_back_record(const kovra_core::vault::Vault& vault, std::string_view tool, bool key) {
  std::optional<Json> read = KOVRA_TRY(read_step(vault, step_entry(tool)));
  if (!read) return false;
  Json& parsed = *read;
  // A damaged entry cannot say what the record was: the record stays as it
  // is, and a restore that no longer matches the files refuses.
  if (parsed.is_null()) return true;
  const std::string record = std::string(additional_clients::kOriginalEntryPrefix) + std::string(tool);
  Result<void> put = parsed["record"].is_null()
                         ? vault.remove(record)
                         : vault.set(record, parsed["record"].get_ref<const std::string&>());
  if (put.ok() && key && parsed.contains("key")) put = vault.remove(parsed["key"].get_ref<const std::string&>());
  kovra_core::secret_json::wipe_strings(parsed);
  if (!put.ok()) return std::move(put).error();
  return true;
}

// Puts the record of an additional client's step back as it was before the
// step, and deletes the key it stored, when its files were rolled back; the
// step's entry goes either way.
Result<void> settle_additional_step(const kovra_core::vault::Vault& vault, std::string_view tool,
                                    bool rolled_back) {
  if (rolled_back) {
    if (!KOVRA_TRY(put_back_record(vault, tool, /*key=*/true))) return kovra_core::ok();
  } else {
    std::optional<Json> read = KOVRA_TRY(read_step(vault, step_entry(tool)));
    if (!read) return kovra_core::ok();
    kovra_core::secret_json::wipe_strings(*read);
  }
  return vault.remove(step_entry(tool));
}

// The additional clients whose step entry a line switch under way holds:
// the clients' own steps inside the switch leave it to the switch.
std::mutex& enclosed_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& enclosed_steps() {
  static std::set<std::string> tools;
  return tools;
}
bool enclosed_by_switch(std::string_view tool) {
  std::lock_guard held(enclosed_mutex());
  return enclosed_steps().contains(std::string(tool));
}

}  // namespace

Result<std::vector<std::string>> recover_interrupted_writes() {
  std::set<std::string> tools;
  std::set<std::string> marked;
  return recover_interrupted_writes(tools, marked);
}

namespace {

// Puts back each file of `point` that is no longer as captured.
Result<void> put_back_changed(const ConfigurationRecovery& point) {
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < point.paths().size(); ++i) {
    auto then = point.captured(i);
    auto now = checked_read(point.paths()[i]);
    if (then.ok() && now.ok() && *then == *now) continue;
    if (Result<void> r = point.restore_only(i); !r.ok()) {
      failures.push_back(point.paths()[i].string() + ": " + r.error().message());
    }
  }
  if (failures.empty()) return kovra_core::ok();
  return restore_failed(failures);
}

Result<void> run_step(std::string_view tool, const std::function<Result<void>()>& body,
                      bool whole) {
  auto point = ConfigurationRecovery::capture(operation_id(), tool, /*in_memory=*/true);
  if (!point.ok()) return std::move(point).error();
  if (auto marked = point->begin(""); !marked.ok()) {
    point->end();
    return marked;
  }
  Result<void> done = body();
  if (done.ok() || !whole) {
    point->end();
    return done;
  }
  Result<void> back = put_back_changed(*point);
  if (back.ok()) {
    point->end();
    return done;
  }
  point->hold();
  return std::move(done).error().with("restore_error", back.error().message());
}

}  // namespace

std::vector<std::string> logged_digests(const fs::path& folder, const fs::path& file) {
  std::vector<std::string> out;
  const std::string key = path_key(file);
  for (const auto& [path, writes] : read_written(folder)) {
    if (path_key(path) != key) continue;
    for (const Written& w : writes) {
      if (!w.removed) out.push_back(w.sha256);
    }
  }
  return out;
}

std::optional<bool> logged_change(const fs::path& folder, const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(folder / std::string(kWrittenName), ec))) return std::nullopt;
  const std::string key = path_key(file);
  for (const auto& [path, writes] : read_written(folder)) {
    if (path_key(path) == key && !writes.empty()) return true;
  }
  return false;
}

Result<void> as_one_step(std::string_view tool, const std::function<Result<void>()>& body) {
  return run_step(tool, body, /*whole=*/false);
}

Result<void> as_whole_step(std::string_view tool, const std::function<Result<void>()>& body) {
  return run_step(tool, body, /*whole=*/true);
}

void end_held_steps(std::string_view tool) {
  for (const fs::path& operation : subfolders(pending_writes_dir())) {
    const fs::path folder = operation / std::string(tool);
    const fs::path mark = folder / std::string(kInProgressName);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(mark, ec)) || mark_writer(mark) != MarkWriter::ThisProcess) continue;
    (void)kovra_core::atomic::fs_ops().unlink(mark.c_str());
    if (!fs::exists(folder / std::string(kKeptName), ec)) remove_pending_folder(folder);
  }
}

Result<void> put_back_held_steps(std::string_view tool, const kovra_core::vault::Vault* vault) {
  std::vector<fs::path> allowed = KOVRA_TRY(switch_files(tool));
  allowed.push_back(kovra_core::paths::manifest_path());
  allowed.push_back(kovra_core::paths::settings_path());
  const fs::path pending = pending_writes_dir();
  for (const fs::path& root : {kovra_core::paths::backups_dir() / "configuration", pending}) {
    for (const fs::path& folder : point_folders(root)) {
      if (folder.filename() != tool) continue;
      const fs::path mark = folder / std::string(kInProgressName);
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(mark, ec)) || mark_writer(mark) != MarkWriter::ThisProcess ||
          point_settled(folder)) {
        continue;
      }
      // Still not put back: the mark stays for the next start, and the new
      // step does not start from the files the failed one left.
      const bool rolled_back =
          KOVRA_TRY(roll_back_point(folder, allowed, "工具配置", "操作前", /*at_start=*/false));
      if (vault != nullptr && is_step_client(tool)) {
        KOVRA_TRY(settle_additional_step(*vault, tool, rolled_back));
      }
      if (root == pending && !fs::exists(folder / std::string(kKeptName), ec)) remove_pending_folder(folder);
    }
  }
  return kovra_core::ok();
}

Result<void> additional_client_step(std::string_view tool, const kovra_core::vault::Vault& vault,
                                    const std::function<Result<void>()>& body) {
  // The record a retry keeps of the original is the one from before the
  // first, failed step.
  if (!enclosed_by_switch(tool)) KOVRA_TRY(put_back_held_steps(tool, &vault));
  // Inside a line switch the entry is the switch's: it holds the record from
  // before the whole switch and goes when the switch is settled.
  const bool enclosed = enclosed_by_switch(tool);
  if (!enclosed) KOVRA_TRY(open_step(tool, vault));
  // Left behind, the entry goes at the next start.
  auto settle = [&](Result<void> done) {
    if (!enclosed) (void)vault.remove(step_entry(tool));
    return done;
  };
  auto point = ConfigurationRecovery::capture(operation_id(), tool, /*in_memory=*/true);
  if (!point.ok()) return settle(std::move(point).error());
  if (Result<void> marked = point->begin(""); !marked.ok()) {
    point->end();
    return settle(std::move(marked));
  }
  Result<void> done = body();
  // A failure that could not undo its own writes (the disk is full) keeps
  // its mark and the entry, so that the next start puts the files and the
  // record back together; the files it never wrote stay as they are.
  if (!done.ok() && !point->unchanged()) {
    point->hold();
    if (enclosed) {
      std::lock_guard held(enclosed_mutex());
      enclosed_steps().erase(std::string(tool));
    }
    return done;
  }
  point->end();
  // This step started from what the tool's steps held before left, and has
  // settled it.
  if (done.ok()) end_held_steps(tool);
  return settle(std::move(done));
}

Result<void> note_additional_step_key(std::string_view tool, const kovra_core::vault::Vault& vault,
                                      std::string_view key_entry) {
  const std::string step = step_entry(tool);
  std::optional<Json> entry = KOVRA_TRY(read_step(vault, step));
  if (!entry || entry->is_null()) {
    return KovraError(ErrorCode::Internal, "no step under way for the key");
  }
  (*entry)["key"] = std::string(key_entry);
  return write_step(vault, step, *entry);
}

Result<LineSwitchStep> LineSwitchStep::begin(const std::vector<std::string>& tools,
                                             const kovra_core::vault::Vault& vault) {
  std::vector<fs::path> files;
  std::vector<std::string> clients;
  for (const std::string& tool : tools) {
    const std::vector<fs::path> own = KOVRA_TRY(switch_files(tool));
    files.insert(files.end(), own.begin(), own.end());
    if (is_step_client(tool)) clients.push_back(tool);
  }
  files.push_back(kovra_core::paths::manifest_path());
  files.push_back(kovra_core::paths::settings_path());
  files.push_back(kovra_lines::LinesState::path());
  LineSwitchStep out;
  out.vault_ = &vault;
  // The records before the mark: a start that finds the mark finds them.
  // One left without a mark goes at the next start, the record as it is.
  for (const std::string& client : clients) {
    if (Result<void> kept = open_step(client, vault); !kept.ok()) {
      out.close_steps();
      return std::move(kept).error();
    }
    out.clients_.push_back(client);
    std::lock_guard held(enclosed_mutex());
    enclosed_steps().insert(client);
  }
  const std::string id = operation_id();
  const fs::path folder = line_switch_dir() / id;
  Result<void> marked = kovra_core::ok();
  if (auto copy = OperationBackup::capture_at(folder, id, files); !copy.ok()) marked = std::move(copy).error();
  if (marked.ok()) marked = WriteLog::create(folder / std::string(kWrittenName));
  if (marked.ok()) marked = write_mark(folder, Json::object());
  if (!marked.ok()) {
    remove_pending_folder(folder);
    out.close_steps();
    return std::move(marked).error();
  }
  out.folder_ = folder;
  out.files_ = files;
  out.log_ = std::make_shared<WriteLog>(folder / std::string(kWrittenName), files);
  return out;
}

std::vector<std::string> LineSwitchStep::release_steps() {
  std::lock_guard held(enclosed_mutex());
  std::vector<std::string> out;
  // A client's own step that kept its mark took its entry over.
  for (const std::string& client : std::exchange(clients_, {})) {
    if (enclosed_steps().erase(client) > 0) out.push_back(client);
  }
  return out;
}

void LineSwitchStep::close_steps() {
  for (const std::string& client : release_steps()) (void)vault_->remove(step_entry(client));
}

void LineSwitchStep::end() {
  log_.reset();
  if (folder_) {
    const fs::path folder = *folder_;
    folder_.reset();
    (void)kovra_core::atomic::fs_ops().unlink((folder / std::string(kInProgressName)).c_str());
    remove_pending_folder(folder);
  }
  // Settled: the records stay as the switch left them.
  close_steps();
}

Result<bool> LineSwitchStep::roll_back() {
  // The log holds the switch's own writes; putting them back is not one of
  // them.
  log_.reset();
  const std::vector<std::string> clients = release_steps();
  if (!folder_) return true;
  const fs::path folder = *folder_;
  folder_.reset();
  // The additional clients' records first: should a file then fail, the
  // mark stays, and the next start puts the files back to match them.
  std::vector<std::string> failures;
  for (const std::string& client : clients) {
    if (auto put = put_back_record(*vault_, client, /*key=*/false); !put.ok()) {
      failures.push_back(step_entry(client) + ": " + put.error().message());
    }
  }
  if (!failures.empty()) return not_rolled_back(folder, "线路切换", "切换前", failures, /*at_start=*/false);
  const Result<bool> done = roll_back_point(folder, files_, "线路切换", "切换前", /*at_start=*/false);
  // Not put back: the entries wait with the mark for the next start.
  if (!done.ok()) return done;
  for (const std::string& client : clients) (void)settle_additional_step(*vault_, client, *done);
  std::error_code ec;
  if (!fs::exists(folder / std::string(kKeptName), ec)) remove_pending_folder(folder);
  return done;
}

Result<void> recover_tool_writes_at_start(const kovra_core::vault::Vault& vault) {
  std::set<std::string> rolled_back;
  // A step whose point stays marked keeps its entry for the start that
  // settles it.
  std::set<std::string> marked;
  auto handles = recover_interrupted_writes(rolled_back, marked);
  if (!handles.ok()) return std::move(handles).error();
  for (const std::string& handle : *handles) (void)vault.remove(handle);
  for (std::string_view tool : kAdditionalStepTools) {
    if (marked.contains(std::string(tool))) continue;
    KOVRA_TRY(settle_additional_step(vault, tool, rolled_back.contains(std::string(tool))));
  }
  // Beside every file this system writes, only its own temporaries of ended
  // runs go: a write cut short leaves a copy that may hold a key. A place
  // that is a link to another folder (a dotfiles folder) is written through
  // the link, and so is swept where it leads; links inside it are not
  // followed.
  for (const WrittenPlace& place : written_places(vault)) {
    std::error_code ec;
    const fs::path folder = fs::canonical(place.folder, ec);
    if (ec) continue;
    kovra_core::atomic::remove_stale_temps(folder, place.depth);
  }
  // A conversation move cut short: its half-committed conversations are put
  // back and its temporary copies of session files go.
  kovra_migrate::recover::settle_at_start(kovra_core::paths::codex_home());
  return kovra_core::ok();
}

std::vector<KeptAfterInterruption> kept_after_interrupted_writes() {
  std::vector<fs::path> folders = point_folders(kovra_core::paths::backups_dir() / "configuration");
  for (const fs::path& f : point_folders(pending_writes_dir())) folders.push_back(f);
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(line_switch_dir(), ec))) {
    for (fs::directory_iterator it(line_switch_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      if (fs::is_directory(it->symlink_status(e))) folders.push_back(it->path());
    }
  }
  std::vector<KeptAfterInterruption> out;
  for (const fs::path& folder : folders) {
    auto text = checked_read(folder / std::string(kKeptName));
    if (!text.ok() || !*text) continue;
    KeptAfterInterruption kept;
    kept.folder = folder;
    try {
      const Json j = Json::parse(**text);
      kept.tool = j.at("tool").get<std::string>();
      kept.files = j.at("files").get<std::vector<std::string>>();
      kept.copies = j.at("copies").get<std::vector<std::string>>();
    } catch (const std::exception&) {
      kept.files.push_back((folder / std::string(kKeptName)).string());
    }
    kept.message = kept_message(kept);
    out.push_back(std::move(kept));
  }
  // Operation ids lead with their time.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const std::string x = a.folder.parent_path().filename().string() + "/" + a.folder.filename().string();
    const std::string y = b.folder.parent_path().filename().string() + "/" + b.folder.filename().string();
    return x > y;
  });
  return out;
}

Result<std::optional<std::string>> ConfigurationRecovery::captured(std::size_t index) const {
  if (on_disk_) {
    if (index >= on_disk_->files.size()) return KovraError(ErrorCode::Internal, "no such captured file");
    const auto& record = on_disk_->files[index];
    if (!record.original_exists) return std::optional<std::string>();
    auto copy = kovra_core::atomic::read_optional(record.backup);
    if (!copy.ok()) return std::move(copy).error();
    if (!*copy || kovra_core::backup::sha256_hex(**copy) != record.sha256) {
      return KovraError(ErrorCode::ConfigRestoreFailed, std::string(kovra_core::backup::kHashMismatchMessage));
    }
    return copy;
  }
  if (index >= in_memory_.size()) return KovraError(ErrorCode::Internal, "no such captured file");
  return in_memory_[index].second;
}

}  // namespace kovra_app::configuration
