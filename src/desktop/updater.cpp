/*
 * Runs the updater as one state machine whose status, offered release and verified package sit
 * behind `m_`. A check or download starts under the lock, takes a new generation number and leaves
 * the slow work to a spawned task. That task works without the lock, then takes it again and
 * applies its result only when generation and phase still match. A found release permits a
 * download, a verified download permits an install, and a new check discards both. Events are sent
 * after `m_` is released, so a sender may call back into the object.
 */
#include "desktop/updater.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>
#include <variant>

#include "core/encoding.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"
#include "core/semver.h"
#include "core/net/url.h"
#include "desktop/minisign.h"
#include "desktop/update_install.h"

namespace kovra_desktop::updater {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::error::ErrorCode;
namespace http = kovra_core::http;
namespace rt = kovra_core::runtime;

// The switch has no default, so a compiler can warn when a new phase lacks a name; the final
// return covers values outside the enumeration.
std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Idle:
      return "idle";
    case Phase::Checking:
      return "checking";
    case Phase::Current:
      return "current";
    case Phase::Available:
      return "available";
    case Phase::Downloading:
      return "downloading";
    case Phase::Ready:
      return "ready";
    case Phase::Installing:
      return "installing";
    case Phase::Error:
      return "error";
    case Phase::Unavailable:
      return "unavailable";
  }
  return "error";
}

