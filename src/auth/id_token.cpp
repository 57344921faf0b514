/*
 * Verifies a signed ID token against an issuer's key set and returns the claims a session needs.
 * verify() splits the token at its dots, takes the algorithm from the header, tries the fitting
 * keys in turn and reads the claims only once a signature has verified. The helpers signal failure
 * with nullopt, null or false, and verify() turns that into an IdTokenInvalid error. fetch_jwks()
 * gets the key set as unparsed text, which the caller hands to verify(). Nothing is kept between
 * calls.
 */
#include "auth/id_token.h"

#include <cmath>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "core/encoding.h"
#include "core/formats/json.h"

namespace kovra_auth::id_token {

namespace json = kovra_core::json;
namespace http = kovra_core::http;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

namespace {

// 262144 bytes. The limit applies to the download in fetch_jwks(); verify() does not measure the
// text it is given.
constexpr std::size_t kMaxJwksBytes = 256u << 10;
constexpr int kMinRsaBits = 2048;

KovraError invalid(std::string message) {
  return KovraError(ErrorCode::IdTokenInvalid, std::move(message));
}

// The free function is a template argument, so the deleter has no state and the smart pointers
// stay as small as raw ones.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using EcSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

enum class Alg { Rs256, Es256 };

// Wide enough that no claim value can overflow a comparison with a leeway.
__extension__ typedef __int128 Wide;

// An absent member and one of another type both give nullopt, which compares unequal to any
// string, so a plain != refuses both. Callers that must tell the two apart also ask contains().
std::optional<std::string> string_member(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> b64_member(const json::Json& object, const char* key) {
  std::optional<std::string> text = string_member(object, key);
  if (!text) return std::nullopt;
  return kovra_core::encoding::base64url_decode(*text);
}

// Reads the bytes as an unsigned big-endian number, which is how JWK members and raw ECDSA
// signatures store theirs.
BnPtr to_bn(const std::string& bytes) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()), nullptr));
}

// The builder may refer to the caller's BIGNUMs until OSSL_PARAM_BLD_to_param() runs, so they must
// outlive this call. The key is then built from public parts alone.
PkeyPtr from_params(const char* type, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return PkeyPtr(key);
}

// The public key of one JWK, or null when it is not a usable key of `alg`.
PkeyPtr public_key(const json::Json& jwk, Alg alg) {
  // The key type has to fit the algorithm named in the token header, so an RSA key is never tried
  // on an ES256 signature or the reverse.
  if (alg == Alg::Rs256) {
    if (string_member(jwk, "kty") != "RSA") return nullptr;
    const std::optional<std::string> n = b64_member(jwk, "n");
    const std::optional<std::string> e = b64_member(jwk, "e");
    if (!n || !e || n->empty() || e->empty()) return nullptr;
    BnPtr bn_n = to_bn(*n);
    BnPtr bn_e = to_bn(*e);
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bn_n || !bn_e || !bld ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
      return nullptr;
    }
    PkeyPtr key = from_params("RSA", bld.get());
    // Measured on the finished key, not on the length of "n": 256 bytes with a leading zero byte
    // hold at most 2040 bits and are refused.
    if (!key || EVP_PKEY_get_bits(key.get()) < kMinRsaBits) return nullptr;
    return key;
  }
  if (string_member(jwk, "kty") != "EC" || string_member(jwk, "crv") != "P-256") return nullptr;
  const std::optional<std::string> x = b64_member(jwk, "x");
  const std::optional<std::string> y = b64_member(jwk, "y");
  // Each coordinate must be exactly 32 bytes, because the point below is a plain concatenation and
  // a shorter one would move the border between x and y.
  if (!x || !y || x->size() != 32 || y->size() != 32) return nullptr;
  // The uncompressed point form: the byte 04, then x, then y, 65 bytes in all.
  std::string point = "\x04" + *x + *y;
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return nullptr;
  }
  return from_params("EC", bld.get());
}

// ES256 signatures are r || s (32 bytes each); OpenSSL wants DER.
std::optional<std::string> ecdsa_der(const std::string& raw) {
  if (raw.size() != 64) return std::nullopt;
  EcSigPtr sig(ECDSA_SIG_new());
  BnPtr r = to_bn(raw.substr(0, 32));
  BnPtr s = to_bn(raw.substr(32));
  // On success the signature object owns r and s, hence the release() calls after it. On failure
  // the smart pointers still own them and free them.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
  r.release();
  s.release();
  // The first call only measures. Two integers of up to 33 content bytes (a zero byte is added
  // when the top bit is set) plus headers make at most 72 bytes.
  const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return std::nullopt;
  std::string der(static_cast<std::size_t>(len), '\0');
  // i2d_ECDSA_SIG() moves the pointer it is given past what it wrote, so it gets a separate one.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(sig.get(), &out) != len) return std::nullopt;
  return der;
}

