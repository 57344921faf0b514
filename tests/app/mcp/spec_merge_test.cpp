/*
 * Checks the two steps that build a server spec from an edit. merge_public_spec swaps the
 * connection members for the submitted ones and keeps the rest, and apply_map_changes then adds,
 * replaces or removes single entries of a map such as env or headers. Results are mostly compared
 * as dumped text, so member order is checked along with content. Refusals are matched by exact
 * message.
 */
#include "app/mcp/spec_merge.h"

#include <string>

#include <gtest/gtest.h>

#include "app/mcp/mcp_support.h"

namespace {

using kovra_app::mcp::apply_map_changes;
using kovra_app::mcp::ChangeList;
using kovra_app::mcp::Json;
using kovra_app::mcp::merge_public_spec;
using kovra_test::refused_with;
using kovra_core::Result;

TEST(McpSpecMerge, PublicMembers) {
  // Changing from http to stdio drops type and url and brings in command and args. Headers and
  // timeout are not part of the submitted members and stay, even though a local process has no use
  // for headers.
  const Json remote = Json::parse(R"({"type":"http","url":"https://h","headers":{"A":"1"},"timeout":5})");
  const Json stdio_public = Json::parse(R"({"command":"p","args":["a"]})");
  EXPECT_EQ(merge_public_spec(&remote, stdio_public, "stdio").dump(),
            R"({"args":["a"],"command":"p","headers":{"A":"1"},"timeout":5})");
  const Json local = Json::parse(R"({"command":"p","args":["a"],"env":{"K":"V"},"enabled":false})");
  EXPECT_EQ(merge_public_spec(&local, Json::parse(R"({"type":"sse","url":"https://h"})"), "sse").dump(),
            R"({"url":"https://h","type":"sse","env":{"K":"V"},"enabled":false})");
  // Without a stored spec the submitted members are the whole result, in their own order.
  EXPECT_EQ(merge_public_spec(nullptr, stdio_public, "stdio").dump(), stdio_public.dump());
}

TEST(McpSpecMerge, NameAndValueRules) {
  struct Case {
    const char* name;
    std::string value;
    bool header;
    const char* message;  // nullptr: accepted
  };
  // The table holds plain pointers so that nullptr can mean accepted; this relies on the message
  // text being zero-terminated.
  const char* bad_name = kovra_app::mcp::kBadNameMessage.data();
  const char* bad_value = kovra_app::mcp::kBadValueMessage.data();
  // Environment names are stricter than header names: "A-B" fails as a variable, while dashes and
  // dots pass in a header. Values go the other way: a tab is fine in a variable but not in a
  // header. The bytes c2 85 are the UTF-8 form of control character U+0085, and the explicit
  // length 3 keeps the zero byte inside the string.
  const Case cases[] = {
      {"_a1", "v", false, nullptr},
      {"1A", "v", false, bad_name},
      {"A-B", "v", false, bad_name},
      {"X-Api.Key_1", "v", true, nullptr},
      {"X Key", "v", true, bad_name},
      {"Ké", "v", true, bad_name},
      {"", "v", true, bad_name},
      {"A", std::string(8192, 'v'), false, nullptr},
      {"A", std::string(8193, 'v'), false, bad_value},
      {"A", "a\tb", false, nullptr},
      {"A", "a\tb", true, bad_value},
      {"A", std::string("a\0b", 3), false, bad_value},
      {"A", "a\xc2\x85", true, bad_value},
  };
  for (const Case& c : cases) {
    Json spec = Json::object();
    Result<void> r = apply_map_changes(spec, "m", ChangeList{{c.name, c.value}}, c.header);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      EXPECT_TRUE(refused_with(r, c.message)) << c.name;
      // A refused change must leave the spec as it was, without even an empty "m" member.
      EXPECT_EQ(spec, Json::object());
    }
  }
  Json fresh = Json::object();
  EXPECT_TRUE(apply_map_changes(fresh, "m",
                                ChangeList{{std::string(128, 'a'), "v"}}, false).ok());
  // 129 characters is one over the limit for names; the 128 just above are accepted.
  Json spec = Json::object();
  EXPECT_TRUE(refused_with(apply_map_changes(spec, "m", ChangeList{{std::string(129, 'a'), "v"}}, false),
                           bad_name));
}

TEST(McpSpecMerge, HeadersIgnoreCase) {
  Json spec = Json::parse(R"({"headers":{"Authorization":"a","Accept":"b"}})");
  ASSERT_TRUE(apply_map_changes(spec, "headers", ChangeList{{"authorization", "c"}}, true).ok());
  // The old spelling is removed and the new one added at the end, so two spellings of one header
  // never stand side by side.
  EXPECT_EQ(spec.dump(), R"({"headers":{"Accept":"b","authorization":"c"}})");
  // Two changes that differ only in case would leave the outcome to their order, so the request is
  // refused.
  EXPECT_TRUE(refused_with(apply_map_changes(spec, "headers",
                                             ChangeList{{"Authorization", "1"}, {"authorization", "2"}}, true),
                           kovra_app::mcp::kCaseDuplicateMessage));
  ASSERT_TRUE(apply_map_changes(spec, "headers", ChangeList{{"ACCEPT", std::nullopt}}, true).ok());
  EXPECT_EQ(spec.dump(), R"({"headers":{"authorization":"c"}})");
}

TEST(McpSpecMerge, EnvironmentAndCounts) {
  Json spec = Json::parse(R"({"env":{"A":"1"},"x":1,"y":2})");
  // Removing a name that is not there succeeds and changes nothing.
  ASSERT_TRUE(apply_map_changes(spec, "env", ChangeList{{"Z", std::nullopt}}, false).ok());
  EXPECT_EQ(spec.dump(), R"({"env":{"A":"1"},"x":1,"y":2})");
  ASSERT_TRUE(apply_map_changes(spec, "env", ChangeList{{"A", std::nullopt}}, false).ok());
  // With its last entry gone, env itself is dropped. The text also shows the order this leaves: y,
  // the last member, now stands in the freed first place.
  EXPECT_EQ(spec.dump(), R"({"y":2,"x":1})");
  Json bad = Json::parse(R"({"env":"x"})");
  EXPECT_TRUE(refused_with(apply_map_changes(bad, "env", ChangeList{{"A", "1"}}, false),
                           kovra_app::mcp::kMemberNotObjectMessage));

  ChangeList many;
  // K0 to K127 fill the map to exactly 128 entries, the most it may hold.
  for (int i = 0; i < 128; ++i) many["K" + std::to_string(i)] = "v";
  Json full = Json::object();
  ASSERT_TRUE(apply_map_changes(full, "env", many, false).ok());
  EXPECT_EQ(full["env"].size(), 128u);
  // Replacing an existing entry is still allowed in a full map, since the count stays at 128; the
  // new name after it would make 129.
  EXPECT_TRUE(apply_map_changes(full, "env", ChangeList{{"K0", "w"}}, false).ok());
  EXPECT_TRUE(refused_with(apply_map_changes(full, "env", ChangeList{{"NEW", "w"}}, false),
                           kovra_app::mcp::kTooManyEntriesMessage));
  // The length of the change list is limited separately from the number of stored entries and has
  // its own message.
  many["K128"] = "v";
  // 129 changes are refused before any name is looked at.
  many["1bad"] = "v";
  EXPECT_TRUE(refused_with(apply_map_changes(full, "env", many, false), kovra_app::mcp::kTooManyChangesMessage));
}

}  // namespace
