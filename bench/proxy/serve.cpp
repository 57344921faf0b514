// The local proxy for the benchmark script: serves on a free loopback port
// in front of one upstream, prints the port, and stops when its standard
// input closes. Routes: "opencode" passes Chat Completions through,
// "claude" converts Anthropic Messages to Chat Completions, "codex" passes a
// streamed Responses API reply through.
//
//   kovra_proxy_serve UPSTREAM_BASE TOKEN USAGE_DIR
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/local_proxy/proxy.h"
#include "app/local_proxy/server.h"

namespace lp = kovra_app::local_proxy;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s UPSTREAM_BASE TOKEN USAGE_DIR\n", argv[0]);
    return 2;
  }
  const std::string upstream = argv[1];
  lp::Config config;
  config.routes["opencode"] = {"chat"};
  config.routes["claude"] = {"chat"};
  config.routes["codex"] = {"sse"};
  std::map<std::string, lp::Upstream> upstreams;
  lp::LocalProvider chat;
  chat.id = "chat";
  chat.agent = "opencode";
  chat.api_format = "openai_chat";
  chat.base_url = upstream + "/v1";
  chat.model = "bench-model";
  upstreams["chat"] = lp::Upstream{chat, "sk-bench", false};
  lp::LocalProvider sse = chat;
  sse.id = "sse";
  sse.agent = "codex";
  sse.api_format = "openai_responses";
  sse.base_url = upstream + "/sse/v1";
  upstreams["sse"] = lp::Upstream{sse, "sk-bench", false};
  kovra_core::http::ClientOptions options;
  options.use_system_proxy = false;
  auto runtime = lp::make_runtime(config, std::move(upstreams), argv[2], argv[3], {}, options);
  lp::Server::Options serving;
  // KOVRA_PROXY_LOOPS: another number of loop threads, to compare.
  if (const char* loops = std::getenv("KOVRA_PROXY_LOOPS")) serving.loops = std::strtoul(loops, nullptr, 10);
  auto server = lp::Server::start(runtime, 0, serving);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->stop();
  return 0;
}
