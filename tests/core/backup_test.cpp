#include "core/backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/atomic.h"
#include "core/formats/json.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace backup = kovra_core::backup;
namespace json = kovra_core::json;
using backup::BackupRecord;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::rfc3339::TimePoint;
using kovra_test::EnvGuard;
using kovra_test::read_file;
using kovra_test::TempDir;
using kovra_test::write_file;

// 2024-01-02T03:04:05.678999Z
constexpr std::int64_t kT0 = 1704164645678999000;

TimePoint at(std::int64_t ns) {
  return TimePoint(std::chrono::nanoseconds(ns));
}

// Sets the time zone for local times and puts the previous one back.
class TzGuard {
 public:
  explicit TzGuard(const char* tz) : env_(std::in_place, "TZ", tz) { ::tzset(); }
  ~TzGuard() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<EnvGuard> env_;
};

// A clock that moves one millisecond on every reading.
struct SteppingClock {
  std::int64_t next;
  TimePoint operator()() {
    const TimePoint t = at(next);
    next += 1000000;
    return t;
  }
};

std::vector<std::string> entries(const fs::path& dir, const std::string& prefix = "") {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().native();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Opening one path for reading fails with `err`.
class UnreadableFs : public kovra_core::atomic::FsOps {
 public:
  UnreadableFs(fs::path path, int err) : path_(std::move(path)), err_(err) {}
  int open(const char* p, int flags, mode_t mode) override {
    if ((flags & O_ACCMODE) == O_RDONLY && path_ == p) {
      errno = err_;
      return -1;
    }
    return FsOps::open(p, flags, mode);
  }

 private:
  fs::path path_;
  int err_;
};

class BackupTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path file_ = dir_ / "config.toml";
  fs::path pinned_ = dir_ / "config.toml.kovra-original";
  TzGuard tz_{"UTC"};
};

TEST_F(BackupTest, StampsAndRecordTimes) {
  struct Case {
    const char* tz;
    std::int64_t ns;
    const char* stamp;
    const char* created_at;
  };
  const Case cases[] = {
      {"UTC", kT0, "20240102-030405-678", "2024-01-02T03:04:05.678999+00:00"},
      {"UTC-8", kT0, "20240102-110405-678", "2024-01-02T11:04:05.678999+08:00"},
      {"UTC+5", kT0, "20240101-220405-678", "2024-01-01T22:04:05.678999-05:00"},
      {"UTC", 1704164645000000000, "20240102-030405-000", "2024-01-02T03:04:05+00:00"},
      {"UTC", 1704164645120000000, "20240102-030405-120", "2024-01-02T03:04:05.120+00:00"},
  };
  write_file(file_, "content");
  for (const Case& c : cases) {
    TzGuard tz(c.tz);
    backup::ScopedClock clock([&] { return at(c.ns); });
    auto r = backup::backup_file(file_, false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->backup, dir_ / (std::string("config.toml.kovra-backup-") + c.stamp)) << c.tz;
    EXPECT_EQ(r->created_at, c.created_at) << c.tz;
    fs::remove(r->backup);
  }
}

TEST_F(BackupTest, RollingCopiesInOneMillisecondGetCounters) {
  backup::ScopedClock clock([] { return at(kT0); });
  const std::string base = "config.toml.kovra-backup-20240102-030405-678";
  const std::string expected[] = {base, base + "-1", base + "-2"};
  for (int i = 0; i < 3; ++i) {
    const std::string content = "version " + std::to_string(i);
    write_file(file_, content);
    auto r = backup::backup_file(file_, false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->backup, dir_ / expected[i]);
    EXPECT_EQ(r->original, file_);
    EXPECT_EQ(r->sha256, backup::sha256_hex(content));
    EXPECT_FALSE(r->pinned);
    EXPECT_TRUE(r->original_exists);
    EXPECT_EQ(read_file(r->backup), content);
    EXPECT_EQ(mode_of(r->backup), 0600u);
  }
}

