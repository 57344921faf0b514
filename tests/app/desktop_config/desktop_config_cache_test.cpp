/*
 * Checks the on-disk cache of a backend's published desktop configuration, from file naming to
 * behaviour under competing writers. A write goes through a lock file beside the cache, compares
 * the new record with the stored one and replaces the file only when the version does not go
 * backwards. A read validates size, shape, backend, tag and content before it returns a normalised
 * record, and treats a missing file as an empty result. The fixture gives each case its own
 * directory, and refusals are mostly followed by a check that the stored bytes did not change.
 */
#include "app/desktop_config/desktop_config_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "app/desktop_config/desktop_config_fixture.h"
#include "core/atomic.h"
#include "core/digest.h"
#include "support/temp_dir.h"

namespace {

namespace dc = kovra_app::desktop_config;
namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_test::compact;
using kovra_test::kBackend;
using kovra_test::sample_config;
using kovra_test::sample_record;

const KovraError kNotRegular(ErrorCode::DesktopConfigInvalid,
                             "desktop configuration cache is not a regular file");
const KovraError kLockNotRegular(ErrorCode::DesktopConfigInvalid,
                                 "desktop configuration cache lock is not a regular file");
// Shared by unreadable text and by records of the wrong shape, so callers cannot tell the two
// apart by message.
const KovraError kUnreadable(ErrorCode::DesktopConfigInvalid,
                             "invalid desktop configuration cache");
// Carries a different code from the other refusals, which lets a writer recognise a busy lock and
// try again.
const KovraError kLockHeld(ErrorCode::DesktopConfigUnavailable,
                           "another process is updating desktop configuration");

class CacheFileTest : public ::testing::Test {
 protected:
  // The desktop-config folder does not exist at the start. Persisting creates it, while cases that
  // place a file by hand have to create it themselves.
  fs::path path() const { return dir_ / "desktop-config" / "cache.json"; }
  kovra_test::TempDir dir_;
};

TEST_F(CacheFileTest, NamesFilesAfterTheBackend) {
  // Hashing the URL gives each backend its own file and keeps slashes and colons out of the name.
  // The lock shares the stem and differs only in its extension.
  const fs::path p = dc::cache_file_path("/d", kBackend);
  EXPECT_EQ(p, fs::path("/d") / (kovra_core::digest::sha256_hex(kBackend) + ".json"));
  EXPECT_EQ(dc::lock_file_path(p),
            fs::path("/d") / (kovra_core::digest::sha256_hex(kBackend) + ".lock"));
}

TEST_F(CacheFileTest, PersistThenReadBack) {
  // A missing cache is a success without a value, so a first start is not an error.
  auto none = dc::read_cache(path(), kBackend);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  const dc::CachedConfig record = sample_record(7);
  ASSERT_TRUE(dc::persist_cache(path(), record).ok());
  EXPECT_EQ(kovra_test::read_file(path()), compact(record));
  // Pins the start and end of the stored text. Member order is part of the format, and the tag is
  // stored with its own quotes, escaped in the JSON.
  const std::string head = std::string(R"({"format_version":1,"backend_url":")") + kBackend +
                           R"(","published":{"product":"kovra-desktop",)";
  EXPECT_EQ(compact(record).substr(0, head.size()), head);
  EXPECT_TRUE(compact(record).ends_with(
      R"(,"etag":"\"desktop-config-7\"","fetched_at":"2025-01-02T03:04:05.5+00:00"})"));
  // The lock file stays behind, empty, after the write has finished. Its presence therefore does
  // not mean that the lock is held.
  EXPECT_TRUE(fs::is_regular_file(dc::lock_file_path(path())));
  EXPECT_EQ(fs::file_size(dc::lock_file_path(path())), 0u);

  auto back = dc::read_cache(path(), kBackend);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, record);
}

