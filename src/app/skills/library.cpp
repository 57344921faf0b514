/*
 * Keeps a folder of managed skills and installs copies of them into the skill folders of client
 * tools. A skill is identified by a hash of its folder name, and its content by a revision, a
 * SHA-256 over the sorted file names and bytes. Import, enable, disable and restore go through
 * copy_new, which checks the revision before, during and after copying. A receipt per skill and
 * client records the revision that was installed, and view compares it with what is on disk.
 * Public operations take LOCK first and then call helpers that expect it to be held.
 */
#include "app/skills/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <system_error>

#include "app/tool_roots.h"
#include "core/atomic.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/paths.h"
#include "core/text.h"

namespace kovra_app::skills {

using kovra_core::ErrorCode;
using kovra_core::Fd;
namespace fs = std::filesystem;

namespace {

// Every rule violation shares one error code, so callers can tell the refusals apart only by
// message. Failed system calls go through last_os_error or from_io instead.
KovraError refused(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

std::string as_text(const fs::path& p) { return kovra_core::encoding::utf8_lossy(p.string()); }
std::string name_of(const fs::path& p) { return as_text(p.filename()); }

// Uses lstat, so a link is reported as a link and a dangling link still counts as existing.
bool lexists(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// Component-wise byte order of relative paths.
bool path_less(const fs::path& a, const fs::path& b) {
  // Comparing whole components differs from comparing the joined text: "a/b" sorts before "a-b"
  // here because "a" is a prefix of "a-b", while in plain bytes '-' (0x2D) comes before '/'
  // (0x2F). The revision depends on this order, so changing it would invalidate stored receipts.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) {
                                        return x.native() < y.native();
                                      });
}

// Incremental SHA-256 over an OpenSSL context that the object owns. hex() finalises the context,
// so it is called once, after the last update.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  // Writes the length as eight little-endian bytes whatever the host byte order: 260 becomes 04 01
  // 00 00 00 00 00 00. The fixed width lets each name and content be framed without a separator;
  // otherwise "ab" followed by "c" would hash like "a" followed by "bc".
  void update_length(std::uint64_t n) {
    std::array<unsigned char, 8> le{};
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(n >> (8 * i));
    update(le.data(), le.size());
  }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &size);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
      // High nibble first, so the byte 0xAF becomes "af".
      text.push_back(kHex[out[i] >> 4]);
      text.push_back(kHex[out[i] & 0xF]);
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// The path as the revision names it: lossy UTF-8 with "/" separators.
std::string revision_name(const fs::path& rel) {
  std::string text = as_text(rel.generic_string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Opens `rel` below the folder `dir`, never following a link at any
// component: folders with O_DIRECTORY, the last one with `flags`.
Result<Fd> open_below(int dir, const fs::path& rel, int flags, mode_t mode = 0) {
  Fd current;
  // Holds the folder that the next component is opened in. It starts as the caller's descriptor,
  // which is not closed here, and then follows the descriptor held by current.
  int at = dir;
  std::vector<fs::path> parts(rel.begin(), rel.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // O_NOFOLLOW protects only the last component of a path, which is why the path is opened one
    // component at a time instead of in a single call.
    const int f = last ? (flags | O_NOFOLLOW | O_CLOEXEC)
                       : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int fd = ::openat(at, parts[i].c_str(), f, mode);
    if (fd < 0) {
      // A link met with O_NOFOLLOW gives ELOOP, but together with O_DIRECTORY Linux reports
      // ENOTDIR. For a folder component both therefore mean that the tree is no longer the plain
      // one that was listed.
      if (errno == ELOOP || (!last && errno == ENOTDIR)) return refused(kLinkInsideMessage);
      return KovraError::last_os_error();
    }
    current = Fd(fd);
    at = current.get();
  }
  return current;
}

// Opens only the final component without following links; links higher up are the business of
// safe_ancestors. ENOTDIR covers both a plain file and, on Linux, a link.
Result<Fd> open_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return refused(kNotDirectoryMessage);
    return KovraError::last_os_error();
  }
  return Fd(fd);
}

// Accumulates across the whole recursion, so the limits on bytes and file count apply to the
// complete tree and not to each folder.
struct Walk {
  std::vector<fs::path> files;
  std::uint64_t total = 0;
};

// Lists regular files relative to top, in whatever order the system returns them; callers sort the
// result. Folders are not recorded, so an empty folder neither affects the revision nor gets
// copied. The first link, special file or exceeded limit ends the walk with a refusal.
Result<void> walk(const fs::path& top, const fs::path& dir, int depth, Walk& out) {
  // The top folder has depth 0, so folders nested exactly kMaxDepth levels below it are still
  // accepted.
  if (depth > kMaxDepth) return refused(kTooDeepMessage);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return KovraError::from_io(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return KovraError::from_io(ec);
    const fs::path entry = it->path();
    struct stat st {};
    if (!lexists(entry, st)) return KovraError::last_os_error();
    if (S_ISDIR(st.st_mode)) {
      KOVRA_TRY(walk(top, entry, depth + 1, out));
    } else if (S_ISREG(st.st_mode)) {
      out.total += static_cast<std::uint64_t>(st.st_size);
      fs::path rel = entry.lexically_relative(top);
      if (rel.empty()) return refused(kBadPathMessage);
      out.files.push_back(std::move(rel));
      // Tested after each file, which stops a huge tree early. Reaching either limit exactly is
      // allowed.
      if (out.total > kMaxTreeBytes || out.files.size() > kMaxFiles) return refused(kTooLargeMessage);
    } else if (S_ISLNK(st.st_mode)) {
      return refused(kLinkInsideMessage);
    } else {
      return refused(kSpecialFileMessage);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops. Without
  // this test a partly read folder would pass for a complete one.
  if (ec) return KovraError::from_io(ec);
  return {};
}

// Feeds one file's framing and content into the digest, reading from `fd`
// and, when `copy_to` is open, writing the same bytes there.
Result<void> hash_file(Sha256& digest, const fs::path& rel, int fd, std::uint64_t& total,
                       int copy_to = -1) {
  // The whole file is held in memory because its length goes into the digest ahead of its bytes,
  // and the length is known for certain only after reading to the end.
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // The walk added up sizes from lstat, but a file can grow before it is read. This repeats the
    // limit on the bytes actually read, counting the earlier files through total.
    if (total + content.size() > kMaxTreeBytes) return refused(kGrewMessage);
  }
  total += content.size();
  const std::string name = revision_name(rel);
  // The order is name length, name, content length, content. tree and copy_new both feed the
  // digest through here, which is what makes their revisions comparable.
  digest.update_length(name.size());
  digest.update(name.data(), name.size());
  digest.update_length(content.size());
  digest.update(content.data(), content.size());
  if (copy_to >= 0) {
    std::size_t written = 0;
    // write may accept fewer bytes than offered, so the loop continues from the first unwritten
    // byte. The bytes come from the same buffer that was hashed, so the copy cannot differ from
    // the digest through a second read.
    while (written < content.size()) {
      const ssize_t n = ::write(copy_to, content.data() + written, content.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return KovraError::last_os_error();
      }
      written += static_cast<std::size_t>(n);
    }
  }
  return {};
}

bool has_skill_md(const std::vector<fs::path>& files) {
  // Matches the complete relative path, so a SKILL.md in a subfolder does not count, nor does a
  // different spelling of the case.
  return std::any_of(files.begin(), files.end(), [](const fs::path& p) { return p == "SKILL.md"; });
}

// Cuts after count code points without splitting one. Bytes of the form 10xxxxxx continue a
// character and are not counted. With "aéb" and count 2, 'a' and the first byte of 'é' bring seen
// to 2, the second byte of 'é' is passed over, and 'b' triggers the cut at byte 3, giving "aé".
std::string first_scalars(std::string_view s, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == count) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

// An empty line yields false, so callers that accept blank lines have to test for them separately.
bool starts_with_space(std::string_view line) {
  return !line.empty() && kovra_core::text::trim_start(line).size() != line.size();
}

// Makes the names of disabled copies differ between calls. A clock set before the epoch yields 0
// instead of a negative number.
std::string nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::to_string(nanos < 0 ? 0 : nanos);
}

// Folders that already exist are not an error, unlike the plain mkdir in copy_new, which relies on
// failing.
Result<void> make_folders(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return KovraError::from_io(ec);
  return {};
}

Result<std::string> read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return KovraError::last_os_error();
  // From here on the descriptor is closed on every return path; the loop goes on using the raw
  // number.
  Fd owned(fd);
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// ---- Content functions -------------------------------------------------------

fs::path normalize_root(const fs::path& path) {
  // Resolves links in the part of the path that exists and appends the rest unchanged. If only /a
  // exists in /a/b/c and it links to /r, removed collects c and then b, and the result is /r/b/c.
  // Without this, a root below a linked folder would later be refused by safe_ancestors.
  fs::path current = path;
  std::vector<fs::path> removed;
  std::error_code ec;
  while (!fs::exists(fs::status(current, ec)) || ec) {
    if (!current.has_filename() || current == current.root_path()) break;
    removed.push_back(current.filename());
    current = current.parent_path();
    ec.clear();
  }
  fs::path canonical = fs::canonical(current, ec);
  // When even the remaining part cannot be resolved, the caller's path is kept as given, so
  // building a library does not fail here.
  if (ec) return path;
  // The names were collected from the end of the path upwards, so they are put back in reverse.
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) canonical /= *it;
  return canonical;
}

