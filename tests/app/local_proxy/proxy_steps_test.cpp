// The small steps of the proxy's request chain, each on its own.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/local_proxy/circuit_breaker.h"
#include "app/local_proxy/json_ops.h"
#include "app/local_proxy/proxy.h"
#include "app/local_proxy/usage.h"

namespace kovra_app::local_proxy {
namespace {

using circuit_breaker::CircuitState;

TEST(ProxyAuth, OnlyTheFirstApplicableHeaderIsCompared) {
  const std::string token(64, 'a');
  struct Case {
    const char* what;
    Headers headers;
    bool ok;
  } cases[] = {
      {"bearer", {{"authorization", "Bearer " + token}}, true},
      {"bearer with origin", {{"authorization", "Bearer " + token}, {"origin", "http://x"}}, false},
      {"lower-case bearer", {{"authorization", "bearer " + token}}, false},
      {"lower-case bearer, key in x-api-key",
       {{"authorization", "bearer " + token}, {"x-api-key", token}}, true},
      {"wrong bearer, right x-api-key", {{"authorization", "Bearer nope"}, {"x-api-key", token}}, false},
      {"x-goog-api-key", {{"x-goog-api-key", token}}, true},
      {"non-ASCII x-api-key passed over", {{"x-api-key", "\xe4\xbd\xa0"}, {"x-goog-api-key", token}}, true},
      {"prefix of the token", {{"x-api-key", token.substr(0, 63)}}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(authenticated(c.headers, token), c.ok) << c.what;
}

TEST(ProxyPath, SplitsClientAndEndpoint) {
  struct Case {
    const char* target;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"/codex/v1/responses", std::pair{"codex", "/v1/responses"}},
      {"//codex/v1/responses?x=1", std::pair{"codex", "/v1/responses"}},
      {"/codex", std::nullopt},
      {"/codex?x=/y", std::nullopt},
      {"/codex/", std::pair{"codex", "/"}},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = split_path(c.target);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.target;
    if (got) {
      EXPECT_EQ(std::pair(std::string(got->client), std::string(got->endpoint)), *c.want) << c.target;
    }
  }
  EXPECT_EQ(request_protocol("/v1/messages/count_tokens"), "anthropic");
  EXPECT_EQ(request_protocol("/v1beta/models/x:generateContent"), "gemini_native");
  EXPECT_EQ(request_protocol("/v1/responses/compact"), "openai_responses");
  EXPECT_EQ(request_protocol("/v1/chat/completions"), "openai_chat");
  EXPECT_EQ(request_protocol("/v1/models"), std::nullopt);
  EXPECT_EQ(request_protocol("/v1/messages/"), std::nullopt);
  EXPECT_FALSE(client_speaks("codex", "openai_chat"));
  EXPECT_TRUE(client_speaks("opencode", "openai_chat"));
}

TEST(ProxyStacks, AggregateModelsResolveOrRefuse) {
  std::map<std::string, std::map<std::string, StackTarget>> stacks{
      {"codex", {{"kovra/fast", {"p1", "gpt-x"}}}}};
  auto hit = select_stack(stacks, "codex", "kovra/fast");
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->provider, "p1");
  auto missing = select_stack(stacks, "codex", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "聚合模型已移除或未知，请在客户端重新选择；未回落到其他服务商。");
  auto alias = select_stack(stacks, "claude", "kovra-claude-x");
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error().message(), "此模型只适用于聚合模式，请重新选择模型。");
  auto plain = select_stack(stacks, "claude", "sonnet");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
}

TEST(ProxyEndpoint, BuildsUpstreamUrls) {
  struct Case {
    const char* format;
    const char* base;
    const char* model;
    const char* path;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"gemini_native", "https://g.example/v1beta/", "gemini-2", "/v1beta/models/other:streamGenerateContent",
       "https://g.example/v1beta/models/gemini-2:streamGenerateContent"},
      {"gemini_native", "https://g.example", "gemini-2", "/v1beta/models/x:generateContent",
       "https://g.example/v1beta/models/gemini-2:generateContent"},
      {"gemini_native", "https://g.example", "a/b?c", "/v1beta/models/x:generateContent",
       "https://g.example/v1beta/models/a%2Fb%3Fc:generateContent"},
      {"gemini_native", "https://g.example", "m", "/v1beta/models/x:embed", nullptr},
      {"anthropic", "https://a.example/v1", "m", "/v1/messages", "https://a.example/v1/messages"},
      {"anthropic", "https://a.example/api", "m", "/v1/messages", "https://a.example/api/v1/messages"},
      {"anthropic", "https://a.example", "m", "/v1/complete", nullptr},
      {"openai_chat", "https://o.example", "m", "/v1/chat/completions", "https://o.example/chat/completions"},
      {"openai_chat", "https://o.example/v1", "m", "/v1/chat/completions",
       "https://o.example/v1/chat/completions"},
      {"openai_responses", "https://o.example/v1", "m", "/v1/responses/compact",
       "https://o.example/v1/responses/compact"},
      {"openai_responses", "https://o.example/v1", "m", "/v1/chat/completions", nullptr},
      {"weird", "https://o.example/v1", "m", "/v1/responses", nullptr},
      // A key never goes over plain http beyond this machine.
      {"openai_chat", "http://o.example/v1", "m", "/v1/chat/completions", nullptr},
      {"openai_chat", "http://127.0.0.1:9/v1", "m", "/v1/chat/completions",
       "http://127.0.0.1:9/v1/chat/completions"},
      {"openai_chat", "http://127.0.0.1.attacker.example/v1", "m", "/v1/chat/completions", nullptr},
      {"anthropic", "http://127.1:9", "m", "/v1/messages", "http://127.0.0.1:9/v1/messages"},
  };
  for (const auto& c : cases) {
    LocalProvider p;
    p.api_format = c.format;
    p.base_url = c.base;
    p.model = c.model;
    auto got = endpoint(p, c.path);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.base << c.path;
    } else {
      ASSERT_TRUE(got) << c.base << c.path << " " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ProxyHeaders, KeyHeaderFollowsTheProviderProtocol) {
  const Headers client{{"anthropic-version", "2024-01-01"}, {"cookie", "x"}, {"accept", "text/event-stream"}};
  auto a = upstream_headers(client, "anthropic", "k");
  EXPECT_EQ(a.get("x-api-key"), "k");
  EXPECT_EQ(a.get("anthropic-version"), "2024-01-01");
  EXPECT_FALSE(a.contains("cookie"));
  EXPECT_EQ(upstream_headers({}, "anthropic", "k").get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(upstream_headers({}, "gemini_native", "k").get("x-goog-api-key"), "k");
  auto o = upstream_headers({}, "openai_chat", "k");
  EXPECT_EQ(o.get("authorization"), "Bearer k");
  EXPECT_EQ(o.get("accept"), "*/*");
}

TEST(ProxyHeaders, OfficialAccountsCarryTheirClientsIdentity) {
  official_auth::Credential chat{"codex", kovra_core::SecretString(std::string_view("t")), "https://c", "ws"};
  auto c = upstream_headers({{"cookie", "x"}}, "openai_responses", "t", &chat);
  EXPECT_EQ(c.get("originator"), "codex_cli_rs");
  EXPECT_EQ(c.get("version"), "0.159.0");
  EXPECT_EQ(c.get("user-agent"), "codex_cli_rs/0.159.0");
  EXPECT_EQ(c.get("chatgpt-account-id"), "ws");
  EXPECT_EQ(c.get("authorization"), "Bearer t");
  EXPECT_FALSE(c.contains("cookie"));

  official_auth::Credential copilot{"copilot", kovra_core::SecretString(std::string_view("g")), "https://g", {}};
  struct Case {
    Json body;
    const char* initiator;
  } cases[] = {
      {{{"messages", {{{"role", "system"}}, {{"role", "user"}}}}}, "user"},
      {{{"messages", {{{"role", "user"}}, {{"role", "assistant"}}}}}, "agent"},
      {{{"messages", Json::array()}}, "agent"},
      {Json::object(), "agent"},
  };
  for (const auto& k : cases) {
    auto h = upstream_headers({}, "openai_chat", "g", &copilot, &k.body);
    EXPECT_EQ(h.get("x-initiator"), k.initiator) << k.body.dump();
    EXPECT_EQ(h.get("copilot-integration-id"), "vscode-chat");
    EXPECT_EQ(h.get("openai-intent"), "conversation-agent");
    EXPECT_EQ(h.get("x-interaction-type"), "conversation-agent");
    EXPECT_EQ(h.get("editor-version"), "vscode/1.110.1");
    EXPECT_EQ(h.get("user-agent"), "GitHubCopilotChat/0.38.2");
    EXPECT_FALSE(h.contains("originator"));
  }
}

TEST(ProxyObserver, KeepsUsageOfLongChatStreams) {
  // Every chunk of a Chat Completions stream carries "usage": null until the
  // last; they must not crowd out the one that counts.
  Observer observer(true);
  for (int i = 0; i < 100; ++i) {
    observer.feed(R"(data: {"choices":[{"delta":{"content":"x"}}],"usage":null})" "\n\n");
  }
  std::string last = R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":9}})" "\n\n";
  observer.feed(last.substr(0, 20));  // split across chunks
  observer.feed(last.substr(20));
  observer.feed("data: [DONE]\n\n");
  const auto usage = observer.usage("openai_chat");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->input_tokens, 7u);
  EXPECT_EQ(usage->output_tokens, 9u);
  EXPECT_EQ(usage->response_id, "c1");
}

TEST(ProxyObserver, ReadsEachProtocolsStream) {
  Observer claude(true);
  claude.feed("event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\",\"usage\":"
              "{\"input_tokens\":11,\"output_tokens\":1}}}\n\n");
  claude.feed("event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":5}}\n\n");
  auto u = claude.usage("anthropic");
  ASSERT_TRUE(u);
  EXPECT_EQ(std::pair(u->input_tokens, u->output_tokens), std::pair(11u, 5u));

