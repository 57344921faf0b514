/*
 * Runs the resource commands (local prompts, skills, projects and remote skill jobs) by name and
 * checks the JSON replies and the files left on disk. A test fills the command table through
 * install(), or registers a host of its own, then sends JSON text with call(), which passes it
 * through the dispatcher. Folder dialogs are answered by a fake, so no window is needed. Later
 * calls in a test build on what earlier ones wrote.
 */
#include "desktop/resource_commands.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/mcp_support.h"
#include "app/prompts/library.h"
#include "app/transactions/step_hook.h"
#include "desktop/dispatcher.h"

namespace {

namespace fs = std::filesystem;
namespace frame = kovra_desktop::resource_frame;
using kovra_desktop::Dispatcher;
using kovra_desktop::commands::CommandTable;
using kovra_desktop::commands::Reply;

// Answers every dialog with a fixed choice (nullopt: cancelled).
class FixedDialogs : public frame::FileDialogs {
 public:
  explicit FixedDialogs(std::optional<fs::path> choice) : choice_(std::move(choice)) {}
  // Answers before returning, so a command that opens a dialog has its choice by the time open()
  // comes back.
  void open(const frame::DialogRequest& request, frame::DialogDone done) override {
    titles.push_back(request.title);
    if (!choice_) {
      done(std::nullopt);
    } else {
      done(frame::DialogEntry{*choice_, "file://" + choice_->string()});
    }
  }
  std::vector<std::string> titles;

