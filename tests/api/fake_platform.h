// A stand-in for the platform on 127.0.0.1: the account API with its reply
// envelope and the relay, answering what each test registers and keeping
// every request it receives.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "core/formats/json.h"
#include "support/http_server.h"

namespace kovra_test {

inline constexpr const char* kToken = "tok-0123456789-secret";

class FakePlatform {
 public:
  // Registers a handler that also records the request.
  void on(const std::string& method, const std::string& path, HttpServer::Handler handler) {
    server.on(method, path, [this, handler = std::move(handler)](const HttpRequest& r) {
      {
        std::lock_guard lock(m_);
        requests_.push_back(r);
      }
      return handler(r);
    });
  }
  // Always the same reply.
  void reply(const std::string& method, const std::string& path, HttpReply reply) {
    on(method, path, [reply](const HttpRequest&) { return reply; });
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  HttpRequest last() const {
    std::lock_guard lock(m_);
    return requests_.empty() ? HttpRequest{} : requests_.back();
  }

  // "http://127.0.0.1:<port>", usable as a loopback issuer.
  std::string origin() const { return server.url(""); }

  // A client whose account and relay requests both come here.
  kovra_api::client::ApiClient client(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    kovra_api::client::ApiClientOptions options;
    options.http.use_system_proxy = false;
    options.http.timeout = timeout;
    options.announcements_timeout = std::min(options.announcements_timeout, timeout);
    options.analytics_timeout = std::min(options.analytics_timeout, timeout);
    return kovra_api::client::ApiClient::create(origin(), origin(), options).value();
  }

  HttpServer server;

 private:
  mutable std::mutex m_;
  std::vector<HttpRequest> requests_;
};

inline HttpReply json_reply(int status, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// The platform's envelope around `data` (a JSON text).
inline std::string envelope(const std::string& data) {
  return R"({"success":true,"message":"","data":)" + data + "}";
}
inline std::string failed_envelope(const std::string& message) {
  return kovra_core::json::Json{{"success", false}, {"message", message}}.dump();
}

// A successful envelope padded with white space to exactly `size` bytes.
inline std::string envelope_of_size(const std::string& data, std::size_t size) {
  std::string body = envelope(data);
  if (body.size() < size) body.append(size - body.size(), ' ');
  return body;
}

}  // namespace kovra_test
