// The MCP library: the application's own copies of the MCP servers of Codex,
// Claude Code, Gemini CLI and OpenCode ("mcp/servers.json" in the data
// directory), the catalogue of what every tool holds, import from a tool,
// enabling and disabling a copy in its tool's file, and editing and removing
// copies.
//
// A library object holds paths only and is made afresh for every operation
// (McpLibrary::standard()). Every operation takes LOCK for its whole length.
// A change to a tool's file and the store go together in one local
// transaction (app/transactions/local_transaction.h): journal, tool file,
// store, journal removed; every load of the store first completes or undoes
// an interrupted one. A tool that edits its file meanwhile is caught by the
// revision of its entry and by the transaction's before-text check.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/mcp/catalog.h"
#include "app/mcp/spec_merge.h"
#include "app/mcp/store.h"
#include "app/transactions/local_transaction.h"

namespace kovra_app::mcp {

inline constexpr std::string_view kNotFoundMessage = "未找到 MCP 服务器，请刷新后重试。";
inline constexpr std::string_view kImportFirstMessage = "请先导入 MCP 服务器，再修改启用状态。";
inline constexpr std::string_view kClientTooLargeMessage = "MCP 客户端配置超过 8 MiB 保存限制。";
inline constexpr std::string_view kCopyMissingMessage = "MCP 本地副本不存在，请刷新后重试。";
inline constexpr std::string_view kDisableBeforeRemoveMessage = "请先停用 MCP 服务器，再移除本地副本。";

// The clients the library serves, in listing order.
inline constexpr std::string_view kClients[] = {"codex", "claude", "gemini", "opencode"};
bool is_supported_client(std::string_view client);

// A create or edit request from the page's server form.
struct SaveServer {
  std::optional<std::string> id;
  std::optional<std::string> revision;  // absent: create; present: edit of that revision
  std::string source;
  std::string transport;  // "stdio", "http" or "sse"
  std::optional<std::string> command;
  std::optional<std::string> url;
  std::vector<std::string> args;
  ChangeList env_changes;
  ChangeList header_changes;
};

class McpLibrary {
 public:
  // Where a tool's folder cannot be used (a relative CODEX_HOME, say) its
  // path is that refusal; the client then lists as a warning and refuses
  // changes.
  using Location = Result<std::filesystem::path>;

  // The user's tools and the data directory's "mcp" folder. Touches no file.
  static McpLibrary standard();
  McpLibrary(Location codex_home, Location claude_file, std::filesystem::path root);
  // Adds "gemini" with its settings file and "opencode" (whose file is always
  // found afresh from the OpenCode configuration path; the path given here
  // is kept only as the entry).
  McpLibrary with_additional_clients(Location gemini_file, std::filesystem::path opencode_file) &&;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path store_path() const { return root_ / "servers.json"; }

  // The client's MCP configuration file.
  Result<std::filesystem::path> source_path(std::string_view client) const;
  // "client:" + SHA-256 of the file's path: the name of that file in a
  // transaction journal.
  Result<std::string> target_label(std::string_view client) const;
  // The file a journal label stands for; refused when the label's client now
  // leads to another path (the journal then stays until the path is back).
  Result<std::filesystem::path> resolve_target(std::string_view label) const;

  // The store after recovering an interrupted transaction. Caller holds LOCK.
  Result<Store> load() const;
  static Result<std::string> store_bytes(const Store& store);
  // Writes servers.json in `root` (0600). Caller holds LOCK.
  static Result<void> save_store(const std::filesystem::path& root, const Store& store);

  // Pure edits of a client file's text (clients.h).
  static Result<std::string> write_source(const std::optional<std::string>& text,
                                          std::string_view client, std::string_view name,
                                          const Json& spec);
  static Result<std::optional<std::string>> remove_source(const std::optional<std::string>& text,
                                                          std::string_view client,
                                                          std::string_view name);

  // ---- Operations; each takes LOCK ---------------------------------------
  // Every server of every client file and every copy no file holds; a
  // client or entry that cannot be read is a warning, not a failure.
  Result<Catalog> list() const;
  // Copies the client's entry into the store, replacing an earlier copy.
  Result<ManagedServer> import(std::string_view id, std::string_view source) const;
  // Writes the copy into its client's file, or takes it out, with the store.
  Result<void> set_enabled(std::string_view id, std::string_view source, bool enabled) const;
  // Creates or edits a copy (never while the client's file holds the name).
  Result<ManagedServer> save(const SaveServer& request) const;
  // Deletes a copy (never while the client's file holds the name).
  Result<void> remove(std::string_view id, std::string_view source) const;
  // The way on from an interrupted change whose client file was edited since
  // (every load refuses then, naming the journal): keeps the file as it is
  // or puts its earlier content back, and sets the journal aside
  // (local_transaction::settle). The set-aside journal, if any.
  Result<std::optional<std::filesystem::path>> settle_journal(local_transaction::Settle how) const;

  // The most bytes set_enabled writes into a client's file (kMaxFileBytes
  // unless told).
  void set_client_limit(std::size_t bytes) { client_limit_ = bytes; }

 private:
  Result<Catalog> list_locked() const;

  Location codex_home_;
  Location claude_file_;
  std::filesystem::path root_;
  std::map<std::string, Location> extra_clients_;
  std::size_t client_limit_ = kMaxFileBytes;
};

}  // namespace kovra_app::mcp

template <>
struct kovra_core::json::Codec<kovra_app::mcp::SaveServer> {
  static Result<kovra_app::mcp::SaveServer> read(const Node& n);
};
