// Reply heads from a provider or a proxy: never a crash; a head that parses
// is written again (status line and header lines) and parses back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/codex_recovery/handshake.h"

namespace recovery = kovra_agents::codex_recovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  auto reply = recovery::parse_reply_head(head);
  if (!reply) return 0;
  if (reply->status < 100 || reply->status > 999) std::abort();
  std::string written = "HTTP/1.1 " + std::to_string(reply->status) + "\r\n";
  for (const auto& [name, value] : reply->headers) written += name + ": " + value + "\r\n";
  written += "\r\n";
  auto again = recovery::parse_reply_head(written);
  if (!again || !(*again == *reply)) std::abort();
  // The judgement of an upgrade reads any head without harm.
  (void)recovery::valid_upgrade(reply->status, reply->headers, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  return 0;
}
