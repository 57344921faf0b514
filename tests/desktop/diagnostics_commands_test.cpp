// The diagnostics and support-report commands over the real application
// object, and the save dialog reached from a worker thread.
#include "desktop/diagnostics_commands.h"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "desktop/fakes.h"
#include "desktop/real_app_state.h"
#include "support/temp_dir.h"

namespace {

using kovra_desktop::commands::Args;
using kovra_desktop::commands::CommandTable;
using kovra_desktop::commands::Json;
namespace dg = kovra_app::diagnostics;
namespace fs = std::filesystem;

// Runs a handler straight from the table. An unknown name or an empty handler becomes an Internal
// error, so a missing registration shows up as a failed ok() check in the test instead of a call
// through nothing.
kovra_core::Result<Json> call(const CommandTable& table, std::string_view name, const Json& args) {
  const auto* command = table.find(name);
  if (command == nullptr || !command->handler) {
    return kovra_core::KovraError(kovra_core::ErrorCode::Internal, "no handler");
  }
  return command->handler(Args(name, args));
}

// A shell whose main thread is a new thread per job and whose save dialog
// answers as told.
class DialogShell final : public kovra_test::ThreadedStubShell {
 public:
  // Choose answers with the path and Cancel answers with nullopt. Drop returns without calling
  // done, so the callback is destroyed unanswered, as when a dialog goes away.
  enum class Mode { Choose, Cancel, Drop };
  explicit DialogShell(Mode mode, std::string path = {}) : mode_(mode), path_(std::move(path)) {}
  void save_file(const kovra_platform::SaveFileRequest& request, kovra_platform::SaveFileDone done) override {
    // Recorded before done is called: the answer can release the thread waiting on the command,
    // and the test reads seen once that command returns.
    seen = request;
    if (mode_ == Mode::Choose) done(path_);
    if (mode_ == Mode::Cancel) done(std::nullopt);
  }

  kovra_platform::SaveFileRequest seen;

 private:
  Mode mode_;
  std::string path_;
};

// Walks one table through the states of the save dialog: no shell attached, a chosen path, a
// cancel and a dropped callback. The environment guards come before RealAppState::create so that
// the state is built on the temporary directory. Nothing creates the codex directory here, which
// is why the diagnostics commands have no entry to work with.
TEST(DiagnosticsCommands, AnswerThroughTheApplicationObject) {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard data("KOVRA_DATA_DIR", (dir / "data").string());
  kovra_test::EnvGuard vault("KOVRA_VAULT_FILE", (dir / "vault.json").string());
  kovra_test::EnvGuard codex("CODEX_HOME", (dir / "codex").string());
  auto state = kovra_desktop::RealAppState::create();
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  CommandTable table = CommandTable::standard();
  // Shared with the registered commands, so a shell attached later reaches handlers that are
  // already in the table.
  auto dialogs = std::make_shared<kovra_desktop::DialogHost>();
  kovra_desktop::register_diagnostics_commands(table, *state, dialogs);

  // No Codex entry and no command-line key.
  auto run = call(table, "codex_final_diagnostics", Json::object());
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message(), "尚未选择密钥");
  auto retry = call(table, "codex_final_diagnostics_retry",
                    Json{{"expectedLineId", "main"}, {"expectedBinding", Json{{"model", 1}}}});
  ASSERT_FALSE(retry.ok());

  auto report = call(table, "support_report", Json::object());
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  ASSERT_TRUE(report->is_string());
  // The reply is a JSON string whose text is itself a JSON document, hence the second parse.
  EXPECT_EQ(Json::parse(report->get<std::string>())["configuration_contents"], dg::kConfigurationContentsNotice);

  // Without a running shell the dialog has no answer.
  auto closed = call(table, "export_support_report", Json::object());
  // The command has to fail here rather than wait, since no shell exists that could ever answer.
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "保存对话框已关闭");

  const fs::path target = dir / "Kovra-diagnostics.txt";
  {
    // The shell lives only in this block. Each later block attaches its own before it calls the
    // command again.
    DialogShell shell(DialogShell::Mode::Choose, target.string());
    dialogs->attach(&shell);
    auto saved = call(table, "export_support_report", Json::object());
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    EXPECT_EQ(*saved, Json(target.string()));
    EXPECT_EQ(shell.seen.title, "导出脱敏诊断报告");
    EXPECT_EQ(shell.seen.file_name, "Kovra-diagnostics.txt");
    EXPECT_EQ(shell.seen.extensions, std::vector<std::string>{"txt"});
    // DialogShell only hands back a path and creates no file, so the file must have been written
    // by the command before it replied.
    EXPECT_TRUE(fs::is_regular_file(target));
  }
  {
    DialogShell shell(DialogShell::Mode::Cancel);
    dialogs->attach(&shell);
    // A cancel is a success with a null value, which keeps the user's choice apart from the error
    // that a lost dialog gives.
    EXPECT_EQ(*call(table, "export_support_report", Json::object()), Json(nullptr));
  }
  {
    DialogShell shell(DialogShell::Mode::Drop);
    dialogs->attach(&shell);
    // No answer will come from this shell. The call returns only if destroying the callback also
    // ends the wait; otherwise the test would hang here.
    auto dropped = call(table, "export_support_report", Json::object());
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().message(), "保存对话框已关闭");
  }
  // The last shell is already destroyed, so the host must stop pointing at it.
  dialogs->attach(nullptr);
}

