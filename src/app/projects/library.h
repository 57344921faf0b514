// The project library: the user's project folders, each with a display name
// and optionally a snapshot of the resources chosen for it (the provider of
// each tool, the MCP servers, skills and prompts kept enabled). All data is
// in "project-library/projects.json"; the library object holds its root only
// and every operation takes LOCK for its whole run. Applying a snapshot to
// the tools is the desktop layer's work (desktop/project_snapshot.h).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/library_lock.h"
#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_app::projects {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;

inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxBackupRecords = 5000;

inline constexpr std::string_view kLockUnavailableMessage = "项目目录操作锁不可用。";
inline constexpr std::string_view kDamagedMessage = "项目目录库损坏，请检查应用数据后重试。";
inline constexpr std::string_view kPathLengthMessage = "项目目录路径不能为空且不能超过 4096 个字符。";
inline constexpr std::string_view kRelativeMessage = "项目目录必须使用绝对路径。";
inline constexpr std::string_view kParentMessage = "项目目录不能包含上级目录跳转。";
inline constexpr std::string_view kMissingMessage = "项目目录不存在或无法读取。";
inline constexpr std::string_view kLinkMessage = "项目目录不能是符号链接。";
inline constexpr std::string_view kNotDirectoryMessage = "项目路径必须是目录。";
inline constexpr std::string_view kIdMismatchMessage = "项目编号与目录路径不匹配，请刷新后重试。";
inline constexpr std::string_view kNameTooLongMessage = "项目名称不能超过 160 个字符。";
inline constexpr std::string_view kBadIdMessage = "项目编号无效，请刷新后重试。";
inline constexpr std::string_view kNotFoundMessage = "项目不存在或已被移除，请刷新列表。";
inline constexpr std::string_view kRemovedMessage = "项目已移除或不存在，请刷新列表。";
inline constexpr std::string_view kUnnamed = "未命名项目";
inline constexpr std::string_view kBackupInvalidMessage = "备份中的项目库格式无效。";
inline constexpr std::string_view kBackupTooManyMessage = "项目备份条目过多。";
inline constexpr std::string_view kBackupRecordMessage = "备份中的项目登记无效。";
inline constexpr std::string_view kBackupSelectionMessage = "备份中的项目资源选择超出限制。";

inline constinit library_lock::LibraryLock LOCK{kLockUnavailableMessage};

struct ProjectSnapshot {
  std::map<std::string, std::string> providers;  // client -> provider id
  std::vector<std::string> mcp;                  // "source:id"
  std::vector<std::string> skills;               // "client:skill id"
  std::vector<std::string> prompts;              // "client:prompt id"

  bool operator==(const ProjectSnapshot&) const = default;
};

struct Record {
  std::string id;
  std::string name;
  std::string path;
  std::optional<ProjectSnapshot> snapshot;

  bool operator==(const Record&) const = default;
};

struct Store {
  std::map<std::string, Record> projects;
};

struct Project {
  std::string id;
  std::string name;
  std::string path;
  bool exists = false;
  std::optional<ProjectSnapshot> snapshot;
};

struct Catalog {
  std::vector<Project> projects;
  std::vector<std::string> warnings;
};

struct SaveProject {
  std::optional<std::string> id;
  std::string name;
  std::string path;
  std::optional<ProjectSnapshot> snapshot;
};

// The reply of a snapshot application.
struct ApplyResult {
  std::vector<std::string> applied;
  std::vector<std::string> skipped;
  std::vector<std::string> errors;
};

// SHA-256 (lower-case hex) of the path text as stored.
std::string project_id(std::string_view path);
bool well_formed_id(std::string_view id);
// The display name: the wanted name trimmed, else the folder's own name,
// else "未命名项目"; refused over 160 characters.
Result<std::string> name(std::string_view wanted, std::string_view path);

class ProjectLibrary {
 public:
  static ProjectLibrary standard();
  explicit ProjectLibrary(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path store_path() const { return root_ / "projects.json"; }

  Result<Store> load() const;
  Result<void> save_store(const Store& store) const;
  static Project view(const Record& record);

  Result<Catalog> list() const;
  Result<Project> get(std::string_view id) const;
  Result<Project> save(SaveProject request) const;
  Result<void> remove(std::string_view id) const;

 private:
  Result<Catalog> list_locked() const;
  std::filesystem::path root_;
};

namespace portable {
// The project store as a backup carries it, checked and re-serialised.
Result<Json> normalize(std::string_view bytes);
}  // namespace portable

}  // namespace kovra_app::projects

template <>
struct kovra_core::json::Codec<kovra_app::projects::ProjectSnapshot> {
  static Result<kovra_app::projects::ProjectSnapshot> read(const Node& n);
  static Json write(const kovra_app::projects::ProjectSnapshot& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::projects::Record> {
  static Result<kovra_app::projects::Record> read(const Node& n);
  static Json write(const kovra_app::projects::Record& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::projects::Store> {
  static Result<kovra_app::projects::Store> read(const Node& n);
  static Json write(const kovra_app::projects::Store& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::projects::Project> {
  static Json write(const kovra_app::projects::Project& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::projects::Catalog> {
  static Json write(const kovra_app::projects::Catalog& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::projects::SaveProject> {
  static Result<kovra_app::projects::SaveProject> read(const Node& n);
};
template <>
struct kovra_core::json::Codec<kovra_app::projects::ApplyResult> {
  static Json write(const kovra_app::projects::ApplyResult& v);
};
