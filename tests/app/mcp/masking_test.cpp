/*
 * Checks how MCP server settings are masked for display and how masked values are turned back into
 * stored ones. Tables feed display texts, flag names and argument lists to the masking functions
 * and compare each result with the fixed placeholder H or the untouched input. The last two tests
 * cover the way back: restore_hidden_field gets the stored spec, a field name and the submitted
 * value, and gives either the stored value or a refusal. The two directions depend on each other,
 * since a submitted argument list is accepted only while it still matches the masked form of the
 * stored one.
 */
#include "app/mcp/masking.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/mcp_support.h"

namespace {

using kovra_app::mcp::Json;
using kovra_app::mcp::restore_hidden_field;
using kovra_app::mcp::safe_args;
using kovra_app::mcp::safe_display;
using kovra_app::mcp::sensitive_arg_name;
using kovra_test::refused_with;

// The expected placeholder is spelled out here rather than taken from the masking code, so
// changing that text there makes these tests fail.
const std::string H = "[已隐藏]";

TEST(McpMasking, SafeDisplay) {
  struct Case {
    const char* value;
    bool hidden;
  };
  // A bare URL is shown, but a '?', a '#' or a user part hides it, even when the query or fragment
  // after the mark is empty.
  const Case cases[] = {
      {"npx -y server", false},
      {"run --Token x", true},
      {"MY_API_KEY=1", true},
      {"use api-key", false},  // neither "apikey" nor "api_key"
      {"https://h.example/mcp", false},
      {"https://h.example/mcp?", true},
      {"https://h.example/mcp#", true},
      {"https://h.example/mcp?x=1", true},
      {"https://u@h.example/", true},
      {"https://:p@h.example/", true},
      {"not a url but password", true},
      // What the log redactor would hide is hidden too.
      {"sk-abcdefghijklmnop", true},
      {"https://h.example/v1/sk-abcdefghijklmnop/mcp", true},
      {"Bearer abcdefghijk", true},
  };
  for (const Case& c : cases) {
    // Masking here is all or nothing: a text comes back whole or is replaced whole by H, with no
    // readable part left around a key.
    EXPECT_EQ(*safe_display(std::string(c.value)), c.hidden ? H : std::string(c.value)) << c.value;
  }
  // A missing value stays missing and does not become a placeholder, so a reader can still tell
  // unset from hidden.
  EXPECT_FALSE(safe_display(std::nullopt).has_value());
}

TEST(McpMasking, SensitiveArgNames) {
  // Case, dashes and underscores do not count: "-e-n-v" matches as "env" does, and "--Api_Key" as
  // "--api-key".
  for (const char* name : {"--api-key", "--Api_Key", "-token", "--client-secret", "--password",
                           "--authorization", "--env", "-e-n-v", "--key", "--header", "--headers",
                           "--access-key", "--credential", "--credentials"}) {
    EXPECT_TRUE(sensitive_arg_name(name)) << name;
  }
  // The whole name has to match, so "--environment" is not caught by "env". "-H" is not a
  // sensitive name either, yet the SafeArgs table expects the header text after it to be hidden.
  for (const char* name : {"--environment", "--keys", "-H", "--verbose", "--port"}) {
    EXPECT_FALSE(sensitive_arg_name(name)) << name;
  }
}

TEST(McpMasking, SafeArgs) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // A sensitive flag hides the argument after it, and in a "name=value" argument the name stays
  // readable: "--api-key=abc" becomes "--api-key=" plus H. With a key-shaped value the whole
  // argument goes, as in "--mode=sk-live-abcdefgh12". A sensitive flag in last place has nothing
  // to hide and is shown.
  const Case cases[] = {
      {{"--api-key", "abc", "x"}, {"--api-key", H, "x"}},
      {{"--api-key=abc", "x"}, {"--api-key=" + H, "x"}},
      {{"--header", "Authorization: Bearer z"}, {"--header", H}},
      {{"-H", "Authorization: z"}, {"-H", H}},
      {{"--env", "A=b"}, {"--env", H}},
      {{"NAME_TOKEN=v"}, {"NAME_TOKEN=" + H}},
      {{"--environment", "A=b"}, {"--environment", "A=b"}},
      {{"--url=https://h/?k=1"}, {"--url=" + H}},
      {{"x", "--token"}, {"x", "--token"}},
      {{"env", "A=b"}, {"env", "A=b"}},
      // Name part innocent, whole text reduces to a match: shown, and marks.
      {{"-v=token", "next"}, {"-v=token", H}},
      {{"https://h/mcp?x=1", "https://h/mcp"}, {H, "https://h/mcp"}},
      {{"bearer abc"}, {H}},
      {{"x-api-key: v"}, {H}},
      // Words that hold "sk-" are shown; keys where one starts are hidden.
      {{"-y", "task-master-ai"}, {"-y", "task-master-ai"}},
      {{"--disk-cache-dir", "/tmp/cache"}, {"--disk-cache-dir", "/tmp/cache"}},
      {{"--mode", "risk-assessment"}, {"--mode", "risk-assessment"}},
      {{"--mode", "sk-live-abcdefgh12"}, {"--mode", H}},
      {{"--mode=sk-live-abcdefgh12"}, {H}},
      {{"fw_abcdefghij"}, {H}},
      // A glued one-letter flag before a word is no key.
      {{"-ask-question"}, {"-ask-question"}},
      {{"-tsk-scheduler-config"}, {"-tsk-scheduler-config"}},
      {{"-whf_hub_download"}, {"-whf_hub_download"}},
      {{"--title", "the 100%desk-organizer"}, {"--title", "the 100%desk-organizer"}},
      {{"-ask-permissions"}, {"-ask-permissions"}},
      {{"-ask-administrator"}, {"-ask-administrator"}},
      {{"-tsk-configuration"}, {"-tsk-configuration"}},
      {{"-whf_hub_downloader"}, {"-whf_hub_downloader"}},
      {{"--title", "the 100%desk-organization"}, {"--title", "the 100%desk-organization"}},
      {{"-Hsk-proj-Ab3dEf6hIj9kLm"}, {H}},
      {{"-Hhf_QmZtRkWpLcXvBnYhGfDsJaEuIoPqWeRtYu"}, {H}},
  };
  for (const Case& c : cases) {
    // The failure text uses the first input argument, so each row needs at least one.
    EXPECT_EQ(safe_args(c.in), c.out) << c.in[0];
  }
}

