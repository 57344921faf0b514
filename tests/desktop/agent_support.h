// What the tools-page command tests share: the signed-in application of
// page_commands_support.h with temporary Codex and Claude Code homes, a
// published configuration naming relay lines, and relay lines over TLS on
// 127.0.0.1 that answer the model list, streamed Responses and Messages.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/additional_clients/configure.h"
#include "app/configuration/app_engine.h"
#include "desktop/additional_client_commands.h"
#include "desktop/agent_commands.h"
#include "desktop/line_commands.h"
#include "desktop/page_commands_support.h"

namespace kovra_test {

// Pasted unescaped into the hand-written JSON of answer_gemini(), so it must stay free of quotes,
// backslashes and control characters. The other replies pass it through dump(), which escapes it.
inline constexpr const char* kRelayAnswer = "PONG-FROM-THE-LOOPBACK-LINE";
inline constexpr const char* kCliKey = "kv-agents-page-secret-0123456789";

// The blank line at the end closes the event. dump() without an indent gives one line and escapes
// newlines inside strings, so a single data: line holds the whole object.
inline std::string sse_event(const std::string& type, const PageJson& data) {
  return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

// The answer text travels three times: in the delta, in the finished item and in the completed
// response. The last two share one message object and so cannot drift apart; the token counts add
// up as 3 + 2 = 5.
inline HttpReply responses_reply() {
  const PageJson message = {
      {"type", "message"}, {"role", "assistant"}, {"id", "msg_1"}, {"status", "completed"},
      {"content", PageJson::array({{{"type", "output_text"}, {"text", kRelayAnswer}}})}};
  HttpReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.body =
      sse_event("response.created", {{"type", "response.created"},
                                     {"response", {{"id", "resp_1"}, {"status", "in_progress"}}}}) +
      sse_event("response.output_text.delta",
                {{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"delta", kRelayAnswer}}) +
      sse_event("response.output_item.done", {{"type", "response.output_item.done"}, {"item", message}}) +
      sse_event("response.completed",
                {{"type", "response.completed"},
                 {"response",
                  {{"id", "resp_1"},
                   {"status", "completed"},
                   {"output", PageJson::array({message})},
                   {"usage", {{"input_tokens", 3}, {"output_tokens", 2}, {"total_tokens", 5}}}}}});
  return reply;
}

inline HttpReply messages_reply(const HttpRequest& request) {
  // With exceptions turned off, a malformed body yields a discarded value that is not an object.
  // Such a request gets model "unknown" and the unstreamed reply instead of throwing inside the
  // handler.
  PageJson body = PageJson::parse(request.body, nullptr, false);
  const std::string model =
      body.is_object() && body.contains("model") && body["model"].is_string()
          ? body["model"].get<std::string>()
          : "unknown";
  // Starts as the empty shell that message_start must carry: no content and a null stop_reason.
  // The unstreamed branch fills in both, while the stream delivers them in later events.
  PageJson message = {{"id", "msg_loopback"},   {"type", "message"},
                      {"role", "assistant"},    {"model", model},
                      {"content", PageJson::array()}, {"stop_reason", nullptr},
                      {"stop_sequence", nullptr},
                      {"usage", {{"input_tokens", 3}, {"output_tokens", 0}}}};
  HttpReply reply;
  // Taken when "stream" is absent or false, or when the body is not a JSON object; the whole
  // message then goes out as a single JSON document.
  if (!(body.is_object() && body.value("stream", false))) {
    message["content"] = PageJson::array({{{"type", "text"}, {"text", kRelayAnswer}}});
    message["stop_reason"] = "end_turn";
    reply.headers = {{"content-type", "application/json"}};
    reply.body = message.dump();
    return reply;
  }
  reply.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  reply.body =
      sse_event("message_start", {{"type", "message_start"}, {"message", message}}) +
      sse_event("content_block_start", {{"type", "content_block_start"},
                                        {"index", 0},
                                        {"content_block", {{"type", "text"}, {"text", ""}}}}) +
      sse_event("content_block_delta", {{"type", "content_block_delta"},
                                        {"index", 0},
                                        {"delta", {{"type", "text_delta"}, {"text", kRelayAnswer}}}}) +
      sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
      sse_event("message_delta",
                {{"type", "message_delta"},
                 {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                 {"usage", {{"output_tokens", 6}}}}) +
      sse_event("message_stop", {{"type", "message_stop"}});
  return reply;
}

// One relay line over TLS. Counts the requests that reached it.
class RelayLine {
 public:
  // The handlers capture this, so a line has to stay at the address where it was built; the mutex
  // and atomic members already rule out copying and moving.
  explicit RelayLine(const TlsIdentity& tls) : server_(tls) {
    server_.on("GET", "/v1/models", [this](const HttpRequest&) {
      if (refuse_keys) return refused();
      return json_reply(R"({"object":"list","data":[{"id":"gpt-5"},{"id":"claude-sonnet-4-5"}]})");
    });
    server_.on("GET", "/api/status", [](const HttpRequest&) {
      return json_reply(R"({"success":true})");
    });
    server_.on("POST", "/v1/responses", [this](const HttpRequest& r) {
      // Recorded before the flags are read, so a request answered with 401 or 503 still shows up
      // in answered(). One request during fail_responses gives a size of 1.
      record(r);
      // Tested before fail_responses: with both flags set the client sees 401, not 503.
      if (refuse_keys) return refused();
      if (fail_responses) return json_reply(R"({"error":{"message":"down"}})", 503);
      return responses_reply();
    });
    server_.on("POST", "/v1/messages", [this](const HttpRequest& r) {
      record(r);
      return messages_reply(r);
    });
  }
  std::string base() const { return server_.url(""); }
  // Returns a copy taken under the lock, so a test can walk through it while further requests
  // arrive. It holds the Responses and Messages posts; model list, status and Gemini requests are
  // not recorded.
  std::vector<HttpRequest> answered() const {
    std::lock_guard lock(m_);
    return seen_;
  }
  HttpServer& server() { return server_; }
  // Also answers Gemini's own protocol: gemini-2.5-pro in the model list and
  // a streamed answer to it.
  void answer_gemini() {
    server_.on("GET", "/v1/models", [](const HttpRequest&) {
      return json_reply(R"({"object":"list","data":[{"id":"gpt-5"},{"id":"claude-sonnet-4-5"},{"id":"gemini-2.5-pro"}]})");
    });
    // The model name is part of the path, so it has to match the id added to the list above.
    server_.on("POST", "/v1beta/models/gemini-2.5-pro:streamGenerateContent", [](const HttpRequest&) {
      HttpReply out;
      out.headers = {{"content-type", "text/event-stream"}};
      // One data: chunk is the whole stream, as it carries both the text and finishReason STOP. It
      // has no event: line and ends in CRLF pairs, which is why sse_event() is not used.
      out.body = std::string(R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":")") + kRelayAnswer +
                 R"("}]},"finishReason":"STOP","index":0}]})" + "\r\n\r\n";
      return out;
    });
  }
  // Streamed Responses requests fail with 503 while set.
  std::atomic<bool> fail_responses{false};
  // Every key is refused with 401 while set (the model list's handler, when
  // replaced, asks refused_reply()).
  std::atomic<bool> refuse_keys{false};
  // Static and public, so a handler that holds no RelayLine can return the same 401.
  static HttpReply refused() {
    return json_reply(R"({"error":{"message":"Invalid API key","type":"invalid_request_error","code":"invalid_api_key"}})", 401);
  }

 private:
  void record(const HttpRequest& r) {
    std::lock_guard lock(m_);
    seen_.push_back(r);
  }
  HttpServer server_;
  mutable std::mutex m_;
  std::vector<HttpRequest> seen_;
};

