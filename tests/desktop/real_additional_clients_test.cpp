// The command-line clients of the additional-clients page connected through
// additional_client_configure and then run for real: the Codex CLI
// (`codex exec`, npm @openai/codex) through the configuration engine, and
// Gemini CLI (`gemini -p`, npm @google/gemini-cli) through the desktop
// clients' writer, both answering through the loopback relay line with the
// account's key.
#include <gtest/gtest.h>

#include "app/additional_clients/configure.h"
#include "app/additional_clients/page.h"
#include "app/configuration/app_engine.h"
#include "desktop/additional_client_commands.h"
#include "desktop/agent_support.h"
#include "support/codex_peer.h"

namespace {

namespace fs = std::filesystem;
namespace ac = kovra_app::additional_clients;
using kovra_desktop::commands::Reply;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::PageJson;
using kovra_test::ProcessResult;

// The routes in serve_gemini are built from this id and the tests configure the client with it, so
// both sides change together. The line's model list spells the id out again and has to be kept in
// step.
constexpr const char* kGeminiModel = "gemini-2.5-pro";
const fs::path kGeminiCli =
    fs::path(KOVRA_SOURCE_DIR) / "tests/peers-gemini/node_modules/@google/gemini-cli/bundle/gemini.js";

// Gemini's native API on a relay line, answering every request with the
// line's answer (streamed when asked to).
void serve_gemini(kovra_test::RelayLine& line, std::vector<HttpRequest>& seen, std::mutex& m) {
  line.server().on("GET", "/v1/models", [](const HttpRequest&) {
    return kovra_test::json_reply(
        R"({"object":"list","data":[{"id":"gpt-5"},{"id":"gemini-2.5-pro"}]})");
  });
  // The routes name one model, so a client asking for another id gets no answer from this handler.
  // Counting tokens is a separate call from generating, hence three paths.
  for (const char* method : {":streamGenerateContent", ":generateContent", ":countTokens"}) {
    // The handler keeps references to the caller's vector and mutex, so both must stay alive for
    // as long as requests can arrive.
    line.server().on("POST", std::string("/v1beta/models/") + kGeminiModel + method,
                     [&seen, &m](const HttpRequest& r) {
                       {
                         // Requests can arrive while the test thread reads the vector, so every
                         // access goes through m. The inner scope releases the lock before the
                         // reply is built.
                         std::lock_guard lock(m);
                         seen.push_back(r);
                       }
                       // The relay answer is pasted between two raw JSON pieces without escaping,
                       // so it must not contain quotes or backslashes.
                       const std::string reply =
                           std::string(R"({"candidates":[{"content":{"role":"model","parts":[{"text":")") +
                           kovra_test::kRelayAnswer +
                           R"("}]},"finishReason":"STOP","index":0}],)"
                           R"("usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":5,"totalTokenCount":10}})";
                       HttpReply out;
                       // The alt=sse query, not the method in the path, picks the streamed form.
                       // The whole reply goes out as one event, and the blank line after it ends
                       // that event.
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

struct RealAdditionalClients : ::testing::Test, kovra_test::AgentsFixture {
  void SetUp() override {
    start_agents();
    install_additional_clients();
    ac::install_page_services(kovra_app::configuration::additional_client_page_services());
  }
  // These services and the cache are reached through free functions, not through the fixture, so
  // they would outlast the test. Installing empty values and dropping the cached view keeps the
  // next test from seeing this one's state.
  void TearDown() override {
    ac::install_services({});
    ac::install_page_services({});
    ac::cache().lock()->reset();
  }

  std::string ca() const { return (dir_ / "ca.pem").string(); }
  // Gemini CLI's settings as the user has them before any connection.
  fs::path seed_gemini_settings() const {
    const fs::path settings = dir_ / "gemini-home" / ".gemini" / "settings.json";
    kovra_test::write_bytes(settings, kGeminiOwnSettings);
    return settings;
  }
  // There is no newline after the last brace. GeminiWayBack compares the restored file with this
  // text byte for byte, so even a reformatting by the writer would show.
  static constexpr const char* kGeminiOwnSettings = "{\n  \"general\": {\n    \"enableAutoUpdate\": false\n  }\n}";

  std::size_t answered(const char* path) const {
    std::size_t n = 0;
    for (const auto& r : main.answered()) n += r.path == path ? 1 : 0;
    return n;
  }