// Checks the path itself and each parent up to the root, or up to the first component of a
// relative path. Missing components pass, so it can be called for a destination before it is
// created.
Result<void> safe_ancestors(const fs::path& path) {
  fs::path current = path;
  while (true) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return KovraError::last_os_error();
    } else if (S_ISLNK(st.st_mode)) {
      return refused(kLinkedAncestorMessage);
    }
    if (!current.has_relative_path()) break;
    fs::path parent = current.parent_path();
    if (parent == current || parent.empty()) break;
    current = std::move(parent);
  }
  return {};
}

// The folders directly inside `folder` (not links), in byte order, after the
// folder and its ancestors are checked; with `skill_names_only`, only those
// whose names a skill may have.
Result<std::vector<fs::path>> subfolders(const fs::path& folder, bool skill_names_only) {
  KOVRA_TRY(safe_ancestors(folder));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return KovraError::last_os_error();
  if (!S_ISDIR(st.st_mode)) return refused(kNotDirectoryMessage);
  std::vector<fs::path> kept;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return KovraError::from_io(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return KovraError::from_io(ec);
    // Filtering by name comes before lstat, so an entry with an unsuitable name is skipped without
    // being examined.
    if (skill_names_only && !valid_folder_name(name_of(it->path()))) continue;
    struct stat entry {};
    if (!lexists(it->path(), entry)) return KovraError::last_os_error();
    if (S_ISDIR(entry.st_mode)) kept.push_back(it->path());
  }
  if (ec) return KovraError::from_io(ec);
  std::sort(kept.begin(), kept.end(), path_less);
  return kept;
}

