/*
 * Runs a timed probe against a set of lines and returns a snapshot of the results.
 * run_synthetic_with_id() starts one task per chosen line plus one that ticks each second; a line
 * task checks the line's capability, then starts sample requests at least a second apart until the
 * deadline nears or the run is cancelled. A semaphore shared by the tasks bounds the requests in
 * flight, and a Watchdog per request turns time limits into cancellations. Samples go through
 * record(), which stores them in SharedRun under a mutex and reports progress. The snapshot is
 * built after the tasks are joined.
 */
#include "lines/runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/digest.h"
#include "core/runtime/runtime.h"
#include "core/runtime/runtime_sync.h"
#include "core/text.h"
#include "core/store/secret.h"
#include "lines/statistics.h"
#include "lines/stream.h"

namespace kovra_lines::runner {

namespace http = kovra_core::http;
namespace rt = kovra_core::runtime;
using namespace protocol;
using Instant = std::chrono::steady_clock::time_point;
using SteadyClock = std::chrono::steady_clock;

namespace {

// What a run's tasks share.
struct SharedRun {
  // Apart from event_counter, samples and the cancellation's state, the fields are set before the
  // tasks start and only read afterwards, so they need no lock.
  std::string run_id;
  std::string evidence_scope;
  Instant start;
  Instant deadline;
  std::uint64_t duration_seconds = 0;
  std::atomic<std::uint64_t> event_counter{0};
  ProbeCancellation cancellation;
  std::mutex samples_mutex;
  // Guarded by samples_mutex. The map keeps lines in id order, which fixes the order of the
  // snapshot.
  std::map<std::string, std::vector<SyntheticProbeSample>> samples;
  // Called from the line tasks and the tick task with no lock between them, so the callback has to
  // cope with overlapping calls.
  ProgressFn progress;
  http::ClientOptions client_options;
};

// Stamps the event with the next number and with times from the steady clock. At 20.3 s into a 20
// s run elapsed_ms is 20300 and remaining_ms is 0, because whole_ms() clamps negatives.
LineProbeProgress make_event(SharedRun& run, std::optional<std::string> line_id,
                             std::optional<std::uint32_t> sample_index, ProbePhase phase) {
  LineProbeProgress e;
  e.run_id = run.run_id;
  e.scope_fingerprint = run.evidence_scope;
  e.event_seq = run.event_counter.fetch_add(1, std::memory_order_seq_cst) + 1;
  const Instant now = SteadyClock::now();
  e.elapsed_ms = whole_ms(now - run.start);
  e.remaining_ms = whole_ms(run.deadline - now);
  e.line_id = std::move(line_id);
  e.sample_index = sample_index;
  e.phase = phase;
  return e;
}

void emit(SharedRun& run, LineProbeProgress e) {
  if (run.progress) run.progress(std::move(e));
}

// Ends a request early when one of its time limits passes: the headers
// limit, then (after the head) the first-content and whole-stream limits. The
// request watches token(), a child of the run's cancellation, so the run's
// cancellation ends it too.
class Watchdog {
 public:
  enum class Fired { None, Headers, FirstContent, Stream };

  // Started before the timed interval begins; arm() starts the clock.
  explicit Watchdog(const rt::CancelToken& run) : token_(rt::CancelToken::child_of(run)) {
    thread_ = std::thread([this] { loop(); });
  }
  // Stopping does not cancel the token. The thread must be joined before the members it uses are
  // destroyed, and destroying a std::thread that is still joinable would end the program.
  ~Watchdog() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  const rt::CancelToken& token() const { return token_; }

  void arm(Instant headers_deadline) {
    {
      std::lock_guard lock(m_);
      headers_deadline_ = headers_deadline;
      armed_ = true;
    }
    cv_.notify_all();
  }

