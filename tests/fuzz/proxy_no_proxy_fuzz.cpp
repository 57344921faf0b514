// The reading of a no_proxy list against an upstream host: the input is the
// host, a newline, then the list. Properties: no crash; the answer depends
// on the host and the list alone; "*" lets every host go direct; any other list
// names a host whatever blanks and commas stand around its entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/local_proxy/system_proxy.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\n');
  if (cut == std::string_view::npos) return 0;
  const std::string host(input.substr(0, cut));
  const std::string list(input.substr(cut + 1));
  namespace lp = kovra_app::local_proxy;
  const bool direct = lp::no_proxy_matches(host, list);
  check(lp::no_proxy_matches(host, list) == direct);
  // A list of "*" alone is the one read whole.
  if (list != "*") check(lp::no_proxy_matches(host, " ,\t" + list + ", ") == direct);
  check(lp::no_proxy_matches(host, "*"));
  (void)lp::loopback_host(host);
  return 0;
}
