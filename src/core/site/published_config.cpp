/*
 * Reads JSON text into desktop configuration records, checks and rewrites them into canonical
 * form, and writes them back as JSON. A reply body passes through parse_response: size limit,
 * read_envelope, success flag, then normalize(), which applies the text, identifier and relay line
 * rules. The nested record readers share one Reader and fill the caller's structs directly, so a
 * failed read can leave a record half filled. Both read_published functions only read; a caller
 * that needs the checks has to run normalize() itself.
 */
#include "core/site/published_config.h"

#include <array>

#include "core/rfc3339.h"
#include "core/text.h"
#include "core/net/url.h"

namespace kovra_core::desktop_config {
namespace {

// The code point whose UTF-8 form ends just before s[end], or nullopt when
// the bytes there are not a well-formed sequence.
std::optional<std::pair<char32_t, std::size_t>> last_code_point(std::string_view s,
                                                                std::size_t end) {
  // Walks back over at most three continuation bytes (10xxxxxx), the most a UTF-8 sequence can
  // have, and then one more step to the lead byte. With the bytes 61 C2 A0 and end = 3, start goes
  // to 2 and then to 1, so len is 2. The lead byte gives 2, and (2 << 6) | 0x20 is U+00A0.
  std::size_t start = end;
  std::size_t continuation = 0;
  while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80 &&
         continuation < 3) {
    --start;
    ++continuation;
  }
  // No byte is left to be the lead: either end was 0 or only continuation bytes stand before it.
  if (start == 0) return std::nullopt;
  --start;
  const auto b0 = static_cast<unsigned char>(s[start]);
  const std::size_t len = end - start;
  char32_t c;
  // The high bits of the lead byte must announce exactly the length that was walked. A stray
  // continuation byte or a cut sequence therefore matches no branch and yields nullopt.
  if (len == 1 && b0 < 0x80) {
    c = b0;
  } else if (len == 2 && (b0 & 0xE0) == 0xC0) {
    c = b0 & 0x1F;
  } else if (len == 3 && (b0 & 0xF0) == 0xE0) {
    c = b0 & 0x0F;
  } else if (len == 4 && (b0 & 0xF8) == 0xF0) {
    c = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  for (std::size_t k = 1; k < len; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[start + k]) & 0x3F);
  }
  return std::make_pair(c, len);
}

// Unicode white space (the White_Space property) removed from both ends.
std::string_view trim(std::string_view s) {
  s = text::trim_start(s);
  std::size_t end = s.size();
  while (end > 0) {
    // Malformed bytes end the trimming and stay in the text, since they cannot be shown to be
    // white space.
    const auto last = last_code_point(s, end);
    if (!last || !text::is_white_space(last->first)) break;
    end -= last->second;
  }
  return s.substr(0, end);
}

// C0 controls, DEL and the C1 controls (U+0080-U+009F, "\xC2\x80"-"\xC2\x9F").
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // Bytes 80 to 9F also occur inside ordinary characters, for example U+2013 as E2 80 93, so
    // they count as C1 controls only straight after C2.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Compares ranges directly, so the locale has no influence, and bytes from 0x80 up fail whether