  Observer codex(true);
  codex.feed("data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"usage\":"
             "{\"input_tokens\":3,\"output_tokens\":4}}}\n\n");
  u = codex.usage("openai_responses");
  ASSERT_TRUE(u);
  EXPECT_EQ(std::pair(u->input_tokens, u->output_tokens), std::pair(3u, 4u));

  Observer gemini(true);
  gemini.feed("data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hi\"}]}}],\"usageMetadata\":"
              "{\"promptTokenCount\":2,\"totalTokenCount\":5},\"modelVersion\":\"g1\",\"responseId\":\"r9\"}\n\n");
  u = gemini.usage("gemini_native");
  ASSERT_TRUE(u);
  EXPECT_EQ(std::pair(u->input_tokens, u->output_tokens), std::pair(2u, 3u));
  EXPECT_EQ(u->model, "g1");
  EXPECT_EQ(u->response_id, "r9");

  Observer over(false, 16);
  over.feed(R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})");
  EXPECT_FALSE(over.usage("openai_chat"));
}

// The counts, names and ids of a reply's usage in a line: "none", or
// "input/output/cache read/cache write/one-hour write model id".
std::string described(const std::optional<TokenUsage>& u) {
  if (!u) return "none";
  return std::to_string(u->input_tokens) + "/" + std::to_string(u->output_tokens) + "/" +
         std::to_string(u->cache_read_tokens) + "/" + std::to_string(u->cache_write_tokens) + "/" +
         std::to_string(u->cache_write_1h_tokens) + " " + u->model.value_or("-") + " " +
         u->response_id.value_or("-");
}

