/*
 * Keeps the application's copies of MCP servers in step with the entries in the tools' own files.
 * A copy and a live entry are compared by the revision of their portable description, so a
 * difference in a tool's native layout alone does not count as drift. Changes to copies alone
 * (import, save, remove) end in save_store; set_enabled alters a client file and the store, so it
 * hands both new texts to commit_many. The public operations take LOCK themselves, because load,
 * save_store and list_locked take none and expect it held.
 */
#include "app/mcp/library.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "app/mcp/clients.h"
#include "app/mcp/masking.h"
#include "app/tool_roots.h"
#include "app/transactions/local_transaction.h"
#include "core/atomic.h"
#include "core/backup.h"
#include "core/digest.h"
#include "core/text.h"
#include "core/encoding.h"
#include "core/net/url.h"
#include "core/paths.h"

namespace kovra_app::mcp {

using kovra_core::text::has_control;
using kovra_core::ErrorCode;
namespace fs = std::filesystem;

namespace {

// Refusals built here all carry the same error code, so only the message tells one from another.
KovraError refused(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

std::string drift_message(std::string_view source, std::string_view id) {
  return std::string(source) + " 中的 MCP 服务器 " + std::string(id) +
         " 已被外部修改，请重新导入后再操作。";
}

// Zero-width characters such as U+200B are not in the list, so text made of them counts as
// content.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Absent, empty and white-space-only text are all blank: a space followed by U+3000 is consumed as
// 1 + 3 bytes and gives true. Bytes that do not decode count as content.
bool is_blank(const std::optional<std::string>& text) {
  if (!text) return true;
  const std::string& s = *text;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t used = kovra_core::encoding::decode_utf8_at(s, i, cp);
    // The zero test must end the loop, since i would otherwise stop advancing.
    if (used == 0 || !is_unicode_space(cp)) return false;
    i += used;
  }
  return true;
}


// The length is in bytes, which equals characters here because only ASCII passes: 80 is accepted,
// 81 refused. save applies this to names from the form; import does not call it.
bool valid_server_name(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

// Enabling switches the copy on wherever it says it is off, so the tool
// really loads it: "enabled": false becomes true, "disabled": true false.
void switch_on(Json& spec, std::string_view client) {
  if (!spec.is_object()) return;
  const auto enabled = spec.find("enabled");
  // OpenCode gets an explicit true even when the member is absent. For the others only a literal
  // false is turned; an absent member stays absent.
  if (client == "opencode" || (enabled != spec.end() && *enabled == false)) {
    put_member(spec, "enabled", true);
  }
  const auto disabled = spec.find("disabled");
  // "disabled" is never added. Gemini has a present one set to false whatever its value; elsewhere
  // only a literal true is turned.
  if (disabled != spec.end() && (client == "gemini" || *disabled == true)) {
    put_member(spec, "disabled", false);
  }
}

}  // namespace

bool is_supported_client(std::string_view client) {
  return std::find(std::begin(kClients), std::end(kClients), client) != std::end(kClients);
}

// Until with_additional_clients has run, list and resolve_target go over codex and claude only,
// and source_path refuses gemini.
McpLibrary::McpLibrary(Location codex_home, Location claude_file, fs::path root)
    : codex_home_(std::move(codex_home)), claude_file_(std::move(claude_file)), root_(std::move(root)) {}

// An unusable Gemini folder is carried along as an error instead of failing here, so the other
// clients stay usable. The file name can be appended only to a good path, hence the two branches.
McpLibrary McpLibrary::standard() {
  Location gemini_file = tool_roots::gemini_dir().ok()
                             ? Location(*tool_roots::gemini_dir() / "settings.json")
                             : Location(tool_roots::gemini_dir().error());
  return McpLibrary(tool_roots::codex_home(), tool_roots::claude_file(),
                    kovra_core::paths::app_data_dir() / "mcp")
      .with_additional_clients(std::move(gemini_file), tool_roots::opencode_dir() / "opencode.json");
}

// Callable on a temporary or moved-from-named library only, and moves it out as the result. A
// second call replaces the two locations.
McpLibrary McpLibrary::with_additional_clients(Location gemini_file, fs::path opencode_file) && {
  extra_clients_.insert_or_assign("gemini", std::move(gemini_file));
  extra_clients_.insert_or_assign("opencode", Location(std::move(opencode_file)));
  return std::move(*this);
}

// Codex alone is held as a folder and needs its file name joined; the others are held as the file
// itself. A location that is an error comes back as that error, whose message list quotes.
Result<fs::path> McpLibrary::source_path(std::string_view client) const {
  if (client == "codex") {
    if (!codex_home_.ok()) return codex_home_.error();
    return *codex_home_ / "config.toml";
  }
  if (client == "claude") return claude_file_;
  // Resolved afresh on each call, so a label made earlier stops matching once this path moves, and
  // resolve_target then refuses it.
  if (client == "opencode") return kovra_core::paths::opencode_config_path();
  const auto found = extra_clients_.find(std::string(client));
  if (found == extra_clients_.end()) return refused(kUnsupportedClientMessage);
  return found->second;
}

// A journal outlives the process that wrote it, so the text hashed here must be formed the same
// way at recovery as at commit; otherwise resolve_target finds no match.
Result<std::string> McpLibrary::target_label(std::string_view client) const {
  const fs::path path = KOVRA_TRY(source_path(client));
  return std::string(client) + ":" +
         kovra_core::digest::sha256_hex(kovra_core::encoding::utf8_lossy(path.string()));
}

// The bare names "codex" and "claude" are accepted without a path check. Any other label is
// matched whole against labels recomputed from the present paths, since a hash cannot be turned
// back into a path.
Result<fs::path> McpLibrary::resolve_target(std::string_view label) const {
  if (label == "codex" || label == "claude") return source_path(label);
  std::vector<std::string> order = {"codex", "claude"};
  for (const auto& [client, path] : extra_clients_) order.push_back(client);
  for (const std::string& client : order) {
    if (KOVRA_TRY(target_label(client)) == label) return source_path(client);
  }
  return refused(kPathChangedMessage);
}

// Recovery comes before the read, so the store is never read in the middle of a change. A missing
// file is an empty store, but one that does not parse or has the wrong shape is refused: taking it
// for empty would let the next save overwrite every copy.
Result<Store> McpLibrary::load() const {
  KOVRA_TRY(local_transaction::recover(
      store_path(), [this](std::string_view label) { return resolve_target(label); }));
  std::optional<std::string> text = KOVRA_TRY(read_text(store_path()));
  if (!text) return Store{};
  Result<kovra_core::json::Doc> doc = kovra_core::json::parse(*text);
  if (!doc.ok()) return refused(kStoreDamagedMessage);
  Result<Store> store = kovra_core::json::read<Store>(doc->root());
  if (!store.ok()) return refused(kStoreDamagedMessage);
  return store;
}

// The limit applies to the indented text, the form that reaches the disk, so white space counts
// towards it.
Result<std::string> McpLibrary::store_bytes(const Store& store) {
  std::string text = KOVRA_TRY(indented(kovra_core::json::write(store)));
  if (text.size() > kMaxFileBytes) return refused(kStoreTooLargeMessage);
  return text;
}

Result<void> McpLibrary::save_store(const fs::path& root, const Store& store) {
  const fs::path path = root / "servers.json";
  // The content is not used; the call is here for its failure, which stops the save before an
  // existing but unreadable store is replaced.
  KOVRA_TRY(read_text(path));
  const std::string bytes = KOVRA_TRY(store_bytes(store));
  return kovra_core::atomic::write_atomic(path, bytes, /*private_file=*/true);
}

Result<std::string> McpLibrary::write_source(const std::optional<std::string>& text,
                                             std::string_view client, std::string_view name,
                                             const Json& spec) {
  return write_source_text(text, client, name, spec);
}

Result<std::optional<std::string>> McpLibrary::remove_source(
    const std::optional<std::string>& text, std::string_view client, std::string_view name) {
  return remove_source_text(text, client, name);
}

// ---- Listing, import, enabling ---------------------------------------------

Result<std::optional<fs::path>> McpLibrary::settle_journal(local_transaction::Settle how) const {
  // load is not called here, because its recovery is the very step that refuses while such a
  // journal stands.
  auto guard = KOVRA_TRY(LOCK.acquire());
  return local_transaction::settle(
      store_path(), [this](std::string_view label) { return resolve_target(label); }, how);
}

// Needs LOCK although it only reports, since load may finish or undo a transaction and so write
// files.
Result<Catalog> McpLibrary::list() const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  return list_locked();
}

// Runs in two passes: live entries first, then copies not met among them. With "a" and "b" in the
// Codex file and copies of codex "a" and claude "c", where Claude's file lacks "c", the rows are a
// (managed), b (not managed) and c (managed, not configured). Only a failing store fails the whole
// listing.
Result<Catalog> McpLibrary::list_locked() const {
  const Store store = KOVRA_TRY(load());
  Catalog catalog;
  // Keyed by client and name together, because two tools may each hold a server of the same name.
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<std::string> order = {"codex", "claude"};
  for (const auto& [client, path] : extra_clients_) order.push_back(client);
  for (const std::string& client : order) {
    Result<fs::path> path = source_path(client);
    if (!path.ok()) {
      catalog.warnings.push_back(client + "：" + path.error().message());
      continue;
    }
    Result<std::optional<std::string>> text = read_text(*path);
    if (!text.ok()) {
      catalog.warnings.push_back(client + " 配置读取失败：" + text.error().message());
      continue;
    }
    // A client without a file gives neither rows nor a warning; its copies still appear in the
    // second pass.
    if (!*text) continue;
    Result<std::map<std::string, Json>> entries = native_entries(**text, client);
    if (!entries.ok()) {
      catalog.warnings.push_back(client + "：" + entries.error().message());
      continue;
    }
    for (const auto& [name, entry] : *entries) {
      // Recorded before the conversion that may fail, so an entry that ends as a warning is not
      // listed again below as a copy missing from its file.
      seen.emplace(client, name);
      const bool managed = store.servers.contains(store_key(client, name));
      Result<Json> spec = clients::from_native(client, entry);
      if (!spec.ok()) {
        catalog.warnings.push_back(spec.error().message());
        continue;
      }
      // The revision is that of the live entry, not of the copy, so the two differ when the tool's
      // file has drifted.
      Result<Server> row = server(name, client, *spec, managed, revision(*spec));
      if (!row.ok()) {
        catalog.warnings.push_back(row.error().message());
        continue;
      }
      catalog.servers.push_back(std::move(*row));
    }
  }
  for (const auto& [key, record] : store.servers) {
    // Records of a client not supported are left out of the catalogue without a warning; they
    // remain in the store.
    if (!is_supported_client(record.source)) continue;
    if (seen.contains({record.source, record.id})) continue;
    Result<Server> row = server(record.id, record.source, record.spec, true, revision(record.spec));
    if (!row.ok()) {
      catalog.warnings.push_back(row.error().message());
      continue;
    }
    // server() was given managed = true; this marks the row as a copy that no live entry stands
    // for.
    row->configured = false;
    catalog.servers.push_back(std::move(*row));
  }
  // Orders by name, then client: codex "b", codex "a", claude "a" become claude "a", codex "a",
  // codex "b". The client order above therefore shows only in the warnings.
  std::stable_sort(catalog.servers.begin(), catalog.servers.end(),
                   [](const Server& a, const Server& b) {
                     if (a.id != b.id) return a.id < b.id;
                     return a.source < b.source;
                   });
  return catalog;
}

// A missing file and a missing entry give the same refusal. The new record replaces an earlier one
// whole, so a cut remembered from disabling goes with it.
Result<ManagedServer> McpLibrary::import(std::string_view id, std::string_view source) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  if (!is_supported_client(source)) return refused(kUnsupportedClientMessage);
  const fs::path path = KOVRA_TRY(source_path(source));
  std::optional<std::string> text = KOVRA_TRY(read_text(path));
  if (!text) return refused(kNotFoundMessage);
  std::optional<Json> spec = KOVRA_TRY(source_text_value(*text, source, id));
  if (!spec) return refused(kNotFoundMessage);
  Store store = KOVRA_TRY(load());
  ManagedServer record;
  record.id = std::string(id);
  record.source = std::string(source);
  // Taken before the next line moves the description out of spec.
  record.revision = revision(*spec);
  record.spec = std::move(*spec);
  // True because the entry was just found in the client's file.
  record.targets[std::string(source)] = true;
  store.servers.insert_or_assign(store_key(source, id), record);
  KOVRA_TRY(save_store(root_, store));
  return record;
}

