#include "core/atomic.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace atomic = kovra_core::atomic;
using kovra_core::ErrorCode;
using kovra_test::read_file;
using kovra_test::TempDir;
using kovra_test::write_file;
using std::chrono::milliseconds;

// The file system, with chosen calls failing the way the system would.
class FaultyFs : public atomic::FsOps {
 public:
  int eexist_creates = 0;   // exclusive creates answered with EEXIST
  int create_errno = 0;     // other than 0: every exclusive create fails so
  int failing_renames = 0;  // renames that fail before one succeeds
  int rename_errno = EBUSY;
  int write_errno = 0;  // other than 0: every write fails so
  bool write_accepts_nothing = false;
  std::size_t max_write = 0;  // other than 0: writes take at most this much
  bool interrupt_first_write = false;
  int fdatasync_errno = 0;
  int fchmod_errno = 0;
  std::function<void(int fd)> on_write;  // sees the temporary file's descriptor
  std::function<void()> on_rename;

  std::vector<std::string> created;  // names tried for the temporary file
  std::vector<milliseconds> sleeps;
  int renames = 0;

  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_EXCL) != 0) {
      created.push_back(fs::path(path).filename().native());
      if (static_cast<int>(created.size()) <= eexist_creates) return fail(EEXIST);
      if (create_errno != 0) return fail(create_errno);
    }
    return FsOps::open(path, flags, mode);
  }
  ssize_t write(int fd, const void* buf, std::size_t count) override {
    if (on_write) on_write(fd);
    if (interrupt_first_write) {
      interrupt_first_write = false;
      return fail(EINTR);
    }
    if (write_errno != 0) return fail(write_errno);
    if (write_accepts_nothing) return 0;
    if (max_write != 0) count = std::min(count, max_write);
    return FsOps::write(fd, buf, count);
  }
  int fdatasync(int fd) override {
    return fdatasync_errno != 0 ? fail(fdatasync_errno) : FsOps::fdatasync(fd);
  }
  int fchmod(int fd, mode_t mode) override {
    return fchmod_errno != 0 ? fail(fchmod_errno) : FsOps::fchmod(fd, mode);
  }
  int rename(const char* from, const char* to) override {
    ++renames;
    if (on_rename) on_rename();
    if (failing_renames < 0 || renames <= failing_renames) return fail(rename_errno);
    return FsOps::rename(from, to);
  }
  void sleep_for(milliseconds d) override { sleeps.push_back(d); }

 private:
  static int fail(int err) {
    errno = err;
    return -1;
  }
};

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string os_text(int err) {
  return kovra_core::KovraError::io(err).message();
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(WriteAtomicTest, PermissionBits) {
  // A strict umask shows that the final bits are set, not masked.
  UmaskGuard umask(077);
  struct Case {
    const char* what;
    std::optional<mode_t> existing;
    bool private_file;
    mode_t expected;
  };
  const Case cases[] = {
      {"new file", std::nullopt, false, 0644},
      {"new private file", std::nullopt, true, 0600},
      {"0640 kept", 0640, false, 0640},
      {"0640 made private", 0640, true, 0600},
      {"0755 made private", 0755, true, 0600},
      {"set-user-id and sticky bits kept", 04751, false, 04751},
      {"0600 kept", 0600, false, 0600},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path target = dir / "target.json";
    if (c.existing) {
      write_file(target, "old");
      fs::permissions(target, static_cast<fs::perms>(*c.existing));
    }
    auto r = atomic::write_atomic(target, "new content", c.private_file);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(read_file(target), "new content") << c.what;
    EXPECT_EQ(mode_of(target), c.expected) << c.what;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target.json"}) << c.what;
  }
}

TEST(WriteAtomicTest, CreatesParentsAndWritesEmptyContent) {
  TempDir dir;
  const fs::path target = dir / "a" / "b" / "c.txt";
  ASSERT_TRUE(atomic::write_atomic(target, "", false).ok());
  ASSERT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);

  // A parent that is a file cannot become a directory.
  write_file(dir / "plain", "x");
  auto r = atomic::write_atomic(dir / "plain" / "sub" / "f", "x", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  EXPECT_EQ(read_file(dir / "plain"), "x");
}

TEST(WriteAtomicTest, PathWithoutParent) {
  for (const char* p : {"/", ""}) {
    auto r = atomic::write_atomic(p, "x", false);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().code(), ErrorCode::Io);
    EXPECT_EQ(r.error().message(), "path has no parent");
  }
}

