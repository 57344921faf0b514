// The community clients' switchboard, and per client the round trip that the
// bindings rely on: plan, then restore gives back the original bytes; a
// restore keeps the user's unrelated edits and refuses after an edit of the
// system's own entry. Outside readers re-read every text written.
#include "app/community_clients.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/additional_clients/ccs_group_c.h"
#include "core/formats/jsonc.h"
#include "support/http_server.h"
#include "support/oracles.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace cc = kovra_app::community_clients;
namespace group_c = kovra_agents::additional_clients::ccs_group_c;
using cc::Text;
using Json = kovra_core::json::Json;

namespace {

// A loopback-free address is enough here: the tests that use it plan and restore texts, and open
// no connection themselves.
const char* kUrl = "https://relay.example.com/v1";
// The key has to stand word for word in every text planned in the round trip, because the tamper
// step finds it by plain search. The Copilot test also expects it unchanged after "Bearer " in the
// request.
const char* kKey = "sk-test-key-0001";
const char* kUnsupported = "不支持此客户端。";

std::string fixture(const std::string& name) {
  return kovra_test::read_file(std::string(KOVRA_FIXTURES_DIR) + "/community_clients/" + name);
}

enum class Format { Toml, Jsonc, Json, Yaml };

// JSON and JSONC share the JSON5 reader, which accepts comments as well as plain JSON. An empty
// result means that the text could not be read, so callers check has_value() before they compare.
std::optional<Json> outside_read(Format f, const std::string& text) {
  switch (f) {
    case Format::Toml:
      return kovra_test::tomllib(text);
    case Format::Jsonc:
    case Format::Json:
      return kovra_test::json5_read(text);
    case Format::Yaml:
      return kovra_test::yaml_npm(text);
  }
  return std::nullopt;
}

// An edit of the user's own that has nothing to do with the system's entry.
std::string unrelated_edit(Format f, const std::string& text) {
  switch (f) {
    case Format::Toml:
      // The leading newline puts the table header on a line of its own even when the text has no
      // final newline. A new table at the very end cannot capture keys that belong to an earlier
      // table.
      return text + "\n[user_added]\nnote = \"mine\"\n";
    case Format::Yaml:
      return text + "user_added: mine\n";
    case Format::Json: {
      // The document is parsed and written out again with an indent of 4, so this edit can change
      // the layout of the whole file as well as add a member. A restore that looked for the
      // written bytes would fail on it.
      Json v = *group_c::parse_strict(text);
      v["user_added"] = "mine";
      return v.dump(4);
    }
    case Format::Jsonc: {
      // The member is set inside the existing source instead of dumping a parsed value, so
      // comments in the user's file stay part of the test. Byte order marks are skipped before the
      // parse.
      auto doc = *kovra_core::jsonc::JsoncDocument::parse(group_c::skip_boms(text));
      EXPECT_TRUE(doc.set_member({"user_added"}, "mine").ok());
      return *doc.validated_source();
    }
  }
  // Reached only by a value outside the four formats, since each case above returns.
  return text;
}

// One row of the round trip. The format selects both the outside reader and the way the unrelated
// edit is made, so it must match what the client's planner writes.
struct Client {
  const char* id;
  const char* fixture;  // nullptr: no file before
  const char* protocol;
  Format format;
};

// Rows with a fixture test merging into a user's file, rows with nullptr test creating one. The
// three Kimi rows also go through the three protocols: anthropic, openai_chat and
// openai_responses.
const Client kClients[] = {
    {"kimi", "kimi_config.toml", "anthropic", Format::Toml},
    {"kimi", "kimi_crlf_inline.toml", "openai_chat", Format::Toml},
    {"kimi", nullptr, "openai_responses", Format::Toml},
    {"grokbuild", "grok_config.toml", "openai_responses", Format::Toml},
    {"grokbuild", nullptr, "openai_responses", Format::Toml},
    {"qoder", "qoder_settings.jsonc", "openai_chat", Format::Jsonc},
    {"qoder_cn", nullptr, "anthropic", Format::Jsonc},
    {"mcode", "mcode_config.yaml", "anthropic", Format::Yaml},
    {"mcode", nullptr, "openai_responses", Format::Yaml},
    {"copilot", "copilot_providers.json", "openai_chat", Format::Json},
    {"copilot", nullptr, "anthropic", Format::Json},
    {"codebuddy", "codebuddy_models.json", "openai_chat", Format::Json},
    {"codebuddy", nullptr, "openai_chat", Format::Json},
    {"zcode", "zcode_provider_config.json", "openai_responses", Format::Json},
    {"zcode", nullptr, "anthropic", Format::Json},
};

}  // namespace

