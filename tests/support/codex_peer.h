// The real Codex command-line tool against a loopback relay, as the
// end-to-end tests of the Codex home run it: a relay that answers every
// Responses request and keeps what it was sent, the config.toml that points
// Codex at it, and Codex run on a Codex home and user home of the test's own.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/subprocess.h"

namespace kovra_test {

using ProcessEnv = std::map<std::string, std::optional<std::string>>;

// Answers every POST /v1/responses with a streamed "PONG" and keeps each
// request; HTTPS when given a TLS identity.
class ResponsesRelay {
 public:
  ResponsesRelay();
  explicit ResponsesRelay(const TlsIdentity& tls);
  ResponsesRelay(const ResponsesRelay&) = delete;
  ResponsesRelay& operator=(const ResponsesRelay&) = delete;

  // "http(s)://127.0.0.1:<port>", without a path.
  std::string base() const { return server_.url(""); }
  // The requests answered so far, oldest first.
  std::vector<HttpRequest> seen() const;

 private:
  void serve();

  HttpServer server_;
  mutable std::mutex m_;
  std::vector<HttpRequest> seen_;
};

// A config.toml that selects `model` and the provider `selected`, with one
// Responses provider table for each of `providers` (just `selected` when
// empty), each named after its id, at `base` + "/v1", whose key Codex reads
// from the variable `env_key`.
std::string codex_relay_config(const std::string& model, const std::string& selected, const std::string& base,
                               const std::string& env_key, const std::vector<std::string>& providers = {});

// The variables under which Codex trusts the CA certificate in `ca_file`.
ProcessEnv codex_ca_env(const std::filesystem::path& ca_file);

// Codex (the path `cli`) on one Codex home and user home: run_codex with the
// variables of `env` on top.
struct CodexRunner {
  std::string cli;
  std::filesystem::path home;
  std::filesystem::path user;
  ProcessEnv env;

  ProcessResult operator()(const std::vector<std::string>& args) const;
  // The same on another Codex home.
  CodexRunner on(const std::filesystem::path& other_home) const;
};

}  // namespace kovra_test
