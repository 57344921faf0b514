// The page's asset table: every file of the page's build output, stored
// compressed (zstd) in the executable, and how a request path is served.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kovra_desktop::assets {

struct Entry {
  std::string_view path;  // "/index.html", "/assets/index-….js"
  std::span<const unsigned char> compressed;
  std::size_t plain_size;
};

// The SHA-256 sources ("'sha256-…'") of the inline scripts of one HTML
// document; they apply to that document only.
struct DocumentHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const Entry> entries;
  std::span<const std::string_view> script_hashes;  // of every script file
  std::span<const DocumentHashes> inline_hashes;
};

// The table generated from the page's build at compile time; defined in the
// generated source that only the executables link.
const AssetTable& embedded();

struct Served {
  std::string body;
  std::string content_type;
  std::string content_security_policy;  // for every text/html response
};

// The policy sent with an HTML document, with the hashes allowed to run in it.
std::string content_security_policy(std::span<const std::string_view> script_hashes,
                                    std::span<const std::string_view> inline_hashes);

// Drops one trailing "/", percent-decodes, and looks the path up, then the
// path with ".html", with "/index.html", and finally "/index.html": every
// unknown path yields the entry document. nullopt only when even that is
// missing or cannot be decompressed.
std::optional<Served> serve(const AssetTable& table, std::string_view request_path);

std::string content_type(std::string_view path, std::string_view body);

kovra_core::Result<std::string> decompress(const Entry& entry);

const Entry* find(const AssetTable& table, std::string_view path);

}  // namespace kovra_desktop::assets