// A missing folder counts as empty, which is the normal state before the first import. Other lstat
// failures are still reported, so an unreadable folder does not look like an empty one.
Result<std::vector<fs::path>> directories(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<fs::path>{};
    return KovraError::last_os_error();
  }
  return subfolders(folder, true);
}

// Computes the revision in two passes: the walk lists and limits the files, then each one is
// reopened below top and hashed in sorted order. Permissions are not part of the revision, so
// changing only a file's mode leaves it the same.
Result<Tree> tree(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return KovraError::last_os_error();
  if (!S_ISDIR(st.st_mode)) return refused(kNotDirectoryMessage);
  Walk found;
  KOVRA_TRY(walk(folder, folder, 0, found));
  std::sort(found.files.begin(), found.files.end(), path_less);
  Fd top = KOVRA_TRY(open_folder(folder));
  Sha256 digest;
  std::uint64_t total = 0;
  for (const fs::path& rel : found.files) {
    Fd file = KOVRA_TRY(open_below(top.get(), rel, O_RDONLY));
    // The path may have been replaced since the walk, so the type is checked again on the open
    // descriptor, which is the object that will be read.
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return KovraError::last_os_error();
    if (!S_ISREG(opened.st_mode)) return refused(kSpecialFileMessage);
    KOVRA_TRY(hash_file(digest, rel, file.get(), total));
  }
  if (!has_skill_md(found.files)) return refused(kNoSkillMdMessage);
  return Tree{digest.hex(), std::move(found.files)};
}

std::string token(std::string_view bytes) { return kovra_core::digest::sha256_hex(bytes); }

// Letters, digits, '.', '-' and '_' only, 1 to 100 bytes. Without a slash the name stays a single
// path component, and the ban on a leading dot rules out "." and ".." as well as hidden folders.
bool valid_folder_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_';
  });
}

Result<std::string> doc(const fs::path& folder) {
  const fs::path path = folder / "SKILL.md";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return KovraError::last_os_error();
  // Refuses an oversized file before opening it. The cap is passed to the read as well, because
  // the file can grow after this lstat.
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxDocBytes) {
    return refused(kDocMessage);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return refused(kDocMessage);
    return KovraError::last_os_error();
  }
  Fd owned(fd);
  std::optional<std::string> text = KOVRA_TRY(
      kovra_core::read_capped(fd, kMaxDocBytes, static_cast<std::size_t>(st.st_size)));
  if (!text) return refused(kDocMessage);
  if (!kovra_core::encoding::is_valid_utf8(*text)) {
    return KovraError::io_message("SKILL.md is not valid UTF-8");
  }
  return std::move(*text);
}

// Reads only name and description from the block between two "---" lines; this is not a general
// YAML parser. Text without an opening "---" gives the fallback name and an empty description. If
// a key is repeated, the later usable value wins.
std::pair<std::string, std::string> parse_metadata(std::string_view text, std::string fallback_name) {
  std::pair<std::string, std::string> result{std::move(fallback_name), std::string{}};
  std::vector<std::string_view> lines;
  // The bound includes text.size(), so text ending in a newline gets a final empty line and empty
  // text still produces one line. lines[0] therefore exists in every case.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (text.empty() || kovra_core::text::trim(lines[0]) != "---") return result;
  std::size_t i = 1;
  while (i < lines.size()) {
    const std::string_view line = lines[i++];
    if (kovra_core::text::trim(line) == "---") break;
    // Indented lines belong to some other key, so a nested "  name: x" must not replace the
    // top-level name.
    if (starts_with_space(line)) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The key is compared untrimmed, so "name : x" is not recognised.
    const std::string_view key = line.substr(0, colon);
    if (key != "name" && key != "description") continue;
    std::string_view raw = kovra_core::text::trim(line.substr(colon + 1));
    std::string value;
    // Block scalars take their value from the following lines. After ">" the lines "  a" and "  b"
    // become "a b"; after "|" they are joined with a newline. The trailing "-" and "+" forms are
    // accepted and treated alike.
    if (raw == ">" || raw == "|" || raw == ">-" || raw == "|-" || raw == ">+" || raw == "|+") {
      const char joiner = raw.front() == '>' ? ' ' : '\n';
      bool first = true;
      // The block ends at the first non-empty line that is not indented. That line is not
      // consumed, so the outer loop still sees it as the next key or the closing "---".
      while (i < lines.size() && (lines[i].empty() || starts_with_space(lines[i]))) {
        if (!first) value.push_back(joiner);
        first = false;
        value += kovra_core::text::trim(lines[i++]);
      }
    } else {
      while (!raw.empty() && (raw.front() == '\'' || raw.front() == '"')) raw.remove_prefix(1);
      while (!raw.empty() && (raw.back() == '\'' || raw.back() == '"')) raw.remove_suffix(1);
      value = std::string(raw);
    }
    if (key == "name") {
      // An empty name keeps the fallback, so a skill has something to show. The limits here and
      // below count code points, not bytes.
      if (!value.empty()) result.first = first_scalars(value, 160);
    } else {
      result.second = first_scalars(value, 600);
    }
  }
  return result;
}

