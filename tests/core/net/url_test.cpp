#include "core/net/url.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace {

using kovra_core::url::EncodeSet;
using kovra_core::url::HostKind;
using kovra_core::url::Url;

#if KOVRA_HAVE_TESTDATA
// Cases of the public URL suite this parser does not pass, each with why.
const std::map<std::string, std::string>& known_differences() {
  static const std::map<std::string, std::string> cases = {
      // libidn2 checks labels by IDNA2008 after the UTS #46 mapping; IDNA2008
      // disallows symbols such as U+2603 SNOWMAN, which UTS #46 allows.
      {"ftp://%e2%98%83", "U+2603 is DISALLOWED in IDNA2008 (libidn2)"},
      {"https://%e2%98%83", "U+2603 is DISALLOWED in IDNA2008 (libidn2)"},
  };
  return cases;
}

std::string field(const Url& u, const std::string& name) {
  if (name == "href") return u.href();
  if (name == "protocol") return u.protocol();
  if (name == "username") return u.username();
  if (name == "password") return u.password();
  if (name == "host") return u.host();
  if (name == "hostname") return u.hostname();
  if (name == "port") return u.port();
  if (name == "pathname") return u.pathname();
  if (name == "search") return u.search();
  if (name == "hash") return u.hash();
  if (name == "origin") return u.origin();
  return "?";
}

TEST(UrlConformanceTest, PublicSuite) {
  const std::string text =
      kovra_test::read_file(KOVRA_TESTDATA_DIR "/wpt-url/urltestdata.json");
  const auto cases = nlohmann::json::parse(text);
  int run = 0, skipped = 0;
  std::map<std::string, bool> seen;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;  // comments between cases
    const std::string input = c.at("input").get<std::string>();
    const auto known = known_differences().find(input);
    if (known != known_differences().end()) {
      seen[input] = true;
      ++skipped;
      continue;
    }
    ++run;
    auto parsed = c.at("base").is_null() ? Url::parse(input)
                                         : Url::parse(input, c.at("base").get<std::string>());
    if (c.value("failure", false)) {
      EXPECT_FALSE(parsed.ok()) << "input <" << input << "> parsed as " << parsed->href();
      continue;
    }
    if (!parsed.ok()) {
      ADD_FAILURE() << "input <" << input << "> failed: " << parsed.error().to_string();
      continue;
    }
    for (const char* name : {"href", "protocol", "username", "password", "host", "hostname", "port",
                             "pathname", "search", "hash", "origin"}) {
      if (!c.contains(name)) continue;
      EXPECT_EQ(field(*parsed, name), c.at(name).get<std::string>())
          << name << " of <" << input << "> base <" << c.at("base").dump() << ">";
    }
    // The serialisation parses back to itself.
    auto again = Url::parse(parsed->href());
    ASSERT_TRUE(again.ok()) << parsed->href();
    EXPECT_EQ(again->href(), parsed->href());
  }
  EXPECT_GT(run, 800);
  // Every listed difference is still in the suite (a stale entry hides nothing).
  EXPECT_EQ(seen.size(), known_differences().size());
  EXPECT_EQ(skipped, static_cast<int>(known_differences().size()));
}

// UTF-8 rows of the suite's percent-encoding table: the query and fragment
// of a special URL carry the text percent-encoded as UTF-8.
TEST(UrlConformanceTest, PercentEncodingTable) {
  const auto cases = nlohmann::json::parse(
      kovra_test::read_file(KOVRA_TESTDATA_DIR "/wpt-url/percent-encoding.json"));
  int run = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c.at("input").get<std::string>();
    const std::string expected = c.at("output").at("utf-8").get<std::string>();
    auto u = Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(u.ok()) << input;
    EXPECT_EQ(u->search(), "?" + expected) << input;
    EXPECT_EQ(u->hash(), "#" + expected) << input;
    ++run;
  }
  EXPECT_GE(run, 7);
}
#endif  // KOVRA_HAVE_TESTDATA