  // Base classes are constructed before members, so dir_ is ready here, and the variable is set
  // before SetUp starts anything.
  kovra_test::EnvGuard gemini_home_{"GEMINI_CLI_HOME", (dir_ / "gemini-home").string()};
};

TEST_F(RealAdditionalClients, CodexCliConfiguredThroughTheCommandAnswersThroughTheLine) {
  // FAIL returns from the test, so the dereferences of codex_cli() below are reached only when it
  // holds a path.
  if (!kovra_test::codex_cli()) FAIL() << "the Codex CLI is not installed: run scripts/setup.sh";
  // The user's file already names another model, so the command has to work on an existing
  // configuration rather than an empty one.
  kovra_test::write_bytes(codex_dir() / "config.toml", "# mine\nmodel = \"o3\"\n");
  // Found where a user's own installation puts it.
  fs::create_directories(dir_ / "home" / ".local" / "bin");
  fs::create_symlink(*kovra_test::codex_cli(), dir_ / "home" / ".local" / "bin" / "codex");
  const Reply r = configure_client("codex_cli", "gpt-5");
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  EXPECT_EQ(r.value.at("tool"), "codex_cli");
  EXPECT_EQ(r.value.at("model"), "gpt-5");
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test: the base followed by a path passes, while the base further inside the URL gives npos.
  EXPECT_EQ(r.value.at("relay_base_url").get<std::string>().rfind(main.base(), 0), 0u) << r.to_wire();
  EXPECT_EQ(r.value.dump().find(kovra_test::kCliKey), std::string::npos) << "the reply never holds the key";

  // The view counts the Codex CLI configured from the engine's record.
  const Reply rows = call("additional_clients_view", {{"force", true}});
  ASSERT_EQ(rows.kind, Reply::Kind::Ok) << rows.to_wire();
  // Rows are read by position, so the tool name is checked first; if the order of clients changes,
  // this line fails before the flags of another client are mistaken for Codex's.
  EXPECT_EQ(rows.value[2].at("tool"), "codex_cli");
  EXPECT_EQ(rows.value[2].at("configured"), true) << rows.to_wire();
  EXPECT_EQ(rows.value[2].at("changed"), false) << rows.to_wire();

  // Configuring may already have sent requests to this path, so only growth over this count shows
  // that the CLI itself reached the line.
  const std::size_t before = answered("/v1/responses");
  const ProcessResult run =
      kovra_test::run_codex_exec(*kovra_test::codex_cli(), codex_dir().string(), (dir_ / "home").string(),
                                 kovra_test::codex_ca_env(ca()));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(kovra_test::kRelayAnswer), std::string::npos) << run.out << run.err;
  EXPECT_GT(answered("/v1/responses"), before);
  for (const auto& q : main.answered()) {
    if (q.path == "/v1/responses") {
      EXPECT_EQ(q.header("authorization"), std::string("Bearer ") + kovra_test::kCliKey);
    }
  }

}

TEST_F(RealAdditionalClients, GeminiCliConfiguredThroughTheCommandAnswersThroughTheLine) {
  if (!fs::exists(kGeminiCli)) FAIL() << "Gemini CLI is not installed: run scripts/setup.sh";
  std::vector<HttpRequest> seen;
  std::mutex m;
  // The routes must exist before configure_client, because the command sends a generation request
  // of its own as its connection check.
  serve_gemini(main, seen, m);
  const fs::path settings = seed_gemini_settings();

  const Reply r = configure_client("gemini", kGeminiModel);
  ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.to_wire();
  EXPECT_EQ(r.value.at("tool"), "gemini");
  EXPECT_EQ(r.value.at("model"), kGeminiModel);
  {
    // The lock ends with this block. Held any longer, it would block the handler while the CLI
    // waits for its answer. Model list requests are not recorded, so the one entry is a POST.
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 1u) << "the connection check";
  }

  // The real CLI reads the files the command wrote; nothing of ours is in
  // its environment.
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", (dir_ / "home").string()},
      {"GEMINI_CLI_HOME", (dir_ / "gemini-home").string()},
      {"GEMINI_CLI_TRUST_WORKSPACE", "true"},
      {"NODE_EXTRA_CA_CERTS", ca()},
      {"XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()},
      {"XDG_CACHE_HOME", (dir_ / "home" / ".cache").string()},
      {"NO_PROXY", "127.0.0.1,localhost"}};
  // Any of these inherited from the developer's shell could supply a key, address, model or proxy
  // in place of the written files, and the run would then prove nothing about them.
  for (const char* name : {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL", "GEMINI_MODEL",
                           "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_CLOUD_PROJECT", "http_proxy",
                           "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NODE_OPTIONS"}) {
    env[name] = std::nullopt;
  }
  // If the CLI hangs, timeout ends it after 150 seconds with a nonzero status, so the test fails
  // at the exit code instead of waiting forever.
  const ProcessResult run = kovra_test::run_process(
      {"/usr/bin/timeout", "150", "/usr/bin/node", kGeminiCli.string(), "-p", "Say hello."}, env);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(kovra_test::kRelayAnswer), std::string::npos) << run.out << run.err;
  std::lock_guard lock(m);
  // The first entry is the connection check, so at least one more must have come from the CLI.
  ASSERT_GT(seen.size(), 1u);
  for (const HttpRequest& q : seen) EXPECT_EQ(q.header("x-goog-api-key"), kovra_test::kCliKey) << q.path;
  EXPECT_NE(seen.back().body.find("Say hello."), std::string::npos);
}

}  // namespace

