// What a connection of an additional client (Gemini CLI, Antigravity, the
// Claude desktop app, WorkBuddy) did to the client's files, byte for byte, so
// that it can be recognised, undone or put back; and the small file helpers
// the client writers share.
//
// Stored form (compact, bytes as decimal integers so that any content, UTF-8
// or not, survives):
//   {"files":[["/home/u/.gemini/settings.json",null,[123,125]]]}
// Each entry is [path, original or null when the file did not exist, written]
// and, when known, a fourth element: the permission bits the original had,
// which a rollback gives back (records without it roll back to 0600).
// The record holds key material inside `written`: it lives in memory and in
// the secure store only, its buffers are wiped when released, and it is never
// logged or shown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/store/secret.h"

namespace kovra_agents::additional_clients {

using kovra_core::Result;

inline constexpr std::string_view kNotRegularFileMessage = "配置目标不是普通文件，请先检查工具配置。";
inline constexpr std::string_view kUnparsableMessage = "现有配置无法解析，已保留原文件。";
inline constexpr std::string_view kNotObjectMessage = "工具配置必须是 JSON 对象。";
inline constexpr std::string_view kRollbackChangedMessage = "配置已被其他程序修改，未覆盖。";
inline constexpr std::string_view kReapplyChangedMessage = "恢复期间配置已变化，无法自动补偿。";
// The library entry the system adds to the Claude desktop app's "_meta.json".
inline constexpr std::string_view kLibraryEntryId = "00000000-0000-4000-8000-000000157211";

// One written file.
struct UndoFile {
  std::filesystem::path path;
  std::optional<std::string> original;  // nullopt: the file did not exist
  std::string written;
  // The original's permission bits; nullopt when unknown or absent.
  std::optional<std::uint32_t> mode = std::nullopt;

  bool operator==(const UndoFile&) const = default;
};

class ConfigUndo {
 public:
  ConfigUndo() = default;
  explicit ConfigUndo(std::vector<UndoFile> files) : files(std::move(files)) {}
  ConfigUndo(const ConfigUndo&) = default;
  ConfigUndo& operator=(const ConfigUndo& other);
  ConfigUndo(ConfigUndo&& other) noexcept;
  ConfigUndo& operator=(ConfigUndo&& other) noexcept;
  ~ConfigUndo();

  bool operator==(const ConfigUndo& other) const { return files == other.files; }

  // Compact stored form. INTERNAL "path contains invalid UTF-8 characters"
  // when a path has no JSON form.
  Result<kovra_core::SecretString> to_json() const;
  // Strict reader of the stored form: the object form (key "files", not
  // repeated; other keys skipped) or the one-element array form; entries are
  // three-element arrays; only JSON white space may follow. Byte arrays are
  // read straight into bytes, without building a JSON tree. Errors are
  // INTERNAL with a description that never quotes the content.
  static Result<ConfigUndo> from_json(std::string_view text);

  // Every listed file holds its original again (a missing file matches an
  // absent original). An empty record is restored.
  Result<bool> is_restored() const;
  // Puts every file back to its original (removing files that did not exist)
  // with the original's bits (0600 when they are unknown), newest first;
  // a file that holds its original already (a rollback cut short) is left
  // as it is. A file changed since the write (holding neither what was
  // written nor its original) gets its original back with those changes
  // kept: member by member in a JSON object, element by element in a JSON
  // array, line by line in a ".env" file. Refuses without writing, naming
  // the file (param "path"), when a change touches what was written (a value
  // the write set now holds another; an element holding what the write
  // brought in; a variable the write set given another line) or the file no
  // longer reads as JSON.
  Result<void> rollback() const;
  // Writes every file's written bytes again, in order; refuses without
  // writing when any file no longer holds its original.
  Result<void> reapply() const;
  // After a repeated connection: keeps the originals of `previous` (the record
  // of the earlier connection) and their bits, merging in what the user or
  // the tool changed in a file since that connection wrote it: member by
  // member in a JSON object (always in the desktop clients' JSON files), line
  // by line in a ".env" file. Reads nothing but canonical paths.
  void retain_original(const ConfigUndo& previous);

  std::vector<UndoFile> files;

 private:
  void wipe_all();
};

// The bits to keep for a file about to be written: its current bits when it
// holds `original`, nullopt when it does not exist. Taken before the write.
std::optional<std::uint32_t> original_bits(const std::filesystem::path& path,
                                           const std::optional<std::string>& original);

// The exact content of a client file: nullopt when nothing is there (also
// under a missing folder). Symbolic links, folders and other non-regular
// files are refused.
Result<std::optional<std::string>> read(const std::filesystem::path& path);

// A client's JSON file as an object: absent content gives the empty object;
// strict JSON only (no byte-order mark, comments or trailing commas).
Result<kovra_core::json::Json> object(const std::optional<std::string>& content);

// The variable name of one ".env" line (may be empty).
std::string env_key(std::string_view line);

namespace desktop_original_with_user_changes {
// Three-way merge of what the file held before the first connection, what
// that connection wrote and what the file holds now; nullopt means absent.
std::optional<kovra_core::json::Json> merge(const std::optional<kovra_core::json::Json>& original,
                                            const std::optional<kovra_core::json::Json>& written,
                                            const std::optional<kovra_core::json::Json>& current);
}  // namespace desktop_original_with_user_changes

}  // namespace kovra_agents::additional_clients
