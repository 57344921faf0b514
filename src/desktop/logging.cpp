/*
 * Sets up the process's default spdlog logger, whose threshold comes from an environment variable
 * read once during installation. From then on, each record that passes the threshold is formatted,
 * masked and written to standard output by a custom sink. The base sink holds its mutex around the
 * formatting and writing, so lines from different threads do not mix.
 */
#include "desktop/logging.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "core/redact.h"

namespace kovra_desktop::logging {
namespace {

std::optional<spdlog::level::level_enum> level_name(std::string_view text) {
  std::string lower;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// Writes records to standard output with every secret-looking text masked.
class MaskingStdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // Masking runs on the finished line, so a secret is caught whether it came from the message
    // text or from a formatted argument.
    const std::string masked =
        kovra_core::redact::full_mask(std::string_view(formatted.data(), formatted.size()));
    std::fwrite(masked.data(), 1, masked.size(), stdout);
  }
  void flush_() override { std::fflush(stdout); }
};

}  // namespace

spdlog::level::level_enum parse_level(std::string_view directives) {
  std::optional<spdlog::level::level_enum> chosen;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    std::string_view item = directives.substr(0, comma);
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (const auto eq = item.find('='); eq != std::string_view::npos) item = item.substr(eq + 1);
    if (auto level = level_name(item)) {
      // A smaller level is more verbose, so "warn,ui=debug" gives debug; "off" is the largest and
      // wins only when no other readable level is present.
      if (!chosen || *level < *chosen) chosen = *level;
    }
  }
  return chosen.value_or(spdlog::level::err);
}

void install() {
  static std::atomic<bool> installed{false};
  // The exchange is atomic, so of two threads calling at once exactly one goes on.
  if (installed.exchange(true)) {
    std::fputs("a logger is already installed\n", stderr);
    std::abort();
  }
  const char* env = std::getenv(kLevelVariable);
  auto logger = std::make_shared<spdlog::logger>("kovra", std::make_shared<MaskingStdoutSink>());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  logger->set_level(parse_level(env ? env : ""));
  // Every record is flushed as it is written, so an abrupt end loses none to buffering.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace kovra_desktop::logging