TEST_F(BackupTest, PinnedCopyIsAlwaysTheFileAsItIsNow) {
  backup::ScopedClock clock(SteppingClock{kT0});
  // Of a file that does not exist yet: an empty copy.
  auto first = backup::backup_file(file_, true);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->backup, pinned_);
  EXPECT_FALSE(first->original_exists);
  EXPECT_TRUE(first->pinned);
  EXPECT_EQ(first->sha256, backup::sha256_hex(""));
  EXPECT_EQ(read_file(pinned_), "");
  EXPECT_EQ(mode_of(pinned_), 0600u);

  // Restoring that record deletes the file, and again succeeds.
  write_file(file_, "now it exists");
  ASSERT_TRUE(backup::restore(*first).ok());
  EXPECT_FALSE(fs::exists(file_));
  ASSERT_TRUE(backup::restore(*first).ok());

  // A later pinned copy is the file as it is then, never the older copy
  // with today's existence; the older copy joins the rolling copies.
  write_file(file_, "now it exists");
  auto second = backup::backup_file(file_, true);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->sha256, backup::sha256_hex("now it exists"));
  EXPECT_TRUE(second->original_exists);
  EXPECT_EQ(read_file(pinned_), "now it exists");
  const auto rolling = entries(dir_.path(), "config.toml.kovra-backup-");
  ASSERT_EQ(rolling.size(), 1u);
  EXPECT_EQ(read_file(dir_ / rolling[0]), "");
  // The older record no longer matches the pinned name and never restores.
  write_file(file_, "edited");
  auto stale = backup::restore(*first);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "backup hash mismatch");
  EXPECT_EQ(read_file(file_), "edited");
  ASSERT_TRUE(backup::restore(*second).ok());
  EXPECT_EQ(read_file(file_), "now it exists");

  // The same bytes again: nothing is written.
  const auto before = entries(dir_.path());
  auto third = backup::backup_file(file_, true);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->sha256, second->sha256);
  EXPECT_EQ(entries(dir_.path()), before);
}

