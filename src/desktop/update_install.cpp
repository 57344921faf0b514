#include "desktop/update_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

#include <spdlog/spdlog.h>

#include "agents/installer/archive.h"
#include "core/atomic.h"
#include "core/formats/json.h"

namespace kovra_desktop::install {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::error::ErrorCode;
namespace fs = std::filesystem;

namespace {

KovraError io_error(std::string what, int err) {
  return KovraError(ErrorCode::Io, what + ": " + std::strerror(err));
}

Result<InstallTarget> read_install() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return io_error("cannot find the running executable", ec.value());
  return InstallTarget{exe.parent_path(), exe.filename()};
}

// Unpacks the package (held in memory) with the installer's guarded
// unpacker: no absolute paths, "..", hard links, devices, links out of the
// folder or writes through links; set-id bits dropped.
Result<void> unpack(std::string_view package, const fs::path& into) {
  return kovra_agents::install::unpack_tar(package, into);
}

// Exchanges two existing paths atomically.
int exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Syncs a file or folder's data and, for a folder, its entries.
int sync_path(const fs::path& p, bool folder) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return -1;
  int r = ::fsync(fd);
  // Some file systems cannot sync a folder; there is nothing more to do.
  if (r != 0 && folder && errno == EINVAL) r = 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return r;
}

// Syncs every regular file and folder below `root`, and `root` itself.
Result<void> sync_tree(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(st) || fs::is_directory(st)) {
      if (sync_path(it->path(), fs::is_directory(st)) != 0)
        return io_error("cannot sync the unpacked update", errno);
    }
  }
  if (ec) return io_error("cannot sync the unpacked update", ec.value());
  if (sync_path(root, true) != 0) return io_error("cannot sync the unpacked update", errno);
  return {};
}

struct JournalEntry {
  std::string name;
  bool existed = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

struct Journal {
  std::string staging;  // the staging folder's name inside the installation
  std::vector<JournalEntry> entries;
};

fs::path journal_path(const InstallTarget& target) {
  return target.root / std::string(kInstallJournal);
}

Result<void> write_journal(const InstallTarget& target, const Journal& journal) {
  kovra_core::json::Json entries = kovra_core::json::Json::array();
  for (const JournalEntry& e : journal.entries)
    entries.push_back({{"name", e.name}, {"existed", e.existed}, {"dev", e.dev}, {"ino", e.ino}});
  const kovra_core::json::Json doc = {{"staging", journal.staging}, {"entries", entries}};
  const auto text = KOVRA_TRY(kovra_core::json::to_compact(doc));
  return kovra_core::atomic::write_atomic(journal_path(target), text, /*private_file=*/true);
}

Result<std::optional<Journal>> read_journal(const InstallTarget& target) {
  const auto text = KOVRA_TRY(kovra_core::atomic::read_optional(journal_path(target)));
  if (!text) return std::optional<Journal>{};
  const auto bad = [] {
    return KovraError(ErrorCode::Io, "the journal of an interrupted update cannot be read");
  };
  auto doc = kovra_core::json::parse(*text);
  if (!doc) return bad();
  const kovra_core::json::Json& v = doc->value();
  if (!v.is_object() || !v.contains("staging") || !v["staging"].is_string() ||
      !v.contains("entries") || !v["entries"].is_array())
    return bad();
  Journal j;
  j.staging = v["staging"].get<std::string>();
  if (!j.staging.starts_with(".kovra-update-") || j.staging.find('/') != std::string::npos)
    return bad();
  for (const auto& e : v["entries"]) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string() ||
        !e.contains("existed") || !e["existed"].is_boolean() || !e.contains("dev") ||
        !e["dev"].is_number_unsigned() || !e.contains("ino") || !e["ino"].is_number_unsigned())
      return bad();
    JournalEntry entry{e["name"].get<std::string>(), e["existed"].get<bool>(),
                       e["dev"].get<std::uint64_t>(), e["ino"].get<std::uint64_t>()};
    if (entry.name.empty() || entry.name == "." || entry.name == ".." ||
        entry.name.find('/') != std::string::npos)
      return bad();
    j.entries.push_back(std::move(entry));
  }
  return std::optional<Journal>(std::move(j));
}

// Puts back, newest first, every entry of `journal` whose path in the
// installation names the new entry, then syncs both folders.
Result<void> put_back(const InstallTarget& target, const Journal& journal) {
  const fs::path staging = target.root / journal.staging;
  for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
    const fs::path installed = target.root / it->name;
    const fs::path saved = staging / it->name;
    struct stat st {};
    if (::lstat(installed.c_str(), &st) != 0) continue;
    if (static_cast<std::uint64_t>(st.st_dev) != it->dev ||
        static_cast<std::uint64_t>(st.st_ino) != it->ino)
      continue;  // never swapped in, or already put back
    const int r = it->existed ? exchange(saved, installed)
                              : ::renameat2(AT_FDCWD, installed.c_str(), AT_FDCWD, saved.c_str(),
                                            RENAME_NOREPLACE);
    if (r != 0)
      return io_error("cannot put the previous version back", errno).with("entry", it->name);
  }
  if (sync_path(target.root, true) != 0 || sync_path(staging, true) != 0)
    return io_error("cannot put the previous version back", errno);
  return {};
}