Result<std::pair<std::string, std::string>> metadata(const fs::path& folder) {
  const std::string text = KOVRA_TRY(doc(folder));
  return parse_metadata(text, name_of(folder));
}

// Copies a tree to a destination that must not exist yet and succeeds only if the source, the
// bytes read and the finished copy all have the expected revision. On failure the destination is
// removed, but parent folders created on the way stay.
Result<void> copy_new(const fs::path& source, const fs::path& destination, std::string_view expected) {
  const Tree before = KOVRA_TRY(tree(source));
  if (before.revision != expected) return refused(kCopyChangedMessage);
  KOVRA_TRY(safe_ancestors(destination));
  if (!destination.has_parent_path() || !destination.has_relative_path()) {
    return refused(kBadTargetMessage);
  }
  KOVRA_TRY(make_folders(destination.parent_path()));
  // mkdir is both the test for an existing target and the claim on it, with no gap between the
  // two. It has to stay outside the lambda: once it succeeds, the folder belongs to this call and
  // the cleanup below may delete it; if it fails, nothing of the user's is touched.
  if (::mkdir(destination.c_str(), 0777) != 0) return refused(kTargetExistsMessage);

  auto copy = [&]() -> Result<void> {
    Fd from_top = KOVRA_TRY(open_folder(source));
    Fd to_top = KOVRA_TRY(open_folder(destination));
    Sha256 digest;
    std::uint64_t total = 0;
    for (const fs::path& rel : before.files) {
      Fd from = KOVRA_TRY(open_below(from_top.get(), rel, O_RDONLY));
      struct stat st {};
      if (::fstat(from.get(), &st) != 0) return KovraError::last_os_error();
      if (!S_ISREG(st.st_mode)) return refused(kCopyChangedMessage);
      // Folders are made below the destination this copy created, one
      // component at a time, and never entered through a link.
      Fd parent = KOVRA_TRY(open_folder(destination));
      const std::vector<fs::path> parts(rel.begin(), rel.end());
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // EEXIST is expected, since several files can share a folder: after a/x is copied, a/y
        // finds a already made.
        if (::mkdirat(parent.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
          return KovraError::last_os_error();
        }
        parent = KOVRA_TRY(open_below(parent.get(), parts[i], O_RDONLY | O_DIRECTORY));
      }
      // O_EXCL refuses a file that appeared in the meantime. The mode stays 0600 while content is
      // written, and the source's mode is set afterwards, so a read-only source file can still be
      // copied and the umask does not alter the result.
      const int fd = ::openat(parent.get(), parts.back().c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return KovraError::last_os_error();
      Fd to(fd);
      KOVRA_TRY(hash_file(digest, rel, from.get(), total, to.get()));
      if (::fchmod(to.get(), st.st_mode & 07777) != 0) return KovraError::last_os_error();
    }
    // What was read for the copy is what was checked.
    if (digest.hex() != expected) return refused(kCopyChangedMessage);
    // Hashes the destination again from disk, which also catches files added to it by others
    // during the copy.
    const Tree arrived = KOVRA_TRY(tree(destination));
    if (arrived.revision != expected) return refused(kCopyChangedMessage);
    (void)to_top;
    return {};
  };
  Result<void> copied = copy();
  if (!copied.ok()) {
    std::error_code ignored;
    fs::remove_all(destination, ignored);
  }
  return copied;
}

// Separates three outcomes: no receipt gives an empty optional, a readable one gives its value,
// and a damaged one is an error. A damaged receipt must not look like a missing one, or a managed
// copy would be shown as unmanaged.
Result<std::optional<Receipt>> read_receipt(const fs::path& path) {
  KOVRA_TRY(safe_ancestors(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Receipt>{};
    return KovraError::last_os_error();
  }
  const std::string text = KOVRA_TRY(read_all(path));
  Result<kovra_core::json::Doc> parsed = kovra_core::json::parse(text);
  if (!parsed.ok()) return refused(kReceiptDamagedMessage);
  Result<Receipt> receipt = kovra_core::json::read<Receipt>(parsed->root());
  if (!receipt.ok()) return refused(kReceiptDamagedMessage);
  return std::optional<Receipt>(std::move(receipt).value());
}

Result<std::string> backup_directory(const fs::path& backup) {
  const std::vector<fs::path> found = KOVRA_TRY(directories(backup));
  // A backup holds exactly one skill folder. A missing backup folder gives an empty list and is
  // refused here too; links and unsuitable names are not counted.
  if (found.size() != 1) return refused(kBackupIncompleteMessage);
  return name_of(found.front());
}

// Lists a client's skill folders and, unlike directories, follows links, because users may link
// skills into place. A folder that cannot be reached gives an empty list. The returned paths use
// the entry's own name even where it is a link.
Result<std::vector<fs::path>> discovery_directories(const fs::path& folder) {
  struct stat followed {};
  if (::stat(folder.c_str(), &followed) != 0) return std::vector<fs::path>{};
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return KovraError::from_io(ec);
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) return KovraError::last_os_error();
  if (!S_ISDIR(st.st_mode)) return refused(kNotDirectoryMessage);
  std::vector<fs::path> kept;
  fs::directory_iterator it(real, ec);
  if (ec) return KovraError::from_io(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return KovraError::from_io(ec);
    if (!valid_folder_name(name_of(it->path()))) continue;
    struct stat entry {};
    if (::stat(it->path().c_str(), &entry) == 0 && S_ISDIR(entry.st_mode)) {
      kept.push_back(real / it->path().filename());
    }
  }
  std::sort(kept.begin(), kept.end(), path_less);
  return kept;
}

// UTC time as 14 digits followed by the nanoseconds within the second, padded to 9, so 7 ns
// becomes "000000007". The fixed width of 23 characters makes backups sort by time when their
// names are sorted.
std::string backup_stamp() {
  const auto now = std::chrono::system_clock::now();
  const auto since = now.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));
  return std::string(text) + fraction;
}

