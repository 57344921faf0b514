// The ZCode and DSH configuration locks, held and left behind by other
// processes (forked children).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <string>

#include "agents/additional_clients/dsh_lock.h"
#include "agents/additional_clients/zcode_lock.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace zl = kovra_agents::additional_clients::zcode_lock;
namespace dl = kovra_agents::additional_clients::dsh_lock;
using namespace std::chrono_literals;

namespace {

// A child process that runs `hold` (which takes a lock), reports on a pipe,
// and then either waits until told to end (releasing what it holds) or ends
// at once without releasing anything.
class Child {
 public:
  template <class Hold>
  Child(Hold hold, bool leave_behind) {
    int ready[2];
    int finish[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(finish), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(finish[1]);
      const bool ok = hold();
      const char c = ok ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      if (leave_behind) ::_exit(0);  // no destructors: the lock stays behind
      char x;
      (void)!::read(finish[0], &x, 1);
      ::exit(0);
    }
    ::close(ready[1]);
    ::close(finish[0]);
    finish_ = finish[1];
    char c = 'n';
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    held_ = c == 'y';
    if (leave_behind) wait();
  }
  ~Child() { wait(); }
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  void wait() {
    if (finish_ >= 0) ::close(finish_);
    finish_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int finish_ = -1;
  bool held_ = false;
};

// The pid of a process that has ended.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

using kovra_test::read_file;
using kovra_test::write_file;

void set_mtime(const fs::path& p, std::chrono::seconds from_now) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += from_now.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

const char* kBusy = "ZCode 配置正被使用，请稍后重试。";

}  // namespace

TEST(ZcodeLock, KeepsASecondProcessOutUntilReleased) {
  kovra_test::TempDir dir;
  const fs::path config = dir.path() / "provider_config.json";
  {
    Child child([&] { static std::optional<zl::ZcodeLock> l; auto r = zl::ZcodeLock::acquire(config, 0ms);
                      if (r.ok()) l.emplace(std::move(r).value());
                      return r.ok(); },
                false);
    ASSERT_TRUE(child.held());
    auto second = zl::ZcodeLock::acquire(config, 0ms);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), kBusy);
    // A few retries while the live owner keeps it.
    EXPECT_FALSE(zl::ZcodeLock::acquire(config, 60ms).ok());
  }
  // Released by the child on its way out.
  EXPECT_FALSE(fs::exists(dir.path() / "provider_config.json.lock"));
  auto lock = zl::ZcodeLock::acquire(config, 0ms);
  ASSERT_TRUE(lock.ok());
  const std::string record = read_file(lock->owner_file());
  EXPECT_EQ(record.rfind("{\"pid\":" + std::to_string(::getpid()) + ",\"createdAt\":", 0), 0u) << record;
  EXPECT_NE(record.find("\"token\":\"" + std::to_string(::getpid()) + "-"), std::string::npos);
  EXPECT_EQ(lock->owner_file().filename().string().rfind("owner-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(lock->directory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Two acquisitions of one process never share a token.
  auto other = zl::ZcodeLock::acquire(dir.path() / "other.json", 0ms);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->owner_file().filename(), lock->owner_file().filename());
}

TEST(ZcodeLock, BreaksTheLockOfAnOwnerThatIsGone) {
  kovra_test::TempDir dir;
  const fs::path config = dir.path() / "provider_config.json";
  Child child([&] { auto r = zl::ZcodeLock::acquire(config, 0ms);
                    if (!r.ok()) return false;
                    static zl::ZcodeLock* leak = new zl::ZcodeLock(std::move(r).value());
                    (void)leak;
                    return true; },
              true);
  ASSERT_TRUE(child.held());
  ASSERT_TRUE(fs::exists(dir.path() / "provider_config.json.lock"));
  // A zero timeout is one attempt, even though it removed the stale lock...
  EXPECT_FALSE(zl::ZcodeLock::acquire(config, 0ms).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "provider_config.json.lock"));
  // ...and the next one takes it; with a timeout the retry does so at once.
  Child again([&] { auto r = zl::ZcodeLock::acquire(config, 0ms);
                    if (!r.ok()) return false;
                    static zl::ZcodeLock* leak = new zl::ZcodeLock(std::move(r).value());
                    (void)leak;
                    return true; },
              true);
  ASSERT_TRUE(again.held());
  EXPECT_TRUE(zl::ZcodeLock::acquire(config, 5s).ok());
}

