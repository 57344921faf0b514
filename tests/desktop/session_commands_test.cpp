/*
 * Runs the local session commands through the dispatcher against temporary client homes, with the
 * save dialog and clipboard replaced by recording callbacks. Each test writes session files first,
 * asks the list command for an id, and then passes that id to the command it examines. The replies
 * are checked by kind and content, along with the side effects: clipboard text, written file,
 * permissions and number of dialogs opened.
 */
#include "desktop/session_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/sessions/sessions_test_support.h"
#include "desktop/dispatcher.h"

namespace {

using kovra_core::json::Json;
using kovra_desktop::Dispatcher;
using kovra_desktop::commands::CommandTable;
using kovra_desktop::commands::Reply;
using kovra_desktop::session_commands::SessionShell;
using namespace kovra_test::sessions;
namespace dg = kovra_app::diagnostics;
namespace fs = std::filesystem;

class SessionCommands : public ::testing::Test {
 protected:
  // The callbacks capture this and look at the fixture's fields when they are called, so a test
  // can change answer_ or clipboard_fails_ after registration and the next command sees it.
  SessionCommands() : table_(CommandTable::standard()), shell_(std::make_shared<SessionShell>()) {
    shell_->library = [this] { return homes_.library(); };
    shell_->save = [this](const dg::SaveDialogRequest& r) {
      ++dialogs_;
      request_ = r;
      return answer_;
    };
    shell_->clipboard = [this](const std::string& text) -> kovra_core::Result<void> {
      if (clipboard_fails_) return kovra_core::KovraError(kovra_core::ErrorCode::Io, "x");
      clipboard_ = text;
      return kovra_core::ok();
    };
    kovra_desktop::session_commands::register_session_commands(table_, shell_);
  }
  // The arguments must be valid JSON and the name registered, since both results are dereferenced
  // directly.
  Reply call(const char* name, const std::string& args) {
    return Dispatcher::run(*table_.find(name), *kovra_core::json::parse(args));
  }
  // A session file has to be written beforehand. The id is taken from entry 0, so tests keep a
  // single session in the homes to know which one they get.
  std::string first_id() {
    Reply r = call("list_local_sessions", "{}");
    EXPECT_EQ(r.kind, Reply::Kind::Ok) << r.value.dump();
    return r.value["sessions"][0]["id"].get<std::string>();
  }

  Homes homes_;
  CommandTable table_;
  std::shared_ptr<SessionShell> shell_;
  int dialogs_ = 0;
  dg::SaveDialogRequest request_;
  dg::SaveDialogAnswer answer_{dg::SaveDialogAnswer::Kind::Cancelled, {}};
  // A starting text that no command produces, so an unchanged value proves that nothing was
  // written.
  std::string clipboard_ = "before";
  bool clipboard_fails_ = false;
};

TEST_F(SessionCommands, ListReadArchiveDeleteAnswerRecordsOrNull) {
  write_file(homes_.codex / "sessions" / "a.jsonl", lines({codex_meta(kUuid), codex_msg("user", "q")}));
  const std::string id = first_id();
  Reply read = call("read_local_session", R"({"id":")" + id + R"(","offset":0,"limit":100})");
  ASSERT_EQ(read.kind, Reply::Kind::Ok) << read.value.dump();
  std::vector<std::string> keys;
  for (auto it = read.value.begin(); it != read.value.end(); ++it) keys.push_back(it.key());
  // The comparison covers order as well as names: the keys must come out in exactly this sequence,
  // which is not alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"statistics", "revision", "session", "messages", "total",
                                            "resume_command", "warnings"}));
  EXPECT_FALSE(read.value["messages"][0]["blocks"][0].contains("data_url"));

  // Decoding errors carry a plain string, unlike failed commands, whose value is an object with
  // code and message. The string has to mention the missing field.
  Reply no_limit = call("read_local_session", R"({"id":")" + id + R"(","offset":0})");
  ASSERT_EQ(no_limit.kind, Reply::Kind::ArgumentError);
  EXPECT_TRUE(no_limit.value.is_string());
  EXPECT_NE(no_limit.value.get<std::string>().find("limit"), std::string::npos);
  // The id x matches no session, yet the reply is a string: the negative offset is rejected while
  // decoding, before any lookup.
  EXPECT_EQ(call("read_local_session", R"({"id":"x","offset":-1,"limit":1})").value.is_string(), true);

  Reply archived = call("archive_local_session", R"({"id":")" + id + R"(","archived":true})");
  ASSERT_EQ(archived.kind, Reply::Kind::Ok) << archived.value.dump();
  EXPECT_TRUE(archived.value.is_null());
  Reply deleted = call("delete_local_session", R"({"id":")" + id + R"(","revision":null})");
  ASSERT_EQ(deleted.kind, Reply::Kind::Ok) << deleted.value.dump();
  EXPECT_TRUE(deleted.value.is_null());
  // Leaving revision out is accepted just like null above. The call gets past decoding and fails
  // only because the session is already deleted.
  Reply gone = call("delete_local_session", R"({"id":")" + id + R"("})");
  ASSERT_EQ(gone.kind, Reply::Kind::Failed);
  EXPECT_EQ(gone.value.dump(),
            R"({"code":"CONFIG_AMBIGUOUS","message":"会话已移除或不在支持的客户端目录中，请刷新。"})");
}