TEST(WriteAtomicTest, ReplacesSymlinkAndLeavesPointee) {
  TempDir dir;
  const fs::path pointee = dir / "real.toml";
  const fs::path link = dir / "link.toml";
  write_file(pointee, "old");
  fs::permissions(pointee, static_cast<fs::perms>(0640));
  fs::create_symlink(pointee, link);

  ASSERT_TRUE(atomic::write_atomic(link, "new", false).ok());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "new");
  EXPECT_EQ(mode_of(link), 0640u);  // taken from the file the link pointed to
  EXPECT_EQ(read_file(pointee), "old");
  EXPECT_EQ(mode_of(pointee), 0640u);
}

TEST(WriteAtomicTest, TemporaryNames) {
  struct Case {
    const char* what;
    std::string file_name;
    int eexist;
    bool succeeds;
    std::string stem;
  };
  const Case cases[] = {
      {"first name free", "config.toml", 0, true, "config.toml"},
      {"15 names taken", "config.toml", 15, true, "config.toml"},
      {"all 16 names taken", "config.toml", 16, false, "config.toml"},
      {"name not UTF-8", "bad\xff\xfe.json", 0, true, "file"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path target = dir / c.file_name;
    write_file(target, "old");
    FaultyFs faulty;
    faulty.eexist_creates = c.eexist;
    atomic::ScopedFsOps scope(faulty);
    auto r = atomic::write_atomic(target, "new", false);

    const int attempts = c.succeeds ? c.eexist + 1 : 16;
    ASSERT_EQ(static_cast<int>(faulty.created.size()), attempts) << c.what;
    if (c.succeeds) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
      EXPECT_EQ(read_file(target), "new") << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().code(), ErrorCode::Io);
      EXPECT_EQ(r.error().message(), "无法分配原子写入临时文件。");
      EXPECT_EQ(read_file(target), "old") << c.what;
    }
    EXPECT_EQ(entries(dir.path()).size(), 1u) << c.what;

    // ".<stem>.kovra-tmp-<pid>-<nanos>-<counter>": one time for all attempts,
    // the counter one up per attempt.
    const std::string prefix = "." + c.stem + ".kovra-tmp-" + std::to_string(::getpid()) + "-";
    std::string nanos;
    std::uint64_t last_counter = 0;
    for (std::size_t i = 0; i < faulty.created.size(); ++i) {
      const std::string& name = faulty.created[i];
      ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
      const std::string rest = name.substr(prefix.size());
      const std::size_t dash = rest.find('-');
      ASSERT_NE(dash, std::string::npos) << name;
      const std::string n = rest.substr(0, dash);
      const std::string counter = rest.substr(dash + 1);
      ASSERT_FALSE(n.empty());
      ASSERT_FALSE(counter.empty());
      EXPECT_TRUE(std::all_of(n.begin(), n.end(), ::isdigit)) << name;
      EXPECT_TRUE(std::all_of(counter.begin(), counter.end(), ::isdigit)) << name;
      EXPECT_TRUE(n == "0" || n[0] != '0') << name;
      if (i == 0) {
        nanos = n;
      } else {
        EXPECT_EQ(n, nanos) << name;
        EXPECT_EQ(std::stoull(counter), last_counter + 1) << name;
      }
      last_counter = std::stoull(counter);
    }
  }
}

TEST(WriteAtomicTest, CreateFailureOtherThanExistsStopsAtOnce) {
  TempDir dir;
  FaultyFs faulty;
  faulty.create_errno = EACCES;
  atomic::ScopedFsOps scope(faulty);
  auto r = atomic::write_atomic(dir / "f", "x", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  EXPECT_EQ(r.error().message(), os_text(EACCES));
  EXPECT_EQ(faulty.created.size(), 1u);
}

TEST(WriteAtomicTest, RenameRetries) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  write_file(target, "old");
  {
    FaultyFs faulty;
    faulty.failing_renames = 2;
    atomic::ScopedFsOps scope(faulty);
    ASSERT_TRUE(atomic::write_atomic(target, "new", false).ok());
    EXPECT_EQ(faulty.renames, 3);
    EXPECT_EQ(faulty.sleeps, (std::vector<milliseconds>{milliseconds(50), milliseconds(100)}));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
  }
  {
    FaultyFs faulty;
    faulty.failing_renames = -1;
    faulty.rename_errno = EXDEV;
    atomic::ScopedFsOps scope(faulty);
    auto r = atomic::write_atomic(target, "newer", false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), os_text(EXDEV));
    EXPECT_EQ(faulty.renames, 5);
    EXPECT_EQ(faulty.sleeps, (std::vector<milliseconds>{milliseconds(50), milliseconds(100),
                                                        milliseconds(150), milliseconds(200)}));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
  }
}

// The waits are real sleeps outside tests.
TEST(WriteAtomicTest, RenameRetriesReallyWait) {
  TempDir dir;
  struct SlowRename : atomic::FsOps {
    int renames = 0;
    int rename(const char* from, const char* to) override {
      if (++renames <= 2) {
        errno = EBUSY;
        return -1;
      }
      return FsOps::rename(from, to);
    }
  } slow;
  atomic::ScopedFsOps scope(slow);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(atomic::write_atomic(dir / "f", "x", false).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));
  EXPECT_EQ(read_file(dir / "f"), "x");
}