// ---- Library -------------------------------------------------------------------

namespace {
SkillLibrary::Location normalized(SkillLibrary::Location location) {
  // A location that could not be determined keeps its error. It surfaces only when target is asked
  // for that client.
  if (!location.ok()) return location;
  return SkillLibrary::Location(normalize_root(*location));
}
}  // namespace

SkillLibrary::SkillLibrary(fs::path root, Location codex_home, Location claude_dir)
    : root_(normalize_root(root)),
      codex_home_(normalized(std::move(codex_home))),
      claude_dir_(normalized(std::move(claude_dir))) {}

SkillLibrary SkillLibrary::standard() {
  return SkillLibrary(kovra_core::paths::app_data_dir() / "skill-library", tool_roots::codex_home(),
                      tool_roots::claude_dir())
      .with_additional_clients(tool_roots::gemini_dir(), Location(tool_roots::opencode_dir()));
}

// Callable only on an expiring object, since it moves the library into its result. Adding the same
// client again replaces its location.
SkillLibrary SkillLibrary::with_additional_clients(Location gemini_dir, Location opencode_dir) && {
  extra_clients_.insert_or_assign("gemini", normalized(std::move(gemini_dir)));
  extra_clients_.insert_or_assign("opencode", normalized(std::move(opencode_dir)));
  return std::move(*this);
}

// One file per pair of skill and client, so enabling a skill for one client leaves the receipts of
// the others alone.
fs::path SkillLibrary::receipt(const fs::path& root, std::string_view skill_id, std::string_view client) {
  return root / "receipts" / (std::string(skill_id) + "-" + std::string(client) + ".json");
}

// Only computes the path where a client's copy belongs, without looking at the disk. An unknown
// client is refused, and a known one with an undetermined home returns the stored error.
Result<fs::path> SkillLibrary::target(std::string_view directory, std::string_view client) const {
  const Location* home = nullptr;
  if (client == "codex") {
    home = &codex_home_;
  } else if (client == "claude") {
    home = &claude_dir_;
  } else {
    const auto found = extra_clients_.find(std::string(client));
    if (found == extra_clients_.end()) return refused(kUnsupportedClientMessage);
    home = &found->second;
  }
  if (!home->ok()) return home->error();
  return **home / "skills" / fs::path(std::string(directory));
}

// The two built-in clients come first and the additional ones follow in map order. Everything that
// visits clients takes its order from here.
std::vector<std::string> SkillLibrary::clients() const {
  std::vector<std::string> order = {"codex", "claude"};
  for (const auto& [client, root] : extra_clients_) order.push_back(client);
  return order;
}

Result<std::vector<std::pair<std::string, fs::path>>> SkillLibrary::skill_roots() const {
  std::vector<std::pair<std::string, fs::path>> roots;
  for (const std::string& client : clients()) {
    const fs::path t = KOVRA_TRY(target("x", client));
    roots.emplace_back(client, t.parent_path());
  }
  return roots;
}

