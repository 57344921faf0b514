// The MCP library's own store and the pieces every MCP operation shares: the
// managed-server records of "mcp/servers.json", the revision of a server
// description, the guarded reading of MCP files and the member-order rules of
// the JSON objects the library edits.
//
// A server description (`spec`) is a JSON object in a portable form that
// belongs to no single tool ("type", "command", "args", "env", "url",
// "headers" or for Codex "http_headers", "enabled"/"disabled", and whatever
// else a tool keeps there). Its revision is the SHA-256 of its canonical
// compact text, so that two descriptions differing only in key order or white
// space have the same revision; revisions are stored, so the canonical text
// must never change.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/library_lock.h"
#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_app::mcp {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;

// Largest MCP file read, and largest store or client text written (inclusive).
inline constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;

inline constexpr std::string_view kLockUnavailableMessage = "MCP 操作锁不可用。";
inline constexpr std::string_view kUnsupportedClientMessage = "不支持的 MCP 客户端。";
inline constexpr std::string_view kPathChangedMessage =
    "MCP 配置路径已变化，已保留恢复记录；请恢复原路径后重试。";
inline constexpr std::string_view kSymlinkMessage = "MCP 配置为符号链接，请使用普通文件后再操作。";
inline constexpr std::string_view kNotRegularMessage = "MCP 配置不是普通文件。";
inline constexpr std::string_view kTooLargeMessage = "MCP 配置超过 8 MiB 读取限制。";
inline constexpr std::string_view kNotUtf8Message = "MCP 配置必须是 UTF-8 文本。";
inline constexpr std::string_view kStoreDamagedMessage = "MCP 本地目录损坏，请检查配置格式。";
inline constexpr std::string_view kStoreTooLargeMessage = "MCP 本地目录超过 8 MiB 保存限制。";

// The one lock of the MCP library (app/library_lock.h): every operation of
// McpLibrary takes it first and holds it to its end.
inline constinit library_lock::LibraryLock LOCK{kLockUnavailableMessage};

// One managed server: the library's copy of a server of one client.
// What disabling a server took out of its client's file: at byte `at` the
// text `removed` gave way to `inserted`, leaving a file whose SHA-256 is
// `file`. Enabling puts the same bytes back while the file is still so.
struct Splice {
  std::size_t at = 0;
  std::string removed;
  std::string inserted;
  std::string file;

  bool operator==(const Splice&) const = default;
};

struct ManagedServer {
  std::string id;                      // the server's name, its key in the client's file
  std::string source;                  // the client it belongs to
  Json spec;                           // portable description (an object in practice)
  std::map<std::string, bool> targets; // client -> enabled there when last changed
  std::string revision;                // revision(spec) when the record was written
  std::optional<Splice> disabled;      // the last disable's cut, until the next enable

  bool operator==(const ManagedServer&) const = default;
};

// The whole of servers.json.
struct Store {
  std::map<std::string, ManagedServer> servers;  // store_key(source, id) -> record

  bool operator==(const Store&) const = default;
};

// "source:id".
std::string store_key(std::string_view source, std::string_view id);
// The value with every object's keys in ascending byte order, recursively.
Json canonical(const Json& value);
// Lower-case hex SHA-256 of the compact text of canonical(spec).
std::string revision(const Json& spec);

// The text of an MCP file (the store or a client's configuration), nullopt
// when nothing is at the path. Only a regular file that is not a symbolic
// link, of at most kMaxFileBytes, holding UTF-8 is read.
Result<std::optional<std::string>> read_text(const std::filesystem::path& path);

// Indented JSON as the library writes its store and the plain JSON client
// files: two spaces per level, ": " between key and value, {} and [] when
// empty, no final newline; strings, integers and floats in the canonical
// forms of revision(). Members in their stored order.
Result<std::string> indented(const Json& value);

// Member-order rules of every object the library edits: a key that exists
// keeps its place, a new key goes to the end, and removing a key moves the
// object's last member into the removed member's place. Both do nothing to a
// value that is not an object.
void put_member(Json& object, std::string_view key, Json value);
// True when the key was there.
bool remove_member(Json& object, std::string_view key);

}  // namespace kovra_app::mcp

template <>
struct kovra_core::json::Codec<kovra_app::mcp::Splice> {
  static Result<kovra_app::mcp::Splice> read(const Node& n);
  static Json write(const kovra_app::mcp::Splice& v);
};

template <>
struct kovra_core::json::Codec<kovra_app::mcp::ManagedServer> {
  static Result<kovra_app::mcp::ManagedServer> read(const Node& n);
  static Json write(const kovra_app::mcp::ManagedServer& v);
};

template <>
struct kovra_core::json::Codec<kovra_app::mcp::Store> {
  static Result<kovra_app::mcp::Store> read(const Node& n);
  static Json write(const kovra_app::mcp::Store& v);
};
