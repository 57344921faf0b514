/*
 * Builds canned replies that carry one given text in the event or message shapes of two model
 * APIs, plus a set of environment changes for a client process. Both reply builders frame their
 * events through sse; responses_stream hands them over as separate chunks, while messages_reply
 * joins them into one body or, without streaming, returns a single JSON document. Ids and token
 * counts are fixed.
 */
#include "support/peer_replies.h"

#include "core/formats/json.h"

namespace kovra_test {

namespace {

using kovra_core::json::Json;

// The blank line ends the event. dump() without an indent escapes newlines inside strings, so the
// data stays on one line whatever the text holds.
std::string sse(const std::string& type, const Json& data) {
  return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

}  // namespace

HttpReply responses_stream(std::string_view text) {
  const std::string answer(text);
  HttpReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  // This finished message appears twice below, as the done item and in the completed response's
  // output, so the two agree. Json::array keeps the content a list even with one element.
  const Json message = {{"type", "message"}, {"role", "assistant"}, {"id", "msg_1"},
                        {"status", "completed"},
                        {"content", Json::array({{{"type", "output_text"}, {"text", answer}}})}};
  const Json events[] = {
      {{"type", "response.created"}, {"response", {{"id", "resp_1"}, {"status", "in_progress"}}}},
      {{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"delta", answer}},
      {{"type", "response.output_item.done"}, {"item", message}},
      {{"type", "response.completed"},
       {"response",
        {{"id", "resp_1"}, {"status", "completed"}, {"output", Json::array({message})},
         {"usage", {{"input_tokens", 3}, {"output_tokens", 2}, {"total_tokens", 5}}}}}},
  };
  // The event name is taken from the payload's own type, so the two cannot differ. A non-empty
  // chunks list also selects chunked sending over body.
  for (const Json& e : events) {
    reply.chunks.push_back({std::chrono::milliseconds(0), sse(e["type"].get<std::string>(), e)});
  }
  return reply;
}

HttpReply messages_reply(const HttpRequest& request, std::string_view text) {
  const std::string answer(text);
  // With exceptions off, malformed JSON yields a discarded value that is not an object: the model
  // becomes "unknown" and the reply is not streamed.
  Json body = Json::parse(request.body, nullptr, false);
  const std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                                ? body["model"].get<std::string>()
                                : "unknown";
  // Starts as the message looks before any output: empty content, null stop_reason, 0 output
  // tokens. The plain reply fills in the first two; the stream sends it as it is.
  Json message = {{"id", "msg_loopback"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model},
                  {"content", Json::array()},
                  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage", {{"input_tokens", 3}, {"output_tokens", 0}}}};
  HttpReply reply;
  if (!(body.is_object() && body.value("stream", false))) {
    message["content"] = Json::array({{{"type", "text"}, {"text", answer}}});
    message["stop_reason"] = "end_turn";
    reply.headers = {{"content-type", "application/json"}};
    reply.body = message.dump();
    return reply;
  }
  reply.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  // The text arrives only in the delta, between the start and stop of block 0. The stop reason
  // follows in message_delta, where output_tokens goes from 0 to 6.
  reply.body = sse("message_start", {{"type", "message_start"}, {"message", message}}) +
               sse("content_block_start", {{"type", "content_block_start"},
                                           {"index", 0},
                                           {"content_block", {{"type", "text"}, {"text", ""}}}}) +
               sse("content_block_delta", {{"type", "content_block_delta"},
                                           {"index", 0},
                                           {"delta", {{"type", "text_delta"}, {"text", answer}}}}) +
               sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
               sse("message_delta", {{"type", "message_delta"},
                                     {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                     {"usage", {{"output_tokens", 6}}}}) +
               sse("message_stop", {{"type", "message_stop"}});
  return reply;
}

std::map<std::string, std::string> claude_offline_environment(const std::string& work) {
  std::map<std::string, std::string> env;
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
                           "ANTHROPIC_MODEL", "http_proxy", "https_proxy", "HTTP_PROXY",
                           "HTTPS_PROXY", "NODE_OPTIONS"}) {
    env[name] = "";
  }
  env["DISABLE_AUTOUPDATER"] = "1";
  env["DISABLE_TELEMETRY"] = "1";
  env["DISABLE_ERROR_REPORTING"] = "1";
  env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  env["NO_PROXY"] = "127.0.0.1";
  // This only sets the variable; nothing here changes the working directory.
  env["PWD"] = work;
  return env;
}

}  // namespace kovra_test
