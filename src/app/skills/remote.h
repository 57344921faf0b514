// Skills from public GitHub repositories: the source a user names, the
// download of one commit's archive, the extraction of the skill folder from
// it, and preview, install and update pinned to the commit the user saw.
// A skill found through the skill directory names only its repository and
// folder name; discover_path() finds that folder in the archive.
//
// The commit lookup and the archive download are plain anonymous GETs with
// no redirects followed. Every part of the requested path (owner, name,
// reference, commit) is sent as one percent-encoded segment, and "." and ".."
// are refused, so input never changes which path is asked for.
//
// Extraction never uses libarchive's disk writer: the gzip stream is inflated
// through a counting reader into the tar reader, every path is checked after
// pax and GNU long names are applied, links and special files are refused,
// files are created exclusively below a fresh temporary folder, and no mode
// from the archive is applied.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/skills/library.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/net/http.h"

namespace kovra_app::skills::remote {

inline constexpr std::size_t kMaxCommitReplyBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxArchiveBytes = 64 * 1024 * 1024;
inline constexpr std::uint64_t kMaxInflatedBytes = 256ull * 1024 * 1024 + 1;
inline constexpr std::uint64_t kMaxDeclaredBytes = 256ull * 1024 * 1024;
inline constexpr std::size_t kMaxEntries = 50000;
inline constexpr std::size_t kMaxOriginBytes = 8192;

inline constexpr std::string_view kBadRepositoryMessage = "请填写公开 GitHub 仓库地址或 owner/repo。";
inline constexpr std::string_view kBadReferenceMessage = "Git 引用无效。";
inline constexpr std::string_view kBadPathMessage =
    "技能子目录只能包含普通目录名，不能包含父目录或 Git 内部路径。";
inline constexpr std::string_view kClientInitMessage = "无法初始化 GitHub 下载。";
inline constexpr std::string_view kConnectMessage = "无法连接 GitHub。";
inline constexpr std::string_view kBadCommitMessage = "GitHub 未返回有效提交编号。";
inline constexpr std::string_view kMovedMessage = "远程分支已变化，请重新预览后安装。";
inline constexpr std::string_view kDownloadMessage = "无法下载 GitHub 技能归档。";
inline constexpr std::string_view kTooLargeMessage = "远程内容超出大小限制。";
inline constexpr std::string_view kInterruptedMessage = "远程下载中断，请重试。";
inline constexpr std::string_view kTooManyEntriesMessage = "远程仓库文件数量超出限制。";
inline constexpr std::string_view kInflatedTooLargeMessage = "远程仓库解压大小超出限制。";
inline constexpr std::string_view kUnsafePathMessage = "远程归档包含不安全路径。";
inline constexpr std::string_view kLinkMessage = "远程技能包含链接或特殊文件，未安装。";
// An archive entry (a path inside the skill, or the skill's folder) whose
// name the resource backup could not carry to every desktop system.
inline std::string unportable_name_message(std::string_view entry) {
  return "远程技能包含无法备份或跨平台恢复的名称：" + std::string(entry) +
         "（保留设备名、特殊字符、末尾的点或空格，或仅大小写不同），未安装。";
}
// A skill whose folder name differs only in letter case from one the library
// already holds: both could not be carried in one resource backup.
inline std::string case_twin_message(std::string_view installed) {
  return "技能库中已有名称仅大小写不同的技能 " + std::string(installed) + "，两者无法一起备份，未安装。";
}
inline constexpr std::string_view kSkillTooLargeMessage = "远程技能超过 32 MiB 或 1000 个文件。";
inline constexpr std::string_view kNotFoundMessage = "未找到远程技能。";
inline constexpr std::string_view kNoOriginMessage = "此技能没有远程来源，请使用文件夹导入。";
inline constexpr std::string_view kBadOriginMessage = "技能来源记录无效。";
inline constexpr std::string_view kLocalEditsMessage = "技能库内容与远程安装记录不同，请先备份本地修改。";
inline constexpr std::string_view kAlreadyInstalledMessage = "已有同名技能，请从更新入口操作。";
inline constexpr std::string_view kStaleRevisionMessage = "技能已变化，请刷新后再更新。";
inline constexpr std::string_view kDisableCopiesMessage = "请先停用所有客户端副本，再更新技能。";
inline constexpr std::string_view kUpdateLostMessage = "更新失败，旧技能保留在卸载备份中，可从备份恢复。";
inline constexpr std::string_view kBadSkillIdMessage = "技能目录标识无效。";
inline constexpr std::string_view kScanLimitMessage = "技能仓库超过扫描限制。";
inline constexpr std::string_view kScanUnsafePathMessage = "技能归档包含不安全路径。";
inline constexpr std::string_view kSkillNotInRepositoryMessage =
    "目录中未找到这项技能，请使用 GitHub 入口填写准确子目录。";
inline constexpr std::string_view kSkillTwiceMessage = "仓库有多个同名技能，请使用 GitHub 入口选择准确子目录。";
inline constexpr std::size_t kMaxFrontMatterScanBytes = 128 * 1024;

struct RemoteSource {
  std::string repository;
  std::string reference;
  std::string path;

