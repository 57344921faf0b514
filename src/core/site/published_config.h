// The desktop configuration that the platform publishes at
// "/api/desktop/config": defaults for Codex and Claude Code and the relay
// lines with the line to use by default. One reader and one writer serve the
// wire, the cache file and the page.
//
// Reading is strict at every level: a member that a record does not list, a
// member given twice, a missing member or a value of the wrong type fails the
// whole read, with a message naming the member and the position in the text.
// Only "model_reasoning_effort", "service_tier" and "sandbox" may be null, and
// even they must be present.
//
// A configuration read from the platform is then checked and rewritten into
// its canonical form by normalize(): texts trimmed, the publication time in
// UTC, relay base URLs canonical. Normalising a canonical configuration again
// changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/site/desktop_config.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/json_stream.h"

namespace kovra_core::desktop_config {

// The only product a configuration may be published for.
inline constexpr std::string_view kProduct = "kovra-desktop";
// The one schema this build reads.
inline constexpr std::uint32_t kSchemaVersion = 1;
// Largest configuration version: 2^53 - 1, the largest integer a double holds
// exactly, since the platform's side works in doubles.
inline constexpr std::uint64_t kMaxConfigVersion = 9007199254740991ULL;
// Largest reply body parse_response reads (256 KiB).
inline constexpr std::size_t kMaxResponseBytes = 262144;
inline constexpr std::size_t kMinLines = 1;
inline constexpr std::size_t kMaxLines = 16;

struct WindowsDefaults {
  std::optional<std::string> sandbox;

  bool operator==(const WindowsDefaults&) const = default;
};

struct CodexDefaults {
  std::string default_model;
  std::optional<std::string> model_reasoning_effort;
  std::optional<std::string> service_tier;
  std::string provider_id;
  std::string provider_name;
  WindowsDefaults windows;

  // Whether this build knows how to write the option values: reasoning
  // effort, service tier, Windows sandbox, in that order. An unknown value is
  // DESKTOP_CONFIG_UNSUPPORTED with the field's name under "field". Run on a
  // normalised configuration only.
  Result<void> validate_supported() const;

  bool operator==(const CodexDefaults&) const = default;
};

struct ClaudeDefaults {
  std::string default_model;

  bool operator==(const ClaudeDefaults&) const = default;
};

struct DesktopRelayLine {
  std::string id;
  std::string display_name;
  std::string base_url;

  bool operator==(const DesktopRelayLine&) const = default;
};

struct RelayDefaults {
  std::string default_line_id;
  std::vector<DesktopRelayLine> lines;

  bool operator==(const RelayDefaults&) const = default;
};

struct DesktopConfig {
  CodexDefaults codex;
  ClaudeDefaults claude;
  RelayDefaults relay;

  bool operator==(const DesktopConfig&) const = default;
};

struct PublishedDesktopConfig {
  std::string product;
  std::uint32_t schema_version = 0;
  std::uint64_t config_version = 0;
  std::string published_at;
  DesktopConfig config;

  // The body of a successful reply of the endpoint, read, checked and
  // normalised. Failures are DESKTOP_CONFIG_INVALID, or what normalize()
  // reports; a body over kMaxResponseBytes is refused before any parsing.
  static Result<PublishedDesktopConfig> parse_response(std::string_view body);

  // Checks the configuration and rewrites it in place into its canonical
  // form; the first failure ends it and leaves the record partly rewritten,
  // to be discarded. Codes: DESKTOP_CONFIG_INVALID, except an unsupported
  // schema (DESKTOP_CONFIG_UNSUPPORTED with "schema_version").
  Result<void> normalize();

  // The identity of this configuration as fetched from `backend_url`.
  DesktopConfigVersion version(std::string_view backend_url) const;

  bool operator==(const PublishedDesktopConfig&) const = default;
};

// The reply body of the endpoint. Read only; "message" is never used.
struct DesktopConfigEnvelope {
  bool success = false;
  std::string message;
  PublishedDesktopConfig data;
};

// The field rules of normalize(), each refusing with DESKTOP_CONFIG_INVALID
// and a message that starts with `name`.
//
// Text: no control character (U+0000-U+001F, U+007F-U+009F) anywhere, then
// trimmed of Unicode white space, then 1 to `max_bytes` bytes of UTF-8.
Result<void> normalize_text(std::string& field, std::string_view name, std::size_t max_bytes);
// Identifier: a text of at most 64 bytes of ASCII letters, digits, "-", "_".
Result<void> normalize_identifier(std::string& field, std::string_view name);

// DESKTOP_CONFIG_INVALID with `message` and no parameters.
KovraError invalid(std::string message);

// ---- Reading ------------------------------------------------------------
// Errors are INTERNAL with the reader's description, position included.

// A whole text holding one envelope and nothing after it but white space.
Result<DesktopConfigEnvelope> read_envelope(std::string_view text);
// A whole text holding one configuration.
Result<PublishedDesktopConfig> read_published(std::string_view text);
// One configuration at the reader's position, inside a larger document.
Result<PublishedDesktopConfig> read_published(json_stream::Reader& reader);

}  // namespace kovra_core::desktop_config

// ---- Writing --------------------------------------------------------------
// Members in declaration order, none as null, lines in list order; with
// json::to_compact the bytes depend on the values alone.
namespace kovra_core::json {

template <>
struct Codec<desktop_config::WindowsDefaults> {
  static Json write(const desktop_config::WindowsDefaults& v);
};
template <>
struct Codec<desktop_config::CodexDefaults> {
  static Json write(const desktop_config::CodexDefaults& v);
};
template <>
struct Codec<desktop_config::ClaudeDefaults> {
  static Json write(const desktop_config::ClaudeDefaults& v);
};
template <>
struct Codec<desktop_config::DesktopRelayLine> {
  static Json write(const desktop_config::DesktopRelayLine& v);
};
template <>
struct Codec<desktop_config::RelayDefaults> {
  static Json write(const desktop_config::RelayDefaults& v);
};
template <>
struct Codec<desktop_config::DesktopConfig> {
  static Json write(const desktop_config::DesktopConfig& v);
};
template <>
struct Codec<desktop_config::PublishedDesktopConfig> {
  static Json write(const desktop_config::PublishedDesktopConfig& v);
};

}  // namespace kovra_core::json
