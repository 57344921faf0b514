// Proof Key for Code Exchange (RFC 7636, method S256) and the random values
// of an authorization request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/store/secret.h"

namespace kovra_auth::pkce {

struct Pkce {
  kovra_core::SecretString verifier;  // 43 characters of base64url
  std::string challenge;              // base64url(SHA-256(verifier)), no padding
};

// A fresh verifier from 32 random bytes and its S256 challenge.
kovra_core::Result<Pkce> make();
std::string s256_challenge(std::string_view verifier);

// `bytes` random bytes as base64url without padding: the state and nonce of
// an authorization request.
kovra_core::Result<std::string> random_token(std::size_t bytes = 32);

}  // namespace kovra_auth::pkce
