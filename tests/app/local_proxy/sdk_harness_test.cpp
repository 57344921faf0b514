// The official client SDKs (npm openai, @anthropic-ai/sdk, @google/genai in
// tests/peers-sdk) against a loopback server that converts each request to
// another protocol, answers with that protocol's canonical reply converted
// back, and synthesises the stream when the client asked for one: the SDKs'
// own parsers and stream helpers must accept what the conversion writes.
#include <filesystem>
#include <string>

#include "app/local_proxy/convert.h"
#include "convert_support.h"
#include "support/http_server.h"
#include "support/subprocess.h"

namespace kovra_test::local_proxy {
namespace {

namespace convert = kovra_app::local_proxy::convert;
namespace fs = std::filesystem;

// Serves as the list of upstream sides. Each name is also a path segment and the stem of a
// fixture: "openai_chat" needs canonical/openai_chat.reply.json.
const char* const kFormats[] = {"anthropic", "openai_responses", "gemini_native", "openai_chat"};

// Nothing is forwarded: the converted request is only checked for success and then dropped, and
// the reply is the upstream's fixture whatever was asked. A request that won't convert gives 400,
// a reply or stream that won't gives 502, so the status tells which direction failed.
HttpReply serve(const std::string& upstream, const std::string& client, bool stream_path,
                const HttpRequest& req) {
  auto json_reply = [](int status, const std::string& body, const char* type = "application/json") {
    HttpReply r;
    r.status = status;
    r.headers = {{"Content-Type", type}};
    r.body = body;
    return r;
  };
  if (!Json::accept(req.body)) return json_reply(400, R"({"error":{"message":"not JSON"}})");
  Json body = Json::parse(req.body);
  // Two signs of streaming: the path for Gemini, the body's flag for the others. Only a JSON true
  // counts, not 1 or "true". Read here because the next statement moves the body away.
  const bool stream = stream_path || (body.contains("stream") && body["stream"] == true);
  auto upstream_request = convert::request(client, upstream, std::move(body), "route-model");
  if (!upstream_request.ok()) {
    return json_reply(400, Json{{"error", {{"message", upstream_request.error().message()}}}}.dump());
  }
  // The arguments stay client first, then upstream, as for the request, though the data now runs
  // from upstream to client.
  auto reply = convert::response(client, upstream, fixture("canonical/" + upstream + ".reply.json"),
                                 "route-model");
  if (!reply.ok()) return json_reply(502, Json{{"error", {{"message", reply.error().message()}}}}.dump());
  if (!stream) return json_reply(200, reply->dump());
  auto events = convert::sse(client, *reply);
  if (!events.ok()) return json_reply(502, Json{{"error", {{"message", events.error().message()}}}}.dump());
  return json_reply(200, *events, "text/event-stream");
}

TEST(SdkHarness, OfficialSdksParseConvertedRepliesAndStreams) {
  const fs::path peers = fs::path(KOVRA_SOURCE_DIR) / "tests" / "peers-sdk";
  for (const char* package : {"openai", "@anthropic-ai/sdk", "@google/genai"}) {
    ASSERT_TRUE(fs::exists(peers / "node_modules" / package / "package.json"))
        << "npm " << package << " missing: run scripts/setup.sh";
  }
  HttpServer server;
  for (const std::string upstream : kFormats) {
    const std::string prefix = "/u/" + upstream;
    // The handler copies its three values since it runs after this loop turn has ended; the outer
    // lambda may hold references because it is called only within the turn. An Anthropic request
    // for a chat upstream arrives at /u/openai_chat/v1/messages.
    auto route = [&](const std::string& path, const std::string& client, bool stream_path) {
      server.on("POST", prefix + path, [upstream, client, stream_path](const HttpRequest& req) {
        return serve(upstream, client, stream_path, req);
      });
    };
    route("/v1/messages", "anthropic", false);
    route("/v1/responses", "openai_responses", false);
    route("/v1/chat/completions", "openai_chat", false);
    route("/v1beta/models/route-model:generateContent", "gemini_native", false);
    route("/v1beta/models/route-model:streamGenerateContent", "gemini_native", true);
  }
  const auto result = run_process({"/usr/bin/env", "node", (peers / "sdk_harness.mjs").string(),
                                   server.url(""),
                                   (fixture_dir() / "canonical").string()});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out.find("FAILED"), std::string::npos) << result.out;
  std::size_t passed = 0;
  // Counts every "ok " in the output, wherever it stands. The exact total below catches pairs that
  // were skipped without a failure or a bad exit code.
  for (std::size_t at = 0; (at = result.out.find("ok ", at)) != std::string::npos; ++at) ++passed;
  EXPECT_EQ(passed, 12u) << result.out;  // every client/upstream pair
}

}  // namespace
}  // namespace kovra_test::local_proxy
