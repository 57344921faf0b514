// Installs a verified update package over the application's own installed
// files and starts the new version in place of the running process.
//
// A package is a tar archive (gzip, xz or zstd compressed, or plain) of the
// installation folder's contents, the folder that holds the executable. It
// is unpacked into a fresh folder inside the installation, checked to hold
// the executable, and then each of its top-level entries is renamed into
// place: an entry that exists is exchanged with the new one atomically, so
// that every path names either the old or the new file at every moment.
// Entries that the archive does not name are left alone. Only regular
// files, folders and symbolic links that stay inside the folder are
// unpacked; absolute paths, "..", hard links, devices and paths through
// symbolic links are refused, and set-id bits are dropped.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kovra_desktop::install {

struct InstallTarget {
  std::filesystem::path root;        // the installation folder
  std::filesystem::path executable;  // relative to root
};

// This process's executable and its folder, read once and remembered (the
// link in /proc names a deleted file once the update replaced it).
kovra_core::Result<InstallTarget> current_install();

kovra_core::Result<void> install_package(const InstallTarget& target, std::string_view package);

// Replaces the process with `executable` run with `args` (args[0] included)
// through execv; no shell is involved. Returns only when execv failed.
kovra_core::Result<void> exec_replace(const std::filesystem::path& executable,
                                      const std::vector<std::string>& args);

// exec_replace with this process's own executable and arguments.
kovra_core::Result<void> restart_self();

}  // namespace kovra_desktop::install