TEST_F(BackupTest, PruningKeepsTheNewestTen) {
  backup::ScopedClock clock(SteppingClock{kT0});
  write_file(file_, "v0");
  ASSERT_TRUE(backup::backup_file(file_, true).ok());
  write_file(dir_ / "other.toml", "other");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(backup::backup_file(dir_ / "other.toml", false).ok());
  const auto others = entries(dir_.path(), "other.toml.kovra-backup-");
  ASSERT_EQ(others.size(), 3u);
  // Anything with the prefix counts as a rolling copy; this one sorts first.
  const std::string stray = "config.toml.kovra-backup-0-stray";
  write_file(dir_ / stray, "");

  std::vector<std::string> made;
  for (int i = 1; i <= 11; ++i) {
    write_file(file_, "v" + std::to_string(i));
    auto r = backup::backup_file(file_, false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    made.push_back(r->backup.filename().native());
    if (i == 9) {
      EXPECT_TRUE(fs::exists(dir_ / stray)) << "ten copies need no pruning";
    }
  }
  const std::vector<std::string> newest(made.begin() + 1, made.end());
  EXPECT_EQ(entries(dir_.path(), "config.toml.kovra-backup-"), newest);
  EXPECT_EQ(read_file(pinned_), "v0");
  EXPECT_EQ(entries(dir_.path(), "other.toml.kovra-backup-"), others);

  // A pinned call never prunes, however many copies there are; the pinned
  // copy it replaces ("v0") is kept as one more rolling copy.
  write_file(dir_ / "config.toml.kovra-backup-1-stray", "");
  write_file(dir_ / "config.toml.kovra-backup-2-stray", "");
  ASSERT_TRUE(backup::backup_file(file_, true).ok());
  EXPECT_EQ(entries(dir_.path(), "config.toml.kovra-backup-").size(), 13u);
  EXPECT_EQ(read_file(pinned_), "v11");
  ASSERT_TRUE(backup::backup_file(file_, false).ok());
  EXPECT_EQ(entries(dir_.path(), "config.toml.kovra-backup-").size(), 10u);
  EXPECT_FALSE(fs::exists(dir_ / "config.toml.kovra-backup-1-stray"));
}

// When the clock went back, the new copy sorts before the older ones; it
// must still survive the pruning its own call does.
TEST_F(BackupTest, ClockSetBackNeverPrunesTheNewCopy) {
  write_file(file_, "old");
  std::vector<std::string> made;
  {
    backup::ScopedClock clock(SteppingClock{kT0 + 60000000000});
    for (int i = 0; i < 10; ++i) {
      auto r = backup::backup_file(file_, false);
      ASSERT_TRUE(r.ok());
      made.push_back(r->backup.filename().native());
    }
  }
  backup::ScopedClock earlier([] { return at(kT0); });
  write_file(file_, "after the clock went back");
  auto r = backup::backup_file(file_, false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(fs::exists(r->backup));
  EXPECT_LT(r->backup.filename().native(), made.front());

  auto left = entries(dir_.path(), "config.toml.kovra-backup-");
  EXPECT_EQ(left.size(), 10u);
  EXPECT_EQ(std::count(left.begin(), left.end(), made.front()), 0);  // the oldest other went
  EXPECT_EQ(std::count(left.begin(), left.end(), r->backup.filename().native()), 1);

  write_file(file_, "changed again");
  ASSERT_TRUE(backup::restore(*r).ok());
  EXPECT_EQ(read_file(file_), "after the clock went back");
}

TEST_F(BackupTest, UnreadableFileWritesNothing) {
  struct Case {
    const char* what;
    bool pinned;
    bool pinned_exists;
    bool copy_unreadable;  // else the file itself
    int err;
  };
  const Case cases[] = {
      {"rolling copy of unreadable file", false, false, false, EACCES},
      {"pinned copy of unreadable file", true, false, false, EACCES},
      {"pinned copy when the file is a directory", true, false, false, EISDIR},
      {"existing pinned copy unreadable", true, true, true, EIO},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path file = dir / "auth.json";
    const fs::path pinned = dir / "auth.json.kovra-original";
    write_file(file, "secret");
    if (c.pinned_exists) write_file(pinned, "first");
    const auto before = entries(dir.path());
    UnreadableFs unreadable(c.copy_unreadable ? pinned : file, c.err);
    kovra_core::atomic::ScopedFsOps scope(unreadable);

    auto r = backup::backup_file(file, c.pinned);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code(), ErrorCode::Io) << c.what;
    EXPECT_EQ(r.error().message(), KovraError::io(c.err).message()) << c.what;
    EXPECT_EQ(entries(dir.path()), before) << c.what;
  }
}

// A file with a rolling copy of its content "original".
struct RestoreScene {
  TempDir dir;
  fs::path file = dir / "config.toml";
};

TEST(BackupRestoreTest, ChecksTheCopyAndPutsItBack) {
  using Arrange = std::function<BackupRecord(RestoreScene&, BackupRecord)>;
  struct Case {
    const char* what;
    Arrange arrange;  // changes things after the copy; returns the record to restore
    std::optional<std::string> file_after;  // nullopt: absent
    std::optional<ErrorCode> error;
    std::string message;
  };
  const Case cases[] = {
      {"intact copy",
       [](RestoreScene& s, BackupRecord r) {
         write_file(s.file, "changed");
         return r;
       },
       "original", std::nullopt, ""},
      {"file deleted since",
       [](RestoreScene& s, BackupRecord r) {
         fs::remove(s.file);
         return r;
       },
       "original", std::nullopt, ""},
      {"copy changed on disk",
       [](RestoreScene& s, BackupRecord r) {
         write_file(s.file, "changed");
         write_file(r.backup, "tampered");
         return r;
       },
       "changed", ErrorCode::ConfigRestoreFailed, "backup hash mismatch"},
      {"upper-case digest",
       [](RestoreScene& s, BackupRecord r) {
         write_file(s.file, "changed");
         r.sha256 = upper(r.sha256);
         return r;
       },
       "changed", ErrorCode::ConfigRestoreFailed, "backup hash mismatch"},
      {"copy missing",
       [](RestoreScene& s, BackupRecord r) {
         write_file(s.file, "changed");
         fs::remove(r.backup);
         return r;
       },
       "changed", ErrorCode::Io, KovraError::io(ENOENT).message()},
      {"file did not exist: deleted",
       [](RestoreScene& s, BackupRecord) {
         fs::remove(s.file);
         BackupRecord r = backup::backup_file(s.file, true).value();
         write_file(s.file, "created later");
         return r;
       },
       std::nullopt, std::nullopt, ""},
      {"file did not exist and still does not",
       [](RestoreScene& s, BackupRecord) {
         fs::remove(s.file);
         return backup::backup_file(s.file, true).value();
       },
       std::nullopt, std::nullopt, ""},
      {"file did not exist, now a directory",
       [](RestoreScene& s, BackupRecord) {
         fs::remove(s.file);
         BackupRecord r = backup::backup_file(s.file, true).value();
         fs::create_directory(s.file);
         return r;
       },
       std::nullopt, ErrorCode::Io, KovraError::io(EISDIR).message()},
  };
  for (const Case& c : cases) {
    RestoreScene scene;
    write_file(scene.file, "original");
    fs::permissions(scene.file, static_cast<fs::perms>(0644));
    auto made = backup::backup_file(scene.file, false);
    ASSERT_TRUE(made.ok()) << made.error().message();
    const BackupRecord record = c.arrange(scene, *made);
    const std::optional<std::string> copy_before =
        fs::exists(record.backup) ? std::optional(read_file(record.backup)) : std::nullopt;

    auto r = backup::restore(record);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().code(), *c.error) << c.what;
      EXPECT_EQ(r.error().message(), c.message) << c.what;
      EXPECT_TRUE(r.error().params().empty()) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    }
    if (c.file_after) {
      EXPECT_EQ(read_file(scene.file), *c.file_after) << c.what;
      if (!c.error) {
        // The mode the user's file had when it was copied.
        EXPECT_EQ(mode_of(scene.file), 0644u) << c.what;
      }
    } else if (!c.error) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(scene.file))) << c.what;
    }
    // The copy itself is never touched.
    if (copy_before) {
      EXPECT_EQ(read_file(record.backup), *copy_before) << c.what;
    }
  }
}

