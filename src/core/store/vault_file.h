// The secure store's file backend: one private JSON object mapping each entry
// name to the standard base64 of the entry's UTF-8 value, rewritten whole
// (and atomically) on every change.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/store/secret.h"

namespace kovra_core::vault {

inline constexpr std::string_view kUnparsableMessage =
    "凭据存储文件无法解析，已保留原文件，未写入更改。";

struct FileMap {
  // The entries get can see, sorted by the bytes of their names.
  std::map<std::string, SecretString> entries;
  // Members whose value is not padded base64 of UTF-8 text, as found in the
  // file. Invisible to get, but written back unchanged so that a rewrite
  // does not destroy what it cannot read.
  std::map<std::string, SecretString> undecodable;
  // The file exists but is not a JSON object whose values are all strings.
  // Reads see an empty store; writes are refused so the file survives.
  bool unparsable = false;
};

// A missing file is an empty store. Only a failed read is an error.
Result<FileMap> read_map(const std::filesystem::path& path);
// The file's text: "{}" when empty, else one member per line indented by two
// blanks, names in byte order, no newline after the closing brace.
Result<SecretString> render_map(const FileMap& map);
// Writes the map whole, atomically, readable by the owner only. Refuses a
// map read from an unparsable file.
Result<void> write_map(const std::filesystem::path& path, const FileMap& map);

// A file that exists but is not a store (cut short, not JSON, values that
// are not strings) is moved aside as it is, under the file lock, to
// "<name>.damaged-<UTC time>" beside it, never over an existing file, so
// that the store starts empty and no later write replaces it. Returns where
// it went; none when the file is missing or readable.
Result<std::optional<std::filesystem::path>> set_aside_if_unparsable(const std::filesystem::path& path);

// What can still be read of a store file that is no store (one set aside as
// damaged): each member `"name": "value"` found in the text whose name is
// printable ASCII without an escape and whose value is padded base64 of UTF-8 text. A rendered map
// gives back its entries.
std::map<std::string, SecretString> salvage_entries(std::string_view text);

// Read-modify-write of the file under an exclusive advisory lock on a file
// beside it (path + ".lock"), so that two processes sharing the store cannot
// lose each other's changes.
Result<void> update_map(const std::filesystem::path& path,
                        const std::function<void(FileMap&)>& change);

}  // namespace kovra_core::vault