TEST_F(CacheFileTest, SizeLimit) {
  const std::string text = compact(sample_record(7));
  fs::create_directories(path().parent_path());
  // White space after the record is allowed, so the limit can be met exactly.
  kovra_test::write_file(path(), text + std::string(dc::kMaxCacheBytes - text.size(), ' '));
  ASSERT_EQ(fs::file_size(path()), 278528u);
  auto at_limit = dc::read_cache(path(), kBackend);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message();
  EXPECT_TRUE(at_limit->has_value());

  // One more blank makes 278529 bytes. The record inside is still valid, so only the size can
  // cause the refusal.
  kovra_test::write_file(path(), text + std::string(dc::kMaxCacheBytes + 1 - text.size(), ' '));
  auto over = dc::read_cache(path(), kBackend);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), KovraError(ErrorCode::DesktopConfigInvalid,
                                     "desktop configuration cache is too large"));
}

TEST_F(CacheFileTest, RecordChecks) {
  using Json = kovra_core::json::Json;
  struct Case {
    const char* name;
    // Alters one thing in an otherwise valid record, which ties the expected error to that change.
    std::function<void(Json&)> change;
    std::optional<KovraError> error;  // nullopt: accepted
  };
  // An unknown format version gives this same error, so it is handled like a file that belongs to
  // someone else.
  const KovraError other_backend(ErrorCode::DesktopConfigInvalid,
                                 "desktop configuration cache belongs to another backend");
  // The tag has to agree with the stored version. For version 7 both "desktop-config-7" and its
  // weak form with W/ pass, while number 8, missing quotes or a bare W/ do not.
  const KovraError bad_tag(ErrorCode::DesktopConfigInvalid,
                           "desktop configuration cache ETag is inconsistent");
  // A missing or null etag is accepted but a missing fetched_at is not, so only the tag is
  // optional. Unknown members are refused at the top and deep inside a line alike.
  const Case cases[] = {
      {"as written", [](Json&) {}, std::nullopt},
      {"extra key", [](Json& j) { j["extra"] = 1; }, kUnreadable},
      {"extra key in a line",
       [](Json& j) { j["published"]["config"]["relay"]["lines"][0]["w"] = 1; }, kUnreadable},
      {"no fetched_at", [](Json& j) { j.erase("fetched_at"); }, kUnreadable},
      {"no etag", [](Json& j) { j.erase("etag"); }, std::nullopt},
      {"null etag", [](Json& j) { j["etag"] = nullptr; }, std::nullopt},
      {"format 2", [](Json& j) { j["format_version"] = 2; }, other_backend},
      {"other backend",
       [](Json& j) { j["backend_url"] = "https://other.example/api/desktop/config"; },
       other_backend},
      {"bad fetched_at", [](Json& j) { j["fetched_at"] = "yesterday"; },
       KovraError(ErrorCode::DesktopConfigInvalid,
                  "invalid desktop configuration cache timestamp")},
      {"weak tag", [](Json& j) { j["etag"] = "W/\"desktop-config-7\""; }, std::nullopt},
      {"tag of another version", [](Json& j) { j["etag"] = "W/\"desktop-config-8\""; }, bad_tag},
      {"tag without quotes", [](Json& j) { j["etag"] = "desktop-config-7"; }, bad_tag},
      {"only W/", [](Json& j) { j["etag"] = "W/"; }, bad_tag},
      {"schema 2", [](Json& j) { j["published"]["schema_version"] = 2; },
       KovraError(ErrorCode::DesktopConfigUnsupported,
                  "this desktop configuration schema requires a newer application")
           .with("schema_version", 2)},
      {"unsupported tier",
       [](Json& j) { j["published"]["config"]["codex"]["service_tier"] = "turbo"; },
       KovraError(ErrorCode::DesktopConfigUnsupported,
                  "unsupported Codex service_tier; update the app or the published defaults")
           .with("field", "service_tier")},
      {"no lines", [](Json& j) { j["published"]["config"]["relay"]["lines"] = Json::array(); },
       KovraError(ErrorCode::DesktopConfigInvalid,
                  "desktop configuration must contain 1\u201316 relay lines")},
  };
  fs::create_directories(path().parent_path());
  for (const Case& c : cases) {
    // Parses a fresh copy for each case, so changes cannot pile up from one row to the next.
    Json j = Json::parse(compact(sample_record(7)));
    c.change(j);
    kovra_test::write_file(path(), j.dump());
    auto r = dc::read_cache(path(), kBackend);
    if (!c.error) {
      EXPECT_TRUE(r.ok() && r->has_value()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    }
  }
  // The last text is well-formed apart from repeating a member name, and that alone makes it
  // unreadable.
  for (const char* text : {"", "not json", R"({"format_version":1,"format_version":1})"}) {
    kovra_test::write_file(path(), text);
    auto r = dc::read_cache(path(), kBackend);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kUnreadable) << text;
  }
}