// The id is a hash and cannot be turned back into a name, so each managed folder name is hashed
// and compared. The id itself is not used as a path, and its format is checked before the disk is
// read.
Result<fs::path> SkillLibrary::resolve(std::string_view skill_id) const {
  const bool hex = skill_id.size() == 64 && std::all_of(skill_id.begin(), skill_id.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  if (!hex) return refused(kBadIdMessage);
  for (const fs::path& folder : KOVRA_TRY(directories(managed()))) {
    if (token(name_of(folder)) == skill_id) return folder;
  }
  return refused(kRemovedMessage);
}

// Builds the full picture of one skill and reads everything afresh, hashing the installed tree and
// each managed client copy. An error in the installed folder or in a receipt fails the whole view,
// while an unreadable client copy only changes that client's status.
Result<Skill> SkillLibrary::view(const fs::path& installed) const {
  Skill skill;
  skill.directory = name_of(installed);
  skill.id = token(skill.directory);
  skill.revision = KOVRA_TRY(tree(installed)).revision;
  std::tie(skill.name, skill.description) = KOVRA_TRY(metadata(installed));
  for (const std::string& client : clients()) {
    const fs::path t = KOVRA_TRY(target(skill.directory, client));
    // The class name is needed because the local variable receipt already hides the function
    // inside its own initialiser.
    const std::optional<Receipt> receipt = KOVRA_TRY(read_receipt(SkillLibrary::receipt(root_, skill.id, client)));
    struct stat st {};
    std::string status;
    // Nothing at the target means disabled, even if a receipt was left behind; uninstall clears
    // such receipts.
    if (::lstat(t.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return KovraError::last_os_error();
      status = "disabled";
    } else if (!receipt) {
      status = "unmanaged";
    } else {
      Result<Tree> copy = tree(t);
      // Three revisions must agree: the client's copy, the receipt and the managed skill. Editing
      // either the copy or the managed skill gives "changed", and so does a copy that tree
      // refuses, such as a link.
      status = copy.ok() && copy->revision == receipt->revision && receipt->revision == skill.revision
                   ? "enabled"
                   : "changed";
    }
    skill.targets.emplace(client, std::move(status));
  }
  return skill;
}

// ---- Changing operations -------------------------------------------------------

Result<Skill> SkillLibrary::import(const fs::path& chosen) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  std::error_code ec;
  // Resolving first means that a chosen link is imported under the name of the folder it points
  // to, and that safe_ancestors later finds no link in the path.
  const fs::path real = fs::canonical(chosen, ec);
  if (ec) return KovraError::from_io(ec);
  const std::string raw = real.filename().string();
  if (raw.empty() || !kovra_core::encoding::is_valid_utf8(raw)) return refused(kBadDirectoryNameMessage);
  return import_named(real, raw);
}

// Shared by import, restore and import_discovered, which already hold LOCK. An existing skill of
// the same name is not replaced, because copy_new refuses a destination that exists.
Result<Skill> SkillLibrary::import_named(const fs::path& source, std::string_view name) const {
  if (!valid_folder_name(name)) return refused(kFolderNameRuleMessage);
  KOVRA_TRY(safe_ancestors(source));
  const std::string revision = KOVRA_TRY(tree(source)).revision;
  // The result is discarded; the call makes a missing, oversized or non-UTF-8 SKILL.md fail before
  // anything is copied.
  KOVRA_TRY(metadata(source));
  const fs::path destination = managed() / std::string(name);
  KOVRA_TRY(copy_new(source, destination, revision));
  return view(destination);
}

Result<void> SkillLibrary::toggle(std::string_view skill_id, std::string_view revision,
                                  std::string_view client, bool enabled) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  return toggle_locked(skill_id, revision, client, enabled);
}

Result<void> SkillLibrary::toggle_locked(std::string_view skill_id, std::string_view revision,
                                         std::string_view client, bool enabled) const {
  const fs::path installed = KOVRA_TRY(resolve(skill_id));
  const Skill current = KOVRA_TRY(view(installed));
  // The caller passes the revision it last saw. If the managed skill has changed since then, the
  // request rests on outdated content and is refused.
  if (current.revision != revision) return refused(kRevisionChangedMessage);
  const fs::path t = KOVRA_TRY(target(current.directory, client));
  KOVRA_TRY(safe_ancestors(t));
  const fs::path p = receipt(root_, skill_id, client);
  KOVRA_TRY(safe_ancestors(p));
  struct stat st {};
  if (enabled) {
    // Any entry blocks enabling, including a dangling link or a skill the user put there by hand.
    if (::lstat(t.c_str(), &st) == 0) return refused(kClientHasSkillMessage);
    KOVRA_TRY(copy_new(installed, t, revision));
    const std::string bytes = kovra_core::json::write(Receipt{std::string(revision)}).dump();
    Result<void> written = kovra_core::atomic::write_atomic(p, bytes, /*private_file=*/false);
    if (!written.ok()) {
      // Without a receipt the new copy would show as unmanaged, so it is taken back. It is deleted
      // only if it still has the revision just installed, so changes made in the meantime are not
      // lost.
      Result<Tree> copy = tree(t);
      if (copy.ok() && copy->revision == revision) {
        std::error_code ignored;
        fs::remove_all(t, ignored);
      }
    }
    return written;
  }
  Result<std::string> text = read_all(p);
  if (!text.ok()) return refused(kNotManagedMessage);
  Result<kovra_core::json::Doc> parsed = kovra_core::json::parse(*text);
  if (!parsed.ok()) return KovraError::from_json(parsed.error().message());
  Result<Receipt> held = kovra_core::json::read<Receipt>(parsed->root());
  if (!held.ok()) return KovraError::from_json(held.error().message());
  const Tree copy = KOVRA_TRY(tree(t));
  // A copy edited in the client's folder no longer matches its receipt and is left in place, so
  // that disabling does not throw away the user's changes.
  if (copy.revision != held->revision) return refused(kClientEditedMessage);
  // Names both the kept copy and the parked folder. Including the time lets the same skill be
  // disabled repeatedly without its earlier copies getting in the way.
  const std::string k = token(std::string(skill_id) + ":" + nanos_now());
  KOVRA_TRY(copy_new(t, root_ / "disabled-copies" / k, held->revision));
  const fs::path skills_folder = t.parent_path();
  if (skills_folder.empty() || !skills_folder.has_relative_path() || skills_folder.parent_path().empty()) {
    return refused(kBadTargetMessage);
  }
  // The parking folder sits beside the client's skills folder, because rename works only within
  // one file system. The single rename takes the skill away in one step instead of deleting it
  // file by file in view of the client.
  const fs::path parked = skills_folder.parent_path() / ".kovra-disabled-skills";
  KOVRA_TRY(safe_ancestors(parked));
  KOVRA_TRY(make_folders(parked));
  const fs::path moved = parked / k;
  if (::rename(t.c_str(), moved.c_str()) != 0) return KovraError::last_os_error();
  // The copy could have been edited between the first check and the rename. It is hashed again at
  // its new place and moved back if it differs.
  Result<Tree> check = tree(moved);
  if (!check.ok() || check->revision != held->revision) {
    (void)::rename(moved.c_str(), t.c_str());
    return refused(kMovedChangedMessage);
  }
  if (::unlink(p.c_str()) != 0) {
    // The error is captured before moving the skill back, since that rename could overwrite errno.
    const KovraError failure = KovraError::last_os_error();
    (void)::rename(moved.c_str(), t.c_str());
    return failure;
  }
  std::error_code ec;
  // Deletion comes last, when the receipt is already gone. A failure here is reported, but the
  // skill is disabled by then and only parked files remain.
  fs::remove_all(moved, ec);
  if (ec) return KovraError::from_io(ec);
  return {};
}