TEST_F(BackupTest, FileNameNotUtf8) {
  backup::ScopedClock clock([] { return at(kT0); });
  const fs::path odd = dir_ / "cfg\xff.toml";
  write_file(odd, "x");
  auto pinned = backup::backup_file(odd, true);
  ASSERT_TRUE(pinned.ok()) << pinned.error().message();
  EXPECT_EQ(pinned->backup, dir_ / "file.kovra-original");
  auto rolling = backup::backup_file(odd, false);
  ASSERT_TRUE(rolling.ok()) << rolling.error().message();
  EXPECT_EQ(rolling->backup, dir_ / "file.kovra-backup-20240102-030405-678");
  EXPECT_EQ(rolling->original, odd);
}

TEST(BackupRecordTest, JsonForms) {
  const BackupRecord record{"/home/u/.codex/config.toml",
                            "/home/u/.codex/config.toml.kovra-original",
                            std::string(64, 'a'),
                            "2024-01-02T03:04:05.678+08:00",
                            true,
                            false,
                            std::nullopt};
  auto text = json::to_compact(json::write(record));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"original":"/home/u/.codex/config.toml",)"
                   R"("backup":"/home/u/.codex/config.toml.kovra-original",)"
                   R"("sha256":")" +
                       std::string(64, 'a') +
                       R"(","created_at":"2024-01-02T03:04:05.678+08:00","pinned":true,)"
                       R"("original_exists":false})");
  auto back = json::read_text<BackupRecord>(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, record);

  struct Case {
    const char* what;
    std::string text;
    std::optional<bool> original_exists;  // nullopt: the read fails
    std::string message;
  };
  const Case cases[] = {
      {"object without original_exists",
       R"({"original":"/o","backup":"/b","sha256":"s",)"
       R"("created_at":"t","pinned":false,"extra":1})",
       true, ""},
      {"array of five", R"(["/o","/b","s","t",true])", true, ""},
      {"array of six", R"(["/o","/b","s","t",true,false])", false, ""},
      {"array of four", R"(["/o","/b","s","t"])", std::nullopt,
       "invalid length 4, expected struct BackupRecord with 7 elements"},
      {"missing pinned", R"({"original":"/o","backup":"/b","sha256":"s","created_at":"t"})",
       std::nullopt, "missing field `pinned`"},
      {"duplicate sha256",
       R"({"original":"/o","backup":"/b","sha256":"s","sha256":"s","created_at":"t",)"
       R"("pinned":true})",
       std::nullopt, "duplicate field `sha256`"},
      {"path not a string",
       R"({"original":1,"backup":"/b","sha256":"s","created_at":"t",)"
       R"("pinned":true})",
       std::nullopt, "invalid type: integer `1`, expected path string"},
  };
  for (const Case& c : cases) {
    auto r = json::read_text<BackupRecord>(c.text);
    if (!c.original_exists) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().code(), ErrorCode::Internal) << c.what;
      EXPECT_EQ(r.error().message(), c.message) << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->original, "/o") << c.what;
    EXPECT_EQ(r->backup, "/b") << c.what;
    EXPECT_EQ(r->original_exists, *c.original_exists) << c.what;
  }
}

