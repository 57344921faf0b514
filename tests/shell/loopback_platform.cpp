// Test-only: the platform of the browser road on 127.0.0.1. The account API
// (keys, balance, key options, statistics, minted keys) and the published
// desktop configuration on plain HTTP, and two relay lines "main" and
// "backup" over TLS that answer the model list, streamed Responses and
// Messages. Their CA certificate is written to the file named by the first
// argument (the tools refuse a server certificate that is its own CA).
//
//   GET /__test/answered   {"main": [{"path", "authorization"}…], "backup": […]}
//
// Prints {"origin":…,"lines":{"main":…,"backup":…}} on its first line, then
// serves until its standard input closes.
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "desktop/agent_support.h"
#include "shell/loopback_platform.h"

namespace {

using kovra_test::PageJson;

PageJson answered(const kovra_test::RelayLine& line) {
  PageJson out = PageJson::array();
  for (const auto& r : line.answered()) {
    out.push_back({{"path", r.path}, {"authorization", r.header("authorization").value_or("")}});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kovra-loopback-platform CA_FILE\n";
    return 2;
  }
  const kovra_test::TestChain chain = kovra_test::make_test_chain();
  std::ofstream(argv[1], std::ios::binary | std::ios::trunc) << chain.ca_pem;
  kovra_test::RelayLine main_line(chain.server);
  kovra_test::RelayLine backup_line(chain.server);
  const auto account = kovra_test::make_loopback_account({"gpt-5", "claude-sonnet-4-5"});
  kovra_test::HttpServer& server = account->server();
  const std::string config =
      kovra_test::published_config(1, {{"main", main_line.base()}, {"backup", backup_line.base()}});
  server.on("GET", "/api/desktop/config", [config](const kovra_test::HttpRequest&) {
    kovra_test::HttpReply r = kovra_test::json_reply(config);
    r.headers.push_back({"ETag", "W/\"desktop-config-1\""});
    return r;
  });
  server.on("GET", "/__test/answered", [&](const kovra_test::HttpRequest&) {
    return kovra_test::json_reply(
        PageJson{{"main", answered(main_line)}, {"backup", answered(backup_line)}}.dump());
  });
  server.on("GET", "/__test/secrets", [&](const kovra_test::HttpRequest&) {
    return kovra_test::json_reply(PageJson(account->secrets()).dump());
  });
  std::string origin = server.url("");
  std::cout << PageJson{{"origin", origin},
                        {"lines", {{"main", main_line.base()}, {"backup", backup_line.base()}}}}
                   .dump()
            << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
