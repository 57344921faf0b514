#include "desktop/update_install.h"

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

#include "agents/installer/archive.h"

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