TEST(ZcodeLock, LeavesWhatItCannotProveStale) {
  kovra_test::TempDir dir;
  const fs::path config = dir.path() / "c.json";
  const fs::path lock_dir = dir.path() / "c.json.lock";
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"owner-a.json", "{\"pid\":0}"},
      {"owner-a.json", "{\"pid\":\"" + std::to_string(dead_pid()) + "\"}"},
      {"owner-a.json", "{\"pid\":" + std::to_string(::getpid()) + "}"},
      {"owner-a.json", "not json"},
      {"other.tmp", "{\"pid\":" + std::to_string(dead_pid()) + "}"},
  };
  for (const Case& k : cases) {
    fs::create_directory(lock_dir);
    write_file(lock_dir / k.name, k.content);
    auto r = zl::ZcodeLock::acquire(config, 0ms);
    ASSERT_FALSE(r.ok()) << k.content;
    EXPECT_EQ(r.error().message(), kBusy);
    EXPECT_TRUE(fs::exists(lock_dir / k.name)) << k.content;
    fs::remove_all(lock_dir);
  }
  // Two owner records, one of them of a dead process: not this check's to untangle.
  fs::create_directory(lock_dir);
  write_file(lock_dir / "owner-a.json", "{\"pid\":" + std::to_string(dead_pid()) + "}");
  write_file(lock_dir / "owner-b.json", "{\"pid\":" + std::to_string(dead_pid()) + "}");
  EXPECT_FALSE(zl::ZcodeLock::acquire(config, 0ms).ok());
  EXPECT_TRUE(fs::exists(lock_dir / "owner-a.json"));
  fs::remove_all(lock_dir);

  // An empty directory younger than 100 ms stays; an older one goes.
  fs::create_directory(lock_dir);
  set_mtime(lock_dir, 3600s);
  EXPECT_FALSE(zl::ZcodeLock::acquire(config, 0ms).ok());
  EXPECT_TRUE(fs::exists(lock_dir));
  set_mtime(lock_dir, -1s);
  EXPECT_FALSE(zl::ZcodeLock::acquire(config, 0ms).ok());
  EXPECT_FALSE(fs::exists(lock_dir));
  EXPECT_TRUE(zl::ZcodeLock::acquire(config, 0ms).ok());

  // No folder for the lock: a refusal of its own.
  EXPECT_EQ(zl::ZcodeLock::acquire(dir.path() / "missing" / "c.json", 0ms).error().message(), "无法获取 ZCode 配置锁。");
}

TEST(ZcodeLock, ScanCountsOwnerRecordsOnly) {
  kovra_test::TempDir dir;
  write_file(dir.path() / "owner-1-2-3.json", "{}");
  write_file(dir.path() / "owner-1-2-3.json.tmp", "{}");
  write_file(dir.path() / "\xFF" "owner-x.json", "{}");
  EXPECT_TRUE(*zl::holds(dir.path(), "owner-1-2-3.json"));
  EXPECT_FALSE(*zl::holds(dir.path(), "owner-9.json"));
  write_file(dir.path() / "owner-4.json", "{}");
  EXPECT_FALSE(*zl::holds(dir.path(), "owner-1-2-3.json"));
  EXPECT_FALSE(zl::holds(dir.path() / "none", "owner-4.json").ok());
}

