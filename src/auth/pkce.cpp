#include "auth/pkce.h"

#include "core/digest.h"
#include "core/encoding.h"

namespace kovra_auth::pkce {

namespace enc = kovra_core::encoding;

kovra_core::Result<Pkce> make() {
  kovra_core::Result<std::string> bytes = enc::secure_random_bytes(32);
  if (!bytes.ok()) return std::move(bytes).error();
  Pkce out;
  out.verifier = kovra_core::SecretString(enc::base64url_encode(*bytes));
  kovra_core::wipe(*bytes);
  out.challenge = s256_challenge(out.verifier.view());
  return out;
}

std::string s256_challenge(std::string_view verifier) {
  const auto digest = kovra_core::digest::sha256(verifier);
  return enc::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

kovra_core::Result<std::string> random_token(std::size_t bytes) {
  kovra_core::Result<std::string> raw = enc::secure_random_bytes(bytes);
  if (!raw.ok()) return std::move(raw).error();
  return enc::base64url_encode(*raw);
}

}  // namespace kovra_auth::pkce
