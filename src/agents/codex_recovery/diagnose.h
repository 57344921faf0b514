// The TLS and WebSocket half of the Codex recovery check, with the network
// settings a test can change. diagnose(home) of records.h runs it with the
// defaults.
#pragma once

#include <filesystem>

#include "agents/codex_recovery/handshake.h"
#include "agents/codex_recovery/records.h"

namespace kovra_agents::codex_recovery {

kovra_core::Result<TlsRecoveryView> diagnose(const std::filesystem::path& home,
                                             const CheckOptions& options);

// "https://host" and ":port" when the URL names a port other than 443.
std::string provider_origin(const kovra_core::url::Url& url);

}  // namespace kovra_agents::codex_recovery
