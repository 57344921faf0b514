/*
 * Installs an LTS build of Node.js from a mirror into a private folder and points a "current" link
 * at it. install_nodejs_minimum first looks for a Node.js and npm that will do, then settles on
 * one version and tries the mirrors in turn for its sum and package. The package, cached or
 * freshly downloaded, goes to install_node_package, which verifies it, unpacks it into a staging
 * folder and moves the result into place.
 */
#include "agents/installer/node_install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "agents/installer/archive.h"
#include "core/paths.h"

namespace kovra_agents::install {
namespace fs = std::filesystem;
namespace http = kovra_core::http;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

namespace {

#if defined(__x86_64__)
// Ends the folder name, as in "node-v22.1.0-linux-x64", which must match the top folder inside the
// archive.
constexpr std::string_view kArch = "x64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
#error "no Node.js build is published for this machine"
#endif

// Takes off every leading "v", so node_folder_name gives the same name for "22.1.0" and "v22.1.0".
std::string_view strip_v(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

// Removes a folder tree on every way out unless released.
class TreeGuard {
 public:
  explicit TreeGuard(fs::path path) : path_(std::move(path)) {}
  ~TreeGuard() {
    // The error code keeps remove_all from throwing out of a destructor; what cannot be removed
    // stays behind.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;

 private:
  fs::path path_;
};

class Fd {
 public:
  // Takes ownership. A negative number from a failed open is accepted and never closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A symbolic link is not plain, as lstat() does not follow it. This agrees with the O_NOFOLLOW
// open in install_node_package, which fails on a linked package.
bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Points the link `link` at `target` in one step (a new link renamed over it).
Result<void> replace_link(const fs::path& link, const std::string& target) {
  // The process id separates processes and the counter separates threads, giving names like
  // ".current-4321-0". If a name is already taken, the next number is tried.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path tmp = link.parent_path() / (".current-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(counter.fetch_add(1)));
    if (::symlink(target.c_str(), tmp.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return KovraError::last_os_error();
    }
    // rename() replaces an old link in one step, so "current" is not missing in between. It fails
    // when a real folder stands there, and the temporary link is then removed.
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
      // Read before unlink(), which may change errno.
      const KovraError error = KovraError::last_os_error();
      ::unlink(tmp.c_str());
      return error;
    }
    return {};
  }
  return KovraError::io(EEXIST);
}

void report(const NodeInstallOptions& options, Progress p) {
  if (options.progress) options.progress(p);
}

KovraError from_mirror(const std::string& mirror, const KovraError& error) {
  return KovraError(error.code(), mirror + ": " + error.message()).with("mirror", mirror);
}

}  // namespace

std::string node_folder_name(std::string_view version) {
  return "node-v" + std::string(strip_v(version)) + "-linux-" + std::string(kArch);
}

std::string node_package_filename(std::string_view version) {
  return node_folder_name(version) + ".tar.xz";
}

// Packages stay here after an install, so a later run can do without the download.
fs::path node_cache_dir() { return kovra_core::paths::kovra_runtime_dir() / "node-cache"; }

Result<ToolCheck> install_node_package(const fs::path& package, std::string_view integrity,
                                       std::string_view version) {
  const std::optional<fs::path> node_dir = private_node_dir();
  if (!node_dir)
    return KovraError(ErrorCode::NodeInstallRequired,
                      "no home folder to install Node.js into");
  // The bytes unpacked are the bytes just verified: one descriptor for both.
  Fd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return KovraError::last_os_error();
  if (!verify_fd_integrity(fd.get(), integrity))
    return KovraError(ErrorCode::ChecksumMismatch, "sha256 integrity mismatch");
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return KovraError::last_os_error();

  std::error_code ec;
  fs::create_directories(*node_dir, ec);
  if (ec) return KovraError::io(ec);
  // Staging lies inside node_dir, so the renames below need not cross file systems. mkdtemp()
  // writes the final name into this very string.
  std::string staging_name = (*node_dir / ".unpack-XXXXXX").string();
  if (::mkdtemp(staging_name.data()) == nullptr) return KovraError::last_os_error();
  const fs::path staging = staging_name;
  // Made right after the folder, so every later return clears it; on success the unpacked tree has
  // been moved out by then.
  TreeGuard staging_guard(staging);
  KOVRA_TRY(unpack_tar(fd.get(), staging));

  const std::string folder = node_folder_name(version);
  const fs::path unpacked = staging / folder;
  // Checked before the installed copy is touched, so an archive with another layout leaves that
  // copy as it was.
  if (!is_plain_file(unpacked / "bin" / "node"))
    return KovraError(ErrorCode::DownloadFailed,
                      "the Node.js archive does not hold " + folder + "/bin/node");
  const fs::path target = *node_dir / folder;
  struct stat st {};
  // rename() cannot replace a folder that has content, so an old copy must move out first.
  if (::lstat(target.c_str(), &st) == 0) {
    // An earlier copy of this version goes into the staging folder (and with
    // it, away); the new one takes its place.
    if (::rename(target.c_str(), (staging / ".previous").c_str()) != 0)
      return KovraError::last_os_error();
  }
  if (::rename(unpacked.c_str(), target.c_str()) != 0) return KovraError::last_os_error();
  // The link holds just the folder's name, so it resolves beside itself and survives a move of
  // node_dir.
  KOVRA_TRY(replace_link(*node_dir / "current", folder));
  return check_executable(*node_dir / "current" / "bin" / "node");
}

Result<NodeInstallResult> install_nodejs_minimum(const http::Client& client,
                                                 const NodeInstallOptions& options) {
  ToolCheck node = check_nodejs();
  std::optional<std::uint64_t> major = major_version(node);
  // Without a minimum any major will do. With a minimum of 20, an installed 18 leads to an
  // install, and so does a missing npm.
  const bool node_usable = major && (!options.minimum_major || *major >= *options.minimum_major);
  if (node_usable && check_npm().usable()) {
    return NodeInstallResult{"already-installed", "Node.js and npm are already usable", true,
                             false, std::nullopt, node};
  }

  report(options, {"node-lts", 0, std::nullopt});
  const std::vector<std::string> mirrors =
      options.mirrors.empty() ? node_mirrors() : options.mirrors;
  // One version serves all mirrors and also fixes the file name and the cache path.
  const std::string version = KOVRA_TRY(latest_node_lts(client, mirrors, options.limits));
  const std::string file_name = node_package_filename(version);
  const fs::path package = node_cache_dir() / file_name;

  std::string failures;
  for (const std::string& mirror : mirrors) {
    auto record = [&failures, &mirror](const std::string& text) {
      if (!failures.empty()) failures += "; ";
      failures += mirror + ": " + text;
    };
    const std::string url = mirror + "/v" + version + "/" + file_name;
    const std::optional<std::string> sum =
        node_sha256(client, mirror, version, file_name, options.limits);
    if (!sum) {
      record("no published SHA-256 sum for " + file_name);
      continue;
    }
    // The cached file is measured against this mirror's sum; if it does not match, a fresh
    // download replaces it.
    if (is_plain_file(package) && verify_file_integrity(package, *sum)) {
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(package, ec);
      report(options, {"cache-verified", ec ? 0 : size,
                       ec ? std::nullopt : std::optional<std::uint64_t>(size)});
    } else {
      Result<void> fetched =
          download(client, url, package, *sum, options.progress, options.limits, options.cancel);
      if (!fetched.ok()) {
        record(fetched.error().message());
        continue;
      }
    }
    // The package is verified again inside, on the descriptor it is unpacked from, as the file
    // could change in between. A failure from here on ends the call; only a missing sum or a
    // failed download moves on to the next mirror.
    Result<ToolCheck> installed = install_node_package(package, *sum, version);
    if (!installed.ok()) return from_mirror(mirror, installed.error());
    if (!installed->usable()) {
      return KovraError(ErrorCode::NodeInstallRequired,
                        mirror + ": the installed Node.js does not run: " +
                            installed->error.value_or(""))
          .with("mirror", mirror);
    }
    // Counts on usable() meaning that version is set.
    return NodeInstallResult{"installed",
                             "Node.js " + *installed->version + " installed from " + mirror, true,
                             false, mirror, *installed};
  }
  return KovraError(ErrorCode::DownloadFailed, "all Node.js mirrors failed: " + failures);
}

}  // namespace kovra_agents::install
