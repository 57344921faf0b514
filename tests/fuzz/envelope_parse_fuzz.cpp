// Reply decoding must turn any status and body into a payload or one of its
// own classified errors: no crash, no leaked reader error, a readable report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/envelope.h"

namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
namespace json = kovra_core::json;

void check(const KovraError& e, std::uint16_t status) {
  switch (e.code()) {
    case ErrorCode::AuthFailed:
    case ErrorCode::RateLimited:
    case ErrorCode::ApiError:
    case ErrorCode::ScopeReconsentRequired:
    case ErrorCode::GroupUnavailable:
    case ErrorCode::QuotaInsufficient:
      break;
    default:
      std::abort();
  }
  const json::Json* s = e.param("status");
  if (s == nullptr) {
    if (e.message() != "success without data") std::abort();
  } else if (*s != status) {
    std::abort();
  }
  if (const json::Json* body = e.param("body")) {
    const std::string& b = body->get_ref<const std::string&>();
    // 300 bytes at most, each invalid byte at worst three bytes of U+FFFD.
    if (b.size() > 3 * kovra_core::envelope::kBodyExcerptBytes) std::abort();
    if (!kovra_core::encoding::is_valid_utf8(b)) std::abort();
  }
  (void)e.to_json_text();
}

template <class T>
void run(std::uint16_t status, std::string_view body) {
  auto r = kovra_core::envelope::parse<T>(status, body);
  if (!r.ok()) check(r.error(), status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  run<json::Json>(status, body);
  run<std::optional<json::Json>>(status, body);
  run<std::map<std::string, std::map<std::string, json::Json>>>(status, body);
  return 0;
}
