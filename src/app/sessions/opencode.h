// OpenCode's sessions: the content rules shared by its two stores, and the
// SQLite database store of current versions (older tables session / message
// / part, newer session_v2 / session_message, or both part way through
// OpenCode's own migration).
//
// The database belongs to OpenCode: it is never created, its schema never
// changed, every outside value is bound as a parameter, and it is written
// only to delete one session inside one immediate transaction after the
// session's revision was compared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/sessions/records.h"

namespace kovra_app::sessions::opencode {

inline constexpr std::string_view kDatabaseFailure =
    "OpenCode 会话数据库查询失败，可能正被占用或使用了不支持的结构。原数据库已保留。";

// Parts of one message to blocks; the step marks ("step-start",
// "step-finish") give none. With `room`, each block is offered to it as it
// is made, and a spent block's text is never printed (TextRoom).
std::vector<Block> read_parts(const std::vector<Json>& parts, TextRoom* room = nullptr);
// The blocks of one part, appended to `out`.
void read_part(const Json& part, std::vector<Block>& out, TextRoom* room = nullptr);

// Token totals over the messages of one session.
struct Tokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  bool seen = false;
  void offer(const Json& message);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> pair() const {
    return seen ? std::optional(std::make_pair(input, output)) : std::nullopt;
  }
};

// "ses_" / "msg_" followed by letters, digits and "_", 4 to 160 bytes.
bool is_session_id(std::string_view s);
bool is_message_id(std::string_view s);

// "opencode -s <id>" for a session id of OpenCode's form.
std::optional<std::string> resume(std::string_view session_id);

// "opencode:" + SHA-256 of "<database path>:<session id>".
std::string token(const std::filesystem::path& db, std::string_view session_id);

// Which messages of a read its transcript keeps: from `offset`, at most
// `limit` of them and, past the first, `budget` bytes of block text (a
// page, as push_page closes it). `total` and the statistics count them all.
// `header` is given the session's row before any message, and `each` every
// message in order as it is built, kept or not: what is not kept is dropped
// at once, so that a read holds no more than its page and the message at
// hand, however much the whole session prints. A message is built only as
// far as the page's room, or for `each` the room `room` gives, takes it
// (TextRoom); `each` learns whether it was cut, and the bytes the store
// holds beside it (`holding`: the rows or files it keeps), which `room` is
// asked with too. A message past the page's first that is cut closes the
// page; a first one is kept cut, with kPageCutNotice.
struct Window {
  std::uint64_t offset = 0;
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
  std::function<void(const Session&)> header;
  std::function<std::uint64_t(std::uint64_t holding)> room;
  std::function<void(Message&, std::uint64_t holding, bool cut)> each;
};

// Takes the messages of one read in order, as its window says.
class Taker {
 public:
  explicit Taker(const Window& window) : window_(window) {}
  // The room the next message is built in.
  TextRoom room(std::uint64_t holding) const;
  // `room`: the one it was built in.
  void take(Message message, const TextRoom& room, std::uint64_t holding);
  // The messages kept, their total and the statistics of them all.
  void finish(Transcript& t, const Tokens& tokens);

 private:
  const Window& window_;
  std::vector<Message> page_;
  Statistics statistics_;
  std::uint64_t total_ = 0;
  std::uint64_t page_bytes_ = 0;
  bool closed_ = false;
};

Result<Catalog> list(const std::filesystem::path& db);
// The most messages and parts of one session a read takes; past either the
// transcript stops there with a warning.
struct ReadLimits {
  std::size_t messages = 20000;
  std::size_t parts = 40000;
};
Result<Transcript> read(const std::filesystem::path& db, const std::string& identifier, ReadLimits limits = {},
                        const Window& window = {});
Result<void> remove(const std::filesystem::path& db, const std::string& identifier,
                    const std::optional<std::string>& revision);

}  // namespace kovra_app::sessions::opencode

// OpenCode's older store: a tree of small JSON files under "storage".
namespace kovra_app::sessions::opencode_legacy {

inline constexpr std::string_view kStagingPrefix = ".kovra-session-delete-";

std::string token(const std::filesystem::path& storage, const std::filesystem::path& session_file);

Result<Catalog> list(const std::filesystem::path& storage);
Result<Transcript> read(const std::filesystem::path& storage, const std::string& identifier,
                        const opencode::Window& window = {});
Result<void> remove(const std::filesystem::path& storage, const std::string& identifier,
                    const std::optional<std::string>& revision);

}  // namespace kovra_app::sessions::opencode_legacy