  // The head arrived: from now on the stream limits apply.
  void streaming(Instant first_content_deadline, Instant stream_deadline) {
    {
      std::lock_guard lock(m_);
      in_stream_ = true;
      first_content_deadline_ = first_content_deadline;
      stream_deadline_ = stream_deadline;
    }
    cv_.notify_all();
  }
  void first_content() {
    {
      std::lock_guard lock(m_);
      first_content_seen_ = true;
    }
    cv_.notify_all();
  }
  Fired fired() const {
    std::lock_guard lock(m_);
    return fired_;
  }

 private:
  // Sleeps until the limit that currently applies and chooses it afresh after each wake-up, so a
  // notification, a timeout and a spurious wake-up are handled alike. At most one limit fires,
  // after which the thread ends.
  void loop() {
    std::unique_lock lock(m_);
    while (!stop_ && fired_ == Fired::None) {
      if (!armed_) {
        cv_.wait(lock);
        continue;
      }
      Instant next;
      Fired reason;
      if (!in_stream_) {
        next = headers_deadline_;
        reason = Fired::Headers;
      } else if (!first_content_seen_ && first_content_deadline_ < stream_deadline_) {
        // Chosen only if it comes strictly earlier. With first content due at 5 s and the stream
        // at 3 s, the stream limit applies and is the reason given.
        next = first_content_deadline_;
        reason = Fired::FirstContent;
      } else {
        next = stream_deadline_;
        reason = Fired::Stream;
      }
      if (SteadyClock::now() >= next) {
        // Set before the token is cancelled, so the request, once ended, finds the reason in
        // fired(). The mutex is released first because whatever cancel() sets off may need it.
        fired_ = reason;
        lock.unlock();
        token_.cancel();
        return;
      }
      cv_.wait_until(lock, next);
    }
  }

  rt::CancelToken token_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  Instant headers_deadline_{};
  bool armed_ = false;
  Instant first_content_deadline_{};
  Instant stream_deadline_{};
  bool in_stream_ = false;
  bool first_content_seen_ = false;
  bool stop_ = false;
  Fired fired_ = Fired::None;
  std::thread thread_;
};

struct CapabilityFailure {
  std::string message;
  std::optional<std::uint16_t> http_status;
  ProbeErrorClass error_class;
};

struct CapabilityResult {
  std::optional<LineProbeCapability> document;
  std::optional<CapabilityFailure> failure;
  bool deadline_reached = false;  // no permit before the deadline: no sample
};

ProbeOutcome outcome_of(ProbeErrorClass c) {
  switch (c) {
    case ProbeErrorClass::Unsupported:
    case ProbeErrorClass::Disabled:
    case ProbeErrorClass::AuthRequired:
    case ProbeErrorClass::AuthFailed:
    case ProbeErrorClass::Ambiguous:
      return ProbeOutcome::Blocked;
    case ProbeErrorClass::RateLimited:
      return ProbeOutcome::RateLimited;
    case ProbeErrorClass::Cancelled:
      return ProbeOutcome::Cancelled;
    default:
      return ProbeOutcome::Failed;
  }
}

// True for a watchdog limit as well as for the run's own cancellation, since both reach the
// request through one token. Callers tell them apart with run.cancellation.is_cancelled().
bool was_cancelled(const kovra_core::KovraError& e) {
  return http::failure_of(e) == http::Failure::Cancelled;
}

CapabilityResult capability(SharedRun& run, const std::string& base, std::string_view key,
                            rt::Semaphore& permits) {
  const rt::CancelToken& cancel = run.cancellation.token();
  rt::Semaphore::Acquired got = permits.acquire_until(rt::Clock::system(), run.deadline, &cancel);
  if (got.status == rt::WaitStatus::Cancelled) {
    return {std::nullopt, CapabilityFailure{"capability request cancelled", std::nullopt,
                                            ProbeErrorClass::Cancelled}};
  }
  // Running out of time while queued says nothing about the line, so no sample is made.
  if (got.status == rt::WaitStatus::TimedOut) return {std::nullopt, std::nullopt, true};

  auto client = build_client(run.client_options);
  if (!client.ok()) {
    return {std::nullopt,
            CapabilityFailure{client.error().message(), std::nullopt, ProbeErrorClass::Network}};
  }
  Watchdog watch(cancel);
  watch.arm(std::min(run.deadline, SteadyClock::now() + kHeadersLimit));

  http::Request req = http::Request::get(base + "/v1/line-probe");
  req.headers.add("Authorization", http::bearer(key));
  // A second bound above the watchdog's: headers and body get at most one kHeadersLimit each, two
  // in all, against three here.
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHeadersLimit * 3);

