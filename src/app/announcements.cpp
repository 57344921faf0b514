#include "app/announcements.h"

#include <algorithm>

#include "auth/session.h"
#include "core/atomic.h"
#include "core/digest.h"
#include "core/text.h"

namespace kovra_app::announcements {

namespace json = kovra_core::json;
using Json = json::Json;
using kovra_core::ErrorCode;

namespace {

KovraError changed() {
  return KovraError(ErrorCode::ApiError, "公告已变化，请刷新后重试");
}

bool listed(const std::vector<Announcement>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const Announcement& a) { return a.id == id; });
}

}  // namespace

Json Announcement::to_json() const {
  return json::object({{"id", id},
                       {"title", title},
                       {"content", content},
                       {"published_at", published_at ? Json(*published_at) : Json(nullptr)}});
}

std::string make_scope(std::string_view site_id, std::string_view issuer,
                       std::string_view subject) {
  issuer = kovra_core::text::trim_trailing_slashes(issuer);
  const Json parts = Json::array({std::string(site_id), std::string(issuer), std::string(subject)});
  return kovra_core::digest::sha256_hex(json::to_compact(parts).value_or("[]"));
}

Json AnnouncementView::to_json() const {
  Json list = Json::array();
  for (const Announcement& a : items) list.push_back(a.to_json());
  return json::object({{"scope", scope}, {"items", list}, {"unread_ids", unread_ids}});
}

void ReadState::initialize(const std::vector<Announcement>& list) {
  if (initialized) return;
  baseline_ids.clear();
  for (std::size_t i = 1; i < list.size(); ++i) baseline_ids.insert(list[i].id);
  initialized = true;
}

Result<void> ReadState::acknowledge(const std::vector<std::string>& ids,
                                    const std::vector<Announcement>& list) {
  if (ids.size() > kMaxIdsPerAcknowledgement) return changed();
  if (!ids.empty() && list.empty()) return changed();
  for (const std::string& id : ids) {
    if (!listed(list, id)) return changed();
  }
  for (const std::string& id : ids) {
    baseline_ids.erase(id);
    if (std::find(acknowledged_ids.begin(), acknowledged_ids.end(), id) == acknowledged_ids.end()) {
      acknowledged_ids.push_back(id);
    }
  }
  while (acknowledged_ids.size() > kMaxAcknowledged) {
    if (list.empty()) {
      acknowledged_ids.erase(acknowledged_ids.begin());
      continue;
    }
    auto stale = std::find_if(acknowledged_ids.begin(), acknowledged_ids.end(),
                              [&](const std::string& id) { return !listed(list, id); });
    if (stale == acknowledged_ids.end()) break;
    acknowledged_ids.erase(stale);
  }
  return {};
}

AnnouncementView ReadState::view(std::string_view scope,
                                 const std::vector<Announcement>& list) const {
  AnnouncementView v{std::string(scope), list, {}};
  for (const Announcement& a : list) {
    const bool read =
        baseline_ids.count(a.id) > 0 ||
        std::find(acknowledged_ids.begin(), acknowledged_ids.end(), a.id) != acknowledged_ids.end();
    if (!read) v.unread_ids.push_back(a.id);
  }
  return v;
}

std::string ReadState::to_text() const {
  const Json doc = json::object(
      {{"initialized", initialized},
       {"baseline_ids", std::vector<std::string>(baseline_ids.begin(), baseline_ids.end())},
       {"acknowledged_ids", acknowledged_ids}});
  return json::to_compact(doc).value_or("{}");
}

Result<ReadState> ReadState::parse(std::string_view text) {
  Result<json::Doc> doc = json::parse(text);
  if (!doc.ok()) return std::move(doc).error();
  json::RecordReader r(doc->root(), "ReadState");
  ReadState s;
  std::vector<std::string> baseline;
  r.required("initialized", s.initialized);
  r.required("baseline_ids", baseline);
  r.required("acknowledged_ids", s.acknowledged_ids);
  Result<ReadState> out = r.finish(std::move(s));
  if (!out.ok()) return out;
  out->baseline_ids.insert(baseline.begin(), baseline.end());
  return out;
}

