// The configuration engine over the application's settings, site and secure
// store, with stand-ins for the platform: the key, the line's model list and
// its check, for the benchmarks that connect tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/configuration/engine.h"
#include "app/state.h"

namespace kovra_bench {

// The engine is given pointers into app and to pending, and the two secret lambdas copy the key
// pointer, not its characters. All three must outlive the returned engine.
inline kovra_app::configuration::Engine engine_over(kovra_app::state::App& app,
                                                    kovra_app::configuration::PendingConfigs& pending,
                                                    const char* key) {
  using kovra_core::Result;
  kovra_app::configuration::Engine engine{&app.settings, &app.site, app.vault.get(), &pending, nullptr, {}};
  auto& s = engine.services;
  kovra_app::desktop_config::ResolvedDesktopConfig desktop;
  desktop.backend_url = "https://platform.example";
  desktop.published.config.codex.provider_id = "kovra";
  desktop.published.config.codex.provider_name = "Kovra";
  // Captured by value, since desktop is a local that ends when this function returns.
  s.current_desktop_config =
      [desktop]() -> Result<kovra_app::desktop_config::ResolvedDesktopConfig> { return desktop; };
  s.credential_metadata = [](const auto&, std::string_view) -> Result<std::string> {
    return std::string("policy");
  };
  s.resolve_secret = [key](const auto&) -> Result<kovra_core::SecretString> {
    return kovra_core::SecretString(std::string_view(key));
  };
  s.tool_secret = [key](const auto&) -> Result<kovra_core::SecretString> {
    return kovra_core::SecretString(std::string_view(key));
  };
  // Ignores the line and the key and offers gpt-5 alone, without any network request.
  s.relay_models = [](std::string_view, std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"gpt-5"};
  };
  // An empty Result<void> means success, so the relay check passes at once for whatever it is
  // given.
  s.relay_smoke = [](std::string_view, std::string_view, std::string_view) -> Result<void> {
    return {};
  };
  // Lets the benchmarks run on a machine without Codex.
  s.codex_installed = [] { return true; };
  return engine;
}

}  // namespace kovra_bench
