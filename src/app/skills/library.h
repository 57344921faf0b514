// The skill library: the application's own copy of every skill (a folder
// whose top level holds SKILL.md), kept in "skill-library/installed", and the
// copies it writes into the tools' "skills" folders, each remembered by a
// receipt holding the tree revision of what was written.
//
// A library object holds paths only and is made afresh for every operation
// (SkillLibrary::standard()). Every operation takes LOCK for its whole run.
// Nothing is cached: every view hashes the installed copy and every client
// copy that has a receipt.
//
// Copies never follow a link: every source file is opened with O_NOFOLLOW
// below a descriptor of its folder and hashed from the descriptor it is
// copied from, and every file and folder of the destination is created
// exclusively below the destination folder the copy made itself, so a link
// swapped in while copying is refused, never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/library_lock.h"
#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_app::skills {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;

inline constexpr std::size_t kMaxFiles = 1000;
inline constexpr std::uint64_t kMaxTreeBytes = 32ull * 1024 * 1024;
inline constexpr int kMaxDepth = 16;
inline constexpr std::size_t kMaxDocBytes = 512 * 1024;

inline constexpr std::string_view kLockUnavailableMessage = "技能操作锁不可用。";
inline constexpr std::string_view kUnsupportedClientMessage = "不支持的技能客户端。";
inline constexpr std::string_view kLinkedAncestorMessage = "技能路径包含符号链接，请在真实目录中操作。";
inline constexpr std::string_view kNotDirectoryMessage = "技能目录必须是普通目录，不能是符号链接。";
inline constexpr std::string_view kTooDeepMessage = "技能子目录超过 16 层。";
inline constexpr std::string_view kTooLargeMessage = "技能超过 32 MiB 或 1000 个文件。";
inline constexpr std::string_view kLinkInsideMessage = "技能中存在符号链接，未导入或修改。";
inline constexpr std::string_view kSpecialFileMessage = "技能包含非常规文件。";
inline constexpr std::string_view kBadPathMessage = "技能路径无效。";
inline constexpr std::string_view kGrewMessage = "技能文件读取时超过大小限制。";
inline constexpr std::string_view kNoSkillMdMessage = "所选目录缺少 SKILL.md。";
inline constexpr std::string_view kDocMessage = "SKILL.md 不是可读取的普通文本文件或超过 512 KiB。";
inline constexpr std::string_view kCopyChangedMessage = "复制时技能内容发生变化，请刷新。";
inline constexpr std::string_view kBadTargetMessage = "技能目标无效。";
inline constexpr std::string_view kTargetExistsMessage = "技能目标已存在或无法创建，未覆盖原目录。";
inline constexpr std::string_view kReceiptDamagedMessage = "技能归属记录损坏，请保留原目录并检查记录。";
inline constexpr std::string_view kBadIdMessage = "技能标识无效。";
inline constexpr std::string_view kRemovedMessage = "技能已移除，请刷新列表。";
inline constexpr std::string_view kBadDirectoryNameMessage = "技能目录名无效。";
inline constexpr std::string_view kFolderNameRuleMessage =
    "技能目录名请使用字母、数字、点、连字符或下划线，且不能以点开头。";
inline constexpr std::string_view kRevisionChangedMessage = "技能内容已变化，请刷新。";
inline constexpr std::string_view kClientHasSkillMessage = "客户端已有同名技能，未覆盖。请先处理原目录。";
inline constexpr std::string_view kNotManagedMessage = "该技能副本不由本应用管理，未删除。";
inline constexpr std::string_view kClientEditedMessage =
    "客户端技能已在外部修改，未删除。请先备份并处理修改。";
inline constexpr std::string_view kMovedChangedMessage = "停用过程中客户端技能发生变化，已保留目录与备份。";
inline constexpr std::string_view kDisableFirstMessage = "请先停用所有客户端中的技能，再卸载。";
inline constexpr std::string_view kBadBackupIdMessage = "备份标识无效。";
inline constexpr std::string_view kDiscoveredMissingMessage = "未找到待导入技能，请刷新。";
inline constexpr std::string_view kBackupIncompleteMessage = "技能备份不完整，请保留备份目录检查。";

// The one lock of the skill library (app/library_lock.h).
inline constinit library_lock::LibraryLock LOCK{kLockUnavailableMessage};

// An installed skill; `targets` maps client -> "enabled", "disabled",
// "changed" or "unmanaged" (written in key order).
struct Skill {
  std::string id;
  std::string name;
  std::string description;
  std::string directory;
  std::string revision;
  std::map<std::string, std::string> targets;
};

// A skill found in a tool's skills folder that the library does not manage.
struct Discovered {
  std::string id;
  std::string agent;
  std::string directory;
  std::string name;
  std::string description;
};

struct Backup {
  std::string id;
  std::string directory;
};

