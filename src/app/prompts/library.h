// The prompt library: the user's own instruction prompts for the coding
// tools ("prompt-library/prompts.json" in the data directory) and, for each
// tool, the prompt file it reads at start (AGENTS.md, CLAUDE.md, GEMINI.md).
// At most one stored prompt per tool is enabled: its text is what the tool's
// prompt file holds, and the file's earlier text (or its absence) is kept in
// the record so that disabling gives it back exactly.
//
// A library object holds paths only and is made afresh for every operation
// (PromptLibrary::standard()). Every operation takes LOCK for its whole
// length. Enabling and disabling change the prompt file and the store in one
// local transaction (app/transactions/local_transaction.h); every load of the
// store first completes or undoes an interrupted one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/library_lock.h"
#include "app/transactions/local_transaction.h"
#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_app::prompts {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;

// Largest prompt file read and largest prompt content saved (inclusive).
inline constexpr std::size_t kMaxPromptFileBytes = 1024 * 1024;
// Largest store read or written (inclusive).
inline constexpr std::size_t kMaxStoreBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxBackupRecords = 5000;

inline constexpr std::string_view kLockUnavailableMessage = "提示词操作锁不可用。";
inline constexpr std::string_view kUnsupportedClientMessage = "不支持的提示词客户端。";
inline constexpr std::string_view kSymlinkMessage = "提示词目标是符号链接，已停止操作。";
inline constexpr std::string_view kNotRegularMessage = "提示词目标不是普通文件，已停止操作。";
inline constexpr std::string_view kTooLargeMessage = "提示词文件超过读取限制，已保留原文件。";
inline constexpr std::string_view kNotUtf8Message = "提示词文件必须为 UTF-8。";
inline constexpr std::string_view kDamagedPrefix = "提示词库损坏：";
inline constexpr std::string_view kStoreTooLargeMessage = "提示词库超过 64 MiB，未保存。";
inline constexpr std::string_view kClientStateMessage = "提示词客户端状态无效。";
inline constexpr std::string_view kBadIdMessage = "提示词编号只能包含字母、数字、连字符、下划线和点。";
inline constexpr std::string_view kBadNameMessage = "提示词名称不能为空且不能超过 160 个字符。";
inline constexpr std::string_view kBadDescriptionMessage = "提示词说明不能超过 600 个字符。";
inline constexpr std::string_view kEmptyContentMessage = "提示词内容不能为空。";
inline constexpr std::string_view kContentTooLargeMessage = "提示词内容不能超过 1 MiB。";
inline constexpr std::string_view kDisableBeforeEditMessage = "请先停用提示词，再编辑。";
inline constexpr std::string_view kChangedMessage = "提示词已变化，请刷新后编辑。";
inline constexpr std::string_view kDeletedMessage = "提示词已删除，请刷新后重试。";
inline constexpr std::string_view kNotFoundMessage = "未找到提示词。";
inline constexpr std::string_view kFileChangedMessage = "提示词文件已被外部修改，请刷新后重试。";
inline constexpr std::string_view kOtherEnabledMessage = "此客户端已有启用的提示词，请先停用再切换。";
inline constexpr std::string_view kEmptyFileMessage = "当前提示词文件为空，未导入。";
inline constexpr std::string_view kDisableBeforeDeleteMessage = "请先停用提示词，再删除。";
inline constexpr std::string_view kBackupInvalidMessage = "备份中的提示词库格式无效。";
inline constexpr std::string_view kBackupTooManyMessage = "提示词备份条目过多。";
inline constexpr std::string_view kBackupKeyMismatchMessage = "备份中的提示词标识不匹配。";

// The one lock of the prompt library (app/library_lock.h).
inline constinit library_lock::LibraryLock LOCK{kLockUnavailableMessage};

// One stored prompt. While enabled its client's prompt file holds `content`;
// `previous_content` is what the file held before (nullopt: no file).
struct Record {
  std::string id;
  std::string client;
  std::string name;
  std::string description;
  std::string content;
  bool enabled = false;
  std::string revision;
  std::optional<std::string> applied_revision;
  std::optional<std::string> previous_content;

  bool operator==(const Record&) const = default;
};

// The whole of prompts.json: "client:id" -> record.
struct Store {
  std::map<std::string, Record> prompts;

  bool operator==(const Store&) const = default;
};

// A create or edit request from the page.
struct SavePrompt {
  std::optional<std::string> expected_revision;
  std::optional<std::string> id;
  std::string client;
  std::string name;
  std::string description;
  std::string content;
};