  bool operator==(const RemoteSource&) const = default;
};

struct Origin {
  RemoteSource source;
  std::string commit;
  std::string revision;
};

struct RemotePreview {
  RemoteSource source;
  std::string commit;
  std::string directory;
  std::string name;
  std::string description;
  std::string document;
  std::string revision;
};

// Where the commit lookup and the archive download are asked, and the web
// address prefix a repository may be given with. Build settings by default;
// tests point them at a loopback server.
struct Endpoints {
  std::string api_base;      // "https://api.github.com"
  std::string archive_base;  // "https://codeload.github.com"
  std::string web_prefix;    // "https://github.com/"
  std::string ca_file;       // extra trust anchors (tests); empty: the system's

  static Endpoints standard();
};

// Owner and name after checking the whole source.
Result<std::pair<std::string, std::string>> repository(const RemoteSource& source,
                                                       const Endpoints& endpoints = Endpoints::standard());

// The addresses asked for, each part one encoded segment.
Result<std::string> commit_url(const Endpoints& endpoints, std::string_view owner,
                               std::string_view name, std::string_view reference);
Result<std::string> archive_url(const Endpoints& endpoints, std::string_view owner,
                                std::string_view name, std::string_view commit);

struct Download {
  std::string commit;
  std::string archive;
};

// The body of a 2xx reply to a GET of `url`, at most `cap` bytes; any other
// status, and a declared length over the cap, is refused unread. A request
// that gets no reply at all fails with `unreachable`.
Result<std::string> limited(const kovra_core::http::Client& client, const std::string& url,
                            std::size_t cap, std::string_view unreachable);

// Resolves the reference to a commit (refused when it is not `expected`) and
// downloads that commit's archive. Blocking.
Result<Download> fetch(const RemoteSource& source, const std::optional<std::string>& expected,
                       const Endpoints& endpoints = Endpoints::standard());

// A fresh temporary folder, removed with its content when the handle goes.
class TempFolder {
 public:
  static Result<TempFolder> create();
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Extracts the source's skill folder from a .tar.gz archive into a new
// temporary folder; nothing is left on disk when it fails.
Result<TempFolder> unpack(std::string_view archive, const RemoteSource& source,
                          const Endpoints& endpoints = Endpoints::standard());
// The skill folder inside a folder made by unpack(), canonical.
Result<std::filesystem::path> downloaded_path(const std::filesystem::path& temp);
// The "/"-separated path below the repository root of the one folder that
// holds the skill `skill_id`: a folder of that name holding SKILL.md, or else
// a SKILL.md whose front matter names it. Writes nothing.
Result<std::string> discover_path(std::string_view archive, std::string_view skill_id);

// ---- Library operations ------------------------------------------------------

// The recorded source of an installed skill whose copy is still exactly what
// was installed. Takes LOCK.
Result<RemoteSource> remote_source(const SkillLibrary& library, std::string_view skill_id,
                                   const Endpoints& endpoints = Endpoints::standard());
// What the source holds now; touches no library state.
Result<RemotePreview> preview(const RemoteSource& source,
                              const Endpoints& endpoints = Endpoints::standard());
// A skill found in the skill directory: its folder is located in the
// repository's archive by name (whatever path the caller gave is dropped),
// and the preview's source carries that folder.
Result<RemotePreview> preview_discovered(RemoteSource source, std::string_view skill_id,
                                         const Endpoints& endpoints = Endpoints::standard());
// Installs exactly `commit` of the source.
Result<Skill> install(const SkillLibrary& library, const RemoteSource& source, std::string_view commit,
                      const Endpoints& endpoints = Endpoints::standard());
// Replaces an installed remote skill with `commit` of its recorded source,
// keeping the previous copy as a backup.
Result<Skill> update(const SkillLibrary& library, std::string_view skill_id, std::string_view revision,
                     std::string_view commit, const Endpoints& endpoints = Endpoints::standard());

}  // namespace kovra_app::skills::remote

template <>
struct kovra_core::json::Codec<kovra_app::skills::remote::RemoteSource> {
  static Result<kovra_app::skills::remote::RemoteSource> read(const Node& n);
  static Json write(const kovra_app::skills::remote::RemoteSource& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::skills::remote::Origin> {
  static Result<kovra_app::skills::remote::Origin> read(const Node& n);
  static Json write(const kovra_app::skills::remote::Origin& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::skills::remote::RemotePreview> {
  static Json write(const kovra_app::skills::remote::RemotePreview& v);
};
