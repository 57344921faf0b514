/*
 * Runs the recovery check for a home and gathers its outcome into one view: a snapshot is read,
 * tested against the provider, confirmed unchanged, and then joined with the list of backups.
 */
#include "agents/codex_recovery/diagnose.h"

#include "agents/codex_recovery/snapshot.h"

namespace kovra_agents::codex_recovery {

using kovra_core::Result;

std::string provider_origin(const kovra_core::url::Url& url) {
  std::string origin = "https://" + url.hostname();
  if (url.port_number() && *url.port_number() != 443)
    origin += ":" + std::to_string(*url.port_number());
  return origin;
}

Result<TlsRecoveryView> diagnose(const std::filesystem::path& home, const CheckOptions& options) {
  const Snapshot snapshot = KOVRA_TRY(Snapshot::read(home));
  // Checked ahead of verify, so a refused home never reaches the handshake.
  KOVRA_TRY(require_current_home(snapshot.home));
  const HandshakeCheck check = KOVRA_TRY(verify(snapshot, snapshot.ca, options));
  // A result is never reported for inputs that changed while the check ran.
  KOVRA_TRY(snapshot.unchanged(home));
  TlsRecoveryView view;
  view.backups = KOVRA_TRY(list_backups(snapshot.home));
  view.provider_origin = provider_origin(snapshot.url);
  // A reply of HTTP 403 over valid TLS gives the code "valid" here, while wss_status holds
  // "http_403".
  view.code = check.wss == "verified" ? check.wss : check.tls;
  view.message = check.message;
  view.token = KOVRA_TRY(snapshot.token());
  view.tls_status = check.tls;
  view.wss_status = check.wss;
  view.tls_message = check.message;
  view.ca_path = snapshot.ca_path;
  view.repair_available = false;
  view.restart_required = false;
  return view;
}

Result<TlsRecoveryView> diagnose(const std::filesystem::path& home) {
  return diagnose(home, CheckOptions{});
}

}  // namespace kovra_agents::codex_recovery
