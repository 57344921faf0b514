#include "platform/process_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

namespace kovra_platform {

namespace {

// The kernel keeps at most this many bytes of a process's own name.
constexpr std::size_t kCommBytes = 15;

// The whole of a small /proc file, or nullopt when it cannot be read.
std::optional<std::string> read_small(const std::string& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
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
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::atomic<ProcessSource*> g_override{nullptr};

}  // namespace

ProcProcessSource::ProcProcessSource(std::string proc_root) : root_(std::move(proc_root)) {}

std::vector<ProcessName> ProcProcessSource::processes() {
  std::vector<ProcessName> out;
  DIR* dir = ::opendir(root_.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view id = entry->d_name;
    if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const std::string base = root_ + "/" + std::string(id);
    std::optional<std::string> comm = read_small(base + "/comm", 64);
    if (!comm) continue;  // ended meanwhile
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    std::string name = std::move(*comm);
    if (name.size() == kCommBytes) {
      // Possibly cut: the first argument or the executable may carry the
      // whole name.
      std::string candidate;
      if (std::optional<std::string> cmdline = read_small(base + "/cmdline", 65536)) {
        const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
        candidate = std::string(base_name(argv0));
      }
      if (candidate.size() <= name.size() || candidate.compare(0, name.size(), name) != 0) {
        candidate.clear();
        if (std::optional<std::string> exe = read_link(base + "/exe")) {
          candidate = std::string(base_name(*exe));
        }
      }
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

ProcessSource& process_source() {
  if (ProcessSource* s = g_override.load()) return *s;
  static ProcProcessSource proc;
  return proc;
}

ScopedProcessSource::ScopedProcessSource(ProcessSource& source)
    : previous_(g_override.exchange(&source)) {}

ScopedProcessSource::~ScopedProcessSource() { g_override.store(previous_); }

}  // namespace kovra_platform
