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
// files, folders and symbolic links are unpacked; absolute paths, ".."
// and paths through symbolic links are refused.
//
// The unpacked files are synced to disk, and before the first swap a small
// journal beside them (".kovra-update-journal" in the installation folder)
// names the staging folder and, for each entry, whether an old one existed
// and the identity (device, inode) of the new one. When a swap fails, every
// entry already swapped is put back, newest first, and synced before the
// staging folder (which by then holds the old copies) is removed. When the
// process dies mid-install, recover_interrupted_install() at the next start
// does the same from the journal: an entry is known to be swapped when the
// installation's path names the new entry's inode. Removing the journal is
// the moment the install counts as done.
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

// The swap of one top-level entry, so that tests can make one fail or stop
// the process between two swaps. Mirrors libc: -1 with errno set on failure.
class InstallSteps {
 public:
  virtual ~InstallSteps() = default;
  // Puts `from` at `to`: the two are exchanged atomically when `to` exists
  // (`exists`), else `from` is renamed to `to`.
  virtual int swap(const std::filesystem::path& from, const std::filesystem::path& to,
                   bool exists);
};

kovra_core::Result<void> install_package(const InstallTarget& target, std::string_view package,
                                         InstallSteps& steps);

// Name of the install journal inside the installation folder.
inline constexpr std::string_view kInstallJournal = ".kovra-update-journal";

// Puts back an install that was interrupted (the journal is present): every
// entry that was swapped in is swapped back, newest first, then the journal
// and the staging folder go. Leftover staging folders without a journal are
// removed. True when an interrupted install was rolled back. A journal that
// cannot be read or an entry that cannot be put back is an error, and the
// journal and staging folder stay for the next attempt.
kovra_core::Result<bool> recover_interrupted_install(const InstallTarget& target);

// Replaces the process with `executable` run with `args` (args[0] included)
// through execv; no shell is involved. Returns only when execv failed.
kovra_core::Result<void> exec_replace(const std::filesystem::path& executable,
                                      const std::vector<std::string>& args);

// exec_replace with this process's own executable and arguments.
kovra_core::Result<void> restart_self();

}  // namespace kovra_desktop::install