  std::optional<std::uint16_t> status;
  std::optional<CapabilityFailure> early;
  bool too_large = false;
  std::string body;
  // Four statuses end the exchange before the body is read. Others go on to the body, which then
  // has to parse as a capability document.
  auto on_head = [&](const http::ResponseHead& head) {
    status = static_cast<std::uint16_t>(head.status);
    switch (head.status) {
      case 401:
        early = CapabilityFailure{"synthetic capability requires authentication", status,
                                  ProbeErrorClass::AuthRequired};
        return false;
      case 403:
        early = CapabilityFailure{"credential is not allowed to run synthetic probes", status,
                                  ProbeErrorClass::AuthFailed};
        return false;
      case 404:
        early = CapabilityFailure{"synthetic capability was not recognized", status,
                                  ProbeErrorClass::Ambiguous};
        return false;
      case 429:
        early = CapabilityFailure{"synthetic capability is rate limited", status,
                                  ProbeErrorClass::RateLimited};
        return false;
      default:
        break;
    }
    const Instant t = SteadyClock::now();
    const Instant body_deadline = std::min(run.deadline, t + kHeadersLimit);
    watch.streaming(body_deadline, body_deadline);
    return true;
  };
  auto on_chunk = [&](std::string_view piece) {
    // Checked before appending, so body never grows past the limit; a body of exactly the limit is
    // accepted.
    if (body.size() + piece.size() > kCapabilityBodyLimit) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  Result<http::StreamResult> r = client->stream(req, on_head, on_chunk, &watch.token());
  req.headers.wipe_values();

  // Comes before r is looked at: a refusal from on_head also stops the transfer, and its own
  // reason is the one to report.
  if (early) return {std::nullopt, early};
  const bool in_body = status.has_value();
  if (!r.ok()) {
    if (was_cancelled(r.error())) {
      if (run.cancellation.is_cancelled()) {
        return {std::nullopt,
                CapabilityFailure{in_body ? "capability response cancelled"
                                          : "capability request cancelled",
                                  in_body ? status : std::nullopt, ProbeErrorClass::Cancelled}};
      }
      return {std::nullopt,
              CapabilityFailure{in_body ? "capability body timed out"
                                        : "capability request timed out",
                                in_body ? status : std::nullopt, ProbeErrorClass::Network}};
    }
    if (in_body) {
      return {std::nullopt, CapabilityFailure{r.error().message(), status,
                                              ProbeErrorClass::MalformedStream}};
    }
    return {std::nullopt,
            CapabilityFailure{r.error().message(), std::nullopt, ProbeErrorClass::Network}};
  }
  if (too_large) {
    return {std::nullopt, CapabilityFailure{"capability response exceeded the size limit", status,
                                            ProbeErrorClass::MalformedStream}};
  }
  Result<LineProbeCapability> doc = LineProbeCapability::read(body);
  if (!doc.ok()) {
    return {std::nullopt,
            CapabilityFailure{"invalid capability response: " + doc.error().message(), status,
                              ProbeErrorClass::MalformedStream}};
  }
  return {std::move(doc).value(), std::nullopt, false};
}

// Sends one streamed request and returns a sample for each way it can end. The caller holds the
// permit and has checked the capability. The callbacks write to locals that are read without a
// lock once stream() has returned, so they must not run after that.
SyntheticProbeSample perform_sample(SharedRun& run, const LineConfig& line, const std::string& base,
                                    std::string_view key, const http::Client& client,
                                    std::uint32_t index, ConnectionCategory category) {
  const std::string origin = origin_fingerprint(line.base_url);
  Watchdog watch(run.cancellation.token());
  const Instant t0 = SteadyClock::now();
  const std::string nonce = new_nonce();
  const std::string body = SyntheticProbeRequest::make(nonce).to_compact();
  const auto left = run.deadline - t0;
  // Whichever ends first, the run or the headers limit, so a request started late in the run gets
  // less time.
  watch.arm(t0 + std::min<SteadyClock::duration>(left, kHeadersLimit));

  http::Request req = http::Request::post(base + "/v1/responses", body);
  req.headers.add("Authorization", http::bearer(key));
  // Clamped so that a deadline already passed cannot give a negative timeout: 2 s past the
  // deadline it is 10 s, with 20 s left it is 30 s.
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max<SteadyClock::duration>(left, SteadyClock::duration::zero()) + std::chrono::seconds(10));

  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> headers_ms;
  std::optional<SyntheticProbeSample> early;  // refused before the stream
  stream::SseParser parser(stream::kStreamLimit);
  stream::ResponsesStreamValidator validator(nonce);
  std::vector<std::uint64_t> gaps;
  std::optional<Instant> last_content;
  std::optional<stream::Failure> failure;  // parser or validator

