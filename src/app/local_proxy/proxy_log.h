// The proxy's log lines: to standard error unless a sink is installed (the
// desktop shell installs its logger; tests may capture the lines).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kovra_app::local_proxy {

enum class LogLevel { Info, Warn };
using LogSink = std::function<void(LogLevel, std::string_view)>;

void set_log_sink(LogSink sink);
void log(LogLevel level, std::string_view line);

}  // namespace kovra_app::local_proxy
