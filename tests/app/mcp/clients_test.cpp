/*
 * Checks two layers that handle MCP servers in the configuration of four clients. The first turns
 * a client's own entry into a portable description with from_native and back with to_native. The
 * second works on whole configuration texts: native_entries lists the servers, write_source_text
 * puts a description in, remove_source_text takes one out. Texts are passed as strings, with
 * nullopt standing for a file that does not exist, so no client file is set up here. Expected
 * results are exact strings where layout matters and parsed values where it does not; Codex output
 * is also read by Python's tomllib as an independent judge.
 */
#include "app/mcp/clients.h"

#include <string>

#include <gtest/gtest.h>

#include "app/mcp/catalog.h"
#include "app/mcp/mcp_support.h"
#include "core/formats/jsonc.h"
#include "support/oracles.h"

namespace {

using kovra_app::mcp::Json;
using kovra_app::mcp::native_entries;
using kovra_app::mcp::remove_source_text;
using kovra_app::mcp::write_source_text;
using kovra_app::mcp::clients::from_native;
using kovra_app::mcp::clients::to_native;
using kovra_test::refused_with;
using kovra_core::Result;

Json J(const char* text) { return Json::parse(text); }

// Native entry <-> portable description, both ways, member order included.
TEST(McpClientFormats, ConversionTable) {
  // Each case runs native to spec to back. The last column can differ from the first, because a
  // round trip settles on one form: an OpenCode entry without type or enabled comes back with
  // both.
  struct Case {
    const char* client;
    const char* native;
    const char* spec;       // from_native(native)
    const char* back;       // to_native(spec)
  };
  // What a conversion can't name it settles: a Gemini url with type websocket is read as sse and
  // goes back as a bare url. An empty OpenCode environment becomes no env at all. Members the
  // conversion does not know, such as trust or weird, pass through unchanged.
  const Case cases[] = {
      {"gemini", R"({"httpUrl":"https://h/mcp","headers":{"A":"1"}})",
       R"({"headers":{"A":"1"},"url":"https://h/mcp","type":"http"})",
       R"({"headers":{"A":"1"},"httpUrl":"https://h/mcp"})"},
      {"gemini", R"({"url":"https://h/sse"})", R"({"url":"https://h/sse","type":"sse"})",
       R"({"url":"https://h/sse"})"},
      // A url entry that names its transport keeps it: it stays HTTP.
      {"gemini", R"({"url":"https://h/mcp","type":"http"})",
       R"({"url":"https://h/mcp","type":"http"})", R"({"httpUrl":"https://h/mcp"})"},
      {"gemini", R"({"url":"https://h/x","type":"websocket"})",
       R"({"url":"https://h/x","type":"sse"})", R"({"url":"https://h/x"})"},
      {"gemini", R"({"command":"npx","args":["a"],"trust":true})",
       R"({"command":"npx","args":["a"],"trust":true})", R"({"command":"npx","args":["a"],"trust":true})"},
      {"opencode", R"({"type":"local","command":["P","A1","A2"],"environment":{"K":"V"}})",
       R"({"type":"stdio","command":"P","enabled":true,"args":["A1","A2"],"env":{"K":"V"}})",
       R"({"enabled":true,"type":"local","command":["P","A1","A2"],"environment":{"K":"V"}})"},
      {"opencode", R"({"command":["P"],"environment":{}})",
       R"({"command":"P","enabled":true,"args":[],"type":"stdio"})",
       R"({"enabled":true,"type":"local","command":["P"]})"},
      {"opencode", R"({"type":"remote","url":"https://h","enabled":false})",
       R"({"type":"http","url":"https://h","enabled":false})",
       R"({"enabled":false,"url":"https://h","type":"remote"})"},
      {"claude", R"({"command":"x","weird":[1]})", R"({"command":"x","weird":[1]})",
       R"({"command":"x","weird":[1]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native);
    // The way back starts from this result and not from the table's spec column, so the two
    // conversions are tested as a chain. The ASSERT lines guard the dereferences; a failure there
    // ends the whole test, later cases included.
    Result<Json> spec = from_native(c.client, J(c.native));
    ASSERT_TRUE(spec.ok()) << spec.error().to_string();
    // Both sides are dumped from parsed values, so spacing in the table is free but the order of
    // members counts.
    EXPECT_EQ(spec->dump(), J(c.spec).dump());
    Result<Json> back = to_native(c.client, *spec);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->dump(), J(c.back).dump());
  }
}

TEST(McpClientFormats, OpenCodeWritesAndRefusals) {
  // A missing type with a url and an explicit sse both become remote. The table above reads remote
  // as http, so the sse distinction does not survive a trip through OpenCode.
  EXPECT_EQ(to_native("opencode", J(R"({"url":"https://h"})"))->at("type"), "remote");
  EXPECT_EQ(to_native("opencode", J(R"({"type":"sse","url":"https://h"})"))->at("type"), "remote");
  // A stdio description without a command still converts, with null in the command's place. The
  // demand for a non-empty array of strings is made in the other direction, by from_native.
  EXPECT_EQ(to_native("opencode", J(R"({"type":"stdio"})"))->at("command").dump(), "[null]");
  EXPECT_FALSE(to_native("opencode", J(R"({"env":{},"command":"p"})"))->contains("environment"));
  EXPECT_TRUE(refused_with(to_native("opencode", J(R"({"type":"ws"})")), "Unknown MCP type: ws"));
  EXPECT_TRUE(refused_with(to_native("opencode", J("[]")), "MCP spec must be a JSON object"));
  // One message covers both an empty array and an array with a member that is not a string. The
  // second entry below has no type and still gets it, since an entry with a command and no type
  // counts as local.
  const char* local_message = "OpenCode 本地 MCP 需要非空字符串命令数组。";
  EXPECT_TRUE(refused_with(from_native("opencode", J(R"({"type":"local","command":[]})")), local_message));
  EXPECT_TRUE(refused_with(from_native("opencode", J(R"({"command":["a",1]})")), local_message));
  EXPECT_TRUE(refused_with(from_native("opencode", J(R"({"type":"grpc"})")),
                           "Unknown OpenCode MCP type: grpc"));
  EXPECT_TRUE(refused_with(from_native("opencode", J("1")), "OpenCode MCP 服务器不是对象。"));
  // Alone, url without a type means sse and httpUrl means http. With both present the transport is
  // ambiguous, so the entry is refused and neither member wins.
  EXPECT_TRUE(refused_with(from_native("gemini", J(R"({"url":"a","httpUrl":"b"})")),
                           "Gemini MCP 同时包含 url/httpUrl，请先确认传输方式。"));
  EXPECT_TRUE(refused_with(to_native("gemini", J("null")), "Gemini MCP 服务器不是对象。"));
}

TEST(McpClientFiles, PlainJsonClients) {
  // No servers section: nothing listed, added at the end, removal adds none.
  const std::string text = "{\"theme\":\"dark\",\"n\":1.0}";
  // A missing mcpServers is an empty list and no error; one of the wrong type is refused, as the
  // checks further down show.
  EXPECT_TRUE(native_entries(text, "claude")->empty());
  // The whole document is written anew with two-space indentation and no final newline, so a
  // one-line input comes back spread out. The number must stay 1.0 and not shrink to 1.
  EXPECT_EQ(*write_source_text(text, "claude", "s", J(R"({"command":"x"})")),
            "{\n  \"theme\": \"dark\",\n  \"n\": 1.0,\n  \"mcpServers\": {\n    \"s\": {\n"
            "      \"command\": \"x\"\n    }\n  }\n}");
  // The first star opens the Result, the second the optional text. The layout changes here even
  // though there was no server to take out.
  EXPECT_EQ(**remove_source_text(text, "claude", "s"), "{\n  \"theme\": \"dark\",\n  \"n\": 1.0\n}");
  EXPECT_EQ(*write_source_text(std::nullopt, "claude", "s", J(R"({"command":"x"})")),
            "{\n  \"mcpServers\": {\n    \"s\": {\n      \"command\": \"x\"\n    }\n  }\n}");
  // Removing from a file that does not exist succeeds but yields no text, so a caller can tell
  // that there is nothing to write.
  EXPECT_FALSE(remove_source_text(std::nullopt, "claude", "s")->has_value());
  // Removing the first of three moves the last into its place.
  const std::string three = R"({"mcpServers":{"a":{},"b":{},"c":{}}})";
  Json after = Json::parse(**remove_source_text(three, "gemini", "a"));
  EXPECT_EQ(after["mcpServers"].dump(), R"({"c":{},"b":{}})");

  // Listing, writing and removing each have their own wording for the same broken text: "{" gives
  // three different messages in this block. The root and the servers section are checked
  // separately when writing, and together when listing.
  EXPECT_TRUE(refused_with(native_entries("{", "claude"), "MCP 配置解析失败，请检查 JSON 格式。"));
  EXPECT_TRUE(refused_with(native_entries("[]", "gemini"), "客户端 MCP 配置及服务器列表必须是对象。"));
  EXPECT_TRUE(refused_with(native_entries(R"({"mcpServers":[]})", "claude"),
                           "客户端 MCP 配置及服务器列表必须是对象。"));
  EXPECT_TRUE(refused_with(write_source_text(std::string("{"), "claude", "s", J("{}")),
                           "Claude 配置解析失败，请检查配置格式。"));
  EXPECT_TRUE(refused_with(write_source_text(std::string("[]"), "claude", "s", J("{}")),
                           "Claude 配置根节点不是对象。"));
  EXPECT_TRUE(refused_with(write_source_text(std::string(R"({"mcpServers":1})"), "claude", "s", J("{}")),
                           "Claude mcpServers 不是对象。"));
  EXPECT_TRUE(refused_with(remove_source_text(std::string("{"), "claude", "s"), "客户端 JSON 配置解析失败。"));
  EXPECT_TRUE(refused_with(remove_source_text(std::string(R"({"mcpServers":1})"), "gemini", "s"),
                           "Claude MCP 配置及 mcpServers 必须是对象。"));
}

TEST(McpClientFiles, OpenCodeKeepsCommentsAndLayout) {
  // CRLF line ends, a comment on its own line and one after a value: a parse and dump of this text
  // would lose all three, so the editor has to change it in place.
  const std::string text =
      "// user settings\r\n{\r\n  \"theme\": \"x\", // keep\r\n  \"mcp\": {\r\n"
      "    \"old\": {\"type\": \"remote\", \"url\": \"https://o\"}\r\n  }\r\n}\r\n";
  Result<std::string> added =
      write_source_text(text, "opencode", "new", J(R"({"type":"stdio","command":"p","args":["a"]})"));
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  // The search includes the CRLF, so a writer that kept the comment but normalised line ends would
  // fail here.
  EXPECT_NE(added->find("// user settings\r\n"), std::string::npos);
  EXPECT_NE(added->find("// keep"), std::string::npos);
  const auto entries = *native_entries(*added, "opencode");
  ASSERT_EQ(entries.size(), 2u);
  // The description had no enabled member; writing it for OpenCode adds enabled as true, and
  // command and args are joined into one array.
  EXPECT_EQ(entries.at("new").dump(), R"({"type":"local","command":["p","a"],"enabled":true})");
  Result<std::optional<std::string>> removed = remove_source_text(*added, "opencode", "new");
  ASSERT_TRUE(removed.ok());
  // The part before the mcp section must come back byte for byte. The section itself is compared
  // by value below, which leaves its inner layout free.
  EXPECT_NE((*removed)->find("// user settings\r\n{\r\n  \"theme\": \"x\", // keep\r\n"), std::string::npos)
      << **removed;
  EXPECT_EQ(kovra_core::jsonc::JsoncDocument::parse(**removed)->value(),
            kovra_core::jsonc::JsoncDocument::parse(text)->value());
  // No file yet: made from "{}".
  EXPECT_EQ(native_entries(*write_source_text(std::nullopt, "opencode", "s", J(R"({"url":"https://h"})")),
                           "opencode")->size(), 1u);
}

// Codex: the TOML editor keeps everything outside the one entry, and Python's
// tomllib reads what was written as the description.
TEST(McpClientFiles, CodexEditsReadBackByTomllib) {
  struct Case {
    const char* name;
    std::string text;
  };
  // These are the ways TOML can hold the servers table: absent, as section headers, as dotted
  // keys, inline, or as an empty header. In the last case one entry is split, with another table
  // between its two sections.
  const Case cases[] = {
      {"empty", ""},
      {"comments", "# top\nmodel = \"o3\" # same line\n\n[profiles.x]\nmodel = \"y\"\n"},
      {"crlf", "model = \"o3\"\r\n[mcp_servers.other]\r\ncommand = \"o\"\r\n"},
      {"dotted", "mcp_servers.other.command = \"o\"\nmcp_servers.other.args = [\"1\"]\n"},
      {"inline", "mcp_servers = { other = { command = \"o\" } }\n"},
      {"explicit-empty", "[mcp_servers]\n"},
      {"non-adjacent env",
       "[mcp_servers.s]\ncommand = \"old\"\n\n[other]\nk = 1\n\n[mcp_servers.s.env]\nOLD = \"1\"\n"},
  };
  // The description mixes a string, an array, nested tables, a boolean and an integer, so that
  // each kind of value has to pass through the TOML writer.
  const Json spec = J(R"({"command":"npx","args":["-y","pkg"],"env":{"K":"V"},"enabled":false,)"
                      R"("startup_timeout_sec":20,"http_headers":{"X-A":"b"}})");
  for (const Case& c : cases) {
    // The name "s" replaces an entry in the last case and is new in the others. A name with a dot
    // must be quoted as a TOML key; unquoted, it would mean a table server inside a table my.
    for (const char* name : {"s", "my.server"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + name);
      Result<std::string> written = write_source_text(c.text, "codex", name, spec);
      ASSERT_TRUE(written.ok()) << written.error().to_string();
      std::optional<Json> read = kovra_test::tomllib(*written);
      ASSERT_TRUE(read.has_value()) << *written;
      // TOML tables have no order of their own, so both sides are put in canonical form before
      // they are compared.
      EXPECT_EQ(kovra_app::mcp::canonical((*read)["mcp_servers"][name]), kovra_app::mcp::canonical(spec))
          << *written;
      // Our own reader agrees.
      EXPECT_EQ(native_entries(*written, "codex")->at(name), kovra_app::mcp::canonical(spec));
      // Taking it out again leaves a file whose other members are unchanged.
      Result<std::optional<std::string>> removed = remove_source_text(*written, "codex", name);
      ASSERT_TRUE(removed.ok());
      std::optional<Json> rest = kovra_test::tomllib(**removed);
      ASSERT_TRUE(rest.has_value()) << **removed;
      EXPECT_FALSE((*rest)["mcp_servers"].contains(name));
      if (std::string(c.name) == "non-adjacent env") {
        // The old entry's far [mcp_servers.s.env] section went with it.
        EXPECT_EQ(written->find("OLD") == std::string::npos, std::string(name) == "s") << *written;
      } else {
        std::optional<Json> original = kovra_test::tomllib(c.text);
        ASSERT_TRUE(original.has_value());
        Json expected = *original;
        // Taking out the last server leaves an empty table behind. A text that had none, such as
        // the empty one, is therefore expected to end as an object with an empty mcp_servers.
        if (!expected.contains("mcp_servers")) expected["mcp_servers"] = Json::object();
        EXPECT_EQ(kovra_app::mcp::canonical(*rest), kovra_app::mcp::canonical(expected)) << **removed;
      }
    }
  }
}

TEST(McpClientFiles, CodexDetails) {
  // A new file gets its own explicit, empty [mcp_servers] header.
  const std::string fresh = *write_source_text(std::nullopt, "codex", "s", J(R"({"command":"x"})"));
  // Position 0 means that the header is the very first thing in the new file.
  EXPECT_EQ(fresh.find("[mcp_servers]\n"), 0u) << fresh;
  // An absent name: byte for byte.
  const std::string text = "# c\r\n[mcp_servers.a]\r\ncommand = \"a\"  # keep\r\n";
  // The CRLF line ends and the two spaces before the comment would show any rewriting of the text.
  EXPECT_EQ(**remove_source_text(text, "codex", "b"), text);
  // Removing the last server keeps an empty table.
  EXPECT_TRUE(kovra_test::tomllib(**remove_source_text(text, "codex", "a"))->contains("mcp_servers"));
  // Nulls, non-objects and a wrong section type are refused.
  const char* spec_message = "MCP 规格序列化失败，请检查配置格式。";
  // TOML has no null, so a description holding one can't be written, however deep it lies. An
  // array as the description gets the same message.
  EXPECT_TRUE(refused_with(write_source_text(std::nullopt, "codex", "s", J(R"({"env":{"K":null}})")),
                           spec_message));
  EXPECT_TRUE(refused_with(write_source_text(std::nullopt, "codex", "s", J("[1]")), spec_message));
  EXPECT_TRUE(refused_with(write_source_text(std::string("mcp_servers = 1\n"), "codex", "s", J("{}")),
                           "Codex mcp_servers 必须是表。"));
  EXPECT_TRUE(refused_with(native_entries("mcp_servers = 1\n", "codex"), "Codex mcp_servers 必须是表。"));
  // Listing and writing word the same syntax error differently: the listing message speaks of the
  // TOML format, the writing one of the configuration format.
  EXPECT_TRUE(refused_with(native_entries("a = \n", "codex"), "Codex 配置解析失败，请检查 TOML 格式。"));
  EXPECT_TRUE(refused_with(write_source_text(std::string("a = \n"), "codex", "s", J("{}")),
                           "Codex 配置解析失败，请检查配置格式。"));
  // Reading gives keys in byte order, not file order.
  EXPECT_EQ(native_entries("[mcp_servers.s]\nz = 1\na = 2\n", "codex")->at("s").dump(), R"({"a":2,"z":1})");
}

}  // namespace