TEST_F(CacheFileTest, ReadNormalisesTheStoredConfiguration) {
  dc::CachedConfig record = sample_record(7);
  // 08:00 at offset +08:00 is midnight UTC, so the reader must turn it into the sample's own time.
  record.published.published_at = "2025-01-01T08:00:00+08:00";
  // The scheme and host are lowered, and the default port 443 and the closing slash are dropped,
  // which gives the sample's address again.
  record.published.config.relay.lines[1].base_url = "HTTPS://CDN.example.com:443/";
  fs::create_directories(path().parent_path());
  kovra_test::write_file(path(), compact(record));
  auto r = dc::read_cache(path(), kBackend);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->published, sample_config(7));
}

TEST_F(CacheFileTest, LinksAndFoldersAreNotFollowedOrReplaced) {
  // A valid cache file elsewhere, reached through a link at the cache path.
  const fs::path target = dir_ / "elsewhere.json";
  // The target holds a perfectly valid record. Following the link would make the read succeed, so
  // the refusal can only come from the link.
  kovra_test::write_file(target, compact(sample_record(7)));
  fs::create_directories(path().parent_path());
  fs::create_symlink(target, path());

  auto r = dc::read_cache(path(), kBackend);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNotRegular);
  auto w = dc::persist_cache(path(), sample_record(8));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), kNotRegular);
  // The refused write must neither swap the link for a real file nor write through it to the
  // target.
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(kovra_test::read_file(target), compact(sample_record(7)));

  fs::remove(path());
  fs::create_directory(path());
  EXPECT_EQ(dc::read_cache(path(), kBackend).error(), kNotRegular);
  EXPECT_EQ(dc::persist_cache(path(), sample_record(8)).error(), kNotRegular);
  fs::remove(path());

  // The lock file (made by the attempts above): a link to a file, then a
  // folder.
  const fs::path lock = dc::lock_file_path(path());
  // The ordinary lock file has to go first, since a link cannot be created over an existing name.
  fs::remove(lock);
  fs::create_symlink(target, lock);
  EXPECT_EQ(dc::persist_cache(path(), sample_record(8)).error(), kLockNotRegular);
  fs::remove(lock);
  fs::create_directory(lock);
  EXPECT_EQ(dc::persist_cache(path(), sample_record(8)).error(), kLockNotRegular);
  // A lock that cannot be used stops the write before any cache file appears.
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(kovra_test::read_file(target), compact(sample_record(7)));

  // A bare file name has no folder part, so there is no place to create or to put the lock in.
  EXPECT_EQ(
      dc::persist_cache("cache.json", sample_record(8)).error(),
      KovraError(ErrorCode::DesktopConfigInvalid, "desktop configuration cache has no parent"));
}

