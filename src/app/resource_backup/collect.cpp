// Collecting every resource into an archive under the four library locks,
// and writing it sealed to a file the user chose.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "app/mcp/store.h"
#include "app/projects/library.h"
#include "app/prompts/library.h"
#include "app/resource_backup/resource_backup.h"
#include "app/skills/library.h"
#include "app/skills/portable_names.h"
#include "core/atomic.h"
#include "core/encoding.h"
#include "core/rfc3339.h"

namespace kovra_app::resource_backup {

class LibraryLocks {
 public:
  // Optional because lock_libraries() fills these one at a time. If a later lock is refused, the
  // destructor releases those already taken and finds the rest empty.
  std::optional<library_lock::LibraryLock::Guard> mcp;
  std::optional<library_lock::LibraryLock::Guard> prompts;
  std::optional<library_lock::LibraryLock::Guard> skills;
  std::optional<library_lock::LibraryLock::Guard> projects;

  // Released in the reverse order of taking.
  ~LibraryLocks() {
    projects.reset();
    skills.reset();
    prompts.reset();
    mcp.reset();
  }
};

namespace {

namespace encoding = kovra_core::encoding;
namespace json = kovra_core::json;

struct LibraryFile {
  std::string_view file;
  std::string_view member;
};
// Pairs each store file with the JSON member that holds its entries. collect() reads the stores
// through this table and count_resources() counts through it, so a store added here reaches both.
constexpr LibraryFile kLibraryFiles[] = {
    {kMcpStore, "servers"}, {kPromptStore, "prompts"}, {kProjectStore, "projects"}};

// Compares whole components, not text, so /data/app-old is not within /data/app. A path equal to
// the folder counts as within. The test is purely lexical: links must be resolved by the caller
// first, as export_backup() does with canonical().
bool within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Refuses an empty component as well as "." and "..", so a leading, trailing or doubled slash
// fails: "a/b" passes, while "/a", "a/", "a//b" and "" do not.
bool plain_components(std::string_view relative) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = relative.find('/', start);
    const std::string_view c =
        relative.substr(start, end == std::string_view::npos ? end : end - start);
    if (c.empty() || c == "." || c == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::uint64_t member_count(const Json& doc, std::string_view member) {
  if (!doc.is_object()) return 0;
  auto it = doc.find(std::string(member));
  return it != doc.end() && it->is_object() ? it->size() : 0;
}

}  // namespace

// Takes the locks in one fixed order, so that two callers running this cannot each hold a lock the
// other waits for. On refusal the partly filled object goes out of scope and frees what it held. A
// shared_ptr is used because the header only declares LibraryLocks: its deleter is bound here,
// where the type is complete, so locked() can drop it without seeing the class.
Result<std::shared_ptr<LibraryLocks>> lock_libraries() {
  auto locks = std::make_shared<LibraryLocks>();
  auto m = mcp::LOCK.acquire();
  if (!m.ok()) return refuse("MCP 操作锁不可用。");
  locks->mcp.emplace(std::move(m).value());
  auto p = prompts::LOCK.acquire();
  if (!p.ok()) return refuse("提示词操作锁不可用。");
  locks->prompts.emplace(std::move(p).value());
  auto s = skills::LOCK.acquire();
  if (!s.ok()) return refuse("技能操作锁不可用。");
  locks->skills.emplace(std::move(s).value());
  auto j = projects::LOCK.acquire();
  if (!j.ok()) return refuse("项目操作锁不可用。");
  locks->projects.emplace(std::move(j).value());
  return locks;
}

bool journal_present(const fs::path& data_dir) {
  std::error_code ec;
  return fs::exists(data_dir / kJournalName, ec) && !ec;
}

// Turns a relative resource name into a path below data_dir, accepting only the names listed here
// and refusing symbolic links on the way. The path need not exist yet, so plan() can also use it
// to check files still to be created.
Result<fs::path> resolve(const fs::path& data_dir, std::string_view relative) {
  const bool named = relative == "settings.json" || relative == kMcpStore ||
                     relative == kPromptStore || relative == kProjectStore ||
                     (relative.starts_with(kInstalledPrefix) && relative.size() <= 1200);
  // The length 3 is given explicitly because the set ends with a NUL, which a plain C string would
  // cut off. Backslash and colon are refused since Windows reads them as a separator and a drive
  // or stream mark.
  if (!named || relative.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos ||
      !plain_components(relative)) {
    return refuse("备份资源路径无效。");
  }
  const fs::path joined = data_dir / fs::path(std::string(relative));
  // Walks upward from the full path, so "mcp/servers.json" checks the file, then mcp, then
  // data_dir itself. Checking only the last component would miss a linked folder in the middle.
  // Components that do not exist are accepted; other lstat errors stop the operation.
  for (fs::path at = joined;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return KovraError::last_os_error();
    } else if (S_ISLNK(st.st_mode)) {
      return refuse("资源路径包含符号链接，已停止操作。");
    }
    // The file system root is its own parent, so the second test ends the walk if data_dir is not
    // met on the way.
    if (at == data_dir || at == at.parent_path()) break;
  }
  return joined;
}

// Loads one library store as JSON. Both collect() and plan() read through here, so a pending
// client configuration transaction blocks a backup and a restore preview alike.
Result<Json> store(const fs::path& data_dir, std::string_view file, std::string_view member) {
  const fs::path path = KOVRA_TRY(resolve(data_dir, file));
  fs::path journal = path;
  // Only the last extension is replaced: "servers.json" becomes "servers.transaction.json" in the
  // same folder.
  journal.replace_extension("transaction.json");
  std::error_code ec;
  if (fs::exists(journal, ec) && !ec) {
    return refuse("存在未完成的客户端配置事务，请先进入对应资源页恢复后再备份。");
  }
  std::optional<std::string> bytes = KOVRA_TRY(read(path, kMaxStoreFileBytes));
  // A store that was never written reads as an empty library, for example {"servers": {}}, so
  // callers need no separate case for a new installation.
  if (!bytes) {
    Json doc = Json::object();
    doc[std::string(member)] = Json::object();
    return doc;
  }
  Result<json::Doc> doc = json::parse(*bytes);
  if (!doc.ok()) return refuse("本机资源库格式无效，请先修复。");
  return std::move(doc).value().take();
}

namespace {

// A skill file whose name cannot be restored on every desktop system (or
// clashes with another but for case), named with its skill.
KovraError unportable(const std::string& skill, const std::string& file) {
  return refuse("技能 " + skill + " 的文件名 " + file +
                " 不能跨平台恢复（保留设备名、特殊字符、末尾的点或空格，或与其他文件仅大小写不同），未创建备份。")
      .with("skill", skill)
      .with("file", file);
}

}  // namespace

// Adds the files below `folder` to `files`, keyed by their path relative to `root`, with contents
// in Base64. It calls itself for subfolders with the same root, map and total. Depth 0 is the
// skill's own folder, so folders nested 16 below it are still read and the 17th level is refused.
Result<void> skill_files(const fs::path& root, const fs::path& folder,
                         std::map<std::string, std::string>& files, std::uint64_t& total,
                         int depth) {
  if (depth > 16) return refuse("技能目录超过 16 层。");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return KovraError::io(ec);
  // A failed increment turns the iterator into the end iterator, which leaves the loop. The check
  // of `ec` after the loop is therefore the one that catches it; without it a half-read folder
  // would pass as complete.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return KovraError::io(ec);
    const fs::path entry = it->path();
    struct stat st {};
    // lstat describes a link itself, not its target, so a linked folder is not entered by the
    // directory branch and falls through to the link refusal.
    if (::lstat(entry.c_str(), &st) != 0) return KovraError::last_os_error();
    if (S_ISDIR(st.st_mode)) {
      KOVRA_TRY(skill_files(root, entry, files, total, depth + 1));
      continue;
    }
    if (S_ISLNK(st.st_mode)) return refuse("技能包含符号链接，未创建备份。");
    // Pipes, sockets and devices are turned away before any attempt to read them.
    if (!S_ISREG(st.st_mode)) return refuse("技能包含非常规文件。");
    if (!within(entry, root)) return refuse("技能路径无效。");
    const std::string relative = entry.lexically_relative(root).generic_string();
    if (relative.empty() || relative.starts_with("..")) return refuse("技能路径无效。");
    if (!encoding::is_valid_utf8(relative)) {
      return refuse("技能 " + root.filename().string() + " 的文件名 " + encoding::utf8_lossy(relative) +
                    " 不是 UTF-8 编码，未创建备份。")
          .with("skill", root.filename().string());
    }
    // A backslash stays in the name: the name rules refuse it, so that no
    // two files can land on one path on a system that separates with it.
    if (!safe_skill_file(relative)) return unportable(root.filename().string(), relative);
    std::optional<std::string> bytes = KOVRA_TRY(read(entry, kMaxSkillFileBytes));
    // The entry was there when listed but is gone now, so the skill is changing while it is being
    // read.
    if (!bytes) return refuse("技能文件已变化。");
    total += bytes->size();
    // The two limits have different scopes. `total` counts raw bytes before Base64 and is carried
    // by collect() across all skills, up to 64 MiB. `files` belongs to one skill, and as the test
    // runs before the insert, the 1000th file is accepted and the 1001st refused.
    if (total > kMaxStoreFileBytes || files.size() >= 1000) {
      return refuse("技能备份超过容量或条目限制。");
    }
    files.insert_or_assign(relative, encoding::base64_encode(*bytes));
  }
  if (ec) return KovraError::io(ec);
  return {};
}

