/*
 * Runs a child process with given arguments, environment changes and input, and collects its
 * output, error text and exit code. run_process does the work in order: build the argument and
 * environment arrays, create the pipes, fork, serve the pipes until all are closed, then reap the
 * child. The codex helpers layer a fixed environment and a time limit on top of it.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kovra_test {
namespace {

// The -1 matters as much as the close: the loop in run_process, poll and drain all take a negative
// descriptor as finished.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const std::string& input) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty argv");
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are made.
  std::vector<std::string> env_strings;
  // Inherited variables named in env are left out here, so an override never appears twice. With
  // HOME mapped to nullopt it is gone; mapped to "/x", the next loop adds "HOME=/x".
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  // The pointers are taken only once env_strings is complete, since growing that vector could move
  // its strings.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  // dup2 clears close-on-exec on 0, 1 and 2, so the child keeps just those. If it also kept in[1],
  // it would never see the end of its own input.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  // execve does no PATH search, so argv[0] must be a path. When it fails, the child ends with 127,
  // which the caller sees as the exit code.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  // The parent must drop the child's ends: while it held out[1] or err[1], reading would never
  // reach end of file.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);

  // The child may fill a pipe before it reads its input: serve all three at
  // once.
  ::signal(SIGPIPE, SIG_IGN);
  ProcessResult result;
  std::size_t written = 0;
  // With nothing to send, closing at once gives the child end of file on its input.
  if (input.empty()) close_fd(in[1]);
  while (in[1] >= 0 || out[0] >= 0 || err[0] >= 0) {
    pollfd fds[3] = {{in[1], POLLOUT, 0}, {out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A child that stops reading early makes write fail with EPIPE instead of raising a signal;
    // the input is then closed and output is still collected.
    if (in[1] >= 0 && fds[0].revents != 0) {
      const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == input.size()) close_fd(in[1]);
    }
    // A hangup also sets revents, so read gets to return 0 and close the pipe. An interrupted read
    // leaves it open for the next round.
    const auto drain = [](int& fd, short revents, std::string& to) {
      if (fd < 0 || revents == 0) return;
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        to.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(fd);
      }
    };
    drain(out[0], fds[1].revents, result.out);
    drain(err[0], fds[2].revents, result.err);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; a child killed by a signal gives -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::optional<std::string> codex_cli() {
  const std::string cli = std::string(KOVRA_SOURCE_DIR) + "/tests/peers-codex/node_modules/.bin/codex";
  if (::access(cli.c_str(), X_OK) != 0) return std::nullopt;
  return cli;
}

ProcessResult run_codex(const std::string& cli, const std::string& codex_home, const std::string& home,
                        const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& extra) {
  std::map<std::string, std::optional<std::string>> env = {{"CODEX_HOME", codex_home},
                                                           {"HOME", home},
                                                           {"OPENAI_API_KEY", std::nullopt},
                                                           {"CODEX_API_KEY", std::nullopt},
                                                           {"OPENAI_BASE_URL", std::nullopt},
                                                           {"NO_COLOR", "1"}};
  // Applied last, so extra can replace any default above, even put back a removed key.
  for (const auto& [name, value] : extra) env[name] = value;
  // After 180 seconds timeout ends the command and itself exits with 124.
  std::vector<std::string> argv = {"/usr/bin/timeout", "180", cli};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, env);
}

ProcessResult run_codex_exec(const std::string& cli, const std::string& codex_home,
                             const std::string& home,
                             const std::map<std::string, std::optional<std::string>>& extra) {
  return run_codex(cli, codex_home, home, {"exec", "--skip-git-repo-check", "Answer with one word."}, extra);
}

}  // namespace kovra_test
