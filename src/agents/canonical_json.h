// The byte-exact JSON text that connection fingerprints are computed over.
// Stored fingerprints must be recognised by every later build, so this text
// never follows a library's formatting: no white space, strings escaped only
// where JSON requires it (everything else, "/" and non-ASCII included, as its
// UTF-8 bytes), integers in decimal, floats in their shortest round-trip form
// with ".0" on integral values and exponent notation below 1e-5 and from 1e16
// up ("1e16", "1e-7").
#pragma once

#include <string>

#include "core/formats/json.h"

namespace kovra_agents::canonical_json {

using kovra_core::json::Json;

// The value with every object's members sorted by the bytes of their keys,
// recursively; arrays keep their order.
Json ordered(const Json& v);

// Compact text of the value, members in their stored order.
std::string compact(const Json& v);

// compact(ordered(v)): the canonical text.
std::string serialize(const Json& v);

}  // namespace kovra_agents::canonical_json