Result<Backup> SkillLibrary::uninstall(std::string_view skill_id, std::string_view revision) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  const fs::path installed = KOVRA_TRY(resolve(skill_id));
  const Skill current = KOVRA_TRY(view(installed));
  if (current.revision != revision) return refused(kRevisionChangedMessage);
  // Receipts are first collected and deleted only after all clients have passed. A refusal for a
  // later client therefore leaves every receipt in place.
  std::vector<fs::path> stale;
  for (const std::string& client : clients()) {
    const fs::path p = receipt(root_, skill_id, client);
    // A client without a receipt does not block uninstalling: whatever is in its folder was not
    // recorded as installed from here.
    if (!KOVRA_TRY(read_receipt(p))) continue;
    const fs::path t = KOVRA_TRY(target(current.directory, client));
    struct stat st {};
    if (::lstat(t.c_str(), &st) == 0) return refused(kDisableFirstMessage);
    if (errno != ENOENT && errno != ENOTDIR) return KovraError::last_os_error();
    stale.push_back(p);
  }
  for (const fs::path& p : stale) {
    if (::unlink(p.c_str()) != 0) return KovraError::last_os_error();
  }
  // For a skill named "notes" the id is the 23-digit stamp followed by "-notes". With the longest
  // folder name it has 23 + 1 + 100 = 124 characters, within the 200 that restore accepts.
  const std::string id = backup_stamp() + "-" + current.directory;
  const fs::path folder = root_ / "backups" / id;
  KOVRA_TRY(safe_ancestors(folder));
  KOVRA_TRY(make_folders(folder));
  // The managed folder is moved, not copied, so the skill leaves the library and arrives in the
  // backup in one step.
  if (::rename(installed.c_str(), (folder / current.directory).c_str()) != 0) {
    const KovraError failure = KovraError::last_os_error();
    // Nothing was moved in: an empty backup would only be a lasting warning.
    (void)::rmdir(folder.c_str());
    return failure;
  }
  return Backup{id, current.directory};
}

// Copies the skill back under its old name and leaves the backup in place. It fails if a managed
// skill of that name exists again.
Result<Skill> SkillLibrary::restore(std::string_view backup_id) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  // The id becomes part of a path, so it is limited to characters without a slash and may not
  // begin with a dot, which keeps the lookup directly below backups.
  const bool valid =
      !backup_id.empty() && backup_id.size() <= 200 && backup_id.front() != '.' &&
      std::all_of(backup_id.begin(), backup_id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_';
      });
  if (!valid) return refused(kBadBackupIdMessage);
  const fs::path folder = root_ / "backups" / std::string(backup_id);
  const std::string name = KOVRA_TRY(backup_directory(folder));
  if (!kovra_core::encoding::is_valid_utf8(name)) return refused(kBadDirectoryNameMessage);
  return import_named(folder / name, name);
}

// ---- Catalogue -----------------------------------------------------------------

Result<Catalog> SkillLibrary::list() const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  return list_locked();
}

