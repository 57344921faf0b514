// The real Codex command-line tool (npm @openai/codex in tests/peers-codex)
// against a loopback Responses server: a chat whose file gained a
// cross-chat notification recorded as a tool output without a call is
// repaired, and Codex resumes it sending that record as a user message.
#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "migrate/chat_repair/engine.h"
#include "support/codex_peer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kovra_core::json::Json;

TEST(CodexCliChatRepair, RepairedNotificationResumesAsAUserMessage) {
  const std::optional<std::string> cli = kovra_test::codex_cli();
  ASSERT_TRUE(cli) << "the Codex CLI is not installed: run scripts/setup.sh";
  kovra_test::ResponsesRelay relay;
  chat_fixture::Home h;
  kovra_test::TempDir user_dir;
  kovra_test::write_file(h.path() / "config.toml",
                         kovra_test::codex_relay_config("gpt-test", "relay", relay.base(), "KOVRA_TEST_RELAY_KEY"));
  const kovra_test::CodexRunner codex{*cli, h.path(), user_dir.path(), {{"KOVRA_TEST_RELAY_KEY", "sk-loopback"}}};
  auto first = codex({"exec", "--skip-git-repo-check", "FIRST-TURN"});
  ASSERT_EQ(first.exit_code, 0) << first.err;

  fs::path chat;
  // The home is new, so the run above is what fills the sessions folder. `chat` stays empty if no
  // .jsonl file turned up, which the assertion after the loop catches.
  for (const auto& e : fs::recursive_directory_iterator(h.path() / "sessions")) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") chat = e.path();
  }
  ASSERT_FALSE(chat.empty());
  // The record continues Codex's own numbering of the file's records.
  const std::string written = kovra_test::read_file(chat);
  // Searching from size - 2 steps over the final newline and finds the one before the last record.
  // For "A\nB\n" (4 bytes) the search starts at index 2, finds index 1, and the record starts at
  // 2; a file with one record gives npos and is read from 0.
  const std::size_t last = written.rfind('\n', written.size() - 2);
  const Json tail = Json::parse(written.substr(last == std::string::npos ? 0 : last + 1));
  std::string note = chat_fixture::notification("NOTE-FROM-ANOTHER-CHAT", 160, ",\"status\":\"completed\"");
  // Inserted right behind the opening brace, so a tail with ordinal 7 yields a note starting
  // `{"ordinal":8,`. Without an ordinal in the tail the note stays as built.
  if (tail.contains("ordinal")) note.insert(1, "\"ordinal\":" + std::to_string(tail["ordinal"].get<std::uint64_t>() + 1) + ",");
  const std::string grown = written + note;
  kovra_test::write_file(chat, grown);

  auto view = kovra_migrate::chat_repair::scan(h.path(), chat_fixture::kSite);
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  // Exactly one: the records Codex wrote itself must not count as repairable. The token of this
  // scan is what the repair below is called with.
  ASSERT_EQ(view->repairable_records, 1u) << view->to_json()->dump();
  auto repaired = kovra_migrate::chat_repair::run(h.path(), chat_fixture::kSite, view->scan_token);
  ASSERT_TRUE(repaired.ok()) << repaired.error().to_string();
  // The repaired file keeps its length to the byte; the padded id in the note gives the longer
  // user message its room.
  EXPECT_EQ(fs::file_size(chat), grown.size());
  kovra_migrate_test::expect_sound_databases(h.path());

  auto resumed = codex({"exec", "--skip-git-repo-check", "resume", "--last", "SECOND-TURN"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  const auto seen = relay.seen();
  ASSERT_GE(seen.size(), 2u);
  const Json body = Json::parse(seen.back().body);
  bool carried = false;
  for (const Json& item : body.at("input")) {
    const std::string type = item.value("type", "");
    // Tool outputs that reach the server must name their call. `contains` is tested first because
    // indexing a const object with a missing key is not allowed.
    if (type == "function_call_output" || type == "custom_tool_call_output") {
      EXPECT_TRUE(item.contains("call_id") && !item["call_id"].get<std::string>().empty()) << item.dump();
    }
    // dump() escapes the line break again, so the text searched for holds a backslash and an n,
    // not a newline.
    if (type == "message" && item.value("role", "") == "user" &&
        item.dump().find("[来源：codex_app.send_message_to_thread]\\n<codex_delegation>NOTE-FROM-ANOTHER-CHAT") !=
            std::string::npos) {
      carried = true;
    }
  }
  EXPECT_TRUE(carried) << seen.back().body;
  // Shows that the request examined above belongs to the resumed turn and not to the first one.
  EXPECT_NE(seen.back().body.find("SECOND-TURN"), std::string::npos);
}

}  // namespace