// Binary mode keeps line endings as they are on disk, so comparisons are byte for byte. A file
// that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders and replaces earlier content. The temporary stream closes at the
// end of the statement, so a read_bytes() right after it sees the full text.
inline void write_bytes(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The published configuration with the given lines (id → base URL).
inline std::string published_config(std::uint64_t version,
                                    const std::vector<std::pair<std::string, std::string>>& lines) {
  PageJson list = PageJson::array();
  for (const auto& [id, url] : lines) {
    list.push_back({{"id", id}, {"display_name", id}, {"base_url", url}});
  }
  // lines must not be empty, since front() supplies default_line_id. Order matters: with "main"
  // then "backup", the default is "main".
  const PageJson doc = {
      {"success", true},
      {"message", "ok"},
      {"data",
       {{"product", "kovra-desktop"},
        {"schema_version", 1},
        {"config_version", version},
        {"published_at", "2025-03-01T08:00:00+08:00"},
        {"config",
         {{"codex",
           {{"default_model", "gpt-5"},
            {"model_reasoning_effort", nullptr},
            {"service_tier", nullptr},
            {"provider_id", "kovrani"},
            {"provider_name", "Kovrani"},
            {"windows", {{"sandbox", nullptr}}}}},
          {"claude", {{"default_model", "claude-sonnet-4-5"}}},
          {"relay", {{"default_line_id", lines.front().first}, {"lines", list}}}}}}}};
  return doc.dump();
}

// The signed-in application with two relay lines "main" and "backup", the
// default command-line key, the tools' homes under the temporary folder and
// the tools' commands installed on the engine's view.
class AgentsFixture : public PageCommandsFixture {
 public:
  AgentsFixture()
      : codex_home_("CODEX_HOME", (dir_ / "codex").string()),
        claude_home_("CLAUDE_CONFIG_DIR", (dir_ / "claude").string()),
        home_("HOME", (dir_ / "home").string()) {
    // Only this home folder is created here; the codex and claude folders are just named, and
    // write_bytes() creates them when a test puts a file there.
    std::filesystem::create_directories(dir_ / "home");
    // Written before anything starts, because the API client, the speed test and the additional
    // clients' probes are all given this path as their CA file.
    std::ofstream(dir_ / "ca.pem") << chain.ca_pem;
    server.on("GET", "/api/desktop/config", [this](const HttpRequest&) {
      // One lock covers body and version, so the ETag belongs to the configuration sent with it.
      // After the constructor's set_lines() it is W/"desktop-config-1".
      std::lock_guard lock(config_m_);
      HttpReply r = json_reply(config_);
      r.headers.push_back({"ETag", "W/\"desktop-config-" + std::to_string(version_) + "\""});
      return r;
    });
    set_lines({{"main", main.base()}, {"backup", backup.base()}});
    EXPECT_TRUE(kovra_core::vault::Vault::open().set("cli-key", kCliKey).ok());
  }

  // Publishes a new configuration under the next version, so a second call changes both
  // config_version and the ETag to 2. The list must have at least one line.
  void set_lines(const std::vector<std::pair<std::string, std::string>>& lines) {
    std::lock_guard lock(config_m_);
    ++version_;
    config_ = published_config(version_, lines);
  }

  // Separate from the constructor so that a test can first set probes, which is read once here.
  void start_agents() {
    kovra_app::state::AppOptions o;
    o.api_client.http.use_system_proxy = false;
    o.api_client.http.ca_file = (dir_ / "ca.pem").string();
    o.line_probes = probes ? probes : std::make_shared<kovra_desktop::LineProbeRuns>();
    start(o);
    kovra_desktop::LineCommandOptions lines;
    // Built by the same function as the options for the agent commands below, so both command sets
    // see the same engine adjustments.
    lines.agents = agent_options();
    lines.speed_test.ca_file = (dir_ / "ca.pem").string();
    kovra_desktop::register_agent_commands(table, state, agent_options());
    kovra_desktop::register_line_commands(table, state, lines);
  }

  kovra_desktop::agents::AgentCommandOptions agent_options() {
    kovra_desktop::agents::AgentCommandOptions o;
    // Reports both tools as installed, so the outcome does not depend on what the machine running
    // the tests has.
    o.adjust_engine = [](kovra_app::configuration::Engine& e) {
      e.services.codex_installed = [] { return true; };
      e.services.claude_installed = [] { return true; };
    };
    return o;
  }

  // The page's request for one tool on one line with the default key.
  PageJson request(const std::string& tool, const std::string& line = "main") {
    auto ref = call("default_credential_ref");
    // EXPECT and not ASSERT, because ASSERT needs a function returning void; after a failure the
    // request is still built from whatever the reply held.
    EXPECT_EQ(ref.kind, kovra_desktop::commands::Reply::Kind::Ok) << ref.to_wire();
    // The braces round tool make a one-element array, such as ["codex"]. Any tool other than
    // "codex" gets the Claude model and no codex_cli_only.
    PageJson req = {{"target_tools", {tool}},
                    {"credential_ref", ref.value},
                    {"model", tool == "codex" ? "gpt-5" : "claude-sonnet-4-5"},
                    {"relay_line_id", line}};
    if (tool == "codex") req["codex_cli_only"] = true;
    return req;
  }

  // The additional clients' commands over their real files, probing the
  // lines with the test's CA.
  void install_additional_clients() {
    namespace ac = kovra_app::additional_clients;
    // Starts from the application's own services and changes just the file access and the probe
    // client; the rest stays as the application sets it up.
    ac::Services services = kovra_app::configuration::additional_client_services();
    services.files = ac::desktop_client_files();
    services.probe_client.use_system_proxy = false;
    services.probe_client.ca_file = (dir_ / "ca.pem").string();
    ac::install_services(std::move(services));
    kovra_desktop::register_additional_client_commands(table, state);
  }
  // The additional clients' page connecting `tool` with the default key on
  // the main line.
  kovra_desktop::commands::Reply configure_client(const std::string& tool, const std::string& model) {
    // Needs install_additional_clients() beforehand, which registers the additional clients'
    // commands.
    auto ref = call("default_credential_ref");
    EXPECT_EQ(ref.kind, kovra_desktop::commands::Reply::Kind::Ok) << ref.to_wire();
    return call("additional_client_configure",
                {{"req", {{"tool", tool}, {"credential_ref", ref.value}, {"model", model}, {"relay_line_id", "main"}}}});
  }

  // Must name the same folder as CODEX_HOME in the constructor, as claude_dir() must for
  // CLAUDE_CONFIG_DIR; otherwise tests would look where the tools do not write.
  std::filesystem::path codex_dir() const { return dir_ / "codex"; }
  std::filesystem::path claude_dir() const { return dir_ / "claude"; }

  // The application's probe runs; LineProbeRuns when unset.
  std::shared_ptr<kovra_app::state::LineProbeControl> probes;
  EnvGuard codex_home_;
  EnvGuard claude_home_;
  EnvGuard home_;
  // A CA and a server certificate it signed: the real tools refuse a
  // self-signed server certificate.
  TestChain chain = make_test_chain();
  // Declared after chain because members are built in declaration order and both lines take their
  // certificate from it.
  RelayLine main{chain.server};
  RelayLine backup{chain.server};

 private:
  // Guards version_ and config_, which set_lines() writes and the configuration handler reads.
  std::mutex config_m_;
  std::uint64_t version_ = 0;
  std::string config_;
};

}  // namespace kovra_test
