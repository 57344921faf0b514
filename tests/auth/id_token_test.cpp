/*
 * Checks id_token::verify with tokens signed by OpenSSL keys that are made at run time. A Key
 * carries the private key and its public JWK; sign() turns a header and claims into a compact
 * token, jwks() lists the public halves, and expect() supplies the issuer, audience, nonce, time
 * and leeway to hold the token against. The refusals start from the same claims that are accepted
 * elsewhere, so a refusal can be put down to what the case changed.
 */
#include "auth/id_token.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "core/encoding.h"
#include "core/formats/json.h"

namespace {

namespace id_token = kovra_auth::id_token;
namespace enc = kovra_core::encoding;
using Json = kovra_core::json::Json;
using kovra_core::ErrorCode;

// A signing key made at test time and its public JWK.
struct Key {
  std::shared_ptr<EVP_PKEY> pkey;
  Json jwk;
  bool ec = false;
};

// Big-endian bytes of a key parameter. With width 0 the length is minimal, as a JWK wants for n
// and e: 65537 gives 3 bytes. EC coordinates need the fixed 32, because a value with a leading
// zero byte would otherwise come out as 31.
std::string bn_bytes(EVP_PKEY* key, const char* name, int width = 0) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(static_cast<std::size_t>(width > 0 ? width : BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

Key rsa_key(const char* kid, unsigned bits = 2048) {
  Key k;
  k.pkey.reset(EVP_RSA_gen(bits), EVP_PKEY_free);
  k.jwk = {{"kty", "RSA"},
           {"kid", kid},
           {"use", "sig"},
           {"alg", "RS256"},
           {"n", enc::base64url_encode(bn_bytes(k.pkey.get(), OSSL_PKEY_PARAM_RSA_N))},
           {"e", enc::base64url_encode(bn_bytes(k.pkey.get(), OSSL_PKEY_PARAM_RSA_E))}};
  return k;
}

Key ec_key(const char* kid) {
  Key k;
  k.ec = true;
  k.pkey.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  k.jwk = {{"kty", "EC"},
           {"kid", kid},
           {"crv", "P-256"},
           {"x", enc::base64url_encode(bn_bytes(k.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32))},
           {"y", enc::base64url_encode(bn_bytes(k.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
  return k;
}

// Signs with SHA-256 and the key's own type and never looks at the header's alg. That lets a case
// claim HS256 or ES256 over what is really an RS256 signature.
std::string sign(const Key& key, const Json& header, const Json& claims) {
  const std::string input =
      enc::base64url_encode(header.dump()) + "." + enc::base64url_encode(claims.dump());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.pkey.get());
  std::size_t len = 0;
  // With a null buffer this call just reports the maximum size. The second call sets the real
  // length, which for EC can be shorter, hence the resize.
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  if (key.ec) {
    // DER to the JWS form r || s.
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    // DER integers vary in length, while ES256 wants exactly 64 bytes, so r and s are each
    // left-padded to 32. Both belong to `es` and must be copied out before it is freed.
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(es);
    sig = raw;
  }
  return input + "." + enc::base64url_encode(sig);
}

class IdTokenTest : public ::testing::Test {
 protected:
  // RSA key generation is slow, so the keys are made once and shared; tests must leave them
  // unchanged.
  static void SetUpTestSuite() {
    rsa = new Key(rsa_key("rs-1"));
    ec = new Key(ec_key("es-1"));
    other = new Key(rsa_key("rs-1"));  // same kid, another key
  }
  static void TearDownTestSuite() {
    delete rsa;
    delete ec;
    delete other;
  }

  static Json claims() {
    return {{"iss", "https://issuer.test"},
            {"sub", "user-1"},
            {"aud", "client"},
            {"exp", 2000},
            {"iat", 1000},
            {"nonce", "n-1"},
            {"name", "Ann"},
            {"preferred_username", "ann"}};
  }
  static std::string jwks(std::initializer_list<const Key*> keys) {
    Json set = {{"keys", Json::array()}};
    for (const Key* k : keys) set["keys"].push_back(k->jwk);
    return set.dump();
  }
  static id_token::Expectations expect(std::int64_t now = 1500) {
    return {"https://issuer.test", "client", "n-1", now, 60};
  }

  static inline Key* rsa = nullptr;
  static inline Key* ec = nullptr;
  static inline Key* other = nullptr;
};

TEST_F(IdTokenTest, AcceptsRs256AndEs256) {
  for (const Key* key : {rsa, ec}) {
    const Json header = {{"alg", key->ec ? "ES256" : "RS256"}, {"kid", key->jwk["kid"]}};
    auto claims_read = id_token::verify(sign(*key, header, claims()), jwks({rsa, ec}), expect());
    ASSERT_TRUE(claims_read.ok()) << claims_read.error().to_string();
    EXPECT_EQ(claims_read->sub, "user-1");
    EXPECT_EQ(claims_read->name, "Ann");
    EXPECT_EQ(claims_read->preferred_username, "ann");
  }
  // Without a kid every key of the set is tried.
  auto no_kid =
      id_token::verify(sign(*rsa, {{"alg", "RS256"}}, claims()), jwks({other, rsa}), expect());
  // `other` comes first in the set and does not fit the signature, so success shows that the
  // search goes on to the next key.
  EXPECT_TRUE(no_kid.ok());
}

TEST_F(IdTokenTest, RefusesWhatDoesNotHold) {
  const Json rs = {{"alg", "RS256"}, {"kid", "rs-1"}};
  const std::string good = sign(*rsa, rs, claims());
  // Changes one claim, or drops it when given null, and signs again. The signature stays valid, so
  // the claim check itself has to refuse.
  auto with = [&](const char* key, Json value) {
    Json c = claims();
    if (value.is_null()) {
      c.erase(key);
    } else {
      c[key] = std::move(value);
    }
    return sign(*rsa, rs, c);
  };
  const Key weak = rsa_key("weak", 1024);
  // A payload changed after signing: one character of the claims part.
  std::string tampered = good;
  // Flips the lowest bit of the fifth character after the first dot and keeps the old signature.
  tampered[tampered.find('.') + 5] ^= 1;
  struct Case {
    const char* name;
    std::string token;
    std::string keys;
    std::int64_t now;
  };
  // The times sit on the edge of the 60 second leeway. exp 2000 is refused at 2060 and still
  // accepted at 2059 below; nbf 1561 is one past 1500 + 60.
  const Case cases[] = {
      {"tampered payload", tampered, jwks({rsa}), 1500},
      {"signed by another key", sign(*other, rs, claims()), jwks({rsa}), 1500},
      {"no matching kid", sign(*rsa, {{"alg", "RS256"}, {"kid", "nope"}}, claims()), jwks({rsa}),
       1500},
      {"alg none",
       enc::base64url_encode(R"({"alg":"none"})") + "." + enc::base64url_encode(claims().dump()) +
           ".",
       jwks({rsa}), 1500},
      {"HS256", sign(*rsa, {{"alg", "HS256"}}, claims()), jwks({rsa}), 1500},
      {"ES256 header on an RSA key", sign(*rsa, {{"alg", "ES256"}, {"kid", "rs-1"}}, claims()),
       jwks({rsa}), 1500},
      {"critical header", sign(*rsa, {{"alg", "RS256"}, {"crit", {"b64"}}}, claims()), jwks({rsa}),
       1500},
      {"short RSA key", sign(weak, {{"alg", "RS256"}}, claims()), jwks({&weak}), 1500},
      {"other issuer", with("iss", "https://evil.test"), jwks({rsa}), 1500},
      {"issuer with slash", with("iss", "https://issuer.test/"), jwks({rsa}), 1500},
      {"other audience", with("aud", "someone"), jwks({rsa}), 1500},
      {"several audiences without azp", with("aud", {"client", "api"}), jwks({rsa}), 1500},
      {"expired beyond the leeway", good, jwks({rsa}), 2060},
      {"not valid yet", with("nbf", 1561), jwks({rsa}), 1500},
      {"wrong nonce", with("nonce", "n-2"), jwks({rsa}), 1500},
      {"no nonce", with("nonce", nullptr), jwks({rsa}), 1500},
      {"no subject", with("sub", ""), jwks({rsa}), 1500},
      {"no expiry", with("exp", nullptr), jwks({rsa}), 1500},
      {"two parts", good.substr(0, good.rfind('.')), jwks({rsa}), 1500},
      {"padded signature", good + "=", jwks({rsa}), 1500},
      {"not a key set", good, R"({"keys":{}})", 1500},
  };
  for (const Case& c : cases) {
    auto r = id_token::verify(c.token, c.keys, expect(c.now));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), ErrorCode::IdTokenInvalid) << c.name;
    // "eyJ" is how a base64url JSON object with a lowercase first key begins, so its absence shows
    // that the message does not quote the token's header or claims.
    EXPECT_EQ(r.error().message().find("eyJ"), std::string::npos) << c.name;
  }
  // Inside the leeway, and with the azp that several audiences need.
  EXPECT_TRUE(id_token::verify(good, jwks({rsa}), expect(2059)).ok());
  Json multi = claims();
  multi["aud"] = {"client", "api"};
  multi["azp"] = "client";
  EXPECT_TRUE(id_token::verify(sign(*rsa, rs, multi), jwks({rsa}), expect()).ok());
}

}  // namespace
