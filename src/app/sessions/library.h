// The session browser: the chat histories of Codex, Claude Code, Gemini CLI
// and OpenCode read into one catalogue and one paged transcript, a session
// exported as Markdown, Codex sessions moved between "sessions" and
// "archived_sessions", and a session deleted after its revision was checked.
//
// The library keeps nothing but its roots: every call reads the disk afresh.
// The tools' files are never locked; each read is checked before and after.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/sessions/line_scan.h"
#include "app/sessions/records.h"

namespace kovra_app::sessions {

inline constexpr std::size_t kMaxScanFiles = 5000;
inline constexpr int kMaxScanDepth = 12;
inline constexpr std::uint64_t kMaxSessionFile = 512ull * 1024 * 1024;
inline constexpr std::size_t kMaxRecord = 32ull * 1024 * 1024;
inline constexpr std::uint64_t kPageBudget = 32ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxPage = 200;

// The most one export holds, whatever the store: its Markdown and what its
// reader holds beside it (the line or document a message lies in and the
// scan of it, the rows or files of an OpenCode session, a message's built
// texts) together, a stated cap and not a multiple of what was read.
// Ordinary sessions stay well under it: their Markdown is at most about as
// long as their file (under 600 MiB at kMaxSessionFile, the most a reader
// takes), and a session of tables of numbers printed one number a line
// about six times it. A value nested deep turns a few bytes of a record
// into many of indentation, so that a session within the readers' limits
// could ask for tens of GiB: past the cap the export stops writing, between
// blocks and inside a long block (within a step of at most one record's
// line past it) and refuses with kExportTooLarge. The text's room is made
// so that its growth never copies a large text (it takes the whole of the
// cap and kExportMargin once it has half the margin), so an export holds
// at most kExportCap + kExportMargin at any time.
inline constexpr std::uint64_t kExportCap = 1024ull * 1024 * 1024;
inline constexpr std::uint64_t kExportMargin = 64ull * 1024 * 1024;
inline constexpr std::string_view kExportTooLarge =
    "会话导出内容超过安全上限，未导出；原文件保持不变。";

class SessionLibrary {
 public:
  std::filesystem::path codex_home;
  std::filesystem::path claude_dir;
  std::optional<std::filesystem::path> gemini_dir;
  std::optional<std::filesystem::path> opencode_db;
  std::optional<std::filesystem::path> opencode_storage;
  // Roots whose variable was refused (a relative path): the agent and the
  // refusal. Their roots are left out of the scan with a warning, so that
  // nothing is read or changed under the working directory.
  std::vector<std::pair<std::string, KovraError>> refused_roots;
  // The most block text one page of any store holds (past its first
  // message).
  std::uint64_t page_budget = kPageBudget;
  // The most Markdown one export makes.
  std::uint64_t export_cap = kExportCap;

  // The tools' own locations, read from the environment now.
  static SessionLibrary standard();

  Result<Catalog> list() const;
  Result<Transcript> read(const std::string& id, std::uint64_t offset, std::uint64_t limit) const;
  Result<std::string> markdown(const std::string& id) const;
  Result<void> set_archived(const std::string& id, bool archived) const;
  Result<void> delete_with_revision(const std::string& id,
                                    const std::optional<std::string>& revision) const;

  // The session files of every root, in walk order, and the warnings met.
  Result<std::pair<std::vector<Source>, std::vector<std::string>>> sources() const;
  Result<Source> resolve_source(const std::string& id) const;