// Collects managed skills, skills found in client folders and backups. A single broken entry
// becomes a warning and the rest is still listed, but failing to list a folder as a whole ends the
// call with an error.
Result<Catalog> SkillLibrary::list_locked() const {
  Catalog catalog;
  for (const fs::path& folder : KOVRA_TRY(directories(managed()))) {
    Result<Skill> skill = view(folder);
    if (skill.ok()) {
      catalog.managed.push_back(std::move(skill).value());
    } else {
      catalog.warnings.push_back(name_of(folder) + "：" + skill.error().message());
    }
  }
  for (const auto& root : KOVRA_TRY(skill_roots())) {
    // A plain name: clang does not let the lambda below capture a
    // structured binding.
    const std::string& client = root.first;
    for (const fs::path& found : KOVRA_TRY(discovery_directories(root.second))) {
      const std::string name = name_of(found);
      const std::string id = token(name);
      // Only a copy with status "enabled" is hidden, because it already appears under its managed
      // skill. One marked "changed" or "unmanaged" is listed as discovered too. This relies on the
      // managed list being filled first.
      const bool own = std::any_of(catalog.managed.begin(), catalog.managed.end(), [&](const Skill& s) {
        const auto status = s.targets.find(client);
        return s.id == id && status != s.targets.end() && status->second == "enabled";
      });
      if (own) continue;
      std::error_code ec;
      const fs::path real = fs::canonical(found, ec);
      Result<std::pair<std::string, std::string>> meta =
          ec ? Result<std::pair<std::string, std::string>>(KovraError::from_io(ec)) : metadata(real);
      if (!meta.ok()) {
        catalog.warnings.push_back(client + "/" + name + "：" + meta.error().message());
        continue;
      }
      // import_discovered recomputes this id from the client and the entry name, so both places
      // must build it the same way. The client is included because two clients can hold skills of
      // the same name.
      catalog.unmanaged.push_back(Discovered{token(client + ":" + name), client, name,
                                             meta->first, meta->second});
    }
  }
  const fs::path backups = root_ / "backups";
  struct stat st {};
  if (::stat(backups.c_str(), &st) == 0) {
    // All folder names are accepted here, so a stray folder in backups shows up as a warning
    // instead of being silently skipped.
    for (const fs::path& folder : KOVRA_TRY(subfolders(backups, false))) {
      Result<std::string> inside = backup_directory(folder);
      if (inside.ok()) {
        catalog.backups.push_back(Backup{name_of(folder), *inside});
      } else {
        catalog.warnings.push_back("备份 " + as_text(folder) + "：" + inside.error().message());
      }
    }
  }
  return catalog;
}

Result<Skill> SkillLibrary::import_discovered(std::string_view discovered_id) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  for (const auto& root : KOVRA_TRY(skill_roots())) {
    // A plain name: clang does not let the lambda below capture a
    // structured binding.
    const std::string& client = root.first;
    for (const fs::path& found : KOVRA_TRY(discovery_directories(root.second))) {
      const std::string name = name_of(found);
      if (token(client + ":" + name) != discovered_id) continue;
      std::error_code ec;
      // Entries may be links, which import_named would refuse through safe_ancestors, so the real
      // folder is passed as the source. The name still comes from the entry, so the skill keeps
      // the name it has in the client.
      const fs::path real = fs::canonical(found, ec);
      if (ec) return KovraError::from_io(ec);
      return import_named(real, name);
    }
  }
  return refused(kDiscoveredMissingMessage);
}

// Returns the SKILL.md text of the managed skill, not of a client's copy, and holds the lock so
// that the folder is not moved away while it is read.
Result<std::string> SkillLibrary::read(std::string_view skill_id) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  const fs::path installed = KOVRA_TRY(resolve(skill_id));
  return doc(installed);
}

}  // namespace kovra_app::skills

namespace kovra_core::json {

using kovra_app::skills::Backup;
using kovra_app::skills::Catalog;
using kovra_app::skills::Discovered;
using kovra_app::skills::Receipt;
using kovra_app::skills::Skill;

Json Codec<Skill>::write(const Skill& v) {
  // Written as an object keyed by client name, with the status text as the value, for example
  // "codex": "enabled".
  Json targets = Json::object();
  for (const auto& [client, status] : v.targets) targets[client] = status;
  return object({{"id", v.id},
                 {"name", v.name},
                 {"description", v.description},
                 {"directory", v.directory},
                 {"revision", v.revision},
                 {"targets", std::move(targets)}});
}

Json Codec<Discovered>::write(const Discovered& v) {
  return object({{"id", v.id},
                 {"agent", v.agent},
                 {"directory", v.directory},
                 {"name", v.name},
                 {"description", v.description}});
}

Json Codec<Backup>::write(const Backup& v) {
  return object({{"id", v.id}, {"directory", v.directory}});
}

Json Codec<Catalog>::write(const Catalog& v) {
  Json managed = Json::array();
  for (const Skill& s : v.managed) managed.push_back(json::write(s));
  Json unmanaged = Json::array();
  for (const Discovered& d : v.unmanaged) unmanaged.push_back(json::write(d));
  Json backups = Json::array();
  for (const Backup& b : v.backups) backups.push_back(json::write(b));
  return object({{"managed", std::move(managed)},
                 {"unmanaged", std::move(unmanaged)},
                 {"backups", std::move(backups)},
                 {"warnings", Json(v.warnings)}});
}

// The revision is required: a receipt without it fails here, and read_receipt reports it as
// damaged. The key has to match the one used by the write below, since these files persist between
// runs.
Result<Receipt> Codec<Receipt>::read(const Node& n) {
  if (!n.value().is_object()) return invalid_type(n.value(), "struct Receipt");
  RecordReader r(n, "Receipt");
  Receipt v;
  r.required("revision", v.revision);
  return r.finish(std::move(v));
}

Json Codec<Receipt>::write(const Receipt& v) { return object({{"revision", v.revision}}); }

}  // namespace kovra_core::json
