/*
 * Parses minisign public keys and checks signature files against a message held in memory. Both
 * kinds of input are first reduced to plain text lines, whose base64 fields are then cut at fixed
 * offsets. Verification goes from cheap checks of form and key id to the signature over the
 * message, and last to the one over the trusted comment. Only a comment that passed all of this is
 * handed out, and matching it to a release is a separate, purely textual step that the caller must
 * make afterwards.
 */
#include "desktop/minisign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core/encoding.h"

namespace kovra_desktop::minisign {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::error::ErrorCode;

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads arriving together. A result of 1
  // means it was already initialised, so only negative values count as failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Lines without their "\r\n" or "\n" ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Text ending in a newline yields no extra empty line: "a\nb\n" gives two lines, as does
    // "a\nb".
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<PublicKey> key_from_line(std::string_view line) {
  auto raw = kovra_core::encoding::base64_decode(trim(line));
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The exact size makes the fixed-offset
  // copies below stay within the buffer.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// The text of a signature file: as given, or decoded from base64.
std::optional<std::string> signature_file_text(std::string_view signature) {
  signature = trim(signature);
  // The prefix holds a space and a colon, neither of which is in the base64 alphabet, so plain
  // file text cannot be mistaken for an encoded one.
  if (signature.starts_with(kUntrusted)) return std::string(signature);
  auto decoded = kovra_core::encoding::base64_decode(signature);
  if (!decoded || !std::string_view(*decoded).starts_with(kUntrusted)) return std::nullopt;
  return decoded;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  text = trim(text);
  // The bare key line is tried first; the base64 of a whole file fails its size and marker test
  // and falls through to the second form.
  if (auto key = key_from_line(text)) return *key;
  // The base64 text of a whole public-key file.
  if (auto file = kovra_core::encoding::base64_decode(text)) {
    const auto lines = lines_of(*file);
    if (lines.size() >= 2 && lines[0].starts_with(kUntrusted)) {
      if (auto key = key_from_line(lines[1])) return *key;
    }
  }
  return KovraError(ErrorCode::Internal, "not a minisign Ed25519 public key");
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are stored lowest first, so the walk goes from the last to the first: CD AB followed by
  // six zero bytes gives "000000000000ABCD", trimmed to "ABCD".
  for (std::size_t i = key_id.size(); i-- > 0;) {
    out.push_back(kHex[key_id[i] >> 4]);
    out.push_back(kHex[key_id[i] & 0x0f]);
  }
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Valid:
      return "valid";
    case Verdict::Malformed:
      return "malformed";
    case Verdict::KeyMismatch:
      return "key_mismatch";
    case Verdict::BadSignature:
      return "bad_signature";
  }
  // Reached only by a value outside the enumeration, which a cast could produce.
  return "malformed";
}

Verdict verify(const PublicKey& key, std::string_view message, std::string_view signature,
               std::string* trusted_comment) {
  // There is no separate verdict for a library that will not start; answering Malformed keeps
  // every signature from passing.
  if (!sodium_ready()) return Verdict::Malformed;
  const auto file = signature_file_text(signature);
  if (!file) return Verdict::Malformed;
  const auto lines = lines_of(*file);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature. Lines beyond these are ignored.
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return Verdict::Malformed;
  const auto sig = kovra_core::encoding::base64_decode(trim(lines[1]));
  const auto global = kovra_core::encoding::base64_decode(trim(lines[3]));
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is 64 bytes
  // with no header. The offsets used below rely on these sizes.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return Verdict::Malformed;
  // The two markers differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  const std::string_view algorithm(sig->data(), 2);
  if (algorithm != "Ed" && algorithm != "ED") return Verdict::Malformed;
  // The key id names the key that signed; a signature by any other key is
  // refused before its bytes are looked at.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return Verdict::KeyMismatch;

  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int ok = -1;
  if (algorithm == "ED") {
    // The maximum size is 64 bytes, the BLAKE2b-512 digest that the pre-hashed form signs in place
    // of the message.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    ok = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig_bytes,
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data());
  }
  if (ok != 0) return Verdict::BadSignature;

  // The trusted comment is signed together with the signature.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The signed text is the 64 raw signature bytes followed by the comment without its prefix. The
  // comment is not trimmed, because a single changed byte would make the check fail.
  std::string signed_comment(sig->data() + 10, crypto_sign_BYTES);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return Verdict::BadSignature;
  // Written only on success; with any other verdict the caller's string keeps its old content.
  if (trusted_comment) *trusted_comment = std::string(comment);
  return Verdict::Valid;
}

bool names_release(std::string_view trusted_comment, std::string_view version,
                   std::string_view file) {
  // Empty expectations are refused, otherwise a bare "version:" field would match an empty
  // version.
  if (version.empty() || file.empty()) return false;
  bool version_named = false;
  bool file_named = false;
  std::string_view rest = trusted_comment;
  for (;;) {
    const auto tab = rest.find('\t');
    const std::string_view field = trim(rest.substr(0, tab));
    // Only the first colon splits, so a value may hold colons itself. For version "1.2.0" and file
    // "app.zip", the text "timestamp:5\tfile:app.zip\tversion:1.2.0" matches, in whatever order
    // the fields stand.
    const auto colon = field.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = field.substr(0, colon);
      const std::string_view value = field.substr(colon + 1);
      // A field given twice with different values names nothing for sure.
      if (name == "version") {
        // One differing value settles the answer at once, even if a matching field came earlier;
        // an exact repeat does no harm.
        if (value != version) return false;
        version_named = true;
      } else if (name == "file") {
        if (value != file) return false;
        file_named = true;
      }
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  return version_named && file_named;
}

}  // namespace kovra_desktop::minisign