// What callers check on a relay or provider address: the getters blur an
// empty query or fragment into "", the record keeps them apart.
TEST(UrlTest, EmptyQueryAndFragmentAreKeptApartFromNone) {
  struct Case {
    const char* input;
    std::optional<std::string> query, fragment;
    const char* href;
  };
  const Case cases[] = {
      {"https://relay.example", std::nullopt, std::nullopt, "https://relay.example/"},
      {"https://relay.example/?", "", std::nullopt, "https://relay.example/?"},
      {"https://relay.example/#", std::nullopt, "", "https://relay.example/#"},
      {"https://relay.example/?#", "", "", "https://relay.example/?#"},
      {"https://relay.example/?a=1#b", "a=1", "b", "https://relay.example/?a=1#b"},
  };
  for (const Case& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u.ok()) << c.input;
    EXPECT_EQ(u->query(), c.query) << c.input;
    EXPECT_EQ(u->fragment(), c.fragment) << c.input;
    EXPECT_EQ(u->search(), c.query && !c.query->empty() ? "?" + *c.query : "") << c.input;
    EXPECT_EQ(u->href(), c.href);
  }
}

TEST(UrlTest, NormalisesSchemeHostPortAndPath) {
  struct Case {
    const char* input;
    const char* href;
    const char* origin;
    std::optional<std::uint16_t> port_or_default;
    bool credentials;
  };
  const Case cases[] = {
      {"HTTPS://API.Example.COM:443/v1/../V1/", "https://api.example.com/V1/",
       "https://api.example.com", 443, false},
      {"  https://a.example:8443/x/./y  ", "https://a.example:8443/x/y", "https://a.example:8443",
       8443, false},
      {"https://user@a.example/", "https://user@a.example/", "https://a.example", 443, true},
      {"https://:pw@a.example/", "https://:pw@a.example/", "https://a.example", 443, true},
      {"http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]/", "http://[::1]", 80, false},
      {"http://0x7f.1/", "http://127.0.0.1/", "http://127.0.0.1", 80, false},
      {"http://B\xC3\xBC"
       "cher.example/",
       "http://xn--bcher-kva.example/", "http://xn--bcher-kva.example", 80, false},
      {"http://example\xE3\x80\x82"
       "com/",
       "http://example.com/", "http://example.com", 80, false},
      {"sc://Host/a", "sc://Host/a", "null", std::nullopt, false},
      {"file:///C|/x", "file:///C:/x", "null", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u.ok()) << c.input << ": " << u.error().to_string();
    EXPECT_EQ(u->href(), c.href) << c.input;
    EXPECT_EQ(u->origin(), c.origin) << c.input;
    EXPECT_EQ(u->port_or_default(), c.port_or_default) << c.input;
    EXPECT_EQ(u->has_credentials(), c.credentials) << c.input;
  }
}

TEST(UrlTest, HostKinds) {
  struct Case {
    const char* input;
    std::optional<HostKind> kind;
  };
  const Case cases[] = {
      {"https://example.com/", HostKind::Domain},
      {"https://10.1.2.3/", HostKind::Ipv4},
      {"https://[::1]/", HostKind::Ipv6},
      {"sc://Host/", HostKind::Opaque},
      {"file:///etc/hosts", HostKind::Empty},
      {"mailto:a@example.com", std::nullopt},
      {"sc:/path", std::nullopt},
  };
  for (const Case& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u.ok()) << c.input;
    EXPECT_EQ(u->host_kind(), c.kind) << c.input;
  }
  EXPECT_TRUE(Url::parse("mailto:a@example.com")->has_opaque_path());
  EXPECT_FALSE(Url::parse("sc:/path")->has_opaque_path());
}

// This machine is what the parser reads as 127/8, localhost or [::1]; a
// domain that merely begins with such digits is someone else's.
TEST(UrlTest, LoopbackIsReadFromTheParsedHost) {
  const struct {
    const char* input;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/v1", true},
      {"http://127.255.3.4/", true},
      {"http://127.1/", true},
      {"http://0x7f.1/", true},
      {"http://2130706433/", true},
      {"http://LOCALHOST:9/", true},
      {"http://[::1]/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://127.0.0.1.attacker.example/v1", false},
      {"http://127.attacker.example/", false},
      {"http://localhost.attacker.example/", false},
      {"http://128.0.0.1/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://10.0.0.1/", false},
      {"sc://localhost/", false},
      {"file:///tmp/x", false},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u.ok()) << c.input;
    EXPECT_EQ(kovra_core::url::is_loopback(*u), c.loopback) << c.input;
  }
}

