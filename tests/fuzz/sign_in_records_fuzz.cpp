// Outside text that the sign-in reads: an ID token with the issuer's key set,
// a token reply, a stored session and a cached access record. None of them
// may crash the reader, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/id_token.h"
#include "auth/session.h"
#include "auth/token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The token and the key set are split at the first NUL byte.
  const std::size_t split = input.find('\0');
  const std::string_view token = input.substr(0, split);
  const std::string_view jwks = split == std::string_view::npos ? "" : input.substr(split + 1);
  (void)kovra_auth::id_token::verify(token, jwks, {"https://issuer", "client", "nonce", 1000, 60});
  (void)kovra_auth::token::parse_token_response(input);
  (void)kovra_auth::token::classify(400, input);
  (void)kovra_auth::session::parse_session(input);
  (void)kovra_auth::session::cached_access_decode(input, std::string(64, 'a'), 1000);
  return 0;
}
