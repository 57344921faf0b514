// Test-only: the platform of the browser road on 127.0.0.1. The account API
// (keys, balance, key options, statistics, minted keys) and the published
// desktop configuration on plain HTTP, and two relay lines "main" and
// "backup" over TLS that answer the model list, streamed Responses and
// Messages, and Gemini's native API for one model. Their CA certificate is
// written to the file named by the first argument (the tools refuse a server
// certificate that is its own CA). The lines serve Responses over a
// WebSocket as well, as the Codex configuration written for them advertises.
//
//   GET /__test/answered   {"main": [{"path", "authorization"}…], "backup": […],
//                           "gemini": [{"path", "key"}…] (both lines)}
//   POST /__test/refuse    body: "main", "backup" or empty; that line refuses
//                           every key with 401 from then on (empty: none does)
//
// Prints {"origin":…,"lines":{"main":…,"backup":…}} on its first line, then
// serves until its standard input closes.
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/agent_support.h"
#include "shell/loopback_platform.h"

namespace {

using kovra_test::PageJson;

// The Responses requests a line's WebSocket was sent, by the upgrade
// request that opened it.
struct SocketRequests {
  std::mutex m;
  std::vector<kovra_test::HttpRequest> seen;
};

PageJson answered(const kovra_test::RelayLine& line, SocketRequests& sockets) {
  PageJson out = PageJson::array();
  for (const auto& r : line.answered()) {
    out.push_back({{"path", r.path}, {"authorization", r.header("authorization").value_or("")}});
  }
  std::lock_guard lock(sockets.m);
  for (const auto& r : sockets.seen) {
    out.push_back({{"path", r.path}, {"authorization", r.header("authorization").value_or("")}});
  }
  return out;
}

// Responses over a WebSocket on `line`: each "response.create" message is
// answered with the events of a streamed response, one a message; one that
// asks for no generation (a warm-up) gets an empty completed response.
void serve_responses_socket(kovra_test::RelayLine& line, SocketRequests& sockets) {
  kovra_test::HttpServer::WebSocketHandler endpoint;
  endpoint.admit = [&line](const kovra_test::HttpRequest&) -> std::optional<kovra_test::HttpReply> {
    if (line.refuse_keys) return kovra_test::RelayLine::refused();
    return std::nullopt;
  };
  endpoint.message = [&sockets](const kovra_test::HttpRequest& upgrade, const std::string& text) {
    const PageJson request = PageJson::parse(text, nullptr, false);
    std::vector<std::string> out;
    if (!request.is_object() || request.value("type", "") != "response.create") {
      out.push_back(PageJson{{"type", "error"},
                             {"status", 400},
                             {"error", {{"type", "invalid_request_error"}, {"message", "expected response.create"}}}}
                        .dump());
      return out;
    }
    const bool generate = !request.contains("generate") || request["generate"] != false;
    const std::string id = generate ? "resp_1" : "resp_0";
    const PageJson usage = {{"input_tokens", generate ? 3 : 0},
                            {"output_tokens", generate ? 2 : 0},
                            {"total_tokens", generate ? 5 : 0}};
    out.push_back(PageJson{{"type", "response.created"}, {"response", {{"id", id}, {"status", "in_progress"}}}}.dump());
    PageJson output = PageJson::array();
    if (generate) {
      {
        std::lock_guard lock(sockets.m);
        sockets.seen.push_back(upgrade);
      }
      const PageJson message = {
          {"type", "message"}, {"role", "assistant"}, {"id", "msg_1"}, {"status", "completed"},
          {"content", PageJson::array({{{"type", "output_text"}, {"text", kovra_test::kRelayAnswer}}})}};
      PageJson added = message;
      added["status"] = "in_progress";
      added["content"] = PageJson::array();
      out.push_back(PageJson{{"type", "response.output_item.added"}, {"output_index", 0}, {"item", added}}.dump());
      out.push_back(PageJson{{"type", "response.output_text.delta"},
                             {"item_id", "msg_1"},
                             {"output_index", 0},
                             {"content_index", 0},
                             {"delta", kovra_test::kRelayAnswer}}
                        .dump());
      out.push_back(PageJson{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", message}}.dump());
      output.push_back(message);
    }
    out.push_back(PageJson{{"type", "response.completed"},
                           {"response", {{"id", id}, {"status", "completed"}, {"output", output}, {"usage", usage}}}}
                      .dump());
    return out;
  };
  line.server().on_websocket("/v1/responses", std::move(endpoint));
}

constexpr const char* kGeminiModel = "gemini-2.5-pro";

// Gemini's native API on `line`: every request is answered with the relay's
// answer (streamed when asked to) and noted in `seen`.
void serve_gemini(kovra_test::RelayLine& line, PageJson& seen, std::mutex& m) {
  line.server().on("GET", "/v1/models", [&line](const kovra_test::HttpRequest&) {
    if (line.refuse_keys) return kovra_test::RelayLine::refused();
    return kovra_test::json_reply(
        R"({"object":"list","data":[{"id":"gpt-5"},{"id":"claude-sonnet-4-5"},{"id":"gemini-2.5-pro"}]})");
  });
  for (const char* method : {":streamGenerateContent", ":generateContent", ":countTokens"}) {
    line.server().on(
        "POST", std::string("/v1beta/models/") + kGeminiModel + method,
        [&seen, &m](const kovra_test::HttpRequest& r) {
          {
            std::lock_guard lock(m);
            seen.push_back({{"path", r.path}, {"key", r.header("x-goog-api-key").value_or("")}});
          }
          const std::string reply =
              std::string(R"({"candidates":[{"content":{"role":"model","parts":[{"text":")") +
              kovra_test::kRelayAnswer +
              R"("}]},"finishReason":"STOP","index":0}],)"
              R"("usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":5,"totalTokenCount":10}})";
          kovra_test::HttpReply out;
          if (r.query.find("alt=sse") != std::string::npos) {
            out.headers = {{"content-type", "text/event-stream"}};
            out.body = "data: " + reply + "\r\n\r\n";
          } else {
            out.headers = {{"content-type", "application/json"}};
            out.body = r.path.ends_with(":countTokens") ? R"({"totalTokens":5})" : reply;
          }
          return out;
        });
  }
}