TEST(CommunityClients, RoundTripPerClient) {
  // An ASSERT that fails leaves the whole test, so rows after the failing one are not run. The
  // trace names the row by client and fixture.
  for (const Client& c : kClients) {
    SCOPED_TRACE(std::string(c.id) + " " + (c.fixture ? c.fixture : "(no file)"));
    // An empty Text stands for "no file", which is different from a file of zero bytes: the
    // untouched restore below must give back exactly this value.
    const Text before = c.fixture ? Text(fixture(c.fixture)) : Text();
    auto planned = cc::plan(c.id, before, kUrl, kKey, "model-x", c.protocol, false, 128000);
    ASSERT_TRUE(planned.ok()) << planned.error().message();
    const std::string written = *planned;
    ASSERT_TRUE(outside_read(c.format, written).has_value()) << written;
    const std::optional<std::string> model("model-x");

    // Untouched: the original bytes, or no file.
    EXPECT_EQ(*cc::restore(c.id, written, before, written, model), before);

    // The user's unrelated edit stays; the system's entry goes.
    const std::string edited = unrelated_edit(c.format, written);
    // The arguments are the file as it is now, the file before the connection, and the text the
    // plan wrote. The restore can tell the user's changes from the system's only by comparing the
    // first with the third.
    auto restored = cc::restore(c.id, edited, before, written, model);
    ASSERT_TRUE(restored.ok()) << restored.error().message() << "\n" << edited;
    // An empty value would mean that no file should remain. With the user's edit in it the file
    // must survive, even in the rows where none existed before.
    ASSERT_TRUE(restored->has_value());
    const auto got = outside_read(c.format, **restored);
    ASSERT_TRUE(got.has_value()) << **restored;
    // The expected result is the same edit applied to the original, compared as parsed values
    // because layout may differ. Without a fixture that works for TOML and YAML, where the edit of
    // an empty text is a valid document. An empty text is no JSON document, so those rows take the
    // weaker check below.
    if (c.fixture != nullptr || (c.format != Format::Json && c.format != Format::Jsonc)) {
      const std::string base = unrelated_edit(c.format, before.value_or(std::string()));
      auto want = outside_read(c.format, base);
      ASSERT_TRUE(want.has_value()) << base;
      EXPECT_EQ(*got, *want) << **restored;
    } else {
      // Two facts are checked instead of full equality: the user's member is still there and the
      // key is nowhere in the text. An empty container left behind by the restore would pass.
      EXPECT_EQ((*got)["user_added"], "mine") << **restored;
      EXPECT_EQ(restored->value().find(kKey), std::string::npos) << **restored;
    }

    // An edit of the system's own entry: the key changed.
    std::string tampered = written;
    // Only the first occurrence is replaced. If the key were missing, find would give npos and
    // replace would throw std::out_of_range, so the step cannot pass without having changed
    // anything.
    tampered.replace(tampered.find(kKey), std::string(kKey).size(), "sk-changed");
    EXPECT_FALSE(cc::restore(c.id, tampered, before, written, model).ok()) << tampered;
  }
}

