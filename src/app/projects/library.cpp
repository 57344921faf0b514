/*
 * Keeps a list of project directories in one JSON file, each record keyed by the SHA-256 of its
 * path. Public operations run under LOCK: listing loads the store and filters it, while saving and
 * removing load it, change it in memory and write the whole file back. Listing skips a bad record
 * with a warning, but normalize(), which checks a backup's text without touching the disk, refuses
 * the whole backup for one bad record. The codecs at the end define the JSON form of the stored
 * records and of the requests and results.
 */
#include "app/projects/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "app/mcp/store.h"
#include "core/atomic.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/paths.h"
#include "core/text.h"

namespace kovra_app::projects {

using kovra_core::ErrorCode;
namespace fs = std::filesystem;

namespace {

KovraError refused(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 is one per code point: "é"
// is the two bytes C3 A9 and counts as 1. The text must already be valid UTF-8 for the count to
// mean this.
std::size_t scalar_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Empty parts are kept: "/a/" gives "", "a" and "", and an empty path gives one empty part. The
// parts are views into `path` and must not outlive it.
std::vector<std::string_view> components(std::string_view path, char sep = '/') {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t at = path.find(sep, start);
    parts.push_back(path.substr(start, at == path.npos ? path.npos : at - start));
    if (at == path.npos) break;
    start = at + 1;
  }
  return parts;
}

// Compares whole components, so "/a/../b" is caught while "/a/..b" is an ordinary name.
bool has_parent_component(std::string_view path) {
  const auto parts = components(path);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// Shared by load() and normalize(); each replaces the error from here with its own message.
Result<Store> parse_store(std::string_view text) {
  Result<kovra_core::json::Doc> doc = kovra_core::json::parse(text);
  if (!doc.ok()) return doc.error();
  return kovra_core::json::read<Store>(doc->root());
}

}  // namespace

// Hashes the bytes exactly as given, so two spellings of one directory, such as "/a" and "/a/",
// have different ids.
std::string project_id(std::string_view path) { return kovra_core::digest::sha256_hex(path); }

// Checks the form only and accepts capital hex digits. Callers then compare ids exactly, so a
// differently cased id passes here but matches no record.
bool well_formed_id(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A blank name falls back to the last path component: "/home/site//" gives "site". The path "/"
// has no component left and gives kUnnamed.
Result<std::string> name(std::string_view wanted, std::string_view path) {
  std::string result(kovra_core::text::trim(wanted));
  if (result.empty()) {
    std::string_view rest = path;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == rest.npos ? rest : rest.substr(slash + 1);
    // A path can hold arbitrary bytes, but the name goes into JSON text, so a component that is
    // not UTF-8 is not used.
    result = !last.empty() && kovra_core::encoding::is_valid_utf8(last) ? std::string(last)
                                                                         : std::string(kUnnamed);
  }
  // The limit counts code points, not bytes, and also applies to a name taken from the path.
  if (scalar_count(result) > 160) return refused(kNameTooLongMessage);
  return result;
}

ProjectLibrary ProjectLibrary::standard() {
  return ProjectLibrary(kovra_core::paths::app_data_dir() / "project-library");
}

// Does not take LOCK itself; its callers here already hold it, so that a load and the following
// save see no change between them.
Result<Store> ProjectLibrary::load() const {
  const int fd = ::open(store_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file yet means an empty library, so the first save needs no separate setup. An existing
    // but empty file is different: it is not JSON and is refused as damaged.
    if (errno == ENOENT) return Store{};
    return KovraError::last_os_error();
  }
  const kovra_core::Fd owned(fd);
  std::optional<std::string> read =
      KOVRA_TRY(kovra_core::read_capped(fd, std::numeric_limits<std::size_t>::max() - 1));
  const std::string text = read ? std::move(*read) : std::string();
  if (!kovra_core::encoding::is_valid_utf8(text)) {
    return KovraError::io_message("projects.json is not valid UTF-8");
  }
  Result<Store> store = parse_store(text);
  // Refusing here also stops save() and remove(), which load first, from overwriting a store that
  // could not be understood.
  if (!store.ok()) return refused(kDamagedMessage);
  return store;
}

// The text is built completely before the file is touched, so a value that cannot be written
// leaves the old store in place.
Result<void> ProjectLibrary::save_store(const Store& store) const {
  const std::string text = KOVRA_TRY(mcp::indented(kovra_core::json::write(store)));
  return kovra_core::atomic::write_atomic(store_path(), text, /*private_file=*/true);
}

// `exists` is worked out afresh on each call and is not part of the record. Because of lstat(), a
// symbolic link to a directory counts as not existing.
Project ProjectLibrary::view(const Record& record) {
  struct stat st {};
  const bool exists = ::lstat(record.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return Project{record.id, record.name, record.path, exists, record.snapshot};
}

Result<Catalog> ProjectLibrary::list() const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  return list_locked();
}

// Expects LOCK to be held already; list() is the variant that takes it.
Result<Catalog> ProjectLibrary::list_locked() const {
  const Store store = KOVRA_TRY(load());
  Catalog catalog;
  for (const auto& [key, record] : store.projects) {
    // The id must still be the hash of the path, so a record whose path was edited by hand without
    // its id is skipped.
    if (!well_formed_id(record.id) || record.id != project_id(record.path)) {
      catalog.warnings.push_back("已跳过无效项目记录：" + record.name);
      continue;
    }
    // A matching hash says nothing about the path's form, so a relative path or one with ".." is
    // ruled out separately.
    if (record.path.empty() || record.path.front() != '/' || has_parent_component(record.path)) {
      catalog.warnings.push_back("已跳过无效项目路径：" + record.name);
      continue;
    }
    struct stat st {};
    // Only a path that is now a link is hidden. When lstat() fails, the project stays in the list
    // with `exists` false, so a deleted directory can still be seen and removed.
    if (::lstat(record.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      catalog.warnings.push_back("项目“" + record.name + "”是符号链接，已隐藏。");
      continue;
    }
    catalog.projects.push_back(view(record));
  }
  // Names are compared byte by byte; the path decides between equal names, which keeps the order
  // the same from one call to the next.
  std::stable_sort(catalog.projects.begin(), catalog.projects.end(),
                   [](const Project& a, const Project& b) {
                     if (a.name != b.name) return a.name < b.name;
                     return a.path < b.path;
                   });
  return catalog;
}

// Takes no lock of its own because list() does. It searches the filtered list, so a record that
// list() skips is reported as not found.
Result<Project> ProjectLibrary::get(std::string_view id) const {
  if (!well_formed_id(id)) return refused(kBadIdMessage);
  const Catalog catalog = KOVRA_TRY(list());
  for (const Project& project : catalog.projects) {
    if (project.id == id) return project;
  }
  return refused(kNotFoundMessage);
}

// The checks run from the path's text to the disk and then to the store, and nothing is written
// until all of them have passed.
Result<Project> ProjectLibrary::save(SaveProject request) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  const std::string path(kovra_core::text::trim(request.path));
  if (path.empty() || path.size() > kMaxPathBytes) return refused(kPathLengthMessage);
  if (path.front() != '/') return refused(kRelativeMessage);
  if (has_parent_component(path)) return refused(kParentMessage);
  struct stat st {};
  // Any lstat() failure, not only a missing path, is reported with this message.
  if (::lstat(path.c_str(), &st) != 0) return refused(kMissingMessage);
  if (S_ISLNK(st.st_mode)) return refused(kLinkMessage);
  if (!S_ISDIR(st.st_mode)) return refused(kNotDirectoryMessage);
  const std::string id = project_id(path);
  // A sent id can only confirm the path. Sending a project's old id with a new path is refused, so
  // a record cannot be moved to another directory this way.
  if (request.id && (!well_formed_id(*request.id) || *request.id != id)) {
    return refused(kIdMismatchMessage);
  }
  Store store = KOVRA_TRY(load());
  Record record{id, KOVRA_TRY(name(request.name, path)), path, std::move(request.snapshot)};
  // A request without a snapshot keeps the stored one, so renaming a project does not lose its
  // selection.
  if (!record.snapshot) {
    const auto found = store.projects.find(id);
    if (found != store.projects.end()) record.snapshot = found->second.snapshot;
  }
  // Stores a copy, because `record` is still needed for the returned view.
  store.projects.insert_or_assign(id, record);
  KOVRA_TRY(save_store(store));
  return view(record);
}

Result<void> ProjectLibrary::remove(std::string_view id) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  if (!well_formed_id(id)) return refused(kBadIdMessage);
  Store store = KOVRA_TRY(load());
  // An unknown id returns before the save, so the file is not rewritten for nothing.
  if (store.projects.erase(std::string(id)) == 0) return refused(kRemovedMessage);
  return save_store(store);
}

namespace portable {

// The directories need not exist, since a backup may be read where they are absent. The result is
// written anew from the parsed records, not copied from the input.
Result<Json> normalize(std::string_view bytes) {
  Result<Store> parsed = parse_store(bytes);
  if (!parsed.ok()) return refused(kBackupInvalidMessage);
  const Store& store = *parsed;
  if (store.projects.size() > kMaxBackupRecords) return refused(kBackupTooManyMessage);
  for (const auto& [key, record] : store.projects) {
    std::string slashed = record.path;
    // Backslashes count as separators for the ".." check only: "C:\a\..\b" is checked as
    // "C:/a/../b" and refused. The hash and the result use the path as it was stored.
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // The map key, the record's id and the hash of its path must all agree, so one record cannot
    // stand under another's key.
    const bool valid = key == record.id && well_formed_id(key) && key == project_id(record.path) &&
                       !record.path.empty() && record.path.size() <= kMaxPathBytes &&
                       !kovra_core::text::has_control(record.path) && !record.name.empty() &&
                       scalar_count(record.name) <= 160 && !has_parent_component(slashed);
    if (!valid) return refused(kBackupRecordMessage);
    if (record.snapshot) {
      const ProjectSnapshot& s = *record.snapshot;
      // The last three lists share one limit: 6000, 4000 and 0 entries pass, and one more in any
      // of them is refused.
      if (s.providers.size() > 4 || s.mcp.size() + s.skills.size() + s.prompts.size() > 10000) {
        return refused(kBackupSelectionMessage);
      }
    }
  }
  return kovra_core::json::write(store);
}

}  // namespace portable

}  // namespace kovra_app::projects

namespace kovra_core::json {

using kovra_app::projects::ApplyResult;
using kovra_app::projects::Catalog;
using kovra_app::projects::Project;
using kovra_app::projects::ProjectSnapshot;
using kovra_app::projects::Record;
using kovra_app::projects::SaveProject;
using kovra_app::projects::Store;

// A missing list or map reads as empty, so a snapshot may name only the kinds it selects.
Result<ProjectSnapshot> Codec<ProjectSnapshot>::read(const Node& n) {
  if (!n.value().is_object()) return invalid_type(n.value(), "struct ProjectSnapshot");
  RecordReader r(n, "ProjectSnapshot");
  ProjectSnapshot v;
  r.optional_or("providers", v.providers, std::map<std::string, std::string>{});
  r.optional_or("mcp", v.mcp, std::vector<std::string>{});
  r.optional_or("skills", v.skills, std::vector<std::string>{});
  r.optional_or("prompts", v.prompts, std::vector<std::string>{});
  return r.finish(std::move(v));
}

Json Codec<ProjectSnapshot>::write(const ProjectSnapshot& v) {
  return object({{"providers", json::write(v.providers)},
                 {"mcp", Json(v.mcp)},
                 {"skills", Json(v.skills)},
                 {"prompts", Json(v.prompts)}});
}

Result<Record> Codec<Record>::read(const Node& n) {
  if (!n.value().is_object()) return invalid_type(n.value(), "struct Record");
  RecordReader r(n, "Record");
  Record v;
  r.required("id", v.id);
  r.required("name", v.name);
  r.required("path", v.path);
  r.optional("snapshot", v.snapshot);
  return r.finish(std::move(v));
}

// The "snapshot" key is written even when the record has none.
Json Codec<Record>::write(const Record& v) {
  return object({{"id", v.id}, {"name", v.name}, {"path", v.path}, {"snapshot", json::write(v.snapshot)}});
}

Result<Store> Codec<Store>::read(const Node& n) {
  if (!n.value().is_object()) return invalid_type(n.value(), "struct Store");
  RecordReader r(n, "Store");
  Store v;
  r.required("projects", v.projects);
  return r.finish(std::move(v));
}

Json Codec<Store>::write(const Store& v) { return object({{"projects", json::write(v.projects)}}); }

// `exists` appears in this form but not in that of Record, so it reaches the reader without ever
// being stored.
Json Codec<Project>::write(const Project& v) {
  return object({{"id", v.id},
                 {"name", v.name},
                 {"path", v.path},
                 {"exists", v.exists},
                 {"snapshot", json::write(v.snapshot)}});
}

Json Codec<Catalog>::write(const Catalog& v) {
  Json projects = Json::array();
  for (const Project& p : v.projects) projects.push_back(json::write(p));
  return object({{"projects", std::move(projects)}, {"warnings", Json(v.warnings)}});
}

// `id` and `snapshot` may be left out; save() derives the first from the path and takes the second
// from the stored record if there is one.
Result<SaveProject> Codec<SaveProject>::read(const Node& n) {
  RecordReader r(n, "SaveProject");
  SaveProject v;
  r.optional("id", v.id);
  r.required("name", v.name);
  r.required("path", v.path);
  r.optional("snapshot", v.snapshot);
  return r.finish(std::move(v));
}

Json Codec<ApplyResult>::write(const ApplyResult& v) {
  return object({{"applied", Json(v.applied)}, {"skipped", Json(v.skipped)}, {"errors", Json(v.errors)}});
}

}  // namespace kovra_core::json
