#include "support/codex_peer.h"

#include "support/peer_replies.h"

namespace kovra_test {

ResponsesRelay::ResponsesRelay() { serve(); }

ResponsesRelay::ResponsesRelay(const TlsIdentity& tls) : server_(tls) { serve(); }

void ResponsesRelay::serve() {
  server_.on("POST", "/v1/responses", [this](const HttpRequest& request) {
    {
      // The handler runs on the server's thread while a test may be calling seen(), which returns
      // a copy made under the same lock.
      std::lock_guard lock(m_);
      seen_.push_back(request);
    }
    return responses_stream("PONG");
  });
}

std::vector<HttpRequest> ResponsesRelay::seen() const {
  std::lock_guard lock(m_);
  return seen_;
}

std::string codex_relay_config(const std::string& model, const std::string& selected, const std::string& base,
                               const std::string& env_key, const std::vector<std::string>& providers) {
  std::string out = "model = \"" + model + "\"\nmodel_provider = \"" + selected + "\"\n";
  for (const std::string& id : providers.empty() ? std::vector<std::string>{selected} : providers) {
    out += "\n[model_providers." + id + "]\nname = \"" + id + "\"\nbase_url = \"" + base +
           "/v1\"\nwire_api = \"responses\"\nenv_key = \"" + env_key + "\"\n";
  }
  return out;
}

ProcessEnv codex_ca_env(const std::filesystem::path& ca_file) {
  return {{"CODEX_CA_CERTIFICATE", ca_file.string()}, {"SSL_CERT_FILE", ca_file.string()}};
}

ProcessResult CodexRunner::operator()(const std::vector<std::string>& args) const {
  return run_codex(cli, home.string(), user.string(), args, env);
}

CodexRunner CodexRunner::on(const std::filesystem::path& other_home) const {
  CodexRunner other = *this;
  other.home = other_home;
  return other;
}

}  // namespace kovra_test