TEST(CommunityClients, Dispatch) {
  // The order counts too, since the vectors are compared element by element below. A new client
  // has to be added here at the same position as in clients().
  const std::vector<std::string_view> all = {"pi",       "omp",       "hermes", "openclaw", "kimi",
                                             "mcode",    "qoder",     "qoder_cn", "grokbuild", "zcode",
                                             "copilot",  "codebuddy", "dsh"};
  for (std::string_view id : all) EXPECT_TRUE(cc::supports(id)) << id;
  // The list the undo of everything walks is exactly the clients served.
  EXPECT_EQ(std::vector<std::string_view>(cc::clients().begin(), cc::clients().end()), all);
  // Ids match exactly: a capital letter, a trailing space, a hyphen for the underscore and the
  // empty string are each refused with the same message as an unknown name.
  for (const char* id : {"Kimi", "kimi ", "qoder-cn", "", "gemini"}) {
    EXPECT_FALSE(cc::supports(id)) << id;
    EXPECT_EQ(cc::path(id).error().message(), kUnsupported) << id;
  }
  // DSH is served elsewhere.
  EXPECT_EQ(cc::path("dsh").error().message(), kUnsupported);
  // "dsh" passes supports() above, yet path, plan and restore each refuse it. A caller therefore
  // cannot take supports() as a promise that these three work.
  EXPECT_EQ(cc::plan("dsh", std::nullopt, kUrl, kKey, "m", "openai_chat", false, std::nullopt).error().message(),
            kUnsupported);
  EXPECT_EQ(cc::restore("dsh", std::string("x"), std::nullopt, "x", std::string("m")).error().message(), kUnsupported);
  // The catalogue clients are forwarded to their writer.
  for (const char* id : {"pi", "omp", "hermes", "openclaw"}) {
    const auto planned = cc::plan(id, std::nullopt, "https://relay.example", kKey, "m", "openai_chat", false, std::nullopt);
    ASSERT_TRUE(planned.ok()) << id << ": " << planned.error().to_string();
    EXPECT_NE(planned->find("kovra-kovrani"), std::string::npos) << id;
    // With no file before and the text untouched, the restore gives no file. These four accept a
    // missing model, unlike CodeBuddy below.
    EXPECT_EQ(*cc::restore(id, *planned, std::nullopt, *planned, std::nullopt), std::nullopt) << id;
  }
  // A CodeBuddy restore needs the model, even for an untouched file.
  const std::string written = *cc::plan("codebuddy", std::nullopt, kUrl, kKey, "m", "openai_chat", false, std::nullopt);
  EXPECT_EQ(cc::restore("codebuddy", written, std::nullopt, written, std::nullopt).error().message(), kUnsupported);
  // The context size matters to Kimi and Grok only.
  for (const char* id : {"copilot", "zcode", "qoder", "mcode"}) {
    const char* protocol = std::string(id) == "copilot" ? "anthropic" : "openai_responses";
    // The two plans differ only in the context size, none against 4096, and must be equal to the
    // byte.
    EXPECT_EQ(*cc::plan(id, std::nullopt, kUrl, kKey, "m", protocol, false, std::nullopt),
              *cc::plan(id, std::nullopt, kUrl, kKey, "m", protocol, false, 4096))
        << id;
  }
  kovra_test::TempDir home;
  // HOME is replaced before path() is called, so the expected paths can be built from the
  // temporary folder. The guard is declared after the folder and is therefore destroyed first.
  kovra_test::EnvGuard h("HOME", home.path().string());
  EXPECT_EQ(*cc::path("zcode"), (home.path() / ".zcode" / "v2" / "provider_config.json").string());
  EXPECT_EQ(*cc::path("grokbuild"), (home.path() / ".grok" / "config.toml").string());
}

