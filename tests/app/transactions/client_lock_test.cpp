/*
 * Exercises the per-client process lock and the marker kept beside it. A client path is reduced to
 * a digest that names both a lock file and a marker file in one shared folder under the home.
 * Acquiring does not wait: a holder in this process, in a forked child or in the flock command
 * gives a busy refusal at once. While the lock is held, begin writes the marker, check_owner reads
 * it and finish removes it; a marker that is foreign or damaged stops these calls and stays as it
 * was.
 */
#include "app/transactions/client_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "app/transactions/transaction_support.h"

namespace {

namespace fs = std::filesystem;
namespace sct = kovra_app::secure_client_transaction;
using kovra_test::content;
using kovra_test::put;
using kovra_test::refused;

constexpr std::string_view kOwner = "com.kovrani.desktop:gemini";

class ClientLock : public ::testing::Test {
 public:
  kovra_test::TempHome home;
  // Built from home, as is folder, so home has to be declared before them: members are initialised
  // in declaration order.
  fs::path client = home / "clients/gemini/settings.json";
  fs::path folder = home.home() / std::string(sct::kLockFolder);

  fs::path lock_file(const fs::path& p) const {
    return folder / (sct::lock_digest(p).value() + ".lock");
  }
  // The caller must keep the returned object, since dropping it releases the lock.
  sct::ProcessLock take(const fs::path& p) const {
    auto r = sct::ProcessLock::acquire(p);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return std::move(r).value();
  }
};

// Blocks the calling process until the parent closes the pipe.
struct Gate {
  // Two one-way pipes: ready carries a byte from child to parent, and release carries nothing, its
  // closing being the signal to the child.
  int ready[2];
  int release[2];
  Gate() {
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
  }
  // The child first closes its own copy of the release write end. If it kept that copy, its read
  // would not see end of file when the parent closes the other one, and it would block for good.
  void child_signal_and_wait() {
    ::close(release[1]);
    char c = 'r';
    (void)::write(ready[1], &c, 1);
    (void)::read(release[0], &c, 1);
  }
  // Closing the parent's write end lets the read return 0 if the child exits without signalling.
  // The assertion then fails instead of the test hanging.
  void parent_wait_ready() {
    char c = 0;
    ::close(ready[1]);
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
  }
  // Closing the last write end ends the child's read. Waiting for the child afterwards means that
  // its lock is gone when this returns.
  void parent_release(pid_t pid) {
    ::close(release[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(ready[0]);
    ::close(release[0]);
  }
};

TEST_F(ClientLock, LockFileIsSharedAndPrivate) {
  const fs::path nested = home / "not/yet/made/config.json";
  sct::ProcessLock lock = take(nested);
  EXPECT_EQ(lock.lock_path(), lock_file(nested));
  EXPECT_EQ(lock.lock_path().parent_path(), folder);
  EXPECT_EQ(lock.marker_path(), folder / (lock.lock_path().stem().string() + ".pending"));
  EXPECT_EQ(content(lock.lock_path()), "");
  EXPECT_EQ(kovra_test::mode_of(lock.lock_path()), 0600u);
  EXPECT_FALSE(fs::exists(home / "not")) << "locking creates nothing beside the client";

  // Within one process a second lock is refused like any other holder's.
  EXPECT_TRUE(refused(sct::ProcessLock::acquire(nested), sct::kLockBusyMessage));
  { sct::ProcessLock moved = std::move(lock); }
  // Ownership went to the moved object, which has left its scope. The emptied lock variable is
  // still alive here and must not keep the file locked.
  EXPECT_TRUE(sct::ProcessLock::acquire(nested).ok()) << "released when dropped";
  EXPECT_TRUE(fs::exists(lock_file(nested))) << "the lock file stays";
}

TEST_F(ClientLock, AnotherProcessHoldingTheLockIsNotWaitedFor) {
  Gate gate;
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it does not run the fixture's destructors and delete the
  // temporary home that the parent still uses.
  if (pid == 0) {
    auto held = sct::ProcessLock::acquire(client);
    if (!held.ok()) ::_exit(1);
    gate.child_signal_and_wait();
    ::_exit(0);
  }
  gate.parent_wait_ready();
  EXPECT_TRUE(refused(sct::ProcessLock::acquire(client), sct::kLockBusyMessage));
  gate.parent_release(pid);
  EXPECT_TRUE(sct::ProcessLock::acquire(client).ok());
}

TEST_F(ClientLock, FlockCommandHoldingTheLockFileBlocksUs) {
  if (::access("/usr/bin/flock", X_OK) != 0) FAIL() << "flock(1) not installed";
  const fs::path lock = lock_file(client);
  // The flock command creates a missing lock file but not the folder around it.
  fs::create_directories(folder);
  const fs::path ready = home / "ready";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // so that flock(1) and the command it runs end together
    // The shell starts once flock has the lock, so the ready file proves that the lock is held.
    // With exec, sleep takes the shell's place and no extra process stays behind.
    const std::string script = "touch '" + ready.string() + "'; exec sleep 30";
    ::execl("/usr/bin/flock", "flock", "-x", lock.c_str(), "sh", "-c", script.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Waits at most 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !fs::exists(ready); ++i) ::usleep(10'000);
  ASSERT_TRUE(fs::exists(ready));
  EXPECT_TRUE(refused(sct::ProcessLock::acquire(client), sct::kLockBusyMessage));
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The command flock(1) started shares the lock; it may outlive flock by a moment.
  for (int i = 0; i < 500; ++i) {
    if (sct::ProcessLock::acquire(client).ok()) return;
    ::usleep(10'000);
  }
  ADD_FAILURE() << "lock never released";
}

TEST_F(ClientLock, OneLockForSpellingsThatDifferOnlyInCase) {
  const fs::path base = home.root();
  const auto upper = sct::lock_digest(base / "Missing/Ä/Settings.JSON");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper.value(), sct::lock_digest(base / "missing/ä/settings.json").value());
  // Full lower-casing: U+0130 becomes "i" followed by a combining dot.
  std::string canonical = fs::canonical(base).string();
  // The digest covers the whole path in lower case, so the expected prefix is folded as well. The
  // cast to unsigned char is needed because tolower is undefined for negative values other than
  // EOF.
  for (char& c : canonical) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The two bytes C4 B0 become the three bytes 69 CC 87, which a byte-by-byte or ASCII folding
  // would not produce.
  EXPECT_EQ(sct::lock_digest(base / "\xC4\xB0.json").value(),
            kovra_core::digest::sha256_hex(canonical + "/i\xCC\x87.json"));
  // Spellings with "." and doubled separators reach the same file.
  EXPECT_EQ(sct::lock_digest(base.string() + "//./a/b.json").value(),
            sct::lock_digest(base / "a/b.json").value());

  sct::ProcessLock held = take(base / "Missing/Settings.json");
  EXPECT_TRUE(
      refused(sct::ProcessLock::acquire(base / "missing/settings.JSON"), sct::kLockBusyMessage));
}

TEST_F(ClientLock, RefusedPaths) {
  put(home / "real/cfg.json", "x");
  fs::create_symlink(home / "real", home / "linked");
  struct Case {
    std::string path;
    std::string_view refusal;
  } cases[] = {
      {"relative/cfg.json", sct::kPathRelativeMessage},
      {(home / "linked/cfg.json").string(), sct::kLinkedPathMessage},
      {"/", sct::kUnsupportedFileMessage},
      {(home / "missing/..").string(), sct::kInvalidClientPathMessage},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(refused(sct::ProcessLock::acquire(c.path), c.refusal)) << c.path;
  }
}

TEST_F(ClientLock, LockFileThatIsNotAPlainFileIsRefused) {
  const fs::path lock = lock_file(client);
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"folder", [&] { fs::create_directories(lock); }},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"link",
       [&] {
         put(home / "target", "");
         fs::create_symlink(home / "target", lock);
       }},
  };
  for (const Case& c : cases) {
    // Made again on each pass, because the folder case creates the lock path itself as a directory
    // and the clean-up then removes it. For the link case, remove_all deletes the link and leaves
    // its target.
    fs::create_directories(folder);
    c.make();
    EXPECT_TRUE(refused(sct::ProcessLock::acquire(client), sct::kUnsupportedFileMessage)) << c.name;
    std::error_code ec;
    fs::remove_all(lock, ec);
  }
  // A lock folder that is a link takes the lock nowhere.
  fs::remove_all(folder);
  fs::create_directories(home / "elsewhere");
  fs::create_symlink(home / "elsewhere", folder);
  EXPECT_TRUE(refused(sct::ProcessLock::acquire(client), sct::kLinkedPathMessage));
}

TEST_F(ClientLock, MarkerLifecycle) {
  const sct::ProcessLock lock = take(client);
  EXPECT_EQ(lock.check_owner(kOwner).value(), std::nullopt);
  EXPECT_TRUE(lock.finish(kOwner).ok()) << "no marker is fine";

  ASSERT_TRUE(lock.begin(kOwner, "op-1").ok());
  EXPECT_EQ(content(lock.marker_path()),
            R"({"owner":"com.kovrani.desktop:gemini","transaction":"op-1"})");
  EXPECT_EQ(kovra_test::mode_of(lock.marker_path()), 0600u);
  EXPECT_EQ(lock.check_owner(kOwner).value(), (sct::Marker{std::string(kOwner), "op-1"}));
  // A crash left the marker: nothing new starts until it is dealt with.
  EXPECT_TRUE(refused(lock.begin(kOwner, "op-2"), sct::kUnfinishedTransactionMessage));
  ASSERT_TRUE(lock.finish(kOwner).ok());
  EXPECT_FALSE(content(lock.marker_path()));
}

TEST_F(ClientLock, ForeignOrDamagedMarkerBlocksAndIsLeftAlone) {
  const sct::ProcessLock lock = take(client);
  // A repeated "owner" key counts as damage, so neither value is picked as the owner.
  struct Case {
    const char* marker;
    std::string_view refusal;
  } cases[] = {
      {R"({"owner":"com.other.build:gemini","transaction":"t"})", sct::kForeignMarkerMessage},
      {R"({"owner":"com.kovrani.desktop:gemini"})", sct::kDamagedMarkerMessage},
      {R"({"owner":"a","owner":"b","transaction":"t"})", sct::kDamagedMarkerMessage},
      {"not json", sct::kDamagedMarkerMessage},
  };
  for (const Case& c : cases) {
    put(lock.marker_path(), c.marker);
    EXPECT_TRUE(refused(lock.check_owner(kOwner), c.refusal)) << c.marker;
    EXPECT_TRUE(refused(lock.begin(kOwner, "mine"), c.refusal)) << c.marker;
    EXPECT_TRUE(refused(lock.finish(kOwner), c.refusal)) << c.marker;
    // Compared after three refused calls, so neither begin nor finish may rewrite or remove a
    // marker it did not accept.
    EXPECT_EQ(content(lock.marker_path()), c.marker);
  }
}

}  // namespace
