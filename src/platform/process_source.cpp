/*
 * Reads /proc to list process names, find executables and tell whether a recorded process still
 * runs. The listing and executable lookups go through a source that one atomic pointer can
 * replace, while the identity functions read /proc directly and ignore that override.
 * own_identity() captures pid, start time and boot id, and is_running() later reads the same
 * values afresh and compares them. Failed reads give empty results or false, not errors.
 */
#include "platform/process_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>

namespace kovra_platform {

namespace {

// The kernel keeps at most this many bytes of a process's own name.
constexpr std::size_t kCommBytes = 15;

// The whole of a small /proc file, or nullopt when it cannot be read.
std::optional<std::string> read_small(const std::string& path, std::size_t cap) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links earlier
  // in the path are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // One read may return only part of the file, so this goes on until end of file or `cap`. The
  // last read can overshoot: with a cap of 64, a 100-byte file is read whole and then cut to 64.
  while (out.size() < cap) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > cap) out.resize(cap);
  return out;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  // readlink() cuts a long target silently, so a full buffer counts as possibly cut: 4095 bytes is
  // the longest target accepted.
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Null means the /proc reader. The pointer owns nothing, so a source put here must outlive its
// use.
std::atomic<ProcessSource*> g_override{nullptr};

// The start time of `pid` from /proc/<pid>/stat: field 22, counted after
// the command name, which itself may hold spaces and parentheses. None for
// a process that has ended (also one whose parent has not yet reaped it).
std::optional<std::uint64_t> start_time_of(pid_t pid) {
  const std::optional<std::string> stat = read_small("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  // The last ')' ends the name, since no later field holds one: in "7 (a) b) S 1" the fields
  // resume at S.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  // Fields 3 to 21 come first.
  for (int field = 3; field <= 22; ++field) {
    at = stat->find_first_not_of(' ', at);
    if (at == std::string::npos) return std::nullopt;
    // find() gives npos for the last field, which then ends at the end of the text.
    const std::size_t end = std::min(stat->find(' ', at), stat->size());
    if (field == 3 && ((*stat)[at] == 'Z' || (*stat)[at] == 'X')) return std::nullopt;
    if (field == 22) {
      std::uint64_t value = 0;
      for (std::size_t i = at; i < end; ++i) {
        const char c = (*stat)[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

std::optional<std::string> boot_id() {
  std::optional<std::string> id = read_small("/proc/sys/kernel/random/boot_id", 64);
  if (!id) return std::nullopt;
  while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) id->pop_back();
  return id;
}

}  // namespace

ProcProcessSource::ProcProcessSource(std::string proc_root) : root_(std::move(proc_root)) {}

std::vector<ProcessName> ProcProcessSource::processes() {
  std::vector<ProcessName> out;
  DIR* dir = ::opendir(root_.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view id = entry->d_name;
    // Skips entries such as "self". Nine digits at most keep the number within pid_t, and
    // std::stol below cannot throw.
    if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const std::string base = root_ + "/" + std::string(id);
    std::optional<std::string> comm = read_small(base + "/comm", 64);
    if (!comm) continue;  // ended meanwhile
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    std::string name = std::move(*comm);
    // A shorter name is surely whole. "gnome-terminal-server" appears as "gnome-terminal-",
    // exactly 15 bytes, and argv[0] can restore the rest.
    if (name.size() == kCommBytes) {
      // Possibly cut: the first argument or the executable may carry the
      // whole name.
      std::string candidate;
      if (std::optional<std::string> cmdline = read_small(base + "/cmdline", 65536)) {
        const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
        candidate = std::string(base_name(argv0));
      }
      // argv[0] is the process's own to choose and may be empty, so it counts only when it extends
      // the name; otherwise the executable is tried.
      if (candidate.size() <= name.size() || candidate.compare(0, name.size(), name) != 0) {
        candidate.clear();
        if (std::optional<std::string> exe = read_link(base + "/exe")) {
          candidate = std::string(base_name(*exe));
        }
      }
      // Checked again because the candidate may now come from the executable. If neither fits, the
      // 15-byte name stays.
      if (candidate.size() > name.size() && candidate.compare(0, name.size(), name) == 0) {
        name = std::move(candidate);
      }
    }
    out.push_back(ProcessName{static_cast<pid_t>(std::stol(std::string(id))), std::move(name)});
  }
  ::closedir(dir);
  return out;
}

std::optional<std::string> ProcProcessSource::executable(pid_t pid) {
  return read_link(root_ + "/" + std::to_string(pid) + "/exe");
}

std::optional<ProcessIdentity> own_identity() {
  const pid_t pid = ::getpid();
  const std::optional<std::uint64_t> start = start_time_of(pid);
  std::optional<std::string> boot = boot_id();
  if (!start || !boot) return std::nullopt;
  return ProcessIdentity{pid, *start, std::move(*boot)};
}

bool is_running(const ProcessIdentity& who) {
  if (who.pid <= 0) return false;
  // Start times count from boot, so an equal pid and start time prove nothing unless the boot is
  // the same.
  const std::optional<std::string> boot = boot_id();
  if (!boot || *boot != who.boot_id) return false;
  const std::optional<std::uint64_t> start = start_time_of(who.pid);
  return start && *start == who.start_time;
}

ProcessSource& process_source() {
  if (ProcessSource* s = g_override.load()) return *s;
  static ProcProcessSource proc;
  return proc;
}

// Remembers the source it replaces, so scopes can nest, provided they end in reverse order.
ScopedProcessSource::ScopedProcessSource(ProcessSource& source)
    : previous_(g_override.exchange(&source)) {}

ScopedProcessSource::~ScopedProcessSource() { g_override.store(previous_); }

}  // namespace kovra_platform