// Removes the journal, the moment an install counts as done or undone.
Result<void> drop_journal(const InstallTarget& target) {
  if (::unlink(journal_path(target).c_str()) != 0 && errno != ENOENT)
    return io_error("cannot finish the update", errno);
  if (sync_path(target.root, true) != 0) return io_error("cannot finish the update", errno);
  return {};
}

}  // namespace

int InstallSteps::swap(const fs::path& from, const fs::path& to, bool exists) {
  return exists ? exchange(from, to) : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                                                   RENAME_NOREPLACE);
}

Result<InstallTarget> current_install() {
  static const Result<InstallTarget> cached = read_install();
  return cached;
}

Result<void> install_package(const InstallTarget& target, std::string_view package) {
  InstallSteps steps;
  return install_package(target, package, steps);
}

Result<void> install_package(const InstallTarget& target, std::string_view package,
                             InstallSteps& steps) {
  // What an earlier install left half done is put back first.
  KOVRA_TRY(recover_interrupted_install(target));

  std::string pattern = (target.root / ".kovra-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return io_error("cannot prepare the update beside the installation", errno);
  const fs::path staging(pattern);
  const auto fail = [&staging](KovraError e) -> Result<void> {
    remove_tree(staging);
    return e;
  };
  if (auto unpacked = unpack(package, staging); !unpacked) return fail(unpacked.error());

  // The package must hold the application itself, ready to run.
  struct stat st {};
  if (::lstat((staging / target.executable).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & S_IXUSR) == 0)
    return fail(KovraError(ErrorCode::Io, "the update package does not hold the application"));

  std::error_code ec;
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(staging, ec)) names.push_back(e.path().filename());
  if (ec) return fail(io_error("cannot read the unpacked update", ec.value()));
  // The executable last, so that a failure before it leaves the old one.
  std::stable_partition(names.begin(), names.end(),
                        [&](const fs::path& p) { return p != *target.executable.begin(); });
  if (auto synced = sync_tree(staging); !synced) return fail(synced.error());

  Journal journal;
  journal.staging = staging.filename().string();
  for (const fs::path& name : names) {
    struct stat fresh {};
    struct stat old {};
    if (::lstat((staging / name).c_str(), &fresh) != 0)
      return fail(io_error("cannot read the unpacked update", errno));
    journal.entries.push_back({name.string(), ::lstat((target.root / name).c_str(), &old) == 0,
                               static_cast<std::uint64_t>(fresh.st_dev),
                               static_cast<std::uint64_t>(fresh.st_ino)});
  }
  if (auto written = write_journal(target, journal); !written) return fail(written.error());

  // Replaced entries land in the staging folder under their own names; on a
  // failure they are swapped back before the folder goes.
  for (const JournalEntry& entry : journal.entries) {
    if (steps.swap(staging / entry.name, target.root / entry.name, entry.existed) == 0) continue;
    const KovraError failed = io_error("cannot put the update in place", errno);
    if (auto undone = put_back(target, journal); !undone) {
      // The old copies are still in the staging folder and the journal names
      // them; the next start tries again.
      spdlog::error("update install: {}", undone.error().to_string());
      return failed;
    }
    if (auto dropped = drop_journal(target); !dropped) return failed;
    remove_tree(staging);
    return failed;
  }
  if (sync_path(target.root, true) != 0 || sync_path(staging, true) != 0)
    spdlog::warn("update install: cannot sync the installation folder: {}", std::strerror(errno));
  KOVRA_TRY(drop_journal(target));
  remove_tree(staging);
  return {};
}

Result<bool> recover_interrupted_install(const InstallTarget& target) {
  const std::optional<Journal> journal = KOVRA_TRY(read_journal(target));
  bool rolled_back = false;
  if (journal) {
    KOVRA_TRY(put_back(target, *journal));
    KOVRA_TRY(drop_journal(target));
    rolled_back = true;
  }
  // Staging folders that no journal names: an unpack cut short, or the
  // leftovers of an install that finished.
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (const auto& e : fs::directory_iterator(target.root, ec))
    if (e.path().filename().string().starts_with(".kovra-update-") &&
        e.path().filename() != std::string(kInstallJournal))
      leftovers.push_back(e.path());
  for (const fs::path& p : leftovers) remove_tree(p);
  // A journal write cut short leaves its temporary copy beside the journal.
  kovra_core::atomic::remove_stale_temps(target.root, 0);
  return rolled_back;
}

Result<void> exec_replace(const fs::path& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  return io_error("cannot start the updated application", errno);
}

Result<void> restart_self() {
  const InstallTarget target = KOVRA_TRY(current_install());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (args.empty()) args.push_back((target.root / target.executable).string());
  return exec_replace(target.root / target.executable, args);
}

}  // namespace kovra_desktop::install