Result<void> AnnouncementState::select_scope(const std::string& new_scope) {
  if (new_scope == scope) return {};
  Result<std::optional<std::string>> text =
      kovra_core::atomic::read_optional(folder / (new_scope + ".json"));
  if (!text.ok()) return std::move(text).error();
  ReadState loaded;
  if (text->has_value()) {
    if ((*text)->size() > kMaxReadStateBytes) {
      return KovraError::io_message("公告已读记录过大");
    }
    Result<ReadState> parsed = ReadState::parse(**text);
    if (!parsed.ok()) return KovraError::io_message("公告已读记录暂时无法读取");
    loaded = std::move(parsed).value();
  }
  scope = new_scope;
  read = std::move(loaded);
  cached.reset();
  fetched_at.reset();
  return {};
}

Result<void> AnnouncementState::save(const ReadState& state) const {
  return kovra_core::atomic::write_atomic(folder / (scope + ".json"), state.to_text(), true);
}

Result<std::string> scope_of_session(const kovra_core::vault::Vault& vault,
                                     std::string_view site_id, std::string_view issuer) {
  Result<std::optional<kovra_core::SecretString>> text =
      vault.get(kovra_auth::session::kSessionEntry);
  if (!text.ok()) return std::move(text).error();
  const KovraError signed_out(ErrorCode::SessionExpired, "请先登录账户");
  if (!text->has_value()) return signed_out;
  Result<kovra_auth::session::Session> session =
      kovra_auth::session::parse_session((*text)->view());
  if (!session.ok() || session->sub.empty()) return signed_out;
  return make_scope(site_id, issuer, session->sub);
}

Result<void> ensure_scope(const Sources& sources, std::string_view expected) {
  Result<std::string> current = sources.current_scope();
  if (!current.ok()) return std::move(current).error();
  if (*current != expected) {
    return KovraError(ErrorCode::SessionExpired, "账户已变化，请重新读取公告");
  }
  return {};
}

Result<AnnouncementView> get(kovra_core::runtime::Mutex<AnnouncementState>& state,
                             const Sources& sources) {
  Result<std::string> scope = sources.current_scope();
  if (!scope.ok()) return std::move(scope).error();
  auto s = state.lock();
  Result<void> selected = s->select_scope(*scope);
  if (!selected.ok()) return selected.error();
  const kovra_core::runtime::TimePoint now = sources.clock->now();
  if (s->fetched_at && now - *s->fetched_at < kFetchInterval) {
    Result<void> same = ensure_scope(sources, *scope);
    if (!same.ok()) return same.error();
    if (!s->cached) return KovraError(ErrorCode::NetworkUnreachable, "平台公告暂时无法读取");
    return s->read.view(*scope, *s->cached);
  }
  // Set before the request, so that a failure also waits its 30 s.
  s->fetched_at = now;
  Result<kovra_core::SecretString> token = sources.access_token();
  if (!token.ok()) return std::move(token).error();
  Result<std::vector<Announcement>> list = sources.fetch(token->view());
  if (!list.ok()) return std::move(list).error();
  Result<void> same = ensure_scope(sources, *scope);
  if (!same.ok()) return same.error();
  ReadState next = s->read;
  const bool first = !next.initialized;
  next.initialize(*list);
  if (first) {
    Result<void> saved = s->save(next);
    if (!saved.ok()) return saved.error();
  }
  s->read = std::move(next);
  s->cached = std::move(list).value();
  return s->read.view(*scope, *s->cached);
}

Result<AnnouncementView> acknowledge(kovra_core::runtime::Mutex<AnnouncementState>& state,
                                     const Sources& sources, const std::string& scope,
                                     const std::vector<std::string>& ids) {
  Result<void> same = ensure_scope(sources, scope);
  if (!same.ok()) return same.error();
  auto s = state.lock();
  if (s->scope != scope) return KovraError(ErrorCode::SessionExpired, "请先读取当前账户公告");
  if (!s->cached) return KovraError(ErrorCode::ApiError, "请先读取公告");
  ReadState next = s->read;
  Result<void> done = next.acknowledge(ids, *s->cached);
  if (!done.ok()) return done.error();
  same = ensure_scope(sources, scope);
  if (!same.ok()) return same.error();
  Result<void> saved = s->save(next);
  if (!saved.ok()) return saved.error();
  s->read = std::move(next);
  return s->read.view(scope, *s->cached);
}

}  // namespace kovra_app::announcements
