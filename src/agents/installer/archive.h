// Unpacking a downloaded tar archive (plain, gzip or xz) into a folder, with
// the guards every archive from the network gets: entries are refused when
// their name is absolute or holds "..", when they are hard links, devices,
// FIFOs or sockets, when they would be written through a symbolic link, and
// when they are symbolic links whose target is absolute or leads out of the
// folder, followed through every link on its way. Set-user-id, set-group-id and sticky bits are dropped; ownership is
// not restored.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace kovra_agents::install {

// Unpacks the archive open on `fd` (read from its current offset) into the
// existing folder `into`. A refused entry fails with DOWNLOAD_FAILED "the
// archive holds a refused entry" and the entry's name under "entry";
// whatever was unpacked before it stays for the caller to remove.
kovra_core::Result<void> unpack_tar(int fd, const std::filesystem::path& into);
// The same for an archive held in memory.
kovra_core::Result<void> unpack_tar(std::string_view bytes, const std::filesystem::path& into);

}  // namespace kovra_agents::install