TEST(UrlTest, FailuresCarryAMessageAndTheInput) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"example.com/path", "relative URL without a base"},
      {"https://a.example:65536/", "invalid port number"},
      {"https://a.example:8o/", "invalid port number"},
      {"https://", "empty host"},
      {"https://user@/", "empty host"},
      {"https://a b.example/", "invalid domain character"},
      {"https://256.1.1.1/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"https://\xC3\xA4\xE2\x80\x8D/", "invalid international domain name"},
  };
  for (const Case& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_FALSE(u.ok()) << c.input << " gave " << u->href();
    EXPECT_EQ(u.error().code(), kovra_core::ErrorCode::ConfigAmbiguous);
    EXPECT_EQ(u.error().message(), c.message) << c.input;
    ASSERT_NE(u.error().param("url"), nullptr);
    // User info is never shown (below).
    const std::string shown = c.input == std::string("https://user@/") ? "https:///" : c.input;
    EXPECT_EQ(*u.error().param("url"), shown);
  }
  // A base that does not parse is the failure of the whole call.
  auto u = Url::parse("/x", "not a url");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message(), "relative URL without a base");
}

// An address that fails to parse can still carry a password or a token in
// its user info, query or fragment; the error names the input without them.
TEST(UrlTest, FailuresNameTheInputWithoutCredentialsOrQuery) {
  struct Case {
    const char* input;
    const char* shown;
  };
  const Case cases[] = {
      {"https://user:secret@a b.example/p?token=t#frag", "https://a b.example/p"},
      {"https://user:secret@256.1.1.1/", "https://256.1.1.1/"},
      {"https://a:b@c:d@a.example:99999/x@y", "https://a.example:99999/x@y"},
      {"https:\\\\u:p@[::1/", "https:\\\\[::1/"},
      {"ftp://u@/?k=v", "ftp:///"},
      {"relative/path?api_key=sk-secret", "relative/path"},
  };
  for (const Case& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_FALSE(u.ok()) << c.input;
    ASSERT_NE(u.error().param("url"), nullptr) << c.input;
    EXPECT_EQ(*u.error().param("url"), c.shown) << c.input;
    EXPECT_EQ(u.error().to_string().find("secret"), std::string::npos) << u.error().to_string();
  }
  // The same for a base that does not parse.
  auto with_base = Url::parse("/x", "https://u:secret@a b.example/?q=secret");
  ASSERT_FALSE(with_base.ok());
  EXPECT_EQ(*with_base.error().param("url"), "https://a b.example/");
}

TEST(UrlTest, InvalidUtf8IsReadAsReplacementCharacters) {
  auto u = Url::parse("https://a.example/p\xFFq?\xC3#\xE2\x82");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->pathname(), "/p%EF%BF%BDq");
  EXPECT_EQ(u->search(), "?%EF%BF%BD");
  EXPECT_EQ(u->hash(), "#%EF%BF%BD");
  EXPECT_FALSE(Url::parse("https://a\xFF.example/").ok());
  EXPECT_FALSE(Url::parse("https://a%FF.example/").ok());
}

TEST(UrlTest, SettersFollowTheStandard) {
  auto u = Url::parse("https://Issuer.Example:443/realm/?x=1#f");
  ASSERT_TRUE(u.ok());
  u->set_pathname("/api/desktop/config");
  EXPECT_EQ(u->href(), "https://issuer.example/api/desktop/config?x=1#f");
  u->set_pathname("a b/../c?d");
  EXPECT_EQ(u->pathname(), "/c%3Fd");
  u->set_search("");
  u->set_hash("");
  EXPECT_EQ(u->href(), "https://issuer.example/c%3Fd");
  EXPECT_FALSE(u->query().has_value());
  u->set_search("?q=a b#c");
  u->set_hash("#x y");
  EXPECT_EQ(u->href(), "https://issuer.example/c%3Fd?q=a%20b%23c#x%20y");

  auto opaque = Url::parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque.ok());
  opaque->set_pathname("/other");
  EXPECT_EQ(opaque->pathname(), "someone@example.com");
}