struct Catalog {
  std::vector<Skill> managed;
  std::vector<Discovered> unmanaged;
  std::vector<Backup> backups;
  std::vector<std::string> warnings;
};

struct Receipt {
  std::string revision;
};

struct Tree {
  std::string revision;
  std::vector<std::filesystem::path> files;  // relative, sorted component-wise by bytes
};

// ---- Content functions -------------------------------------------------------

// Resolves the links of the part of the path that exists; the missing rest is
// appended unchanged.
std::filesystem::path normalize_root(const std::filesystem::path& path);
// Refuses a symbolic link at the path or any of its ancestors.
Result<void> safe_ancestors(const std::filesystem::path& path);
// Folders (not links) of `folder` whose names follow the folder name rule,
// sorted; a missing folder gives none.
Result<std::vector<std::filesystem::path>> directories(const std::filesystem::path& folder);
// The content revision of a skill folder and its files: SHA-256 over every
// file in sorted order of (u64 LE length, path with "/", u64 LE length,
// content).
Result<Tree> tree(const std::filesystem::path& folder);
std::string token(std::string_view bytes);
bool valid_folder_name(std::string_view name);
// The SKILL.md text of a skill folder.
Result<std::string> doc(const std::filesystem::path& folder);
// (name, description) from SKILL.md's front matter.
Result<std::pair<std::string, std::string>> metadata(const std::filesystem::path& folder);
// Parses the front matter of a SKILL.md text; `fallback_name` when it names none.
std::pair<std::string, std::string> parse_metadata(std::string_view text, std::string fallback_name);
// Copies `source` into the new folder `destination`, checking that what was
// copied and what arrived both have `expected` as their revision; on a
// failure after the folder was made it is removed again.
Result<void> copy_new(const std::filesystem::path& source, const std::filesystem::path& destination,
                      std::string_view expected);
Result<std::optional<Receipt>> read_receipt(const std::filesystem::path& path);
// The single skill folder inside an uninstall backup.
Result<std::string> backup_directory(const std::filesystem::path& backup);
// Folders of a tool's skills folder, links to folders included.
Result<std::vector<std::filesystem::path>> discovery_directories(const std::filesystem::path& folder);
// "%Y%m%d%H%M%S" + nine fraction digits, UTC.
std::string backup_stamp();

class SkillLibrary {
 public:
  // A tool folder that cannot be used (a relative CODEX_HOME, say) is kept
  // as its refusal, which every operation on that client returns.
  using Location = Result<std::filesystem::path>;

  static SkillLibrary standard();
  SkillLibrary(std::filesystem::path root, Location codex_home, Location claude_dir);
  SkillLibrary with_additional_clients(Location gemini_dir, Location opencode_dir) &&;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path managed() const { return root_ / "installed"; }
  static std::filesystem::path receipt(const std::filesystem::path& root, std::string_view skill_id,
                                       std::string_view client);
  Result<std::filesystem::path> target(std::string_view directory, std::string_view client) const;
  // "codex", "claude", then the added clients in ascending order.
  std::vector<std::string> clients() const;
  Result<std::vector<std::pair<std::string, std::filesystem::path>>> skill_roots() const;

  Result<std::filesystem::path> resolve(std::string_view skill_id) const;
  Result<Skill> view(const std::filesystem::path& installed) const;

  // ---- Operations; each takes LOCK (import_named: the caller holds it) -----
  Result<Skill> import(const std::filesystem::path& chosen) const;
  Result<Skill> import_named(const std::filesystem::path& source, std::string_view name) const;
  Result<void> toggle(std::string_view skill_id, std::string_view revision, std::string_view client,
                      bool enabled) const;
  Result<Backup> uninstall(std::string_view skill_id, std::string_view revision) const;
  Result<Skill> restore(std::string_view backup_id) const;
  // Imports the folder found in a tool's skills folder under that id.
  Result<Skill> import_discovered(std::string_view discovered_id) const;
  Result<Catalog> list() const;
  Result<std::string> read(std::string_view skill_id) const;

  // Unlocked forms for callers that hold LOCK.
  Result<void> toggle_locked(std::string_view skill_id, std::string_view revision,
                             std::string_view client, bool enabled) const;
  Result<Catalog> list_locked() const;

 private:
  std::filesystem::path root_;
  Location codex_home_;
  Location claude_dir_;
  std::map<std::string, Location> extra_clients_;
};

}  // namespace kovra_app::skills

template <>
struct kovra_core::json::Codec<kovra_app::skills::Skill> {
  static Json write(const kovra_app::skills::Skill& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::skills::Discovered> {
  static Json write(const kovra_app::skills::Discovered& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::skills::Backup> {
  static Json write(const kovra_app::skills::Backup& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::skills::Catalog> {
  static Json write(const kovra_app::skills::Catalog& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::skills::Receipt> {
  static Result<kovra_app::skills::Receipt> read(const Node& n);
  static Json write(const kovra_app::skills::Receipt& v);
};
