#include "desktop/mcp_commands.h"

#include <string>

#include <gtest/gtest.h>

#include "app/mcp/mcp_support.h"
#include "desktop/dispatcher.h"

namespace {

using kovra_core::json::Json;
using kovra_desktop::Dispatcher;
using kovra_desktop::commands::CommandTable;
using kovra_desktop::commands::Reply;
using kovra_test::McpHome;
using kovra_test::put_file;

class McpCommands : public ::testing::Test {
 protected:
  McpCommands() : table_(CommandTable::standard()) {
    kovra_desktop::mcp_commands::register_mcp_commands(table_);
  }
  Reply call(const char* name, const char* args) {
    return Dispatcher::run(*table_.find(name), *kovra_core::json::parse(args));
  }

  McpHome home_;
  CommandTable table_;
};

TEST_F(McpCommands, ChangesAnswerTheWholeFreshCatalogue) {
  put_file(home_.claude_file(), R"({"mcpServers":{"a":{"command":"x"},"b":{"url":"https://h"}}})");
  Reply listed = call("list_local_mcp", "{}");
  ASSERT_EQ(listed.kind, Reply::Kind::Ok) << listed.value.dump();
  EXPECT_EQ(listed.value["servers"].size(), 2u);
  EXPECT_EQ(listed.value.begin().key(), "servers");

  Reply imported = call("import_local_mcp", R"({"id":"a","source":"claude"})");
  ASSERT_EQ(imported.kind, Reply::Kind::Ok) << imported.value.dump();
  EXPECT_EQ(imported.value["servers"].size(), 2u);
  EXPECT_EQ(imported.value["servers"][0]["managed"], true);

  // Still enabled in its client: the library refuses, the record passes through.
  Reply removing = call("remove_local_mcp", R"({"id":"a","source":"claude"})");
  ASSERT_EQ(removing.kind, Reply::Kind::Failed);
  EXPECT_EQ(removing.value.dump(),
            R"({"code":"CONFIG_AMBIGUOUS","message":"请先停用 MCP 服务器，再移除本地副本。"})");

  ASSERT_EQ(call("toggle_local_mcp", R"({"id":"a","source":"claude","enabled":false})").kind, Reply::Kind::Ok);
  Reply removed = call("remove_local_mcp", R"({"id":"a","source":"claude"})");
  ASSERT_EQ(removed.kind, Reply::Kind::Ok);
  ASSERT_EQ(removed.value["servers"].size(), 1u);
  EXPECT_EQ(removed.value["servers"][0]["id"], "b");

  Reply saved = call("save_local_mcp", R"({"input":{"id":"n","source":"codex","transport":"stdio","command":"p"}})");
  ASSERT_EQ(saved.kind, Reply::Kind::Ok) << saved.value.dump();
  EXPECT_EQ(saved.value["servers"].size(), 2u);

  Reply missing = call("import_local_mcp", R"({"id":"zz","source":"claude"})");
  ASSERT_EQ(missing.kind, Reply::Kind::Failed);
  EXPECT_EQ(missing.value["message"], "未找到 MCP 服务器，请刷新后重试。");
}

TEST_F(McpCommands, ArgumentErrorsChangeNothingAndEchoNoValue) {
  put_file(home_.claude_file(), R"({"mcpServers":{"a":{"command":"x"}}})");
  ASSERT_EQ(call("import_local_mcp", R"({"id":"a","source":"claude"})").kind, Reply::Kind::Ok);
  const std::string before = *kovra_test::file_or_none(home_.claude_file());
  struct Case {
    const char* command;
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {"toggle_local_mcp", R"({"id":"a","source":"claude"})",
       "invalid args `enabled` for command `toggle_local_mcp`: command toggle_local_mcp missing required key enabled"},
      {"toggle_local_mcp", R"({"id":"a","source":"claude","enabled":"false"})",
       "invalid args `enabled` for command `toggle_local_mcp`: expected a boolean"},
      {"save_local_mcp", R"({"input":{"id":"n","transport":"stdio"}})",
       "invalid args `input` for command `save_local_mcp`: missing field `source`"},
      {"save_local_mcp", R"({"input":{"id":"n","source":"claude","transport":"stdio","command":12345}})",
       "invalid args `input` for command `save_local_mcp`: invalid type: integer, expected a string"},
      {"save_local_mcp", R"({"input":{"source":"claude","transport":"stdio","env_changes":{"K":["sk-secret-value-1"]}}})",
       "invalid args `input` for command `save_local_mcp`: invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases) {
    Reply r = call(c.command, c.args);
    ASSERT_EQ(r.kind, Reply::Kind::ArgumentError) << c.args;
    EXPECT_EQ(r.value, Json(c.text)) << c.args;
  }
  EXPECT_EQ(*kovra_test::file_or_none(home_.claude_file()), before);
  // Left-out optional members of the request read as empty.
  EXPECT_EQ(call("save_local_mcp", R"({"input":{"id":"m","source":"claude","transport":"stdio","command":"c"}})").kind,
            Reply::Kind::Ok);
}

}  // namespace
