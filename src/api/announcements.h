// The announcements the platform publishes for signed-in users.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"

namespace kovra_api::announcements {

inline constexpr std::size_t kMaxAnnouncements = 100;
inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kMaxTitleBytes = 512;
inline constexpr std::size_t kMaxContentBytes = 65'536;

// Written to the page as {"id", "title", "content", "published_at"}, in that
// order, "published_at" null when absent.
struct Announcement {
  std::string id;  // unique within a list
  std::string title;
  std::string content;
  std::optional<std::string> published_at;  // RFC 3339

  bool operator==(const Announcement&) const = default;
};

// The list as the platform orders it; its JSON form is the array itself.
struct PublishedAnnouncements {
  std::vector<Announcement> items;

  // API_ERROR "平台公告格式无效" unless: at most 100 items; ids unique, 1 to
  // 128 bytes, without control characters; titles at most 512 bytes;
  // contents not blank and at most 65,536 bytes; `published_at`, when
  // present, RFC 3339.
  kovra_core::Result<void> validate() const;

  bool operator==(const PublishedAnnouncements&) const = default;
};

}  // namespace kovra_api::announcements

KOVRA_TABLE_CODEC(kovra_api::announcements::Announcement);

template <>
struct kovra_core::json::Codec<kovra_api::announcements::PublishedAnnouncements> {
  static kovra_core::Result<kovra_api::announcements::PublishedAnnouncements> read(const Node& n);
  static Json write(const kovra_api::announcements::PublishedAnnouncements& v);
};