// The real Copilot CLI loads the planned provider file and sends one prompt to
// an HTTPS relay on loopback. It needs no GitHub sign-in for a provider of the
// file when the model is named "<provider>/<model>".
TEST(CommunityClients, CopilotCliUsesThePlannedProviderFile) {
  const std::string cli = std::string(KOVRA_SOURCE_DIR) + "/tests/peers-copilot/node_modules/.bin/copilot";
  // A missing CLI fails the test instead of skipping it, so a machine without the setup cannot
  // report success.
  if (::access(cli.c_str(), X_OK) != 0) FAIL() << "Copilot CLI not installed (scripts/setup.sh)";
  kovra_test::TempDir dir;
  const kovra_test::TlsIdentity tls = kovra_test::make_test_identity();
  // The relay's own certificate is written as a CA file, which the child gets through
  // NODE_EXTRA_CA_CERTS. Without it Node would refuse the TLS connection.
  kovra_test::write_file(dir.path() / "ca.pem", tls.cert_pem);
  kovra_test::HttpServer relay(tls);
  std::mutex seen_mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // model, authorization
  relay.on("POST", "/v1/chat/completions", [&](const kovra_test::HttpRequest& req) {
    auto body = kovra_core::json::parse(req.body);
    const Json& v = body.ok() ? body->value() : Json();
    {
      // The relay's handler and the test body both use the list, so both take this lock. The inner
      // block releases it before the reply is built.
      std::lock_guard<std::mutex> lock(seen_mutex);
      seen.emplace_back(v.value("model", std::string()), req.header("authorization").value_or(""));
    }
    kovra_test::HttpReply reply;
    Json chunk = Json::parse(R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"model-x",
      "choices":[{"index":0,"delta":{"role":"assistant","content":"PONG"},"finish_reason":null}]})");
    // Both reply forms are offered because the client chooses with "stream". A streamed answer is
    // one chunk with the text, one with the finish reason and usage, then the [DONE] marker.
    if (v.value("stream", false)) {
      reply.headers = {{"content-type", "text/event-stream"}};
      reply.body = "data: " + chunk.dump() + "\n\n";
      // The chunk object can be reused here because the first chunk has already been turned into
      // text. An empty delta replaces the content, so PONG is sent once.
      chunk["choices"][0]["delta"] = Json::object();
      chunk["choices"][0]["finish_reason"] = "stop";
      chunk["usage"] = Json::parse(R"({"prompt_tokens":1,"completion_tokens":1,"total_tokens":2})");
      reply.body += "data: " + chunk.dump() + "\n\ndata: [DONE]\n\n";
    } else {
      reply.headers = {{"content-type", "application/json"}};
      reply.body = R"({"id":"c1","object":"chat.completion","created":1,"model":"model-x","choices":[{"index":0,)"
                   R"("message":{"role":"assistant","content":"PONG"},"finish_reason":"stop"}],)"
                   R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
    }
    return reply;
  });

  kovra_test::EnvGuard home_env("HOME", dir.path().string());
  kovra_test::EnvGuard copilot_home("COPILOT_HOME", std::nullopt);
  kovra_test::EnvGuard providers_env("COPILOT_PROVIDERS_CONFIG", std::nullopt);
  // This must follow the guards above, because the path depends on HOME.
  const std::string file = *cc::path("copilot");
  const Text before = fixture("copilot_providers.json");
  const std::string written = *cc::plan("copilot", before, relay.url("/v1"), kKey, "model-x", "openai_chat", false,
                                        std::nullopt);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  kovra_test::write_file(file, written);
  std::filesystem::create_directories(dir.path() / "work");

  // The timeout turns a hanging CLI into a nonzero exit code after 180 seconds. env -C starts it
  // in the empty work folder, away from the source tree, and the token variables are unset so that
  // a sign-in of the machine cannot help it.
  const kovra_test::ProcessResult r = kovra_test::run_process(
      {"/usr/bin/timeout", "180", "/usr/bin/env", "-C", (dir.path() / "work").string(), cli, "-p",
       "Reply with the word PONG.", "--model", "kovra_desktop/model-x", "-s", "--no-auto-update",
       "--disable-client-telemetry"},
      {{"HOME", dir.path().string()},
       {"NODE_EXTRA_CA_CERTS", (dir.path() / "ca.pem").string()},
       {"COPILOT_PROVIDER_BASE_URL", std::nullopt},
       {"COPILOT_GITHUB_TOKEN", std::nullopt},
       {"GH_TOKEN", std::nullopt},
       {"GITHUB_TOKEN", std::nullopt},
       {"COPILOT_AUTO_UPDATE", "false"},
       {"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("PONG"), std::string::npos) << r.out << r.err;
  std::lock_guard<std::mutex> lock(seen_mutex);
  // The check must stop the test here, since front() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty()) << r.out << r.err;
  // The CLI was given "kovra_desktop/model-x". The relay must see "model-x", so the provider
  // prefix selects the entry and is not sent on.
  EXPECT_EQ(seen.front().first, "model-x");
  EXPECT_EQ(seen.front().second, std::string("Bearer ") + kKey);

  // The client's own file left as it was; the restore gives back the original.
  EXPECT_EQ(*cc::restore("copilot", kovra_test::read_file(file), before, written, std::nullopt), before);
}
