#include "desktop/process_stop.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/encoding.h"
#include "core/paths.h"
#include "core/runtime/runtime.h"

namespace kovra_desktop {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;

namespace {

std::string normalise(std::string_view path) {
  std::string out = kovra_core::encoding::utf8_lossy(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The parent and start time from /proc/<pid>/stat: the fields after the
// command name, which itself may hold spaces and parentheses.
bool read_stat(pid_t pid, ProcessEntry& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  // fields[0] is the state (field 3); the parent is field 4, the start time field 22.
  if (fields.size() < 20) return false;
  try {
    const long parent = std::stol(fields[1]);
    if (parent > 0) entry.parent = static_cast<pid_t>(parent);
    entry.start_time = std::stoull(fields[19]);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

class Pidfd {
 public:
  explicit Pidfd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  Pidfd(const Pidfd&) = delete;
  Pidfd& operator=(const Pidfd&) = delete;
  Pidfd(Pidfd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ~Pidfd() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // 0, or the errno of the refusal.
  int signal(int sig) const {
    if (::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0) return 0;
    return errno;
  }
  bool exited() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_;
};

// Opens the process and checks that the pid still names the process of the
// listing; nullopt when it is gone or is another process now.
std::optional<Pidfd> open_checked(const ProcessEntry& listed) {
  Pidfd fd(listed.pid);
  if (!fd.valid()) return std::nullopt;
  // Read after the pidfd exists: if this still describes the listed
  // process, the pidfd refers to it and to nothing else.
  const std::optional<ProcessEntry> now = read_process(listed.pid);
  if (!now || now->executable != listed.executable || now->uid != listed.uid ||
      now->start_time != listed.start_time) {
    return std::nullopt;
  }
  return fd;
}

}  // namespace

Json StopProcessesResult::to_json() const {
  Json out = Json::object();
  out["target"] = target;
  out["stopped"] = stopped;
  out["failed"] = failed;
  return out;
}

std::optional<ProcessEntry> read_process(pid_t pid) {
  ProcessEntry entry;
  entry.pid = pid;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  entry.uid = st.st_uid;
  if (!read_stat(pid, entry)) return std::nullopt;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
  if (!ec) entry.executable = exe.string();
  return entry;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    if (auto entry = read_process(static_cast<pid_t>(pid))) out.push_back(std::move(*entry));
  }
  ::closedir(dir);
  return out;
}

bool client_process_matches(std::string_view target, std::string_view executable,
                            std::string_view home_text) {
  const std::string path = normalise(executable);
  const std::string home = normalise(home_text);
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto under = [&](std::string_view rest) { return path.starts_with(home + std::string(rest)); };
  const bool in_local_bin = under("/.local/bin/");
  if (target == "claude") {
    if ((name == "claude" || name == "claude.exe") &&
        (in_local_bin || under("/.claude/") || under("/.local/share/claude/") ||
         contains(path, "/windowsapps/claude_"))) {
      return true;
    }
    if (contains(path, "/claude.app/contents/frameworks/claude helper")) return true;
    return name == "claude" && contains(path, "/claude.app/contents/macos/");
  }
  if (target == "codex") {
    if ((name == "codex" || name == "codex.exe" || name.starts_with("codex-")) &&
        (in_local_bin || under("/.codex/") || contains(path, "/openai/codex/"))) {
      return true;
    }
    if (name == "chatgpt" && contains(path, "/chatgpt.app/contents/macos/")) return true;
    if (name == "chatgpt.exe" && contains(path, "/windowsapps/openai.codex_")) return true;
    return name == "codex" && contains(path, "/codex.app/contents/macos/");
  }
  return false;
}

std::vector<ProcessEntry> stop_candidates(const std::vector<ProcessEntry>& table, pid_t self,
                                          std::string_view target, std::string_view home) {
  std::map<pid_t, const ProcessEntry*> by_pid;
  for (const auto& e : table) by_pid.emplace(e.pid, &e);
  const auto own = by_pid.find(self);
  if (own == by_pid.end() || !own->second->uid) return {};
  const uid_t own_uid = *own->second->uid;

  std::set<pid_t> protect;
  for (pid_t p = self;;) {
    if (!protect.insert(p).second) break;
    const auto it = by_pid.find(p);
    if (it == by_pid.end() || !it->second->parent) break;
    p = *it->second->parent;
  }

  std::vector<ProcessEntry> out;
  for (const auto& e : table) {
    if (protect.contains(e.pid) || !e.uid || *e.uid != own_uid || !e.executable) continue;
    if (client_process_matches(target, *e.executable, home)) out.push_back(e);
  }
  return out;
}

StopProcessesResult stop_processes(const std::string& target, const StopOptions& options) {
  StopProcessesResult result{target, 0, 0};
  const std::vector<ProcessEntry> table = options.list ? options.list() : list_processes();
  const pid_t self = options.self != 0 ? options.self : ::getpid();
  const std::string home = kovra_core::paths::home_dir().string();

  std::vector<Pidfd> asked;
  for (const ProcessEntry& candidate : stop_candidates(table, self, target, home)) {
    std::optional<Pidfd> fd = open_checked(candidate);
    if (!fd) {
      ++result.failed;  // ended, or the pid names another process now
      continue;
    }
    const int err = fd->signal(SIGTERM);
    if (err == 0) {
      asked.push_back(std::move(*fd));
    } else {
      ++result.failed;
    }
  }

  // Wait for the processes to quit, up to the grace period.
  const auto deadline = std::chrono::steady_clock::now() + options.grace;
  for (;;) {
    std::vector<pollfd> waiting;
    for (const Pidfd& fd : asked) {
      if (!fd.exited()) waiting.push_back({fd.fd(), POLLIN, 0});
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (waiting.empty() || left.count() <= 0) break;
    const int step = static_cast<int>(std::min<std::int64_t>(left.count(), 100));
    (void)::poll(waiting.data(), waiting.size(), step);
  }

  for (const Pidfd& fd : asked) {
    if (fd.exited()) {
      ++result.stopped;
      continue;
    }
    const int err = fd.signal(SIGKILL);
    // ESRCH: it ended on its own after all.
    if (err == 0 || err == ESRCH) {
      ++result.stopped;
    } else {
      ++result.failed;
    }
  }
  return result;
}

Result<StopProcessesResult> stop_client_processes(const std::string& target,
                                                  const StopOptions& options) {
  if (target != "claude" && target != "codex") {
    return KovraError(ErrorCode::ConfigAmbiguous, "不支持的客户端进程目标。");
  }
  try {
    auto task = kovra_core::runtime::run_blocking([target, options] { return stop_processes(target, options); });
    return task.join();
  } catch (...) {
    return KovraError(ErrorCode::Internal, "客户端进程关闭任务未完成。");
  }
}

void register_process_commands(commands::CommandTable& table, const StopOptions& options) {
  table.set_handler("stop_client_processes", [options](const commands::Args& a) -> Result<Json> {
    return KOVRA_TRY(stop_client_processes(a.text("target"), options)).to_json();
  });
}

}  // namespace kovra_desktop