namespace {

// Both branches build a Json because the conditional needs one common type. An empty optional thus
// becomes an explicit null and its key is still written.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Shared rule for feed endpoints and package addresses. A text that does not parse is refused like
// one with a wrong scheme.
bool https_url_without_extras(std::string_view text) {
  auto url = kovra_core::url::Url::parse(text);
  return url && url->scheme() == "https" && url->username().empty() && url->password().empty() &&
         !url->fragment().has_value() && url->has_host() && !url->hostname().empty();
}

// Replaces every occurrence and resumes searching behind the inserted text, so a value that
// contains its own placeholder cannot loop forever. With "linux" and "x86_64",
// "/{{target}}/{{arch}}" becomes "/linux/x86_64".
std::string fill_placeholders(std::string text, std::string_view target, std::string_view arch) {
  const auto replace_all = [&text](std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  replace_all("{{target}}", target);
  replace_all("{{arch}}", arch);
  return text;
}

// Returns a view into the caller's text, which must outlive it. The cast matters because isspace
// is undefined for negative char values, which UTF-8 bytes can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// How a check ended.
struct CheckOutcome {
  // Starts as Failed, so an early return that sets nothing reports a failure.
  enum class Kind { NoUpdate, Found, NoEntry, Failed } kind = Kind::Failed;
  Release release;
};

// The feed document of one target and processor.
struct FeedEntry {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// The table is built on first use and lives until exit, which is why a reference to it can be
// returned. Only "notes" may be missing from a feed document.
const auto& feed_fields() {
  namespace f = kovra_core::json::fields;
  static const auto table = std::make_tuple(
      f::required("version", &FeedEntry::version), f::optional("notes", &FeedEntry::notes),
      f::required("url", &FeedEntry::url), f::required("signature", &FeedEntry::signature));
  return table;
}

// Drops one leading lowercase "v", so "v1.3.0" and "1.3.0" parse alike.
std::optional<kovra_core::semver::Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  return kovra_core::semver::Version::parse(text);
}

// Asks one endpoint and sorts its answer: 204 means no update, 404 no entry, and a 200 must hold a
// readable document. Transport errors, other statuses and unparsable versions stay Failed, which
// lets run_check() try the next endpoint.
CheckOutcome check_endpoint(const http::Client& client, const std::string& url,
                            const std::string& running_version, const rt::CancelToken& cancel) {
  CheckOutcome out;
  if (!url.starts_with("https://")) return out;  // the client speaks HTTPS only
  auto reply = client.send(http::Request::get(url).header("Accept", "application/json"), &cancel);
  if (!reply) return out;
  if (reply->status == 204) {
    out.kind = CheckOutcome::Kind::NoUpdate;
    return out;
  }
  if (reply->status == 404) {
    out.kind = CheckOutcome::Kind::NoEntry;
    return out;
  }
  if (reply->status != 200) return out;
  auto doc = kovra_core::json::parse(reply->body);
  if (!doc) return out;
  auto entry = kovra_core::json::read_fields<FeedEntry>(doc->root(), "FeedEntry", feed_fields());
  if (!entry) return out;
  const auto remote = parse_version(entry->version);
  const auto running = parse_version(running_version);
  if (!remote || !running) return out;
  // Only a strictly newer version counts. With 1.3.0 running, a feed that names 1.3.0 or 1.2.9
  // yields NoUpdate, so the updater never offers a downgrade.
  if (kovra_core::semver::compare_precedence(*remote, *running) <= 0) {
    out.kind = CheckOutcome::Kind::NoUpdate;
    return out;
  }
  out.kind = CheckOutcome::Kind::Found;
  // The version is kept as the feed wrote it, including a leading "v"; that same text is later
  // compared with the signed comment.
  out.release =
      Release{entry->version, entry->notes, entry->url, entry->signature, running_version};
  return out;
}

// Times before 1970 become 0.
std::int64_t unix_ms(kovra_core::rfc3339::TimePoint t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  return std::max<std::int64_t>(0, ms.count());
}

// Truncates, so 2.9 seconds count as 2. The throttle and freshness limits therefore switch exactly
// when a full second is reached.
std::int64_t whole_seconds(rt::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// Json is the ordered variant, so the keys appear in the order they are assigned here.
Json Status::to_json() const {
  Json out = Json::object();
  out["phase"] = phase_name(phase);
  out["current_version"] = current_version;
  out["available_version"] = or_null(available_version);
  out["notes"] = or_null(notes);
  out["downloaded"] = downloaded;
  out["total"] = or_null(total);
  out["error"] = or_null(error);
  out["last_checked_at"] = or_null(last_checked_at);
  return out;
}

// One bad endpoint makes the whole configuration unusable. Endpoints are tested as templates,
// before their placeholders are filled.
bool config_valid(const UpdaterConfig& config) {
  const std::string_view key = trim(config.public_key);
  if (key.empty() || key.find("REPLACE") != std::string_view::npos) return false;
  if (config.endpoints.empty()) return false;
  if (config.insecure_transport || config.accept_invalid_certs || config.accept_invalid_hostnames)
    return false;
  return std::all_of(config.endpoints.begin(), config.endpoints.end(),
                     [](const std::string& e) { return https_url_without_extras(e); });
}

std::string with_check_query(std::string_view endpoint, std::int64_t unix_ms) {
  auto url = kovra_core::url::Url::parse(endpoint);
  if (!url) return std::string(endpoint);
  url->append_query_pair("check", std::to_string(unix_ms));
  return url->href();
}

// Advances by whole decoded characters and cuts at the byte offset reached, so a multi-byte
// character is not split. Shorter notes come back whole.
std::string cut_notes(std::string_view notes) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < notes.size() && count < kNotesLength) {
    char32_t cp = 0;
    i += kovra_core::encoding::decode_utf8_at(notes, i, cp);
    ++count;
  }
  return std::string(notes.substr(0, i));
}

// The package's file name as the release's address gives it: the last
// segment of its path, percent-decoded.
std::string package_file_name(std::string_view text) {
  auto url = kovra_core::url::Url::parse(text);
  if (!url) return {};
  // The path excludes the query. Splitting comes before decoding, so an encoded slash stays inside
  // the name: "/d/app%201.tar.gz" gives "app 1.tar.gz". If there is no slash, npos + 1 wraps to 0
  // and the whole path is taken.
  const std::string path = url->pathname();
  return kovra_core::url::percent_decode(std::string_view(path).substr(path.rfind('/') + 1));
}

// Applied twice: before a found release is offered, and again just before its package is
// requested.
bool release_url_acceptable(std::string_view url) {
  return https_url_without_extras(url);
}

// Folds the kernel's machine names into the feed's, for example "armv7l" into "armv7". With
// nullopt, run_check() sends no request and reports that there is no package.
std::optional<std::string> host_arch() {
  utsname u{};
  if (uname(&u) != 0) return std::nullopt;
  const std::string_view m = u.machine;
  if (m == "x86_64" || m == "amd64") return "x86_64";
  if (m == "aarch64" || m == "arm64") return "aarch64";
  if (m.starts_with("armv7")) return "armv7";
  if (m == "i686" || m == "i586" || m == "i386") return "i686";
  return std::nullopt;
}

// State behind `m_`; its methods take no lock themselves, so the caller must hold it.
struct AppUpdates::Machine {
  Status status;
  // Set together with `pending`, which holds the identity of this same release. Both survive a
  // failed download, so it can be retried without a new check.
  std::optional<Release> update;
  std::optional<ReleaseIdentity> pending;
  // Identity of the release whose bytes are in `package`. It must still equal `pending` when the
  // install begins.
  std::optional<ReleaseIdentity> verified;
  rt::TimePoint verified_at{};
  Package package;
  std::uint64_t verified_generation = 0;
  // When the last check started, whatever its result; empty until the first one.
  std::optional<rt::TimePoint> last_check;
  // Raised by start_check() and download(), not by install(). A task remembers the value it
  // started with.
  std::uint64_t generation = 0;

