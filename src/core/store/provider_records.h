// The provider and connection records kept in the settings document: local
// providers (with their platform binding and its advanced options), the
// connection mode of each client and the provider gateways of earlier
// versions. Each map is keyed by identifier in byte order.
//
// The records hold no secret: a provider names the secure-store entry of its
// key and shows a masked form. They enforce no rule of their own; the
// services that save them do. Their compact text feeds the connection-state
// fingerprint, so the writers' bytes depend on the values alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/formats/json.h"
#include "core/formats/json_fields.h"

namespace kovra_core::settings {

// Tool options attached to a platform-bound provider; absent leaves the
// tool's own setting alone. Read only from a JSON object.
struct ProviderAdvanced {
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> review_model;
  std::optional<std::string> approval_policy;
  std::optional<std::string> sandbox_mode;
  std::optional<std::int64_t> model_context_window;
  std::optional<std::int64_t> model_auto_compact_token_limit;
  std::optional<std::string> claude_opus_model;
  std::optional<std::string> claude_sonnet_model;
  std::optional<std::string> claude_haiku_model;
  std::optional<std::string> claude_permission_mode;

  bool operator==(const ProviderAdvanced&) const = default;
};

// The platform account, key and relay line a provider uses.
struct PlatformBinding {
  std::optional<std::string> line_base_url;
  ProviderAdvanced advanced;
  std::string issuer;
  std::string subject;
  std::int64_t key_id = 0;
  std::string line_id;
  std::vector<std::string> models;
  std::string notes;
  std::string website;

  bool operator==(const PlatformBinding&) const = default;
};

// One saved provider for one client tool. `platform` is left out of the JSON
// form when absent; an empty `api_format` means the client's own protocol.
struct LocalProvider {
  std::optional<PlatformBinding> platform;
  std::string api_format;
  std::string id;
  std::string revision;
  std::string agent;
  std::string name;
  std::string base_url;
  std::string model;
  std::string masked_key;
  std::string vault_handle;

  bool operator==(const LocalProvider&) const = default;
};

// How one client is connected ("direct", "route", or "stack" left by the
// removed aggregate mode). Read only from a JSON object.
struct ConnectionMode {
  std::string mode;
  std::string default_provider;
  std::vector<std::string> members;
  std::string fingerprint;
  std::map<std::string, std::string> member_revisions;
  std::string proxy_fingerprint;
  std::string backup_id;
  std::optional<std::string> catalog_before;
  // Any JSON value; null reads as none.
  std::optional<json::Json> claude_picker_before;

  bool operator==(const ConnectionMode&) const = default;
};

// A unified gateway of earlier versions: client identifier -> provider id.
// Read only from a JSON object.
struct ProviderGateway {
  std::string id;
  std::string revision;
  std::string name;
  std::map<std::string, std::string> profiles;

  bool operator==(const ProviderGateway&) const = default;
};

}  // namespace kovra_core::settings

KOVRA_TABLE_CODEC(kovra_core::settings::ProviderAdvanced);
KOVRA_TABLE_CODEC(kovra_core::settings::PlatformBinding);
KOVRA_TABLE_CODEC(kovra_core::settings::LocalProvider);
KOVRA_TABLE_CODEC(kovra_core::settings::ConnectionMode);
KOVRA_TABLE_CODEC(kovra_core::settings::ProviderGateway);
