// The MCP library's page commands. Each runs one library operation on the
// blocking pool with a fresh McpLibrary and answers with the whole catalogue
// read afresh after it; the library's refusals pass through unchanged. The
// functions below are the commands' bodies, callable without the shell.
#pragma once

#include <string>

#include "app/mcp/library.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "desktop/commands.h"

namespace kovra_desktop::mcp_commands {

using kovra_core::Result;
using kovra_core::json::Json;

Result<Json> list_local_mcp();
Result<Json> import_local_mcp(std::string id, std::string source);
Result<Json> toggle_local_mcp(std::string id, std::string source, bool enabled);
Result<Json> remove_local_mcp(std::string id, std::string source);
Result<Json> save_local_mcp(kovra_app::mcp::SaveServer input);
// The way on from an interrupted change that a later edit of the client's
// file holds up: keep the file (`keep_current`) or put its earlier content
// back, the journal set aside either way.
Result<Json> settle_local_mcp_journal(bool keep_current);

void register_mcp_commands(commands::CommandTable& table);

}  // namespace kovra_desktop::mcp_commands
