// The real Gemini CLI and OpenCode (tests/peers-gemini, from npm) reading the
// files the binding library wrote: each answers one prompt through a
// loopback relay of the bound provider's protocol, with the bound key and
// model, and no longer reaches it once the binding is restored. The written
// OpenCode file is also read back by jsonc-parser and json5.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/process.h"
#include "app/configuration/local_providers/binding_store.h"
#include "core/formats/json.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

namespace clients = kovra_app::configuration::local_providers::clients;
namespace fs = std::filesystem;
namespace process = kovra_agents::process;
using kovra_core::json::Json;
using kovra_core::settings::LocalProvider;
using kovra_test::EnvGuard;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using kovra_test::HttpServer;
using kovra_test::read_file;

// Writes a file, making its folders first.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  kovra_test::write_file(p, bytes);
}

constexpr std::string_view kAnswer = "Hello from the loopback relay";
const fs::path kPeers = fs::path(KOVRA_SOURCE_DIR) / "tests/peers-gemini/node_modules";

struct Relay {
  HttpServer server;
  std::mutex mu;
  std::vector<HttpRequest> seen;

  void record(const HttpRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
  }
  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
};

process::CommandOutput run(process::Command command) {
  auto out = process::run_command_timeout(command, std::chrono::seconds(150));
  EXPECT_TRUE(out.ok()) << out.error().to_string();
  return out.ok() ? *out : process::CommandOutput{};
}

// The environment of a tool run: no key, address or proxy of ours, a home of
// its own, no updates or telemetry.
process::Environment tool_environment(const fs::path& root) {
  process::Environment env = process::process_environment();
  for (const char* name : {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL", "GEMINI_MODEL",
                           "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_CLOUD_PROJECT", "HTTP_PROXY",
                           "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "OPENAI_API_KEY"}) {
    env.erase(name);
  }
  env["HOME"] = (root / "home").string();
  env["XDG_CONFIG_HOME"] = (root / "home" / ".config").string();
  env["XDG_DATA_HOME"] = (root / "home" / ".local" / "share").string();
  env["XDG_CACHE_HOME"] = (root / "home" / ".cache").string();
  env["XDG_STATE_HOME"] = (root / "home" / ".local" / "state").string();
  env["NO_PROXY"] = "127.0.0.1,localhost";
  env["GEMINI_CLI_HOME"] = (root / "gemini-home").string();
  // The tool asks before it trusts a folder; the tests' work folder is.
  env["GEMINI_CLI_TRUST_WORKSPACE"] = "true";
  env["OPENCODE_CONFIG"] = (root / "oc" / "opencode.jsonc").string();
  env["OPENCODE_DISABLE_AUTOUPDATE"] = "1";
  env["OPENCODE_DISABLE_SHARE"] = "1";
  env["OPENCODE_DISABLE_MODELS_FETCH"] = "1";
  return env;
}

LocalProvider provider(std::string agent, std::string base, std::string model) {
  LocalProvider p;
  p.agent = std::move(agent);
  p.id = p.agent + "-relay";
  p.revision = "r1";
  p.name = "Loopback relay";
  p.base_url = std::move(base);
  p.model = std::move(model);
  p.api_format = p.agent == "gemini" ? "gemini_native" : "openai_chat";
  return p;
}

class RealBindingClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPeers / ".bin" / "gemini")) FAIL() << "Gemini CLI (tests/peers-gemini) is not installed: run scripts/setup.sh";
    fs::create_directories(root.path() / "home");
    fs::create_directories(root.path() / "work");
  }

  kovra_test::TempDir root;
  EnvGuard data{"KOVRA_DATA_DIR", (root / "data").string()};
  EnvGuard gemini_home{"GEMINI_CLI_HOME", (root / "gemini-home").string()};
  EnvGuard opencode{"OPENCODE_CONFIG", (root / "oc" / "opencode.jsonc").string()};
};

TEST_F(RealBindingClients, GeminiCliAnswersThroughTheBoundRelayUntilRestored) {
  const fs::path settings = root / "gemini-home" / ".gemini" / "settings.json";
  // In the tool's own current form, which it leaves as it is.
  const std::string original =
      "{\n  \"privacy\": {\n    \"usageStatisticsEnabled\": false\n  },\n"
      "  \"general\": {\n    \"enableAutoUpdate\": false\n  }\n}";
  write_file(settings, original);

  Relay relay;
  const std::string model = "gemini-kovra-loopback";
  for (const char* method : {":streamGenerateContent", ":generateContent", ":countTokens"}) {
    relay.server.on("POST", "/v1beta/models/" + model + method, [&](const HttpRequest& r) {
      relay.record(r);
      const std::string reply = R"({"candidates":[{"content":{"role":"model","parts":[{"text":")" +
                                std::string(kAnswer) +
                                R"("}]},"finishReason":"STOP","index":0}],)"
                                R"("usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":5,"totalTokenCount":10}})";
      HttpReply out;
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

  auto library = *clients::Library::native();
  const LocalProvider p = provider("gemini", relay.server.url("/").substr(0, relay.server.url("/").size() - 1), model);
  auto applied = library.apply(p, "sk-kovra-gemini-loopback", *library.fingerprint("gemini"));
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();

  process::Command command{"/usr/bin/node",
                           {(kPeers / "@google/gemini-cli/bundle/gemini.js").string(), "-p", "Say hello."},
                           tool_environment(root.path()),
                           root.path() / "work"};
  process::CommandOutput out = run(command);
  EXPECT_TRUE(out.success()) << out.status_text() << "\n" << out.out << "\n" << out.err;
  EXPECT_NE(out.out.find(kAnswer), std::string::npos) << out.out << "\n" << out.err;
  const auto seen = relay.requests();
  ASSERT_FALSE(seen.empty());
  for (const HttpRequest& r : seen) {
    EXPECT_EQ(r.header("x-goog-api-key"), "sk-kovra-gemini-loopback") << r.path;
  }
  EXPECT_NE(seen.front().body.find("Say hello."), std::string::npos);

  ASSERT_TRUE(library.restore(p, *library.fingerprint("gemini")).ok());
  EXPECT_EQ(read_file(settings), original);
  EXPECT_FALSE(fs::exists(settings.parent_path() / ".env"));
  process::CommandOutput after = run(command);
  EXPECT_FALSE(after.success()) << after.out;
  EXPECT_EQ(after.out.find(kAnswer), std::string::npos);
  EXPECT_EQ(relay.requests().size(), seen.size());
}

