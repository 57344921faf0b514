// The proxy's configuration file, "config.json" in the "local-proxy" folder
// of the application data: its JSON form (pretty for the file, compact for
// fingerprints and the status), its reading with safety checks, and the
// rules a configuration must pass before it is stored or used.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "app/local_proxy/proxy.h"

namespace kovra_app::local_proxy {

std::filesystem::path directory();  // app data / "local-proxy"
std::filesystem::path path();       // directory() / "config.json"

Json to_json(const Config& config);
std::string pretty(const Config& config);
std::string compact(const Config& config);
// Strict: every record's own keys only (the breaker settings ignore extra
// keys), the right JSON types, integers in range; "port" and "routes" required.
Result<Config> config_from_json(const Json& value);
Result<Config> parse_config(std::string_view text);

// The file at `file` (default path()): the default when it does not exist;
// refused when it is not a regular file of at most 1 MiB or does not parse.
Result<Config> config(const std::filesystem::path& file);
Result<Config> config();

// The global limits, the routes' clients and providers, and the stacks.
Result<void> validate(const Config& config, const std::map<std::string, LocalProvider>& providers);

}  // namespace kovra_app::local_proxy