// Builds the whole archive in memory or fails; no part is silently left out for a missing key or
// an odd file name. It takes no lock itself: call it inside locked(), as both exporting functions
// do, so that the libraries hold still and no restore is pending.
Result<Archive> collect(const fs::path& data_dir, const Settings& settings, const Vault& vault) {
  Archive a;
  a.version = 1;
  a.created_at = kovra_core::rfc3339::format_utc(kovra_core::rfc3339::now());
  a.gateways = settings.provider_gateways;
  for (const auto& [id, profile] : settings.local_providers) {
    std::optional<SecretString> key = KOVRA_TRY(vault.get(profile.vault_handle));
    // A provider without its key would restore as unusable, so one missing key stops the backup.
    if (!key) return refuse("有服务商密钥缺失，请补齐密钥后再备份。");
    a.providers.insert_or_assign(id, Provider{profile, std::move(*key)});
  }
  for (const LibraryFile& f : kLibraryFiles) {
    const Json doc = KOVRA_TRY(store(data_dir, f.file, f.member));
    a.stores.insert_or_assign(std::string(f.file), KOVRA_TRY(normalize(f.file, doc)));
  }
  // resolve() refuses a path ending in a slash, so a placeholder name is appended and taken off
  // again with parent_path(). The placeholder need not exist; the call is made for its link checks
  // on the installed folder and those above it.
  const fs::path boundary = KOVRA_TRY(resolve(data_dir, std::string(kInstalledPrefix) + ".boundary"));
  const fs::path installed = boundary.parent_path();
  std::error_code ec;
  if (fs::is_directory(installed, ec)) {
    std::uint64_t total = 0;
    // Lower-cased skill names seen so far, with the name as it stands.
    std::map<std::string, std::string> seen;
    fs::directory_iterator it(installed, ec);
    if (ec) return KovraError::io(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return KovraError::io(ec);
      const fs::path folder = it->path();
      const std::string name = folder.filename().string();
      if (!encoding::is_valid_utf8(name)) return refuse("技能目录名无效。");
      struct stat st {};
      if (::lstat(folder.c_str(), &st) != 0) return KovraError::last_os_error();
      // A stray file or a link to a folder stops the backup here instead of being skipped.
      if (!S_ISDIR(st.st_mode) || !skill_name(name)) {
        return refuse("技能目录含不受支持的内容：" + name + "。").with("skill", name);
      }
      // emplace() keeps the earlier entry when the key is taken, so `at` then gives the first
      // skill's real name for the message.
      if (auto [at, fresh] = seen.emplace(portable_key(name), name); !fresh) {
        // Directory order is unspecified. Sorting the pair makes the message the same on each run:
        // "Notes" comes before "notes" whichever was listed first.
        const std::string& first = std::min(at->second, name);
        const std::string& second = std::max(at->second, name);
        return refuse("技能 " + first + " 与 " + second + " 的名称仅大小写不同，不能跨平台恢复，未创建备份。")
            .with("skill", first);
      }
      std::map<std::string, std::string> files;
      KOVRA_TRY(skill_files(folder, folder, files, total, 0));
      // Paths that differ only in case (or a file named like a folder) are
      // told here by name; the archive check would only say that one exists.
      skills::PortablePaths portable;
      for (const auto& [path, content] : files) {
        if (!portable.add(path)) return unportable(name, path);
      }
      for (const auto& [path, content] : files) {
        const fs::path file = folder / path;
        if (::lstat(file.c_str(), &st) != 0) return KovraError::last_os_error();
        // An execute bit for owner, group or others is enough. The entry is "skill/path", the form
        // plan() looks up when it marks files for restore.
        if ((st.st_mode & 0111) != 0) a.executable.insert(name + "/" + path);
      }
      a.skills.insert_or_assign(name, std::move(files));
    }
    if (ec) return KovraError::io(ec);
  }
  // The finished archive must pass the archive rules before it is handed out for sealing.
  KOVRA_TRY(validate(a));
  return a;
}

