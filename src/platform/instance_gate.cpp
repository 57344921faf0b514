#include "platform/instance_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/fd.h"
#include "core/paths.h"

namespace kovra_platform::instance {
namespace {

using kovra_core::KovraError;
using kovra_core::error::ErrorCode;
namespace fs = std::filesystem;

constexpr const char kAck = 'K';
constexpr int kIoTimeoutMs = 2000;
// The listener acknowledges after it has taken the arguments, which for a
// message near the size cap takes a while on a busy machine.
constexpr int kAckTimeoutMs = 15000;

using kovra_core::Fd;

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) {
    return KovraError::io_message("instance socket path too long: " + text);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

void set_timeouts(int fd, int ms = kIoTimeoutMs) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool peer_is_own_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::function<uid_t(const struct stat&)>& owner_seam() {
  static std::function<uid_t(const struct stat&)> seam;
  return seam;
}

uid_t owner_of(const struct stat& st) { return owner_seam() ? owner_seam()(st) : st.st_uid; }

constexpr const char* kNotStarted = "为避免两个实例同时修改设置和工具配置，应用未启动。";

Result<void> ensure_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return KovraError::io_message("无法创建单实例文件夹 " + folder.string() + "（" + std::strerror(errno) +
                                  "）。" + kNotStarted);
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return KovraError::last_os_error();
  if (!S_ISDIR(st.st_mode) || owner_of(st) != ::geteuid() || (st.st_mode & 0077) != 0) {
    return KovraError::io_message("单实例文件夹 " + folder.string() +
                                  " 不是仅当前用户可用的文件夹（可能已被其他用户抢先创建）。" + kNotStarted);
  }
  return {};
}

// The user's own cache folder: $XDG_CACHE_HOME when absolute, else
// ~/.cache; nothing when no absolute home is known.
std::optional<fs::path> cache_home() {
  if (const char* v = std::getenv("XDG_CACHE_HOME"); v != nullptr && *v != '\0') {
    fs::path p(v);
    if (p.is_absolute()) return p;
  }
  auto home = kovra_core::paths::absolute_home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache";
}

// $XDG_RUNTIME_DIR when it can hold the gate's socket: an absolute path to
// a folder of this user that no one else may enter. A relative value would
// name another folder from every working directory, and a folder others may
// enter is no private place; either is ignored.
std::optional<fs::path> usable_runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  fs::path dir(runtime);
  if (!dir.is_absolute()) return std::nullopt;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) || owner_of(st) != ::geteuid() || (st.st_mode & 0777) != 0700) {
    return std::nullopt;
  }
  return dir;
}