TEST(WriteAtomicTest, FailuresKeepTargetAndRemoveTemporaryFile) {
  struct Case {
    const char* what;
    std::function<void(FaultyFs&)> arrange;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"disk full", [](FaultyFs& f) { f.write_errno = ENOSPC; }, ErrorCode::DiskFull,
       os_text(ENOSPC)},
      {"quota is not disk full", [](FaultyFs& f) { f.write_errno = EDQUOT; }, ErrorCode::Io,
       os_text(EDQUOT)},
      {"write accepts nothing", [](FaultyFs& f) { f.write_accepts_nothing = true; }, ErrorCode::Io,
       "failed to write whole buffer"},
      {"data sync fails", [](FaultyFs& f) { f.fdatasync_errno = EIO; }, ErrorCode::Io,
       os_text(EIO)},
      {"permission change fails", [](FaultyFs& f) { f.fchmod_errno = EPERM; }, ErrorCode::Io,
       os_text(EPERM)},
      {"rename never succeeds", [](FaultyFs& f) { f.failing_renames = -1; }, ErrorCode::Io,
       os_text(EBUSY)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path target = dir / "auth.json";
    write_file(target, "old");
    FaultyFs faulty;
    c.arrange(faulty);
    atomic::ScopedFsOps scope(faulty);
    auto r = atomic::write_atomic(target, std::string(100000, 'n'), false);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(read_file(target), "old") << c.what;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"auth.json"}) << c.what;
  }
}

TEST(WriteAtomicTest, ShortAndInterruptedWritesComplete) {
  TempDir dir;
  FaultyFs faulty;
  faulty.max_write = 7;
  faulty.interrupt_first_write = true;
  atomic::ScopedFsOps scope(faulty);
  std::string content;
  for (int i = 0; i < 1000; ++i) content += std::to_string(i) + ",";
  ASSERT_TRUE(atomic::write_atomic(dir / "f", content, false).ok());
  EXPECT_EQ(read_file(dir / "f"), content);
}

TEST(WriteAtomicTest, TemporaryFileIsPrivateUntilComplete) {
  TempDir dir;
  const fs::path target = dir / "shared.env";
  write_file(target, "old");
  fs::permissions(target, static_cast<fs::perms>(0644));

  FaultyFs faulty;
  std::vector<mode_t> modes_while_writing;
  std::vector<std::string> listing_at_rename;
  faulty.on_write = [&](int fd) {
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    modes_while_writing.push_back(st.st_mode & 07777);
  };
  faulty.on_rename = [&] { listing_at_rename = entries(dir.path()); };
  atomic::ScopedFsOps scope(faulty);
  ASSERT_TRUE(atomic::write_atomic(target, "KEY=secret", false).ok());

  ASSERT_FALSE(modes_while_writing.empty());
  for (mode_t m : modes_while_writing) EXPECT_EQ(m, 0600u);
  // Just before the rename: the target and one hidden temporary file beside it.
  ASSERT_EQ(listing_at_rename.size(), 2u);
  EXPECT_EQ(listing_at_rename[0].rfind(".shared.env.kovra-tmp-", 0), 0u);
  EXPECT_EQ(listing_at_rename[1], "shared.env");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"shared.env"});
}

TEST(WriteAtomicTest, ConcurrentWritersEachComplete) {
  TempDir dir;
  const fs::path target = dir / "shared.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto r = atomic::write_atomic(target, std::string(5000, static_cast<char>('a' + t)), false);
        EXPECT_TRUE(r.ok()) << r.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string content = read_file(target);
  ASSERT_EQ(content.size(), 5000u);
  EXPECT_EQ(content, std::string(5000, content[0]));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"shared.json"});
}

TEST(ReadOptionalTest, TellsMissingFromFailure) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "file", "abc");
  std::string big(1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  write_file(dir / "big", big);
  fs::create_directory(dir / "dir");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "broken");

  struct Case {
    const char* what;
    fs::path path;
    std::optional<std::string> content;  // nullopt: absent
    std::optional<std::string> error;    // the I/O error's text
  };
  const Case cases[] = {
      {"missing", dir / "missing", std::nullopt, std::nullopt},
      {"empty file is not absent", dir / "empty", std::string(), std::nullopt},
      {"content", dir / "file", std::string("abc"), std::nullopt},
      {"large content", dir / "big", big, std::nullopt},
      {"link is followed", dir / "link", std::string("abc"), std::nullopt},
      {"broken link is absent", dir / "broken", std::nullopt, std::nullopt},
      {"directory", dir / "dir", std::nullopt, os_text(EISDIR)},
      {"through a file", dir / "file" / "x", std::nullopt, os_text(ENOTDIR)},
  };
  for (const Case& c : cases) {
    auto r = atomic::read_optional(c.path);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().code(), ErrorCode::Io) << c.what;
      EXPECT_EQ(r.error().message(), *c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.content) << c.what;
  }
}

