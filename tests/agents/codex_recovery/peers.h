// The real peers of the Codex connection check's tests, each a program on
// 127.0.0.1 that stops with the object: openssl s_server, the npm ws
// endpoint of tests/peers-ws and tinyproxy as a CONNECT proxy.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/codex_recovery/pki.h"
#include "support/child_process.h"

namespace kovra_test {

// A peer program that never reads its input: killed (and reaped) when the
// object goes, and when the test process dies.
struct Peer : ChildProcess {
  explicit Peer(const std::vector<std::string>& argv) : ChildProcess(argv, Stop::kill) {}
};

struct TlsServer {
  std::unique_ptr<Peer> peer;
  std::uint16_t port = 0;
};

// openssl s_server -www: any GET gets "HTTP/1.0 200 ok". `chain` is served
// after the certificate (for example the root that signed it).
TlsServer start_s_server(const std::filesystem::path& dir, const pki::Identity& identity,
                         const std::string& chain = {});

// The ws endpoint of tests/peers-ws in one of its modes; nullopt when npm ws
// is not installed.
std::optional<TlsServer> start_ws_peer(const std::filesystem::path& dir,
                                       const pki::Identity& identity, const std::string& mode);

// tinyproxy on 127.0.0.1 accepting CONNECT to any port; nullopt when it is
// not installed.
std::optional<TlsServer> start_tinyproxy(const std::filesystem::path& dir);

}  // namespace kovra_test