namespace {

KovraError passphrase_length() { return refuse("备份口令应为 12 至 1024 字节。"); }

// Counts bytes, not characters: four Chinese characters of three UTF-8 bytes each already make the
// minimum of 12.
bool passphrase_ok(std::string_view passphrase) {
  return passphrase.size() >= kMinPassphraseBytes && passphrase.size() <= kMaxPassphraseBytes;
}

// Stores count by entry and skills by folder: 2 providers, 1 gateway, 3 skills and 4 MCP servers
// give 10, however many files the skills hold.
std::uint64_t count_resources(const Archive& a) {
  std::uint64_t n = a.providers.size() + a.gateways.size() + a.skills.size();
  for (const LibraryFile& f : kLibraryFiles) {
    auto it = a.stores.find(std::string(f.file));
    if (it != a.stores.end()) n += member_count(it->second, f.member);
  }
  return n;
}

}  // namespace

// Checks the passphrase and target first, so a bad choice is refused before any lock is taken or
// key read. Collecting, sealing and writing follow in that order.
Result<Exported> export_backup(const fs::path& data_dir, const Settings& settings,
                               const Vault& vault, const fs::path& target,
                               std::string_view passphrase) {
  if (!passphrase_ok(passphrase)) return passphrase_length();
  const std::string name = target.filename().string();
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 means the name is only ".kovra-backup" with nothing before it, which is
  // refused like a missing extension.
  if (!encoding::is_valid_utf8(name) || dot == std::string::npos || dot == 0 ||
      std::string_view(name).substr(dot + 1) != kExtension) {
    return refuse("备份文件应使用 .kovra-backup 扩展名。");
  }
  if (target.parent_path().empty()) return refuse("请选择备份保存位置。");
  std::error_code ec;
  // Only the parent is made canonical, as the target itself may not exist yet. Resolving links
  // here lets the test below catch a folder that links into the data directory.
  const fs::path parent = fs::canonical(target.parent_path(), ec);
  if (ec) return KovraError::io(ec);
  if (target.filename().empty()) return refuse("备份文件名无效。");
  const fs::path path = parent / target.filename();
  fs::path data = fs::canonical(data_dir, ec);
  if (ec) data = data_dir;
  if (within(path, data)) return refuse("请将备份保存到应用数据目录以外。");
  struct stat st {};
  // An existing regular file is accepted as a target, while a link or folder is not. A failed
  // lstat, normal for a new file, goes on to the write.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return refuse("备份目标必须是普通文件。");
  }
  // The locks are held only while collecting. The archive is a copy of its own, so the slow key
  // derivation and the write do not block the libraries.
  Archive archive =
      KOVRA_TRY(locked(data_dir, [&]() -> Result<Archive> { return collect(data_dir, settings, vault); }));
  const std::uint64_t resources = count_resources(archive);
  const std::string bytes = KOVRA_TRY(seal(archive, passphrase));
  KOVRA_TRY(kovra_core::atomic::write_atomic(path, bytes, /*private_file=*/true));
  // The digest covers the sealed bytes as written, so it can be compared with the SHA-256 of the
  // file.
  return Exported{encoding::utf8_lossy(path.string()), digest(bytes), resources};
}

// Collects and seals as export_backup() does, under the same passphrase rule, but hands the sealed
// bytes to the caller and touches no target file.
Result<std::string> encrypted_bytes(const fs::path& data_dir, const Settings& settings,
                                    const Vault& vault, std::string_view passphrase) {
  if (!passphrase_ok(passphrase)) return passphrase_length();
  Archive archive =
      KOVRA_TRY(locked(data_dir, [&]() -> Result<Archive> { return collect(data_dir, settings, vault); }));
  return seal(archive, passphrase);
}

}  // namespace kovra_app::resource_backup
