// A program that runs beside a test and talks over its standard streams: a
// peer server started by the test, which prints a line when it is ready,
// answers commands line by line, and stops when its standard input closes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kovra_test {

class ChildProcess {
 public:
  // How the object ends the program: by closing its standard input (it
  // then has up to 5 s to end before it is killed), or by killing it at
  // once, for programs that never read their input; those also die with
  // the test process.
  enum class Stop { close_input, kill };

  // Starts argv[0] (looked up in PATH when it has no "/") with argv; its
  // standard error goes to this process's.
  explicit ChildProcess(const std::vector<std::string>& argv, Stop stop = Stop::close_input);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line it prints, without the line end; nullopt on time-out or
  // when it has closed its output.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void write_line(const std::string& line);

 private:
  Stop stop_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace kovra_test