TEST(UrlTest, AppendQueryPairUsesFormEncoding) {
  auto u = Url::parse("https://updates.example/feed.json");
  ASSERT_TRUE(u.ok());
  u->append_query_pair("q", "a b&c=d+e~*\xE4\xB8\xAD");
  EXPECT_EQ(u->search(), "?q=a+b%26c%3Dd%2Be%7E*%E4%B8%AD");
  u->append_query_pair("check", "1700000000000");
  EXPECT_EQ(u->search(), "?q=a+b%26c%3Dd%2Be%7E*%E4%B8%AD&check=1700000000000");

  auto with_query = Url::parse("https://updates.example/feed.json?channel=stable");
  with_query->append_query_pair("check", "0");
  EXPECT_EQ(with_query->href(), "https://updates.example/feed.json?channel=stable&check=0");
  // A bare "?" is an empty query: the pair goes in without a "&".
  auto bare = Url::parse("https://updates.example/?");
  bare->append_query_pair("a", "");
  EXPECT_EQ(bare->href(), "https://updates.example/?a=");
}

TEST(UrlTest, PushPathSegmentKeepsEachSegmentWhole) {
  auto u = Url::parse("https://api.example/base/");
  ASSERT_TRUE(u.ok());
  u->pop_empty_path_segment();
  for (const char* segment : {"repos", "feature/x", "50% off", "%2e%2e", "a?b#c", "\xE4\xB8\xAD"}) {
    ASSERT_TRUE(u->push_path_segment(segment));
  }
  EXPECT_EQ(u->pathname(), "/base/repos/feature%2Fx/50%25%20off/%252e%252e/a%3Fb%23c/%E4%B8%AD");
  // The result parses back to the same segments.
  auto again = Url::parse(u->href());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->path_segments(), u->path_segments());

  // No URL carries "." or ".." as a segment: they would climb the path.
  const std::string before = u->href();
  EXPECT_FALSE(u->push_path_segment(".."));
  EXPECT_FALSE(u->push_path_segment("."));
  EXPECT_EQ(u->href(), before);

  auto opaque = Url::parse("data:text/plain,x");
  EXPECT_FALSE(opaque->push_path_segment("y"));
}

TEST(UrlTest, HostParserAndEncodingHelpers) {
  struct Case {
    const char* input;
    bool opaque;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"EXAMPLE.com", false, "example.com"},
      {"0x7f.1", false, "127.0.0.1"},
      {"4294967295", false, "255.255.255.255"},
      {"4294967296", false, std::nullopt},
      {"[0:0::1]", false, "[::1]"},
      {"[1:0:0:2:0:0:0:3]", false, "[1:0:0:2::3]"},
      {"\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", false,
       "xn--r8jz45g.xn--zckzah"},
      {"", false, std::nullopt},
      {"Host Name", true, std::nullopt},
      {"H\xC3\xA9", true, "H%C3%A9"},
  };
  for (const Case& c : cases) {
    auto host = kovra_core::url::parse_host(c.input, c.opaque);
    EXPECT_EQ(host.ok(), c.host.has_value()) << c.input;
    if (host.ok() && c.host) {
      EXPECT_EQ(*host, *c.host) << c.input;
    }
  }
  namespace u = kovra_core::url;
  EXPECT_EQ(u::percent_encode("a b/c?d", EncodeSet::Path), "a%20b/c%3Fd");
  EXPECT_EQ(u::percent_encode("a b/c?d", EncodeSet::Component), "a%20b%2Fc%3Fd");
  EXPECT_EQ(u::percent_decode("%41%zz%4"), "A%zz%4");
  EXPECT_EQ(u::form_urlencode("a b*-._~!"), "a+b*-._%7E%21");
}

}  // namespace