  // Clears the four fields as a unit, so no identity or time outlives its bytes. An install under
  // way holds its own reference to the package.
  void clear_verified() {
    verified.reset();
    package.reset();
    verified_generation = 0;
    verified_at = {};
  }

  // Moves Downloading to Ready, or returns false with nothing changed. The signature must have
  // been verified by the caller; here only state, identity and size are tested.
  bool accept_verified(std::uint64_t gen, const ReleaseIdentity& id, Package bytes,
                       rt::TimePoint now, std::uint64_t cap) {
    if (!pending || status.phase != Phase::Downloading || generation != gen || *pending != id ||
        !bytes || !package_size_ok(bytes->size(), cap))
      return false;
    // Both counters take the real size, so the page shows a complete download even when the server
    // announced no length.
    status.downloaded = bytes->size();
    status.total = bytes->size();
    verified = id;
    verified_at = now;
    package = std::move(bytes);
    verified_generation = gen;
    status.phase = Phase::Ready;
    status.error.reset();
    return true;
  }

  // The package, or the message that refuses the install.
  std::variant<Package, std::string_view> install_bytes(rt::TimePoint now) const {
    // The order picks the message: a missing package is reported before a changed state, and that
    // before an expired one.
    if (!verified) return message::kNotVerified;
    if (status.phase != Phase::Ready || verified_generation != generation || !pending ||
        *pending != *verified)
      return message::kStateChanged;
    // Age is measured from the check as well as from the verification. A package checked at second
    // 0 and verified at second 600 is refused from second 86,400 on.
    if (!last_check || whole_seconds(now - *last_check) >= kFreshness.count() ||
        whole_seconds(now - verified_at) >= kFreshness.count())
      return message::kExpired;
    return package;
  }
};

std::shared_ptr<AppUpdates> AppUpdates::create(Deps deps) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required
  // because the tasks call shared_from_this().
  return std::shared_ptr<AppUpdates>(new AppUpdates(std::move(deps)));
}

AppUpdates::AppUpdates(Deps deps) : deps_(std::move(deps)), machine_(std::make_unique<Machine>()) {
  machine_->status.current_version = deps_.current_version;
  // Defaults fill only empty hooks. They test `deps_` because the parameter has already been moved
  // from.
  if (!deps_.install)
    deps_.install = [](const Release&, const Package& bytes) -> Result<void> {
      const install::InstallTarget target = KOVRA_TRY(install::current_install());
      return install::install_package(target, *bytes);
    };
  if (!deps_.restart) deps_.restart = [] { (void)install::restart_self(); };
}

