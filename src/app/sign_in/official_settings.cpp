/*
 * Joins the build's host and client macros into the full addresses for OpenAI and GitHub sign-in,
 * once per process, and hands out one shared read-only copy.
 */
#include "app/sign_in/official_settings.h"

namespace kovra_app::official_auth {

const ServiceSettings& service_settings() {
  // Runs on the first call only; concurrent first callers wait for it to finish.
  static const ServiceSettings settings = [] {
    // Adjacent literals are joined here, so the host macros must be string literals without a
    // scheme.
    const std::string openai = "https://" KOVRA_OPENAI_AUTH_HOST;
    const std::string github = "https://" KOVRA_GITHUB_HOST;
    const std::string github_api = "https://" KOVRA_GITHUB_API_HOST;
    ServiceSettings s;
    s.openai_client_id = KOVRA_OPENAI_CLIENT_ID;
    s.openai_device_code_url = openai + "/api/accounts/deviceauth/usercode";
    s.openai_device_token_url = openai + "/api/accounts/deviceauth/token";
    s.openai_token_url = openai + "/oauth/token";
    s.openai_redirect_uri = openai + "/deviceauth/callback";
    s.openai_verification_url = openai + "/codex/device";
    s.chatgpt_api_base = "https://" KOVRA_CHATGPT_API_HOST "/backend-api/codex";
    s.github_client_id = KOVRA_GITHUB_CLIENT_ID;
    s.github_device_code_url = github + "/login/device/code";
    s.github_token_url = github + "/login/oauth/access_token";
    s.github_verification_url = github + "/login/device";
    s.github_user_url = github_api + "/user";
    s.copilot_token_url = github_api + "/copilot_internal/v2/token";
    s.copilot_api_domain = KOVRA_COPILOT_API_DOMAIN;
    // Built from the same macro as copilot_api_domain, so the base lies inside that domain.
    s.copilot_api_base = "https://api." KOVRA_COPILOT_API_DOMAIN;
    return s;
  }();
  return settings;
}

}  // namespace kovra_app::official_auth
