/*
 * Hashes bytes with OpenSSL in one call, returning either the raw 32 bytes or their hex text, and
 * compares strings without stopping at the first difference.
 */
#include "core/digest.h"

#include <openssl/evp.h>

#include "core/encoding.h"

namespace kovra_core::digest {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure, which we treat as fatal.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const auto d = sha256(bytes);
  return encoding::hex_lower(
      std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences accumulate in diff, so a later equal byte can't clear an earlier mismatch.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace kovra_core::digest
