// Safe access to client files: configuration files that belong to other
// programs, written by the secure transactions, and the lock files that guard
// them. A path is accepted only when every directory above the file is a real
// directory (no symbolic link, except the system's own "/var" and "/tmp"
// links to "private/var" and "private/tmp"), and a file only when it is a
// regular file of at most 1 MiB holding UTF-8 text.
//
// The directories are opened one by one from the root with O_NOFOLLOW, and
// the file is opened with O_NOFOLLOW through the last of them and then
// examined through its descriptor, so a link swapped in after a check is
// never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace kovra_app::secure_client_transaction {

using kovra_core::Result;

inline constexpr std::size_t kMaxClientFileBytes = 1024 * 1024;

inline constexpr std::string_view kLinkedPathMessage =
    "客户端路径经过链接或非常规目录，未更改配置。";
inline constexpr std::string_view kUnsupportedFileMessage = "客户端配置不是受支持的普通文件。";
inline constexpr std::string_view kFileTooLargeMessage = "客户端配置文件过大。";
inline constexpr std::string_view kEncodingMessage = "客户端配置编码无效。";
inline constexpr std::string_view kPathCharactersMessage = "客户端配置路径包含不支持的字符。";
inline constexpr std::string_view kPathRelativeMessage = "客户端配置路径必须为绝对路径。";

// The content of the file at `path`, nullopt when the file (or a directory
// above it) does not exist. An empty file gives an empty text. The path is
// taken as given: a relative one is walked from the working directory.
Result<std::optional<std::string>> read(const std::filesystem::path& path);

// Replaces the file atomically with `content` (mode 0600 unless `mode` is
// given, missing directories created), or removes it when `content` is nullopt (a missing file counts as
// removed). The path and any existing file must first pass read(), so a link,
// a large file or a linked directory is never replaced or removed.
Result<void> write(const std::filesystem::path& path, const std::optional<std::string>& content,
                   std::optional<std::uint32_t> mode = std::nullopt);

// The identity of a client path in the journals: SHA-256 (lower-case hex) of
// the path's text exactly as given. The path must be UTF-8 and absolute.
Result<std::string> path_digest(const std::filesystem::path& path);

namespace detail {

// A symbolic link of the operating system that a client path may pass
// through: `directory` is the link's path as the walk spells it ("/var"), and
// `target` what the link must point to ("private/var").
struct SystemLink {
  std::string_view directory;
  std::string_view target;
};

inline constexpr SystemLink kSystemLinks[] = {{"/var", "private/var"}, {"/tmp", "private/tmp"}};

using kovra_core::Fd;

// The directory that holds a client file, opened after every directory above
// it passed the checks; `dir` is not valid when one of them does not exist.
struct Parent {
  Fd dir;
  std::string name;   // the file's name in `dir`; empty for a path without one
  bool root = false;  // the path names the root directory itself
};

// Walks `path` from `base` (a directory descriptor or AT_FDCWD; an absolute
// path always starts at "/") with `links` as the accepted system links.
Result<Parent> open_parent(int base, const std::filesystem::path& path,
                           std::span<const SystemLink> links);
// The checked content of the file of `parent`, nullopt when it does not exist.
Result<std::optional<std::string>> read_file(const Parent& parent);
// read() with another base and table of links, so that the rules can be
// exercised on a tree of one's own.
Result<std::optional<std::string>> read_from(int base, const std::filesystem::path& path,
                                             std::span<const SystemLink> links);

}  // namespace detail
}  // namespace kovra_app::secure_client_transaction
