#include "agents/installer/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra_agents::install {
namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

namespace {

KovraError refused(std::string_view name) {
  return KovraError(ErrorCode::DownloadFailed, "the archive holds a refused entry")
      .with("entry", std::string(name));
}

KovraError archive_failed(archive* a) {
  const char* text = archive_error_string(a);
  return KovraError(ErrorCode::DownloadFailed,
                    std::string("cannot unpack the archive: ") + (text ? text : "unknown error"));
}

// The components of a relative name, "." dropped; nullopt for an absolute
// name or one with "..".
std::optional<std::vector<std::string>> relative_parts(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : fs::path(name)) {
    const std::string p = part.string();
    if (p.empty() || p == ".") continue;
    if (p == "..") return std::nullopt;
    parts.push_back(p);
  }
  return parts;
}

// Whether a link at `link_parts` with the relative `target` stays inside the
// root: ".." may climb back only as far as the link's own folder is deep.
bool link_stays_inside(const std::vector<std::string>& link_parts, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t depth = link_parts.empty() ? 0 : link_parts.size() - 1;
  for (const auto& part : fs::path(target)) {
    const std::string p = part.string();
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

// Whether an existing symbolic link lies on the way to `parts` under `into`,
// the entry's own name included.
bool through_link(const fs::path& into, const std::vector<std::string>& parts) {
  fs::path at = into;
  for (const std::string& part : parts) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// Whether the link at `link_parts` under `into` resolves beneath `into` once
// every link on its way is followed as the system would. Each link's own
// target passed the lexical check, but a chain does not: with "a/l1 -> ." the
// target "l1/../.." of "a/l2" climbs out of `into`. A link that leads to
// nothing is taken while what is left of its way stays inside.
bool resolves_beneath(const fs::path& into, const std::vector<std::string>& link_parts) {
  std::vector<std::string> at;  // the folders reached so far, none of them a link
  std::vector<std::string> todo(link_parts.rbegin(), link_parts.rend());  // next on top
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    if (!missing) {
      fs::path here = into;
      for (const std::string& p : at) here /= p;
      here /= part;
      struct stat st {};
      if (::lstat(here.c_str(), &st) != 0) {
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        // The same bound on links followed as the system's.
        if (++links > 40) return false;
        std::error_code ec;
        const fs::path target = fs::read_symlink(here, ec);
        if (ec || target.empty() || target.is_absolute()) return false;
        std::vector<std::string> next;
        for (const auto& p : target) next.push_back(p.string());
        todo.insert(todo.end(), next.rbegin(), next.rend());
        continue;
      }
    }
    at.push_back(part);
  }
  return true;
}

struct Reader {
  archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
};
struct Writer {
  archive* a = archive_write_disk_new();
  ~Writer() { archive_write_free(a); }
};

// Unpacks the archive `in` was set up for; `open` opens it.
Result<void> unpack_from(Reader& in, const std::function<int(archive*)>& open,
                         const fs::path& into) {
  Writer out;
  archive_read_support_format_tar(in.a);
  archive_read_support_format_gnutar(in.a);
  archive_read_support_filter_none(in.a);
  archive_read_support_filter_gzip(in.a);
  archive_read_support_filter_xz(in.a);
  // Entries are written by absolute path under `into` (their own names were
  // checked to be relative), so libarchive's absolute-path and symlink checks,
  // which would also look at `into` itself, are done here by hand instead.
  archive_write_disk_set_options(
      out.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (open(in.a) != ARCHIVE_OK) return archive_failed(in.a);
  // Every link, in the order written, with its name as in the archive. Links
  // are checked once all are there: a later one can change where an earlier
  // one leads.
  std::vector<std::pair<std::string, std::vector<std::string>>> links;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return archive_failed(in.a);
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const auto parts = relative_parts(name);
    if (!parts) return refused(name);
    if (parts->empty()) continue;  // "./" itself
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return refused(name);
    if (archive_entry_hardlink(entry) != nullptr) return refused(name);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*parts, target)) return refused(name);
      links.emplace_back(name, *parts);
    }
    if (through_link(into, *parts)) return refused(name);
    fs::path dest = into;
    for (const std::string& part : *parts) dest /= part;
    archive_entry_set_pathname(entry, dest.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(out.a, entry) != ARCHIVE_OK) return archive_failed(out.a);
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(in.a, &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK) return archive_failed(in.a);
        if (archive_write_data_block(out.a, block, size, offset) != ARCHIVE_OK)
          return archive_failed(out.a);
      }
    }
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK) return archive_failed(out.a);
  }
  if (archive_write_close(out.a) != ARCHIVE_OK) return archive_failed(out.a);
  for (const auto& [name, parts] : links) {
    if (!resolves_beneath(into, parts)) return refused(name);
  }
  return {};
}

}  // namespace

Result<void> unpack_tar(int fd, const fs::path& into) {
  Reader in;
  return unpack_from(in, [fd](archive* a) { return archive_read_open_fd(a, fd, 65536); }, into);
}

Result<void> unpack_tar(std::string_view bytes, const fs::path& into) {
  Reader in;
  return unpack_from(
      in, [bytes](archive* a) { return archive_read_open_memory(a, bytes.data(), bytes.size()); },
      into);
}

}  // namespace kovra_agents::install
