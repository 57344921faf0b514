#include "app/local_proxy/proxy_log.h"

#include <cstdio>
#include <mutex>

namespace kovra_app::local_proxy {
namespace {
std::mutex sink_mutex;
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

void set_log_sink(LogSink s) {
  std::lock_guard lock(sink_mutex);
  sink() = std::move(s);
}

void log(LogLevel level, std::string_view line) {
  std::lock_guard lock(sink_mutex);
  if (sink()) {
    sink()(level, line);
    return;
  }
  std::fprintf(stderr, "[local_proxy] %s %.*s\n", level == LogLevel::Warn ? "WARN" : "INFO",
               static_cast<int>(line.size()), line.data());
}

}  // namespace kovra_app::local_proxy