  // Feeds events to the validator in order and stops at the first one it rejects. Returning false
  // promises that failure is set, which the code after the stream relies on.
  auto handle = [&](const std::vector<stream::SseEvent>& events) {
    for (const stream::SseEvent& e : events) {
      const Instant now = SteadyClock::now();
      auto step = validator.consume(e, now);
      if (!step.ok()) {
        failure = std::move(step.failure);
        return false;
      }
      if (step.value->delta) {
        // The first delta has no predecessor and adds no gap. Times are taken when the event is
        // handled, so two deltas that arrive in one piece are close to 0 ms apart.
        if (last_content) gaps.push_back(whole_ms(now - *last_content));
        last_content = now;
      }
      if (step.value->first_content) {
        watch.first_content();
        emit(run, make_event(run, line.id, index, ProbePhase::FirstContent));
      }
    }
    return true;
  };
  // Order matters: 429 and the two credential statuses are picked out before the general test for
  // anything outside 200 to 299, and the profile headers are examined only for a successful
  // status.
  auto on_head = [&](const http::ResponseHead& head) {
    const Instant at = SteadyClock::now();
    headers_ms = whole_ms(at - t0);
    status = static_cast<std::uint16_t>(head.status);
    const std::string http_text = "synthetic request returned HTTP " + std::to_string(head.status);
    if (head.status == 429) {
      early = error_sample_with_status(run.run_id, line, index, category,
                                       ProbeOutcome::RateLimited, ProbeErrorClass::RateLimited,
                                       "synthetic request was rate limited", status, headers_ms);
    } else if (head.status == 401 || head.status == 403) {
      early = error_sample_with_status(
          run.run_id, line, index, category, ProbeOutcome::Blocked,
          head.status == 401 ? ProbeErrorClass::AuthRequired : ProbeErrorClass::AuthFailed,
          http_text, status, headers_ms);
    } else if (head.status < 200 || head.status > 299) {
      early = error_sample_with_status(run.run_id, line, index, category, ProbeOutcome::Failed,
                                       ProbeErrorClass::Unknown, http_text, status, headers_ms);
    } else if (auto checked = stream::apply_server_profile_headers(head.headers); !checked.ok()) {
      early = error_sample_with_status(run.run_id, line, index, category, ProbeOutcome::Failed,
                                       checked.failure->error_class, checked.failure->message,
                                       status, headers_ms);
    }
    if (early) return false;
    emit(run, make_event(run, line.id, index, ProbePhase::Headers));
    // Read after the event is sent, so time spent in the progress callback is not taken from the
    // stream limits.
    const Instant stream_start = SteadyClock::now();
    watch.streaming(stream_start + kFirstContentLimit,
                    stream_start + std::min<SteadyClock::duration>(run.deadline - t0, kStreamLimit));
    return true;
  };
  auto on_chunk = [&](std::string_view piece) {
    auto events = parser.feed(piece);
    if (!events.ok()) {
      failure = stream::Failure{ProbeErrorClass::MalformedStream, events.error().message()};
      return false;
    }
    return handle(*events);
  };

