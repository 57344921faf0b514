// Making sure a usable Node.js and npm exist before a tool that runs on them
// is installed. When the probes find none (or one older than the caller's
// minimum), the newest LTS release is looked up on the mirrors, its archive
// for this machine is taken from the cache or downloaded with the mirror's
// published SHA-256 sum, verified again, and unpacked into the private
// Node.js folder that the probes search ("current" then points at it); the
// unpacked node is then probed like any other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/installer/node_download.h"
#include "agents/installer/tool_check.h"
#include "core/error.h"
#include "core/net/http.h"

namespace kovra_agents::install {

struct NodeInstallResult {
  std::string outcome;  // "already-installed" or "installed"
  std::string message;  // a sentence for the user
  bool ready = true;
  bool manual_handoff = false;  // no hand-off here: the install is done by us
  // The mirror the package was verified against; absent when nothing was
  // installed.
  std::optional<std::string> mirror;
  ToolCheck node;  // the Node.js probe that decided (or the installed node's)
};

struct NodeInstallOptions {
  std::optional<std::uint64_t> minimum_major;
  // Empty: node_mirrors().
  std::vector<std::string> mirrors;
  DownloadLimits limits;
  // Stages: "node-lts", then "cache-verified" or "download"... "verified".
  ProgressFn progress;
  const kovra_core::runtime::CancelToken* cancel = nullptr;
};

// "node-v<version>-linux-<arch>.tar.xz" for this machine (leading "v"s of
// the version dropped).
std::string node_package_filename(std::string_view version);
// The folder the archive unpacks to: "node-v<version>-linux-<arch>".
std::string node_folder_name(std::string_view version);
// kovra_runtime_dir()/node-cache.
std::filesystem::path node_cache_dir();

// Verifies `package` against `integrity` through the descriptor it then
// unpacks from, unpacks it into the private Node.js folder, points "current"
// at it and probes its node. CHECKSUM_MISMATCH when the package does not
// match (nothing is unpacked); DOWNLOAD_FAILED for a refused archive.
kovra_core::Result<ToolCheck> install_node_package(const std::filesystem::path& package,
                                                   std::string_view integrity,
                                                   std::string_view version);

// See the file comment. Failures: DOWNLOAD_FAILED "unable to resolve Node.js
// LTS: ..." or "all Node.js mirrors failed: ..." (one entry per mirror);
// the unpack's and probe's errors name the mirror ("mirror" param too).
kovra_core::Result<NodeInstallResult> install_nodejs_minimum(
    const kovra_core::http::Client& client, const NodeInstallOptions& options = {});

}  // namespace kovra_agents::install
