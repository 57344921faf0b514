// AWS Signature Version 4 in its authorization-header form. The payload is
// always hashed, every header present is signed (its first value, trimmed,
// inner spaces kept), and the canonical URI is the address's own path.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "app/resource_sync/remote.h"
#include "core/encoding.h"
#include "core/text.h"

namespace kovra_app::resource_sync::s3_signing {
namespace {

namespace encoding = kovra_core::encoding;

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string sha256_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return encoding::hex_lower(std::string_view(reinterpret_cast<const char*>(out), n));
}

bool header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

bool visible(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c <= 0x7E) || c == '\t';
  });
}

std::string format_time(TimePoint t, const char* pattern) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string canonical_query(const std::optional<std::string>& query) {
  if (!query || query->empty()) return "";
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view q = *query;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      pairs.emplace_back(form_decode(part.substr(0, eq)),
                         eq == std::string_view::npos ? "" : form_decode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += uri_encode(name, true) + "=" + uri_encode(value, true);
  }
  return out;
}

}  // namespace

std::string uri_encode(std::string_view bytes, bool encode_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' ||
        (c == '/' && !encode_slash)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<void> sign_for(std::string_view service, std::string_view method, const Url& url,
                      kovra_core::http::Headers& headers, std::string_view payload_hash,
                      std::string_view region, std::string_view access_key_id,
                      std::string_view secret_access_key, TimePoint time, bool content_header) {
  const KovraError invalid = err("S3 签名字段无效。");
  const std::string amz_date = format_time(time, "%Y%m%dT%H%M%SZ");
  const std::string date = format_time(time, "%Y%m%d");
  std::string host = url.hostname();
  if (url.port_number()) host += ":" + std::to_string(*url.port_number());
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"host", host},
                                    {"x-amz-date", amz_date},
                                    {"x-amz-content-sha256", std::string(payload_hash)}}) {
    if (name == "x-amz-content-sha256" && !content_header) break;
    if (!header_value(value)) return invalid;
    headers.set(name, value);
  }
  std::string path = url.pathname();
  if (path.empty()) path = "/";

  std::vector<std::string> names;
  for (const auto& [name, value] : headers.entries()) {
    names.push_back(kovra_core::text::ascii_lower(name));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string lines;
  std::string signed_headers;
  for (const std::string& name : names) {
    std::string_view value = *headers.get(name);
    const std::string text = visible(value) ? std::string(kovra_core::text::trim_ascii(value, " \t")) : "";
    lines += name + ":" + text + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  const std::string canonical = std::string(method) + "\n" + path + "\n" + canonical_query(url.query()) +
                                "\n" + lines + "\n" + signed_headers + "\n" + std::string(payload_hash);
  const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical);
  SecretString first;
  first.append("AWS4");
  first.append(secret_access_key);
  std::string key = hmac(first.view(), date);
  for (std::string_view part : {region, service, std::string_view("aws4_request")}) {
    std::string next = hmac(key, part);
    kovra_core::wipe(key);
    key = std::move(next);
  }
  const std::string signature = encoding::hex_lower(hmac(key, to_sign));
  kovra_core::wipe(key);
  const std::string authorization = "AWS4-HMAC-SHA256 Credential=" + std::string(access_key_id) + "/" +
                                    scope + ", SignedHeaders=" + signed_headers +
                                    ", Signature=" + signature;
  if (!header_value(authorization)) return invalid;
  headers.set("authorization", authorization);
  return {};
}

Result<void> sign_request(std::string_view method, const Url& url,
                          kovra_core::http::Headers& headers, std::string_view payload_hash,
                          const Remote& remote, TimePoint time) {
  return sign_for("s3", method, url, headers, payload_hash, remote.region, remote.access_key_id,
                  remote.secret_access_key.view(), time, /*content_header=*/true);
}

}  // namespace kovra_app::resource_sync::s3_signing