// One catalogue row; `state` is "enabled", "changed" or "disabled".
struct Prompt {
  std::string id;
  std::string client;
  std::string name;
  std::string description;
  std::string content;
  std::string state;
  std::string revision;
  std::string target_file;
};

// What one client's prompt file holds now.
struct PromptFile {
  std::string client;
  std::string path;
  bool exists = false;
  bool has_content = false;
  std::optional<std::string> revision;
};

struct Catalog {
  std::vector<Prompt> prompts;
  std::vector<PromptFile> files;
  std::vector<std::string> warnings;
};

// Lower-case hex SHA-256 of the text.
std::string revision(std::string_view text);
std::string store_key(std::string_view client, std::string_view id);
// The client's prompt file in its root folder.
Result<std::filesystem::path> target_file(const std::filesystem::path& root,
                                          std::string_view client);
// Refuses a symbolic link or anything but a regular file at the path; a
// missing path passes.
Result<void> ensure_regular_file(const std::filesystem::path& path);
// The file's text, nullopt when it is missing; only a regular UTF-8 file of
// at most `max` bytes is read.
Result<std::optional<std::string>> read_bounded(const std::filesystem::path& path, std::size_t max);
Result<void> validate_input(const SavePrompt& input);

class PromptLibrary {
 public:
  // A tool folder that cannot be used (a relative CODEX_HOME, say) is kept
  // as its refusal, which every operation on that client returns.
  using Location = Result<std::filesystem::path>;

  // The user's tools and the data directory's "prompt-library" folder.
  static PromptLibrary standard();
  PromptLibrary(std::filesystem::path root, Location codex_root, Location claude_root);
  PromptLibrary with_additional_clients(Location gemini_root, Location opencode_root) &&;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path store_path() const { return root_ / "prompts.json"; }
  // "codex", "claude", then the added clients in ascending order.
  std::vector<std::string> clients() const;
  Result<std::filesystem::path> client_root(std::string_view client) const;
  Result<std::filesystem::path> prompt_file(std::string_view client) const;
  // The client's prompt file and its text (nullopt: no file).
  Result<std::pair<std::filesystem::path, std::optional<std::string>>> current(
      std::string_view client) const;

  // The store after recovering an interrupted transaction. Caller holds LOCK.
  Result<Store> load() const;
  static Result<std::string> store_bytes(const Store& store);
  // Writes prompts.json (0600) without a journal. Caller holds LOCK.
  Result<void> save(const Store& store) const;
  static Prompt view(const Record& record, const std::filesystem::path& file,
                     const std::optional<std::string>& text);

  // ---- Operations; each takes LOCK ---------------------------------------
  Result<Catalog> list() const;
  Result<Prompt> save_prompt(const SavePrompt& input) const;
  Result<void> set_enabled(std::string_view client, std::string_view id, bool enable) const;
  Result<Prompt> import_current(std::string_view client) const;
  Result<void> remove(std::string_view client, std::string_view id) const;
  // The way on from an interrupted change whose prompt file was edited since
  // (every load refuses then, naming the journal): keeps the file as it is
  // or puts its earlier content back, and sets the journal aside
  // (local_transaction::settle). The set-aside journal, if any.
  Result<std::optional<std::filesystem::path>> settle_journal(local_transaction::Settle how) const;

 private:
  std::filesystem::path root_;
  Location codex_root_;
  Location claude_root_;
  std::map<std::string, Location> additional_roots_;
};

namespace portable {
// The prompt store as a backup carries it: checked, every prompt disabled,
// revisions made from name, description and content alone.
Result<Json> normalize(std::string_view bytes);
}  // namespace portable

}  // namespace kovra_app::prompts

template <>
struct kovra_core::json::Codec<kovra_app::prompts::Record> {
  static Result<kovra_app::prompts::Record> read(const Node& n);
  static Json write(const kovra_app::prompts::Record& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::prompts::Store> {
  static Result<kovra_app::prompts::Store> read(const Node& n);
  static Json write(const kovra_app::prompts::Store& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::prompts::SavePrompt> {
  static Result<kovra_app::prompts::SavePrompt> read(const Node& n);
};
template <>
struct kovra_core::json::Codec<kovra_app::prompts::Prompt> {
  static Json write(const kovra_app::prompts::Prompt& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::prompts::PromptFile> {
  static Json write(const kovra_app::prompts::PromptFile& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::prompts::Catalog> {
  static Json write(const kovra_app::prompts::Catalog& v);
};
