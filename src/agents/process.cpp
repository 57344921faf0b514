/*
 * Finds command-line tools, prepares the environment they are probed in, and runs them as children
 * in sessions of their own. The search goes through PATH, then fixed folders, then the private
 * Node.js tree, and drops a program met twice. Both ways of running share one spawn routine: the
 * bounded run hands it two unlinked temporary files for output and polls until the child ends or a
 * limit is hit, while the detached start discards output and leaves the reaping to a thread. A
 * child that was started has to be waited for exactly once, or it stays behind as a zombie.
 */
#include "agents/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/paths.h"

extern char** environ;

namespace kovra_agents::process {
namespace fs = std::filesystem;
using kovra_core::KovraError;

// Comparing the files alone would merge a link with its target in another folder, though the
// folder matters to the probe's PATH. Any failed stat means "not the same", so in doubt both paths
// stay listed.
bool same_program(const fs::path& a, const fs::path& b) {
  struct stat fa {}, fb {}, da {}, db {};
  if (::stat(a.c_str(), &fa) != 0 || ::stat(b.c_str(), &fb) != 0) return false;
  if (fa.st_dev != fb.st_dev || fa.st_ino != fb.st_ino) return false;
  // A bare file name has an empty parent, which stat would reject; "." names the same folder.
  const fs::path pa = a.parent_path().empty() ? fs::path(".") : a.parent_path();
  const fs::path pb = b.parent_path().empty() ? fs::path(".") : b.parent_path();
  if (::stat(pa.c_str(), &da) != 0 || ::stat(pb.c_str(), &db) != 0) return false;
  return da.st_dev == db.st_dev && da.st_ino == db.st_ino;
}

namespace {

constexpr std::chrono::milliseconds kPollInterval{50};

bool regular_file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

// Keeps the order of discovery: the first path under which a program is found stays, later ones
// are dropped. The text comparison comes first and spares the stat calls for exact repeats.
void push_existing(std::vector<fs::path>& list, const fs::path& p) {
  if (!regular_file_exists(p)) return;
  for (const fs::path& listed : list)
    if (listed == p || same_program(listed, p)) return;
  list.push_back(p);
}

// One capture file: created exclusively (mkstemp), mode 0600, under a name
// nobody can guess in advance, and unlinked as soon as it is open: the child
// writes into the descriptor and we read it back through ours, so nothing is
// left in the temporary folder when the application is killed mid-run.
struct CaptureFile {
  int fd = -1;

  ~CaptureFile() { discard(); }
  void discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // run_command_timeout asks for this in every polling round. A failed fstat reads as 0 and so
  // does not end the run.
  std::uintmax_t size() const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    return static_cast<std::uintmax_t>(st.st_size);
  }
  // Read through our own descriptor, so that nothing put in the file's place
  // meanwhile can be read instead. A failed read counts as empty output.
  std::string read_all() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      // pread leaves the file offset alone. The child's duplicated descriptor shares that offset
      // with ours, so moving it would shift where a process still running writes next.
      const ssize_t n = ::pread(fd, buf, sizeof buf, off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {};
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }
};

Result<void> create_capture(CaptureFile& file, const std::string& stem, const char* suffix) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string tmpl = (dir / (stem + "-XXXXXX" + suffix)).string();
  // mkostemps wants the six X directly before the suffix and needs the suffix length to find them:
  // 4 for ".out". O_CLOEXEC keeps the descriptor out of other children, while the copies dup2
  // makes for this child do not carry the flag.
  const int fd = ::mkostemps(tmpl.data(), static_cast<int>(std::strlen(suffix)), O_CLOEXEC);
  if (fd < 0) return KovraError::last_os_error();
  file.fd = fd;
  ::unlink(tmpl.c_str());
  return {};
}

// Waits up to one polling interval, returning early when the child ends
// (through a pidfd where the kernel has them), so that a quick tool is not
// held for the rest of the interval.
void wait_a_moment(int pidfd) {
  // A pidfd becomes readable when its process ends. With -1, where none could be opened, the full
  // interval is slept.
  if (pidfd >= 0) {
    struct pollfd p {pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(kPollInterval.count()));
    return;
  }
  std::this_thread::sleep_for(kPollInterval);
}