// Chat Completions on `line`, streamed as WorkBuddy's connection check asks.
void serve_chat(kovra_test::RelayLine& line) {
  line.server().on("POST", "/v1/chat/completions", [](const kovra_test::HttpRequest&) {
    kovra_test::HttpReply out;
    out.headers = {{"content-type", "text/event-stream"}};
    out.body = std::string(R"(data: {"choices":[{"delta":{"content":")") + kovra_test::kRelayAnswer +
               R"("},"finish_reason":"stop"}]})" "\n\ndata: [DONE]\n\n";
    return out;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kovra-loopback-platform CA_FILE\n";
    return 2;
  }
  const kovra_test::TestChain chain = kovra_test::make_test_chain();
  std::ofstream(argv[1], std::ios::binary | std::ios::trunc) << chain.ca_pem;
  kovra_test::RelayLine main_line(chain.server);
  kovra_test::RelayLine backup_line(chain.server);
  PageJson gemini = PageJson::array();
  std::mutex gemini_m;
  serve_gemini(main_line, gemini, gemini_m);
  serve_gemini(backup_line, gemini, gemini_m);
  serve_chat(main_line);
  serve_chat(backup_line);
  SocketRequests main_sockets;
  SocketRequests backup_sockets;
  serve_responses_socket(main_line, main_sockets);
  serve_responses_socket(backup_line, backup_sockets);
  const auto account = kovra_test::make_loopback_account({"gpt-5", "claude-sonnet-4-5"});
  kovra_test::HttpServer& server = account->server();
  const std::string config =
      kovra_test::published_config(1, {{"main", main_line.base()}, {"backup", backup_line.base()}});
  server.on("GET", "/api/desktop/config", [config](const kovra_test::HttpRequest&) {
    kovra_test::HttpReply r = kovra_test::json_reply(config);
    r.headers.push_back({"ETag", "W/\"desktop-config-1\""});
    return r;
  });
  server.on("GET", "/__test/answered", [&](const kovra_test::HttpRequest&) {
    std::lock_guard lock(gemini_m);
    return kovra_test::json_reply(
        PageJson{{"main", answered(main_line, main_sockets)},
                 {"backup", answered(backup_line, backup_sockets)},
                 {"gemini", gemini}}
            .dump());
  });
  server.on("POST", "/__test/refuse", [&](const kovra_test::HttpRequest& r) {
    main_line.refuse_keys = r.body == "main";
    backup_line.refuse_keys = r.body == "backup";
    return kovra_test::json_reply("null");
  });
  server.on("GET", "/__test/secrets", [&](const kovra_test::HttpRequest&) {
    return kovra_test::json_reply(PageJson(account->secrets()).dump());
  });
  std::string origin = server.url("");
  std::cout << PageJson{{"origin", origin},
                        {"lines", {{"main", main_line.base()}, {"backup", backup_line.base()}}}}
                   .dump()
            << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