rt::Runtime& AppUpdates::runtime() {
  return deps_.runtime ? *deps_.runtime : rt::Runtime::global();
}

void AppUpdates::set_sender(std::function<void(const Json&)> send) {
  // The sender has its own mutex, apart from the one that guards the machine.
  std::lock_guard lock(send_m_);
  deps_.send = std::move(send);
}

void AppUpdates::send(const Status& status) {
  std::function<void(const Json&)> sender;
  {
    std::lock_guard lock(send_m_);
    // Copied under the lock and called after it is released, so a sender may itself call
    // set_sender(). A sender just replaced can still receive an event already on its way.
    sender = deps_.send;
  }
  if (sender) sender(status.to_json());
}

Status AppUpdates::status() {
  std::lock_guard lock(m_);
  return machine_->status;
}

Status AppUpdates::emit() {
  Status copy = status();
  send(copy);
  return copy;
}

Status AppUpdates::start_check(bool force) {
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(m_);
    Machine& m = *machine_;
    const rt::TimePoint now = deps_.clock->now();
    const Phase p = m.status.phase;
    // A running step is not interrupted: the caller gets the present status, and no event is sent.
    if (p == Phase::Checking || p == Phase::Downloading || p == Phase::Installing) return m.status;
    const auto interval = force ? kForcedInterval : kUnforcedInterval;
    // A forced check 2.9 seconds after the previous one is still refused (2 < 3). An unforced one
    // waits six hours.
    if (m.last_check && whole_seconds(now - *m.last_check) < interval.count()) return m.status;
    gen = ++m.generation;
    // Recorded before the outcome is known, so failed and unconfigured checks count towards the
    // throttle too.
    m.last_check = now;
    m.pending.reset();
    m.update.reset();
    m.clear_verified();
    m.status.phase = Phase::Checking;
    m.status.available_version.reset();
    m.status.notes.reset();
    m.status.total.reset();
    m.status.error.reset();
    m.status.downloaded = 0;
    m.status.last_checked_at = kovra_core::rfc3339::format_utc(deps_.wall_now());
  }
  // The callback runs without `m_`, so it may be slow or ask for the status.
  std::optional<UpdaterConfig> config = deps_.config ? deps_.config() : std::nullopt;
  if (!config || !config_valid(*config)) {
    {
      std::lock_guard lock(m_);
      machine_->status.phase = Phase::Unavailable;
      machine_->status.error = std::string(message::kNotConfigured);
    }
    return emit();
  }
  // Sent before the task is spawned, so the page sees "checking" ahead of any result.
  const Status answer = emit();
  std::vector<std::string> endpoints;
  const std::int64_t ms = unix_ms(deps_.wall_now());
  // The placeholders are filled before the URL is read, which would
  // percent-encode their braces.
  for (const std::string& e : config->endpoints)
    endpoints.push_back(
        with_check_query(fill_placeholders(e, deps_.target, deps_.arch.value_or("")), ms));
  // The captured `self` keeps the object alive until the task ends.
  runtime().spawn([self = shared_from_this(), endpoints = std::move(endpoints), gen]() mutable {
    self->run_check(std::move(endpoints), gen);
  });
  return answer;
}

