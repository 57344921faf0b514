// The page's request to connect an additional client and the reply it gets.
#pragma once

#include <optional>
#include <string>

#include "core/formats/json_fields.h"
#include "core/store/settings_records.h"

namespace kovra_app::additional_clients {

// Also read as a five-element array in member order. Absent and null both
// mean none; a missing "tool", a repeated key or a wrong type is refused.
struct ConfigureRequest {
  std::optional<kovra_core::settings::CodexMultiAgent> codex_multi_agent;
  std::string tool;
  std::optional<kovra_core::settings::CredentialRef> credential_ref;
  std::optional<std::string> model;
  std::optional<std::string> relay_line_id;

  bool operator==(const ConfigureRequest&) const = default;
};

struct ConfigureResult {
  std::string tool;
  std::string model;
  std::string relay_base_url;
  std::string message;

  bool operator==(const ConfigureResult&) const = default;
};

}  // namespace kovra_app::additional_clients

KOVRA_TABLE_CODEC(kovra_app::additional_clients::ConfigureRequest);
KOVRA_TABLE_CODEC(kovra_app::additional_clients::ConfigureResult);