 private:
  std::optional<fs::path> choice_;
};

class ResourceCommands : public ::testing::Test {
 protected:
  // Starts from a new standard table, so a test can install again with other dialogs without
  // registering the commands twice in one table.
  void install(std::shared_ptr<frame::FileDialogs> dialogs) {
    table_ = CommandTable::standard();
    kovra_desktop::resource_commands::register_resource_commands(table_, {std::move(dialogs), nullptr, nullptr});
  }
  // The name must be registered and args must be well-formed JSON, because both results are
  // dereferenced directly.
  Reply call(const char* name, const std::string& args) {
    return Dispatcher::run(*table_.find(name), *kovra_core::json::parse(args));
  }
  kovra_test::McpHome home_;
  CommandTable table_ = CommandTable::standard();
};

TEST_F(ResourceCommands, PromptChangesAnswerTheFreshCatalogue) {
  install(nullptr);
  Reply saved = call("save_local_prompt", R"({"input":{"client":"codex","name":"n","content":"c"}})");
  ASSERT_EQ(saved.kind, Reply::Kind::Ok) << saved.value.dump();
  ASSERT_EQ(saved.value["prompts"].size(), 1u);
  EXPECT_EQ(saved.value["files"].size(), 4u);
  const std::string id = saved.value["prompts"][0]["id"];
  Reply on = call("toggle_local_prompt", R"({"client":"codex","id":")" + id + R"(","enabled":true})");
  ASSERT_EQ(on.kind, Reply::Kind::Ok) << on.value.dump();
  EXPECT_EQ(on.value["prompts"][0]["state"], "enabled");
  // The toggle above left the prompt enabled, and a prompt has to be disabled before it can be
  // deleted.
  Reply refused = call("delete_local_prompt", R"({"client":"codex","id":")" + id + R"("})");
  ASSERT_EQ(refused.kind, Reply::Kind::Failed);
  EXPECT_EQ(refused.value.dump(), R"({"code":"CONFIG_AMBIGUOUS","message":"请先停用提示词，再删除。"})");
  Reply bad = call("save_local_prompt", R"({"input":{"client":"codex","content":"c"}})");
  EXPECT_NE(bad.kind, Reply::Kind::Ok);  // the argument reader refuses it
}

// An enable stopped dead once AGENTS.md is written, and the file edited
// afterwards: every listing refuses, naming the journal and the copy of the
// file's earlier content, until the settle command keeps the edited file or
// puts the copy back.
TEST_F(ResourceCommands, AnInterruptedPromptToggleOverAnEditedFileIsSettledEitherWay) {
  install(nullptr);
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep the current file" : "put the copy back");
    // The commands were registered before this home was made, yet the paths checked below all lie
    // in it. A new home per pass keeps the journal and set-aside file of the first pass out of the
    // second, so the name ending in set-aside-1 holds for both.
    kovra_test::McpHome home;
    const fs::path agents = home.home() / ".codex" / "AGENTS.md";
    const fs::path folder = home.root() / "data" / "prompt-library";
    const fs::path journal = folder / "prompts.transaction.json";
    const fs::path copy = folder / "prompts.transaction.before-1-AGENTS.md";
    kovra_test::put_file(agents, "mine\n");
    Reply saved = call("save_local_prompt", R"({"input":{"client":"codex","name":"n","content":"ours\n"}})");
    ASSERT_EQ(saved.kind, Reply::Kind::Ok) << saved.value.dump();
    const std::string id = saved.value["prompts"][0]["id"];
    // The toggle is cut off in a child process, so the journal stays on disk as a crash would
    // leave it while the test goes on to read it. _exit skips destructors, so no clean-up in the
    // child can finish or undo the write.
    const pid_t pid = ::fork();
    if (pid == 0) {
      kovra_app::step_hook::Scoped hook([](std::string_view step) {
        if (step == "client-written") ::_exit(42);
      });
      (void)kovra_app::prompts::PromptLibrary::standard().set_enabled("codex", id, true);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Status 42 proves that the hook's step was reached; a toggle that ran to its end would exit
    // with 0.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    // The file now matches neither its earlier text nor the prompt's text, so the choice has to
    // come from the user.
    kovra_test::put_file(agents, "ours\nand an edit of mine\n");

    Reply listed = call("list_local_prompts", "{}");
    ASSERT_EQ(listed.kind, Reply::Kind::Failed) << listed.value.dump();
    const std::string message = listed.value["message"];
    EXPECT_TRUE(message.starts_with("配置事务未完成且客户端文件已被外部修改。已保留恢复记录，未覆盖文件。")) << message;
    EXPECT_NE(message.find(journal.string()), std::string::npos) << message;
    EXPECT_NE(message.find(copy.string()), std::string::npos) << message;
    EXPECT_EQ(listed.value["params"]["journal"], journal.string());
    EXPECT_EQ(listed.value["params"]["copies"][0], copy.string());
    // The refused listing must leave the copy whole, since the second pass restores the file from
    // it.
    EXPECT_EQ(kovra_test::file_or_none(copy), "mine\n");

    Reply settled = call("settle_local_prompt_journal", keep ? R"({"keepCurrent":true})" : R"({"keepCurrent":false})");
    ASSERT_EQ(settled.kind, Reply::Kind::Ok) << settled.value.dump();
    // Both choices end with the prompt disabled; what differs is AGENTS.md. With keepCurrent false
    // it holds "mine\n" again and the later edit is gone.
    EXPECT_EQ(settled.value["prompts"][0]["state"], "disabled");
    EXPECT_EQ(kovra_test::file_or_none(agents), keep ? "ours\nand an edit of mine\n" : "mine\n");
    // Settling takes the journal away from its active name, so the listing at the end succeeds,
    // and a set-aside record remains in the folder.
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(fs::exists(folder / "prompts.transaction.set-aside-1.json"));
    EXPECT_EQ(call("list_local_prompts", "{}").kind, Reply::Kind::Ok);
  }
}

TEST_F(ResourceCommands, SkillFolderChooserAndProjectCommands) {
  auto cancelled = std::make_shared<FixedDialogs>(std::nullopt);
  install(cancelled);
  Reply none = call("import_skill_folder", "{}");
  ASSERT_EQ(none.kind, Reply::Kind::Ok);
  EXPECT_TRUE(none.value.is_null());
  EXPECT_EQ(cancelled->titles, std::vector<std::string>{"选择含有 SKILL.md 的技能目录"});

  const fs::path skill = home_.root() / "src" / "demo";
  kovra_test::put_file(skill / "SKILL.md", "---\nname: Demo\n---\n");
  install(std::make_shared<FixedDialogs>(skill));
  Reply imported = call("import_skill_folder", "{}");
  ASSERT_EQ(imported.kind, Reply::Kind::Ok) << imported.value.dump();
  EXPECT_EQ(imported.value["name"], "Demo");
  const std::string id = imported.value["id"];
  const std::string revision = imported.value["revision"];
  Reply toggled = call("toggle_local_skill",
                       R"({"id":")" + id + R"(","revision":")" + revision + R"(","agent":"codex","enabled":true})");
  ASSERT_EQ(toggled.kind, Reply::Kind::Ok) << toggled.value.dump();
  EXPECT_TRUE(toggled.value.is_null());
  Reply read = call("read_local_skill", R"({"id":")" + id + R"("})");
  EXPECT_EQ(read.value, "---\nname: Demo\n---\n");

  Reply picked = call("pick_project_folder", "{}");
  EXPECT_EQ(picked.value, skill.string());
  // The path goes through the JSON writer so that quotes or backslashes in it would be escaped.
  // The empty name is filled from the last folder of the path: src/demo gives "demo".
  Reply saved = call("save_local_project",
                     R"({"input":{"name":"","path":)" + kovra_core::json::Json(skill.string()).dump() + "}}");
  ASSERT_EQ(saved.kind, Reply::Kind::Ok) << saved.value.dump();
  ASSERT_EQ(saved.value["projects"].size(), 1u);
  EXPECT_EQ(saved.value["projects"][0]["name"], "demo");
}

// The directory commands refuse bad input before anything is asked.
TEST_F(ResourceCommands, DirectoryCommandsRefuseBeforeAsking) {
  install(nullptr);
  // " a " is three characters as sent but one without its spaces, so the refusal shows that the
  // lower limit of 2 applies to the trimmed text.
  Reply short_query = call("search_skill_directory", R"({"query":" a ","offset":0})");
  ASSERT_EQ(short_query.kind, Reply::Kind::Failed);
  EXPECT_EQ(short_query.value.dump(),
            R"({"code":"CONFIG_AMBIGUOUS","message":"请输入 2 至 200 字符的技能名称，分页偏移不能超过 10000。"})");
  Reply far = call("search_skill_directory", R"({"query":"pdf","offset":10001})");
  EXPECT_EQ(far.value["message"], "请输入 2 至 200 字符的技能名称，分页偏移不能超过 10000。");
  // A negative offset is refused with another text, so only the field's name is looked for.
  Reply negative = call("search_skill_directory", R"({"query":"pdf","offset":-1})");
  EXPECT_NE(negative.kind, Reply::Kind::Ok);
  EXPECT_NE(negative.value.dump().find("offset"), std::string::npos) << negative.value.dump();
  Reply bad_source = call("preview_discovered_skill", R"({"source":{"repository":"nope"},"skillId":"pdf"})");
  ASSERT_EQ(bad_source.kind, Reply::Kind::Failed);
  EXPECT_EQ(bad_source.value["message"], "请填写公开 GitHub 仓库地址或 owner/repo。");
}

}  // namespace