TEST(ProxyObserver, ReadsAWholeReplysBytesAsItsValueReads) {
  std::string deep = R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"x":)";
  std::string shallow = deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "}";
  for (int i = 0; i < 100; ++i) shallow += "[";
  for (int i = 0; i < 100; ++i) shallow += "]";
  shallow += "}";
  struct Case {
    const char* what;
    const char* protocol;
    std::string body;
    bool read;  // the bytes are read as they stand, without values
    const char* want;
  } cases[] = {
      {"chat", "openai_chat",
       R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":)"
       R"({"role":"assistant","content":"Hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":2}})",
       true, "5/2/0/0/0 m c"},
      {"escapes in the id and the model", "openai_chat",
       R"({"id":"c\u00e9\"\\\/\ud83d\ude00","model":"m\n","usage":{"prompt_tokens":1,"completion_tokens":1}})", true,
       "1/1/0/0/0 m\n c\u00e9\"\\/\U0001F600"},
      {"escapes in a key", "openai_chat", R"({"us\u0061ge":{"prompt_tokens":1,"completion_tokens":2}})", true,
       "1/2/0/0/0 - -"},
      {"the first cache read that is not 0; a cache write present but null", "openai_chat",
       R"({"usage":{"prompt_tokens":9,"completion_tokens":1,"cache_read_input_tokens":0,"prompt_tokens_details":)"
       R"({"cached_tokens":3,"cache_write_tokens":"x"},"prompt_cache_hit_tokens":7,"cache_creation_input_tokens":null}})",
       true, "9/1/3/0/0 - -"},
      {"a cache write of details", "openai_chat",
       R"({"usage":{"prompt_tokens":9,"completion_tokens":1,"input_tokens_details":[],)"
       R"("prompt_tokens_details":{"cache_write_tokens":6}}})",
       true, "9/1/0/6/0 - -"},
      {"counts beyond 32 bits keep their low bits", "openai_chat",
       R"({"usage":{"prompt_tokens":4294967301,"completion_tokens":18446744073709551615}})", true,
       "5/4294967295/0/0/0 - -"},
      {"a count beyond 64 bits is no integer", "openai_chat",
       R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":1}})", false, "none"},
      {"a negative count", "openai_chat", R"({"usage":{"prompt_tokens":-1,"completion_tokens":1}})", true, "none"},
      {"minus zero is the integer 0", "openai_chat", R"({"usage":{"prompt_tokens":-0,"completion_tokens":2}})", true,
       "0/2/0/0/0 - -"},
      {"a fractional count", "openai_chat", R"({"usage":{"prompt_tokens":5.0,"completion_tokens":1}})", true, "none"},
      {"an exponent", "openai_chat", R"({"usage":{"prompt_tokens":1e2,"completion_tokens":1}})", true, "none"},
      {"a string count", "openai_chat", R"({"usage":{"prompt_tokens":"5","completion_tokens":1}})", true, "none"},
      {"a repeated usage: the last, with nothing of the first", "openai_chat",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":5}},)"
       R"("id":"a","usage":{"prompt_tokens":2,"completion_tokens":3},"id":""})",
       true, "2/3/0/0/0 - -"},
      {"a repeated count", "openai_chat", R"({"usage":{"prompt_tokens":1,"completion_tokens":1,"prompt_tokens":4}})",
       true, "4/1/0/0/0 - -"},
      {"usage only inside other members", "openai_chat",
       R"({"choices":[{"usage":{"prompt_tokens":1,"completion_tokens":1}}],"data":{"usage":{"prompt_tokens":1,)"
       R"("completion_tokens":1}},"message":{"usage":{"prompt_tokens":1,"completion_tokens":1}}})",
       true, "none"},
      {"usage not an object", "openai_chat", R"({"usage":[{"prompt_tokens":1,"completion_tokens":1}]})", true, "none"},
      {"usage null", "openai_chat", R"({"usage":null})", true, "none"},
      {"Responses counts", "openai_responses",
       R"({"id":"resp_1","model":"g","usage":{"input_tokens":3,"output_tokens":4,"input_tokens_details":)"
       R"({"cached_tokens":2},"output_tokens_details":{"reasoning_tokens":1}}})",
       true, "3/4/2/0/0 g resp_1"},
      {"spaces everywhere", "openai_responses",
       " \r\n{ \"usage\" : { \"input_tokens\" : 3 ,\t\"output_tokens\":4 } , \"id\" : \"r\" } \n", true,
       "3/4/0/0/0 - r"},
      {"not JSON after the usage", "openai_chat", R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"x":tru})",
       false, "none"},
      {"a bad escape in a member passed over", "openai_chat",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"x":"\q"})", false, "none"},
      {"text that is not UTF-8 in a member passed over", "openai_chat",
       "{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2},\"x\":\"\xff\"}", false, "none"},
      {"a control character in a member passed over", "openai_chat",
       "{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2},\"x\":\"\t\"}", false, "none"},
      {"bytes after the object", "openai_chat", R"({"usage":{"prompt_tokens":1,"completion_tokens":2}} x)", false,
       "none"},
      {"two objects", "openai_chat", R"({"usage":{"prompt_tokens":1,"completion_tokens":2}}{})", false, "none"},
      {"cut short", "openai_chat", R"({"usage":{"prompt_tokens":1,"completion_tokens":2})", false, "none"},
      {"a byte order mark", "openai_chat", "\xEF\xBB\xBF{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}",
       false, "1/2/0/0/0 - -"},
      {"nesting deeper than the fast reader goes", "openai_chat", deep, false, "1/2/0/0/0 - -"},
      {"nesting it goes", "openai_chat", shallow, true, "1/2/0/0/0 - -"},
      {"not an object", "openai_chat", "[]", false, "none"},
      {"empty", "openai_chat", "", false, "none"},
      {"Anthropic", "anthropic",
       R"({"id":"msg_1","type":"message","model":"claude","usage":{"input_tokens":10,"output_tokens":3,)"
       R"("cache_read_input_tokens":4,"cache_creation_input_tokens":2,"cache_creation":)"
       R"({"ephemeral_1h_input_tokens":1,"ephemeral_5m_input_tokens":1}}})",
       true, "10/3/4/2/1 claude msg_1"},
      {"Anthropic, one-hour writes not an object", "anthropic",
       R"({"usage":{"input_tokens":10,"output_tokens":3,"cache_creation":5,"cache_read_input_tokens":-2}})", true,
       "10/3/0/0/0 - -"},
      {"Anthropic without the output", "anthropic", R"({"usage":{"input_tokens":10}})", true, "none"},
      {"Gemini", "gemini_native",
       R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}],"usageMetadata":{"promptTokenCount":20,)"
       R"("totalTokenCount":25,"cachedContentTokenCount":5},"modelVersion":"g","responseId":"r"})",
       true, "20/5/5/0/0 g r"},
      {"Gemini, a total below the prompt", "gemini_native",
       R"({"usageMetadata":{"promptTokenCount":20,"totalTokenCount":2},"responseId":""})", true, "20/0/0/0/0 - -"},
      {"Gemini reads no usage member", "gemini_native", R"({"usage":{"input_tokens":1,"output_tokens":1}})", true,
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    usage_parser::ReplyFields fields;
    EXPECT_EQ(fields.read(c.body), c.read);
    Observer text(false), values(false, 4u << 20, 32, Observer::Reading::values);
    text.feed(c.body);
    values.feed(c.body);
    const auto fast = text.usage(c.protocol);
    EXPECT_EQ(described(fast), c.want);
    EXPECT_EQ(fast, values.usage(c.protocol));
    // As the reply conversion reads the reply's value.
    EXPECT_EQ(fast, reply_usage(json_ops::parse(c.body), c.protocol));
  }
}