  Result<http::StreamResult> r = client.stream(req, on_head, on_chunk, &watch.token());
  req.headers.wipe_values();
  if (early) return std::move(*early);

  if (!status) {
    // No reply head.
    if (!r.ok() && was_cancelled(r.error())) {
      // The run's cancellation is asked first. If it is not set, the headers limit is what
      // cancelled the token, because the stream limits apply only after a head.
      if (run.cancellation.is_cancelled()) {
        return error_sample(run.run_id, line, index, category, ProbeOutcome::Cancelled,
                            ProbeErrorClass::Cancelled, "synthetic request cancelled");
      }
      return error_sample(run.run_id, line, index, category, ProbeOutcome::Failed,
                          ProbeErrorClass::HeadersTimeout, "response headers timed out");
    }
    return error_sample(run.run_id, line, index, category, ProbeOutcome::Failed,
                        ProbeErrorClass::Network,
                        r.ok() ? std::string("response ended without headers") : r.error().message());
  }

  // The stream ran: finish it when the body ended normally.
  std::optional<std::pair<ProbeErrorClass, std::string>> end;
  // A parse or validation failure stopped the transfer itself, so it takes precedence over what r
  // reports.
  if (failure) {
    end = {failure->error_class, failure->message};
  } else if (!r.ok()) {
    // Wins over the error in r, so a connection that breaks while the run is being cancelled
    // counts as Cancelled.
    if (run.cancellation.is_cancelled()) {
      end = {ProbeErrorClass::Cancelled, "synthetic stream cancelled"};
    } else if (was_cancelled(r.error()) && watch.fired() == Watchdog::Fired::FirstContent) {
      end = {ProbeErrorClass::FirstContentTimeout, "first synthetic content timed out"};
    } else if (was_cancelled(r.error())) {
      end = {ProbeErrorClass::StreamTimeout, "synthetic stream timed out"};
    } else {
      end = {ProbeErrorClass::Network, r.error().message()};
    }
  } else {
    // Events the parser still held go through handle() first; only then can validator.finish()
    // judge the whole stream.
    auto rest = parser.finish();
    if (!rest.ok()) {
      end = {ProbeErrorClass::MalformedStream, rest.error().message()};
    } else if (!handle(*rest)) {
      end = {failure->error_class, failure->message};
    } else if (auto f = validator.finish()) {
      end = {f->error_class, f->message};
    }
  }