// char is signed or not.
bool is_identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Checks one relay line and rewrites its base URL into canonical form.
Result<void> normalize_line(DesktopRelayLine& line) {
  KOVRA_TRY(normalize_identifier(line.id, "relay line ID"));
  KOVRA_TRY(normalize_text(line.display_name, "relay line display name", 128));
  KOVRA_TRY(normalize_text(line.base_url, "relay line base URL", 2048));
  Result<url::Url> parsed = url::Url::parse(line.base_url);
  if (!parsed.ok()) return invalid("invalid relay URL");
  const url::Url& u = parsed.value();
  // An empty "?" or "#" counts: the parser keeps them as an empty query or
  // fragment, which the serialised form would carry.
  if (u.scheme() != "https" || !u.has_host() || !u.username().empty() || !u.password().empty() ||
      u.query().has_value() || u.fragment().has_value()) {
    return invalid("relay URL must be HTTPS without credentials, query, or fragment");
  }
  // From here on the parser's serialised form is used, not the text that was received. Trailing
  // slashes go first so that the checks below see the real end: a path of "/v1/" becomes "/v1" and
  // is refused as well.
  std::string canonical = u.href();
  while (!canonical.empty() && canonical.back() == '/') canonical.pop_back();
  if (canonical.ends_with("/v1")) return invalid("relay base URL must not end in /v1");
  // The limit holds for the form that is kept: an international host or a
  // percent-encoded path can grow past it, and a record accepted here must
  // read back from the cache unchanged.
  if (canonical.size() > 2048) {
    return invalid("relay line base URL must contain 1\u20132048 bytes (canonical form: " +
                   std::to_string(canonical.size()) + " bytes)");
  }
  // Stored only after every check has passed; normalize() relies on this canonical form when it
  // looks for duplicate addresses.
  line.base_url = std::move(canonical);
  return ok();
}

// ---- Records read from text -----------------------------------------------

using json_stream::Reader;

Result<void> read_u32(Reader& r, std::uint32_t& out) {
  std::uint64_t v = 0;
  // The limit is applied while the value is still 64 bits wide, so the cast below cannot drop
  // bits: 4294967295 is accepted and 4294967296 is refused.
  KOVRA_TRY(r.unsigned_integer(v, 0xFFFFFFFFULL, "u32"));
  out = static_cast<std::uint32_t>(v);
  return ok();
}

Result<void> read_windows(Reader& r, WindowsDefaults& out) {
  static constexpr std::string_view kKeys[] = {"sandbox"};
  return r.object("WindowsDefaults", kKeys,
                  [&](std::size_t) { return r.nullable_string(out.sandbox); });
}

// The callback receives the position of the member's name in kKeys, whatever order the text uses.
// The names and the case numbers must therefore change together; the default branch stands for the
// last name, "windows".
Result<void> read_codex(Reader& r, CodexDefaults& out) {
  static constexpr std::string_view kKeys[] = {"default_model", "model_reasoning_effort",
                                               "service_tier",  "provider_id",
                                               "provider_name", "windows"};
  return r.object("CodexDefaults", kKeys, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return r.string(out.default_model);
      case 1:
        return r.nullable_string(out.model_reasoning_effort);
      case 2:
        return r.nullable_string(out.service_tier);
      case 3:
        return r.string(out.provider_id);
      case 4:
        return r.string(out.provider_name);
      default:
        return read_windows(r, out.windows);
    }
  });
}

Result<void> read_claude(Reader& r, ClaudeDefaults& out) {
  static constexpr std::string_view kKeys[] = {"default_model"};
  return r.object("ClaudeDefaults", kKeys,
                  [&](std::size_t) { return r.string(out.default_model); });
}

Result<void> read_line(Reader& r, DesktopRelayLine& out) {
  static constexpr std::string_view kKeys[] = {"id", "display_name", "base_url"};
  return r.object("DesktopRelayLine", kKeys, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return r.string(out.id);
      case 1:
        return r.string(out.display_name);
      default:
        return r.string(out.base_url);
    }
  });
}

Result<void> read_relay(Reader& r, RelayDefaults& out) {
  static constexpr std::string_view kKeys[] = {"default_line_id", "lines"};
  return r.object("RelayDefaults", kKeys, [&](std::size_t i) -> Result<void> {
    if (i == 0) return r.string(out.default_line_id);
    // Elements are appended one by one, so the list is emptied first; otherwise lines already in
    // the record would remain in front of the ones read.
    out.lines.clear();
    return r.array([&]() -> Result<void> {
      DesktopRelayLine line;
      KOVRA_TRY(read_line(r, line));
      out.lines.push_back(std::move(line));
      return ok();
    });
  });
}

