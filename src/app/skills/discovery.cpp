/*
 * Turns a search text into one directory request and the reply into rows to show. search checks
 * the input before anything is sent, fetches the body through remote::limited, has parse_response
 * decode it with the codecs at the end, and passes it to project, which drops rows that a remote
 * source could not name. A refused input, address or format ends the search with a message for the
 * user, while a bad row is only skipped.
 */
#include "app/skills/discovery.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/net/http.h"
#include "core/net/url.h"
#include "core/text.h"

#ifndef KOVRA_SKILL_DIRECTORY_HOST
#define KOVRA_SKILL_DIRECTORY_HOST "skills.sh"
#endif
#ifndef KOVRA_SKILL_DIRECTORY_NAME
#define KOVRA_SKILL_DIRECTORY_NAME ""
#endif

namespace kovra_app::skills::discovery {

using kovra_core::ErrorCode;

namespace {

KovraError refused(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The name without control characters, at most kMaxNameChars characters.
std::string shown_name(std::string_view name) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < name.size() && kept < kMaxNameChars;) {
    char32_t c = 0;
    const std::size_t n = kovra_core::encoding::decode_utf8_at(name, i, c);
    // Stops at bytes that do not decode; the text before them is kept.
    if (n == 0) break;
    // Dropped characters do not count towards the limit, which is in code points and not bytes.
    if (!is_control(c)) {
      out.append(name.substr(i, n));
      ++kept;
    }
    i += n;
  }
  return out;
}

// A folder name a remote source can carry as its last segment.
bool usable_skill_id(std::string_view id) {
  // The leading-dot rule shuts out ".." and hidden names, and the character set has no slash, so
  // an id stays one path segment: "my-skill.v2" passes, ".git" and "a/b" do not.
  return !id.empty() && id.size() <= 100 && id.front() != '.' &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
         });
}

}  // namespace

Directory Directory::standard() {
  const std::string host = KOVRA_SKILL_DIRECTORY_HOST;
  const std::string name = KOVRA_SKILL_DIRECTORY_NAME;
  return Directory{"https://" + host + "/api/search", name.empty() ? host : name, ""};
}

Result<Response> parse_response(std::string_view body) {
  Result<kovra_core::json::Doc> doc = kovra_core::json::parse(body);
  if (!doc.ok()) return refused(kFormatMessage);
  Result<Response> reply = kovra_core::json::read<Response>(doc->root());
  if (!reply.ok()) return refused(kFormatMessage);
  return reply;
}

SearchResult project(const Response& reply, std::uint64_t offset, const remote::Endpoints& endpoints) {
  SearchResult result;
  // The directory's own count, not lowered for the rows dropped below.
  result.total = reply.count;
  result.offset = offset;
  const std::size_t used = std::min(reply.skills.size(), kMaxUsedEntries);
  for (std::size_t i = 0; i < used; ++i) {
    const Entry& entry = reply.skills[i];
    const remote::RemoteSource source{entry.source, "", ""};
    Result<std::pair<std::string, std::string>> repo = remote::repository(source, endpoints);
    // A dot in the first part of the pair rules the row out even when remote::repository accepted
    // the source.
    if (!repo.ok() || repo->first.find('.') != std::string::npos) continue;
    if (!usable_skill_id(entry.skill_id)) continue;
    // The id depends on source and skill_id alone: "o/r" and "s" hash as "o/r:s", so a skill keeps
    // its id across pages and when its name or install count changes.
    result.skills.push_back(DiscoverableSkill{
        kovra_core::digest::sha256_hex(entry.source + ":" + entry.skill_id), shown_name(entry.name),
        entry.skill_id, entry.installs, source});
  }
  return result;
}

Result<SearchResult> search(std::string_view query, std::uint64_t offset, const Directory& directory,
                            const remote::Endpoints& endpoints) {
  const std::string_view trimmed = kovra_core::text::trim(query);
  // The minimum counts code points and the maximum counts bytes, both after trimming: two Chinese
  // characters are enough, while 67 of three bytes each make 201 and are refused. An offset of
  // exactly 10000 passes.
  if (kovra_core::encoding::code_points(trimmed) < 2 || trimmed.size() > kMaxQueryBytes ||
      kovra_core::text::has_control(trimmed) || offset > kMaxOffset) {
    return refused(kQueryMessage);
  }
  Result<kovra_core::url::Url> url = kovra_core::url::Url::parse(directory.search_url);
  if (!url.ok()) return refused(kAddressMessage);
  url->append_query_pair("q", trimmed);
  url->append_query_pair("limit", kPageSize);
  url->append_query_pair("offset", std::to_string(offset));

  kovra_core::http::ClientOptions options;
  options.user_agent = "Kovra-Desktop";
  options.timeout = std::chrono::seconds(15);
  options.follow_redirects = false;
  // One byte above the limit given to remote::limited, so a reply of exactly kMaxReplyBytes stays
  // below the client's own cap.
  options.max_body_bytes = kMaxReplyBytes + 1;
  options.ca_file = directory.ca_file;
  const kovra_core::http::Client client(std::move(options));
  const std::string unreachable =
      "无法连接 " + directory.display_name + "，请稍后重试或使用 GitHub 安装入口。";
  const std::string body = KOVRA_TRY(remote::limited(client, url->href(), kMaxReplyBytes, unreachable));
  const Response reply = KOVRA_TRY(parse_response(body));
  return project(reply, offset, endpoints);
}

}  // namespace kovra_app::skills::discovery

namespace kovra_core::json {

using kovra_app::skills::discovery::DiscoverableSkill;
using kovra_app::skills::discovery::Entry;
using kovra_app::skills::discovery::Response;
using kovra_app::skills::discovery::SearchResult;

Result<Entry> Codec<Entry>::read(const Node& n) {
  if (!n.value().is_object()) return invalid_type(n.value(), "struct Entry");
  RecordReader r(n, "Entry");
  Entry v;
  // The directory's key is skillId, while the writer below emits the same value as skill_id.
  r.required("skillId", v.skill_id);
  r.required("name", v.name);
  r.required("installs", v.installs);
  r.required("source", v.source);
  return r.finish(std::move(v));
}

Result<Response> Codec<Response>::read(const Node& n) {
  if (!n.value().is_object()) return invalid_type(n.value(), "struct Response");
  RecordReader r(n, "Response");
  Response v;
  r.required("skills", v.skills);
  r.required("count", v.count);
  return r.finish(std::move(v));
}

Json Codec<DiscoverableSkill>::write(const DiscoverableSkill& v) {
  return object({{"id", v.id},
                 {"name", v.name},
                 {"skill_id", v.skill_id},
                 {"installs", v.installs},
                 {"source", json::write(v.source)}});
}

Json Codec<SearchResult>::write(const SearchResult& v) {
  return object({{"skills", json::write(v.skills)}, {"total", v.total}, {"offset", v.offset}});
}

}  // namespace kovra_core::json