  // Built from the validator even after a failure, which keeps the status and the header time; the
  // block below then overrides the outcome. status has a value here, as the case without a head
  // has returned.
  SyntheticProbeSample s = stream::sample_from_validator(
      run.run_id, index, line.id, origin, category, t0, headers_ms, *status, validator);
  s.content_gap_ms = std::move(gaps);
  if (end) {
    s.error_class = end->first;
    s.error = end->second;
    s.outcome = end->first == ProbeErrorClass::Cancelled ? ProbeOutcome::Cancelled
                                                         : ProbeOutcome::Failed;
    s.phase = phase_of(s.outcome);
  }
  return s;
}

void record(SharedRun& run, SyntheticProbeSample sample) {
  const std::string line_id = sample.line_id;
  const std::uint32_t index = sample.sample_index;
  const ProbePhase status = sample.phase;
  LineProbeSummary summary;
  {
    std::lock_guard lock(run.samples_mutex);
    run.samples[line_id].push_back(sample);
    std::vector<LineProbeSummary> all;
    std::size_t mine = 0;
    // The recommendation compares lines, so all of them are summarized although one summary is
    // sent. The mutex is held throughout, so the figures belong to a single state of the samples.
    // The position is noted before the push: with two entries ahead of it, mine is 2.
    for (const auto& [id, list] : run.samples) {
      if (id == line_id) mine = all.size();
      all.push_back(statistics::summarize(id, run.evidence_scope, list, status));
    }
    summary = std::move(all[mine]);
    summary.recommendation = statistics::recommend(all);
  }
  // Sent after the mutex is released, so a slow callback does not hold up other lines' samples.
  LineProbeProgress e = make_event(run, line_id, index, status);
  e.sample = std::move(sample);
  e.summary = std::move(summary);
  emit(run, std::move(e));
}

// Takes one line from capability check to last sample. key is a view and its text must outlive the
// call; the task that calls this holds the shared copy.
void run_line(const std::shared_ptr<SharedRun>& shared, const LineConfig& line,
              rt::Semaphore& permits, std::string_view key) {
  SharedRun& run = *shared;
  const rt::CancelToken& cancel = run.cancellation.token();
  emit(run, make_event(run, line.id, std::nullopt, ProbePhase::Queued));
  if (run.cancellation.is_cancelled()) return;
  // Avoids a double slash when the paths are appended. The fingerprint uses the untrimmed
  // base_url, so the same address with and without a closing slash has two fingerprints.
  const std::string base(kovra_core::text::trim_trailing_slashes(line.base_url));

  emit(run, make_event(run, line.id, std::nullopt, ProbePhase::Capability));
  CapabilityResult cap = capability(run, base, key, permits);
  if (cap.deadline_reached) return;
  if (cap.failure) {
    record(run, error_sample_with_status(run.run_id, line, 0, ConnectionCategory::First,
                                         outcome_of(cap.failure->error_class),
                                         cap.failure->error_class, cap.failure->message,
                                         cap.failure->http_status, std::nullopt));
    return;
  }
  if (!cap.document->is_supported()) {
    // Disabled needs a matching version: version 1 with enabled false is Disabled, version 2 with
    // enabled false is Unsupported. Both are Blocked and end the line.
    const bool disabled = cap.document->protocol_version == kProtocolVersion && !cap.document->enabled;
    record(run, error_sample(run.run_id, line, 0, ConnectionCategory::First, ProbeOutcome::Blocked,
                             disabled ? ProbeErrorClass::Disabled : ProbeErrorClass::Unsupported,
                             disabled ? "synthetic capability is disabled"
                                      : "synthetic capability profile is unsupported"));
    return;
  }

  auto client = build_client(run.client_options);
  if (!client.ok()) {
    record(run, error_sample(run.run_id, line, 0, ConnectionCategory::First, ProbeOutcome::Failed,
                             ProbeErrorClass::Network, client.error().message()));
    return;
  }

  std::uint32_t index = 0;
  Instant next_start = SteadyClock::now();
  const auto one_second = std::chrono::seconds(1);
  for (;;) {
    // More than one second must remain: with exactly 1 s left no sample starts. The test is
    // repeated below because the sleep uses up time.
    if (!(SteadyClock::now() + one_second < run.deadline) || run.cancellation.is_cancelled()) return;
    if (SteadyClock::now() < next_start) {
      if (!rt::Clock::system().sleep_until(next_start, &cancel)) return;
    }
    if (!(SteadyClock::now() + one_second < run.deadline) || run.cancellation.is_cancelled()) return;
    const ConnectionCategory category =
        index == 0 ? ConnectionCategory::First : ConnectionCategory::Subsequent;
    const Instant sample_start = SteadyClock::now();
    rt::Semaphore::Acquired got = permits.acquire_until(rt::Clock::system(), run.deadline, &cancel);
    if (got.status == rt::WaitStatus::Cancelled) {
      record(run, error_sample(run.run_id, line, index, category, ProbeOutcome::Cancelled,
                               ProbeErrorClass::Cancelled,
                               "synthetic request cancelled before dispatch"));
      return;
    }
    if (got.status == rt::WaitStatus::TimedOut) return;
    SyntheticProbeSample sample = perform_sample(run, line, base, key, *client, index, category);
    // Given back before record(), so summarizing and the callback do not keep another line
    // waiting.
    got.permit.release();
    // The second counts from before the wait for a permit. A sample that started at 10.0 s and
    // ended at 10.8 s is followed at 11.0 s; one that ended at 11.4 s is followed at once. Missed
    // slots are not made up for.
    next_start = std::max(sample_start + one_second, SteadyClock::now());
    record(run, std::move(sample));
    // Stops at the largest value; wrapping to 0 would label a later sample First.
    if (index != std::numeric_limits<std::uint32_t>::max()) ++index;
  }
}

}  // namespace

