// The local proxy's protocol conversion against plain JSON work on the same
// bytes, measured alternately in one run:
//  - BM_RequestConversion: parse, convert and dump a client request (many
//    turns and one large image) over parse and dump of the same bytes;
//    "ratio" is ours over the baseline (target at most 2).
//  - BM_ReplyStream: convert a reply and synthesise the client's stream over
//    dumping the reply; "throughput_ratio" is our output bytes per second
//    over the dump's (target at least 0.8).
//  - BM_AnthropicRequestText: an Anthropic Messages conversation (turns of
//    prose and code with escapes and text beyond ASCII, tool calls and
//    their results) written into a Chat Completions request straight from
//    its text, over the parse, conversion and writing of its values that
//    it replaces; "ratio" is ours over that baseline (target at most 0.35).
//  - BM_BodyCheck: the check of a Chat Completions conversation passed on
//    (ObjectText::read) whose prose is Chinese, over the check of one of the
//    same bytes whose prose is English, the code lines alike in both;
//    "ratio" is ours over that baseline, per byte (target at most 3).
//  - BM_FirstByteAfterUpstream: from the end of a 1 MiB upstream body
//    (parse, convert, synthesise) to the first byte of the stream, in ms,
//    and the part of it after the parse.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/json_ops.h"

namespace {

namespace convert = kovra_app::local_proxy::convert;
using convert::Json;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string filler(std::size_t n, char c) {
  std::string s(n, c);
  for (std::size_t i = 0; i < n; i += 61) s[i] = ' ';
  return s;
}

// A client request of about `bytes`: half of it one base64 image, the rest
// turns of text and tool calls.
std::string request_body(const std::string& client, std::size_t bytes) {
  const std::string image(bytes / 2, 'A');
  const std::size_t turns = bytes / 2 / 2048 + 1;
  Json body;
  if (client == "openai_responses") {
    body = {{"model", "m"}, {"instructions", "Be brief."}, {"input", Json::array()}, {"stream", true}};
    body["input"].push_back({{"role", "user"},
                             {"content", {{{"type", "input_text"}, {"text", "look"}},
                                          {{"type", "input_image"}, {"image_url", "data:image/png;base64," + image}}}}});
    for (std::size_t i = 0; i < turns; ++i) {
      const std::string id = "call_" + std::to_string(i);
      body["input"].push_back({{"type", "function_call"}, {"call_id", id}, {"name", "read"},
                               {"arguments", Json{{"path", filler(200, 'p')}}.dump()}});
      body["input"].push_back({{"type", "function_call_output"}, {"call_id", id}, {"output", filler(1700, 'o')}});
    }
  } else {
    body = {{"model", "m"}, {"max_tokens", 1024}, {"system", "Be brief."}, {"messages", Json::array()}};
    body["messages"].push_back({{"role", "user"},
                                {"content", {{{"type", "text"}, {"text", "look"}},
                                             {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", image}}}}}}});
    for (std::size_t i = 0; i < turns; ++i) {
      const std::string id = "toolu_" + std::to_string(i);
      body["messages"].push_back({{"role", "assistant"},
                                  {"content", {{{"type", "tool_use"}, {"id", id}, {"name", "read"}, {"input", {{"path", filler(200, 'p')}}}}}}});
      body["messages"].push_back({{"role", "user"},
                                  {"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", filler(1700, 'o')}}}}});
    }
  }
  return body.dump();
}

void BM_RequestConversion(benchmark::State& state, std::string client, std::string upstream) {
  const std::string bytes = request_body(client, static_cast<std::size_t>(state.range(0)) << 20);
  double ours = 0;
  double base = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      Json doc = Json::parse(bytes);
      std::string out = doc.dump();
      benchmark::DoNotOptimize(out);
    }
    auto t1 = Clock::now();
    {
      Json doc = Json::parse(bytes);
      auto converted = convert::request(client, upstream, std::move(doc), "m");
      if (!converted.ok()) state.SkipWithError("refused");
      std::string out = converted.ok() ? converted->dump() : std::string();
      benchmark::DoNotOptimize(out);
    }
    auto t2 = Clock::now();
    base += seconds(t1 - t0);
    ours += seconds(t2 - t1);
  }
  state.counters["ratio"] = ours / base;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}

// An Anthropic Messages conversation of about `bytes` as a coding tool sends
// it: a system prompt, turns of prose and code, a tool call and its result.
std::string anthropic_conversation(std::size_t bytes) {
  const std::string prose =
      "The function returns a value when the body is read; \"quoted\" names, caf\u00e9 r\u00e9sum\u00e9.\n"
      "    if (name == \"read\") {\n\treturn read(fd, buffer, size);\n    }\n";
  Json body = {{"model", "m"}, {"max_tokens", 1024}, {"system", prose}, {"messages", Json::array()},
               {"stream", true}};
  std::size_t size = 0;
  for (std::size_t i = 0; size < bytes; ++i) {
    std::string text;
    while (text.size() < 2048) text += prose;
    size += text.size() + 300;
    if (i % 4 == 2) {
      const std::string id = "toolu_" + std::to_string(i);
      body["messages"].push_back({{"role", "assistant"},
                                  {"content", {{{"type", "text"}, {"text", "Reading it."}},
                                               {{"type", "tool_use"}, {"id", id}, {"name", "read"},
                                                {"input", {{"path", "/src/main.cpp"}}}}}}});
      body["messages"].push_back(
          {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}}}}});
    } else {
      body["messages"].push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", text}});
    }
  }
  return body.dump();
}

