// Which upstream hosts a system proxy from the environment applies to.
#include "app/local_proxy/system_proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace kovra_app::local_proxy {
namespace {

// A name matches itself and the names below it, at a dot only, so nonexample.com is not under
// example.com. Case, a leading dot in the entry and a trailing dot are ignored. "*" works only as
// the whole list, not as one entry among others.
TEST(SystemProxy, NoProxyListsMatchAsLibcurlDoes) {
  const struct {
    const char* host;
    const char* list;
    bool direct;
  } cases[] = {
      {"api.example.com", "*", true},
      {"api.example.com", "", false},
      {"example.com", "example.com", true},
      {"api.example.com", "example.com", true},
      {"api.example.com", ".example.com", true},
      {"API.Example.COM", "example.com.", true},
      {"api.example.com.", "example.com", true},
      {"nonexample.com", "example.com", false},
      {"example.com", "api.example.com", false},
      {"example.com", "other.org, example.com", true},
      {"example.com", "other.org example.com", true},
      {"example.com", ",,other.org,,example.com,", true},
      {"example.com", "other.org,*", false},
      {"example.com", ".", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"10.1.2.3", "10.1.0.0/17", true},
      {"10.1.200.3", "10.1.0.0/17", false},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3", "10.1.2.3/33", false},
      {"10.1.2.3", "example.com,10.1.2.3", true},
      {"10.1.2.3", "2.3", false},
      {"[2001:db8::5]", "2001:db8::/32", true},
      {"[2001:db8::5]", "2001:db8::5", true},
      {"[2001:db9::5]", "2001:db8::/32", false},
      {"[2001:db8::5]", "10.0.0.0/8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.host, c.list), c.direct) << c.host << " / " << c.list;
  }
}

TEST(SystemProxy, LoopbackHosts) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},   {"127.8.9.10", true},       {"[::1]", true},      {"::1", true},
      {"localhost", true},   {"LOCALHOST.", true},       {"a.localhost", true}, {"128.0.0.1", false},
      {"[::2]", false},      {"notlocalhost", false},    {"localhost.example.com", false},
      {"10.0.0.1", false},   {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_host(c.host), c.loopback) << c.host;
}

// The environment as libcurl reads it, and loopback hosts never proxied.
TEST(SystemProxy, TheEnvironmentDecides) {
  using Env = std::optional<std::string>;
  const struct {
    // Unset and empty are different values here: an empty https_proxy, http_proxy or no_proxy
    // hides HTTPS_PROXY, all_proxy or NO_PROXY, where an unset one lets it through.
    Env http_proxy, https_proxy, upper_https, all_proxy, no_proxy, upper_no;
    const char* scheme;
    const char* host;
    bool applies;
  } cases[] = {
      {"http://p:1", {}, {}, {}, {}, {}, "http", "api.example.com", true},
      {"http://p:1", {}, {}, {}, {}, {}, "https", "api.example.com", false},
      {{}, {}, "http://p:1", {}, {}, {}, "https", "api.example.com", true},
      {{}, "", "http://p:1", {}, {}, {}, "https", "api.example.com", false},
      {{}, {}, {}, "http://p:1", {}, {}, "https", "api.example.com", true},
      {"", {}, {}, "http://p:1", {}, {}, "http", "api.example.com", false},
      {"http://p:1", {}, {}, {}, {}, {}, "http", "127.0.0.1", false},
      {"http://p:1", {}, {}, {}, {}, {}, "http", "localhost", false},
      {"http://p:1", {}, {}, {}, {}, {}, "http", "[::1]", false},
      {"http://p:1", {}, {}, {}, "example.com", {}, "http", "api.example.com", false},
      {"http://p:1", {}, {}, {}, {}, "example.com", "http", "api.example.com", false},
      {"http://p:1", {}, {}, {}, "", "example.com", "http", "api.example.com", true},
      {{}, {}, {}, {}, {}, {}, "http", "api.example.com", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Variables that no row varies are covered too, so the environment the tests run in can't
    // decide a case. The guards need names: a temporary would be gone before the call below.
    kovra_test::EnvGuard a("http_proxy", c.http_proxy), b("https_proxy", c.https_proxy),
        d("HTTPS_PROXY", c.upper_https), e("all_proxy", c.all_proxy), f("ALL_PROXY", std::nullopt),
        g("no_proxy", c.no_proxy), h("NO_PROXY", c.upper_no), k("HTTP_PROXY", std::nullopt);
    // The environment has to be read at each call, since a value kept from an earlier row would
    // give later rows the wrong answer.
    EXPECT_EQ(system_proxy_applies(c.scheme, c.host), c.applies) << "case " << i;
    ++i;
  }
}

}  // namespace
}  // namespace kovra_app::local_proxy
