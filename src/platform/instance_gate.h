// Single-instance hand-over over a Unix socket.
//
// The first process takes an exclusive lock on "instance.lock" in the folder
// the gate protects (the data folder), listens on a socket in a per-user
// runtime folder and writes that socket's path into the lock file. A later
// process on the same data folder finds the lock taken, whatever its own
// environment says about runtime folders, reads the socket's path from the
// lock file, connects, sends its arguments and working directory, waits for
// the acknowledgement and then ends. The runtime folder is private to the
// user (0700), the listener answers only peers of its own user id
// (SO_PEERCRED), and a message larger than kMaxMessageBytes is dropped
// unread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "core/error.h"

namespace kovra_platform::instance {

using kovra_core::Result;

struct Handover {
  std::vector<std::string> args;  // the second launch's argv, program path first
  std::string cwd;
};

// Three links of the deep-link limit plus room for the other arguments.
inline constexpr std::size_t kMaxMessageBytes = 3 * 1024 * 1024 + 64 * 1024;

// $XDG_RUNTIME_DIR/kovra-desktop when XDG_RUNTIME_DIR is an absolute path
// to a folder of this user with mode 0700 (any other value is ignored), else
// kovra-desktop in the user's own cache folder ($XDG_CACHE_HOME when
// absolute, else ~/.cache), never in the shared temporary folder; a cache
// folder that is a link to a folder of another user is refused. Created with
// mode 0700; an existing entry is accepted only as a real directory (not a
// link) owned by this user with no access for others. The error says why the
// application does not start: it never runs without the gate.
Result<std::filesystem::path> runtime_folder();

// Tests only: the owner the folder check sees for an entry (another user's
// id stands for a folder that user created first); empty restores the real
// owner.
void set_owner_check_for_tests(std::function<uid_t(const struct stat&)> owner);

// Runs on the listener's thread for each accepted hand-over.
using OnHandover = std::function<void(Handover)>;

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on `socket_path` (replacing a stale socket there). `lock_fd`,
  // when not -1, is the instance lock, held until the listener goes away.
  static Result<std::unique_ptr<Listener>> start(const std::filesystem::path& socket_path,
                                                 OnHandover on_handover, int lock_fd = -1);
  const std::filesystem::path& socket_path() const { return path_; }

 private:
  Listener() = default;
  void serve();
  void handle(int fd);

  std::filesystem::path path_;
  OnHandover on_handover_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int lock_fd_ = -1;
  std::thread thread_;
};

struct Acquired {
  // Set in the first instance; null when this process handed over.
  std::unique_ptr<Listener> listener;
};

// Becomes the first instance on `gate_folder` (its lock there, listening in
// `socket_folder` on a socket named after the lock file), or hands `mine` to
// the running one at the socket its lock file names. Waits up to `patience`
// for a first instance that holds the lock but does not listen yet.
Result<Acquired> acquire(const std::filesystem::path& gate_folder,
                         const std::filesystem::path& socket_folder, const Handover& mine,
                         OnHandover on_handover,
                         std::chrono::milliseconds patience = std::chrono::seconds(5));

// The same with lock and socket ("instance.sock") both in `folder`.
Result<Acquired> acquire(const std::filesystem::path& folder, const Handover& mine,
                         OnHandover on_handover,
                         std::chrono::milliseconds patience = std::chrono::seconds(5));

// Sends one hand-over to the listener at `socket_path`; succeeds once the
// listener acknowledged it. `reached`, when given, tells whether a listener
// accepted the connection (a failure after that must not be retried: the
// listener may already have the arguments).
Result<void> send_handover(const std::filesystem::path& socket_path, const Handover& mine,
                           bool* reached = nullptr);

}  // namespace kovra_platform::instance
