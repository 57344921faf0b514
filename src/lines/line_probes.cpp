#include "lines/line_probes.h"

#include <algorithm>

#include "core/digest.h"
#include "core/runtime/runtime.h"
#include "lines/history.h"
#include "lines/statistics.h"

namespace kovra_lines::line_probes {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::settings::CredentialRef;
namespace json = kovra_core::json;
using namespace protocol;

namespace {

constexpr std::string_view kAllLines = "__all_signed_lines__";

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

const auto& request_fields() {
  using R = StartLineProbeRequest;
  static const auto table = std::make_tuple(
      json::fields::defaulted("duration_seconds", &R::duration_seconds, std::uint64_t{20}),
      json::fields::defaulted("line_ids", &R::line_ids, std::vector<std::string>{}),
      json::fields::defaulted("include_catalog", &R::include_catalog, false),
      json::fields::defaulted("expected_scope", &R::expected_scope, std::string{}),
      json::fields::optional("credential_ref", &R::credential_ref));
  return table;
}

}  // namespace

Result<StartLineProbeRequest> StartLineProbeRequest::read(const Json& value) {
  return json::read_fields<StartLineProbeRequest>(json::Node(value), "StartLineProbeRequest",
                                                  request_fields());
}

Result<StartLineProbeRequest> StartLineProbeRequest::read_text(std::string_view text) {
  Result<json::Doc> doc = json::parse(text);
  if (!doc.ok()) return std::move(doc).error();
  return json::read_fields<StartLineProbeRequest>(doc->root(), "StartLineProbeRequest",
                                                  request_fields());
}

Json StartLineProbeResponse::to_json() const {
  return json::object({{"run_id", run_id},
                       {"scope_fingerprint", scope_fingerprint},
                       {"duration_seconds", duration_seconds},
                       {"snapshot", protocol::to_json(snapshot)}});
}

Json CancelLineProbeResponse::to_json() const {
  return json::object({{"run_id", run_id},
                       {"cancelled", cancelled},
                       {"snapshot", snapshot ? protocol::to_json(*snapshot) : Json(nullptr)}});
}

std::string fingerprint(std::string_view bytes) { return kovra_core::digest::sha256_hex(bytes); }

Json progress_event(const LineProbeProgress& event) {
  Json body = protocol::to_json(event);
  Json out = Json::object();
  out["kind"] = "line_probe_progress";
  for (auto it = body.begin(); it != body.end(); ++it) out[it.key()] = std::move(it.value());
  return out;
}

void LineProbeManager::cancel_active() {
  std::lock_guard lock(active_m_);
  if (active_) active_->cancellation.cancel();
}

bool LineProbeManager::is_active(const std::string& run_id) const {
  std::lock_guard lock(active_m_);
  return active_ && active_->run_id == run_id;
}

bool LineProbeManager::accept_progress(const LineProbeProgress& event) {
  if (!is_active(event.run_id)) return false;
  std::lock_guard lock(snapshots_m_);
  auto it = snapshots_.find(event.run_id);
  if (it == snapshots_.end()) return false;
  LineProbeSnapshot& snap = it->second;
  snap.elapsed_ms = event.elapsed_ms;
  snap.remaining_ms = event.remaining_ms;
  if (event.sample) snap.samples.push_back(*event.sample);
  if (event.summary) {
    auto s = std::find_if(snap.summaries.begin(), snap.summaries.end(),
                          [&](const LineProbeSummary& x) { return x.line_id == event.summary->line_id; });
    if (s != snap.summaries.end()) {
      *s = *event.summary;
    } else {
      snap.summaries.push_back(*event.summary);
    }
  }
  if (event.snapshot) snap = *event.snapshot;
  if (event.phase == ProbePhase::Terminal) {
    snap.running = false;
    snap.finished_at = UtcTime::now();
    snap.terminal_reason = event.terminal_reason;
  }
  return true;
}

std::optional<LineProbeSnapshot> LineProbeManager::current_snapshot(const std::string& run_id) const {
  std::lock_guard lock(snapshots_m_);
  auto it = snapshots_.find(run_id);
  if (it == snapshots_.end()) return std::nullopt;
  return it->second;
}

Result<void> LineProbeManager::finish(const LineProbeSnapshot& snapshot) {
  Result<void> recorded = history::record_run(snapshot);
  {
    std::lock_guard lock(snapshots_m_);
    snapshots_[snapshot.run_id] = snapshot;
  }
  {
    std::lock_guard lock(active_m_);
    if (active_ && active_->run_id == snapshot.run_id) active_.reset();
  }
  return recorded;
}

Result<StartLineProbeResponse> start(const std::shared_ptr<LineProbeManager>& manager,
                                     const ProbeContext& context, StartLineProbeRequest request) {
  // 1. The parameters.
  SyntheticRunConfig check;
  check.line_ids = request.line_ids.empty() ? std::vector<std::string>{std::string(kAllLines)}
                                            : request.line_ids;
  check.evidence_scope = "pending";
  check.duration_seconds = request.duration_seconds;
  check.include_catalog = request.include_catalog;
  if (auto message = check.validate()) return KovraError(ErrorCode::ConfigAmbiguous, *message);

  // 2-4. The lines, against the site.
  const kovra_core::site::SiteConfig site = context.site();
  std::vector<std::string> line_ids = request.line_ids;
  if (site.lines.empty()) {
    return KovraError(ErrorCode::ConfigAmbiguous,
                      "line selection is not present in signed site inventory");
  }
  if (line_ids.empty()) {
    for (const auto& line : site.lines) line_ids.push_back(line.id);
  } else {
    for (const std::string& id : line_ids) {
      const bool known = std::any_of(site.lines.begin(), site.lines.end(),
                                     [&](const auto& line) { return line.id == id; });
      if (!known) {
        return KovraError(ErrorCode::ConfigAmbiguous,
                          "line selection is not present in signed site inventory");
      }
    }
  }

  // 5-6. The key.
  if (!request.credential_ref) {
    return KovraError(ErrorCode::ApiKeyInvalid, "请先在配置步骤选择用于线路检测的密钥");
  }
  // Shared with the run's task, which clears it when the run ends.
  auto key = std::make_shared<kovra_core::SecretString>(
      KOVRA_TRY(context.resolve_credential(*request.credential_ref)));

  // 7-9. The scope.
  const kovra_core::site::SiteConfig scope_site = context.site();
  std::string subject;
  if (context.session_subject) subject = context.session_subject().value_or(std::string());
  Json lines = Json::array();
  for (const auto& line : scope_site.lines) {
    if (std::find(line_ids.begin(), line_ids.end(), line.id) != line_ids.end()) {
      lines.push_back(Json::array({line.id, line.base_url}));
    }
  }
  const Json scope = json::object({{"issuer", scope_site.issuer},
                                   {"subject", subject},
                                   {"credential", json::write(*request.credential_ref)},
                                   {"lines", std::move(lines)},
                                   {"protocol", 1},
                                   {"profile", std::string(kProfileId)},
                                   {"transport", "http1-system-tls"}});
  const std::string scope_fingerprint = fingerprint(protocol::to_compact(scope));

  // 10. The page's expectation.
  if (!blank(request.expected_scope) && request.expected_scope != scope_fingerprint) {
    return KovraError(ErrorCode::ConfigAmbiguous, "line-probe evidence scope changed; start again");
  }

  // 11-15. Replace the active run. The earlier run is told to stop in the
  // same step that makes the new one active, so that none of its later
  // events (its cancelled samples, its final event) can still pass as the
  // active run's.
  const std::string run_id = new_run_id();
  runner::ProbeCancellation cancellation;
  LineProbeSnapshot initial;
  initial.run_id = run_id;
  initial.scope_fingerprint = scope_fingerprint;
  initial.duration_seconds = request.duration_seconds;
  initial.started_at = UtcTime::now();
  initial.remaining_ms = request.duration_seconds * 1000;
  initial.running = true;
  for (const std::string& id : line_ids) {
    initial.summaries.push_back(statistics::summarize(id, scope_fingerprint, {}, ProbePhase::Queued));
  }
  {
    std::lock_guard lock(manager->snapshots_m_);
    manager->snapshots_[run_id] = initial;
  }
  {
    std::lock_guard lock(manager->active_m_);
    if (manager->active_) manager->active_->cancellation.cancel();
    manager->active_ = LineProbeManager::ActiveRun{run_id, cancellation};
  }

  // 16. The run.
  SyntheticRunConfig config;
  config.line_ids = line_ids;
  config.evidence_scope = scope_fingerprint;
  config.duration_seconds = request.duration_seconds;
  config.include_catalog = request.include_catalog;
  std::function<void(Json)> emit = context.emit;
  runner::ProgressFn progress = [manager, emit](LineProbeProgress event) {
    if (manager->accept_progress(event) && emit) emit(progress_event(event));
  };
  kovra_core::runtime::spawn([manager, emit, run_id, lines = site.lines, config,
                              key, cancellation, progress,
                              options = context.client_options]() mutable {
    LineProbeSnapshot final_snapshot = runner::run_synthetic_with_id(
        run_id, lines, config, key->view(), cancellation, progress, options);
    key->clear();
    Result<void> done = manager->finish(final_snapshot);
    if (!done.ok() && emit) {
      Json event = Json::object();
      event["kind"] = "error";
      event["code"] = std::string(kovra_core::error::display_name(done.error().code()));
      event["message"] = "line-probe history was not saved: " + done.error().message();
      emit(std::move(event));
    }
  });

  return StartLineProbeResponse{run_id, scope_fingerprint, request.duration_seconds, initial};
}

Result<LineProbeSnapshot> get_line_probe(const LineProbeManager& manager, const std::string& run_id) {
  auto snap = manager.current_snapshot(run_id);
  if (!snap) return KovraError(ErrorCode::ConfigAmbiguous, "line-probe run is no longer available");
  return std::move(*snap);
}

Result<CancelLineProbeResponse> cancel_line_probe(LineProbeManager& manager,
                                                  const std::string& run_id) {
  const bool active = manager.is_active(run_id);
  if (active) manager.cancel_active();
  return CancelLineProbeResponse{run_id, active, manager.current_snapshot(run_id)};
}

}  // namespace kovra_lines::line_probes
