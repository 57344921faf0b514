// The four tools' own MCP entries and the conversion to and from the portable
// description. Pure text and value transformations: no file, no lock.
//
//   client     file                         servers under
//   codex      config.toml (TOML editor)     table "mcp_servers"
//   claude     .claude.json (plain JSON)     "mcpServers"
//   gemini     settings.json (plain JSON)    "mcpServers"
//   opencode   opencode.json[c] (JSONC)      "mcp"
//
// Codex and OpenCode files are edited in place: everything outside the one
// server's entry keeps its text. The plain JSON files are written whole in
// the library's indented form (store.h), their members kept in order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/mcp/store.h"

namespace kovra_app::mcp {

// Every server of a client file's text: name -> native entry, by name in
// ascending byte order. Codex entries come as JSON with their keys sorted.
Result<std::map<std::string, Json>> native_entries(std::string_view text, std::string_view client);

// The whole text with the server `name` set to the native form of `spec`
// (added, or replacing an entry of that name whole). No text: a new file.
Result<std::string> write_source_text(const std::optional<std::string>& text,
                                      std::string_view client, std::string_view name,
                                      const Json& spec);
// The whole text without the server `name`; nullopt when there is no text.
// A Codex text without that server comes back byte for byte.
Result<std::optional<std::string>> remove_source_text(const std::optional<std::string>& text,
                                                      std::string_view client,
                                                      std::string_view name);

// The cut that turned `before` into `after`: their common head and tail kept,
// the middle in between. Nullopt when the texts are equal, when what took
// the entry's place is more than separators and white space (a file written
// whole in another form) or when the cut is larger than 64 KiB.
std::optional<Splice> splice_of(std::string_view before, std::string_view after);
// `now` with the cut undone, when `now` is still the file the cut left.
std::optional<std::string> unsplice(std::string_view now, const Splice& cut);
// Whether two texts of a client's file hold the same servers (compared as
// portable descriptions) and the same everything else.
bool same_content(std::string_view client, std::string_view a, std::string_view b);

namespace clients {

// Native entry -> portable description.
Result<Json> from_native(std::string_view client, const Json& native);
// Portable description -> native entry.
Result<Json> to_native(std::string_view client, const Json& spec);

}  // namespace clients

}  // namespace kovra_app::mcp