TEST(CheckRevisionTest, OnlyForwardOrIdentical) {
  const auto v6 = sample_config(6);
  // The received configuration comes first and the accepted one second: 5 against 6 is a step
  // back, and both numbers go into the parameters.
  auto older = dc::check_revision(sample_config(5), v6);
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.error().code(), ErrorCode::DesktopConfigChanged);
  EXPECT_EQ(older.error().message(), "NewAPI returned an older desktop configuration");
  EXPECT_EQ(older.error().params().dump(), R"({"accepted_version":6,"received_version":5})");

  EXPECT_TRUE(dc::check_revision(sample_config(7), v6).ok());
  // The same version is fine as long as the content is equal, so fetching an unchanged
  // configuration again is not an error.
  EXPECT_TRUE(dc::check_revision(sample_config(6), v6).ok());

  const KovraError changed =
      KovraError(ErrorCode::DesktopConfigChanged,
                 "desktop configuration content changed without a new version")
          .with("config_version", 6);
  // Version 6 again, published one second later. Any difference under an unchanged number is
  // refused, be it the time or, below, a display name.
  auto other_time = dc::check_revision(sample_config(6, "2025-01-01T00:00:01Z"), v6);
  ASSERT_FALSE(other_time.ok());
  EXPECT_EQ(other_time.error(), changed);
  auto other_line = sample_config(6);
  other_line.config.relay.lines[1].display_name = "CDN 2";
  EXPECT_EQ(dc::check_revision(other_line, v6).error(), changed);
}

TEST_F(CacheFileTest, NewerFileOnDiskIsKept) {
  ASSERT_TRUE(dc::persist_cache(path(), sample_record(9)).ok());
  const std::string before = kovra_test::read_file(path());
  // The comparison is made with the file on disk, so a writer that never read version 9 is still
  // stopped from storing version 8.
  auto r = dc::persist_cache(path(), sample_record(8));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "NewAPI returned an older desktop configuration");
  EXPECT_EQ(r.error().params().dump(), R"({"accepted_version":9,"received_version":8})");
  EXPECT_EQ(kovra_test::read_file(path()), before);

  // A damaged or foreign file is replaced.
  kovra_test::write_file(path(), "{damaged");
  // Version 8 goes through although 9 was stored before: a file that cannot be read offers no
  // version to compare with.
  EXPECT_TRUE(dc::persist_cache(path(), sample_record(8)).ok());
  ASSERT_TRUE(dc::persist_cache(path(), sample_record(8, "https://other.example/x")).ok());
  EXPECT_EQ(kovra_test::read_file(path()), compact(sample_record(8, "https://other.example/x")));
}

TEST_F(CacheFileTest, HeldLockRefusesAtOnce) {
  ASSERT_TRUE(dc::persist_cache(path(), sample_record(7)).ok());
  const std::string before = kovra_test::read_file(path());
  {
    // Holds the lock for this block only. The write is refused without waiting, and the newer
    // version 8 must not reach the file.
    kovra_test::LockHolder holder(dc::lock_file_path(path()));
    ASSERT_TRUE(holder.locked());
    auto r = dc::persist_cache(path(), sample_record(8));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kLockHeld);
    EXPECT_EQ(kovra_test::read_file(path()), before);
  }
  // The lock ends with the process that held it.
  EXPECT_TRUE(dc::persist_cache(path(), sample_record(8)).ok());
}

