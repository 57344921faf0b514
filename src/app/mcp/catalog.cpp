/*
 * Builds the display row of an MCP server from its description, looks up one server's portable
 * description in a client's configuration, and writes rows and their catalogue as JSON.
 * source_value reads the file and hands its text to source_text_value, which picks the entry out
 * of native_entries and converts it with clients::from_native. Nothing here keeps state; a
 * malformed description or text comes back as an error result, a server that is not there as an
 * empty optional.
 */
#include "app/mcp/catalog.h"

#include <algorithm>

#include "app/mcp/clients.h"
#include "app/mcp/masking.h"

namespace kovra_app::mcp {

using kovra_core::ErrorCode;

namespace {

KovraError refused(std::string message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::move(message));
}

// A member of another type counts as missing, so a null or numeric "command" leaves the row
// without one.
std::optional<std::string> text_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A missing or non-object member gives an empty list. Only the names are taken, which keeps the
// values out of the row.
std::vector<std::string> sorted_keys(const Json& object, const char* key) {
  std::vector<std::string> out;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_object()) return out;
  for (auto it = found->begin(); it != found->end(); ++it) out.push_back(it.key());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<Server> server(std::string id, std::string_view source, const Json& description,
                      bool managed, std::string revision) {
  if (!description.is_object()) return refused("MCP 服务器 " + id + " 不是对象。");
  Server row;
  // A textual "type" is taken as it stands, known or not. Without one, a "url" member gives http
  // and its absence stdio.
  if (std::optional<std::string> type = text_member(description, "type")) {
    row.transport = std::move(*type);
  } else {
    row.transport = description.contains("url") ? "http" : "stdio";
  }
  row.command = safe_display(text_member(description, "command"));
  row.url = safe_display(text_member(description, "url"));
  if (const auto args = description.find("args"); args != description.end()) {
    // One element that is not text refuses the whole row, while a missing "args" leaves the list
    // empty.
    bool ok = args->is_array();
    std::vector<std::string> texts;
    if (ok) {
      for (const Json& a : *args) {
        if (!a.is_string()) {
          ok = false;
          break;
        }
        texts.push_back(a.get<std::string>());
      }
    }
    if (!ok) return refused("MCP 服务器 " + id + " 的 args 必须是字符串数组。");
    row.args = safe_args(texts);
  }
  row.env_keys = sorted_keys(description, "env");
  row.header_keys = sorted_keys(description, source == "codex" ? "http_headers" : "headers");
  // Either switch is enough: {"enabled": true, "disabled": true} is off, and with neither member
  // the server counts as on.
  const auto enabled = description.find("enabled");
  const auto disabled = description.find("disabled");
  const bool off = (enabled != description.end() && *enabled == false) ||
                   (disabled != description.end() && *disabled == true);
  row.configured = !off;
  // Moved only now, since the refusals above still put the id in their messages.
  row.id = std::move(id);
  row.source = std::string(source);
  row.managed = managed;
  row.revision = std::move(revision);
  return row;
}

Result<std::optional<Json>> source_text_value(std::string_view text, std::string_view client,
                                              std::string_view id) {
  std::map<std::string, Json> entries = KOVRA_TRY(native_entries(text, client));
  const auto found = entries.find(std::string(id));
  if (found == entries.end()) return std::optional<Json>{};
  return std::optional<Json>(KOVRA_TRY(clients::from_native(client, found->second)));
}

Result<std::optional<Json>> source_value(const std::filesystem::path& path,
                                         std::string_view client, std::string_view id) {
  std::optional<std::string> text = KOVRA_TRY(read_text(path));
  if (!text) return std::optional<Json>{};
  return source_text_value(*text, client, id);
}

}  // namespace kovra_app::mcp

namespace kovra_core::json {

using kovra_app::mcp::Catalog;
using kovra_app::mcp::Server;

Json Codec<Server>::write(const Server& v) {
  // command and url are written as null when absent, so every row has the same members.
  return object({{"id", v.id},
                 {"source", v.source},
                 {"transport", v.transport},
                 {"command", v.command ? Json(*v.command) : Json(nullptr)},
                 {"url", v.url ? Json(*v.url) : Json(nullptr)},
                 {"args", Json(v.args)},
                 {"env_keys", Json(v.env_keys)},
                 {"header_keys", Json(v.header_keys)},
                 {"configured", v.configured},
                 {"managed", v.managed},
                 {"revision", v.revision}});
}

Json Codec<Catalog>::write(const Catalog& v) {
  Json servers = Json::array();
  for (const Server& s : v.servers) servers.push_back(json::write(s));
  return object({{"servers", std::move(servers)}, {"warnings", Json(v.warnings)}});
}

}  // namespace kovra_core::json