void BM_AnthropicRequestText(benchmark::State& state) {
  const std::string bytes = anthropic_conversation(static_cast<std::size_t>(state.range(0)) << 10);
  namespace json_ops = kovra_app::local_proxy::json_ops;
  double ours = 0;
  double base = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      auto converted = convert::request("anthropic", "openai_chat", json_ops::parse(bytes), "m");
      if (!converted.ok()) state.SkipWithError("refused");
      auto out = json_ops::compact(*converted);
      benchmark::DoNotOptimize(out);
    }
    auto t1 = Clock::now();
    {
      auto out = convert::request_text("anthropic", "openai_chat", bytes, "m");
      if (!out) state.SkipWithError("left to the values");
      benchmark::DoNotOptimize(out);
    }
    auto t2 = Clock::now();
    base += seconds(t1 - t0);
    ours += seconds(t2 - t1);
  }
  state.counters["ratio"] = ours / base;
  state.counters["us"] = ours * 1e6 / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}

// An Anthropic upstream reply of about `bytes` of text and one tool call.
Json anthropic_reply(std::size_t bytes) {
  return {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "c"},
          {"content", {{{"type", "text"}, {"text", filler(bytes, 't')}},
                       {{"type", "tool_use"}, {"id", "t"}, {"name", "f"}, {"input", {{"q", 1}}}}}},
          {"stop_reason", "tool_use"},
          {"usage", {{"input_tokens", 10}, {"output_tokens", 3}}}};
}

void BM_ReplyStream(benchmark::State& state, std::string client) {
  const Json reply = anthropic_reply(static_cast<std::size_t>(state.range(0)) << 20);
  double ours = 0;
  double base = 0;
  std::size_t ours_bytes = 0;
  std::size_t base_bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string dumped = reply.dump();
    auto t1 = Clock::now();
    auto converted = convert::response(client, "anthropic", reply, "m");
    auto stream = convert::sse(client, *converted);
    auto t2 = Clock::now();
    base += seconds(t1 - t0);
    ours += seconds(t2 - t1);
    base_bytes += dumped.size();
    ours_bytes += stream->size();
    benchmark::DoNotOptimize(dumped);
    benchmark::DoNotOptimize(stream);
  }
  state.counters["throughput_ratio"] = (static_cast<double>(ours_bytes) / ours) / (static_cast<double>(base_bytes) / base);
  state.counters["stream_over_reply"] = static_cast<double>(ours_bytes) / static_cast<double>(base_bytes);
}

void BM_FirstByteAfterUpstream(benchmark::State& state, std::string client) {
  const std::string body = anthropic_reply(1 << 20).dump();
  double total = 0;
  double converting = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Json parsed = Json::parse(body);
    auto t1 = Clock::now();
    auto converted = convert::response(client, "anthropic", std::move(parsed), "m");
    auto stream = convert::sse(client, *converted);
    auto t2 = Clock::now();
    total += seconds(t2 - t0);
    converting += seconds(t2 - t1);
    benchmark::DoNotOptimize(stream);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ms"] = total * 1000 / n;
  // Without the parse of the upstream body, which is the proxy's.
  state.counters["convert_ms"] = converting * 1000 / n;
}

// A Chat Completions conversation of about `bytes`: turns of prose (words
// of `words`, which are UTF-8) and lines of code with quotes and tabs.
std::string chat_conversation(std::size_t bytes, const std::vector<std::string>& words) {
  std::size_t seed = 7;
  const auto next = [&] { return (seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
  Json body = {{"model", "m"}, {"messages", Json::array()}};
  std::size_t size = 0;
  while (size < bytes) {
    std::string text;
    while (text.size() < 3000) {
      if (next() % 4 == 0) {
        text += "    if (name == \"" + words[next() % words.size()] + "\") {\n\treturn read(fd, buffer, size);\n    }\n";
      } else {
        for (int i = 0; i < 14; ++i) text += words[next() % words.size()] + (i == 13 ? ".\n" : " ");
      }
    }
    size += text.size() + 40;
    body["messages"].push_back({{"role", body["messages"].size() % 2 == 0 ? "user" : "assistant"}, {"content", text}});
  }
  return body.dump();
}

void BM_BodyCheck(benchmark::State& state) {
  namespace json_ops = kovra_app::local_proxy::json_ops;
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 10;
  const std::string english = chat_conversation(bytes, {"the", "function", "returns", "a", "value", "when",
                                                        "request", "body", "is", "read", "from", "socket"});
  const std::string chinese = chat_conversation(
      bytes, {"函数", "返回", "一个", "值", "当", "请求", "体", "从", "套接字", "读取", "消息", "模型"});
  double ours = 0;
  double base = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto read_english = json_ops::ObjectText::read(english);
    auto t1 = Clock::now();
    auto read_chinese = json_ops::ObjectText::read(chinese);
    auto t2 = Clock::now();
    if (!read_english || !read_chinese) state.SkipWithError("refused");
    benchmark::DoNotOptimize(read_english);
    benchmark::DoNotOptimize(read_chinese);
    base += seconds(t1 - t0) / static_cast<double>(english.size());
    ours += seconds(t2 - t1) / static_cast<double>(chinese.size());
  }
  state.counters["ratio"] = ours / base;
  state.counters["us"] = ours * static_cast<double>(chinese.size()) * 1e6 / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(BM_RequestConversion, responses_to_anthropic, "openai_responses", "anthropic")
    ->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RequestConversion, anthropic_to_gemini, "anthropic", "gemini_native")
    ->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicRequestText)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BodyCheck)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReplyStream, anthropic, "anthropic")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReplyStream, openai_responses, "openai_responses")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReplyStream, openai_chat, "openai_chat")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReplyStream, gemini_native, "gemini_native")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstByteAfterUpstream, openai_responses, "openai_responses")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstByteAfterUpstream, anthropic, "anthropic")->Unit(benchmark::kMillisecond);

}  // namespace