// The tap keeps its reading of a reply for the next reply on its thread:
// nothing read of one may stand in for a member the next lacks.
TEST(ProxyObserver, ReadsEachReplyAfreshAfterAnother) {
  const std::string long_model(5000, 'm');
  struct Case {
    const char* protocol;
    std::string body;
    std::string want;
  } cases[] = {
      {"openai_chat",
       R"({"id":"chatcmpl-a-long-reply-id","model":"model-with-a-long-name","usage":{"prompt_tokens":5,)"
       R"("completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4,"cache_write_tokens":1}}})",
       "5/2/4/1/0 model-with-a-long-name chatcmpl-a-long-reply-id"},
      {"openai_chat", R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"prompt_tokens_details":null}})",
       "1/2/0/0/0 - -"},
      {"anthropic",
       R"({"id":"msg_1","model":"c","usage":{"input_tokens":10,"output_tokens":3,"cache_creation_input_tokens":2,)"
       R"("cache_creation":{"ephemeral_1h_input_tokens":2}}})",
       "10/3/0/2/2 c msg_1"},
      // The last of a repeated member holds, with none of the first's members.
      {"anthropic",
       R"({"usage":{"input_tokens":9,"output_tokens":1,"cache_creation":{"ephemeral_1h_input_tokens":4}},)"
       R"("usage":{"input_tokens":1,"output_tokens":1}})",
       "1/1/0/0/0 - -"},
      {"openai_responses", R"({"usage":{"input_tokens":3,"output_tokens":4,"input_tokens_details":{}}})",
       "3/4/0/0/0 - -"},
      {"openai_responses", R"({"usage":7})", "none"},
      {"openai_chat", R"({"model":")" + long_model + R"(","usage":{"prompt_tokens":1,"completion_tokens":1}})",
       "1/1/0/0/0 " + long_model + " -"},
      {"gemini_native", R"({"usageMetadata":{"promptTokenCount":2,"totalTokenCount":3},"modelVersion":"g"})",
       "2/1/0/0/0 g -"},
      {"openai_chat", R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})", "1/1/0/0/0 - -"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body.substr(0, 80));
      Observer text(false), values(false, 4u << 20, 32, Observer::Reading::values);
      text.feed(c.body);
      values.feed(c.body);
      const auto fast = text.usage(c.protocol);
      EXPECT_EQ(described(fast), c.want);
      EXPECT_EQ(fast, values.usage(c.protocol));
    }
  }
}