TEST_F(SessionCommands, CopyResumeWritesTheClipboardOnlyWhenThereIsACommand) {
  write_file(homes_.codex / "sessions" / "a.jsonl", lines({codex_meta("plain"), codex_msg("user", "q")}));
  const std::string plain = first_id();
  Reply none = call("copy_session_resume", R"({"id":")" + plain + R"("})");
  ASSERT_EQ(none.kind, Reply::Kind::Failed);
  EXPECT_EQ(none.value["message"], "此会话暂不支持生成恢复命令。");
  EXPECT_EQ(clipboard_, "before");
  // The first session must go before the second is written, or first_id() might return the old one
  // again.
  fs::remove(homes_.codex / "sessions" / "a.jsonl");
  write_file(homes_.codex / "sessions" / "b.jsonl", lines({codex_meta(kUuid), codex_msg("user", "q")}));
  const std::string id = first_id();
  ASSERT_EQ(call("copy_session_resume", R"({"id":")" + id + R"("})").kind, Reply::Kind::Ok);
  EXPECT_EQ(clipboard_, std::string("codex resume ") + kUuid);
  // The callback's own message, x, must not reach the page; the command replaces it with a fixed
  // text.
  clipboard_fails_ = true;
  Reply failed = call("copy_session_resume", R"({"id":")" + id + R"("})");
  EXPECT_EQ(failed.value.dump(), R"({"code":"IO","message":"无法写入系统剪贴板"})");
}

TEST_F(SessionCommands, ExportAsksForAPlaceAndWritesAPrivateFile) {
  write_file(homes_.codex / "sessions" / "a.jsonl", lines({codex_meta(kUuid), codex_msg("user", "q")}));
  const std::string id = first_id();
  const std::string args = R"({"id":")" + id + R"("})";
  Reply cancelled = call("export_local_session", args);
  ASSERT_EQ(cancelled.kind, Reply::Kind::Ok);
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_EQ(request_.title, "导出会话 Markdown");
  EXPECT_EQ(request_.file_name, "session.md");

  const fs::path target = homes_.base / "out.md";
  // The target exists with wider permissions, so the export has to replace the old text and also
  // narrow mode 0644 to 0600.
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  answer_ = {dg::SaveDialogAnswer::Kind::Chosen, target.string()};
  Reply written = call("export_local_session", args);
  ASSERT_EQ(written.kind, Reply::Kind::Ok) << written.value.dump();
  EXPECT_EQ(written.value, target.string());
  // rfind with position 0 is a prefix test. The heading q comes from the user message in the
  // session file.
  EXPECT_EQ(kovra_test::file_text(target).rfind("# q\n", 0), 0u);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  fs::create_symlink(target, homes_.base / "link.md");
  // A directory and a symbolic link are both refused, even though the link points to the regular
  // file that was just written successfully.
  for (const fs::path& bad : {homes_.base, homes_.base / "link.md"}) {
    answer_ = {dg::SaveDialogAnswer::Kind::Chosen, bad.string()};
    Reply refused = call("export_local_session", args);
    ASSERT_EQ(refused.kind, Reply::Kind::Failed);
    EXPECT_EQ(refused.value["message"], "保存目标不是普通文件");
  }
  // A closed dialog is not a cancelled one: cancelling gives Ok with null, closing gives an IO
  // failure.
  answer_ = {dg::SaveDialogAnswer::Kind::Closed, {}};
  EXPECT_EQ(call("export_local_session", args).value.dump(), R"({"code":"IO","message":"保存对话框已关闭"})");

  // The answer is still Closed, so a failure alone would prove little. The unchanged count shows
  // that the session with the broken last line is refused before a dialog opens.
  const int before = dialogs_;
  write_file(homes_.codex / "sessions" / "a.jsonl", lines({codex_meta(kUuid), codex_msg("user", "q")}) + "{x\n");
  Reply incomplete = call("export_local_session", args);
  ASSERT_EQ(incomplete.kind, Reply::Kind::Failed);
  EXPECT_EQ(dialogs_, before);
}

}  // namespace
