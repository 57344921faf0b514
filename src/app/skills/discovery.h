// Search of a public skill directory: one page of matches for a name, each
// naming the GitHub repository that holds the skill. The directory is asked
// anonymously with one GET; what it answers is outside text, and only rows
// whose repository and folder name pass the remote-source checks are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/skills/remote.h"
#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_app::skills::discovery {

inline constexpr std::uint64_t kMaxOffset = 10000;
inline constexpr std::string_view kPageSize = "20";
inline constexpr std::size_t kMaxUsedEntries = 50;
inline constexpr std::size_t kMaxReplyBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxQueryBytes = 200;
inline constexpr std::size_t kMaxNameChars = 160;

inline constexpr std::string_view kQueryMessage = "请输入 2 至 200 字符的技能名称，分页偏移不能超过 10000。";
inline constexpr std::string_view kAddressMessage = "无法创建技能目录查询。";
inline constexpr std::string_view kClientMessage = "无法初始化技能目录查询。";
inline constexpr std::string_view kFormatMessage = "技能目录返回了无法识别的格式。";

// One match as the directory sends it.
struct Entry {
  std::string skill_id;
  std::string name;
  std::uint64_t installs = 0;
  std::string source;
};

struct Response {
  std::vector<Entry> skills;
  std::uint64_t count = 0;
};

// One row shown to the user.
struct DiscoverableSkill {
  std::string id;
  std::string name;
  std::string skill_id;
  std::uint64_t installs = 0;
  remote::RemoteSource source;
};

struct SearchResult {
  std::vector<DiscoverableSkill> skills;
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
};

// Where the directory's search service is asked ("https://<host>/api/search")
// and the name the connection message gives it. Build settings by default;
// tests point them at a loopback server.
struct Directory {
  std::string search_url;
  std::string display_name;
  std::string ca_file;  // extra trust anchors (tests); empty: the system's

  static Directory standard();
};

// The reply body as a Response; refused with kFormatMessage.
Result<Response> parse_response(std::string_view body);

// The rows of a reply: its first 50 entries, less those whose repository or
// folder name is not one a remote source can name.
SearchResult project(const Response& reply, std::uint64_t offset,
                     const remote::Endpoints& endpoints = remote::Endpoints::standard());

// One page (at most 20 matches) of the directory's matches for `query`,
// starting at `offset`. Blocking; holds no lock and writes nothing.
Result<SearchResult> search(std::string_view query, std::uint64_t offset,
                            const Directory& directory = Directory::standard(),
                            const remote::Endpoints& endpoints = remote::Endpoints::standard());

}  // namespace kovra_app::skills::discovery

template <>
struct kovra_core::json::Codec<kovra_app::skills::discovery::Entry> {
  static Result<kovra_app::skills::discovery::Entry> read(const Node& n);
};
template <>
struct kovra_core::json::Codec<kovra_app::skills::discovery::Response> {
  static Result<kovra_app::skills::discovery::Response> read(const Node& n);
};
template <>
struct kovra_core::json::Codec<kovra_app::skills::discovery::DiscoverableSkill> {
  static Json write(const kovra_app::skills::discovery::DiscoverableSkill& v);
};
template <>
struct kovra_core::json::Codec<kovra_app::skills::discovery::SearchResult> {
  static Json write(const kovra_app::skills::discovery::SearchResult& v);
};
