/*
 * Runs a program with two pipes as its standard input and output and trades lines with it. The
 * constructor forks and keeps the parent's end of each pipe; write_line fills one, and read_line
 * drains the other into pending_, which holds bytes past a line end for the next call. The
 * destructor ends and reaps the child as stop_ selects.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kovra_test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Stop stop) : stop_(stop) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");
  // A peer that died must not take the test down with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  int in[2], out[2];
  // Close-on-exec drops the child's spare copies of the pipe ends, while the dup2 copies on 0 and
  // 1 survive. A child that kept in[1] would never see its input close.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    if (stop == Stop::kill) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that dies after prctl; a changed parent id shows
      // that it died before.
      if (::getppid() != parent) ::_exit(127);
    }
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvp(argp[0], argp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

ChildProcess::~ChildProcess() {
  if (in_ >= 0) ::close(in_);
  for (int i = 0; stop_ == Stop::close_input && i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Marks the child as reaped, so the kill below cannot hit a reused process id.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks before polling, since one read can bring several lines: "a\nb\n" returns "a" now and
    // "b" on the next call without a read.
    const std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void ChildProcess::write_line(const std::string& line) {
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("ChildProcess: write failed");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kovra_test