// Both algorithms hash with SHA-256, and an RSA key uses PKCS #1 v1.5 padding by default, as RS256
// requires. For an EC key the signature must already be in DER form.
bool signature_ok(EVP_PKEY* key, std::string_view signed_part, const std::string& signature) {
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // The result is 1 for a match, 0 for a mismatch and possibly negative for an error, so only a
  // comparison with 1 is right.
  return EVP_DigestVerify(
             md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
}

// A JSON object without repeated members; nullopt otherwise.
std::optional<json::Json> object_without_duplicates(std::string_view text) {
  Result<json::Doc> doc = json::parse(text);
  // A repeated name leaves open which value counts, so the text is refused instead of one value
  // being picked.
  if (!doc.ok() || !doc->value().is_object() || !doc->root().duplicates().empty()) {
    return std::nullopt;
  }
  return std::move(doc).value().take();
}

// A NumericDate: a JSON number of seconds, whole or not.
std::optional<std::int64_t> numeric_date(const json::Json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end()) return std::nullopt;
  if (it->is_number_integer()) {
    // Values beyond the signed range are clamped, not wrapped: 18446744073709551615 becomes
    // INT64_MAX, a date far in the future, instead of -1.
    return it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX
               ? INT64_MAX
               : it->get<std::int64_t>();
  }
  if (it->is_number_float()) {
    // Fractions round down, so 1700000000.9 gives 1700000000. The bounds lie just inside the int64
    // range (about 9.22e18), which keeps the cast defined.
    const double v = std::floor(it->get<double>());
    if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

// The time taken can depend on the lengths but not on where the contents first differ.
bool equal_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<Claims> verify(std::string_view token, std::string_view jwks_json,
                      const Expectations& expect) {
  const std::size_t dot1 = token.find('.');
  // Exactly two dots are required. In "aa.bb.cc" dot1 is 2 and dot2 is 5, so the payload starts at
  // 3 and is 2 characters long. A missing first dot passes npos on to the check below.
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return invalid("ID token is not a signed JWT");
  }
  const std::optional<std::string> header_text =
      kovra_core::encoding::base64url_decode(token.substr(0, dot1));
  const std::optional<std::string> payload_text =
      kovra_core::encoding::base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  const std::optional<std::string> signature =
      kovra_core::encoding::base64url_decode(token.substr(dot2 + 1));
  // An empty last part, as in an unsigned "aa.bb.", stops here.
  if (!header_text || !payload_text || !signature || signature->empty()) {
    return invalid("ID token is not a signed JWT");
  }
  const std::optional<json::Json> header = object_without_duplicates(*header_text);
  if (!header) return invalid("ID token header is not a JSON object");
  // "crit" names extensions a receiver must understand. None are implemented, so its mere presence
  // refuses the token.
  if (header->contains("crit")) return invalid("ID token header has critical extensions");
  const std::optional<std::string> alg_name = string_member(*header, "alg");
  Alg alg;
  if (alg_name == "RS256") {
    alg = Alg::Rs256;
  } else if (alg_name == "ES256") {
    alg = Alg::Es256;
  } else {
    // Reached by "none", by HMAC algorithms, by other spellings such as "rs256" and by a missing
    // name.
    return invalid("ID token signature algorithm is not accepted");
  }
  const std::optional<std::string> kid = string_member(*header, "kid");

  const std::optional<json::Json> jwks = object_without_duplicates(jwks_json);
  if (!jwks || !jwks->contains("keys") || !(*jwks)["keys"].is_array()) {
    return invalid("issuer key set is not a JSON Web Key Set");
  }
  std::string der_signature;
  // Converted once before the loop, as the result does not depend on the key. A wrong length is
  // reported like any signature that fails.
  if (alg == Alg::Es256) {
    std::optional<std::string> der = ecdsa_der(*signature);
    if (!der) return invalid("ID token signature does not verify");
    der_signature = std::move(*der);
  }
  const std::string& sig = alg == Alg::Es256 ? der_signature : *signature;
  // The signature covers the first two parts as sent, still encoded and with the dot between them,
  // not the decoded text.
  const std::string_view signed_part = token.substr(0, dot2);
  // Kept apart from `verified` so that having no usable key and having a key that does not verify
  // give different messages.
  bool candidate = false;
  bool verified = false;
  for (const json::Json& jwk : (*jwks)["keys"]) {
    if (!jwk.is_object()) continue;
    // With a "kid" in the header, keys that lack one or have another are skipped. Several keys
    // with the same one are all tried until one verifies.
    if (kid && string_member(jwk, "kid") != kid) continue;
    const std::optional<std::string> use = string_member(jwk, "use");
    // An absent "use" is accepted, but one that is present and not the string "sig" rules the key
    // out. "alg" below follows the same pattern.
    if (jwk.contains("use") && use != "sig") continue;
    if (jwk.contains("alg") && string_member(jwk, "alg") != alg_name) continue;
    PkeyPtr key = public_key(jwk, alg);
    // An unusable key is passed over, so one short or foreign key does not spoil the rest of the
    // set.
    if (!key) continue;
    candidate = true;
    if (signature_ok(key.get(), signed_part, sig)) {
      verified = true;
      break;
    }
  }
  if (!candidate) return invalid("no key of the issuer matches the ID token");
  if (!verified) return invalid("ID token signature does not verify");

  const std::optional<json::Json> claims = object_without_duplicates(*payload_text);
  if (!claims) return invalid("ID token claims are not a JSON object");
  if (string_member(*claims, "iss") != expect.issuer) {
    return invalid("ID token issuer does not match the issuer");
  }
  // "aud" may be one string or an array; both end up here because the count matters for "azp". A
  // missing claim leaves the list empty, which fails the check below.
  std::vector<std::string> audiences;
  if (auto it = claims->find("aud"); it != claims->end()) {
    if (it->is_string()) {
      audiences.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const json::Json& a : *it) {
        if (!a.is_string()) return invalid("ID token audience is malformed");
        audiences.push_back(a.get<std::string>());
      }
    }
  }
  bool ours = false;
  for (const std::string& a : audiences) ours = ours || a == expect.client_id;
  if (!ours) return invalid("ID token is not meant for this client");
  const std::optional<std::string> azp = string_member(*claims, "azp");
  // For client "app": audience ["app"] without "azp" passes, ["app", "api"] without it fails, and
  // "app" with an "azp" of "other" fails too.
  if ((claims->contains("azp") || audiences.size() > 1) && azp != expect.client_id) {
    return invalid("ID token is not meant for this client");
  }
  const std::optional<std::int64_t> exp = numeric_date(*claims, "exp");
  if (!exp) return invalid("ID token has no expiry");
  const Wide now = expect.now;
  // A negative leeway counts as zero, so it cannot make the checks stricter than the claims
  // themselves.
  const Wide leeway = expect.leeway < 0 ? 0 : expect.leeway;
  // With exp 1000 and a leeway of 60, the token passes at 1059 and is refused at 1060.
  if (now >= static_cast<Wide>(*exp) + leeway) return invalid("ID token has expired");
  // "nbf" may be absent, but a malformed one is refused. With nbf 1000 and a leeway of 60, the
  // token is accepted from 940 on.
  if (claims->contains("nbf")) {
    const std::optional<std::int64_t> nbf = numeric_date(*claims, "nbf");
    if (!nbf || static_cast<Wide>(*nbf) > now + leeway) {
      return invalid("ID token is not valid yet");
    }
  }
  const std::optional<std::string> nonce = string_member(*claims, "nonce");
  if (!nonce || !equal_constant_time(*nonce, expect.nonce)) {
    return invalid("ID token nonce does not match the sign-in");
  }
  Claims out;
  std::optional<std::string> sub = string_member(*claims, "sub");
  if (!sub || sub->empty()) return invalid("ID token has no subject");
  out.sub = std::move(*sub);
  // The three profile claims are optional: one that is missing or not a string stays empty and
  // does not fail the token.
  out.name = string_member(*claims, "name");
  out.preferred_username = string_member(*claims, "preferred_username");
  out.email = string_member(*claims, "email");
  // The token's own expiry, without the leeway.
  out.exp = *exp;
  return out;
}

Result<std::string> fetch_jwks(const http::Client& client, const std::string& jwks_uri,
                               const kovra_core::runtime::CancelToken* cancel) {
  http::Request request = http::Request::get(jwks_uri).with_max_body_bytes(kMaxJwksBytes);
  Result<http::Response> response = client.send(request, cancel);
  if (!response.ok()) {
    const std::optional<http::Failure> f = http::failure_of(response.error());
    // Only failures to reach the server count as network trouble. Anything else, including an
    // error that carries no transport failure, becomes IdTokenInvalid.
    const bool unreachable = f == http::Failure::Resolve || f == http::Failure::Connect ||
                             f == http::Failure::Timeout || f == http::Failure::Tls ||
                             f == http::Failure::Connection;
    return KovraError(unreachable ? ErrorCode::NetworkUnreachable : ErrorCode::IdTokenInvalid,
                      "could not read the issuer's keys: " + response.error().message());
  }
  if (response->status != 200) {
    return invalid("issuer key set request failed with status " + std::to_string(response->status));
  }
  return std::move(response->body);
}

}  // namespace kovra_auth::id_token
