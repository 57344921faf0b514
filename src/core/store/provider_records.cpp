/*
 * Maps the provider and connection records to and from JSON. Each record has one table that pairs
 * JSON keys with struct members, and the codecs further down are driven by these tables. Records
 * nest: a LocalProvider may hold a PlatformBinding, which holds a ProviderAdvanced, so reading a
 * bound provider goes through three tables. ConnectionMode has its codec written out because its
 * read needs one more step after the table.
 */
#include "core/store/provider_records.h"

namespace kovra_core::json {
namespace {

using settings::ConnectionMode;
using settings::LocalProvider;
using settings::PlatformBinding;
using settings::ProviderAdvanced;
using settings::ProviderGateway;

// Given to ProviderAdvanced, ConnectionMode and ProviderGateway; the two other codecs name no
// shape.
constexpr RecordShape kObjectOnly{.accepts_array = false};

// Every field is optional, so {} reads as a record equal to ProviderAdvanced{}, the value
// binding_fields uses when "advanced" is absent.
const auto& advanced_fields() {
  static const auto table = std::make_tuple(
      fields::optional("reasoning_effort", &ProviderAdvanced::reasoning_effort),
      fields::optional("review_model", &ProviderAdvanced::review_model),
      fields::optional("approval_policy", &ProviderAdvanced::approval_policy),
      fields::optional("sandbox_mode", &ProviderAdvanced::sandbox_mode),
      fields::optional("model_context_window", &ProviderAdvanced::model_context_window),
      fields::optional("model_auto_compact_token_limit",
                       &ProviderAdvanced::model_auto_compact_token_limit),
      fields::optional("claude_opus_model", &ProviderAdvanced::claude_opus_model),
      fields::optional("claude_sonnet_model", &ProviderAdvanced::claude_sonnet_model),
      fields::optional("claude_haiku_model", &ProviderAdvanced::claude_haiku_model),
      fields::optional("claude_permission_mode", &ProviderAdvanced::claude_permission_mode));
  return table;
}

// Settings files already on disk are read with this table. Make a new field defaulted or optional:
// a required one would stop stored bindings from reading, and Settings::load answers a failed read
// with the defaults.
const auto& binding_fields() {
  static const auto table =
      std::make_tuple(fields::optional("line_base_url", &PlatformBinding::line_base_url),
                      fields::defaulted("advanced", &PlatformBinding::advanced, ProviderAdvanced{}),
                      fields::required("issuer", &PlatformBinding::issuer),
                      fields::required("subject", &PlatformBinding::subject),
                      fields::required("key_id", &PlatformBinding::key_id),
                      fields::required("line_id", &PlatformBinding::line_id),
                      fields::required("models", &PlatformBinding::models),
                      fields::defaulted("notes", &PlatformBinding::notes, ""),
                      fields::required("website", &PlatformBinding::website));
  return table;
}

// An absent api_format reads as "", the client's own protocol. The keys are part of the compact
// text behind the connection-state fingerprint, so renaming one alters that text for an unchanged
// provider.
const auto& provider_fields() {
  static const auto table =
      std::make_tuple(fields::omitted_when_none("platform", &LocalProvider::platform),
                      fields::defaulted("api_format", &LocalProvider::api_format, ""),
                      fields::required("id", &LocalProvider::id),
                      fields::required("revision", &LocalProvider::revision),
                      fields::required("agent", &LocalProvider::agent),
                      fields::required("name", &LocalProvider::name),
                      fields::required("base_url", &LocalProvider::base_url),
                      fields::required("model", &LocalProvider::model),
                      fields::required("masked_key", &LocalProvider::masked_key),
                      fields::required("vault_handle", &LocalProvider::vault_handle));
  return table;
}

// A record with just mode, default_provider and members still reads: the fingerprints and
// backup_id become "", member_revisions an empty map, and the two optional fields none.
const auto& mode_fields() {
  static const auto table = std::make_tuple(
      fields::required("mode", &ConnectionMode::mode),
      fields::required("default_provider", &ConnectionMode::default_provider),
      fields::required("members", &ConnectionMode::members),
      fields::defaulted("fingerprint", &ConnectionMode::fingerprint, ""),
      fields::defaulted("member_revisions", &ConnectionMode::member_revisions,
                        std::map<std::string, std::string>{}),
      fields::defaulted("proxy_fingerprint", &ConnectionMode::proxy_fingerprint, ""),
      fields::defaulted("backup_id", &ConnectionMode::backup_id, ""),
      fields::optional("catalog_before", &ConnectionMode::catalog_before),
      fields::optional("claude_picker_before", &ConnectionMode::claude_picker_before));
  return table;
}

// No field has a fallback here: a gateway without clients still needs "profiles": {}.
const auto& gateway_fields() {
  static const auto table =
      std::make_tuple(fields::required("id", &ProviderGateway::id),
                      fields::required("revision", &ProviderGateway::revision),
                      fields::required("name", &ProviderGateway::name),
                      fields::required("profiles", &ProviderGateway::profiles));
  return table;
}

}  // namespace

KOVRA_DEFINE_TABLE_CODEC(ProviderAdvanced, "ProviderAdvanced", advanced_fields, kObjectOnly)
KOVRA_DEFINE_TABLE_CODEC(PlatformBinding, "PlatformBinding", binding_fields)
KOVRA_DEFINE_TABLE_CODEC(LocalProvider, "LocalProvider", provider_fields)
// The picker value keeps its content but not the member order of the file it
// came from: stored with sorted keys, a mode compares, prints and hashes the
// same whether it was captured from Claude Code's file or read back from a
// key-sorted settings file.
Result<ConnectionMode> Codec<ConnectionMode>::read(const Node& n) {
  Result<ConnectionMode> mode =
      read_fields<ConnectionMode>(n, "ConnectionMode", mode_fields(), kObjectOnly);
  // A failed read is passed on with its error. Otherwise {"b":1,"a":2} is held as {"a":2,"b":1};
  // without this step a picker could compare unequal after a save, since Settings::save sorts the
  // keys.
  if (mode.ok() && mode->claude_picker_before) {
    mode->claude_picker_before = sort_keys(*mode->claude_picker_before);
  }
  return mode;
}
// Nothing is sorted here, so code that sets claude_picker_before itself must sort its keys first
// to get the same bytes.
Json Codec<ConnectionMode>::write(const ConnectionMode& v) {
  return write_fields(v, mode_fields());
}
// Uses the table that read and write use, so the description cannot drift from them.
std::vector<FieldInfo> Codec<ConnectionMode>::fields() {
  return describe_fields(mode_fields());
}
KOVRA_DEFINE_TABLE_CODEC(ProviderGateway, "ProviderGateway", gateway_fields, kObjectOnly)

}  // namespace kovra_core::json