Result<void> read_config(Reader& r, DesktopConfig& out) {
  static constexpr std::string_view kKeys[] = {"codex", "claude", "relay"};
  return r.object("DesktopConfig", kKeys, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return read_codex(r, out.codex);
      case 1:
        return read_claude(r, out.claude);
      default:
        return read_relay(r, out.relay);
    }
  });
}

Result<void> read_published_into(Reader& r, PublishedDesktopConfig& out) {
  static constexpr std::string_view kKeys[] = {"product", "schema_version", "config_version",
                                               "published_at", "config"};
  return r.object("PublishedDesktopConfig", kKeys, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return r.string(out.product);
      case 1:
        return read_u32(r, out.schema_version);
      case 2:
        // Takes the full 64-bit range. The bounds 1 to kMaxConfigVersion belong to normalize(), so
        // a record that was only read may still hold 0 or a larger number.
        return r.unsigned_integer(out.config_version, ~std::uint64_t{0}, "u64");
      case 3:
        return r.string(out.published_at);
      default:
        return read_config(r, out.config);
    }
  });
}

}  // namespace

KovraError invalid(std::string message) {
  return KovraError(ErrorCode::DesktopConfigInvalid, std::move(message));
}

Result<void> normalize_text(std::string& field, std::string_view name, std::size_t max_bytes) {
  // Looks at the untrimmed text, so a tab or line feed at either end is an error and is not
  // quietly trimmed away. The size is measured after trimming: a field of spaces alone becomes
  // empty and is refused, while spaces around a text do not count towards its limit.
  if (has_control_character(field)) {
    return invalid(std::string(name) + " contains control characters");
  }
  const std::string_view trimmed = trim(field);
  // The view points into field itself, so a separate string is built before the assignment.
  // Comparing sizes is enough to detect a change, because trimming only removes bytes at the ends.
  if (trimmed.size() != field.size()) field = std::string(trimmed);
  if (field.empty() || field.size() > max_bytes) {
    return invalid(std::string(name) + " must contain 1\u2013" + std::to_string(max_bytes) +
                   " bytes");
  }
  return ok();
}

// White space around an identifier is trimmed by the text rule first; white space inside it then
// fails the byte check.
Result<void> normalize_identifier(std::string& field, std::string_view name) {
  KOVRA_TRY(normalize_text(field, name, 64));
  for (char c : field) {
    if (!is_identifier_byte(c)) return invalid(std::string(name) + " is not a valid identifier");
  }
  return ok();
}

// Each rule points at a member of this object, which avoids copying the values. Comparison is
// exact, hence the need for trimmed input. The order of the rules decides which field is reported
// when several are unknown.
Result<void> CodexDefaults::validate_supported() const {
  struct Rule {
    const std::optional<std::string>* value;
    std::string_view name;
    std::span<const std::string_view> accepted;
  };
  static constexpr std::string_view kEfforts[] = {"none",   "minimal", "low",
                                                  "medium", "high",    "xhigh"};
  static constexpr std::string_view kTiers[] = {"fast", "flex"};
  static constexpr std::string_view kSandboxes[] = {"elevated", "unelevated"};
  const Rule rules[] = {
      {&model_reasoning_effort, "model_reasoning_effort", kEfforts},
      {&service_tier, "service_tier", kTiers},
      {&windows.sandbox, "windows.sandbox", kSandboxes},
  };
  for (const Rule& rule : rules) {
    // An absent value asks for nothing and is accepted.
    if (!rule.value->has_value()) continue;
    bool known = false;
    for (std::string_view a : rule.accepted) known = known || **rule.value == a;
    if (!known) {
      return KovraError(ErrorCode::DesktopConfigUnsupported,
                        "unsupported Codex " + std::string(rule.name) +
                            "; update the app or the published defaults")
          .with("field", rule.name);
    }
  }
  return ok();
}

