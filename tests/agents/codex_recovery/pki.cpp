/*
 * Makes short-lived P-256 certificates in memory with OpenSSL and hands them out as PEM text. An
 * Authority signs itself once in its constructor, keeps its key and certificate until it is
 * destroyed, and signs each leaf that issue() makes; both paths go through make(), which fills in
 * and signs the X509. openssl_verify() writes such PEM text to disk and asks the openssl program
 * for its own verdict, which a test can hold against another checker's.
 */
#include "agents/codex_recovery/pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <ctime>
#include <stdexcept>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace kovra_test::pki {

namespace {

// Counting on from the clock times 100 puts runs started in different seconds at least 100 serials
// apart, and the atomic increment gives each certificate of one process its own number.
std::atomic<long> next_serial{static_cast<long>(std::time(nullptr)) * 100};

template <class Write>
std::string to_pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory the BIO owns, so the bytes are copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

// A null issuer means self-signed: x then supplies its own issuer name, and issuer_key has to be
// the same key as key.
void make(X509* x, EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
          long not_before, long not_after,
          const std::vector<std::pair<int, std::string>>& extensions) {
  // X.509 versions count from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), next_serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), not_after);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(issuer != nullptr ? issuer : x));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" and "keyid" extension values are worked out from the subject and issuer named here,
  // so the public key must already be set.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("certificate extension " + value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields above, so it comes last; changing x afterwards would
  // invalidate it.
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0)
    throw std::runtime_error("certificate signature");
}

}  // namespace

Authority::Authority(const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  make(cert, key, name, nullptr, key, -86400, 10 * 86400,
       {{NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,keyCertSign,cRLSign"},
        {NID_subject_key_identifier, "hash"}});
  key_ = key;
  cert_ = cert;
  cert_pem_ = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
}

Authority::~Authority() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

Identity Authority::issue(const LeafOptions& options) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  make(cert, key, "kovra test server", static_cast<X509*>(cert_), static_cast<EVP_PKEY*>(key_),
       options.not_before, options.not_after,
       {{NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_alt_name, options.subject_alt_names},
        {NID_authority_key_identifier, "keyid"}});
  Identity id;
  id.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  id.key_pem = to_pem(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

std::string der_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) throw std::runtime_error("not a PEM certificate");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why OPENSSL_free releases
  // it.
  const int size = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

std::string openssl_verify(const std::filesystem::path& dir, const std::string& ca_pem,
                           const std::string& leaf_pem, const std::string& host,
                           const std::string& untrusted) {
  write_file(dir / "oracle-ca.pem", ca_pem);
  write_file(dir / "oracle-leaf.pem", leaf_pem);
  const bool ip = host.find_first_not_of("0123456789.") == std::string::npos;
  std::vector<std::string> argv = {"/usr/bin/openssl",
                                   "verify",
                                   "-partial_chain",
                                   "-purpose",
                                   "sslserver",
                                   ip ? "-verify_ip" : "-verify_hostname",
                                   host,
                                   "-CAfile",
                                   (dir / "oracle-ca.pem").string()};
  if (!untrusted.empty()) {
    write_file(dir / "oracle-untrusted.pem", untrusted);
    argv.insert(argv.end(), {"-untrusted", (dir / "oracle-untrusted.pem").string()});
  }
  argv.push_back((dir / "oracle-leaf.pem").string());
  ProcessResult r = run_process(argv);
  if (r.exit_code == 0) return "OK";
  // "error 10 at 0 depth lookup: certificate has expired"
  const std::string text = r.out + r.err;
  const std::size_t at = text.find("error ");
  if (at == std::string::npos) return "unknown";
  // Skips the six characters of "error " and stops at the next space, so the line above yields
  // "10".
  return text.substr(at + 6, text.find(' ', at + 6) - at - 6);
}

}  // namespace kovra_test::pki
