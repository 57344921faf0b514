/*
 * Brings skills from GitHub repositories into the skill library and updates them there. fetch()
 * resolves a reference to a commit and downloads that commit's archive into memory; unpack()
 * writes just the source's folder into a temporary folder, from which a preview is read or
 * SkillLibrary::import_named() imports. install() and update() then store an origin record
 * (source, commit, tree revision), which remote_source() later compares with the installed copy.
 * Downloads run without LOCK, the work on the library with it. The commit handed to install() or
 * update() must still be the one the reference names, otherwise they stop before downloading the
 * archive.
 */
#include "app/skills/remote.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>
#include <vector>

#include "app/skills/portable_names.h"
#include "core/atomic.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/net/http.h"
#include "core/net/url.h"
#include "core/text.h"

#ifndef KOVRA_GITHUB_API_HOST
#define KOVRA_GITHUB_API_HOST "api.github.com"
#endif
#ifndef KOVRA_GITHUB_ARCHIVE_HOST
#define KOVRA_GITHUB_ARCHIVE_HOST "codeload.github.com"
#endif
#ifndef KOVRA_GITHUB_HOST
#define KOVRA_GITHUB_HOST "github.com"
#endif

namespace kovra_app::skills::remote {

using kovra_core::ErrorCode;
using kovra_core::Fd;
namespace fs = std::filesystem;

namespace {

KovraError refused(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

bool plain_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool plain_segment(std::string_view s) {
  return !s.empty() && s.size() <= 100 && std::all_of(s.begin(), s.end(), plain_char);
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// The parts are views into `s`, whose bytes must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == s.npos ? s.npos : at - start));
    if (at == s.npos) return parts;
    start = at + 1;
  }
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The commit becomes a path segment of the archive's URL, so nothing but a full 40-digit hash is
// accepted, in either letter case.
bool is_hex40(const std::string& s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Appends each part as one segment; "." and ".." cannot be one.
Result<std::string> build_url(std::string_view base, std::initializer_list<std::string_view> parts) {
  Result<kovra_core::url::Url> url = kovra_core::url::Url::parse(base);
  if (!url.ok()) return refused(kClientInitMessage);
  url->pop_empty_path_segment();
  for (std::string_view part : parts) {
    if (!url->push_path_segment(part)) return refused(kBadReferenceMessage);
  }
  return url->href();
}

}  // namespace

// Fetches a URL into memory, keeping at most `cap` bytes. Both callbacks return false to stop the
// transfer and leave the reason in the captured flags; `unreachable` is the message for a request
// that failed before a response head was seen.
Result<std::string> limited(const kovra_core::http::Client& client, const std::string& url,
                            std::size_t cap, std::string_view unreachable) {
  std::string body;
  int bad_status = 0;
  bool too_large = false;
  bool head_seen = false;
  auto request = kovra_core::http::Request::get(url);
  Result<kovra_core::http::StreamResult> result = client.stream(
      request,
      [&](const kovra_core::http::ResponseHead& head) {
        head_seen = true;
        if (head.status < 200 || head.status > 299) {
          bad_status = head.status;
          return false;
        }
        if (const auto length = head.headers.get("content-length")) {
          std::uint64_t declared = 0;
          bool digits = !length->empty();
          for (const char c : *length) {
            // The bound keeps the multiplication and addition below within 64 bits. A length that
            // is too long or not all digits is ignored rather than refused, as the body callback
            // counts the real bytes anyway.
            if (c < '0' || c > '9' || declared > (UINT64_MAX - 9) / 10) {
              digits = false;
              break;
            }
            declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
          }
          if (digits && declared > cap) {
            too_large = true;
            return false;
          }
        }
        return true;
      },
      [&](std::string_view chunk) {
        // Tested before appending, so the body never grows past the cap; a body of exactly `cap`
        // bytes passes.
        if (body.size() + chunk.size() > cap) {
          too_large = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  // The flags are looked at before the stream's own result, so the reason noted in a callback wins
  // over whatever error the stopped stream may report.
  if (bad_status != 0) {
    return refused("GitHub 下载失败（HTTP " + std::to_string(bad_status) + "）。");
  }
  if (too_large) return refused(kTooLargeMessage);
  if (!result.ok()) {
    const auto failure = kovra_core::http::failure_of(result.error());
    using kovra_core::http::Failure;
    if (failure == Failure::BodyTooLarge) return refused(kTooLargeMessage);
    // A reply whose body then broke, or one that never came.
    return refused(head_seen ? kInterruptedMessage : unreachable);
  }
  return body;
}

namespace {

// ---- Archive reading -----------------------------------------------------------

// Inflates the gzip bytes in 32 KiB pieces, counting what comes out and
// ending the stream at the cap.
struct Inflater {
  std::string_view input;
  z_stream z{};
  bool ready = false;
  bool done = false;
  std::uint64_t produced = 0;
  std::array<unsigned char, 32 * 1024> buffer{};

  explicit Inflater(std::string_view bytes) : input(bytes) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    // Adding 16 to the window bits tells zlib to expect a gzip header and trailer. A failure is
    // kept in `ready` and reported by the first read().
    ready = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK;
  }
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }

  static la_ssize_t read(archive* a, void* self, const void** out) {
    auto* me = static_cast<Inflater*>(self);
    if (!me->ready) {
      archive_set_error(a, EINVAL, "gzip stream could not be opened");
      return -1;
    }
    // Returning 0 means end of data to libarchive. At the cap the tar stream therefore just stops,
    // and it is left to the tar reader to notice that an entry was cut short.
    if (me->done || me->produced >= kMaxInflatedBytes) return 0;
    // The last piece shrinks to what the cap leaves: with 10 KiB to go, at most 10 KiB are
    // produced instead of 32.
    const std::uint64_t room = std::min<std::uint64_t>(me->buffer.size(), kMaxInflatedBytes - me->produced);
    me->z.next_out = me->buffer.data();
    me->z.avail_out = static_cast<uInt>(room);
    const int r = inflate(&me->z, Z_NO_FLUSH);
    // Z_BUF_ERROR means that no progress was possible. With no input left this counts as the end
    // of the data and not as damage, and `done` is set below.
    if (r != Z_OK && r != Z_STREAM_END && !(r == Z_BUF_ERROR && me->z.avail_in == 0)) {
      archive_set_error(a, EINVAL, "gzip stream is damaged");
      return -1;
    }
    const std::size_t got = static_cast<std::size_t>(room - me->z.avail_out);
    if (r == Z_STREAM_END || (got == 0 && me->z.avail_in == 0)) me->done = true;
    me->produced += got;
    *out = me->buffer.data();
    return static_cast<la_ssize_t>(got);
  }
};

// Joins the archive handle to its gzip source. open() hands libarchive the address of `inflater`,
// so the object must stay in place from then on, and the compressed bytes must outlive it. The
// destructor body frees the handle before the member is destroyed.
struct TarReader {
  archive* a = archive_read_new();
  Inflater inflater;
  explicit TarReader(std::string_view bytes) : inflater(bytes) {
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    archive_read_support_filter_none(a);
  }
  ~TarReader() { archive_read_free(a); }
  Result<void> open() {
    if (archive_read_open(a, &inflater, nullptr, &Inflater::read, nullptr) != ARCHIVE_OK) return failed();
    return {};
  }
  KovraError failed() const {
    const char* text = archive_error_string(a);
    return KovraError::io_message(text ? text : "archive could not be read");
  }
};

// The components of an archive path; nullopt when one is not a plain name.
std::optional<std::vector<std::string>> plain_components(std::string_view path) {
  // A result holds at least one component, which lets the callers erase the first or read the last
  // without a check. "repo//docs/" gives "repo" and "docs"; "/etc", "a/../b" and "./a" give
  // nullopt.
  if (path.empty() || path.front() == '/') return std::nullopt;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> parts;
  for (std::string_view part : split(path, '/')) {
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

Result<Fd> open_dir_at(int at, const std::string& name, bool create) {
  if (create && ::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
    return KovraError::last_os_error();
  }
  // O_DIRECTORY with O_NOFOLLOW makes the open fail when the name is a link or a file, so a walk
  // made of these steps does not leave the folder it began in.
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return KovraError::last_os_error();
  return Fd(fd);
}

// A negative size counts as 0, and a sum that would wrap stays at UINT64_MAX, so the comparison
// with a limit afterwards still trips.
std::uint64_t saturating_add(std::uint64_t a, std::int64_t b) {
  const std::uint64_t add = b < 0 ? 0 : static_cast<std::uint64_t>(b);
  return a > UINT64_MAX - add ? UINT64_MAX : a + add;
}

// Writes the files below `prefix` into the folder open at `target`. For the prefix skills/demo,
// the entry "repo-1/skills/demo/docs/a.md" loses its top folder and the prefix and becomes
// docs/a.md; an empty prefix takes the whole repository. Files already written stay behind on a
// failure, so the caller has to discard the folder, as unpack() does through its TempFolder.
Result<void> extract(std::string_view bytes, const std::vector<std::string>& prefix, int target) {
  TarReader reader(bytes);
  KOVRA_TRY(reader.open());
  std::size_t entries = 0;
  std::uint64_t declared = 0;
  std::size_t files = 0;
  std::uint64_t file_bytes = 0;
  // The resource backup's own rules, so that no skill installed from here can
  // stop a later backup.
  PortablePaths portable;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) return {};
    // Entries and declared sizes are counted for the whole archive, including what the prefix
    // skips, which bounds the work spent on a large repository that holds a small skill.
    if (++entries > kMaxEntries) return refused(kTooManyEntriesMessage);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return reader.failed();
    declared = saturating_add(declared, archive_entry_size(entry));
    if (declared > kMaxDeclaredBytes) return refused(kInflatedTooLargeMessage);
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return KovraError::io_message("archive entry without a path");
    std::optional<std::vector<std::string>> parts = plain_components(raw);
    if (!parts) return refused(kUnsafePathMessage);
    parts->erase(parts->begin());  // the archive's top folder
    // The `<=` also drops the entry of the skill folder itself, which leaves `rel` with at least
    // one component for rel.back() below.
    if (parts->size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), parts->begin())) {
      continue;
    }
    std::vector<std::string> rel(parts->begin() + static_cast<std::ptrdiff_t>(prefix.size()), parts->end());
    if (std::find(rel.begin(), rel.end(), ".git") != rel.end()) continue;
    const mode_t type = archive_entry_filetype(entry);
    const bool linked = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
    if (type == AE_IFDIR && !linked) {
      // Opening "." yields a separate descriptor that the walk can replace and close, while
      // `target` stays open for the caller.
      Fd at = KOVRA_TRY(open_dir_at(target, ".", false));
      for (const std::string& part : rel) at = KOVRA_TRY(open_dir_at(at.get(), part, true));
      continue;
    }
    // This test comes after the prefix filter, so a link elsewhere in the repository does not stop
    // the skill; within the skill, a link, sparse file or special file ends the whole extraction.
    if (type != AE_IFREG || linked || archive_entry_sparse_count(entry) > 0) {
      return refused(kLinkMessage);
    }
    // The size is taken from the header before any byte is written, so the file that would pass a
    // limit is not even created.
    file_bytes = saturating_add(file_bytes, archive_entry_size(entry));
    if (files >= kMaxFiles || file_bytes > kMaxTreeBytes) return refused(kSkillTooLargeMessage);
    std::string joined;
    for (const std::string& part : rel) joined += (joined.empty() ? "" : "/") + part;
    if (!portable.add(joined)) return refused(unportable_name_message(kovra_core::encoding::utf8_lossy(joined)));
    Fd at = KOVRA_TRY(open_dir_at(target, ".", false));
    for (std::size_t i = 0; i + 1 < rel.size(); ++i) at = KOVRA_TRY(open_dir_at(at.get(), rel[i], true));
    const int fd = ::openat(at.get(), rel.back().c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return KovraError::last_os_error();
    Fd out(fd);
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(reader.a, &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) return reader.failed();
      if (::pwrite(out.get(), block, size, offset) != static_cast<ssize_t>(size)) {
        return KovraError::last_os_error();
      }
    }
    ++files;
  }
}

std::string nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::to_string(nanos < 0 ? 0 : nanos);
}

Result<void> write_origin(const SkillLibrary& library, std::string_view skill_id, const Origin& origin) {
  const fs::path path = library.root() / "origins" / (std::string(skill_id) + ".json");
  KOVRA_TRY(safe_ancestors(path));
  const std::string bytes = kovra_core::json::write(origin).dump();
  return kovra_core::atomic::write_atomic(path, bytes, /*private_file=*/true);
}

}  // namespace

Endpoints Endpoints::standard() {
  return Endpoints{std::string("https://") + KOVRA_GITHUB_API_HOST,
                   std::string("https://") + KOVRA_GITHUB_ARCHIVE_HOST,
                   std::string("https://") + KOVRA_GITHUB_HOST + "/", ""};
}

Result<std::pair<std::string, std::string>> repository(const RemoteSource& source,
                                                       const Endpoints& endpoints) {
  std::string_view repo = kovra_core::text::trim(source.repository);
  while (!repo.empty() && repo.back() == '/') repo.remove_suffix(1);
  while (repo.size() >= 4 && repo.substr(repo.size() - 4) == ".git") repo.remove_suffix(4);
  if (repo.size() >= endpoints.web_prefix.size() && repo.substr(0, endpoints.web_prefix.size()) == endpoints.web_prefix) {
    repo.remove_prefix(endpoints.web_prefix.size());
  }
  const std::vector<std::string_view> parts = split(repo, '/');
  if (parts.size() != 2 || !plain_segment(parts[0]) || !plain_segment(parts[1])) {
    return refused(kBadRepositoryMessage);
  }
  if (source.reference.size() > 200 || kovra_core::text::has_control(source.reference)) {
    return refused(kBadReferenceMessage);
  }
  const std::string_view path = trim_slashes(source.path);
  if (path.size() > 500) return refused(kBadPathMessage);
  if (!path.empty()) {
    for (std::string_view segment : split(path, '/')) {
      // plain_segment() lets dots through, so ".", ".." and ".git" need a test of their own; it
      // does refuse the empty piece in "a//b".
      if (!plain_segment(segment) || segment == "." || segment == ".." || segment == ".git") {
        return refused(kBadPathMessage);
      }
    }
  }
  // Owner or name "." or ".." would be a dot segment of the request path.
  for (std::string_view part : parts) {
    if (part == "." || part == "..") return refused(kBadRepositoryMessage);
  }
  return std::pair{std::string(parts[0]), std::string(parts[1])};
}

// A blank reference asks for HEAD, the tip of the default branch. A branch such as "feature/x" is
// handed over as one segment.
Result<std::string> commit_url(const Endpoints& endpoints, std::string_view owner, std::string_view name,
                               std::string_view reference) {
  const std::string_view trimmed = kovra_core::text::trim(reference);
  return build_url(endpoints.api_base,
                   {"repos", owner, name, "commits", trimmed.empty() ? std::string_view("HEAD") : trimmed});
}

Result<std::string> archive_url(const Endpoints& endpoints, std::string_view owner, std::string_view name,
                                std::string_view commit) {
  return build_url(endpoints.archive_base, {owner, name, "tar.gz", commit});
}

// Makes two requests: the first resolves the reference to a commit, the second gets the archive by
// that commit and not by the reference, so a branch that moves in between cannot change what is
// asked for. An `expected` commit that differs from the resolved one ends the call before the
// archive is downloaded.
Result<Download> fetch(const RemoteSource& source, const std::optional<std::string>& expected,
                       const Endpoints& endpoints) {
  const auto [owner, name] = KOVRA_TRY(repository(source, endpoints));
  const std::string_view reference = kovra_core::text::trim(source.reference);
  if (reference == "." || reference == "..") return refused(kBadReferenceMessage);
  kovra_core::http::ClientOptions options;
  options.user_agent = "Kovra-Desktop";
  options.timeout = std::chrono::seconds(90);
  options.follow_redirects = false;
  // One byte above the cap that limited() gets for the archive, so that limited() is the one to
  // notice an archive that is too large.
  options.max_body_bytes = kMaxArchiveBytes + 1;
  options.ca_file = endpoints.ca_file;
  const kovra_core::http::Client client(std::move(options));

  const std::string lookup = KOVRA_TRY(commit_url(endpoints, owner, name, reference));
  const std::string reply = KOVRA_TRY(limited(client, lookup, kMaxCommitReplyBytes, kConnectMessage));
  Result<kovra_core::json::Doc> doc = kovra_core::json::parse(reply);
  if (!doc.ok()) return KovraError::from_json(doc.error().message());
  const Json& root = doc->root().value();
  const auto sha = root.is_object() ? root.find("sha") : root.end();
  if (!root.is_object() || sha == root.end() || !sha->is_string() || !is_hex40(sha->get<std::string>())) {
    return refused(kBadCommitMessage);
  }
  Download download{sha->get<std::string>(), {}};
  if (expected && *expected != download.commit) return refused(kMovedMessage);
  const std::string where = KOVRA_TRY(archive_url(endpoints, owner, name, download.commit));
  download.archive = KOVRA_TRY(limited(client, where, kMaxArchiveBytes, kDownloadMessage));
  return download;
}

Result<TempFolder> TempFolder::create() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return KovraError::from_io(ec);
  std::string pattern = (base / "kovra-skill-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return KovraError::last_os_error();
  return TempFolder(fs::path(pattern));
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Unpacks the source's folder into a fresh temporary folder, under the name of the last path
// segment, or of the repository when the path is empty: "skills/demo" arrives in a folder named
// demo. The returned object owns the temporary folder, which is also removed when a step after its
// creation fails.
Result<TempFolder> unpack(std::string_view archive, const RemoteSource& source, const Endpoints& endpoints) {
  const auto [owner, name] = KOVRA_TRY(repository(source, endpoints));
  const std::string_view path = trim_slashes(source.path);
  // split() would turn an empty path into one empty segment, which matches no archive entry.
  const std::vector<std::string_view> segments = path.empty() ? std::vector<std::string_view>{} : split(path, '/');
  const std::string folder(segments.empty() ? std::string_view(name) : segments.back());
  if (!valid_folder_name(folder)) return refused(kBadDirectoryNameMessage);
  if (!portable_skill_name(folder)) return refused(unportable_name_message(folder));
  TempFolder temp = KOVRA_TRY(TempFolder::create());
  const fs::path target = temp.path() / folder;
  if (::mkdir(target.c_str(), 0777) != 0) return KovraError::last_os_error();
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return KovraError::last_os_error();
  const Fd dir(fd);
  const std::vector<std::string> prefix(segments.begin(), segments.end());
  KOVRA_TRY(extract(archive, prefix, dir.get()));
  KOVRA_TRY(tree(target));
  return temp;
}

// unpack() puts exactly one folder into `temp`, so the first entry is the skill.
Result<fs::path> downloaded_path(const fs::path& temp) {
  std::error_code ec;
  fs::directory_iterator it(temp, ec);
  if (ec) return KovraError::from_io(ec);
  if (it == fs::directory_iterator()) return refused(kNotFoundMessage);
  // Resolves links on the way to the temporary folder, as safe_ancestors() refuses a path that has
  // one.
  fs::path real = fs::canonical(it->path(), ec);
  if (ec) return KovraError::from_io(ec);
  return real;
}

namespace {

// Whether a SKILL.md front matter names the skill `id`: a "name:" line
// between the opening "---" and the closing one whose value, without white
// space and quotes around it, is exactly the id.
bool front_matter_names(std::string_view text, std::string_view id) {
  if (text.substr(0, 3) != "---") return false;
  std::vector<std::string_view> lines = split(text, '\n');
  // The search begins after the opening marker. The key must start in the first column, so an
  // indented "name:" is passed over, and meeting the closing marker without a match ends the
  // search.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (kovra_core::text::trim(line) == "---") return false;
    if (line.substr(0, 5) != "name:") continue;
    std::string_view value = kovra_core::text::trim(line.substr(5));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (value == id) return true;
  }
  return false;
}

Result<std::string> entry_text(archive* a) {
  std::string text;
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    const la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
    if (got < 0) {
      const char* why = archive_error_string(a);
      return KovraError::io_message(why ? why : "archive entry could not be read");
    }
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > kMaxFrontMatterScanBytes) {
      return KovraError::io_message("SKILL.md is longer than its header said");
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (!kovra_core::encoding::is_valid_utf8(text)) return KovraError::io_message("SKILL.md is not UTF-8 text");
  return text;
}

}  // namespace

// Finds the one folder in the archive that holds the skill, relative to the repository as
// RemoteSource::path expects it. Folders named `skill_id` win, and only when there is none does
// the front matter decide: with skills/demo/SKILL.md and an x/SKILL.md that says "name: demo", the
// id demo gives skills/demo. Two candidates in the deciding set are refused instead of picking
// one.
Result<std::string> discover_path(std::string_view archive, std::string_view skill_id) {
  if (!valid_folder_name(skill_id)) return refused(kBadSkillIdMessage);
  TarReader reader(archive);
  KOVRA_TRY(reader.open());
  std::set<std::string> by_folder;
  std::set<std::string> by_front_matter;
  std::size_t entries = 0;
  std::uint64_t declared = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (++entries > kMaxEntries) return refused(kScanLimitMessage);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return reader.failed();
    declared = saturating_add(declared, archive_entry_size(entry));
    if (declared > kMaxDeclaredBytes) return refused(kScanLimitMessage);
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return KovraError::io_message("archive entry without a path");
    std::optional<std::vector<std::string>> parts = plain_components(raw);
    if (!parts) return refused(kScanUnsafePathMessage);
    if (parts->back() != "SKILL.md" || archive_entry_filetype(entry) != AE_IFREG ||
        archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      continue;
    }
    parts->erase(parts->begin());  // the archive's top folder
    if (parts->empty() || std::find(parts->begin(), parts->end(), ".git") != parts->end()) continue;
    parts->pop_back();
    // A SKILL.md directly in the top folder gives an empty candidate, which stands for the whole
    // repository and can match by front matter only.
    std::string candidate;
    for (const std::string& part : *parts) {
      if (!candidate.empty()) candidate += '/';
      candidate += kovra_core::encoding::utf8_lossy(part);
    }
    std::replace(candidate.begin(), candidate.end(), '\\', '/');
    if (!parts->empty() && parts->back() == skill_id) by_folder.insert(candidate);
    if (archive_entry_size(entry) >= 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) <= kMaxFrontMatterScanBytes) {
      const std::string text = KOVRA_TRY(entry_text(reader.a));
      if (front_matter_names(text, skill_id)) by_front_matter.insert(candidate);
    }
  }
  const std::set<std::string>& found = by_folder.empty() ? by_front_matter : by_folder;
  if (found.empty()) return refused(kSkillNotInRepositoryMessage);
  if (found.size() > 1) return refused(kSkillTwiceMessage);
  return *found.begin();
}