void AppUpdates::run_check(std::vector<std::string> endpoints, std::uint64_t gen) {
  CheckOutcome outcome;
  if (!deps_.arch) {
    outcome.kind = CheckOutcome::Kind::NoEntry;
  } else {
    http::ClientOptions options = deps_.http;
    options.timeout = kCheckTimeout;
    const http::Client client(options);
    // The endpoints are tried in order; the first that answers decides.
    bool all_missing = true;
    // A failure or a 404 moves on to the next endpoint, while Found and NoUpdate end the search.
    for (const std::string& e : endpoints) {
      outcome = check_endpoint(client, e, deps_.current_version, runtime().token());
      if (outcome.kind == CheckOutcome::Kind::Failed) all_missing = false;
      if (outcome.kind == CheckOutcome::Kind::NoUpdate || outcome.kind == CheckOutcome::Kind::Found)
        break;
    }
    // When the first endpoint fails and the second answers 404, the last outcome is NoEntry. The
    // first might have had a package, so this is reported as a failed check and not as an
    // unsupported system.
    if (outcome.kind == CheckOutcome::Kind::NoEntry && !all_missing)
      outcome.kind = CheckOutcome::Kind::Failed;
  }
  {
    std::lock_guard lock(m_);
    Machine& m = *machine_;
    // A result that no longer belongs to the current check is dropped without an event.
    if (m.generation != gen || m.status.phase != Phase::Checking) return;
    switch (outcome.kind) {
      case CheckOutcome::Kind::NoEntry:
        m.status.phase = Phase::Unavailable;
        m.status.error = std::string(message::kNoPackage);
        break;
      case CheckOutcome::Kind::Failed:
        m.status.phase = Phase::Error;
        m.status.error = std::string(message::kCheckFailed);
        break;
      case CheckOutcome::Kind::NoUpdate:
        m.status.phase = Phase::Current;
        break;
      case CheckOutcome::Kind::Found: {
        const Release& r = outcome.release;
        // Feed data is tested before it is offered. On refusal `pending` and `update` stay empty,
        // so download() asks for a new check.
        if (!release_url_acceptable(r.url) || trim(r.signature).empty() ||
            r.running_version != m.status.current_version) {
          m.status.phase = Phase::Error;
          m.status.error = std::string(message::kReleaseInvalid);
          break;
        }
        m.status.phase = Phase::Available;
        m.status.available_version = r.version;
        m.status.notes = r.notes ? std::optional<std::string>(cut_notes(*r.notes)) : std::nullopt;
        m.pending = r.identity();
        m.update = r;
        break;
      }
    }
  }
  emit();
}

Status AppUpdates::download() {
  std::optional<Release> release;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(m_);
    Machine& m = *machine_;
    const Phase p = m.status.phase;
    // Ready returns early as well, which keeps a verified package from being thrown away by a
    // second request.
    if (p == Phase::Checking || p == Phase::Downloading || p == Phase::Ready ||
        p == Phase::Installing)
      return m.status;
    const rt::TimePoint now = deps_.clock->now();
    // The phase may be Error here: after a failed download the release is still known and can be
    // fetched again while the check is less than a day old.
    if (m.last_check && whole_seconds(now - *m.last_check) < kFreshness.count() && m.pending &&
        m.update) {
      gen = ++m.generation;
      m.clear_verified();
      m.status.phase = Phase::Downloading;
      m.status.error.reset();
      m.status.total.reset();
      m.status.downloaded = 0;
      // The task gets its own copy and need not read the machine for it.
      release = m.update;
    } else {
      m.status.phase = Phase::Error;
      m.status.error = std::string(message::kCheckAgain);
    }
  }
  const Status answer = emit();
  if (release) {
    runtime().spawn([self = shared_from_this(), release = std::move(*release), gen]() mutable {
      self->run_download(std::move(release), gen);
    });
  }
  return answer;
}

