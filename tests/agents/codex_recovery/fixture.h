// A Codex home of its own for each test of the Codex connection check, with
// every environment variable the check reads set aside for the test.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kovra_test {

class RecoveryEnv {
 public:
  RecoveryEnv() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(data());
    for (const char* name :
         {"CODEX_CA_CERTIFICATE", "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy",
          "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      guards_.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
    }
    guards_.push_back(std::make_unique<EnvGuard>("CODEX_HOME", home().string()));
    guards_.push_back(std::make_unique<EnvGuard>("KOVRA_DATA_DIR", data().string()));
  }

  // The Codex home (CODEX_HOME), canonical.
  std::filesystem::path home() const {
    return std::filesystem::weakly_canonical(dir_.path()) / "codex";
  }
  // The application's data directory (KOVRA_DATA_DIR).
  std::filesystem::path data() const {
    return std::filesystem::weakly_canonical(dir_.path()) / "data";
  }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

  void config(const std::string& text) const { write_file(home() / "config.toml", text); }
  // A config whose custom provider "relay" is at `base_url`, with `extra`
  // lines added to its table.
  void relay(const std::string& base_url, const std::string& extra = {}) const {
    config(
        "model_provider = \"relay\"\n\n[model_providers.relay]\nname = \"Relay\"\nbase_url = \"" +
        base_url + "\"\n" + extra);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    guards_.push_back(std::make_unique<EnvGuard>(name, value));
  }

  // Puts back, when it ends, every variable set during it.
  class Scope {
   public:
    explicit Scope(RecoveryEnv& env) : env_(env), mark_(env.guards_.size()) {}
    ~Scope() {
      while (env_.guards_.size() > mark_) env_.guards_.pop_back();
    }

   private:
    RecoveryEnv& env_;
    std::size_t mark_;
  };

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<EnvGuard>> guards_;
};

}  // namespace kovra_test