Result<void> PublishedDesktopConfig::normalize() {
  if (product != kProduct) return invalid("desktop configuration is for a different product");
  // Tested before the field rules, so a configuration of another schema is reported as unsupported
  // and not as one with invalid fields.
  if (schema_version != kSchemaVersion) {
    return KovraError(ErrorCode::DesktopConfigUnsupported,
                      "this desktop configuration schema requires a newer application")
        .with("schema_version", schema_version);
  }
  if (config_version < 1 || config_version > kMaxConfigVersion) {
    return invalid("desktop configuration version is not a positive safe integer");
  }
  // Stored in UTC with "Z". An instant whose UTC year leaves 0000-9999 has no
  // RFC 3339 form and is refused here, or the cache would write a time it
  // then refuses to read back.
  const auto when = rfc3339::parse(published_at);
  if (!when) return invalid("desktop configuration publication time must be RFC3339");
  // The offset is folded into the time: 08:00 at +08:00 is kept as 00:00 with "Z". Equal instants
  // with different offsets thus end up as the same text.
  auto utc = rfc3339::format_utc_z(when->unix_seconds, when->nanos);
  if (!utc) return invalid("desktop configuration publication time must be RFC3339");
  published_at = std::move(*utc);

  CodexDefaults& codex = config.codex;
  KOVRA_TRY(normalize_text(codex.default_model, "codex.default_model", 256));
  KOVRA_TRY(normalize_text(config.claude.default_model, "claude.default_model", 256));
  KOVRA_TRY(normalize_identifier(codex.provider_id, "codex.provider_id"));
  KOVRA_TRY(normalize_text(codex.provider_name, "codex.provider_name", 128));
  // A null option stays null. Only the form is checked for the three options here; whether a value
  // is known is decided by validate_supported(), so an unknown but well-formed value passes
  // normalize().
  if (codex.model_reasoning_effort) {
    KOVRA_TRY(normalize_identifier(*codex.model_reasoning_effort, "codex.model_reasoning_effort"));
  }
  if (codex.service_tier) {
    KOVRA_TRY(normalize_identifier(*codex.service_tier, "codex.service_tier"));
  }
  if (codex.windows.sandbox) {
    KOVRA_TRY(normalize_identifier(*codex.windows.sandbox, "codex.windows.sandbox"));
  }
  RelayDefaults& relay = config.relay;
  // Brought into canonical form before the search at the end, which compares it byte for byte with
  // the normalised line ids.
  KOVRA_TRY(normalize_identifier(relay.default_line_id, "relay.default_line_id"));

  // Checking the count first also bounds the pairwise comparison below: 16 lines need at most 15 +
  // 14 + ... + 1 = 120 pairs.
  if (relay.lines.size() < kMinLines || relay.lines.size() > kMaxLines) {
    return invalid("desktop configuration must contain 1\u201316 relay lines");
  }
  for (std::size_t i = 0; i < relay.lines.size(); ++i) {
    DesktopRelayLine& line = relay.lines[i];
    KOVRA_TRY(normalize_line(line));
    // Compares with earlier lines only, because those are already canonical while later ones are
    // not yet rewritten. Two addresses that differ just by a trailing slash are equal by now and
    // count as duplicates. Sharing either the id or the address is enough.
    for (std::size_t j = 0; j < i; ++j) {
      if (relay.lines[j].id == line.id || relay.lines[j].base_url == line.base_url) {
        return invalid("desktop configuration contains duplicate relay lines");
      }
    }
  }
  // Ids are unique at this point, so at most one line can match the default.
  bool found = false;
  for (const DesktopRelayLine& line : relay.lines)
    found = found || line.id == relay.default_line_id;
  if (!found) return invalid("default relay line does not exist");
  return ok();
}

DesktopConfigVersion PublishedDesktopConfig::version(std::string_view backend_url) const {
  return DesktopConfigVersion{std::string(backend_url), schema_version, config_version};
}

