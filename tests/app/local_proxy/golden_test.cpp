// The canonical conversation (system, text, image, a tool call and its
// result) in each of the four protocols, converted to the hub and to every
// other protocol; the canonical reply of each protocol converted to every
// client's reply and stream. Goldens are exact text, so key order counts.
#include <string>
#include <vector>

#include "app/local_proxy/convert.h"
#include "convert_support.h"

namespace kovra_test::local_proxy {
namespace {

namespace convert = kovra_app::local_proxy::convert;

const std::vector<std::string> kFormats = {"anthropic", "openai_responses", "gemini_native",
                                           "openai_chat"};

std::string pretty(const Json& v) { return normalise(v.dump(2)) + "\n"; }

TEST(CanonicalRequests, EachClientFormatGivesItsHub) {
  for (const auto& client : kFormats) {
    auto hub = convert::to_chat(client, fixture("canonical/" + client + ".request.json"));
    ASSERT_TRUE(hub.ok()) << client << ": " << hub.error().message();
    expect_golden(client + ".hub.json", pretty(*hub));
  }
}

TEST(CanonicalRequests, EveryClientUpstreamPairMatchesItsGolden) {
  for (const auto& client : kFormats) {
    for (const auto& upstream : kFormats) {
      if (client == upstream) continue;
      auto doc = convert::request(client, upstream, fixture("canonical/" + client + ".request.json"),
                                  "route-model");
      ASSERT_TRUE(doc.ok()) << client << " -> " << upstream << ": " << doc.error().message();
      expect_golden(client + "-to-" + upstream + ".request.json", pretty(*doc));
    }
  }
}

TEST(CanonicalReplies, EachUpstreamFormatGivesItsHubReply) {
  for (const auto& upstream : kFormats) {
    auto hub = convert::to_chat_response(upstream, fixture("canonical/" + upstream + ".reply.json"));
    ASSERT_TRUE(hub.ok()) << upstream << ": " << hub.error().message();
    expect_golden(upstream + ".hub-reply.json", pretty(*hub));
  }
}

TEST(CanonicalReplies, EveryUpstreamClientPairGivesItsReplyAndStream) {
  for (const auto& upstream : kFormats) {
    for (const auto& client : kFormats) {
      if (client == upstream) continue;
      auto reply = convert::response(client, upstream,
                                     fixture("canonical/" + upstream + ".reply.json"), "route-model");
      ASSERT_TRUE(reply.ok()) << upstream << " -> " << client << ": " << reply.error().message();
      expect_golden(upstream + "-to-" + client + ".reply.json", pretty(*reply));
      auto stream = convert::sse(client, *reply);
      ASSERT_TRUE(stream.ok()) << upstream << " -> " << client;
      expect_golden(upstream + "-to-" + client + ".sse", normalise(*stream));
    }
  }
}

}  // namespace
}  // namespace kovra_test::local_proxy