// A writer killed at any moment leaves the old or the new content, never a
// mixture, a truncation or nothing.
TEST(WriteAtomicTest, KilledWriterLeavesOldOrNewContent) {
  TempDir dir;
  const fs::path target = dir / "big.bin";
  const std::size_t size = 4 * 1024 * 1024;
  std::string a(size, 'a'), b(size, 'b');
  // Distinct in the middle too, so that a mixture of the two cannot pass.
  for (std::size_t i = 0; i < size; i += 4096) b[i] = 'B';
  ASSERT_TRUE(atomic::write_atomic(target, a, false).ok());

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  int rounds = 0, saw_b = 0;
  for (; rounds < 30 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (std::uint64_t i = 0;; ++i) {
        if (!atomic::write_atomic(target, i % 2 == 0 ? b : a, false).ok()) ::_exit(2);
        if (i == 0) {
          const char one = 1;
          (void)!::write(ready[1], &one, 1);
        }
      }
    }
    ::close(ready[1]);
    // Wait until one write went through, then kill at a random moment of the
    // writes that follow.
    pollfd pfd{ready[0], POLLIN, 0};
    const int polled = ::poll(&pfd, 1, 5000);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(polled, 1) << "child made no write";
    ASSERT_TRUE(WIFSIGNALED(status)) << "child stopped by itself: " << status;

    const std::string content = read_file(target);
    ASSERT_EQ(content.size(), size) << "round " << rounds;
    ASSERT_TRUE(content == a || content == b) << "round " << rounds << ": mixed content";
    saw_b += content == b;
  }
  EXPECT_GE(rounds, 5);
  EXPECT_GT(saw_b, 0);
}

}  // namespace

namespace {

// Records renames and syncs in order: "rename <name>" and "sync <path>".
class RecordingFs : public atomic::FsOps {
 public:
  std::vector<std::string> calls;
  int fsync_errno = 0;
  int rename(const char* from, const char* to) override {
    calls.push_back("rename " + fs::path(to).filename().string());
    return FsOps::rename(from, to);
  }
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
    calls.push_back("rename " + std::string(to));
    return FsOps::renameat(from_dir, from, to_dir, to);
  }
  int fsync(int fd) override {
    calls.push_back("sync " + fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string());
    if (fsync_errno != 0) {
      errno = fsync_errno;
      return -1;
    }
    return FsOps::fsync(fd);
  }
};

}  // namespace

// After the new name is in place, the folder that holds it is synced, for
// a write by path and one inside an open folder alike; a folder that cannot
// be synced is a failure, not a silent success.
TEST(WriteAtomicTest, SyncsTheParentFolderAfterTheRename) {
  TempDir dir;
  fs::create_directories(dir.path() / "journals");
  const fs::path folder = fs::canonical(dir.path() / "journals");
  const int dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const std::function<kovra_core::Result<void>()> writes[] = {
      [&] { return atomic::write_atomic(folder / "j.json", "one", true); },
      [&] { return atomic::write_atomic_at(dir_fd, "j.json", "two", 0600); },
  };
  for (const auto& write : writes) {
    RecordingFs rec;
    {
      atomic::ScopedFsOps scope(rec);
      ASSERT_TRUE(write().ok());
    }
    const std::vector<std::string> want = {"rename j.json", "sync " + folder.string()};
    EXPECT_EQ(rec.calls, want);

    rec.calls.clear();
    rec.fsync_errno = EIO;
    atomic::ScopedFsOps scope(rec);
    const auto failed = write();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), ErrorCode::Io);
  }
  EXPECT_EQ(read_file(folder / "j.json"), "two");
  EXPECT_EQ(entries(folder), std::vector<std::string>{"j.json"});
  ::close(dir_fd);
}

TEST(WriteAtomicTest, WriteInsideAFolderTakesOnlyAPlainName) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  const int dir_fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  for (const char* name : {"", ".", "..", "a/b"})
    EXPECT_FALSE(atomic::write_atomic_at(dir_fd, name, "x", 0600).ok()) << name;
  fs::create_symlink(dir.path() / "a", dir.path() / "link");
  ASSERT_TRUE(atomic::write_atomic_at(dir_fd, "link", "x", 0640).ok());
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link")) << "a link is replaced, not followed";
  EXPECT_TRUE(fs::is_empty(dir.path() / "a"));
  EXPECT_EQ(fs::status(dir.path() / "link").permissions() & fs::perms::mask,
            fs::perms(0640));
  ::close(dir_fd);
}
