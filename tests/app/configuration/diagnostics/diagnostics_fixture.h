// Relay lines on 127.0.0.1 that answer the final diagnostics' two requests
// in one of several ways, and an application object on a temporary data
// directory whose published configuration lists them.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/accounts/account_app.h"
#include "app/configuration/app_engine.h"
#include "app/configuration/diagnostics/final_run.h"
#include "app/state.h"
#include "core/formats/json.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kovra_test::diagnostics {

namespace fs = std::filesystem;
using kovra_core::json::Json;

// One value sets the answers of both endpoints. The status values and Quota replace both,
// EmptyModels changes only the model list, and Truncated and Stall change only the stream.
enum class Behaviour {
  Ok,          // models and a completed stream
  Status401,   // both requests refused with the platform's envelope
  Status403,
  Status429,
  Status500,
  Quota,       // both requests refused for the key's quota
  EmptyModels, // no models, the stream completes
  Truncated,   // the stream ends before completion
  Stall,       // the stream starts and never goes on
};

// The closing blank line ends the event, so several results can be joined with + into one stream.
// The data must be a single line, because only its start gets the data: prefix.
inline std::string sse(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}

// The status goes out only as the HTTP status; the body reports success false and a null data
// whatever the number is.
inline HttpReply envelope(int status, const std::string& message) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = Json{{"success", false}, {"message", message}, {"data", nullptr}}.dump();
  return r;
}

// The certificate every relay line of the tests presents; the application
// object trusts it.
inline const TestChain& relay_chain() {
  // Built on the first call and then shared. Each Relay serves from this chain and
  // AppFixture::start writes its ca_pem for the client; a new chain per call would give the client
  // a CA that did not sign the server's certificate.
  static const TestChain chain = make_test_chain();
  return chain;
}

