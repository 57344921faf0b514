#include "agents/codex_recovery/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kovra_test {

namespace fs = std::filesystem;

Peer::Peer(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Peer::~Peer() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<std::string> Peer::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void Peer::write_line(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("peer input");
  }
}

TlsServer start_s_server(const fs::path& dir, const pki::Identity& identity,
                         const std::string& chain) {
  write_file(dir / "server-cert.pem", identity.cert_pem);
  write_file(dir / "server-key.pem", identity.key_pem);
  std::vector<std::string> argv = {"openssl", "s_server",
                                   "-accept", "127.0.0.1:0",
                                   "-cert",   (dir / "server-cert.pem").string(),
                                   "-key",    (dir / "server-key.pem").string(),
                                   "-www"};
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
  std::optional<std::string> line = s.peer->read_line();
  if (!line || !line->starts_with("READY ")) throw std::runtime_error("the ws peer did not start");
  s.port = static_cast<std::uint16_t>(std::stoi(line->substr(6)));
  return s;
}

std::optional<TlsServer> start_tinyproxy(const fs::path& dir) {
  const fs::path program = "/usr/bin/tinyproxy";
  if (!fs::exists(program)) return std::nullopt;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = closed_port();
    const fs::path conf = dir / "tinyproxy.conf";
    write_file(conf, "Port " + std::to_string(port) +
                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                         "LogLevel Critical\nLogFile \"" +
                         (dir / "tinyproxy.log").string() + "\"\n");
    TlsServer s{std::make_unique<Peer>(
                    std::vector<std::string>{program.string(), "-d", "-c", conf.string()}),
                port};
    // Ready once it accepts a connection.
    for (int i = 0; i < 200; ++i) {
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