// The child leads its own session, so its pid is also its group id and the negative pid reaches
// whatever it started in that group. The wait afterwards collects the child itself.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// posix_spawn of `command` in a session of its own (a process group to
// kill, no controlling terminal), standard input from the null device and
// output to `out_fd` and `err_fd` (the null device when -1).
int spawn_in_session(const Command& command, int out_fd, int err_fd, pid_t& pid) {
  // Everything the child gets is built here: an argument vector, never a
  // shell line.
  std::vector<std::string> argv_strings;
  argv_strings.push_back(command.program.string());
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // Take pointers only once argv_strings is complete: a later push_back could move the strings and
  // leave argv pointing at freed memory.
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** child_env = environ;
  if (command.env) {
    // The same order matters here: all strings first, then the pointers to them.
    for (const auto& [name, value] : *command.env) env_strings.push_back(name + "=" + value);
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (command.working_dir)
    ::posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());
  // Blocked and ignored signals would otherwise pass through exec to the child, which might then
  // not react to an ordinary SIGTERM or SIGPIPE. It starts with nothing blocked and default
  // handling.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigfillset(&default_signals);
  ::posix_spawnattr_setsigmask(&attr, &no_signals);
  ::posix_spawnattr_setsigdefault(&attr, &default_signals);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
  // The result is an error number, not -1 with errno, so callers pass it on directly. posix_spawn
  // does no PATH search; the program path is used as given.
  const int rc =
      ::posix_spawn(&pid, argv_strings[0].c_str(), &actions, &attr, argv.data(), child_env);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

bool CommandOutput::exited() const { return WIFEXITED(wait_status); }

std::optional<int> CommandOutput::exit_code() const {
  // The exit code bits mean something only after a normal exit. Because of this check success() is
  // false for a child ended by a signal.
  if (!WIFEXITED(wait_status)) return std::nullopt;
  return WEXITSTATUS(wait_status);
}

std::string CommandOutput::status_text() const {
  // On Linux, wait status 256 gives "exit status: 1" and 9 gives "signal: 9 (SIGKILL)". A signal
  // without an abbreviation is shown by number alone.
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* abbrev = ::sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (abbrev ? " (SIG" + std::string(abbrev) + ")" : "");
  }
  return "unknown wait status: " + std::to_string(wait_status);
}

Environment process_environment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Splits at the first "=", so "A=b=c" gives the name A and the value "b=c". An entry without
    // "=" is skipped, and of a repeated name the first value stays.
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::string environment_search_path(const Environment& env) {
  const auto it = env.find("PATH");
  return it == env.end() ? std::string() : it->second;
}

std::string command_search_path() { return environment_search_path(process_environment()); }