// One relay line over TLS (published lines are https).
class Relay {
 public:
  // The handlers capture this, so a Relay has to stay at its address while it serves. They read
  // behaviour_ on each request, which lets set() change the answers without registering anything
  // again.
  explicit Relay(Behaviour b = Behaviour::Ok) : server_(relay_chain().server), behaviour_(b) {
    server_.on("GET", "/v1/models", [this](const HttpRequest& r) {
      seen_auth(r);
      // The authorization header is recorded before this check, so last_auth() also shows what a
      // refused request carried.
      if (auto e = error_reply()) return *e;
      HttpReply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      // The empty list is still a well-formed reply: the request succeeds and only its content is
      // lacking.
      reply.body = behaviour_ == Behaviour::EmptyModels ? R"({"object":"list","data":[]})"
                                                        : R"({"object":"list","data":[{"id":"gpt-5"},{"id":"gpt-x"}]})";
      return reply;
    });
    server_.on("POST", "/v1/responses", [this](const HttpRequest& r) {
      seen_auth(r);
      if (auto e = error_reply()) return *e;
      HttpReply reply;
      reply.headers = {{"Content-Type", "text/event-stream"}};
      const std::string created =
          sse("response.created", R"({"type":"response.created","response":{"id":"r1","status":"in_progress"}})");
      const std::string completed = sse(
          "response.completed",
          R"({"type":"response.completed","response":{"id":"r1","status":"completed",)"
          R"("output":[{"type":"message","role":"assistant","status":"completed",)"
          R"("content":[{"type":"output_text","text":"OK"}]}]}})");
      // Only Ok, EmptyModels, Truncated and Stall get this far, as error_reply() has answered for
      // the others. The default branch therefore serves Ok and EmptyModels.
      switch (behaviour_) {
        case Behaviour::Truncated: reply.body = created; break;
        case Behaviour::Stall:
          // The first event goes out at once and the completion is due after 60 seconds. That is
          // beyond the 30 seconds AppFixture::start allows by default, so the client's timeout
          // ends the request first unless a test passes a longer one.
          reply.chunks = {{std::chrono::milliseconds(0), created},
                          {std::chrono::milliseconds(60'000), completed}};
          break;
        default: reply.body = created + completed;
      }
      return reply;
    });
  }

  std::string base() const { return server_.url(""); }
  // Claude Code's check of the same line.
  void serve_messages() {
    // Registered only when a test asks for it. This handler ignores behaviour_ and does not record
    // the authorization header, so it answers with a complete message even on a line set to
    // refuse.
    server_.on("POST", "/v1/messages", [](const HttpRequest&) {
      HttpReply r;
      r.headers = {{"Content-Type", "text/event-stream"}};
      r.body = sse("message_start", R"({"type":"message_start","message":{"type":"message","role":"assistant","id":"m1","content":[]}})") +
               sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
               sse("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"OK"}})") +
               sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
               sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
               sse("message_stop", R"({"type":"message_stop"})");
      return r;
    });
  }
  // Requests to /v1/messages are left out of this sum; count() gives them by path.
  std::size_t requests() const { return server_.count("/v1/models") + server_.count("/v1/responses"); }
  std::size_t count(std::string_view path) const { return server_.count(path); }
  void set(Behaviour b) { behaviour_ = b; }
  // Returns a copy made under the lock, since a handler may be replacing the string at the same
  // moment.
  std::string last_auth() const {
    std::lock_guard lock(m_);
    return auth_;
  }
  HttpServer& server() { return server_; }

 private:
  // An empty result means that the endpoint gives its own answer. Status403 and Quota both reply
  // with 403, so only the message tells them apart.
  std::optional<HttpReply> error_reply() const {
    switch (behaviour_.load()) {
      case Behaviour::Status401: return envelope(401, "invalid token");
      case Behaviour::Status403: return envelope(403, "no group is available for this key");
      case Behaviour::Quota: return envelope(403, "insufficient quota");
      case Behaviour::Status429: return envelope(429, "upstream saturated");
      case Behaviour::Status500: return envelope(500, "upstream exploded");
      default: return std::nullopt;
    }
  }
  void seen_auth(const HttpRequest& r) {
    std::lock_guard lock(m_);
    // A request without the header stores an empty string, so the value of an earlier request does
    // not linger.
    auth_ = r.header("authorization").value_or("");
  }

  HttpServer server_;
  // Atomic because a test calls set() while the handlers may be reading it.
  std::atomic<Behaviour> behaviour_;
  mutable std::mutex m_;
  std::string auth_;
};

struct Line {
  std::string id;
  std::string name;
  std::string base_url;
};

// The list must hold at least one line: the first becomes default_line_id, and front() on an empty
// vector is undefined.
inline HttpReply published(std::uint64_t version, const std::vector<Line>& lines) {
  Json list = Json::array();
  for (const Line& l : lines) list.push_back({{"id", l.id}, {"display_name", l.name}, {"base_url", l.base_url}});
  Json data = {{"product", "kovra-desktop"},
               {"schema_version", 1},
               {"config_version", version},
               {"published_at", "2025-03-01T08:00:00+08:00"},
               {"config",
                {{"codex",
                  {{"default_model", "gpt-x"},
                   {"model_reasoning_effort", nullptr},
                   {"service_tier", nullptr},
                   {"provider_id", "kovrani"},
                   {"provider_name", "Kovrani"},
                   {"windows", {{"sandbox", nullptr}}}}},
                 {"claude", {{"default_model", "claude-x"}}},
                 {"relay", {{"default_line_id", lines.front().id}, {"lines", list}}}}}};
  HttpReply r;
  // The tag follows the version: version 2 gives W/"desktop-config-2", so a client can tell a
  // republished configuration from the one it holds.
  r.headers = {{"Content-Type", "application/json"},
               {"ETag", "W/\"desktop-config-" + std::to_string(version) + "\""}};
  r.body = Json{{"success", true}, {"message", "ok"}, {"data", data}}.dump();
  return r;
}

// The platform's published configuration, scripted; the last reply repeats.
class Platform {
 public:
  Platform() {
    // The request is not looked at, so a conditional one also gets the full reply. Before the
    // first publish() that is a default-constructed HttpReply.
    server_.on("GET", "/api/desktop/config", [this](const HttpRequest&) {
      std::lock_guard lock(m_);
      return reply_;
    });
  }
  void publish(std::uint64_t version, const std::vector<Line>& lines) {
    // The reply is replaced under the lock the handler takes, so a request sees either the old
    // configuration or the new one, not a mixture.
    std::lock_guard lock(m_);
    reply_ = published(version, lines);
  }
  std::string issuer() const { return server_.url(""); }

 private:
  HttpServer server_;
  std::mutex m_;
  HttpReply reply_;
};

// A temporary data directory, Codex and Claude homes, a file secure store
// and an application object whose published lines are `lines`.
struct AppFixture {
  // Declared first because the guards below build their paths from it. Members are destroyed in
  // reverse order, so the fixture lets go of app before the platform, the guards and this
  // directory.
  TempDir dir;
  EnvGuard codex_home{"CODEX_HOME", (dir / "codex").string()};
  EnvGuard claude_home{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
  EnvGuard data{"KOVRA_DATA_DIR", (dir / "data").string()};
  EnvGuard vault_file{"KOVRA_VAULT_FILE", (dir / "vault.json").string()};
  Platform platform;
  std::shared_ptr<kovra_app::state::App> app;
  std::uint64_t version = 1;

  // Starts the App; `timeout` bounds each relay request.
  kovra_core::Result<void> start(const std::vector<Line>& lines,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                 bool refresh = true) {
    // The issuer and the relay address are not in the options given to App::create; they are
    // stored in the settings, which must be saved before it runs.
    auto s = kovra_core::settings::Settings::defaults();
    s.issuer = platform.issuer();
    s.client_id = "desktop";
    s.relay_base_url = lines.front().base_url;
    KOVRA_TRY(s.save());
    platform.publish(version, lines);
    kovra_app::state::AppOptions o;
    o.api_client.http.use_system_proxy = false;
    o.api_client.http.timeout = timeout;
    const fs::path ca = dir / "relay-ca.pem";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the App is created with its path.
    std::ofstream(ca) << relay_chain().ca_pem;
    o.api_client.http.ca_file = ca.string();
    app = KOVRA_TRY(kovra_app::state::App::create(o));
    // With refresh false the configuration is published but not yet fetched, which leaves the
    // first fetch to the test.
    if (refresh) KOVRA_TRY(app->refresh_desktop_config(false));
    return kovra_core::ok();
  }

  // The version is raised first, so the first call after start() publishes 2. The App is not told;
  // it has to refresh to see the new lines.
  void republish(const std::vector<Line>& lines) { platform.publish(++version, lines); }

  kovra_app::AccountContext context() {
    // The callback fails on each call with AuthFailed, so the tests run as a user who is not
    // signed in.
    return kovra_app::account_context(*app, [] {
      return kovra_core::Result<kovra_core::SecretString>(
          kovra_core::KovraError(kovra_core::ErrorCode::AuthFailed, "not signed in"));
    });
  }

  kovra_app::configuration::Engine engine() {
    auto e = kovra_app::configuration::engine_for_app(*app, context());
    // Both checks are replaced so that results do not depend on which tools the machine has. Each
    // call builds a new engine, so a change to one does not carry over to the next.
    e.services.codex_installed = [] { return true; };
    e.services.claude_installed = [] { return true; };
    return e;
  }
};

}  // namespace kovra_test::diagnostics