void AppUpdates::run_download(Release release, std::uint64_t gen) {
  const std::uint64_t cap = deps_.max_package_bytes;
  const ReleaseIdentity identity = release.identity();
  // Fired when the size passes the cap (or the runtime shuts down).
  rt::CancelToken stop = rt::CancelToken::child_of(runtime().token());
  bool oversize = false;
  rt::TimePoint last_progress = deps_.clock->now();

  http::ClientOptions options = deps_.http;
  options.timeout = kDownloadTimeout;
  // The narrowing matters where size_t has 32 bits: a larger cap becomes SIZE_MAX instead of
  // wrapping to a small number.
  options.max_body_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(cap, SIZE_MAX));
  const http::Client client(options);

  // Failed is the default, so a refused address ends there without a request.
  enum class End { Done, Oversize, Signature, Failed } end = End::Failed;
  std::optional<std::uint64_t> announced;
  std::string body;
  int status_code = 0;

  // A progress step: counts the bytes, notes the announced length, stops an
  // oversize download, and sends at most one event per interval.
  const auto progress = [&](std::uint64_t chunk) {
    std::optional<Status> copy;
    {
      std::lock_guard lock(m_);
      Machine& m = *machine_;
      // Once the download is superseded, `copy` stays empty: neither the status nor the page is
      // touched.
      if (m.generation == gen && m.status.phase == Phase::Downloading) {
        // Saturates at the maximum instead of wrapping, since a wrapped sum would look small and
        // pass the cap test.
        m.status.downloaded =
            m.status.downloaded > UINT64_MAX - chunk ? UINT64_MAX : m.status.downloaded + chunk;
        m.status.total = announced;
        // Exactly `cap` bytes are allowed; one more stops the transfer.
        if (m.status.downloaded > cap || (announced && *announced > cap)) {
          oversize = true;
          stop.cancel();
        }
        copy = m.status;
      }
    }
    const rt::TimePoint now = deps_.clock->now();
    // Chunks that arrive within 100 ms of the last event still update the status, and the final
    // emit() reports the end state.
    if (copy && now - last_progress >= kProgressInterval) {
      last_progress = now;
      send(*copy);
    }
  };

  if (release_url_acceptable(release.url)) {
    auto streamed = client.stream(
        http::Request::get(release.url),
        [&](const http::ResponseHead& head) {
          status_code = head.status;
          if (head.status < 200 || head.status > 299) return false;
          if (auto length = head.headers.get("Content-Length")) {
            std::uint64_t n = 0;
            const auto* first = length->data();
            const auto* last = first + length->size();
            // The number must reach the end of the header value; "12ab" leaves the total unknown.
            if (std::from_chars(first, last, n).ptr == last) announced = n;
          }
          // An announced length over the limit stops before the body.
          progress(0);
          return !oversize;
        },
        [&](std::string_view chunk) {
          // Counted before it is appended, so the chunk that passes the cap is not stored.
          progress(chunk.size());
          if (oversize) return false;
          body.append(chunk);
          return true;
        },
        &stop);
    // Tested first because stopping an oversize transfer also ends the stream early, which would
    // otherwise read as a plain failure.
    if (oversize) {
      end = End::Oversize;
    } else if (!streamed) {
      end = http::failure_of(streamed.error()) == http::Failure::BodyTooLarge ? End::Oversize
                                                                              : End::Failed;
    } else if (status_code < 200 || status_code > 299 || streamed->stopped) {
      end = End::Failed;
    } else {
      // The whole body is here: only a package whose signature holds is kept.
      auto key = deps_.config ? deps_.config() : std::nullopt;
      // The key is read from the configuration again at this point. A missing or unreadable one
      // ends as a signature failure, so nothing is accepted unverified.
      auto public_key = key ? minisign::parse_public_key(key->public_key)
                            : Result<minisign::PublicKey>(
                                  KovraError(ErrorCode::Internal, "no update configuration"));
      if (!public_key) {
        end = End::Signature;
      } else {
        // The signed trusted comment must name the release the feed offers,
        // so that an older signed package cannot be replayed as a new one.
        std::string comment;
        const minisign::Verdict verdict =
            minisign::verify(*public_key, body, release.signature, &comment);
        end = verdict == minisign::Verdict::Valid &&
                      minisign::names_release(comment, release.version,
                                              package_file_name(release.url))
                  ? End::Done
                  : End::Signature;
      }
    }
  }

  {
    std::lock_guard lock(m_);
    Machine& m = *machine_;
    if (m.generation != gen || m.status.phase != Phase::Downloading || !m.pending ||
        *m.pending != identity)
      return;
    // Drops the package but keeps `pending` and `update`, which is what makes a retry possible.
    const auto fail = [&m](std::string_view text) {
      m.clear_verified();
      m.status.phase = Phase::Error;
      m.status.error = std::string(text);
    };
    switch (end) {
      case End::Oversize:
        fail(message::kTooLarge);
        break;
      case End::Signature:
        fail(message::kSignature);
        break;
      case End::Failed:
        fail(message::kDownloadFailed);
        break;
      case End::Done:
        if (!package_size_ok(body.size(), cap)) {
          fail(message::kEmptyOrInvalid);
        } else {
          // Moves the body instead of copying it. The string is const because the machine and a
          // running install share it.
          auto bytes = std::make_shared<const std::string>(std::move(body));
          if (!m.accept_verified(gen, identity, std::move(bytes), deps_.clock->now(), cap))
            fail(message::kEmptyOrInvalid);
        }
        break;
    }
  }
  emit();
}