TEST(BackupRecordTest, PathNotUtf8CannotBeWritten) {
  BackupRecord record{"/tmp/cfg\xff.toml", "/tmp/file.kovra-original", "s", "t", true, true, std::nullopt};
  for (auto writer : {json::to_compact, json::to_pretty, json::to_sorted_pretty}) {
    auto r = writer(json::Json::array({json::write(record)}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::Internal);
    EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  }
}

// A restored file gets back the permission bits it had when it was copied,
// also after this system wrote it as a private file meanwhile; a record that
// kept none (an older writer's) leaves it private.
TEST_F(BackupTest, RestoreGivesTheFileItsModeBack) {
  struct Case {
    unsigned mode;
    bool record_keeps_mode;
    unsigned restored;
  };
  const Case cases[] = {{0644, true, 0644}, {0640, true, 0640}, {0600, true, 0600}, {0644, false, 0600}};
  for (const Case& c : cases) {
    for (bool pinned : {true, false}) {
      write_file(file_, "mine");
      fs::permissions(file_, static_cast<fs::perms>(c.mode));
      auto made = backup::backup_file(file_, pinned);
      ASSERT_TRUE(made.ok()) << made.error().message();
      BackupRecord record = *made;
      EXPECT_EQ(record.mode, std::optional<std::uint32_t>(c.mode));
      if (!c.record_keeps_mode) record.mode.reset();
      auto text = json::to_compact(json::write(record));
      ASSERT_TRUE(text.ok());
      auto back = json::read_text<BackupRecord>(*text);
      ASSERT_TRUE(back.ok()) << back.error().message();
      ASSERT_EQ(*back, record);
      ASSERT_TRUE(kovra_core::atomic::write_atomic(file_, "connected", true).ok());
      ASSERT_TRUE(backup::restore(*back).ok());
      EXPECT_EQ(read_file(file_), "mine");
      EXPECT_EQ(mode_of(file_), c.restored) << std::oct << c.mode << " pinned " << pinned;
    }
  }
}

// A record kept as JSON by an older writer, without original_exists, puts the
// file back rather than deleting it.
TEST_F(BackupTest, RecordWithoutOriginalExistsRestoresByWriting) {
  write_file(file_, "keep me");
  auto made = backup::backup_file(file_, false);
  ASSERT_TRUE(made.ok());
  json::Json j = json::write(*made);
  j.erase("original_exists");
  auto text = json::to_compact(j);
  ASSERT_TRUE(text.ok());
  auto record = json::read_text<BackupRecord>(*text);
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_TRUE(record->original_exists);

  fs::remove(file_);
  ASSERT_TRUE(backup::restore(*record).ok());
  EXPECT_EQ(read_file(file_), "keep me");
}

TEST(BackupDigestTest, IsTheSystemDigest) {
  EXPECT_EQ(backup::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(&backup::sha256_hex, &kovra_core::digest::sha256_hex);
}

}  // namespace
