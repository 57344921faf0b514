// Requests captured from the real Claude Code and Codex command-line tools
// (run against a loopback server), converted to every other protocol and
// back again.
#include <string>
#include <vector>

#include "app/local_proxy/convert.h"
#include "convert_support.h"

namespace kovra_test::local_proxy {
namespace {

namespace convert = kovra_app::local_proxy::convert;


// The texts of a hub's messages in order, and its tool names: what must
// survive a trip through another protocol.
struct Gist {
  std::vector<std::string> texts;
  std::vector<std::string> tools;
  bool operator==(const Gist&) const = default;
};

Gist gist(const Json& hub) {
  Gist g;
  std::string system;
  for (const Json& m : hub["messages"]) {
    auto t = m.contains("content") && !m["content"].is_null() ? convert::text(m["content"])
                                                                : kovra_core::Result<std::string>(std::string());
    EXPECT_TRUE(t.ok());
    if (!t.ok()) continue;
    // Several system messages arrive as one, joined by a blank line.
    if (m["role"] == "system" || m["role"] == "developer") {
      system += (system.empty() ? "" : "\n\n") + *t;
    } else {
      g.texts.push_back(m["role"].get<std::string>() + ": " + *t);
    }
  }
  g.texts.insert(g.texts.begin(), "system: " + system);
  if (hub.contains("tools")) {
    for (const Json& tool : hub["tools"]) g.tools.push_back(tool["function"]["name"]);
  }
  return g;
}

void round_trips(const std::string& client, const Json& body) {
  auto hub = convert::to_chat(client, body);
  ASSERT_TRUE(hub.ok());
  const Gist before = gist(*hub);
  ASSERT_FALSE(before.texts.size() < 2);
  for (const std::string upstream : {"anthropic", "openai_responses", "gemini_native", "openai_chat"}) {
    if (upstream == client) continue;
    SCOPED_TRACE(client + " -> " + upstream + " -> " + client);
    auto there = convert::request(client, upstream, body, "route-model");
    ASSERT_TRUE(there.ok());
    // The provider's protocol read back through the hub, and on to the
    // client's protocol again.
    auto back_hub = convert::to_chat(upstream, *there);
    ASSERT_TRUE(back_hub.ok());
    EXPECT_EQ(gist(*back_hub), before);
    auto back = convert::from_chat(client, *back_hub, "route-model");
    ASSERT_TRUE(back.ok());
    auto again = convert::to_chat(client, *back);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(gist(*again), before);
  }
}

TEST(CapturedRequests, ClaudeCodeCrossesEveryProtocolAndBack) {
  const Json body = fixture("captured/claude_code.messages.json");
  round_trips("anthropic", body);
  // Its cache markers stay behind; its metadata and limit travel to a Chat
  // provider.
  auto chat = convert::request("anthropic", "openai_chat", body, "route-model");
  ASSERT_TRUE(chat.ok());
  EXPECT_EQ(chat->dump().find("cache_control"), std::string::npos);
  EXPECT_EQ((*chat)["max_tokens"], body["max_tokens"]);
  EXPECT_EQ((*chat)["metadata"], body["metadata"]);
}

TEST(CapturedRequests, CodexIsRefusedForItsBuiltInToolsAndCrossesWithoutThem) {
  Json body = fixture("captured/codex.responses.json");
  // Codex declares built-in tools (web search, a tool namespace), which no
  // other protocol carries.
  EXPECT_REFUSED(convert::request("openai_responses", "anthropic", body, "route-model"));
  Json functions = Json::array();
  for (const Json& tool : body["tools"]) {
    if (tool["type"] == "function") functions.push_back(tool);
  }
  ASSERT_LT(functions.size(), body["tools"].size());
  body["tools"] = functions;
  round_trips("openai_responses", body);
}

}  // namespace
}  // namespace kovra_test::local_proxy
