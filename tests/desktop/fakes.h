// Fakes of the platform's interfaces for the shell's tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace kovra_test {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_platform::Json;

// Everything the fakes were asked, in order, as short texts.
class CallLog {
 public:
  // Called from whichever thread drives a fake. Waiters are woken on each entry and recheck their
  // own count.
  void add(std::string entry) {
    std::lock_guard lock(m_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so a test can inspect it while other threads go on
  // adding.
  std::vector<std::string> entries() const {
    std::lock_guard lock(m_);
    return entries_;
  }
  // True as soon as n or more entries exist, even if they came before the call; false when the
  // timeout passes first. Entries are never removed, so a count once reached stays reached, but
  // the log may already hold more than n.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return entries_.size() >= n; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// The getters answer from fields the test sets, and the setters record what was asked. Apart from
// front and the log, the fields have no synchronisation, so a test must not change them while
// another thread uses the window.
class FakeWindow : public kovra_platform::Window {
 public:
  explicit FakeWindow(CallLog& log) : log_(log) {}
  std::optional<kovra_platform::WorkArea> area;
  // What the getters report. set_inner_size leaves inner alone and stores the request in size
  // instead.
  std::optional<kovra_platform::Size> inner, outer;
  // Outer size reported after set_inner_size: inner plus this frame.
  std::optional<kovra_platform::Size> frame_after_resize;
  // While set, the call returns this error before it logs or stores anything, so a failed resize
  // leaves size at its earlier value.
  std::optional<KovraError> fail_resize, fail_show;
  std::atomic<bool> front{false};

  std::optional<kovra_platform::WorkArea> work_area() override { return area; }
  std::optional<kovra_platform::Size> inner_size() override { return inner; }
  std::optional<kovra_platform::Size> outer_size() override { return outer; }
  Result<void> set_min_inner_size(kovra_platform::Size s) override {
    min = s;
    log_.add("min " + text(s));
    return {};
  }
  Result<void> set_inner_size(kovra_platform::Size s) override {
    if (fail_resize) return *fail_resize;
    size = s;
    log_.add("size " + text(s));
    // Imitates a system that adds its frame after a resize: asking for 400x300 with a frame of
    // 16x39 makes outer 416x339. With no frame set, outer keeps its value.
    if (frame_after_resize)
      outer = kovra_platform::Size{s.width + frame_after_resize->width,
                                   s.height + frame_after_resize->height};
    return {};
  }
  Result<void> set_outer_position(kovra_platform::Point p) override {
    position = p;
    log_.add("move " + std::to_string(p.x) + "," + std::to_string(p.y));
    return {};
  }
  Result<void> show() override {
    if (fail_show) return *fail_show;
    log_.add("show");
    return {};
  }
  Result<void> hide() override {
    log_.add("hide");
    return {};
  }
  Result<void> unminimize() override {
    log_.add("unminimize");
    return {};
  }
  Result<void> focus() override {
    log_.add("focus");
    return {};
  }
  bool in_front() override { return front; }

  // The last values passed to the setters, empty until the first successful call.
  std::optional<kovra_platform::Size> min, size;
  std::optional<kovra_platform::Point> position;

 private:
  static std::string text(kovra_platform::Size s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
  }
  CallLog& log_;
};

class FakePage : public kovra_platform::Page {
 public:
  explicit FakePage(CallLog& log) : log_(log) {}
  // Runs inside emit, before the event is recorded (to stall the caller).
  std::function<void(std::string_view event, const Json& payload)> before_emit;
  // The hook runs outside the log's lock, so a stalled page does not block threads that read or
  // add entries.
  void emit(std::string_view event, const Json& payload) override {
    if (before_emit) before_emit(event, payload);
    log_.add("event " + std::string(event) + " " + payload.dump());
  }

 private:
  CallLog& log_;
};

class FakeNotifier : public kovra_platform::Notifier {
 public:
  explicit FakeNotifier(CallLog& log) : log_(log) {}
  // While set, post fails with an Io error carrying this text and logs nothing, so a refused
  // notice is absent from the log.
  std::optional<std::string> refuse_with;
  Result<void> post(std::string_view title, std::string_view body) override {
    if (refuse_with) return KovraError(kovra_core::ErrorCode::Io, *refuse_with);
    log_.add("notify " + std::string(title) + " / " + std::string(body));
    return {};
  }

 private:
  CallLog& log_;
};

class FakeOpener : public kovra_platform::Opener {
 public:
  explicit FakeOpener(CallLog& log) : log_(log) {}
  std::optional<std::string> refuse_with;
  Result<void> open_uri(std::string_view uri) override {
    // A refused address is not logged either, so an "open" entry means the call succeeded.
    if (refuse_with) return KovraError(kovra_core::ErrorCode::Io, *refuse_with);
    log_.add("open " + std::string(uri));
    return {};
  }

 private:
  CallLog& log_;
};

// A shell whose every part does nothing and whose main thread is a new
// thread per posted job (joined when the shell goes); tests override what
// they watch.
class ThreadedStubShell : public kovra_platform::Shell {
 public:
  ~ThreadedStubShell() override {
    // Destroying a std::thread that is still joinable ends the process. Joining in the destructor
    // body also keeps the log, window and page alive until the jobs are done. A job that never
    // returns blocks here.
    for (auto& t : threads_) t.join();
  }
  kovra_platform::Window& window() override { return window_; }
  kovra_platform::Page& page() override { return page_; }
  void set_appearance(kovra_platform::Appearance) override {}
  Result<void> install_tray(const std::vector<kovra_platform::MenuItem>&,
                            std::function<void(const std::string&)>) override {
    return {};
  }
  void set_tray_menu(const std::vector<kovra_platform::MenuItem>&) override {}
  // Each job starts at once on its own thread, so jobs can overlap and finish out of order. The
  // vector has no lock; calls to post must not run at the same time.
  void post(std::function<void()> job) override { threads_.emplace_back(std::move(job)); }
  int run() override { return 0; }
  void quit(int) override {}
  // The callback is dropped without an answer; a test that needs a script result has to override
  // this.
  void run_page_script(std::string, std::function<void(Result<std::string>)>) override {}

  // Must stay ahead of window_ and page_, which bind to it during construction.
  CallLog log;
  FakeWindow window_{log};

 private:
  FakePage page_{log};
  std::vector<std::thread> threads_;
};

}  // namespace kovra_test
