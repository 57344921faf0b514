// Whether a system proxy from the environment applies to an upstream
// request, read as libcurl reads it (so that the general client, which
// libcurl drives, and the proxy's own client agree): http_proxy (lower case
// only) for http, https_proxy or HTTPS_PROXY for https, else all_proxy or
// ALL_PROXY; no_proxy (or NO_PROXY when no_proxy is unset) lists the hosts
// that go direct. Unlike libcurl, a loopback host never goes through a
// system proxy: a provider on this machine is not reached by a detour
// through another one.
#pragma once

#include <string_view>

namespace kovra_app::local_proxy {

// "localhost" or a name under it, an IPv4 address in 127.0.0.0/8, or ::1.
// IPv6 addresses may come in brackets, as in a URL.
bool loopback_host(std::string_view host);

// libcurl's no_proxy matching: "*" matches every host; otherwise entries
// separated by commas or blanks; a name entry matches the host and the names
// under it (a leading and a trailing dot are ignored, letters case-blind);
// with an address for the host, an entry is an address or a CIDR block of
// the same family.
bool no_proxy_matches(std::string_view host, std::string_view list);

// A system proxy is set for `scheme` and `host` is neither loopback nor
// listed in no_proxy.
bool system_proxy_applies(std::string_view scheme, std::string_view host);

}  // namespace kovra_app::local_proxy