// Edits a local record and commits only at the end, so a refusal on the way leaves both files
// unchanged by this edit. The text in `before` serves the drift check, the edit and the commit
// alike, so all three speak of the same bytes.
Result<void> McpLibrary::set_enabled(std::string_view id, std::string_view source,
                                     bool enabled) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  if (!is_supported_client(source)) return refused(kUnsupportedClientMessage);
  Store store = KOVRA_TRY(load());
  const std::string key = store_key(source, id);
  const auto found = store.servers.find(key);
  if (found == store.servers.end()) return refused(kImportFirstMessage);
  ManagedServer record = found->second;

  const fs::path path = KOVRA_TRY(source_path(source));
  const std::optional<std::string> before = KOVRA_TRY(read_text(path));
  if (before) {
    // An entry that is absent is no drift: enabling then adds it, and disabling has nothing to
    // take out. One that is present must match the copy, or the edit would discard a change made
    // in the tool.
    std::optional<Json> entry = KOVRA_TRY(source_text_value(*before, source, id));
    if (entry && revision(*entry) != revision(record.spec)) {
      return refused(drift_message(source, id));
    }
  }
  record.targets[std::string(source)] = enabled;

  std::optional<std::string> after;
  if (enabled) {
    // Must come before the revision and the write, so the store keeps the same description the
    // file receives. Otherwise the next drift check would compare "enabled": true in the file with
    // false in the copy.
    switch_on(record.spec, source);
    record.revision = revision(record.spec);
    after = KOVRA_TRY(write_source(before, source, id, record.spec));
    // While the file is as the disable left it and the copy still says what
    // was taken out, the very bytes go back: comments, order and layout.
    if (record.disabled && before) {
      // unsplice yields nothing once the file has changed since the cut, and same_content guards
      // the rest. If the removed entry said "enabled": false, switch_on has made the copy say
      // true, the two texts differ, and the freshly written one stays.
      std::optional<std::string> exact = unsplice(*before, *record.disabled);
      if (exact && same_content(source, *exact, *after)) after = std::move(exact);
    }
    // The cut belongs to the disabled state; kept longer, it would describe a file that no longer
    // exists.
    record.disabled.reset();
  } else {
    after = KOVRA_TRY(remove_source(before, source, id));
    // Cleared first, because the next line may not run or may find no usable cut, and an older cut
    // must not survive either case.
    record.disabled.reset();
    // When splice_of gives nothing, for example for a cut over 64 KiB, a later enable simply
    // writes the entry in the normal form.
    if (before && after) record.disabled = splice_of(*before, *after);
  }
  // Text of exactly client_limit_ bytes still passes. With no text there is nothing to measure.
  if (after && after->size() > client_limit_) return refused(kClientTooLargeMessage);

  found->second = std::move(record);
  // Serialised after the record is put back, so these bytes already hold the new state, and a
  // store over its limit is refused before either file is written.
  const std::string bytes = KOVRA_TRY(store_bytes(store));
  // As in save_store, an unreadable store stops the change here.
  KOVRA_TRY(read_text(store_path()));
  std::string label = KOVRA_TRY(target_label(source));
  // The user's file keeps its bits; only a file made here is private.
  std::vector<local_transaction::FileChange> changes;
  changes.push_back({std::move(label), path, before, std::move(after),
                     before ? kovra_core::backup::permission_bits(path) : std::nullopt});
  return local_transaction::commit_many(store_path(), std::move(changes), bytes);
}

