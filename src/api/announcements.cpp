/*
 * Decodes announcement JSON into a list, writes the list back as a bare array and checks it
 * against fixed limits. The codec settles only the shape: sizes, repeated ids and dates wait for
 * validate(), so a caller runs that after a read. One table of fields describes a single
 * announcement, and the list codec works on the vector of them.
 */
#include "api/announcements.h"

#include <set>
#include <string_view>
#include <tuple>

#include "core/rfc3339.h"
#include "core/text.h"

namespace kovra_api::announcements {
namespace {

// An empty title passes, blank content does not. Sizes count bytes: 512 bytes hold about 170
// Chinese characters in UTF-8.
bool valid_item(const Announcement& a) {
  return !a.id.empty() && a.id.size() <= kMaxIdBytes && !kovra_core::text::has_control(a.id) &&
         a.title.size() <= kMaxTitleBytes && !kovra_core::text::is_blank(a.content) &&
         a.content.size() <= kMaxContentBytes &&
         (!a.published_at || kovra_core::rfc3339::parse(*a.published_at).has_value());
}

}  // namespace

kovra_core::Result<void> PublishedAnnouncements::validate() const {
  bool valid = items.size() <= kMaxAnnouncements;
  std::set<std::string_view> ids;
  for (const Announcement& a : items) {
    // Once valid is false the short circuit skips the remaining work, so an overlong list parses
    // no dates. The views in ids point into items.
    valid = valid && valid_item(a) && ids.insert(a.id).second;
  }
  if (!valid) return kovra_core::KovraError(kovra_core::ErrorCode::ApiError, "平台公告格式无效");
  return kovra_core::ok();
}

}  // namespace kovra_api::announcements

namespace kovra_core::json {
namespace {

using kovra_api::announcements::Announcement;
using kovra_api::announcements::PublishedAnnouncements;

const auto& announcement_fields() {
  static const auto table = std::make_tuple(
      fields::required("id", &Announcement::id), fields::required("title", &Announcement::title),
      fields::required("content", &Announcement::content),
      fields::optional("published_at", &Announcement::published_at));
  return table;
}

}  // namespace

KOVRA_DEFINE_TABLE_CODEC(Announcement, "Announcement", announcement_fields,
                         RecordShape{.accepts_array = false, .denies_unknown = false})

Result<PublishedAnnouncements> Codec<PublishedAnnouncements>::read(const Node& n) {
  Result<std::vector<Announcement>> items = json::read<std::vector<Announcement>>(n);
  if (!items.ok()) return std::move(items).error();
  return PublishedAnnouncements{std::move(items).value()};
}

Json Codec<PublishedAnnouncements>::write(const PublishedAnnouncements& v) {
  return json::write(v.items);
}

}  // namespace kovra_core::json