TEST(CircuitBreaker, OpensOnConsecutiveFailuresOrErrorRate) {
  using circuit_breaker::CircuitBreaker;
  {
    CircuitBreaker b({});
    for (int i = 0; i < 3; ++i) b.record_failure(false);
    b.record_success(false);
    for (int i = 0; i < 3; ++i) b.record_failure(false);
    EXPECT_EQ(b.get_stats().state, CircuitState::Closed);
    b.record_failure(false);
    EXPECT_EQ(b.get_stats().state, CircuitState::Open);
  }
  // Never four failures in a row.
  const auto run = [](const std::string& pattern) {
    CircuitBreaker b({});
    for (char c : pattern) c == 'F' ? b.record_failure(false) : b.record_success(false);
    return b.get_stats().state;
  };
  EXPECT_EQ(run("FFFSFFSSSF"), CircuitState::Open);  // the sixth failure is the tenth attempt
  EXPECT_EQ(run("FFFSFFSSF"), CircuitState::Closed);  // the sixth failure is the ninth
}

// Successes counted on the threads of several loops at once all weigh in
// the error rate, and none of them outlives the breaker's recovery.
TEST(CircuitBreaker, SuccessesOnEveryThreadCountTowardsTheErrorRate) {
  using circuit_breaker::CircuitBreaker;
  using Clock = CircuitBreaker::Clock;
  CircuitBreaker b({.failure_threshold = 1000, .error_rate_threshold = 0.5});
  const auto succeed_on_threads = [&b](int threads, int each) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&b, each] {
        for (int i = 0; i < each; ++i) b.record_success(b.allow_request().holds_permit);
      });
    }
    for (auto& t : running) t.join();
  };
  succeed_on_threads(12, 10);
  EXPECT_EQ(b.get_stats().total_requests, 120u);
  const auto t0 = Clock::now();
  for (int i = 0; i < 119; ++i) b.record_failure(false, t0);
  EXPECT_EQ(b.get_stats().state, CircuitState::Closed);
  b.record_failure(false, t0);  // 120 of 240
  const auto opened = b.get_stats();
  EXPECT_EQ(opened.state, CircuitState::Open);
  EXPECT_EQ(opened.total_requests, 240u);

  ASSERT_TRUE(b.allow_request(t0 + std::chrono::seconds(60)).holds_permit);
  b.record_success(true);
  ASSERT_TRUE(b.allow_request(t0 + std::chrono::seconds(60)).holds_permit);
  b.record_success(true);
  ASSERT_EQ(b.get_stats().state, CircuitState::Closed);
  EXPECT_EQ(b.get_stats().total_requests, 0u);
  succeed_on_threads(3, 4);
  EXPECT_EQ(b.get_stats().total_requests, 12u);
  for (int i = 0; i < 11; ++i) b.record_failure(false, t0);
  EXPECT_EQ(b.get_stats().state, CircuitState::Closed);
  b.record_failure(false, t0);
  EXPECT_EQ(b.get_stats().state, CircuitState::Open);
}