// Two processes write interleaved versions as fast as they can, retrying
// while the other holds the lock. Whatever the interleaving, the file must
// always read whole and end at the highest version, and a writer may only be
// refused for being older.
TEST_F(CacheFileTest, RacingWritersNeverLoseTheNewestVersion) {
  // Writer 0 stores the odd versions 1 to 199 and writer 1 the even ones 2 to 200, so they overlap
  // throughout and never share a number.
  constexpr int kRounds = 100;
  fs::create_directories(path().parent_path());
  // Serves as a starting gate: nothing is ever written to it, and both children wait until its
  // write end is closed everywhere.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t pids[2];
  for (int w = 0; w < 2; ++w) {
    // Children leave through _exit, which skips destructors, so a child cannot run the fixture's
    // clean-up of the directory that the others still use.
    pids[w] = ::fork();
    ASSERT_GE(pids[w], 0);
    if (pids[w] == 0) {
      ::close(go[1]);
      char c;
      // A return of 0 is end of file, which arrives only once the parent and both children have
      // closed go[1]. An unclosed copy would keep the readers blocked.
      if (::read(go[0], &c, 1) != 0) ::_exit(3);  // released when the pipe closes
      for (int round = 1; round <= kRounds; ++round) {
        // Round 1 gives 1 and 2, round 100 gives 199 and 200.
        const std::uint64_t version = static_cast<std::uint64_t>(2 * round - 1 + w);
        for (;;) {
          auto r = dc::persist_cache(path(), sample_record(version));
          if (r.ok()) break;
          // The other process holds the lock, so the same version is tried again at once, without
          // a pause, to keep the contention high.
          if (r.error().code() == ErrorCode::DesktopConfigUnavailable) continue;
          // Being overtaken is a legitimate end of the round. The message is compared too, because
          // the same code also reports changed content under an unchanged version, which would be
          // a failure here.
          if (r.error().code() == ErrorCode::DesktopConfigChanged &&
              r.error().message() == "NewAPI returned an older desktop configuration") {
            break;
          }
          ::_exit(1);
        }
        // Reads while the other process may be replacing the file. A partial or missing file ends
        // the child with status 2, a different number from a failed write (1) or a failed start
        // (3).
        auto seen = dc::read_cache(path(), kBackend);
        if (!seen.ok() || !seen->has_value()) ::_exit(2);
      }
      ::_exit(0);
    }
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checked before the exit status, which has a meaning only for a child that ended normally and
    // was not killed by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto final_record = dc::read_cache(path(), kBackend);
  ASSERT_TRUE(final_record.ok());
  // Version 200 is the highest, so no writer can have it refused as older, and nothing written
  // after it may replace it.
  EXPECT_EQ((*final_record)->published.config_version, 2u * kRounds);
}

// Read and write failures of the operating system, injected.
class FailingOps : public kovra_core::atomic::FsOps {
 public:
  // Zero lets calls through to the real operation. Any other value makes every call of that kind
  // fail with that errno until it is reset.
  int read_errno = 0;
  int write_errno = 0;
  // Fails the way the system call does, with errno set and -1 returned, so the error mapping under
  // test sees a realistic failure.
  ssize_t read(int fd, void* buf, std::size_t count) override {
    if (read_errno != 0) {
      errno = read_errno;
      return -1;
    }
    return FsOps::read(fd, buf, count);
  }
  ssize_t write(int fd, const void* buf, std::size_t count) override {
    if (write_errno != 0) {
      errno = write_errno;
      return -1;
    }
    return FsOps::write(fd, buf, count);
  }
};

TEST_F(CacheFileTest, SystemFailuresAreReportedAndLeaveTheFile) {
  ASSERT_TRUE(dc::persist_cache(path(), sample_record(7)).ok());
  const std::string before = kovra_test::read_file(path());
  FailingOps ops;
  // From here on, file access through FsOps meets the injected errors, so the initial record has
  // to be stored before this line.
  kovra_core::atomic::ScopedFsOps scoped(ops);

  ops.read_errno = EIO;
  auto r = dc::read_cache(path(), kBackend);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Io);

  // Writing also looks at the stored record, so the read error is cleared first. Otherwise it
  // could hide the full disk that is tested here.
  ops.read_errno = 0;
  ops.write_errno = ENOSPC;
  auto w = dc::persist_cache(path(), sample_record(8));
  ASSERT_FALSE(w.ok());
  // A full disk has its own code, apart from the general Io that EIO produced above.
  EXPECT_EQ(w.error().code(), ErrorCode::DiskFull);
  ops.write_errno = 0;
  // The old bytes are still complete, so a write that fails midway does not touch the cache file
  // itself.
  EXPECT_EQ(kovra_test::read_file(path()), before);
}

}  // namespace
