// The configuration side of the legacy repair: whether Codex is set up
// exactly as the verified relay binding says, and the config.toml that adds
// (or brings up to date) the `custom` alias of the relay provider, proved by
// a second reading to differ from the input in that entry alone. Pure: the
// callers read and write the files.
//
// Every refusal is CONFIG_AMBIGUOUS with a fixed message and no parameters.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/formats/toml.h"
#include "core/store/secret.h"

namespace kovra_migrate::legacy_repair {

// The verified relay binding the repair works towards. Lives in memory only;
// the key is never written, logged or shown.
struct RepairTarget {
  std::string site_id;
  std::string provider_id;
  std::string endpoint;
  kovra_core::SecretString key;
};

// True exactly for "openai" and "OpenAI".
bool legacy(std::string_view provider);

// The provider identifier the repair moves conversations to.
inline constexpr std::string_view kCustom = "custom";

namespace config {

// "Kovra legacy route: " followed by the provider identifier: the `name` by
// which an alias entry written here is recognised.
std::string alias_name(std::string_view provider_id);

// The official API base URL ("https://<official host>/v1"), which a `custom`
// entry of the user's may point at without being protected.
std::string official_base_url();

// UTF-8 bytes, every leading byte-order mark skipped, parsed by the editor.
kovra_core::Result<kovra_core::toml::Document> parsed(std::string_view config);

// An https relay base URL normalised to end in "/v1" (trailing "/" dropped
// first): "https://Relay.example" and "https://relay.example/v1/" both give
// "https://relay.example/v1". No user, password, query or fragment, and not
// the official API host.
kovra_core::Result<std::string> endpoint(std::string_view text);

// The planned config.toml for `target` (the input itself, byte for byte,
// when it already holds the exact alias entry). `auth` is auth.json, or
// nullptr when it does not exist.
kovra_core::Result<std::string> plan(std::string_view config, const std::string* auth,
                                     const RepairTarget& target);

// Whether model_providers.custom.name is the alias name of `target`.
kovra_core::Result<bool> has_owned_alias(std::string_view config, const RepairTarget& target);

}  // namespace config
}  // namespace kovra_migrate::legacy_repair
