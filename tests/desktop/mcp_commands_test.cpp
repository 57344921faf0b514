/*
 * Drives the MCP commands by name with JSON arguments and checks both the replies and the files
 * left on disk. The fixture registers the commands in its own table, and its call helper looks one
 * up there and runs it through the dispatcher. One test walks a server through import, refusal,
 * disabling and removal, and another checks that rejected arguments leave the client file
 * unchanged. The last kills a child process in the middle of a toggle, then settles the leftover
 * journal from the parent, so the two share state only through files.
 */
#include "desktop/mcp_commands.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/transactions/step_hook.h"

#include "app/mcp/mcp_support.h"
#include "desktop/dispatcher.h"

namespace kovra_test {

// Runs `body` in a child process that stops dead once it reaches `step`.
inline void stop_dead_at(std::string_view step, const std::function<void()>& body) {
  // The child works on a copy of the parent's memory, so only what it writes to disk outlives it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Installed after the fork, so the parent never carries this hook. _exit runs no destructors
    // or exit handlers, so no cleanup code can tidy up the half-done work.
    kovra_app::step_hook::Scoped hook([&](std::string_view reached) {
      if (reached == step) ::_exit(42);
    });
    // A body that returns without reaching the step exits with 0, which the parent reports as a
    // failure.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS means something only after WIFEXITED holds, hence the order. A failed ASSERT
  // leaves just this helper; the calling test carries on.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "the step was not reached";
}

}  // namespace kovra_test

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
    // The name must be registered and args must be valid JSON, because both results are
    // dereferenced directly.
    return Dispatcher::run(*table_.find(name), *kovra_core::json::parse(args));
  }

  // Declared before table_, so it is built first and destroyed last.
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
  // Importing marks the existing entry as managed instead of adding a second one, so the count
  // stays at 2.
  EXPECT_EQ(imported.value["servers"].size(), 2u);
  EXPECT_EQ(imported.value["servers"][0]["managed"], true);

  // Still enabled in its client: the library refuses, the record passes through.
  Reply removing = call("remove_local_mcp", R"({"id":"a","source":"claude"})");
  ASSERT_EQ(removing.kind, Reply::Kind::Failed);
  EXPECT_EQ(removing.value.dump(),
            R"({"code":"CONFIG_AMBIGUOUS","message":"请先停用 MCP 服务器，再移除本地副本。"})");

  // Disabling the server first is what lets the same remove request succeed below.
  ASSERT_EQ(call("toggle_local_mcp", R"({"id":"a","source":"claude","enabled":false})").kind, Reply::Kind::Ok);
  Reply removed = call("remove_local_mcp", R"({"id":"a","source":"claude"})");
  ASSERT_EQ(removed.kind, Reply::Kind::Ok);
  ASSERT_EQ(removed.value["servers"].size(), 1u);
  EXPECT_EQ(removed.value["servers"][0]["id"], "b");

  Reply saved = call("save_local_mcp", R"({"input":{"id":"n","source":"codex","transport":"stdio","command":"p"}})");
  ASSERT_EQ(saved.kind, Reply::Kind::Ok) << saved.value.dump();
  // The remaining b from claude plus the new n from codex make 2: the reply covers every source,
  // not just the one changed.
  EXPECT_EQ(saved.value["servers"].size(), 2u);

  // The arguments are well formed but the id is unknown, so this is Failed rather than
  // ArgumentError.
  Reply missing = call("import_local_mcp", R"({"id":"zz","source":"claude"})");
  ASSERT_EQ(missing.kind, Reply::Kind::Failed);
  EXPECT_EQ(missing.value["message"], "未找到 MCP 服务器，请刷新后重试。");
}

TEST_F(McpCommands, ArgumentErrorsChangeNothingAndEchoNoValue) {
  put_file(home_.claude_file(), R"({"mcpServers":{"a":{"command":"x"}}})");
  ASSERT_EQ(call("import_local_mcp", R"({"id":"a","source":"claude"})").kind, Reply::Kind::Ok);
  // Taken after the import, so the later comparison covers only the rejected calls.
  const std::string before = *kovra_test::file_or_none(home_.claude_file());
  struct Case {
    const char* command;
    const char* args;
    const char* text;
  };
  // Wrong types are refused, not converted: the string "false" is no boolean. Messages name the
  // type found, such as integer or sequence, and never the value, which could be a credential.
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
    // An argument error is a bare JSON string, unlike a Failed reply, which is an object with a
    // code and a message.
    EXPECT_EQ(r.value, Json(c.text)) << c.args;
  }
  EXPECT_EQ(*kovra_test::file_or_none(home_.claude_file()), before);
  // Left-out optional members of the request read as empty.
  EXPECT_EQ(call("save_local_mcp", R"({"input":{"id":"m","source":"claude","transport":"stdio","command":"c"}})").kind,
            Reply::Kind::Ok);
}

