/*
 * Checks saving and removing the library's local copies of MCP servers, each run inside a private
 * McpHome. Requests start from the small builders stdio and remote, get one or two changes and go
 * through McpLibrary::save, whose result is compared with an exact refusal message or the stored
 * spec. The tests go from checks on the request alone, through conflicts between copy, client
 * entry and revision, to masked fields coming back from a listing. The last one reads the request
 * record itself from JSON.
 */
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/library.h"
#include "app/mcp/masking.h"
#include "app/mcp/mcp_support.h"

namespace {

using kovra_app::mcp::Json;
using kovra_app::mcp::ManagedServer;
using kovra_app::mcp::McpLibrary;
using kovra_app::mcp::SaveServer;
using kovra_core::Result;
using kovra_test::file_or_none;
using kovra_test::McpHome;
using kovra_test::put_file;
using kovra_test::refused_with;

// A request that is accepted as it stands, so a table row built on it fails only for the part it
// changes.
SaveServer stdio(std::string id, std::string source = "claude") {
  SaveServer s;
  s.id = std::move(id);
  s.source = std::move(source);
  s.transport = "stdio";
  s.command = "npx";
  s.args = {"-y", "srv"};
  return s;
}

// Sets no command or args, since a remote server may not carry a command. The transport is passed
// on unchecked, which lets rows try one such as "ws".
SaveServer remote(std::string id, std::string transport, std::string url,
                  std::string source = "claude") {
  SaveServer s;
  s.id = std::move(id);
  s.source = std::move(source);
  s.transport = std::move(transport);
  s.url = std::move(url);
  return s;
}

// Every check that runs before any file is read.
TEST(McpSave, RequestChecks) {
  McpHome home;
  const McpLibrary lib = home.library();
  const char* chars = "MCP 服务器名称只能包含字母、数字、连字符、下划线和点。";
  const char* args_message = "MCP 启动参数数量或长度超出限制。";
  const char* command_message = "MCP 启动命令不能包含控制字符且不能超过 4096 个字符。";
  struct Case {
    const char* what;
    SaveServer request;
    const char* message;  // nullptr: accepted
  };
  // Takes the request by value, so the change is made to a copy, and returns it for use inside a
  // table row.
  auto with = [](SaveServer s, auto change) {
    change(s);
    return s;
  };
  const Case cases[] = {
      {"80-byte name", stdio(std::string(80, 'a')), nullptr},
      {"81-byte name", stdio(std::string(81, 'a')), chars},
      {"space", stdio("a b"), chars},
      {"non-ASCII", stdio("né"), chars},
      {"empty name", stdio(""), chars},
      {"no name", with(stdio("x"), [](SaveServer& s) { s.id.reset(); }), "MCP 服务器名称不能为空。"},
      {"client case", stdio("x", "Claude"), "不支持的 MCP 客户端。"},
      {"codex sse", remote("x", "sse", "https://h", "codex"), "该客户端不支持所选的 MCP 传输方式；Codex 不支持 SSE。"},
      {"gemini sse", remote("x", "sse", "https://h", "gemini"), nullptr},
      {"bad transport", remote("x", "ws", "https://h"), "该客户端不支持所选的 MCP 传输方式；Codex 不支持 SSE。"},
      {"env on http", with(remote("x", "http", "https://h"), [](SaveServer& s) { s.env_changes["A"] = "1"; }),
       "环境变量仅用于本地进程，请求头仅用于 HTTP 或 SSE 服务器。"},
      {"headers on stdio", with(stdio("x"), [](SaveServer& s) { s.header_changes["A"] = "1"; }),
       "环境变量仅用于本地进程，请求头仅用于 HTTP 或 SSE 服务器。"},
      {"100 args", with(stdio("x"), [](SaveServer& s) { s.args.assign(100, "a"); }), nullptr},
      {"101 args", with(stdio("x"), [](SaveServer& s) { s.args.assign(101, "a"); }), args_message},
      {"4096-byte arg", with(stdio("x"), [](SaveServer& s) { s.args = {std::string(4096, 'a')}; }), nullptr},
      {"4097-byte arg", with(stdio("x"), [](SaveServer& s) { s.args = {std::string(4097, 'a')}; }), args_message},
      {"control in arg", with(stdio("x"), [](SaveServer& s) { s.args = {"a\x7f"}; }), args_message},
      {"4096-byte command", with(stdio("x"), [](SaveServer& s) { s.command = std::string(4096, 'c'); }), nullptr},
      {"4097-byte command", with(stdio("x"), [](SaveServer& s) { s.command = std::string(4097, 'c'); }), command_message},
      {"1400 three-byte chars", with(stdio("x"), [](SaveServer& s) {
         // 1400 characters of three bytes each make 4200 bytes. That is refused although there are
         // fewer than 4096 characters, so the limit counts bytes.
         std::string c;
         for (int i = 0; i < 1400; ++i) c += "中";
         s.command = c;
       }), command_message},
      {"blank command", with(stdio("x"), [](SaveServer& s) { s.command = " \t\u3000"; }), "本地进程 MCP 必须填写启动命令。"},
      {"stdio with empty url", with(stdio("x"), [](SaveServer& s) { s.url = ""; }), "本地进程 MCP 不能同时填写地址。"},
      {"http with empty args", with(remote("x", "http", "https://h"), [](SaveServer& s) { s.args = {"", ""}; }), nullptr},
      {"http with command", with(remote("x", "http", "https://h"), [](SaveServer& s) { s.command = ""; }),
       "HTTP MCP 只能填写地址，不能填写启动命令或参数。"},
      {"http no url", remote("x", "http", "  "), "HTTP MCP 必须填写地址。"},
      {"relative url", remote("x", "http", "/mcp"), "MCP 地址格式无效。"},
      {"ftp url", remote("x", "http", "ftp://h/"), "MCP 地址必须是不包含账号密码的 HTTP 或 HTTPS 地址。"},
      {"credentials", remote("x", "http", "https://u:p@h/"), "MCP 地址必须是不包含账号密码的 HTTP 或 HTTPS 地址。"},
      {"2049-byte url", remote("x", "http", "https://h/" + std::string(2039, 'a')),
       "MCP 地址不能包含控制字符且不能超过 2048 个字符。"},
      {"capital scheme", remote("x", "http", "HTTPS://h/mcp?k=1"), nullptr},
  };
  for (const Case& c : cases) {
    Result<ManagedServer> r = lib.save(c.request);
    if (c.message == nullptr) {
      // ASSERT and not EXPECT, because the table cannot go on sensibly with a copy missing.
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
      // Many rows share the name "x". Without this removal, the next accepted row of the same
      // source would be refused as a duplicate.
      ASSERT_TRUE(lib.remove(*c.request.id, c.request.source).ok());
    } else {
      EXPECT_TRUE(refused_with(r, c.message)) << c.what;
    }
  }
  // Accepted rows were removed one by one, so an empty store also shows that no refused request
  // left a copy behind.
  EXPECT_TRUE(lib.load()->servers.empty());
}

// The decision table between the copy, the client's entry and the revision.
TEST(McpSave, CopyEntryRevisionTable) {
  McpHome home;
  const McpLibrary lib = home.library();
  // none / present: import first.
  put_file(home.claude_file(), R"({"mcpServers":{"a":{"command":"npx","args":["-y","srv"]}}})");
  EXPECT_TRUE(refused_with(lib.save(stdio("a")), "客户端中已有同名 MCP 服务器，请先导入后再编辑。"));
  // none / none / revision: gone.
  SaveServer edit = stdio("b");
  // A revision marks the request as an edit of an existing copy. With no copy stored, this must
  // not silently create one.
  edit.revision = "r";
  EXPECT_TRUE(refused_with(lib.save(edit), "要编辑的 MCP 本地副本已不存在，请刷新后重试。"));
  // none / none / no revision: created, not enabled anywhere.
  Result<ManagedServer> created = lib.save(stdio("b"));
  ASSERT_TRUE(created.ok());
  // The new copy belongs to "claude" but is off there, since saving does not put it into the
  // client's file.
  EXPECT_EQ(created->targets, (std::map<std::string, bool>{{"claude", false}}));
  // copy / no revision.
  EXPECT_TRUE(refused_with(lib.save(stdio("b")), "本地目录已有同名 MCP 服务器，请从编辑入口修改。"));
  // copy / stale revision.
  edit.revision = std::string(64, '0');
  EXPECT_TRUE(refused_with(lib.save(edit), "MCP 本地副本已变化，请刷新后重新编辑。"));
  // copy / no entry / equal: edited, targets kept.
  edit.revision = created->revision;
  edit.args = {"other"};
  Result<ManagedServer> edited = lib.save(edit);
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(edited->spec.at("args"), Json::parse(R"(["other"])"));
  // copy / entry equal: switch off first; entry differing: changed outside.
  ASSERT_TRUE(lib.import("a", "claude").ok());
  SaveServer a = stdio("a");
  // Copies are stored under "source:id", so the same name can exist once for each client.
  a.revision = lib.load()->servers.at("claude:a").revision;
  EXPECT_TRUE(refused_with(lib.save(a), "请先停用 MCP 服务器，再编辑其本地副本。"));
  // The request stays the same and only the client's file changes, so the different message comes
  // from comparing copy and entry.
  put_file(home.claude_file(), R"({"mcpServers":{"a":{"command":"changed"}}})");
  EXPECT_TRUE(refused_with(lib.save(a), "MCP 服务器已被外部修改，请刷新后重试。"));
  // Removal: refused while the file has the name, whatever its content.
  EXPECT_TRUE(refused_with(lib.remove("a", "claude"), kovra_app::mcp::kDisableBeforeRemoveMessage));
  EXPECT_TRUE(refused_with(lib.remove("zz", "claude"), kovra_app::mcp::kCopyMissingMessage));
  // "b" was never enabled, so no client file has that name and nothing stands in the way of
  // removal.
  EXPECT_TRUE(lib.remove("b", "claude").ok());
}

TEST(McpSave, MaskedFieldsSurviveAnEdit) {
  McpHome home;
  const McpLibrary lib = home.library();
  // The query part makes the URL one that is masked in listings, which the edit below depends on.
  SaveServer s = remote("r", "sse", "https://h/mcp?key=secret", "opencode");
  s.header_changes = {{"Authorization", "Bearer abcdefghijk"}, {"X-Other", "1"}};
  Result<ManagedServer> created = lib.save(s);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  // OpenCode records an SSE server as "http" and enabled.
  EXPECT_EQ(created->spec.at("type"), "http");
  EXPECT_EQ(created->spec.at("enabled"), true);
  const auto listed = *lib.list();
  // The checks below index servers[0], so an empty list has to stop the test here.
  ASSERT_EQ(listed.servers.size(), 1u);
  EXPECT_EQ(*listed.servers[0].url, "[已隐藏]");
  EXPECT_EQ(listed.servers[0].header_keys, (std::vector<std::string>{"Authorization", "X-Other"}));
  // The row never carries a header value.
  EXPECT_EQ(kovra_core::json::write(listed).dump().find("abcdefghijk"), std::string::npos);

  // Sends the masked URL back as a form would after loading the row. The transport is "http"
  // because that is what was stored for the SSE request.
  SaveServer edit = remote("r", "http", "[已隐藏]", "opencode");
  edit.revision = listed.servers[0].revision;
  // A name without a value means remove. "x-other" takes out "X-Other", as header names ignore
  // case, and Authorization stays because it is not mentioned.
  edit.header_changes = {{"x-other", std::nullopt}};
  Result<ManagedServer> edited = lib.save(edit);
  ASSERT_TRUE(edited.ok()) << edited.error().to_string();
  EXPECT_EQ(edited->spec.at("url"), "https://h/mcp?key=secret");
  EXPECT_EQ(edited->spec.at("headers").dump(), R"({"Authorization":"Bearer abcdefghijk"})");
  // A placeholder in a new copy is refused.
  EXPECT_TRUE(refused_with(lib.save(remote("n", "http", "[已隐藏]")),
                           kovra_app::mcp::kPlaceholderWithoutCopyMessage));
  // Creating and editing the copy has not made the client's own file; that is left to enabling.
  EXPECT_FALSE(file_or_none(home.opencode_file()).has_value());
}

TEST(McpSave, RequestRecordReading) {
  using kovra_core::json::read_text;
  // Only source and transport are required; lists and maps that are left out read as empty.
  Result<SaveServer> minimal = read_text<SaveServer>(R"({"source":"claude","transport":"stdio"})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_TRUE(minimal->args.empty());
  EXPECT_TRUE(minimal->env_changes.empty());
  Result<SaveServer> nulls = read_text<SaveServer>(
      R"({"id":null,"source":"c","transport":"t","env_changes":{"A":null,"B":"1"}})");
  // A null id reads as no id, but a null inside env_changes keeps its key with no value. That
  // difference carries the request to remove a variable.
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->id.has_value());
  EXPECT_FALSE(nulls->env_changes.at("A").has_value());
  // In order: no source, no transport, null where a list is needed, a member given twice, and a
  // number where text is needed. None of these is repaired or converted.
  for (const char* bad : {R"({"transport":"stdio"})", R"({"source":"c"})",
                          R"({"source":"c","transport":"t","args":null})",
                          R"({"source":"c","transport":"t","source":"d"})",
                          R"({"source":"c","transport":"t","env_changes":{"A":1}})"}) {
    EXPECT_FALSE(read_text<SaveServer>(bad).ok()) << bad;
  }
}

}  // namespace
