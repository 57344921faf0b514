// The application's side of synthetic probe runs: starting one after checking
// the lines and the key and fixing its scope as a fingerprint, at most one
// active run (a new start cancels the old one, which still finishes and
// records its history but no longer reaches the page), the latest snapshot of
// every run of this process, and the history at the end of each run.
//
// The application object is reached through ProbeContext, so that this
// library stays below the application. The page commands are thin wrappers
// around start(), get_line_probe() and cancel_line_probe().
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/net/http.h"
#include "core/store/secret.h"
#include "core/store/settings_records.h"
#include "core/site/site.h"
#include "lines/protocol.h"
#include "lines/runner.h"

namespace kovra_lines::line_probes {

using kovra_core::Result;
using protocol::Json;

struct StartLineProbeRequest {
  std::uint64_t duration_seconds = 20;
  std::vector<std::string> line_ids;
  bool include_catalog = false;
  std::string expected_scope;
  std::optional<kovra_core::settings::CredentialRef> credential_ref;

  // An object (unknown keys skipped, a key twice refused) or an array of the
  // fields in this order, trailing ones optional.
  static Result<StartLineProbeRequest> read(const Json& value);
  // From the argument's text, which keeps track of duplicated keys.
  static Result<StartLineProbeRequest> read_text(std::string_view text);
};

struct StartLineProbeResponse {
  std::string run_id;
  std::string scope_fingerprint;
  std::uint64_t duration_seconds = 0;
  protocol::LineProbeSnapshot snapshot;
  Json to_json() const;
};

struct CancelLineProbeResponse {
  std::string run_id;
  bool cancelled = false;
  std::optional<protocol::LineProbeSnapshot> snapshot;
  Json to_json() const;
};

// What a run needs of the application.
struct ProbeContext {
  // A copy of the active site, taken under its read lock.
  std::function<kovra_core::site::SiteConfig()> site;
  // The key secret of a credential, checked against the signed-in account
  // and the site (the application's probe-credential resolution).
  std::function<Result<kovra_core::SecretString>(const kovra_core::settings::CredentialRef&)>
      resolve_credential;
  // The subject ("sub") of the stored sign-in session; none when signed out
  // or unreadable. Only this field is read out of the session.
  std::function<std::optional<std::string>()> session_subject;
  // Sends an application event (an object tagged by "kind") to the page.
  std::function<void(Json)> emit;
  kovra_core::http::ClientOptions client_options = runner::client_options();
};

// SHA-256 of the bytes, 64 lowercase hex digits.
std::string fingerprint(std::string_view bytes);

class LineProbeManager : public std::enable_shared_from_this<LineProbeManager> {
 public:
  void cancel_active();
  bool accept_progress(const protocol::LineProbeProgress& event);
  std::optional<protocol::LineProbeSnapshot> current_snapshot(const std::string& run_id) const;
  Result<void> finish(const protocol::LineProbeSnapshot& snapshot);

  // The active run's id and whether it is that run, for cancel_line_probe.
  bool is_active(const std::string& run_id) const;

 private:
  friend Result<StartLineProbeResponse> start(const std::shared_ptr<LineProbeManager>&,
                                              const ProbeContext&, StartLineProbeRequest);
  struct ActiveRun {
    std::string run_id;
    runner::ProbeCancellation cancellation;
  };
  mutable std::mutex active_m_;
  std::optional<ActiveRun> active_;
  mutable std::mutex snapshots_m_;
  std::map<std::string, protocol::LineProbeSnapshot> snapshots_;
};

// start_line_probe: validates, resolves the key, fixes the scope, cancels the
// active run and starts the new one in a task of its own.
Result<StartLineProbeResponse> start(const std::shared_ptr<LineProbeManager>& manager,
                                     const ProbeContext& context, StartLineProbeRequest request);
// get_line_probe: the stored snapshot, or CONFIG_AMBIGUOUS "line-probe run is
// no longer available".
Result<protocol::LineProbeSnapshot> get_line_probe(const LineProbeManager& manager,
                                                   const std::string& run_id);
// cancel_line_probe: tells the run to stop when it is the active one.
Result<CancelLineProbeResponse> cancel_line_probe(LineProbeManager& manager,
                                                  const std::string& run_id);

// The application event of a progress event: "kind" then the record's keys.
Json progress_event(const protocol::LineProbeProgress& event);

}  // namespace kovra_lines::line_probes
