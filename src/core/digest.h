// SHA-256 digests: the basis of fingerprints, revisions and integrity checks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovra_core::digest {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Equal length and bytes, compared over the whole length whatever differs
// (for secrets).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kovra_core::digest
