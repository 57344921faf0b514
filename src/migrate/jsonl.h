// Codex session files: the first-line reader of the read-only scan.
//
// A session file is JSON Lines; its first line, when it is a session record,
// is {"type":"session_meta","payload":{...}} whose payload names the
// conversation (`id`) and the provider it belongs to (`model_provider`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kovra_migrate::jsonl {

struct SessionMeta {
  std::string model_provider;
  std::optional<std::string> id;

  bool operator==(const SessionMeta&) const = default;
};

// The longest first line the scan reads; a longer one carries no usable
// metadata (a damaged file without line ends is not read whole).
inline constexpr std::size_t kScanLineCap = 4 * 1024 * 1024;

// The metadata of one first line (its bytes, line end included): absent
// unless it is a session record whose provider is text. Invalid UTF-8 reads
// as U+FFFD; leading byte-order marks and trailing white space are skipped;
// a member named twice anywhere makes the line unusable.
std::optional<SessionMeta> parse_session_meta(std::string_view first_line);

// Reads the first line of `path` and parses it. Fails only when the file
// cannot be opened or read.
kovra_core::Result<std::optional<SessionMeta>> read_session_meta(const std::filesystem::path& path);

}  // namespace kovra_migrate::jsonl