TEST(CircuitBreaker, HalfOpenAdmitsOneTrialAtATime) {
  using circuit_breaker::CircuitBreaker;
  using Clock = CircuitBreaker::Clock;
  CircuitBreaker b({});
  const auto t0 = Clock::now();
  for (int i = 0; i < 4; ++i) b.record_failure(false, t0);
  EXPECT_FALSE(b.allow_request(t0 + std::chrono::seconds(59)).admitted);
  const auto trial = b.allow_request(t0 + std::chrono::seconds(60));
  EXPECT_TRUE(trial.admitted && trial.holds_permit);
  EXPECT_FALSE(b.allow_request(t0 + std::chrono::seconds(60)).admitted);
  b.record_success(true);
  EXPECT_EQ(b.get_stats().state, CircuitState::HalfOpen);
  EXPECT_EQ(b.get_stats().consecutive_successes, 1u);
  EXPECT_TRUE(b.allow_request(t0 + std::chrono::seconds(61)).holds_permit);
  b.record_success(true);
  const auto closed = b.get_stats();
  EXPECT_EQ(closed.state, CircuitState::Closed);
  EXPECT_EQ(closed.total_requests + closed.failed_requests + closed.consecutive_failures, 0u);

  // A failed trial opens it again and the full time-out runs from then.
  for (int i = 0; i < 4; ++i) b.record_failure(false, t0);
  ASSERT_TRUE(b.allow_request(t0 + std::chrono::seconds(60)).holds_permit);
  b.record_failure(true, t0 + std::chrono::seconds(60));
  EXPECT_EQ(b.get_stats().state, CircuitState::Open);
  EXPECT_FALSE(b.allow_request(t0 + std::chrono::seconds(119)).admitted);
  // A released permit never goes below zero.
  b.release_half_open_permit();
  b.release_half_open_permit();
  EXPECT_TRUE(b.allow_request(t0 + std::chrono::seconds(120)).holds_permit);
}

TEST(UsageCost, ExamplesAndLimits) {
  usage::TokenUsage claude;
  claude.input_tokens = 1000;
  claude.output_tokens = 500;
  claude.cache_read_tokens = 2000;
  claude.cache_write_tokens = 300;
  claude.cache_write_1h_tokens = 100;
  EXPECT_EQ(usage::cost_nano_usd("anthropic", claude, {3'000'000, 15'000'000, 300'000, 3'750'000}),
            12'450'000);
  usage::TokenUsage openai;
  openai.input_tokens = 1000;
  openai.cache_read_tokens = 400;
  openai.output_tokens = 500;
  EXPECT_EQ(usage::cost_nano_usd("openai_chat", openai, {2'500'000, 10'000'000, 1'250'000, 0}),
            7'000'000);
  usage::TokenUsage huge;
  huge.output_tokens = 0xffffffffu;
  EXPECT_EQ(usage::cost_nano_usd("openai_chat", huge, {0, ~0ull, 0, 0}), std::nullopt);
}

}  // namespace
}  // namespace kovra_app::local_proxy
