// Platform announcements and which of them the signed-in account has read.
//
// An account is identified by its scope: the SHA-256 of ["site","issuer",
// "sub"] (issuer without trailing "/"). Each scope keeps a read state in
// "announcements/<scope>.json": the baseline (what was already published when
// the account first looked) and the acknowledged ids.
//
// get() and acknowledge() are the work of the two page commands. They run
// with the application's announcement state locked and check, before and
// after their waits, that the signed-in account is still the one the scope
// was made for. What they need of the application comes in through Sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/runtime/runtime_clock.h"
#include "core/runtime/runtime_sync.h"
#include "core/store/secret.h"
#include "core/store/vault.h"

namespace kovra_app::announcements {

using kovra_core::KovraError;
using kovra_core::Result;

inline constexpr std::size_t kMaxReadStateBytes = 1'048'576;
inline constexpr std::size_t kMaxAcknowledged = 4096;
inline constexpr std::size_t kMaxIdsPerAcknowledgement = 100;

// One platform announcement, written to the page with its four keys in this
// order ("published_at" null when absent). The account API client reads the
// list; this record is its shape.
struct Announcement {
  std::string id;
  std::string title;
  std::string content;
  std::optional<std::string> published_at;

  kovra_core::json::Json to_json() const;
};

std::string make_scope(std::string_view site_id, std::string_view issuer, std::string_view subject);

struct AnnouncementView {
  std::string scope;
  std::vector<Announcement> items;
  std::vector<std::string> unread_ids;

  kovra_core::json::Json to_json() const;
};

struct ReadState {
  bool initialized = false;
  std::set<std::string> baseline_ids;
  std::vector<std::string> acknowledged_ids;

  // Takes the baseline once: every announcement but the first counts as read.
  void initialize(const std::vector<Announcement>& list);
  // API_ERROR "公告已变化，请刷新后重试" for more than 100 ids or an id that
  // the list does not hold; then keeps at most 4096 acknowledged ids.
  Result<void> acknowledge(const std::vector<std::string>& ids,
                           const std::vector<Announcement>& list);
  AnnouncementView view(std::string_view scope, const std::vector<Announcement>& list) const;

  // Compact JSON: "initialized", "baseline_ids" (sorted), "acknowledged_ids".
  std::string to_text() const;
  static Result<ReadState> parse(std::string_view text);
};

// The application's announcement state; its owner keeps it behind a mutex.
struct AnnouncementState {
  std::filesystem::path folder;  // "announcements" in the data directory
  std::string scope;             // empty until a scope is selected
  ReadState read;
  std::optional<std::vector<Announcement>> cached;
  std::optional<kovra_core::runtime::TimePoint> fetched_at;

  explicit AnnouncementState(std::filesystem::path folder_path) : folder(std::move(folder_path)) {}

  // Loads the read state of another scope (IO "公告已读记录过大" above 1 MiB,
  // IO "公告已读记录暂时无法读取" when unreadable) and forgets the list.
  Result<void> select_scope(const std::string& new_scope);
  // Writes `state` to the current scope's file (private, atomic).
  Result<void> save(const ReadState& state) const;
};

// The scope of the session stored in `vault`: SESSION_EXPIRED "请先登录账户"
// without a readable session with a subject.
Result<std::string> scope_of_session(const kovra_core::vault::Vault& vault,
                                     std::string_view site_id, std::string_view issuer);

// What the reading and acknowledging need of the application.
struct Sources {
  // The scope of the signed-in account (scope_of_session with the active
  // site's id and the settings' issuer, each copied under its lock).
  std::function<Result<std::string>()> current_scope;
  // The access token of the session (App::access_token).
  std::function<Result<kovra_core::SecretString>()> access_token;
  // The platform's list (ApiClient::announcements).
  std::function<Result<std::vector<Announcement>>(std::string_view access_token)> fetch;
  const kovra_core::runtime::Clock* clock = &kovra_core::runtime::Clock::system();
};

inline constexpr std::chrono::seconds kFetchInterval{30};

Result<void> ensure_scope(const Sources& sources, std::string_view expected);

Result<AnnouncementView> get(kovra_core::runtime::Mutex<AnnouncementState>& state,
                             const Sources& sources);
Result<AnnouncementView> acknowledge(kovra_core::runtime::Mutex<AnnouncementState>& state,
                                     const Sources& sources, const std::string& scope,
                                     const std::vector<std::string>& ids);

}  // namespace kovra_app::announcements
