// A stand-in for the platform's published-configuration endpoint on
// 127.0.0.1: scripted replies in order (the last one repeats) and the
// entity tag each request sent.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace kovra_test {

inline std::string config_body(std::uint64_t version, const std::string& line_url) {
  return std::string(R"({"success":true,"message":"ok","data":{)") +
         R"("product":"kovra-desktop","schema_version":1,"config_version":)" +
         std::to_string(version) + R"(,"published_at":"2025-03-01T08:00:00+08:00","config":{)" +
         R"("codex":{"default_model":"gpt-x","model_reasoning_effort":null,"service_tier":null,)" +
         R"("provider_id":"kovrani","provider_name":"Kovrani","windows":{"sandbox":null}},)" +
         R"("claude":{"default_model":"claude-x"},)" +
         R"("relay":{"default_line_id":"main","lines":[{"id":"main","display_name":"Main",)" +
         R"("base_url":")" + line_url + R"("}]}}}})";
}

inline HttpReply config_reply(std::uint64_t version,
                              const std::string& line_url = "https://relay.example.com") {
  HttpReply r;
  r.headers = {{"Content-Type", "application/json"},
               {"ETag", "W/\"desktop-config-" + std::to_string(version) + "\""}};
  r.body = config_body(version, line_url);
  return r;
}

inline HttpReply status_reply(int status,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpReply r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

class ConfigPlatform {
 public:
  ConfigPlatform() {
    server_.on("GET", "/api/desktop/config", [this](const HttpRequest& request) {
      std::lock_guard lock(m_);
      tags_.push_back(request.header("if-none-match"));
      HttpReply reply = replies_.front();
      if (replies_.size() > 1) replies_.pop_front();
      return reply;
    });
  }

  // Replies for the next requests, in order; the last one then repeats.
  void script(std::deque<HttpReply> replies) {
    std::lock_guard lock(m_);
    replies_ = std::move(replies);
  }
  std::string issuer() const { return server_.url(""); }
  std::size_t requests() const { return server_.count("/api/desktop/config"); }
  std::optional<std::string> last_tag() const {
    std::lock_guard lock(m_);
    return tags_.empty() ? std::nullopt : tags_.back();
  }

 private:
  HttpServer server_;
  mutable std::mutex m_;
  std::deque<HttpReply> replies_{status_reply(503)};
  std::vector<std::optional<std::string>> tags_;
};

}  // namespace kovra_test
