/*
 * Reads, replaces and removes client files without following links, apart from a fixed list of
 * system links. A path is first walked one directory at a time into a Parent, which holds a
 * descriptor of the last directory and the final name; reading, writing and unlinking then work
 * relative to that descriptor, so a directory swapped later cannot redirect them. A missing file
 * or folder is a normal result, an empty optional, while links, special files and oversized
 * content are refused. Writing and removing run the same checks as reading before they change
 * anything.
 */
#include "app/transactions/client_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/transactions/client_io.h"
#include "app/transactions/lexical_path.h"
#include "core/atomic.h"
#include "core/digest.h"
#include "core/encoding.h"

namespace kovra_app::secure_client_transaction {
namespace fs = std::filesystem;
using client_io::refusal;
using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {

// O_PATH descriptors serve only as anchors for the *at calls, so walking a directory needs search
// permission on it but not read permission.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::optional<std::string> read_link_at(int dir, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlinkat cuts a long target without reporting it, so a completely full buffer counts as
    // possibly cut: 256 bytes returned into 256 leads to another try with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Whether the link `name` in `dir`, reached as `spelled`, is one of the
// accepted system links with its expected target.
const detail::SystemLink* system_link(int dir, const std::string& name, const std::string& spelled,
                                      std::span<const detail::SystemLink> links) {
  // The first entry whose directory matches decides: a link there with another target is not
  // accepted, and later entries are not tried.
  for (const detail::SystemLink& link : links) {
    if (spelled != link.directory) continue;
    const std::optional<std::string> target = read_link_at(dir, name);
    if (!target) return nullptr;
    if (lexical_path::components(*target) == lexical_path::components(fs::path(link.target))) {
      return &link;
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace

namespace detail {

// Yields one of three states: root set for a path that is just "/", a name without a valid dir
// when some folder on the way is missing, or both name and dir. The last component is never opened
// here, and base matters only for relative paths.
Result<Parent> open_parent(int base, const fs::path& path, std::span<const SystemLink> links) {
  const bool absolute = path.native().starts_with('/');
  std::vector<std::string> names = lexical_path::components(path);
  Parent out;
  if (names.empty()) {
    out.root = absolute;
    return out;
  }
  out.name = std::move(names.back());
  names.pop_back();

  Fd dir(absolute ? ::open("/", kDirFlags) : ::openat(base, ".", kDirFlags));
  if (!dir.valid()) return KovraError::last_os_error();
  std::string spelled = absolute ? "" : ".";
  for (const std::string& name : names) {
    spelled.append("/").append(name);
    // Relative paths are matched without the leading "./": for a/b the first step has spelled
    // "./a" and shown "a".
    const std::string& shown = absolute ? spelled : spelled.substr(2);
    Fd next(::openat(dir.get(), name.c_str(), kDirFlags | O_NOFOLLOW));
    if (next.valid()) {
      dir = std::move(next);
      continue;
    }
    // Saved because fstatat below may overwrite errno, and the open's own error is the one to
    // report if the entry turns out to be an ordinary directory.
    const int err = errno;
    // A missing directory is accepted: nothing below it exists either.
    if (err == ENOENT) return out;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return out;
      return KovraError::io(err);
    }
    if (S_ISLNK(st.st_mode)) {
      if (const SystemLink* link = system_link(dir.get(), name, shown, links)) {
        // The system's own link is taken as it stands.
        Fd target(::openat(dir.get(), std::string(link->target).c_str(), kDirFlags));
        if (!target.valid()) {
          if (errno == ENOENT) return out;
          return KovraError::last_os_error();
        }
        dir = std::move(target);
        continue;
      }
      return refusal(kLinkedPathMessage);
    }
    if (!S_ISDIR(st.st_mode)) return refusal(kLinkedPathMessage);
    return KovraError::io(err);
  }
  out.dir = std::move(dir);
  return out;
}

Result<std::optional<std::string>> read_file(const Parent& parent) {
  if (parent.root) return refusal(kUnsupportedFileMessage);
  // With no directory or no name there is nothing to open, so the file is reported as absent, not
  // as an error.
  if (!parent.dir.valid() || parent.name.empty()) return std::optional<std::string>{};

  // O_NONBLOCK: a named pipe put in place of the file must not hang the open.
  Fd file(::openat(parent.dir.get(), parent.name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>{};
    struct stat st {};
    if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::optional<std::string>{};
      return KovraError::io(err);
    }
    // O_NOFOLLOW makes the open fail on a link, and this look at the entry itself turns that into
    // a refusal. A regular file within the limit that merely lacks read permission keeps its
    // original error.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxClientFileBytes) {
      return refusal(kUnsupportedFileMessage);
    }
    return KovraError::io(err);
  }
  // Checks the opened descriptor, not the name, so the answer holds for the very file about to be
  // read even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return KovraError::last_os_error();
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxClientFileBytes) {
    return refusal(kUnsupportedFileMessage);
  }

  // The limit is passed again because the file can grow after fstat.
  std::string bytes = KOVRA_TRY(
      client_io::read_capped_utf8(file.get(), static_cast<std::size_t>(st.st_size),
                                  kMaxClientFileBytes, kFileTooLargeMessage, kEncodingMessage));
  return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> read_from(int base, const fs::path& path,
                                             std::span<const SystemLink> links) {
  const Parent parent = KOVRA_TRY(open_parent(base, path, links));
  return read_file(parent);
}

}  // namespace detail

Result<std::optional<std::string>> read(const fs::path& path) {
  return detail::read_from(AT_FDCWD, path, detail::kSystemLinks);
}

Result<void> write(const fs::path& path, const std::optional<std::string>& content,
                   std::optional<std::uint32_t> mode) {
  detail::Parent parent = KOVRA_TRY(detail::open_parent(AT_FDCWD, path, detail::kSystemLinks));
  // The content is discarded; the call is there for its refusals, so an existing target that
  // read() would refuse is neither replaced nor removed.
  KOVRA_TRY(detail::read_file(parent));
  if (!parent.dir.valid() && content && !parent.root && !parent.name.empty()) {
    // Missing folders are made, then the whole path is walked and checked
    // again: one of them may have been made a link meanwhile.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return KovraError::io(ec);
    parent = KOVRA_TRY(detail::open_parent(AT_FDCWD, path, detail::kSystemLinks));
    KOVRA_TRY(detail::read_file(parent));
    // A folder that vanished again after being created is an error here, since there is no
    // directory left to write into.
    if (!parent.dir.valid()) return KovraError::io(ENOENT);
  }
  if (content) {
    if (parent.root || parent.name.empty()) return refusal(kUnsupportedFileMessage);
    // Written inside the folder that was checked, never by its path again.
    return kovra_core::atomic::write_atomic_at(parent.dir.get(), parent.name, *content,
                                               static_cast<mode_t>(mode.value_or(0600) & 07777));
  }
  // A missing parent folder means the file is already gone, so removal succeeds; ENOENT from
  // unlinkat counts the same way.
  if (!parent.dir.valid()) return kovra_core::ok();
  // Removed through the directory that was checked, not by its path again.
  if (::unlinkat(parent.dir.get(), parent.name.c_str(), 0) != 0 && errno != ENOENT) {
    return KovraError::last_os_error();
  }
  return kovra_core::ok();
}

// Hashes the path exactly as spelled, without resolving or normalising it, so /a/b and /a//b give
// different digests.
Result<std::string> path_digest(const fs::path& path) {
  const std::string& text = path.native();
  if (!kovra_core::encoding::is_valid_utf8(text)) return refusal(kPathCharactersMessage);
  if (!text.starts_with('/')) return refusal(kPathRelativeMessage);
  return kovra_core::digest::sha256_hex(text);
}

}  // namespace kovra_app::secure_client_transaction
