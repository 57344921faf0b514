// The URL parser must never crash, and what it writes must read back to the
// same URL: parse(href(parse(x))) gives href(parse(x)) again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/net/url.h"

namespace {

using kovra_core::url::Url;

void check_stable(const Url& url) {
  const std::string href = url.href();
  auto again = Url::parse(href);
  if (!again.ok() || again->href() != href || !(*again == url)) std::abort();
  (void)url.origin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a base, so relative references get exercised too.
  static const char* const kBases[] = {nullptr,
                                       "https://user:pw@example.com:8080/a/b/c?q#f",
                                       "file:///C:/dir/file",
                                       "sc://host/path",
                                       "mailto:opaque",
                                       "http://[::1]/x/"};
  const char* base_text = kBases[data[0] % (sizeof kBases / sizeof kBases[0])];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto url = base_text ? Url::parse(text, base_text) : Url::parse(text);
  if (!url.ok()) return 0;
  check_stable(*url);

  // The setters go through the same states with an override.
  Url edited = *url;
  edited.set_pathname(text);
  edited.set_search(text);
  edited.set_hash(text);
  edited.append_query_pair(text, text);
  (void)edited.push_path_segment(text);
  check_stable(edited);
  return 0;
}
