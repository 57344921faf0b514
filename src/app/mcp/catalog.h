// The MCP catalogue as the page sees it: one row per server, whether the
// library manages it, a client's file holds it, or both. Rows carry display
// forms only: command, address and arguments masked (masking.h), environment
// and header names without their values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/mcp/store.h"

namespace kovra_app::mcp {

struct Server {
  std::string id;
  std::string source;
  std::string transport;
  std::optional<std::string> command;  // masked
  std::optional<std::string> url;      // masked
  std::vector<std::string> args;       // masked
  std::vector<std::string> env_keys;   // names only, byte order
  std::vector<std::string> header_keys;
  bool configured = true;  // the description does not switch it off
  bool managed = false;    // the library holds a copy
  std::string revision;

  bool operator==(const Server&) const = default;
};

struct Catalog {
  std::vector<Server> servers;
  std::vector<std::string> warnings;

  bool operator==(const Catalog&) const = default;
};

// The row of one description. Refused when the description is not an object
// or its "args" is not a list of texts.
Result<Server> server(std::string id, std::string_view source, const Json& description,
                      bool managed, std::string revision);

// The portable description of the server `id` in a client file's text, or
// nullopt when the text holds no such server.
Result<std::optional<Json>> source_text_value(std::string_view text, std::string_view client,
                                              std::string_view id);
// The same for the file at `path` (read with read_text); nullopt also when
// there is no file.
Result<std::optional<Json>> source_value(const std::filesystem::path& path,
                                         std::string_view client, std::string_view id);

}  // namespace kovra_app::mcp

template <>
struct kovra_core::json::Codec<kovra_app::mcp::Server> {
  static Json write(const kovra_app::mcp::Server& v);
};

template <>
struct kovra_core::json::Codec<kovra_app::mcp::Catalog> {
  static Json write(const kovra_app::mcp::Catalog& v);
};
