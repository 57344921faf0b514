/*
 * Decides from the environment, read anew at each call, whether a request goes through a system
 * proxy. system_proxy_applies picks the proxy variable for the scheme, rules out loopback hosts,
 * then tests the host against the exclusion list. Both host tests first run classify, which tells
 * addresses from names, so that an address is compared by its bits and a name by its labels.
 */
#include "app/local_proxy/system_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kovra_app::local_proxy {
namespace {

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool blank(char c) { return c == ' ' || c == '\t'; }

enum class Family { Name, V4, V6 };

// The host as it is compared: brackets and a name's trailing dot taken off,
// and what kind of host it is.
struct Host {
  std::string text;
  Family family = Family::Name;
  // In network byte order: V4 fills the first 4 bytes, V6 all 16.
  unsigned char address[sizeof(in6_addr)] = {};
};

Host classify(std::string_view host) {
  Host out;
  // inet_pton takes no brackets, so they go first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out.text = std::string(host);
  if (::inet_pton(AF_INET, out.text.c_str(), out.address) == 1) {
    out.family = Family::V4;
  } else if (::inet_pton(AF_INET6, out.text.c_str(), out.address) == 1) {
    out.family = Family::V6;
  } else if (!out.text.empty() && out.text.back() == '.') {
    out.text.pop_back();
  }
  return out;
}

// An address entry, with an optional "/bits": no bits means the whole address.
bool cidr_matches(const Host& host, std::string_view entry) {
  // The host must be an address here: a Name would be taken for V6.
  const int family = host.family == Family::V4 ? AF_INET : AF_INET6;
  const unsigned width = host.family == Family::V4 ? 32 : 128;
  unsigned bits = width;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    unsigned parsed = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (ec != std::errc() || end != digits.data() + digits.size() || parsed > width) return false;
    if (parsed != 0) bits = parsed;
    entry = entry.substr(0, slash);
  }
  unsigned char wanted[sizeof(in6_addr)] = {};
  if (::inet_pton(family, std::string(entry).c_str(), wanted) != 1) return false;
  const unsigned whole = bits / 8;
  if (std::memcmp(wanted, host.address, whole) != 0) return false;
  // Returning here also keeps a full-width V6 match from reading byte 16, past the array.
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFFu << (8 - bits % 8));
  return (wanted[whole] & mask) == (host.address[whole] & mask);
}

bool name_matches(std::string_view name, std::string_view entry) {
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (entry.size() == name.size()) return iequals(entry, name);
  // The dot keeps the match on a label boundary: "example.com" matches "api.example.com" (index 3
  // is a dot) but not "badexample.com" (index 2 is 'd').
  return entry.size() < name.size() && name[name.size() - entry.size() - 1] == '.' &&
         iequals(entry, name.substr(name.size() - entry.size()));
}

}  // namespace

bool loopback_host(std::string_view host) {
  const Host h = classify(host);
  switch (h.family) {
    case Family::V4:
      return h.address[0] == 127;
    case Family::V6: {
      static const unsigned char one[sizeof(in6_addr)] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      return std::memcmp(h.address, one, sizeof one) == 0;
    }
    case Family::Name:
      return name_matches(h.text, "localhost");
  }
  return false;
}

bool no_proxy_matches(std::string_view host, std::string_view list) {
  if (list.empty()) return false;
  // Only a list that is exactly "*" does this; within a longer list it is compared like other
  // entries.
  if (list == "*") return true;
  const Host h = classify(host);
  std::size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && (blank(list[at]) || list[at] == ',')) ++at;
    const std::size_t start = at;
    while (at < list.size() && !blank(list[at]) && list[at] != ',') ++at;
    const std::string_view entry = list.substr(start, at - start);
    // Separators at the end of the list leave an empty last entry.
    if (entry.empty()) continue;
    if (h.family == Family::Name ? name_matches(h.text, entry) : cidr_matches(h, entry)) return true;
  }
  return false;
}

bool system_proxy_applies(std::string_view scheme, std::string_view host) {
  // The first of the names that is set at all decides, an empty value
  // meaning no proxy.
  const char* proxy = nullptr;
  if (scheme == "http") {
    proxy = std::getenv("http_proxy");
  } else if (scheme == "https") {
    proxy = std::getenv("https_proxy");
    if (proxy == nullptr) proxy = std::getenv("HTTPS_PROXY");
  }
  if (proxy == nullptr) proxy = std::getenv("all_proxy");
  if (proxy == nullptr) proxy = std::getenv("ALL_PROXY");
  if (proxy == nullptr || *proxy == '\0' || loopback_host(host)) return false;
  const char* list = std::getenv("no_proxy");
  // A no_proxy that is set but empty still hides NO_PROXY, and excludes no host.
  if (list == nullptr) list = std::getenv("NO_PROXY");
  return list == nullptr || !no_proxy_matches(host, list);
}

}  // namespace kovra_app::local_proxy