TEST_F(RealBindingClients, OpenCodeAnswersThroughTheBoundRelayUntilRestored) {
  const fs::path file = root / "oc" / "opencode.jsonc";
  const std::string original =
      "{\n  // the user's settings\n  \"$schema\": \"https://opencode.ai/config.json\",\n"
      "  \"autoupdate\": false,\n  \"share\": \"disabled\"\n}\n";
  write_file(file, original);

  Relay relay;
  const std::string model = "gpt-kovra-loopback";
  relay.server.on("POST", "/v1/chat/completions", [&](const HttpRequest& r) {
    relay.record(r);
    const Json body = Json::parse(r.body, nullptr, false);
    HttpReply out;
    if (body.is_object() && body.value("stream", false)) {
      const std::string chunk =
          R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":")" + model +
          R"(","choices":[{"index":0,"delta":{"role":"assistant","content":")" + std::string(kAnswer) +
          R"("},"finish_reason":null}]})";
      const std::string last =
          R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":")" + model +
          R"(","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
          R"("usage":{"prompt_tokens":5,"completion_tokens":5,"total_tokens":10}})";
      out.headers = {{"content-type", "text/event-stream"}};
      out.body = "data: " + chunk + "\n\ndata: " + last + "\n\ndata: [DONE]\n\n";
    } else {
      out.headers = {{"content-type", "application/json"}};
      out.body = R"({"id":"c1","object":"chat.completion","created":1,"model":")" + model +
                 R"(","choices":[{"index":0,"message":{"role":"assistant","content":")" +
                 std::string(kAnswer) + R"("},"finish_reason":"stop"}],)"
                 R"("usage":{"prompt_tokens":5,"completion_tokens":5,"total_tokens":10}})";
    }
    return out;
  });

  auto library = *clients::Library::native();
  const LocalProvider p = provider("opencode", relay.server.url("/v1"), model);
  auto applied = library.apply(p, "sk-kovra-opencode-loopback", *library.fingerprint("opencode"));
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();

  // Outside readers of the written text: comments kept, the entry in place.
  const std::string script =
      "const fs = require('fs'); const t = fs.readFileSync(process.argv[1], 'utf8');"
      "const errors = []; const v = require('jsonc-parser').parse(t, errors);"
      "if (errors.length) { console.log('jsonc errors ' + JSON.stringify(errors)); process.exit(1); }"
      "const w = require('json5').parse(t);"
      "if (JSON.stringify(v) !== JSON.stringify(w)) { console.log('readers differ'); process.exit(1); }"
      "console.log(JSON.stringify([v.model, v.provider.kovra_desktop.options.apiKey, t.includes('// the user')]));";
  process::Command check{"/usr/bin/node", {"-e", script, file.string()}, std::nullopt, kPeers.parent_path()};
  process::CommandOutput parsed = run(check);
  EXPECT_TRUE(parsed.success()) << parsed.out << parsed.err;
  EXPECT_EQ(parsed.out, "[\"kovra_desktop/" + model + "\",\"sk-kovra-opencode-loopback\",true]\n");

  process::Command command{(kPeers / ".bin" / "opencode").string(),
                           {"run", "Say hello."},
                           tool_environment(root.path()),
                           root.path() / "work"};
  process::CommandOutput out = run(command);
  EXPECT_TRUE(out.success()) << out.status_text() << "\n" << out.out << "\n" << out.err;
  EXPECT_NE(out.out.find(kAnswer), std::string::npos) << out.out << "\n" << out.err;
  const auto seen = relay.requests();
  ASSERT_FALSE(seen.empty());
  bool asked = false;
  for (const HttpRequest& r : seen) {
    EXPECT_EQ(r.header("authorization"), "Bearer sk-kovra-opencode-loopback");
    const Json body = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.value("model", ""), model);
    asked = asked || r.body.find("Say hello.") != std::string::npos;
  }
  EXPECT_TRUE(asked);

  ASSERT_TRUE(library.restore(p, *library.fingerprint("opencode")).ok());
  EXPECT_EQ(read_file(file), original);
  // Asked for the provider by name, the tool no longer knows it.
  command.args = {"run", "-m", "kovra_desktop/" + model, "Say hello."};
  process::CommandOutput after = run(command);
  EXPECT_FALSE(after.success());
  EXPECT_EQ(after.out.find(kAnswer), std::string::npos) << after.out;
  EXPECT_EQ(relay.requests().size(), seen.size());
}

}  // namespace