namespace {

TEST_F(ResourceCommands, ARemoteSkillJobEndingWithoutAResultAnswersItsOwnText) {
  table_ = CommandTable::standard();
  kovra_desktop::resource_commands::Host host;
  // The exception's own text must not reach the reply: the whole JSON is compared below, so
  // "worker gone" appearing in it would fail the case.
  host.remote_job_fault = [] { throw std::runtime_error("worker gone"); };
  kovra_desktop::resource_commands::register_resource_commands(table_, host);
  const std::string source = R"({"repository":"owner/repo","reference":"main","path":"skills/demo"})";
  struct Case {
    const char* command;
    std::string args;
    std::string reply;
  } cases[] = {
      {"remote_skill_source", R"({"id":"demo"})", R"({"code":"INTERNAL","message":"技能来源读取未完成。"})"},
      {"preview_remote_skill", R"({"source":)" + source + "}",
       R"({"code":"CONFIG_AMBIGUOUS","message":"技能预览未完成。"})"},
      {"preview_discovered_skill", R"({"source":)" + source + R"(,"skillId":"demo"})",
       R"({"code":"CONFIG_AMBIGUOUS","message":"目录技能预览未完成。"})"},
      {"install_remote_skill", R"({"source":)" + source + R"(,"commit":"abc"})",
       R"({"code":"CONFIG_AMBIGUOUS","message":"技能安装未完成。"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Reply r = call(c.command, c.args);
    ASSERT_EQ(r.kind, Reply::Kind::Failed) << r.value.dump();
    EXPECT_EQ(r.value.dump(), c.reply);
  }
}

}  // namespace
