#include "desktop/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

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

// A path inside the archive that stays inside the folder it is unpacked to.
bool safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  const fs::path p(name);
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

// Whether writing `name` under `into` would follow a symbolic link that an
// earlier entry made: one of its folders, or the entry itself.
bool through_link(const fs::path& into, std::string_view name) {
  fs::path at = into;
  for (const auto& part : fs::path(name).relative_path()) {
    if (part.empty() || part == ".") continue;
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;  // nothing there yet
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct ArchiveWriter {
  archive* a = archive_write_disk_new();
  ~ArchiveWriter() { archive_write_free(a); }
};

Result<void> unpack(std::string_view package, const fs::path& into) {
  ArchiveReader in;
  ArchiveWriter out;
  archive_read_support_format_tar(in.a);
  archive_read_support_filter_gzip(in.a);
  archive_read_support_filter_xz(in.a);
  archive_read_support_filter_zstd(in.a);
  // Entries are written under `into` by absolute path; their own names were
  // checked to be relative, and links inside the folder by through_link().
  archive_write_disk_set_options(
      out.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.a, package.data(), package.size()) != ARCHIVE_OK)
    return KovraError(ErrorCode::Io, "the update package is not an archive");
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return KovraError(ErrorCode::Io, std::string("cannot read the update package: ") +
                                           archive_error_string(in.a));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    while (name.starts_with("./")) name.erase(0, 2);
    if (name.empty() || name == ".") continue;
    const auto type = archive_entry_filetype(entry);
    if (!safe_relative(name) || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) ||
        archive_entry_hardlink(entry) != nullptr || through_link(into, name))
      return KovraError(ErrorCode::Io, "the update package holds an entry that is refused")
          .with("entry", name);
    archive_entry_set_pathname(entry, (into / name).c_str());
    if (archive_write_header(out.a, entry) != ARCHIVE_OK)
      return KovraError(ErrorCode::Io, std::string("cannot unpack the update package: ") +
                                           archive_error_string(out.a));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(in.a, &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK || archive_write_data_block(out.a, block, size, offset) != ARCHIVE_OK)
        return KovraError(ErrorCode::Io, "cannot unpack the update package");
    }
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK)
      return KovraError(ErrorCode::Io, "cannot unpack the update package");
  }
  if (archive_write_close(out.a) != ARCHIVE_OK)
    return KovraError(ErrorCode::Io, "cannot unpack the update package");
  return {};
}

// Exchanges two existing paths atomically.
int exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

Result<InstallTarget> current_install() {
  static const Result<InstallTarget> cached = read_install();
  return cached;
}

Result<void> install_package(const InstallTarget& target, std::string_view package) {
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
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(staging, ec)) entries.push_back(e.path().filename());
  if (ec) return fail(io_error("cannot read the unpacked update", ec.value()));
  // The executable last, so that a failure before it leaves the old one.
  std::stable_partition(entries.begin(), entries.end(),
                        [&](const fs::path& p) { return p != *target.executable.begin(); });

  // Replaced entries land in the staging folder under their own names and
  // go with it.
  for (const fs::path& name : entries) {
    const fs::path from = staging / name;
    const fs::path to = target.root / name;
    struct stat existing {};
    const bool exists = ::lstat(to.c_str(), &existing) == 0;
    const int r = exists ? exchange(from, to) : ::rename(from.c_str(), to.c_str());
    if (r != 0) return fail(io_error("cannot put the update in place", errno));
  }
  remove_tree(staging);
  return {};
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
