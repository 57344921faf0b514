// Certificates made at test time for the Codex connection check: a private
// root, and server certificates it signs with chosen names and validity.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kovra_test::pki {

struct Identity {
  std::string cert_pem;
  std::string key_pem;
};

struct LeafOptions {
  std::string subject_alt_names = "IP:127.0.0.1,DNS:localhost";
  long not_before = -3600;  // seconds from now
  long not_after = 86400;   // seconds from now
};

class Authority {
 public:
  explicit Authority(const std::string& name = "kovra test root");
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;
  ~Authority();

  const std::string& cert_pem() const { return cert_pem_; }
  Identity issue(const LeafOptions& options = {}) const;

 private:
  void* key_ = nullptr;   // EVP_PKEY
  void* cert_ = nullptr;  // X509
  std::string cert_pem_;
};

// The DER bytes of the first certificate of a PEM text.
std::string der_of(const std::string& pem);

// What `openssl verify` says of `leaf` against `ca` for `host` (an IP or a
// DNS name): "OK", or the number of the error it reports.
// `untrusted` (may be empty) is what the server sends besides its own.
std::string openssl_verify(const std::filesystem::path& dir, const std::string& ca_pem,
                           const std::string& leaf_pem, const std::string& host,
                           const std::string& untrusted = {});

}  // namespace kovra_test::pki