// ---- Library operations ------------------------------------------------------

namespace {

// Needs LOCK held by the caller. Returns the recorded source only while the installed copy still
// has the revision stored with it; after a local edit the call is refused, so that an update does
// not replace the edit.
Result<RemoteSource> remote_source_locked(const SkillLibrary& library, std::string_view skill_id,
                                          const Endpoints& endpoints) {
  const fs::path installed = KOVRA_TRY(library.resolve(skill_id));
  const std::string current = KOVRA_TRY(tree(installed)).revision;
  const fs::path path = library.root() / "origins" / (std::string(skill_id) + ".json");
  KOVRA_TRY(safe_ancestors(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return refused(kNoOriginMessage);
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxOriginBytes) {
    return refused(kBadOriginMessage);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return KovraError::last_os_error();
  const Fd owned(fd);
  std::optional<std::string> text = KOVRA_TRY(kovra_core::read_capped(fd, kMaxOriginBytes, 0));
  if (!text) return refused(kBadOriginMessage);
  Result<kovra_core::json::Doc> doc = kovra_core::json::parse(*text);
  if (!doc.ok()) return KovraError::from_json(doc.error().message());
  Result<Origin> origin = kovra_core::json::read<Origin>(doc->root());
  if (!origin.ok()) return KovraError::from_json(origin.error().message());
  // The record is a file on disk, so its source has to pass the same rules as a newly entered one
  // before it is used for a request.
  KOVRA_TRY(repository(origin->source, endpoints));
  if (origin->revision != current) return refused(kLocalEditsMessage);
  return origin->source;
}

}  // namespace

// LOCK is released when this returns, so the answer can be outdated by the time it is used;
// update() compares the installed revision again under its own lock.
Result<RemoteSource> remote_source(const SkillLibrary& library, std::string_view skill_id,
                                   const Endpoints& endpoints) {
  auto guard = KOVRA_TRY(LOCK.acquire());
  return remote_source_locked(library, skill_id, endpoints);
}

namespace {

// What the source's folder in a downloaded archive holds; the temporary
// folder is gone when this returns.
Result<RemotePreview> read_preview(const Download& download, RemoteSource source, const Endpoints& endpoints) {
  const TempFolder temp = KOVRA_TRY(unpack(download.archive, source, endpoints));
  const fs::path folder = KOVRA_TRY(downloaded_path(temp.path()));
  RemotePreview result;
  std::tie(result.name, result.description) = KOVRA_TRY(metadata(folder));
  result.directory = kovra_core::encoding::utf8_lossy(folder.filename().string());
  result.document = KOVRA_TRY(doc(folder));
  result.revision = KOVRA_TRY(tree(folder)).revision;
  result.source = std::move(source);
  result.commit = download.commit;
  return result;
}

// The installed skill whose folder name equals `name` but for letter case.
Result<std::optional<std::string>> case_twin(const SkillLibrary& library, const std::string& name) {
  const std::string lower = portable_key(name);
  std::error_code ec;
  fs::directory_iterator it(library.managed(), ec);
  if (ec) return std::optional<std::string>();  // no library folder yet
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return KovraError::io(ec);
    const std::string other = it->path().filename().string();
    if (other != name && portable_key(other) == lower) return std::optional<std::string>(other);
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop, which is
  // why the error has to be looked for here as well.
  if (ec) return KovraError::io(ec);
  return std::optional<std::string>();
}

}  // namespace

Result<RemotePreview> preview(const RemoteSource& source, const Endpoints& endpoints) {
  const Download download = KOVRA_TRY(fetch(source, std::nullopt, endpoints));
  return read_preview(download, source, endpoints);
}

Result<RemotePreview> preview_discovered(RemoteSource source, std::string_view skill_id,
                                         const Endpoints& endpoints) {
  const Download download = KOVRA_TRY(fetch(source, std::nullopt, endpoints));
  source.path = KOVRA_TRY(discover_path(download.archive, skill_id));
  // The path now comes from the archive and has to meet the rules for a source path; a folder with
  // a space in its name, for instance, is refused here.
  KOVRA_TRY(repository(source, endpoints));
  return read_preview(download, std::move(source), endpoints);
}

// Downloads first and takes LOCK afterwards, so that a slow transfer does not hold up other work
// on the library. The lock then covers the checks for an existing skill together with the import,
// so no other holder of the lock can take the name in between.
Result<Skill> install(const SkillLibrary& library, const RemoteSource& source, std::string_view commit,
                      const Endpoints& endpoints) {
  const Download download = KOVRA_TRY(fetch(source, std::string(commit), endpoints));
  auto guard = KOVRA_TRY(LOCK.acquire());
  const TempFolder temp = KOVRA_TRY(unpack(download.archive, source, endpoints));
  const fs::path folder = KOVRA_TRY(downloaded_path(temp.path()));
  const std::string name = folder.filename().string();
  const std::string id = token(name);
  // A link on the way to the origin record is refused here, before the import has changed
  // anything.
  KOVRA_TRY(safe_ancestors(library.root() / "origins" / (id + ".json")));
  struct stat st {};
  if (::lstat((library.managed() / name).c_str(), &st) == 0) return refused(kAlreadyInstalledMessage);
  if (auto twin = KOVRA_TRY(case_twin(library, name))) return refused(case_twin_message(*twin));
  const Skill skill = KOVRA_TRY(library.import_named(folder, name));
  Result<void> written = write_origin(library, id, Origin{source, download.commit, skill.revision});
  // The import is not undone: the skill stays in the library, and the caller gets this message in
  // place of the skill.
  if (!written.ok()) {
    return refused("技能已导入，但来源记录保存失败：" + written.error().message() + "。可从本地技能库使用。");
  }
  return skill;
}

// Replaces an installed skill by the given commit: the old copy is moved into a backup folder, the
// new one is imported under the same directory name, and the record is rewritten. The backup stays
// after a success. remote_source() takes and releases LOCK before the download, so the state of
// the skill is read afresh once the lock is held again.
Result<Skill> update(const SkillLibrary& library, std::string_view skill_id, std::string_view revision,
                     std::string_view commit, const Endpoints& endpoints) {
  const RemoteSource source = KOVRA_TRY(remote_source(library, skill_id, endpoints));
  const Download download = KOVRA_TRY(fetch(source, std::string(commit), endpoints));
  auto guard = KOVRA_TRY(LOCK.acquire());
  const fs::path installed = KOVRA_TRY(library.resolve(skill_id));
  const Skill current = KOVRA_TRY(library.view(installed));
  // Catches a change made while the lock was free, as well as a caller whose view is outdated.
  if (current.revision != revision) return refused(kStaleRevisionMessage);
  // A client copy that is enabled or was edited stops the update; "disabled" and "unmanaged" do
  // not.
  for (const auto& [client, status] : current.targets) {
    if (status == "enabled" || status == "changed") return refused(kDisableCopiesMessage);
  }
  const TempFolder temp = KOVRA_TRY(unpack(download.archive, source, endpoints));
  const fs::path folder = KOVRA_TRY(downloaded_path(temp.path()));
  const fs::path backup_folder =
      library.root() / "backups" / (std::string(skill_id.substr(0, 12)) + "-" + nanos_now());
  const fs::path backup = backup_folder / current.directory;
  KOVRA_TRY(safe_ancestors(backup));
  std::error_code ec;
  fs::create_directories(backup_folder, ec);
  if (ec) return KovraError::from_io(ec);
  // Both paths lie below the library root, and the rename moves the folder as a whole instead of
  // copying it. Until it succeeds, the installed skill is untouched.
  if (::rename(installed.c_str(), backup.c_str()) != 0) {
    const KovraError failure = KovraError::last_os_error();
    (void)::rmdir(backup_folder.c_str());
    return failure;
  }
  Result<Skill> imported = library.import_named(folder, current.directory);
  if (!imported.ok()) {
    // Moving back needs the old place to be free again. If that fails, the old copy remains in the
    // backup folder, which is therefore not removed.
    if (::rename(backup.c_str(), installed.c_str()) != 0) return refused(kUpdateLostMessage);
    // The old copy is back: the backup folder is empty and would only be a
    // lasting warning in the catalogue.
    (void)::rmdir(backup_folder.c_str());
    return imported.error();
  }
  Result<void> written = write_origin(library, skill_id, Origin{source, download.commit, imported->revision});
  if (!written.ok()) {
    // An error that already carries the code refused() uses goes back as it stands. Other failures
    // are wrapped in a sentence saying that the update itself went through and the backup was
    // kept.
    if (written.error().code() == ErrorCode::ConfigAmbiguous) return written.error();
    return refused("技能已更新并保留备份，但来源记录保存失败：" + written.error().message() + "。");
  }
  return imported;
}

}  // namespace kovra_app::skills::remote

namespace kovra_core::json {

using kovra_app::skills::remote::Origin;
using kovra_app::skills::remote::RemotePreview;
using kovra_app::skills::remote::RemoteSource;

// Only the repository is required: a record with just "repository" reads with an empty reference
// and path, which fetch() and unpack() take as HEAD and the whole repository.
Result<RemoteSource> Codec<RemoteSource>::read(const Node& n) {
  if (!n.value().is_object()) return invalid_type(n.value(), "struct RemoteSource");
  RecordReader r(n, "RemoteSource");
  RemoteSource v;
  r.required("repository", v.repository);
  r.optional_or("reference", v.reference, std::string{});
  r.optional_or("path", v.path, std::string{});
  return r.finish(std::move(v));
}

Json Codec<RemoteSource>::write(const RemoteSource& v) {
  return object({{"repository", v.repository}, {"reference", v.reference}, {"path", v.path}});
}

Result<Origin> Codec<Origin>::read(const Node& n) {
  if (!n.value().is_object()) return invalid_type(n.value(), "struct Origin");
  RecordReader r(n, "Origin");
  Origin v;
  r.required("source", v.source);
  r.required("commit", v.commit);
  r.required("revision", v.revision);
  return r.finish(std::move(v));
}

Json Codec<Origin>::write(const Origin& v) {
  return object({{"source", json::write(v.source)}, {"commit", v.commit}, {"revision", v.revision}});
}

Json Codec<RemotePreview>::write(const RemotePreview& v) {
  return object({{"source", json::write(v.source)},
                 {"commit", v.commit},
                 {"directory", v.directory},
                 {"name", v.name},
                 {"description", v.description},
                 {"document", v.document},
                 {"revision", v.revision}});
}

}  // namespace kovra_core::json
