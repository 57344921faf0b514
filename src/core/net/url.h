// URLs as the WHATWG URL Standard parses and writes them: the parser of
// browsers, so that an address the user pastes means here what it means in a
// browser. Input is UTF-8 (invalid sequences count as U+FFFD); every getter
// returns the standard's serialised, percent-encoded form.
//
// Domains: an all-ASCII domain is only lower-cased, as browsers do. Others go
// label by label through libidn2 (UTS #46 mapping, non-transitional, STD3
// rules off); ASCII labels among them are lower-cased without it. libidn2
// keeps checks the URL Standard turns off, so these non-ASCII labels are
// refused where browsers take them: IDNA2008-disallowed symbols (U+2603),
// a hyphen at either end or "--" in places 3 and 4, more than 63 bytes once
// encoded; and an invalid "xn--" label is refused next to a non-ASCII one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kovra_core::url {

enum class HostKind : std::uint8_t {
  Domain,  // ASCII, lower case, after IDNA
  Ipv4,
  Ipv6,
  Opaque,  // host of a non-special scheme, kept percent-encoded
  Empty,   // "file:///x" or "sc:///x": a host that is the empty string
};

class Url {
 public:
  // The basic URL parser. Failures are CONFIG_AMBIGUOUS with a short
  // English message ("invalid port number") and the input under "url".
  static Result<Url> parse(std::string_view input);
  static Result<Url> parse(std::string_view input, const Url& base);
  // The base is parsed first; when it does not parse, that is the failure.
  static Result<Url> parse(std::string_view input, std::string_view base);

  // The whole URL ("href").
  std::string href() const;
  // "https://example.com:8443", or "null" for an opaque origin (file,
  // non-special schemes, blob: of anything but http(s)).
  std::string origin() const;

  // The getters of the standard's URL object.
  std::string protocol() const { return scheme_ + ":"; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;      // hostname and ":port" when a port is set
  std::string hostname() const;  // "" without host; IPv6 in brackets
  std::string port() const;      // "" when none (or the scheme's default)
  std::string pathname() const;
  std::string search() const;  // "" for a null or empty query, else "?query"
  std::string hash() const;    // "" for a null or empty fragment, else "#fragment"

  // The record behind the getters, for checks the getters blur.
  const std::string& scheme() const { return scheme_; }  // lower case, no ":"
  bool is_special() const;
  bool has_host() const { return host_kind_.has_value(); }
  std::optional<HostKind> host_kind() const { return host_kind_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  // Explicit port; nullopt when none was given or it equals the default.
  std::optional<std::uint16_t> port_number() const { return port_; }
  // Explicit port, else the scheme's default port (nullopt when it has none).
  std::optional<std::uint16_t> port_or_default() const;
  // "mailto:x", "data:..."; such a URL has no path segments.
  bool has_opaque_path() const { return opaque_path_; }
  const std::vector<std::string>& path_segments() const { return path_; }
  // nullopt means no "?" at all; "" means a bare "?".
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // Setters with the standard's setter semantics.
  // Replaces the path; ignored for a URL with an opaque path.
  void set_pathname(std::string_view pathname);
  // Replaces the query; "" removes it, a leading "?" is dropped.
  void set_search(std::string_view search);
  // Replaces the fragment; "" removes it, a leading "#" is dropped.
  void set_hash(std::string_view hash);
  // Appends name=value to the query in application/x-www-form-urlencoded
  // form (a space becomes "+"), after any query already there.
  void append_query_pair(std::string_view name, std::string_view value);
  // Appends one path segment, percent-encoding "/" and "%" too, so the text
  // stays one segment. Refuses (false, URL unchanged) a URL with an opaque
  // path, and the segments "." and "..", which no URL can carry.
  bool push_path_segment(std::string_view segment);
  // Removes the last path segment when it is empty ("/a/" -> "/a").
  void pop_empty_path_segment();

  bool operator==(const Url& other) const = default;

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<HostKind> host_kind_;
  std::string host_;  // serialised host (IPv6 with brackets)
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one element holding the text when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The scheme's default port: 21 ftp, 80 http and ws, 443 https and wss.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Percent-encoding sets of the standard, for callers that build URL parts.
enum class EncodeSet : std::uint8_t {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
  FormUrlencoded,  // space stays a space here; form_urlencode turns it into "+"
};
// Percent-encodes the bytes of UTF-8 text that are in the set (every byte
// outside printable ASCII is), with upper-case hex digits.
std::string percent_encode(std::string_view text, EncodeSet set);
// Decodes "%XX" sequences; a "%" not followed by two hex digits stays as is.
std::string percent_decode(std::string_view text);
// application/x-www-form-urlencoded serialisation of one name or value.
std::string form_urlencode(std::string_view text);

// The standard's host parser on its own (domain to ASCII, IPv4 and IPv6
// parsing): "EXAMPLE.com" -> "example.com", "0x7f.1" -> "127.0.0.1",
// "[::1]" -> "[::1]". `opaque` selects the non-special form.
Result<std::string> parse_host(std::string_view input, bool opaque = false);

// Whether the URL's host is this machine: an IPv4 address in 127.0.0.0/8 as
// the parser reads it ("127.1" and "0x7f.1" are, "127.0.0.1.example" is a
// domain and is not), the domain "localhost", or the IPv6 address [::1].
bool is_loopback(const Url& url);

}  // namespace kovra_core::url
