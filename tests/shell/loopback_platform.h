// The loopback platform of the browser road: its account side (keys,
// balance, key options, statistics, minted command-line keys) lives in a
// source of its own, since the account API fakes and the relay-line fakes
// come from headers that cannot share one source.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace kovra_test {

class LoopbackAccount {
 public:
  virtual ~LoopbackAccount() = default;
  // The platform's server, on plain HTTP at 127.0.0.1.
  virtual HttpServer& server() = 0;
  // Every key secret handed out so far (revealed or minted).
  virtual std::vector<std::string> secrets() const = 0;
};

// The account API with two keys ("日常开发", "备用") of the given models.
std::unique_ptr<LoopbackAccount> make_loopback_account(const std::vector<std::string>& models);

}  // namespace kovra_test