http::ClientOptions client_options() {
  http::ClientOptions o;
  o.user_agent = http::default_user_agent();
  o.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout);
  o.http1_only = true;
  o.use_system_proxy = true;
  o.reuse_connections = true;
  return o;
}

Result<http::Client> build_client(const http::ClientOptions& options) {
  return http::Client(options);
}

std::string origin_fingerprint(std::string_view base_url) {
  return kovra_core::digest::sha256_hex(base_url);
}

// Fills a sample for a failure found before any stream was read. phase follows from outcome, and
// the fields not set here keep their defaults, such as an empty ttft_ms and stream_complete false.
SyntheticProbeSample error_sample_with_status(const std::string& run_id, const LineConfig& line,
                                              std::uint32_t sample_index,
                                              ConnectionCategory category, ProbeOutcome outcome,
                                              ProbeErrorClass error_class, std::string message,
                                              std::optional<std::uint16_t> http_status,
                                              std::optional<std::uint64_t> headers_ms) {
  SyntheticProbeSample s;
  s.run_id = run_id;
  s.sample_index = sample_index;
  s.line_id = line.id;
  s.origin_fingerprint = origin_fingerprint(line.base_url);
  s.profile = std::string(kProfileId);
  s.connection_category = category;
  s.phase = phase_of(outcome);
  s.outcome = outcome;
  s.error_class = error_class;
  s.error = std::move(message);
  s.http_status = http_status;
  s.headers_ms = headers_ms;
  s.server_target_ms = kTargetFirstDeltaMs;
  s.observed_at = UtcTime::now();
  return s;
}

SyntheticProbeSample error_sample(const std::string& run_id, const LineConfig& line,
                                  std::uint32_t sample_index, ConnectionCategory category,
                                  ProbeOutcome outcome, ProbeErrorClass error_class,
                                  std::string message) {
  return error_sample_with_status(run_id, line, sample_index, category, outcome, error_class,
                                  std::move(message), std::nullopt, std::nullopt);
}