TEST(ProcessAlive, SignalZero) {
  EXPECT_TRUE(zl::process_alive(static_cast<std::uint64_t>(::getpid())));
  EXPECT_FALSE(zl::process_alive(static_cast<std::uint64_t>(dead_pid())));
  EXPECT_TRUE(zl::process_alive(static_cast<std::uint64_t>(INT_MAX) + 1));
}

TEST(DshLock, CreatesHoldsAndReleases) {
  kovra_test::TempDir dir;
  const fs::path target = dir.path() / "cordis.patch.yml";
  const fs::path lock_file = dir.path() / "cordis.patch.yml.lock";
  {
    auto lock = dl::DshLock::acquire(target);
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(lock->path(), lock_file);
    EXPECT_EQ(read_file(lock_file), std::to_string(::getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // This process is refused like any other.
    auto second = dl::DshLock::acquire(target);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(),
              "DSH 配置正在使用，或无法确认配置锁的归属。请关闭正在保存配置的工具后重试。锁文件为 " +
                  lock_file.string() + "。");
  }
  EXPECT_FALSE(fs::exists(lock_file));

  // Held by another process.
  {
    Child child([&] { static std::optional<dl::DshLock> l; auto r = dl::DshLock::acquire(target);
                      if (r.ok()) l.emplace(std::move(r).value());
                      return r.ok(); },
                false);
    ASSERT_TRUE(child.held());
    EXPECT_NE(dl::DshLock::acquire(target).error().message().find("DSH 配置正在使用"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(lock_file));

  // A release leaves a lock file someone else put in its place.
  {
    auto lock = dl::DshLock::acquire(target);
    ASSERT_TRUE(lock.ok());
    fs::remove(lock_file);
    write_file(lock_file, "12345\n");
  }
  EXPECT_EQ(read_file(lock_file), "12345\n");
}

TEST(DshLock, ExaminesAnExistingLock) {
  kovra_test::TempDir dir;
  const fs::path target = dir.path() / ".credentials.yaml";
  const fs::path lock_file = dir.path() / ".credentials.yaml.lock";
  const std::string dead = std::to_string(dead_pid());
  const std::string exited = "DSH 配置锁的进程 " + dead + " 已退出。请关闭其他 DSH 配置工具，确认锁未被接管后移除 " +
                             lock_file.string() + "，再重试。";
  struct Case {
    std::string content;
    bool exited;
  };
  const Case cases[] = {
      {dead + "\n", true},
      {" \n+" + dead + "\r\n ", true},
      {"2147483648", false},
      {"0", false},
      {"", false},
      {"+", false},
      {"-", false},
      {"-" + dead, false},
      {"12ab", false},
      {"99999999999999999999", false},
      {std::string(17, '1'), false},
      {std::to_string(::getpid()), false},
  };
  for (const Case& k : cases) {
    write_file(lock_file, k.content);
    auto r = dl::DshLock::acquire(target);
    ASSERT_FALSE(r.ok()) << k.content;
    if (k.exited) {
      EXPECT_EQ(r.error().message(), exited) << k.content;
    } else {
      EXPECT_NE(r.error().message().find("DSH 配置正在使用"), std::string::npos) << k.content;
    }
    EXPECT_TRUE(fs::exists(lock_file));  // never removed by the examination
    fs::remove(lock_file);
  }
  // A directory or a symbolic link in its place is busy too.
  fs::create_directory(lock_file);
  EXPECT_NE(dl::DshLock::acquire(target).error().message().find("DSH 配置正在使用"), std::string::npos);
  fs::remove(lock_file);
  write_file(dir.path() / "pid", dead);
  fs::create_symlink(dir.path() / "pid", lock_file);
  EXPECT_NE(dl::DshLock::acquire(target).error().message().find("DSH 配置正在使用"), std::string::npos);
  // No folder at all: an I/O error.
  EXPECT_EQ(dl::DshLock::acquire(dir.path() / "missing" / "x").error().code(), kovra_core::error::ErrorCode::Io);
}
