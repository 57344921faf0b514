#include "platform/instance_gate.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <optional>

#include "support/temp_dir.h"

namespace kovra_platform::instance {
namespace {

namespace fs = std::filesystem;

TEST(InstanceGate, RuntimeFolderIsPrivate) {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard env("XDG_RUNTIME_DIR", dir.path().string());
  auto folder = runtime_folder();
  ASSERT_TRUE(folder.ok()) << folder.error().to_string();
  EXPECT_EQ(*folder, dir / "kovra-desktop");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(folder->c_str(), 0755);  // loosened by someone else
  EXPECT_FALSE(runtime_folder().ok());
  fs::remove(*folder);
  fs::create_directory(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(dir / "elsewhere", *folder);
  EXPECT_FALSE(runtime_folder().ok());
}

// Without XDG_RUNTIME_DIR the gate lives in the user's own cache folder, not
// in the shared temporary folder where another user could take the name
// first; a folder another user owns is refused, so the caller cannot run
// without the gate.
TEST(InstanceGate, FallbackFolderIsTheUsersOwn) {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
  kovra_test::EnvGuard home("HOME", (dir / "home").string());
  fs::create_directory(dir / "home");
  struct Case {
    const char* what;
    std::optional<std::string> cache;
    fs::path expected;
  } cases[] = {
      {"cache variable", (dir / "cache").string(), dir / "cache" / "kovra-desktop"},
      {"relative cache variable", "rel/cache", dir / "home" / ".cache" / "kovra-desktop"},
      {"home's cache", std::nullopt, dir / "home" / ".cache" / "kovra-desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kovra_test::EnvGuard cache("XDG_CACHE_HOME", c.cache);
    auto folder = runtime_folder();
    ASSERT_TRUE(folder.ok()) << folder.error().to_string();
    EXPECT_EQ(*folder, c.expected);
    struct stat st {};
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  // The same folder, as if another user had created it first.
  kovra_test::EnvGuard cache("XDG_CACHE_HOME", (dir / "cache").string());
  set_owner_check_for_tests([](const struct stat& st) { return st.st_uid + 1; });
  auto taken = runtime_folder();
  set_owner_check_for_tests({});
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().message().find((dir / "cache" / "kovra-desktop").string()), std::string::npos);
  EXPECT_NE(taken.error().message().find("应用未启动"), std::string::npos);
  EXPECT_TRUE(runtime_folder().ok());
}

// XDG_RUNTIME_DIR holds the socket only when it is an absolute path to a
// private folder of this user; any other value falls back to the cache
// folder. A cache folder that links into another user's folder is refused.
TEST(InstanceGate, ARuntimeFolderThatIsNotPrivateIsIgnored) {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard home("HOME", (dir / "home").string());
  kovra_test::EnvGuard cache("XDG_CACHE_HOME", std::nullopt);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  fs::create_directories(dir / "foreign");
  ::chmod((dir / "foreign").c_str(), 0700);
  struct stat foreign {};
  ASSERT_EQ(::stat((dir / "foreign").c_str(), &foreign), 0);
  const ino_t foreign_ino = foreign.st_ino;
  set_owner_check_for_tests(
      [foreign_ino](const struct stat& st) { return st.st_ino == foreign_ino ? st.st_uid + 1 : st.st_uid; });
  const fs::path fallback = dir / "home" / ".cache" / "kovra-desktop";
  struct Case {
    const char* what;
    std::string runtime;
  } cases[] = {
      {"relative", "run"},
      {"open to others", (dir / "open").string()},
      {"another user's", (dir / "foreign").string()},
      {"missing", (dir / "nowhere").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kovra_test::EnvGuard runtime("XDG_RUNTIME_DIR", c.runtime);
    auto folder = runtime_folder();
    ASSERT_TRUE(folder.ok()) << folder.error().to_string();
    EXPECT_EQ(*folder, fallback);
  }

  kovra_test::EnvGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
  fs::remove_all(dir / "home" / ".cache");
  fs::create_directory_symlink(dir / "foreign", dir / "home" / ".cache");
  auto refused = runtime_folder();
  set_owner_check_for_tests({});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find((dir / "home" / ".cache").string()), std::string::npos);
  EXPECT_NE(refused.error().message().find("应用未启动"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "foreign" / "kovra-desktop"));
}

// The lock lives in the folder the gate protects: a start whose socket
// folder is another one still finds the first instance there and hands
// over to the socket the first recorded.
TEST(InstanceGate, StartsWithOtherSocketFoldersShareTheGateOfTheirFolder) {
  kovra_test::TempDir dir;
  for (const char* sub : {"data", "run-a", "run-b"}) fs::create_directories(dir / sub);
  std::promise<Handover> got;
  auto first = acquire(dir / "data", dir / "run-a", {{"app"}, "/"},
                       [&](Handover h) { got.set_value(std::move(h)); });
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_NE(first->listener, nullptr);
  EXPECT_EQ(first->listener->socket_path().parent_path(), dir / "run-a");

  auto second = acquire(dir / "data", dir / "run-b", {{"app", "x"}, "/w"}, [](Handover) { FAIL(); });
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(second->listener, nullptr);
  EXPECT_EQ(got.get_future().get().args, (std::vector<std::string>{"app", "x"}));

  // Another data folder is another gate, with a socket of its own beside.
  fs::create_directories(dir / "data2");
  auto other = acquire(dir / "data2", dir / "run-a", {{"app"}, "/"}, [](Handover) {});
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  ASSERT_NE(other->listener, nullptr);
  EXPECT_NE(other->listener->socket_path(), first->listener->socket_path());
}

TEST(InstanceGate, SecondAcquireHandsOverToTheFirst) {
  kovra_test::TempDir dir;
  std::promise<Handover> got;
  auto first =
      acquire(dir.path(), {{"app"}, "/"}, [&](Handover h) { got.set_value(std::move(h)); });
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_NE(first->listener, nullptr);

  const std::string big_link = "kovradesktop://v1/import?" + std::string(3 * 1024 * 1024 - 25, 'x');
  auto second = acquire(dir.path(), {{"app", big_link, "ü"}, "/home/u"}, [](Handover) { FAIL(); });
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(second->listener, nullptr);
  const Handover h = got.get_future().get();
  EXPECT_EQ(h.args, (std::vector<std::string>{"app", big_link, "ü"}));
  EXPECT_EQ(h.cwd, "/home/u");

  // Once the first is gone, the next launch becomes the first.
  first->listener.reset();
  auto third = acquire(dir.path(), {{"app"}, "/"}, [](Handover) {});
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->listener, nullptr);
}

TEST(InstanceGate, AStuckFirstInstanceIsReportedNotWaitedForForever) {
  kovra_test::TempDir dir;
  auto first = acquire(dir.path(), {{"app"}, "/"}, [](Handover) {});
  ASSERT_TRUE(first.ok());
  fs::remove(dir / "instance.sock");  // the first still holds the lock but cannot be reached
  auto second = acquire(
      dir.path(), {{"app"}, "/"}, [](Handover) {}, std::chrono::milliseconds(300));
  EXPECT_FALSE(second.ok());
}

int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(InstanceGate, OversizeAndMalformedMessagesAreDroppedUnanswered) {
  kovra_test::TempDir dir;
  std::atomic<int> handovers{0};
  auto listener = Listener::start(dir / "s.sock", [&](Handover) { ++handovers; });
  ASSERT_TRUE(listener.ok());
  struct Case {
    std::string bytes;
  };
  const std::uint32_t too_big = kMaxMessageBytes + 1;
  const Case cases[] = {
      {std::string{static_cast<char>(too_big >> 24), static_cast<char>(too_big >> 16),
                   static_cast<char>(too_big >> 8), static_cast<char>(too_big)}},
      {std::string("\0\0\0\x05", 4) + "notjs"},
      {std::string("\0\0\0\x0d", 4) + R"({"args":[1]})" + " "},
  };
  for (const Case& c : cases) {
    int fd = connect_to(dir / "s.sock");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    char ack = 0;
    EXPECT_LE(::recv(fd, &ack, 1, 0), 0);  // closed without the acknowledgement
    ::close(fd);
  }
  EXPECT_TRUE(send_handover(dir / "s.sock", {{"ok"}, "/"}).ok());
  EXPECT_EQ(handovers.load(), 1);
}

TEST(InstanceGate, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  kovra_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::atomic<int> handovers{0};
  auto listener = Listener::start(dir / "s.sock", [&](Handover) { ++handovers; });
  ASSERT_TRUE(listener.ok());
  ::chmod((dir / "s.sock").c_str(), 0777);  // reachable, so that only the peer check stands
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // The client refuses a listener of another user, so talk to it by hand.
    int fd = connect_to(dir / "s.sock");
    if (fd < 0) ::_exit(3);
    const std::string body = R"({"args":["x","kovradesktop://v1/import"],"cwd":"/"})";
    const std::string header{'\0', '\0', '\0', static_cast<char>(body.size())};
    (void)!::send(fd, header.data(), 4, MSG_NOSIGNAL);
    (void)!::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    char ack = 0;
    ::_exit(::recv(fd, &ack, 1, 0) == 1 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the foreign peer got an answer";
  EXPECT_EQ(handovers.load(), 0);
}

}  // namespace
}  // namespace kovra_platform::instance