// Blocks until each line task has ended, then returns the snapshot, which the last event also
// carries. The config is used as given; validate() is a separate step.
LineProbeSnapshot run_synthetic_with_id(const std::string& run_id,
                                        const std::vector<LineConfig>& lines,
                                        const SyntheticRunConfig& config,
                                        std::string_view key_secret,
                                        const ProbeCancellation& cancellation, ProgressFn progress,
                                        const http::ClientOptions& options) {
  auto run = std::make_shared<SharedRun>();
  run->run_id = run_id;
  run->evidence_scope = config.evidence_scope;
  run->start = SteadyClock::now();
  run->deadline = run->start + std::chrono::seconds(config.duration_seconds);
  run->duration_seconds = config.duration_seconds;
  run->cancellation = cancellation;
  run->progress = std::move(progress);
  run->client_options = options;

  // An empty id list selects all lines. Two entries with the same id would both run and share one
  // list of samples.
  std::vector<LineConfig> kept;
  for (const LineConfig& line : lines) {
    const bool wanted =
        config.line_ids.empty() ||
        std::find(config.line_ids.begin(), config.line_ids.end(), line.id) != config.line_ids.end();
    if (wanted) kept.push_back(line);
  }

  auto permits = std::make_shared<rt::Semaphore>(kRequestPermits);
  rt::CancelToken tick_stop;
  // Gives the callback current times while lines wait or work. The one-second sleep watches
  // tick_stop, so it ends early when the lines are done.
  auto tick = rt::spawn([run, tick_stop] {
    for (;;) {
      if (!rt::Clock::system().sleep_for(std::chrono::seconds(1), &tick_stop)) return;
      if (run->cancellation.is_cancelled() || SteadyClock::now() >= run->deadline) return;
      emit(*run, make_event(*run, std::nullopt, std::nullopt, ProbePhase::Queued));
    }
  });

  // One wiping copy of the key, shared by the line tasks.
  auto key = std::make_shared<const kovra_core::SecretString>(key_secret);
  std::vector<rt::Task<void>> tasks;
  for (const LineConfig& line : kept) {
    // Captures by value: line is a loop reference, and the shared pointers keep run, permits and
    // key alive for as long as the task needs them.
    tasks.push_back(
        rt::spawn([run, line, permits, key] { run_line(run, line, *permits, key->view()); }));
  }
  for (auto& t : tasks) {
    try {
      t.join();
    } catch (...) {
      // A line that ended abnormally keeps what it recorded.
    }
  }
  // Comes after the lines are joined, so their last stretch still has ticks. Joining the tick task
  // before the terminal event is sent means no tick can follow it.
  tick_stop.cancel();
  try {
    tick.join();
  } catch (...) {
  }

  std::lock_guard lock(run->samples_mutex);
  LineProbeSnapshot snap;
  std::vector<LineProbeSummary> summaries;
  for (const auto& [id, list] : run->samples) {
    summaries.push_back(statistics::summarize(id, run->evidence_scope, list, ProbePhase::Terminal));
  }
  const std::optional<std::string> best = statistics::recommend(summaries);
  for (auto& s : summaries) s.recommendation = best;
  for (const auto& [id, list] : run->samples) {
    snap.samples.insert(snap.samples.end(), list.begin(), list.end());
  }
  const Instant now = SteadyClock::now();
  // Cancellation wins even after the deadline. Lines start no sample with 1 s or less to go, so a
  // 20 s run whose last sample ends at 19.5 s can finish as completed, not deadline.
  std::string reason = cancellation.is_cancelled() ? "cancelled"
                       : now >= run->deadline      ? "deadline"
                                                   : "completed";
  snap.run_id = run_id;
  snap.scope_fingerprint = run->evidence_scope;
  snap.duration_seconds = config.duration_seconds;
  snap.elapsed_ms = whole_ms(now - run->start);
  const UtcTime finished = UtcTime::now();
  snap.started_at = UtcTime{finished.at - std::chrono::milliseconds(snap.elapsed_ms)};
  snap.finished_at = finished;
  snap.remaining_ms = 0;
  snap.running = false;
  snap.terminal_reason = reason;
  snap.summaries = std::move(summaries);

  LineProbeProgress e = make_event(*run, std::nullopt, std::nullopt, ProbePhase::Terminal);
  // make_event() gives the time left to the deadline, which is above 0 when a run ends early; it
  // is set to 0 to agree with the snapshot.
  e.remaining_ms = 0;
  e.terminal_reason = reason;
  e.snapshot = snap;
  emit(*run, std::move(e));
  return snap;
}

}  // namespace kovra_lines::runner