  // Codex session id -> title shown by Codex ("session_index.jsonl").
  static std::map<std::string, std::string> codex_titles(const std::filesystem::path& codex_home,
                                                         std::vector<std::string>& warnings);
};

// One page of a Codex or Claude Code file or a Gemini chat (read whole,
// keeping only the page's messages), of at most `page_budget` bytes of block
// text. Limit 0 keeps no message but reads the whole file.
Result<Transcript> parse_range(const Source& source, std::uint64_t offset, std::uint64_t limit,
                               std::uint64_t page_budget = kPageBudget);

// Every message of one file session in file order, each handed to `sink`
// with whether it belongs to the Codex event list (shown only when the file
// has no other messages, as `fallback` then says). One read of the file; the
// transcript has the header, counts, revision (none for a Gemini chat) and
// warnings, no messages.
struct WholeSession {
  Transcript transcript;
  bool fallback = false;
};
// Block texts a whole read may leave in the scanned line for its sink: when
// entry i holds a value, block i's own text is empty and its text is that
// value's value_text (a string's own text). Empty, or one entry per block.
using Pending = std::vector<std::optional<ScanValue>>;
struct MessageView {
  const Message& message;
  const Pending& pending;
  // The bytes the reader holds beside the message's own texts while the
  // message is at hand (the line or document it lies in and the scan of
  // it; for a message it built, the texts too): an export counts them
  // against its cap.
  std::uint64_t held = 0;
  // When set (to the message itself), each block's text is given up once
  // it is written, and no longer counted in `held`.
  Message* spent = nullptr;
  // The value block i's text comes from, if it is still in the line.
  const ScanValue* in_line(std::size_t i) const { return i < pending.size() && pending[i] ? &*pending[i] : nullptr; }
};
// Puts the texts of a message's blocks that are still in the line into its
// blocks, in order, as far as `room` takes them (TextRoom): the blocks
// spent are cut away.
void settle_within(Message& m, const Pending* pending, TextRoom& room);
using MessageSink = std::function<void(const MessageView&, bool fallback)>;
// Given to a store that knows a session's title and project before its
// messages (a Gemini chat): called once, ahead of every message, with the
// session's row as far as it is known then (its identifiers, title,
// project and agent).
using HeaderSink = std::function<void(const Session&)>;
Result<WholeSession> read_all_messages(const Source& source, const MessageSink& sink, const HeaderSink& header = {});

// Codex and Claude Code lines, and Gemini chat documents, are read by a
// light scanner (line_scan.h) that gives the same transcripts as parsing
// them into documents; while one of these lives, every line and chat is
// parsed into a document instead (tests and benchmarks compare the two).
// Whether a ScopedFullParse is in force (Gemini chats follow it too).
bool full_parse_in_force();
class ScopedFullParse {
 public:
  ScopedFullParse();
  ~ScopedFullParse();
  ScopedFullParse(const ScopedFullParse&) = delete;
  ScopedFullParse& operator=(const ScopedFullParse&) = delete;

 private:
  bool previous_;
};

// The blocks of a Codex or Claude Code content value.
std::vector<Block> content(const Json& value);
// The message of a Codex "response_item" record, if it makes one.
std::optional<Message> codex_message(const Json& record);
// Offers a message to a page of at most `budget` bytes of block text (always
// at least one message); a full page closes and takes nothing more. `cut`:
// the message was built within page_room and passed it (TextRoom): as the
// page's first message it is kept with kPageCutNotice after its blocks,
// later it closes the page.
void push_page(std::vector<Message>& page, Message message, std::uint64_t& page_bytes,
               bool& closed, std::uint64_t budget = kPageBudget, bool cut = false);

// Cuts messages [offset, offset + limit) out of a whole transcript.
void cut_page(Transcript& t, std::uint64_t offset, std::uint64_t limit);

// The Markdown text of a session, given its pages in order (for tests of the
// format; markdown() reads the pages itself).
std::string markdown_header(const Session& s);
void markdown_message(std::string& out, const Message& m);
// With `limit`: no block is begun once `out` and what the reader holds
// (MessageView::held) are together longer than that, and a block's text
// stops soon after passing it (the text is then unfinished); `out`'s room
// grows as the export's does (see kExportCap). False when it stopped so.
bool markdown_message(std::string& out, const MessageView& m,
                      std::size_t limit = std::numeric_limits<std::size_t>::max());
// Room in `out` for `more` bytes, made toward the room of an export whose
// text stops past `limit`.
void export_room(std::string& out, std::size_t more, std::size_t limit);

// Serialises archive and delete within the process.
std::mutex& mutation_lock();

// Creates the folders of `path` that are missing below `base`, one at a time,
// refusing any component that is a symbolic link or not a folder.
Result<void> ensure_directory_below(const std::filesystem::path& base,
                                    const std::filesystem::path& path);
// Removes a regular file; a link or anything else is refused.
Result<void> remove_regular_file(const std::filesystem::path& path);

}  // namespace kovra_app::sessions
