// Connecting Codex from the page: preview_agent_config + apply_agent_config
// through the dispatcher (argument decoding, the configuration lock, the
// published-configuration refresh, the engine, the reply's JSON), against
// the engine's own preview_locked + apply_locked on the same files, App and
// loopback relay line. The "ratio" counter of BM_DoorsOverEngine is the
// doors' time over the engine's, measured alternately in the same run.
//
// Measured on a shared machine under load: about 0.9-1.1x (both about 150 ms
// per pair, most of it the relay checks over TLS); the doors add the
// refresh's conditional request and the JSON of the arguments and replies.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "app/accounts/account_app.h"
#include "app/accounts/credentials.h"
#include "desktop/agent_commands.h"
#include "desktop/dispatcher.h"
#include "desktop/real_app_state.h"
#include "support/http_server.h"

namespace {

namespace fs = std::filesystem;
namespace cfg = kovra_app::configuration;
using kovra_desktop::commands::Json;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;

HttpReply json_reply(std::string body) {
  HttpReply r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Frames one server-sent event. The blank line at the end closes the event, so two results joined
// with + form a stream of two events. dump() without an indent keeps the JSON on one line, as a
// single data: field needs.
std::string sse(const std::string& type, const Json& data) {
  return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

// Both timed paths share this one App, request and options value, so that they differ only in the
// way they reach the engine. Members are built in declaration order: chain has to stay above
// relay, whose initializer reads chain.server.
struct Bench {
  fs::path dir;
  kovra_test::TestChain chain = kovra_test::make_test_chain();
  kovra_test::HttpServer platform;
  kovra_test::HttpServer relay{chain.server};
  std::shared_ptr<kovra_app::state::App> app;
  kovra_desktop::commands::CommandTable table = kovra_desktop::commands::CommandTable::standard();
  Json request;
  kovra_desktop::agents::AgentCommandOptions options;

  Bench() {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a writable string and
    // not a literal.
    std::string tmpl = (fs::temp_directory_path() / "kovra-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    ::setenv("CODEX_HOME", (dir / "codex").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (dir / "claude").c_str(), 1);
    ::setenv("KOVRA_DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("KOVRA_VAULT_FILE", (dir / "vault.json").c_str(), 1);
    // An ofstream does not create missing folders, so codex has to exist before config.toml is
    // written into it below.
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "codex");
    std::ofstream(dir / "ca.pem") << chain.ca_pem;
    std::ofstream(dir / "codex/config.toml") << "# mine\nmodel = \"o3\"\n";

    relay.on("GET", "/v1/models", [](const HttpRequest&) {
      return json_reply(R"({"object":"list","data":[{"id":"gpt-5"}]})");
    });
    // Answers any body with a complete two-event stream. Both events carry the response id r1, and
    // the second one holds the finished output text.
    relay.on("POST", "/v1/responses", [](const HttpRequest&) {
      HttpReply r;
      r.headers = {{"Content-Type", "text/event-stream"}};
      r.body = sse("response.created", {{"type", "response.created"},
                                        {"response", {{"id", "r1"}, {"status", "in_progress"}}}}) +
               sse("response.completed",
                   {{"type", "response.completed"},
                    {"response",
                     {{"id", "r1"},
                      {"status", "completed"},
                      {"output", Json::array({{{"type", "message"},
                                               {"role", "assistant"},
                                               {"status", "completed"},
                                               {"content", Json::array({{{"type", "output_text"},
                                                                         {"text", "OK"}}})}}})}}}});
      return r;
    });
    // The published configuration sends the relay line to the loopback server through
    // relay.url(""). The line id "main" appears as the default line, in the list of lines and in
    // the request below; change them together.
    const Json config = {
        {"success", true},
        {"message", "ok"},
        {"data",
         {{"product", "kovra-desktop"},
          {"schema_version", 1},
          {"config_version", 1},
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
            {"relay",
             {{"default_line_id", "main"},
              {"lines", Json::array({{{"id", "main"},
                                      {"display_name", "Main"},
                                      {"base_url", relay.url("")}}})}}}}}}}};
    // The handler owns the serialized text through its init-capture, because config is a local
    // that ends with the constructor. It does not look at the request: each call returns the same
    // body with the same ETag.
    platform.on("GET", "/api/desktop/config", [text = config.dump()](const HttpRequest&) {
      HttpReply r = json_reply(text);
      r.headers.push_back({"ETag", "W/\"desktop-config-1\""});
      return r;
    });

    // App::create is handed only HTTP options below. The issuer, the client id and the key are
    // therefore put into the settings and the vault before it runs, and after the environment
    // variables above have been pointed into dir.
    auto s = kovra_core::settings::Settings::defaults();
    s.issuer = platform.url("");
    s.client_id = "desktop";
    if (!s.save().ok()) std::abort();
    if (!kovra_core::vault::Vault::open().set("cli-key", "kv-bench-secret-0123456789").ok()) std::abort();

    kovra_app::state::AppOptions o;
    o.api_client.http.use_system_proxy = false;
    // The relay serves TLS with a certificate of the generated test chain, which the system's own
    // roots do not cover. This file holds that chain's CA certificate.
    o.api_client.http.ca_file = (dir / "ca.pem").string();
    auto created = kovra_app::state::App::create(o);
    if (!created.ok()) std::abort();
    app = *created;
    // Answers the installed check with a constant, so the result does not depend on the machine
    // having Codex. It has to be set before options is handed to register_agent_commands; engine()
    // passes the same options to engine_for, so both paths get it.
    options.adjust_engine = [](cfg::Engine& e) { e.services.codex_installed = [] { return true; }; };
    kovra_desktop::register_agent_commands(
        table, std::make_shared<kovra_desktop::RealAppState>(app), options);
    // Fetches the published configuration once ahead of any timing, and stops here if the loopback
    // platform does not answer properly.
    if (!app->refresh_desktop_config(false).ok()) std::abort();

    // The account callback always reports that nobody is signed in, so the reference has to be
    // found without an account session.
    const auto ref = kovra_app::default_credential_ref(
        kovra_app::account_context(*app, [] {
          return kovra_core::Result<kovra_core::SecretString>(
              kovra_core::KovraError(kovra_core::ErrorCode::AuthFailed, "not signed in"));
        }));
    if (!ref.ok()) std::abort();
    // Kept as JSON because the two paths take it differently: doors() sends it under "req" and
    // engine() reads it into a ConfigRequest.
    request = Json{{"target_tools", Json::array({"codex"})},
               {"credential_ref", kovra_core::json::write(*ref)},
               {"model", "gpt-5"},
               {"relay_line_id", "main"},
               {"codex_cli_only", true}};
  }
  // The error_code overload keeps a failed removal from throwing; an exception leaving a
  // destructor would end the process.
  ~Bench() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One connection through the two commands. The preview_id in the first reply becomes the
  // previewId argument of the second, so the order is fixed. The final check stops the benchmark
  // if the connection was not made, since a quick failure would otherwise pass for a fast run.
  void doors() {
    auto preview = kovra_desktop::Dispatcher::run(*table.find("preview_agent_config"), Json{{"req", request}});
    auto applied = kovra_desktop::Dispatcher::run(*table.find("apply_agent_config"),
                                                  Json{{"previewId", preview.value["preview_id"]}});
    if (applied.value["targets"][0]["status"] != "success") std::abort();
  }

  // The same connection without the dispatcher. An Engine is built on each call, within the
  // measured time, and the configuration lock is held from before the preview until the function
  // returns, so no other holder can come between preview and apply.
  void engine() {
    cfg::Engine e = kovra_desktop::agents::engine_for(*app, options);
    const auto req = kovra_core::json::read<cfg::ConfigRequest>(kovra_core::json::Node(request));
    auto held = app->config_lock.lock();
    auto preview = cfg::preview_locked(e, *req);
    auto applied = cfg::apply_locked(e, preview->preview_id, std::nullopt);
    if (!applied.ok() || applied->targets[0].status != "success") std::abort();
  }
};

// The fixture is built before the loop and stays out of both sums. t1 ends one measurement and
// starts the next, so the two paths run back to back in each iteration.
void BM_DoorsOverEngine(benchmark::State& state) {
  Bench b;
  double doors = 0;
  double engine = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    b.doors();
    auto t1 = std::chrono::steady_clock::now();
    b.engine();
    auto t2 = std::chrono::steady_clock::now();
    doors += std::chrono::duration<double>(t1 - t0).count();
    engine += std::chrono::duration<double>(t2 - t1).count();
  }
  // Divides total by total instead of averaging the ratios of single pairs: 3.3 s of doors over
  // 3.0 s of engine gives 1.1. A zero engine total reports 0 instead of dividing by it.
  state.counters["ratio"] = engine > 0 ? doors / engine : 0;
}
// The count is fixed: 20 iterations of two connections at about 150 ms each take roughly 6 s.
BENCHMARK(BM_DoorsOverEngine)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
