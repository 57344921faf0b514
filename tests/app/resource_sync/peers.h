// The remote stores the sync tests talk to: Apache httpd with mod_dav_fs and
// Basic authentication (plain and over TLS) in a temporary ServerRoot, and
// s3rver, which checks SigV4 signatures. Both listen on 127.0.0.1 and stop
// with the object (or with the test process).
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kovra_test::sync {

namespace fs = std::filesystem;

// The port is left at 0 in the address, which makes the kernel choose a free one at bind.
// getsockname then reads the choice back, in network byte order.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // In and out parameter: it must hold the size of the buffer before the call.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Makes a real connection and closes it at once, so true means that something is listening on the
// loopback port at this moment.
inline bool accepting(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Looks in fixed paths for the server, its WebDAV file system module and the tool that writes the
// password file, since the Apache class below needs these three.
inline bool apache_available() {
  return fs::exists("/usr/sbin/apache2") && fs::exists("/usr/lib/apache2/modules/mod_dav_fs.so") &&
         fs::exists("/usr/bin/htpasswd");
}

// Apache serving a WebDAV folder at "/dav/" for the user "alice" with the
// password "wonderland", on a plain and a TLS port.
class Apache {
 public:
  // Both ports are chosen before the body runs, because the configuration text contains them. The
  // constructor does not throw when the server fails to start; callers have to ask ready().
  Apache() : port_(free_port()), tls_port_(free_port()) {
    const fs::path root = dir_.path();
    fs::create_directories(root / "dav");
    const TestChain chain = make_test_chain();
    std::ofstream(root / "server.crt") << chain.server.cert_pem;
    std::ofstream(root / "server.key") << chain.server.key_pem;
    std::ofstream(root / "ca.crt") << chain.ca_pem;
    // -c creates the file, -b takes the password from the command line and -B hashes it with
    // bcrypt.
    const std::string htpasswd = "htpasswd -cbB " + (root / "users").string() + " alice wonderland 2>/dev/null";
    // Leaves pid_ at -1, so ready() is false and the destructor has no process to stop.
    if (std::system(htpasswd.c_str()) != 0) return;
    const std::string m = "/usr/lib/apache2/modules/";
    std::ofstream conf(root / "httpd.conf");
    conf << "ServerRoot " << root.string() << "\n"
         << "ServerName 127.0.0.1\n"
         << "PidFile " << (root / "httpd.pid").string() << "\n"
         << "ErrorLog " << (root / "error.log").string() << "\n"
         << "Listen 127.0.0.1:" << port_ << "\n"
         << "Listen 127.0.0.1:" << tls_port_ << "\n";
    // Each name is used twice, as module identifier and as file name: "dav" gives "dav_module" and
    // "mod_dav.so".
    for (const char* mod : {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file", "auth_basic",
                            "alias", "dav", "dav_fs", "ssl", "socache_shmcb"}) {
      conf << "LoadModule " << mod << "_module " << m << "mod_" << mod << ".so\n";
    }
    conf << "DavLockDB " << (root / "davlock").string() << "\n"
         << "DocumentRoot " << root.string() << "\n"
         << "Alias /dav " << (root / "dav").string() << "\n"
         << "<Directory " << (root / "dav").string() << ">\n"
         << "  Dav On\n  AuthType Basic\n  AuthName dav\n"
         << "  AuthUserFile " << (root / "users").string() << "\n"
         << "  Require valid-user\n</Directory>\n"
         << "<VirtualHost 127.0.0.1:" << tls_port_ << ">\n"
         << "  SSLEngine on\n"
         << "  SSLCertificateFile " << (root / "server.crt").string() << "\n"
         << "  SSLCertificateKeyFile " << (root / "server.key").string() << "\n"
         << "</VirtualHost>\n";
    // Flushes the text to disk before the child reads it; an open stream could still hold part of
    // it.
    conf.close();
    pid_ = ::fork();
    // The child asks for SIGTERM when its parent goes away, then becomes Apache. -DFOREGROUND
    // keeps the server from detaching, so pid_ stays the process to signal. If exec fails, _exit
    // leaves without running the test program's exit handlers a second time.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execl("/usr/sbin/apache2", "apache2", "-DFOREGROUND", "-f", (root / "httpd.conf").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits until both ports answer, for up to 200 pauses of 25 ms, about 5 seconds. Running out
    // of time is not reported here.
    for (int i = 0; i < 200 && !(accepting(port_) && accepting(tls_port_)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // Waiting after the signal reaps the child and lets it finish before the members, the folder it
  // works in among them, are destroyed.
  ~Apache() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // A copy would signal and wait for the same process twice.
  Apache(const Apache&) = delete;
  Apache& operator=(const Apache&) = delete;

  // Connects again on every call, so it also notices a server that has stopped since.
  bool ready() const { return pid_ > 0 && accepting(port_); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dav/"; }
  std::string tls_endpoint() const { return "https://localhost:" + std::to_string(tls_port_) + "/dav/"; }
  // The directory behind /dav/ on disk, for checking what a request really created.
  fs::path folder() const { return dir_.path() / "dav"; }
  fs::path ca_file() const { return dir_.path() / "ca.crt"; }
  // Meant for failure messages; a log that was never written reads as an empty string.
  std::string log() const {
    std::ifstream in(dir_.path() / "error.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // Declared first, so it is destroyed last.
  TempDir dir_;
  std::uint16_t port_;
  std::uint16_t tls_port_;
  pid_t pid_ = -1;
};

// s3rver with the bucket "backups"; its one key pair is S3RVER / S3RVER.
class S3rver {
 public:
  // Without the node package no child is started and port_ stays 0, which ready() reports as
  // false.
  S3rver() {
    const fs::path peer = fs::path(KOVRA_SOURCE_DIR) / "tests" / "peers-s3";
    if (!fs::exists(peer / "node_modules" / "@20minutes" / "s3rver")) return;
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"node", (peer / "server.js").string(), dir_.path().string()});
    // The script announces its port on its first line: "ready 4568" gives 4568 after the six
    // characters of "ready " are cut off.
    std::optional<std::string> line = child_->read_line();
    if (line && line->starts_with("ready ")) port_ = static_cast<std::uint16_t>(std::stoi(line->substr(6)));
  }
  bool ready() const { return port_ != 0; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  // Declared after dir_, so the child object is destroyed before the directory the server was
  // given.
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
};

}  // namespace kovra_test::sync
