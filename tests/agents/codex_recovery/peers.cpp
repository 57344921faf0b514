/*
 * Starts the real servers that the handshake tests connect to, each as a child process on a
 * loopback port. The caller gets a TlsServer that holds the running process and its port, and it
 * is returned once the server is known to be listening. openssl and the Node peer announce their
 * port on their output, while tinyproxy is given a port and probed until it accepts. An optional
 * program that is not installed gives nullopt, and a program that does not start throws. The files
 * each server needs are written into the caller's directory under fixed names, so a second server
 * of the same kind there overwrites them.
 */
#include "agents/codex_recovery/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kovra_test {

namespace fs = std::filesystem;

// Port 0 lets the system pick a free port, so tests can run side by side without agreeing on one.
TlsServer start_s_server(const fs::path& dir, const pki::Identity& identity,
                         const std::string& chain) {
  write_file(dir / "server-cert.pem", identity.cert_pem);
  write_file(dir / "server-key.pem", identity.key_pem);
  std::vector<std::string> argv = {"openssl", "s_server",
                                   "-accept", "127.0.0.1:0",
                                   "-cert",   (dir / "server-cert.pem").string(),
                                   "-key",    (dir / "server-key.pem").string(),
                                   "-www"};
  // Without a chain the server sends its own certificate alone, and the client has to find the
  // issuer itself.
  if (!chain.empty()) {
    write_file(dir / "server-chain.pem", chain);
    argv.insert(argv.end(), {"-cert_chain", (dir / "server-chain.pem").string()});
  }
  TlsServer s{std::make_unique<Peer>(argv), 0};
  for (;;) {
    std::optional<std::string> line = s.peer->read_line();
    if (!line) throw std::runtime_error("openssl s_server did not start");
    if (line->starts_with("ACCEPT ")) {
      s.port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
      return s;
    }
  }
}

// The ws package is looked up before anything is written or started, so a missing installation is
// told apart from a peer that fails.
std::optional<TlsServer> start_ws_peer(const fs::path& dir, const pki::Identity& identity,
                                       const std::string& mode) {
  const fs::path peers = fs::path(KOVRA_SOURCE_DIR) / "tests" / "peers-ws";
  if (!fs::exists(peers / "node_modules" / "ws" / "package.json")) return std::nullopt;
  write_file(dir / "ws-cert.pem", identity.cert_pem);
  write_file(dir / "ws-key.pem", identity.key_pem);
  TlsServer s{std::make_unique<Peer>(std::vector<std::string>{
                  "node", (peers / "ws_peer.mjs").string(), (dir / "ws-cert.pem").string(),
                  (dir / "ws-key.pem").string(), mode}),
              0};
  // The first line has to be the announcement: "READY 43121" gives port 43121 from position 6 on.
  std::optional<std::string> line = s.peer->read_line();
  if (!line || !line->starts_with("READY ")) throw std::runtime_error("the ws peer did not start");
  s.port = static_cast<std::uint16_t>(std::stoi(line->substr(6)));
  return s;
}

std::optional<TlsServer> start_tinyproxy(const fs::path& dir) {
  const fs::path program = "/usr/bin/tinyproxy";
  if (!fs::exists(program)) return std::nullopt;
  // The port is picked before tinyproxy binds it, so another process may take it in between. Each
  // attempt picks a port again and rewrites the config for it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = closed_port();
    const fs::path conf = dir / "tinyproxy.conf";
    write_file(conf, "Port " + std::to_string(port) +
                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                         "LogLevel Critical\nLogFile \"" +
                         (dir / "tinyproxy.log").string() + "\"\n");
    // Belongs to this attempt: when no probe succeeds, it is destroyed before the next attempt
    // starts.
    TlsServer s{std::make_unique<Peer>(
                    std::vector<std::string>{program.string(), "-d", "-c", conf.string()}),
                port};
    // Ready once it accepts a connection.
    for (int i = 0; i < 200; ++i) {
      // A new socket for each probe, since one whose connect failed cannot be relied on for
      // another try. With 200 probes 25 ms apart an attempt waits about 5 seconds.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  throw std::runtime_error("tinyproxy did not start");
}

}  // namespace kovra_test