// ---- Editing and removal -----------------------------------------------------

Result<ManagedServer> McpLibrary::save(const SaveServer& request) const {
  // Checks the form first, then the state of store and client file, and builds the description
  // last. The client's file is read but not written, so an edit reaches the tool only through
  // set_enabled.
  auto guard = KOVRA_TRY(LOCK.acquire());
  if (!request.id) return refused("MCP 服务器名称不能为空。");
  const std::string& id = *request.id;
  if (!valid_server_name(id)) {
    return refused("MCP 服务器名称只能包含字母、数字、连字符、下划线和点。");
  }
  const std::string& source = request.source;
  if (!is_supported_client(source)) return refused(kUnsupportedClientMessage);
  const std::string& transport = request.transport;
  const bool known_transport = transport == "stdio" || transport == "http" || transport == "sse";
  if (!known_transport || (transport == "sse" && source == "codex")) {
    return refused("该客户端不支持所选的 MCP 传输方式；Codex 不支持 SSE。");
  }
  const bool local = transport == "stdio";
  // Changes of the wrong kind are refused, not dropped, so the later apply_map_changes calls can
  // both run for any transport: one list is known to be empty.
  if ((!local && !request.env_changes.empty()) || (local && !request.header_changes.empty())) {
    return refused("环境变量仅用于本地进程，请求头仅用于 HTTP 或 SSE 服务器。");
  }
  // Both limits are inclusive: 100 arguments of 4096 bytes each pass.
  const bool args_too_many = request.args.size() > 100;
  const bool args_bad = std::any_of(request.args.begin(), request.args.end(), [](const auto& a) {
    return a.size() > 4096 || has_control(a);
  });
  if (args_too_many || args_bad) return refused("MCP 启动参数数量或长度超出限制。");

  Store store = KOVRA_TRY(load());
  const std::string key = store_key(source, id);
  const fs::path path = KOVRA_TRY(source_path(source));
  const std::optional<Json> entry = KOVRA_TRY(source_value(path, source, id));
  const auto copy = store.servers.find(key);
  const bool has_copy = copy != store.servers.end();
  // Without a copy only a creation may go on, and only if the client's file lacks the name. A
  // revision here means the form was opened on a copy that has since gone.
  if (!has_copy) {
    if (entry) return refused("客户端中已有同名 MCP 服务器，请先导入后再编辑。");
    if (request.revision) return refused("要编辑的 MCP 本地副本已不存在，请刷新后重试。");
  } else {
    // Computed from the description itself instead of read from the record, so the comparison
    // follows the content.
    const std::string held_revision = revision(copy->second.spec);
    // Without a revision the request is a creation, which would silently overwrite the existing
    // copy.
    if (!request.revision) return refused("本地目录已有同名 MCP 服务器，请从编辑入口修改。");
    if (*request.revision != held_revision) return refused("MCP 本地副本已变化，请刷新后重新编辑。");
    // A live entry blocks the edit either way; the comparison only chooses which reason is given.
    if (entry) {
      if (revision(*entry) != held_revision) return refused("MCP 服务器已被外部修改，请刷新后重试。");
      return refused("请先停用 MCP 服务器，再编辑其本地副本。");
    }
  }
  // Points into the store, so it is used before insert_or_assign below overwrites that record.
  const Json* held = has_copy ? &copy->second.spec : nullptr;

  Json public_members = Json::object();
  if (local) {
    if (is_blank(request.command)) return refused("本地进程 MCP 必须填写启动命令。");
    if (request.url) return refused("本地进程 MCP 不能同时填写地址。");
    // The hidden value is restored before the checks, so they judge the real command and not its
    // placeholder.
    Json command = KOVRA_TRY(restore_hidden_field(held, "command", Json(*request.command)));
    // The type test must stay first: a restored value may be something other than a string, and
    // get_ref throws on that.
    const bool command_bad = !command.is_string() ||
                             command.get_ref<const std::string&>().size() > 4096 ||
                             has_control(command.get_ref<const std::string&>());
    if (command_bad) return refused("MCP 启动命令不能包含控制字符且不能超过 4096 个字符。");
    Json args = KOVRA_TRY(restore_hidden_field(held, "args", Json(request.args)));
    put_member(public_members, "command", std::move(command));
    put_member(public_members, "args", std::move(args));
  } else {
    // Empty argument strings are tolerated for a remote server, so [""] passes and ["x"] does not.
    // A command is refused even when present but empty.
    const bool has_args = std::any_of(request.args.begin(), request.args.end(),
                                      [](const std::string& a) { return !a.empty(); });
    if (request.command || has_args) {
      return refused("HTTP MCP 只能填写地址，不能填写启动命令或参数。");
    }
    if (is_blank(request.url)) return refused("HTTP MCP 必须填写地址。");
    Json url = KOVRA_TRY(restore_hidden_field(held, "url", Json(*request.url)));
    // A value that is not a string becomes an empty address, so the size and control tests can run
    // before the type test refuses it.
    const std::string address = url.is_string() ? url.get<std::string>() : std::string();
    if (!url.is_string() || address.size() > 2048 || has_control(address)) {
      return refused("MCP 地址不能包含控制字符且不能超过 2048 个字符。");
    }
    Result<kovra_core::url::Url> parsed = kovra_core::url::Url::parse(address);
    if (!parsed.ok()) return refused("MCP 地址格式无效。");
    if ((parsed->scheme() != "http" && parsed->scheme() != "https") ||
        parsed->has_credentials()) {
      return refused("MCP 地址必须是不包含账号密码的 HTTP 或 HTTPS 地址。");
    }
    put_member(public_members, "type", transport);
    put_member(public_members, "url", address);
  }

  // For a creation `held` is null, so the description starts from the form's members alone.
  Json spec = merge_public_spec(held, public_members, transport);
  KOVRA_TRY(apply_map_changes(spec, "env", request.env_changes, /*header_mode=*/false));
  KOVRA_TRY(apply_map_changes(spec, source == "codex" ? "http_headers" : "headers",
                              request.header_changes, /*header_mode=*/true));
  // OpenCode's description knows only the two kinds here, so "sse" is stored as "http", replacing
  // the type set above.
  if (source == "opencode") {
    put_member(spec, "type", local ? "stdio" : "http");
    put_member(spec, "enabled", true);
  }

  ManagedServer record;
  record.id = id;
  record.source = source;
  record.revision = revision(spec);
  record.spec = std::move(spec);
  // A new copy starts as false because no client file holds it. The remembered cut is not carried
  // over on an edit, so the next enable writes the edited entry in the normal form.
  if (has_copy) {
    record.targets = copy->second.targets;
  } else {
    record.targets[source] = false;
  }
  store.servers.insert_or_assign(key, record);
  KOVRA_TRY(save_store(root_, store));
  return record;
}

