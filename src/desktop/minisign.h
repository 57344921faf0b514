// minisign signatures (Ed25519 through libsodium): the public key the build
// trusts and the check of a signature file against a message.
//
// A public key is given either as its key line (base64 of "Ed", the 8-byte
// key id and the 32-byte key) or as the base64 text of a whole public-key
// file (its comment line and its key line). A signature is the text of a
// ".minisig" file or the base64 text of one. Both the legacy ("Ed") and the
// pre-hashed ("ED", BLAKE2b-512) forms are verified, and so is the global
// signature over the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kovra_desktop::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// INVALID_INPUT when the text is not a minisign Ed25519 public key.
kovra_core::Result<PublicKey> parse_public_key(std::string_view text);

// The key id as minisign prints it: the little-endian 64-bit number in
// upper-case hexadecimal without leading zeros.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

enum class Verdict {
  Valid,
  Malformed,     // not base64, not a signature file, unknown algorithm
  KeyMismatch,   // signed by another key than the trusted one
  BadSignature,  // the signature or the trusted comment's signature fails
};

std::string_view verdict_name(Verdict verdict);

// Checks `signature` (file text or its base64) over `message` with `key`.
// When valid and `trusted_comment` is given, it receives the signed trusted
// comment (the text after "trusted comment: ").
Verdict verify(const PublicKey& key, std::string_view message, std::string_view signature,
               std::string* trusted_comment = nullptr);

// Whether a trusted comment binds a package to one release: among its
// tab-separated "name:value" fields it has "version:<version>" and
// "file:<file>" (other fields, such as minisign's "timestamp:", may stand
// beside them). So a package signed for an older release cannot be offered
// again under a newer version or another file name.
bool names_release(std::string_view trusted_comment, std::string_view version,
                   std::string_view file);

}  // namespace kovra_desktop::minisign