// A key-shaped argument never reaches a catalogue row, and the masked row
// comes back unchanged through restore_hidden_field.
TEST(McpMasking, RedactorShapedArgIsHiddenAndRestored) {
  const Json spec = Json::parse(R"({"command":"npx","args":["-y","srv","sk-abcdefghijklmnopqrst"]})");
  const std::vector<std::string> shown = safe_args({"-y", "srv", "sk-abcdefghijklmnopqrst"});
  EXPECT_EQ(shown[2], H);
  // The whole masked list is handed back, and the stored array, key included, must come out.
  EXPECT_EQ(*restore_hidden_field(&spec, "args", Json(shown)), spec["args"]);
}

TEST(McpMasking, RestoreHiddenField) {
  const Json spec = Json::parse(R"({"command":"run --token abc","url":"https://h/?k=1","args":["--key","v","x"]})");
  // With no stored copy, a value without the placeholder passes through as it is.
  EXPECT_EQ(*restore_hidden_field(nullptr, "command", Json("plain")), Json("plain"));
  EXPECT_TRUE(refused_with(restore_hidden_field(nullptr, "command", Json(H)),
                           kovra_app::mcp::kPlaceholderWithoutCopyMessage));
  // The copy exists but has no "env" member, which is refused with the same message as having no
  // copy at all.
  EXPECT_TRUE(refused_with(restore_hidden_field(&spec, "env", Json(H)),
                           kovra_app::mcp::kPlaceholderWithoutCopyMessage));
  EXPECT_EQ(*restore_hidden_field(&spec, "command", Json(H)), spec["command"]);
  EXPECT_EQ(*restore_hidden_field(&spec, "url", Json(H)), spec["url"]);
  EXPECT_EQ(*restore_hidden_field(&spec, "args", Json::parse(R"(["--key","[已隐藏]","x"])")), spec["args"]);
  // Only the unmasked "x" was changed to "y", yet the edit is refused: with a placeholder in the
  // list, the other arguments must still equal the stored ones.
  EXPECT_TRUE(refused_with(restore_hidden_field(&spec, "args", Json::parse(R"(["--key","[已隐藏]","y"])")),
                           kovra_app::mcp::kHiddenFieldChangedMessage));
  // The placeholder counts only as the entire value; text added around it is refused and not
  // merged with the stored command.
  EXPECT_TRUE(refused_with(restore_hidden_field(&spec, "command", Json("x " + H)),
                           kovra_app::mcp::kHiddenFieldChangedMessage));
  // Stored args that are a string and not an array get a message of their own, so damaged stored
  // data is not reported as a changed field.
  const Json bad = Json::parse(R"({"args":"--key"})");
  EXPECT_TRUE(refused_with(restore_hidden_field(&bad, "args", Json::parse(R"(["[已隐藏]"])")),
                           kovra_app::mcp::kStoredArgsInvalidMessage));
}

}  // namespace