// Deletes from the store only. A missing client file cannot hold the name and so does not block,
// while one that cannot be read or parsed ends the removal with its error.
Result<void> McpLibrary::remove(std::string_view id, std::string_view source) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  if (!is_supported_client(source)) return refused(kUnsupportedClientMessage);
  Store store = KOVRA_TRY(load());
  const std::string key = store_key(source, id);
  if (!store.servers.contains(key)) return refused(kCopyMissingMessage);
  const fs::path path = KOVRA_TRY(source_path(source));
  std::optional<std::string> text = KOVRA_TRY(read_text(path));
  if (text) {
    // Any entry of that name, whatever its content, blocks the removal.
    std::map<std::string, Json> entries = KOVRA_TRY(native_entries(*text, source));
    if (entries.contains(std::string(id))) return refused(kDisableBeforeRemoveMessage);
  }
  store.servers.erase(key);
  return save_store(root_, store);
}

}  // namespace kovra_app::mcp

namespace kovra_core::json {

using kovra_app::mcp::SaveServer;

// Checks shape, not meaning. Only source and transport must be present; an absent id is let
// through so that save can refuse it with its own message, and absent lists become empty.
Result<SaveServer> Codec<SaveServer>::read(const Node& n) {
  if (!n.value().is_object()) return invalid_type(n.value(), "struct SaveServer");
  RecordReader r(n, "SaveServer");
  SaveServer v;
  r.optional("id", v.id);
  r.optional("revision", v.revision);
  r.required("source", v.source);
  r.required("transport", v.transport);
  r.optional("command", v.command);
  r.optional("url", v.url);
  r.optional_or("args", v.args, std::vector<std::string>{});
  r.optional_or("env_changes", v.env_changes, kovra_app::mcp::ChangeList{});
  r.optional_or("header_changes", v.header_changes, kovra_app::mcp::ChangeList{});
  return r.finish(std::move(v));
}

}  // namespace kovra_core::json