Status AppUpdates::install() {
  {
    std::lock_guard lock(m_);
    const Phase p = machine_->status.phase;
    // Tested before the configuration lock is tried, so a repeated call gets the running step's
    // status and not the "busy" message.
    if (p == Phase::Checking || p == Phase::Downloading || p == Phase::Installing)
      return machine_->status;
  }
  // Held until this function returns, so through the install and the restart attempt. Without a
  // hook, a dummy handle stands for a lock obtained.
  std::shared_ptr<void> config_lock =
      deps_.try_config_lock ? deps_.try_config_lock() : std::make_shared<int>(0);
  if (!config_lock) {
    {
      std::lock_guard lock(m_);
      // Only the message changes; a verified package stays Ready for another attempt.
      machine_->status.error = std::string(message::kConfigBusy);
    }
    return emit();
  }
  Release release;
  Package package;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(m_);
    Machine& m = *machine_;
    const Phase p = m.status.phase;
    // Tested again because `m_` was released in between and another call may have started a step.
    if (p == Phase::Checking || p == Phase::Downloading || p == Phase::Installing) return m.status;
    auto bytes = m.install_bytes(deps_.clock->now());
    if (auto* refused = std::get_if<std::string_view>(&bytes)) {
      // A refusal discards the package, so a new download is needed before the next install.
      m.clear_verified();
      m.status.phase = Phase::Error;
      m.status.error = std::string(*refused);
    } else if (!m.update) {
      m.status.phase = Phase::Error;
      m.status.error = std::string(message::kStateChanged);
    } else {
      release = *m.update;
      package = std::get<Package>(bytes);
      m.status.phase = Phase::Installing;
      m.status.error.reset();
      gen = m.generation;
    }
  }
  // `package` is set only on the accepting path, so null means the install was refused.
  if (!package) return emit();
  emit();

  Result<void> installed = KovraError(ErrorCode::Internal, "install did not run");
  try {
    // The closure can refer to the local `release` because this function waits in join().
    // `package` is copied and keeps the bytes alive by itself.
    installed = runtime()
                    .run_blocking([install = deps_.install, &release, package] {
                      return install(release, package);
                    })
                    .join();
  } catch (...) {
    installed = KovraError(ErrorCode::Internal, "install task failed");
  }
  if (installed) {
    // A successful restart does not return. Reaching the next line means it failed, although the
    // new files are already in place.
    deps_.restart();
    installed = KovraError(ErrorCode::Internal, "restart failed");
  }
  {
    std::lock_guard lock(m_);
    Machine& m = *machine_;
    // A failed install and a failed restart both go back to Ready with the package kept, so
    // install() can be called again until the package expires.
    if (m.generation == gen && m.status.phase == Phase::Installing) {
      m.status.phase = Phase::Ready;
      m.status.error = std::string(message::kInstallFailed);
    }
  }
  return emit();
}

void AppUpdates::schedule_startup_check() {
  runtime().spawn([self = shared_from_this()](const rt::CancelToken& cancel) {
    // The check runs only when the sleep reports true, and shutdown can cut the wait short through
    // `cancel`. The returned status is dropped because start_check() sends its own events.
    if (self->deps_.clock->sleep_for(kStartupDelay, &cancel)) (void)self->start_check(false);
  });
}

}  // namespace kovra_desktop::updater