std::vector<fs::path> split_search_path(std::string_view path) {
  std::vector<fs::path> out;
  std::size_t start = 0;
  // The loop also runs with start equal to the size, which covers an empty path and a trailing
  // colon. "/a::b:/c" yields /a and /c: the empty entry and the relative b are dropped.
  while (start <= path.size()) {
    const std::size_t colon = path.find(':', start);
    const std::size_t end = colon == std::string_view::npos ? path.size() : colon;
    const std::string_view entry = path.substr(start, end - start);
    if (entry.starts_with('/')) out.emplace_back(std::string(entry));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

std::optional<fs::path> private_node_dir() {
  std::optional<fs::path> home = kovra_core::paths::absolute_home_dir();
  if (!home) return std::nullopt;
  return *home / ".codex-setup" / "nodejs";
}

std::vector<fs::path> command_candidates(const std::vector<std::string>& names) {
  std::vector<fs::path> out;
  // PATH comes first, so the program a terminal would find leads the list; the later folders only
  // add to it.
  for (const fs::path& dir : split_search_path(command_search_path())) {
    for (const std::string& name : names) push_existing(out, dir / name);
  }
  for (const char* dir : {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin"}) {
    for (const std::string& name : names) push_existing(out, fs::path(dir) / name);
  }
  const std::optional<fs::path> private_dir = private_node_dir();
  if (!private_dir) return out;
  const fs::path& node_dir = *private_dir;
  // "current" goes ahead of the folder itself, and within each the bin folder ahead of the top
  // level.
  for (const fs::path& d : {node_dir / "current", node_dir}) {
    for (const std::string& name : names) {
      push_existing(out, d / "bin" / name);
      push_existing(out, d / name);
    }
  }
  std::error_code ec;
  // A missing tree sets ec and only skips this step. The order in which folders are listed is
  // unspecified, so nothing may rely on which version comes first.
  fs::directory_iterator it(node_dir, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code kind_ec;
      // A link to a folder does not count as a versioned folder.
      if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
      for (const std::string& name : names) push_existing(out, it->path() / "bin" / name);
    }
  }
  return out;
}

void lead_search_path(Environment& env, const std::vector<std::string>& dirs) {
  std::string joined;
  for (const std::string& dir : dirs) {
    // Returns before env is touched, so one unusable folder leaves PATH as it was instead of half
    // extended.
    if (dir.find(':') != std::string::npos) return;
    joined += dir;
    joined += ':';
  }
  // The current entries unchanged, empty ones included.
  const auto it = env.find("PATH");
  if (it != env.end()) {
    joined += it->second;
  } else if (!joined.empty()) {
    // Drops the last colon when no PATH follows, since a trailing empty entry means the current
    // directory. {"/a", "/b"} gives "/a:/b" here, and "/a:/b:/c" when PATH was "/c".
    joined.pop_back();
  }
  env["PATH"] = joined;
}

Environment controlled_probe_environment(const fs::path& executable) {
  const std::vector<fs::path> nodes = command_candidates({"node", "nodejs"});
  Environment env = process_environment();
  // These can load extra modules or change the output of a Node.js tool and so distort a probe.
  // Both spellings are listed because the map compares names by case.
  for (const char* name : {"NODE_OPTIONS", "node_options", "NODE_PATH", "node_path", "NODE_DEBUG",
                           "node_debug", "NPM_CONFIG_NODE_OPTIONS", "npm_config_node_options"}) {
    env.erase(name);
  }
  std::vector<std::string> dirs;
  const std::string own = executable.parent_path().string();
  // A bare program name has no folder, and an empty entry would put the working directory in
  // front.
  if (!own.empty()) dirs.push_back(own);
  for (const fs::path& node : nodes) {
    const std::string dir = node.parent_path().string();
    if (dir.empty() || std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
    dirs.push_back(dir);
  }
  lead_search_path(env, dirs);
  return env;
}

Result<CommandOutput> run_command_timeout(const Command& command,
                                          std::chrono::milliseconds limit) {
  // The steady clock keeps the limit independent of changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string stem = "kovra-codex-" + std::to_string(::getpid()) + "-" +
                           std::to_string(nanos < 0 ? 0 : nanos);
  // Files, unlike pipes, neither fill up and block the child nor keep the reader waiting while
  // some descendant still holds the write end.
  CaptureFile out_file;
  CaptureFile err_file;
  KOVRA_TRY(create_capture(out_file, stem, ".out"));
  KOVRA_TRY(create_capture(err_file, stem, ".err"));

  pid_t pid = -1;
  const int rc = spawn_in_session(command, out_file.fd, err_file.fd, pid);
  if (rc != 0) return KovraError::io(rc);
  // Gives -1 where the kernel has no pidfds; wait_a_moment then sleeps instead. The guard below
  // closes a valid one on every return.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  struct PidFd {
    int fd;
    ~PidFd() {
      if (fd >= 0) ::close(fd);
    }
  } pidfd_guard{pidfd};

  for (;;) {
    // Checked before the wait, so a child that has just ended with too much output is refused as
    // well. Exactly 8388608 bytes still pass.
    if (out_file.size() > kOutputLimit || err_file.size() > kOutputLimit) {
      kill_and_reap(pid);
      return KovraError::io_message(std::string(kOutputLimitMessage));
    }
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno != EINTR) {
      const KovraError error = KovraError::last_os_error();
      kill_and_reap(pid);
      return error;
    }
    // Only the direct child is waited for; the output is what the files hold at this moment, even
    // if something it started is still writing.
    if (done == pid) {
      CommandOutput output;
      output.wait_status = status;
      output.out = out_file.read_all();
      output.err = err_file.read_all();
      return output;
    }
    // Comes after the wait, so a child that has already ended delivers its output even when the
    // limit has passed, and a limit of zero still gets one look.
    if (std::chrono::steady_clock::now() - started >= limit) {
      kill_and_reap(pid);
      return KovraError::io_message(std::string(kTimedOutMessage));
    }
    wait_a_moment(pidfd);
  }
}

Result<void> start_detached(const Command& command) {
  pid_t pid = -1;
  const int rc = spawn_in_session(command, -1, -1, pid);
  if (rc != 0) return KovraError::io(rc);
  // The pid is captured by value because this function returns before the thread is done. The
  // thread only prevents a zombie; the exit status is discarded.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace kovra_agents::process
