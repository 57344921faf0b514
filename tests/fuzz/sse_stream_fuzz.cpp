// A relay's event stream gives the same events and the same verdict however
// the network cuts it into chunks; the readers of Retry-After and of a
// Responses reply take any bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/responses.h"
#include "api/streaming.h"
#include "core/net/http_date.h"

namespace {

using kovra_api::streaming::SseEvent;
using kovra_api::streaming::SseParser;

struct Outcome {
  std::vector<SseEvent> events;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

constexpr std::size_t kLimit = 4096;

Outcome run(std::string_view stream, std::size_t chunk) {
  SseParser parser(kLimit);
  Outcome out;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    auto events = parser.feed(stream.substr(at, chunk));
    if (!events.ok()) {
      out.error = events.error().message();
      return out;
    }
    out.events.insert(out.events.end(), events->begin(), events->end());
  }
  auto rest = parser.finish();
  if (!rest.ok()) out.error = rest.error().message();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = run(text, text.size() + 1);
  const Outcome pieces = run(text, chunk);
  // Within the limit the cut changes neither the verdict nor, on success,
  // the events (a failed feed hands out none of its chunk's events, so after
  // a failure the events seen depend on the cut). Past the limit, which
  // error comes first depends on how much was fed at once.
  if (text.size() <= kLimit) {
    if (whole.error != pieces.error) std::abort();
    if (whole.error.empty() && whole.events != pieces.events) std::abort();
  }

  kovra_api::client::ResponsesStreamVerification verification;
  for (const SseEvent& e : whole.events) {
    if (!verification.consume(e).ok()) break;
  }
  (void)verification.finish();
  (void)kovra_api::client::validate_responses_success(text);
  (void)kovra_core::http_date::retry_after_seconds(
      text, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)),
      kovra_core::http_date::DateForms::Message);
  return 0;
}
