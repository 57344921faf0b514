// Addresses and client identifiers of the outside services behind official
// accounts (an OpenAI ChatGPT membership, GitHub Copilot). They are settings
// of the build (KOVRA_OPENAI_* and KOVRA_GITHUB_* in src/CMakeLists.txt),
// kept here in one place; tests aim a copy at loopback fakes.
#pragma once

#include <string>

namespace kovra_app::official_auth {

struct ServiceSettings {
  // OpenAI: device authorization, its status, the code exchange.
  std::string openai_client_id;
  std::string openai_device_code_url;
  std::string openai_device_token_url;
  std::string openai_token_url;
  std::string openai_redirect_uri;
  std::string openai_verification_url;
  // Base URL of the ChatGPT membership API, for the proxy's provider records.
  std::string chatgpt_api_base;

  // GitHub: device authorization, the user, the Copilot token.
  std::string github_client_id;
  std::string github_device_code_url;
  std::string github_token_url;
  std::string github_verification_url;
  std::string github_user_url;
  std::string copilot_token_url;
  // The Copilot API hosts a Copilot token may point at: this domain and its
  // subdomains, over HTTPS.
  std::string copilot_api_domain;
  // Base URL of the Copilot API, for the proxy's provider records.
  std::string copilot_api_base;
};

// The values this build was made with.
const ServiceSettings& service_settings();

}  // namespace kovra_app::official_auth