// Plants one recognisable key in the environment, in auth.json and in config.toml, then copies the
// report with a working writer, a refusing writer and no writer. The files and variables are in
// place before the state is created, so they are there for whatever reads them from then on.
TEST(DiagnosticsCommands, CopyPutsTheLatestRedactedReportOnTheClipboard) {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard data("KOVRA_DATA_DIR", (dir / "data").string());
  kovra_test::EnvGuard vault("KOVRA_VAULT_FILE", (dir / "vault.json").string());
  kovra_test::EnvGuard codex("CODEX_HOME", (dir / "codex").string());
  // A key in Codex's files and in the environment stays off the clipboard.
  const std::string canary = "sk-canary-0d9c8b7a6f5e4d3c2b1a";
  kovra_test::EnvGuard env_key("OPENAI_API_KEY", canary);
  fs::create_directories(dir / "codex");
  // The unnamed stream is destroyed at the end of the statement, which closes the file and puts
  // its contents on disk before the state is created.
  std::ofstream(dir / "codex" / "auth.json") << R"({"OPENAI_API_KEY":")" << canary << R"("})";
  std::ofstream(dir / "codex" / "config.toml")
      << "model_provider = \"kovrani\"\n[model_providers.kovrani]\nbase_url = \"https://relay.kovra.test/v1\"\n"
      << "experimental_bearer_token = \"" << canary << "\"\n";
  auto state = kovra_desktop::RealAppState::create();
  ASSERT_TRUE(state.ok()) << state.error().to_string();

  // refuse matters only when with_clipboard is true; without a clipboard no writer exists to
  // refuse.
  struct Case {
    const char* name;
    bool with_clipboard;
    bool refuse;
  };
  for (const Case& c : {Case{"copied", true, false}, Case{"refused", true, true}, Case{"no clipboard", false, false}}) {
    SCOPED_TRACE(c.name);
    // Fresh for each case and declared before the writer that captures it by reference, so a text
    // from an earlier case cannot satisfy a later one.
    std::optional<std::string> held;
    kovra_desktop::ClipboardWriter writer;
    if (c.with_clipboard) {
      writer = [&held, refuse = c.refuse](const kovra_core::SecretString& text) -> kovra_core::Result<void> {
        if (refuse) return kovra_core::KovraError(kovra_core::ErrorCode::Io, "no clipboard");
        // Copied out because the view belongs to the SecretString, which is only lent for the
        // call.
        held = std::string(text.view());
        return {};
      };
    }
    // The writer is handed over at registration, so each case needs a table of its own. The
    // application state is shared by all three.
    CommandTable table = CommandTable::standard();
    kovra_desktop::register_diagnostics_commands(table, *state, std::make_shared<kovra_desktop::DialogHost>(), writer);
    auto copied = call(table, "copy_support_report", Json::object());
    if (c.with_clipboard && !c.refuse) {
      ASSERT_TRUE(copied.ok()) << copied.error().to_string();
      ASSERT_TRUE(held.has_value());
      EXPECT_EQ(*copied, Json(*held));
      EXPECT_EQ(Json::parse(*held)["configuration_contents"], dg::kConfigurationContentsNotice);
      EXPECT_EQ(held->find(canary), std::string::npos);
      // Twelve characters from just after the sk- prefix. A report that masked only the start or
      // end of the key would pass the check above and fail this one.
      EXPECT_EQ(held->find(canary.substr(3, 12)), std::string::npos);
    } else {
      ASSERT_FALSE(copied.ok());
      // A refusing writer and an empty one must both end in an Io error, with nothing held.
      EXPECT_EQ(copied.error().code(), kovra_core::ErrorCode::Io);
      EXPECT_FALSE(held.has_value());
    }
  }
}

}  // namespace
