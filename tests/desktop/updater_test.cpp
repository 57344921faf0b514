#include "desktop/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "desktop/update_support.h"
#include "support/http_server.h"

namespace {

namespace rt = kovra_core::runtime;
namespace up = kovra_desktop::updater;
namespace msg = kovra_desktop::updater::message;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::error::ErrorCode;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;
using up::Phase;

// What the fixture's endpoint template becomes once {{target}} is replaced by "linux" and {{arch}}
// by the "x86_64" set in machine(). The two must agree, or checks get no feed.
constexpr const char* kFeedPath = "/kovra-desktop/updater/linux/x86_64.json";
constexpr const char* kPackagePath = "/pkg/kovra-desktop-1.3.0.tar.gz";
// Names the version the feed announces and the last path segment of kPackagePath. A signature
// whose trusted comment differs in either part is refused after the download, so change these
// constants together.
const std::string kComment = kovra_test::release_comment("1.3.0", "kovra-desktop-1.3.0.tar.gz");

// Compared as a vector, so the order of the keys counts as well as their presence. Fields without
// a value are expected as null, not left out.
const std::vector<std::string> kStatusKeys = {"phase", "current_version", "available_version",
                                              "notes", "downloaded",      "total",
                                              "error", "last_checked_at"};

std::vector<std::string> keys_of(const up::Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

HttpReply status_reply(int status, std::string body = {}) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpReply json_reply(int status, const up::Json& body) {
  HttpReply r;
  r.status = status;
  r.body = body.dump();
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// Members are initialised in the order they are declared, and that order matters: the key needs
// the folder, the server needs the TLS identity, and the configuration needs both the key and the
// server's address.
class UpdaterTest : public ::testing::Test {
 protected:
  // Leaves a complete, valid release in place, so a test changes just the part it is about. The
  // package is 4096 + 5 = 4101 bytes, the size that the install record later shows.
  UpdaterTest() {
    kovra_test::write_bytes(dir / "ca.pem", tls.cert_pem);
    package = std::string(4096, 'p') + "kovra";
    signature = kovra_test::minisign_sign(key, package, false, kComment);
    serve_feed("1.3.0", "Fixes.", server.url(kPackagePath), signature);
    serve_package(package);
  }

  // Replaces the feed's handler, so a test can change the announcement between two checks. Without
  // notes the key is left out of the JSON altogether. The handler holds its own copy of the feed
  // and records the query under the mutex, since the test reads that list from its own thread.
  void serve_feed(const std::string& version, std::optional<std::string> notes,
                  const std::string& url, const std::string& sig) {
    up::Json feed = {{"version", version}, {"url", url}, {"signature", sig}};
    if (notes) feed["notes"] = *notes;
    server.on("GET", kFeedPath, [this, feed](const HttpRequest& r) {
      std::lock_guard lock(m);
      feed_queries.push_back(r.query);
      return json_reply(200, feed);
    });
  }
  void serve_package(const std::string& body) {
    HttpReply r;
    r.body = body;
    server.on("GET", kPackagePath, [r](const HttpRequest&) { return r; });
  }

  // Builds an updater on the fixture's state. `adjust` runs after the defaults are filled in, so
  // it can override whichever of them it likes. The callbacks capture the fixture itself, so later
  // changes to the flags, the wall time or the configuration are seen by a machine that already
  // exists.
  std::shared_ptr<up::AppUpdates> machine(std::function<void(up::Deps&)> adjust = {}) {
    up::Deps deps;
    deps.clock = &clock;
    deps.wall_now = [this] { return wall.load(); };
    deps.current_version = "1.2.7";
    deps.config = [this] { return std::optional<up::UpdaterConfig>(config); };
    deps.http.ca_file = (dir / "ca.pem").string();
    deps.http.use_system_proxy = false;
    deps.arch = "x86_64";
    // Wakes settle(). The list is shared by all machines a test creates and is not cleared between
    // them.
    deps.send = [this](const up::Json& status) {
      std::lock_guard lock(m);
      events.push_back(status);
      cv.notify_all();
    };
    // A null pointer means that somebody else holds the configuration lock; any other pointer
    // stands for the lock being held.
    deps.try_config_lock = [this]() -> std::shared_ptr<void> {
      if (config_busy) return nullptr;
      return std::make_shared<int>(0);
    };
    // Records the attempt before it decides on failure, so a failed install is listed in
    // `installed` too.
    deps.install = [this](const up::Release& r, const up::Package& bytes) -> Result<void> {
      std::lock_guard lock(m);
      installed.push_back(r.version + ":" + std::to_string(bytes->size()));
      if (install_fails) return KovraError(ErrorCode::Io, "disk on fire");
      return {};
    };
    // Counts and returns, where a real restart would replace the process, so install() comes back
    // and the test can go on.
    deps.restart = [this] { restarts++; };
    deps.runtime = &runtime;
    if (adjust) adjust(deps);
    return up::AppUpdates::create(std::move(deps));
  }

  // Waits (in real time, bounded) until an event shows a settled phase.
  up::Json settle(Phase from) {
    std::unique_lock lock(m);
    // Looks at the newest event alone. After a machine's start_check() or download(), this depends
    // on that call having sent its own phase before it returned; otherwise a settled event left
    // from an earlier step would end the wait at once. An empty list keeps waiting, which the
    // startup test needs.
    const bool ok = cv.wait_for(lock, std::chrono::seconds(20), [&] {
      return !events.empty() && events.back()["phase"] != up::phase_name(from);
    });
    EXPECT_TRUE(ok) << "still " << up::phase_name(from);
    return events.empty() ? up::Json() : events.back();
  }
  std::size_t event_count() {
    std::lock_guard lock(m);
    return events.size();
  }

  // Checked and found 1.3.0.
  std::shared_ptr<up::AppUpdates> available() {
    auto u = machine();
    EXPECT_EQ(u->start_check(true).phase, Phase::Checking);
    EXPECT_EQ(settle(Phase::Checking)["phase"], "available");
    return u;
  }
  // And downloaded and verified.
  std::shared_ptr<up::AppUpdates> ready() {
    auto u = available();
    EXPECT_EQ(u->download().phase, Phase::Downloading);
    EXPECT_EQ(settle(Phase::Downloading)["phase"], "ready");
    return u;
  }

  kovra_test::TempDir dir;
  kovra_test::SigningKey key = kovra_test::make_signing_key(dir.path(), "release");
  kovra_test::TlsIdentity tls = kovra_test::make_test_identity();
  kovra_test::HttpServer server{tls};
  // Governs throttling, expiry and the startup delay. It is separate from `wall`, which supplies
  // the time shown as last checked and the number in the feed query, so advancing one leaves the
  // other where it was.
  rt::ManualClock clock;
  std::atomic<kovra_core::rfc3339::TimePoint> wall{kovra_core::rfc3339::TimePoint(
      std::chrono::seconds(1'765'000'000) + std::chrono::milliseconds(250))};
  up::UpdaterConfig config{key.key_line,
                           {server.url("/kovra-desktop/updater/{{target}}/{{arch}}.json")}};
  std::string package;
  std::string signature;
  std::mutex m;
  std::condition_variable cv;
  std::vector<up::Json> events;
  std::vector<std::string> feed_queries;
  std::vector<std::string> installed;
  std::atomic<bool> config_busy{false};
  std::atomic<bool> install_fails{false};
  std::atomic<int> restarts{0};
  // Declared last and therefore destroyed first, while the mutex, the event list and the clock
  // that the callbacks use still exist.
  rt::Runtime runtime;
};

// An unconfigured build ends its check at once with a single event and no request, which makes it
// a cheap way to probe the throttle: one more event means that a check started.
TEST_F(UpdaterTest, ThrottlesChecksAndCountsAnUnconfiguredBuildAsOne) {
  config.public_key = "RWQREPLACE_WITH_RELEASE_PUBLIC_KEY";
  auto u = machine();
  up::Status s = u->start_check(false);
  EXPECT_EQ(s.phase, Phase::Unavailable);
  EXPECT_EQ(s.error, msg::kNotConfigured);
  EXPECT_EQ(s.last_checked_at, "2025-12-06T05:46:40.250+00:00");
  EXPECT_EQ(event_count(), 1u);
  EXPECT_EQ(server.count(kFeedPath), 0u);

  struct Step {
    std::chrono::seconds advance;
    bool force;
    bool starts;
  };
  // The steps add up on one clock, and a refused attempt does not restart the window. The forced
  // try at 2 s is refused, yet the one at 3 s starts, counted from the first check. From there
  // 21,599 s is one second short of 6 h (21,600 s), and the last step reaches it exactly.
  const Step steps[] = {
      {std::chrono::seconds(0), false, false},       // within 6 h
      {std::chrono::seconds(2), true, false},        // forced within 3 s
      {std::chrono::seconds(1), true, true},         // forced after 3 s
      {std::chrono::seconds(21'599), false, false},  // 6 h less a second after it
      {std::chrono::seconds(1), false, true},        // 6 h
  };
  for (const Step& step : steps) {
    clock.advance(step.advance);
    const std::size_t before = event_count();
    (void)u->start_check(step.force);
    EXPECT_EQ(event_count(), before + (step.starts ? 1 : 0))
        << step.advance.count() << " s, force " << step.force;
  }
}

TEST_F(UpdaterTest, RefusesConfigurationsThatAreNotPlainHttps) {
  const auto base = config;
  // Seven copies of a valid configuration, each spoiled in one way. The final expectation that the
  // base passes shows that the one change is what gets a copy refused.
  std::vector<up::UpdaterConfig> bad(7, base);
  bad[0].public_key = "  ";
  bad[1].endpoints.clear();
  bad[2].insecure_transport = true;
  bad[3].accept_invalid_certs = true;
  bad[4].endpoints = {"http://127.0.0.1/feed.json"};
  bad[5].endpoints = {"https://user:pw@127.0.0.1/feed.json"};
  bad[6].endpoints = {"https://127.0.0.1/feed.json#x"};
  for (const auto& c : bad) EXPECT_FALSE(up::config_valid(c));
  EXPECT_TRUE(up::config_valid(base));
}

TEST_F(UpdaterTest, ClassifiesWhatTheFeedAnnounces) {
  struct Case {
    const char* name;
    HttpReply reply;
    const char* phase;
    std::optional<std::string_view> error;
    std::optional<std::string> version;
  };
  const std::string url = server.url(kPackagePath);
  const auto feed = [&](std::string version, std::string u, std::string sig) {
    return json_reply(200, {{"version", version}, {"url", u}, {"signature", sig}});
  };
  const std::string https_creds = "https://me:pw@" + url.substr(8);
  // Versions compare by semantic-version precedence against 1.2.7: a pre-release sorts below its
  // release and build metadata does not count. A readable feed with an unacceptable address or a
  // blank signature gives kReleaseInvalid, while a reply that cannot be read as a release gives
  // kCheckFailed. The "higher patch" case carries the signature made for 1.3.0 and is still
  // available, because the signature is verified after the download, not during the check.
  std::vector<Case> cases = {
      {"same version", feed("1.2.7", url, signature), "current", std::nullopt, std::nullopt},
      {"pre-release of it", feed("1.2.7-rc.1", url, signature), "current", {}, {}},
      {"build metadata only", feed("1.2.7+nightly.5", url, signature), "current", {}, {}},
      {"older", feed("1.2.6", url, signature), "current", {}, {}},
      {"higher patch", feed("1.2.8", url, signature), "available", {}, "1.2.8"},
      {"http download",
       feed("1.3.0", "http" + url.substr(5), signature),
       "error",
       msg::kReleaseInvalid,
       {}},
      {"credentials", feed("1.3.0", https_creds, signature), "error", msg::kReleaseInvalid, {}},
      {"fragment", feed("1.3.0", url + "#x", signature), "error", msg::kReleaseInvalid, {}},
      {"blank signature", feed("1.3.0", url, " \n"), "error", msg::kReleaseInvalid, {}},
      {"no release", status_reply(204), "current", {}, {}},
      {"no entry", status_reply(404), "unavailable", msg::kNoPackage, {}},
      {"server error", status_reply(500), "error", msg::kCheckFailed, {}},
      {"not json", status_reply(200, "<html>"), "error", msg::kCheckFailed, {}},
      {"not a version", feed("latest", url, signature), "error", msg::kCheckFailed, {}},
  };
  for (const Case& c : cases) {
    server.on("GET", kFeedPath, [r = c.reply](const HttpRequest&) { return r; });
    // A new machine for each case starts without a previous check, so the 3 s throttle on forced
    // checks does not get in the way.
    auto u = machine();
    (void)u->start_check(true);
    const up::Json s = settle(Phase::Checking);
    EXPECT_EQ(s["phase"], c.phase) << c.name;
    EXPECT_EQ(s["error"], c.error ? up::Json(*c.error) : up::Json(nullptr)) << c.name;
    EXPECT_EQ(s["available_version"], c.version ? up::Json(*c.version) : up::Json(nullptr))
        << c.name;
    EXPECT_EQ(keys_of(s), kStatusKeys) << c.name;
  }
}

// A processor the updater cannot name ends like a feed without an entry (404), whereas a refused
// connection counts as a failed check.
TEST_F(UpdaterTest, UnknownProcessorAndUnreachableFeed) {
  auto no_arch = machine([](up::Deps& d) { d.arch = std::nullopt; });
  (void)no_arch->start_check(true);
  EXPECT_EQ(settle(Phase::Checking)["error"], msg::kNoPackage);

  config.endpoints = {"https://127.0.0.1:" + std::to_string(kovra_test::closed_port()) + "/f.json"};
  auto unreachable = machine();
  (void)unreachable->start_check(true);
  EXPECT_EQ(settle(Phase::Checking)["error"], msg::kCheckFailed);
}

TEST_F(UpdaterTest, KeepsTheEndpointsQueryAndAddsTheCheckPair) {
  config.endpoints = {server.url("/kovra-desktop/updater/{{target}}/{{arch}}.json?channel=beta")};
  auto u = machine();
  (void)u->start_check(true);
  settle(Phase::Checking);
  std::lock_guard lock(m);
  ASSERT_EQ(feed_queries.size(), 1u);
  // The wall time in milliseconds: 1,765,000,000 s and 250 ms. It is joined with "&" because the
  // endpoint already has a query; an address without one gets "?", as the next expectation shows.
  EXPECT_EQ(feed_queries[0], "channel=beta&check=1765000000250");
  EXPECT_EQ(up::with_check_query("https://h.example/f.json", 7),
            "https://h.example/f.json?check=7");
}

TEST_F(UpdaterTest, CutsNotesToSixThousandCharacters) {
  std::string long_notes;
  // Alternates a one-byte and a three-byte character, so a limit counted in bytes would show. The
  // 6000 characters that remain take 3000 + 9000 = 12,000 bytes, and the cut must not split a
  // character.
  for (int i = 0; i < 7000; ++i) long_notes += (i % 2 ? "更" : "a");
  serve_feed("1.3.0", long_notes, server.url(kPackagePath), signature);
  auto u = available();
  const std::string notes = *u->status().notes;
  EXPECT_EQ(kovra_core::encoding::code_points(notes), 6000u);
  EXPECT_TRUE(long_notes.starts_with(notes));

  serve_feed("1.3.0", std::nullopt, server.url(kPackagePath), signature);
  (void)u->start_check(true);  // throttled: 3 s have not passed
  clock.advance(std::chrono::seconds(3));
  (void)u->start_check(true);
  // Notes from the earlier check must not survive a feed that has none.
  EXPECT_EQ(settle(Phase::Checking)["notes"], nullptr);
}

TEST_F(UpdaterTest, DownloadsAndVerifiesThePackage) {
  auto u = ready();
  const up::Status s = u->status();
  EXPECT_EQ(s.downloaded, package.size());
  EXPECT_EQ(s.total, package.size());
  EXPECT_EQ(s.error, std::nullopt);
  // Ready: neither a download nor an unforced check starts anything.
  const std::size_t before = event_count();
  EXPECT_EQ(u->download().phase, Phase::Ready);
  EXPECT_EQ(u->start_check(false).phase, Phase::Ready);
  EXPECT_EQ(event_count(), before);
  std::lock_guard lock(m);
  for (const up::Json& e : events) EXPECT_EQ(keys_of(e), kStatusKeys);
}

TEST_F(UpdaterTest, RefusesBadPackages) {
  const kovra_test::SigningKey other = kovra_test::make_signing_key(dir.path(), "other");
  struct Case {
    const char* name;
    std::string body;
    std::string signature;
    std::string_view error;
  };
  // In the last case the signature is valid for an empty body and names the right release, so the
  // emptiness alone causes the refusal, with its own message instead of the signature one.
  const std::vector<Case> cases = {
      {"bad signature", package + "!", signature, msg::kSignature},
      {"another key", package, kovra_test::minisign_sign(other, package), msg::kSignature},
      {"not a signature", package, "bm90IGEgc2lnbmF0dXJl", msg::kSignature},
      // Validly signed, but not for the release the feed announces.
      {"older release replayed", package,
       kovra_test::minisign_sign(key, package, false,
                                 kovra_test::release_comment("1.2.9", "kovra-desktop-1.2.9.tar.gz")),
       msg::kSignature},
      {"another file", package,
       kovra_test::minisign_sign(key, package, false,
                                 kovra_test::release_comment("1.3.0", "kovra-desktop-1.3.0.zip")),
       msg::kSignature},
      {"release not named", package, kovra_test::minisign_sign(key, package), msg::kSignature},
      {"empty body", "", kovra_test::minisign_sign(key, "", false, kComment), msg::kEmptyOrInvalid},
  };
  for (const Case& c : cases) {
    serve_feed("1.3.0", std::nullopt, server.url(kPackagePath), c.signature);
    serve_package(c.body);
    auto u = available();
    (void)u->download();
    const up::Json s = settle(Phase::Downloading);
    EXPECT_EQ(s["phase"], "error") << c.name;
    EXPECT_EQ(s["error"], c.error) << c.name;
    // The release stays pending: another download needs no new check.
    serve_package(package);
    serve_feed("1.3.0", std::nullopt, server.url(kPackagePath), signature);
  }
}

// The release found by the check outlives the error, so download() goes straight from the error
// phase back to downloading.
TEST_F(UpdaterTest, AFailedDownloadMayBeRetriedWithoutANewCheck) {
  server.on("GET", kPackagePath, [](const HttpRequest&) { return status_reply(503); });
  auto u = available();
  (void)u->download();
  EXPECT_EQ(settle(Phase::Downloading)["error"], msg::kDownloadFailed);
  serve_package(package);
  EXPECT_EQ(u->download().phase, Phase::Downloading);
  EXPECT_EQ(settle(Phase::Downloading)["phase"], "ready");
}

TEST_F(UpdaterTest, StopsABodyOverTheCap) {
  // No announced length: the running count passes the (small) cap.
  HttpReply chunked;
  // The first 600 bytes fit under the cap of 1000; the second chunk would bring the count to 1200
  // and stops the download.
  chunked.chunks = {{std::chrono::milliseconds(0), std::string(600, 'a')},
                    {std::chrono::milliseconds(0), std::string(600, 'b')}};
  server.on("GET", kPackagePath, [chunked](const HttpRequest&) { return chunked; });
  auto u = machine([](up::Deps& d) { d.max_package_bytes = 1000; });
  (void)u->start_check(true);
  settle(Phase::Checking);
  (void)u->download();
  EXPECT_EQ(settle(Phase::Downloading)["error"], msg::kTooLarge);

  // A package of exactly the cap is taken.
  const std::string exact(1000, 'z');
  serve_package(exact);
  serve_feed("1.3.0", std::nullopt, server.url(kPackagePath),
             kovra_test::minisign_sign(key, exact, false, kComment));
  // The pending release still carries the signature of the old package. Moving 3 s on lets a
  // forced check through the throttle to fetch the new signature, without which the 1000 bytes
  // would fail verification.
  clock.advance(std::chrono::seconds(3));
  (void)u->start_check(true);
  settle(Phase::Checking);
  (void)u->download();
  EXPECT_EQ(settle(Phase::Downloading)["phase"], "ready");
}

TEST_F(UpdaterTest, AnAnnouncedLengthOverTheRealCapFailsBeforeTheBody) {
  HttpReply huge;
  huge.announced_length = up::kMaxPackageBytes + 1;
  huge.body = std::string(100'000, 'x');
  server.on("GET", kPackagePath, [huge](const HttpRequest&) { return huge; });
  auto u = available();
  (void)u->download();
  const up::Json s = settle(Phase::Downloading);
  EXPECT_EQ(s["error"], msg::kTooLarge);
  EXPECT_EQ(s["downloaded"], 0u);  // not one byte of the body was taken

  // Exactly 512 MiB announced is allowed to start: this server then sends
  // less and closes, which is a download failure and not the size refusal.
  huge.announced_length = up::kMaxPackageBytes;
  server.on("GET", kPackagePath, [huge](const HttpRequest&) { return huge; });
  (void)u->download();
  EXPECT_EQ(settle(Phase::Downloading)["error"], msg::kDownloadFailed);

  // The accepted sizes run from 1 to the cap, with the cap included.
  EXPECT_TRUE(up::package_size_ok(up::kMaxPackageBytes));
  EXPECT_FALSE(up::package_size_ok(up::kMaxPackageBytes + 1));
  EXPECT_FALSE(up::package_size_ok(0));
}

TEST_F(UpdaterTest, DownloadNeedsAFreshPendingRelease) {
  auto idle = machine();
  EXPECT_EQ(idle->download().error, msg::kCheckAgain);

  auto u = available();
  // Exactly 24 h after the check is already too old; the limit itself counts as expired.
  clock.advance(std::chrono::seconds(86'400));
  const up::Status s = u->download();
  EXPECT_EQ(s.phase, Phase::Error);
  EXPECT_EQ(s.error, msg::kCheckAgain);
}

TEST_F(UpdaterTest, ACheckDuringADownloadLeavesItAlone) {
  HttpReply slow;
  // Real time, not the manual clock: it holds the reply back long enough for the check below to
  // arrive while the download is running.
  slow.delay = std::chrono::milliseconds(2000);
  slow.body = package;
  server.on("GET", kPackagePath, [slow](const HttpRequest&) { return slow; });
  auto u = available();
  (void)u->download();
  // Well past the 3 s limit for forced checks, so it is the running download and not the throttle
  // that turns the check away.
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(u->start_check(true).phase, Phase::Downloading);
  EXPECT_EQ(settle(Phase::Downloading)["phase"], "ready");
}

TEST_F(UpdaterTest, InstallsAVerifiedPackageAndRestarts) {
  auto u = ready();
  (void)u->install();
  // Read without waiting, because install() has done its work by the time it returns.
  EXPECT_EQ(restarts.load(), 1);
  std::lock_guard lock(m);
  EXPECT_EQ(installed, std::vector<std::string>{"1.3.0:" + std::to_string(package.size())});
  // The page saw "installing" before the restart.
  bool saw_installing = false;
  for (const auto& e : events) saw_installing |= e["phase"] == "installing";
  EXPECT_TRUE(saw_installing);
}

// Each block builds its own machine and sets its flag back afterwards, so that the next block's
// ready() or available() starts from normal conditions. Refusals that may pass, a failed install
// or a busy lock, leave the phase at ready; those that lose the package end in error.
TEST_F(UpdaterTest, InstallRefusals) {
  {  // a failed install keeps the package
    install_fails = true;
    auto u = ready();
    const up::Status s = u->install();
    EXPECT_EQ(s.phase, Phase::Ready);
    EXPECT_EQ(s.error, msg::kInstallFailed);
    EXPECT_EQ(restarts.load(), 0);
    install_fails = false;
  }
  {  // the configuration lock is busy
    auto u = ready();
    config_busy = true;
    const up::Status s = u->install();
    EXPECT_EQ(s.phase, Phase::Ready);
    EXPECT_EQ(s.error, msg::kConfigBusy);
    config_busy = false;
  }
  {  // a forced check discards the package
    auto u = ready();
    // Gets the forced check past the throttle. It finds the same 1.3.0 again, but the bytes
    // verified earlier are gone and have to be downloaded anew.
    clock.advance(std::chrono::seconds(3));
    (void)u->start_check(true);
    settle(Phase::Checking);
    const up::Status s = u->install();
    EXPECT_EQ(s.phase, Phase::Error);
    EXPECT_EQ(s.error, msg::kNotVerified);
  }
  {  // 24 h after the check: expired, and the next download asks for a check
    auto u = ready();
    clock.advance(std::chrono::seconds(86'400));
    const up::Status s = u->install();
    EXPECT_EQ(s.phase, Phase::Error);
    EXPECT_EQ(s.error, msg::kExpired);
    EXPECT_EQ(u->download().error, msg::kCheckAgain);
    // A check after that starts afresh.
    EXPECT_EQ(u->start_check(false).phase, Phase::Checking);
    // Lets this check finish before the next block, whose wait reads the same event list and could
    // otherwise take a late event for its own.
    settle(Phase::Checking);
  }
  {  // nothing downloaded
    auto u = available();
    EXPECT_EQ(u->install().error, msg::kNotVerified);
  }
}

TEST_F(UpdaterTest, StartupCheckWaitsFiveSeconds) {
  auto u = machine();
  u->schedule_startup_check();
  // The delay has to be waiting on the clock before the clock moves. Advancing earlier could leave
  // the wait to begin after the 5 s had been spent, and the check would not start.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(u->status().phase, Phase::Idle);
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(settle(Phase::Checking)["phase"], "available");
}

}  // namespace