// A cache folder that is a link may lead into a folder another user owns,
// who could then swap the gate's folder under it.
Result<void> ensure_own_cache(const fs::path& cache) {
  struct stat st {};
  if (::lstat(cache.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  if (::stat(cache.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || owner_of(st) != ::geteuid()) {
    return KovraError::io_message("缓存文件夹 " + cache.string() +
                                  " 是指向其他用户的文件夹（或无效位置）的链接，无法确认只运行一个实例。" +
                                  kNotStarted);
  }
  return {};
}

constexpr std::size_t kMaxRecordedPath = 4096;

// Writes the socket's path into the held lock file for later launches.
Result<void> record_socket(int lock_fd, const fs::path& socket_path) {
  const std::string text = socket_path.string();
  if (::ftruncate(lock_fd, 0) != 0) return KovraError::last_os_error();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(lock_fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return KovraError::last_os_error();
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The socket path the holder of the lock wrote; none while it has not yet
// (or wrote something that is no absolute path).
std::optional<fs::path> recorded_socket(int lock_fd) {
  std::string text(kMaxRecordedPath, '\0');
  const ssize_t n = ::pread(lock_fd, text.data(), text.size(), 0);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  if (text.find('\0') != std::string::npos || text.find('\n') != std::string::npos) return std::nullopt;
  fs::path path(text);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// Takes the lock and listens on `socket_path`, or hands over to the socket
// that the lock's holder recorded.
Result<Acquired> take_or_hand_over(kovra_core::Fd lock, const fs::path& socket_path, const Handover& mine,
                                   OnHandover on_handover, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      KOVRA_TRY(record_socket(lock.get(), socket_path));
      Acquired acquired;
      acquired.listener =
          KOVRA_TRY(Listener::start(socket_path, std::move(on_handover), lock.release()));
      return acquired;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return KovraError::last_os_error();
    // Another process holds the lock: hand over once it listens.
    if (const std::optional<fs::path> running = recorded_socket(lock.get())) {
      bool reached = false;
      auto sent = send_handover(*running, mine, &reached);
      if (sent) return Acquired{};
      if (reached) return std::move(sent).error();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return KovraError::io_message(
          "another instance of the application is running but does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<kovra_core::Fd> open_lock(const fs::path& folder) {
  const fs::path lock_path = folder / "instance.lock";
  kovra_core::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return KovraError::last_os_error().with("path", lock_path.string());
  return lock;
}

}  // namespace

void set_owner_check_for_tests(std::function<uid_t(const struct stat&)> owner) {
  owner_seam() = std::move(owner);
}

Result<fs::path> runtime_folder() {
  fs::path folder;
  if (const std::optional<fs::path> runtime = usable_runtime_dir()) {
    folder = *runtime / "kovra-desktop";
  } else {
    // Not the shared temporary folder, where another user could take the
    // name first: a folder inside the user's own cache folder.
    const auto cache = cache_home();
    if (!cache) {
      return KovraError::io_message(std::string("找不到当前用户的缓存文件夹，无法确认只运行一个实例。") +
                                    kNotStarted);
    }
    KOVRA_TRY(ensure_own_cache(*cache));
    std::error_code ec;
    if (!fs::exists(*cache, ec)) {
      fs::create_directories(*cache, ec);
      if (!ec) ::chmod(cache->c_str(), 0700);
    }
    folder = *cache / "kovra-desktop";
  }
  KOVRA_TRY(ensure_private_folder(folder));
  return folder;
}

Listener::~Listener() {
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<std::unique_ptr<Listener>> Listener::start(const fs::path& socket_path,
                                                  OnHandover on_handover, int lock_fd) {
  std::unique_ptr<Listener> self(new Listener());
  self->lock_fd_ = lock_fd;
  self->path_ = socket_path;
  self->on_handover_ = std::move(on_handover);
  sockaddr_un addr = KOVRA_TRY(socket_address(socket_path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return KovraError::last_os_error();
  ::unlink(socket_path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return KovraError::last_os_error();
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0) return KovraError::last_os_error();
  self->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (self->wake_fd_ < 0) return KovraError::last_os_error();
  self->listen_fd_ = fd.release();
  Listener* raw = self.get();
  self->thread_ = std::thread([raw] { raw->serve(); });
  return self;
}

void Listener::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) continue;
    handle(conn.get());
  }
}

void Listener::handle(int fd) {
  // Another user's process never gets a word in, even when the folder's
  // permissions were loosened.
  if (!peer_is_own_user(fd)) return;
  set_timeouts(fd);
  unsigned char header[4];
  if (!read_all(fd, reinterpret_cast<char*>(header), 4)) return;
  const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                           (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (size > kMaxMessageBytes) return;
  std::string body(size, '\0');
  if (!read_all(fd, body.data(), size)) return;
  Handover handover;
  try {
    const nlohmann::json message = nlohmann::json::parse(body);
    for (const auto& arg : message.at("args")) handover.args.push_back(arg.get<std::string>());
    handover.cwd = message.at("cwd").get<std::string>();
  } catch (const std::exception&) {
    return;
  }
  // Acknowledged once delivered, so the second launch ends only after the
  // first has its arguments.
  if (on_handover_) on_handover_(std::move(handover));
  write_all(fd, &kAck, 1);
}

Result<void> send_handover(const fs::path& socket_path, const Handover& mine, bool* reached) {
  if (reached) *reached = false;
  nlohmann::json message = {{"args", mine.args}, {"cwd", mine.cwd}};
  const std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (body.size() > kMaxMessageBytes) {
    return KovraError::io_message("the arguments are too long to hand over");
  }
  sockaddr_un addr = KOVRA_TRY(socket_address(socket_path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return KovraError::last_os_error();
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return KovraError::last_os_error();
  if (reached) *reached = true;
  if (!peer_is_own_user(fd.get())) {
    return KovraError::io_message("the running instance belongs to another user");
  }
  set_timeouts(fd.get(), kAckTimeoutMs);
  const unsigned char header[4] = {
      static_cast<unsigned char>(body.size() >> 24), static_cast<unsigned char>(body.size() >> 16),
      static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
  char ack = 0;
  if (!write_all(fd.get(), reinterpret_cast<const char*>(header), 4) ||
      !write_all(fd.get(), body.data(), body.size()) || !read_all(fd.get(), &ack, 1) ||
      ack != kAck) {
    return KovraError::io_message("the running instance did not acknowledge the hand-over");
  }
  return {};
}

Result<Acquired> acquire(const fs::path& gate_folder, const fs::path& socket_folder, const Handover& mine,
                         OnHandover on_handover, std::chrono::milliseconds patience) {
  Fd lock = KOVRA_TRY(open_lock(gate_folder));
  // Named after the lock file, so that instances of other data folders
  // sharing the runtime folder keep sockets of their own.
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) return KovraError::last_os_error();
  char name[64];
  std::snprintf(name, sizeof name, "instance-%llx-%llx.sock", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return take_or_hand_over(std::move(lock), socket_folder / name, mine, std::move(on_handover), patience);
}

Result<Acquired> acquire(const fs::path& folder, const Handover& mine, OnHandover on_handover,
                         std::chrono::milliseconds patience) {
  Fd lock = KOVRA_TRY(open_lock(folder));
  return take_or_hand_over(std::move(lock), folder / "instance.sock", mine, std::move(on_handover), patience);
}

}  // namespace kovra_platform::instance