namespace {

// Gemini CLI connected through the command, on the roads that leave its
// first key named by nothing (another key connected since, the default key
// made anew, a restart), then taken back by its own restore or by
// undo-everything: no file of its home, the user's home or the data folder
// holds a key this application wrote, and its files are as before.
struct GeminiWayBack : RealAdditionalClients, ::testing::WithParamInterface<std::tuple<bool, const char*>> {};

TEST_P(GeminiWayBack, LeavesNoKeyTheApplicationWrote) {
  const auto [switched, way] = GetParam();
  constexpr const char* kSecond = "kv-agents-page-second-key-9876543210";
  std::vector<HttpRequest> seen;
  std::mutex m;
  serve_gemini(main, seen, m);
  const fs::path settings = seed_gemini_settings();
  // This first connection uses kCliKey, the key every case expects to be gone at the end.
  ASSERT_EQ(configure_client("gemini", kGeminiModel).kind, Reply::Kind::Ok);
  if (switched) {
    ASSERT_TRUE(app->vault->set("cli-key", kSecond).ok());
    const Reply again = configure_client("gemini", kGeminiModel);
    ASSERT_EQ(again.kind, Reply::Kind::Ok) << again.to_wire();
  }
  // The vault now holds a key that was never used to configure Gemini, so the way back cannot
  // recognise the written key by comparing it with the current one.
  ASSERT_TRUE(app->vault->set("cli-key", "kv-agents-page-never-written-5555").ok());
  // Dropping the cached view and reloading the settings from storage stands for the restart: what
  // was known only in memory is lost.
  ac::cache().lock()->reset();
  *app->settings.write() = kovra_core::settings::Settings::load().value();

  const Reply back = call(way);
  ASSERT_EQ(back.kind, Reply::Kind::Ok) << back.to_wire();
  EXPECT_EQ(kovra_test::read_bytes(settings), kGeminiOwnSettings);
  EXPECT_FALSE(fs::exists(settings.parent_path() / ".env"));
  std::vector<std::string> holding;
  for (const fs::path& d : {dir_ / "gemini-home", dir_ / "home", dir_ / "data"}) {
    std::error_code ec;
    // The error_code overloads do not throw; a folder that does not exist sets ec and adds nothing
    // to the list.
    for (fs::recursive_directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string bytes = kovra_test::read_bytes(it->path());
      for (const char* key : {kovra_test::kCliKey, kSecond}) {
        if (bytes.find(key) != std::string::npos) holding.push_back(it->path().string() + " holds " + key);
      }
    }
  }
  // Comparing with an empty list, rather than testing empty(), makes a failure print each file and
  // the key found in it.
  EXPECT_EQ(holding, std::vector<std::string>{});
}

// Two flags times two commands give four cases, named for example once_restore_gemini and
// key_switch_uninstall_revert. GoogleTest accepts only letters, digits and underscores here, so a
// new command name must keep to them.
INSTANTIATE_TEST_SUITE_P(Roads, GeminiWayBack,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("restore_gemini", "uninstall_revert")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "key_switch_" : "once_") +
                                  std::get<1>(info.param);
                         });

}  // namespace