// A toggle stopped dead once Codex's file is written, and the file edited
// afterwards: every listing refuses, naming the journal and the copy of the
// file's earlier content; the settle command keeps the edited file or puts
// the copy back, and the journal is set aside either way.
TEST_F(McpCommands, AnInterruptedToggleOverAnEditedFileIsSettledEitherWay) {
  const std::string before = "[mcp_servers.s]\ncommand = \"x\"\n";
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep the current file" : "put the copy back");
    // A fresh home per round keeps the first round's set-aside files out of the second, so both
    // can expect the number 1.
    McpHome home;
    put_file(home.codex_file(), before);
    ASSERT_EQ(call("import_local_mcp", R"({"id":"s","source":"codex"})").kind, Reply::Kind::Ok);
    kovra_test::stop_dead_at("client-written", [] {
      (void)kovra_app::mcp::McpLibrary::standard().set_enabled("s", "codex", false);
    });
    // Appending to what the interrupted toggle wrote gives text that matches neither the original
    // nor the toggle's own output.
    const std::string edited = *kovra_test::file_or_none(home.codex_file()) + "model = \"mine\"\n";
    put_file(home.codex_file(), edited);

    const std::filesystem::path folder = home.journal().parent_path();
    const std::filesystem::path copy = folder / "servers.transaction.before-1-config.toml";
    // The second pass shows that a refused listing settles nothing: journal, copy and edited file
    // are still as they were.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Reply listed = call("list_local_mcp", "{}");
      ASSERT_EQ(listed.kind, Reply::Kind::Failed) << listed.value.dump();
      const std::string message = listed.value["message"];
      EXPECT_TRUE(message.starts_with("配置事务未完成且客户端文件已被外部修改。已保留恢复记录，未覆盖文件。")) << message;
      EXPECT_NE(message.find(home.journal().string()), std::string::npos) << message;
      EXPECT_NE(message.find(copy.string()), std::string::npos) << message;
      EXPECT_EQ(listed.value["params"]["journal"], home.journal().string());
      EXPECT_EQ(listed.value["params"]["copies"], Json::array({copy.string()}));
      EXPECT_EQ(listed.value["params"]["files"], Json::array({home.codex_file().string()}));
      EXPECT_EQ(kovra_test::file_or_none(copy), before);
      EXPECT_EQ(kovra_test::file_or_none(home.codex_file()), edited);
    }

    Reply settled = call("settle_local_mcp_journal", keep ? R"({"keepCurrent":true})" : R"({"keepCurrent":false})");
    ASSERT_EQ(settled.kind, Reply::Kind::Ok) << settled.value.dump();
    EXPECT_EQ(settled.value["servers"].size(), 1u);
    EXPECT_EQ(kovra_test::file_or_none(home.codex_file()), keep ? edited : before);
    EXPECT_FALSE(std::filesystem::exists(home.journal()));
    EXPECT_TRUE(std::filesystem::exists(folder / "servers.transaction.set-aside-1.json"));
    EXPECT_EQ(kovra_test::file_or_none(folder / "servers.transaction.set-aside-1.before-1-config.toml"), before);
    // Putting the copy back would lose the edited text, so that is saved here; when the current
    // file is kept, there is nothing to save.
    EXPECT_EQ(kovra_test::file_or_none(folder / "servers.transaction.set-aside-1.edited-1-config.toml"),
              keep ? std::nullopt : std::optional<std::string>(edited));
    Reply again = call("list_local_mcp", "{}");
    ASSERT_EQ(again.kind, Reply::Kind::Ok) << again.value.dump();
    // The kept file still has the toggle's effect, so s is not configured; the restored one holds
    // its original section again.
    EXPECT_EQ(again.value["servers"][0]["configured"], !keep);
  }
  // keepCurrent has no default, so leaving it out picks neither outcome.
  EXPECT_EQ(call("settle_local_mcp_journal", "{}").kind, Reply::Kind::ArgumentError);
}

}  // namespace
