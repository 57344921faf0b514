// Tokens and replies of fake sign-in services: an ID token whose claims are
// readable and whose signature is not checked, and a JSON reply.
#pragma once

#include <string>

#include "core/encoding.h"
#include "core/formats/json.h"
#include "support/http_server.h"

namespace kovra_test {

inline std::string unsigned_jwt(const kovra_core::json::Json& claims) {
  return kovra_core::encoding::base64url_encode(R"({"alg":"RS256"})") + "." +
         kovra_core::encoding::base64url_encode(claims.dump()) + ".c2ln";
}

inline HttpReply json_object_reply(int status, const kovra_core::json::Json& body) {
  HttpReply r;
  r.status = status;
  r.body = body.dump();
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

}  // namespace kovra_test