Result<PublishedDesktopConfig> PublishedDesktopConfig::parse_response(std::string_view body) {
  if (body.size() > kMaxResponseBytes) return invalid("desktop configuration exceeds 256 KiB");
  Result<DesktopConfigEnvelope> envelope = read_envelope(body);
  // Reader errors are wrapped so that callers see the code for an invalid configuration, with the
  // reader's description kept in the message.
  if (!envelope.ok()) {
    return invalid("invalid desktop configuration response: " + envelope.error().message());
  }
  // The flag is examined after the whole envelope has been read. An unsuccessful reply that lacks
  // "data" therefore already failed above as an invalid response.
  if (!envelope->success) return invalid("desktop configuration response was not successful");
  PublishedDesktopConfig config = std::move(envelope->data);
  KOVRA_TRY(config.normalize());
  return config;
}

Result<DesktopConfigEnvelope> read_envelope(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"success", "message", "data"};
  Reader r(text);
  DesktopConfigEnvelope out;
  KOVRA_TRY(r.object("DesktopConfigEnvelope", kKeys, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return r.boolean(out.success);
      case 1:
        return r.string(out.message);
      default:
        return read_published_into(r, out.data);
    }
  }));
  // Reading the object stops at its closing brace; this call is what refuses further text after
  // it.
  KOVRA_TRY(r.finish());
  return out;
}

Result<PublishedDesktopConfig> read_published(std::string_view text) {
  Reader r(text);
  PublishedDesktopConfig out;
  KOVRA_TRY(read_published_into(r, out));
  KOVRA_TRY(r.finish());
  return out;
}

// Does not call finish(): the reader stands inside a larger document, and the caller goes on
// reading from the position after this object.
Result<PublishedDesktopConfig> read_published(json_stream::Reader& reader) {
  PublishedDesktopConfig out;
  KOVRA_TRY(read_published_into(reader, out));
  return out;
}

}  // namespace kovra_core::desktop_config

namespace kovra_core::json {

using namespace desktop_config;

Json Codec<WindowsDefaults>::write(const WindowsDefaults& v) {
  // The json:: prefix matters: inside this member function a plain write would name the codec's
  // own function, which does not take an optional. An absent sandbox must still appear as null,
  // because read_windows requires the member.
  return object({{"sandbox", json::write(v.sandbox)}});
}

// The names must match kKeys in read_codex exactly: the reader refuses unknown members as well as
// missing ones, so a name changed on one side makes written records unreadable.
Json Codec<CodexDefaults>::write(const CodexDefaults& v) {
  return object({{"default_model", v.default_model},
                 {"model_reasoning_effort", json::write(v.model_reasoning_effort)},
                 {"service_tier", json::write(v.service_tier)},
                 {"provider_id", v.provider_id},
                 {"provider_name", v.provider_name},
                 {"windows", json::write(v.windows)}});
}

Json Codec<ClaudeDefaults>::write(const ClaudeDefaults& v) {
  return object({{"default_model", v.default_model}});
}

Json Codec<DesktopRelayLine>::write(const DesktopRelayLine& v) {
  return object({{"id", v.id}, {"display_name", v.display_name}, {"base_url", v.base_url}});
}

Json Codec<RelayDefaults>::write(const RelayDefaults& v) {
  return object({{"default_line_id", v.default_line_id}, {"lines", json::write(v.lines)}});
}

Json Codec<DesktopConfig>::write(const DesktopConfig& v) {
  return object({{"codex", json::write(v.codex)},
                 {"claude", json::write(v.claude)},
                 {"relay", json::write(v.relay)}});
}

// Writes the bare configuration without the envelope, which is the form read_published accepts.
// Values go out as they stand, so a record that should be canonical has to be normalised before it
// is written.
Json Codec<PublishedDesktopConfig>::write(const PublishedDesktopConfig& v) {
  return object({{"product", v.product},
                 {"schema_version", v.schema_version},
                 {"config_version", v.config_version},
                 {"published_at", v.published_at},
                 {"config", json::write(v.config)}});
}

}  // namespace kovra_core::json
