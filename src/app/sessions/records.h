// The session browser's shared records and the small functions every store
// uses to fill them: identifiers, resume commands, content blocks, images,
// statistics and time texts.
//
// The records' JSON forms have exactly the keys below, in this order; they are
// what the session commands send to the page.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace kovra_app::sessions {

using Json = nlohmann::ordered_json;
using kovra_core::KovraError;
using kovra_core::Result;

struct Block {
  std::optional<std::string> data_url;  // only an image built from a verified image
  std::string kind;                     // text thinking tool_call tool_result image attachment event notice
  std::string name;
  std::string text;
  bool operator==(const Block&) const = default;
};

struct Message {
  std::string role;
  std::string timestamp;
  std::vector<Block> blocks;
  bool operator==(const Message&) const = default;
};

struct Statistics {
  std::uint64_t user_messages = 0;
  std::uint64_t assistant_messages = 0;
  std::uint64_t tool_calls = 0;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  bool operator==(const Statistics&) const = default;
};

struct Session {
  std::string id;
  std::string session_id;
  std::string title;
  std::string project;
  std::string agent;
  std::string updated_at;
  bool archived = false;
  std::uint64_t message_count = 0;
  std::string storage = "file";
  bool operator==(const Session&) const = default;
};

struct Transcript {
  Statistics statistics;
  std::string revision;
  Session session;
  std::vector<Message> messages;
  std::uint64_t total = 0;
  std::optional<std::string> resume_command;
  std::vector<std::string> warnings;
};

struct Catalog {
  std::vector<Session> sessions;
  std::vector<std::string> warnings;
};

// One session file, or one scan root. `root` is the scan root the file was
// found under (empty for a root itself).
struct Source {
  std::filesystem::path path;
  std::string agent;  // "codex", "claude", "gemini"
  bool archived = false;
  std::filesystem::path root;
};

Json to_json(const Block& b);
Json to_json(const Message& m);
Json to_json(const Statistics& s);
Json to_json(const Session& s);
Json to_json(const Transcript& t);
Json to_json(const Catalog& c);

// CONFIG_AMBIGUOUS with a fixed message: every refusal of the browser.
KovraError refusal(std::string_view message);

// What each reader answers when its file changed while it was being read.
inline constexpr std::string_view kTranscriptChanging = "会话正在被客户端更新，请稍后重新打开。";
inline constexpr std::string_view kGeminiChanging = "Gemini 会话正在更新，请稍后重新读取。";
inline constexpr std::string_view kLegacyChanging = "OpenCode 历史会话正在更新，请稍后重新读取。";
// What an export answers instead: a session that changed while it was being
// exported gives no Markdown.
inline constexpr std::string_view kChangedDuringExport = "会话在导出期间发生变化或读取不完整，未导出。";
// Whether `e` is a reader's refusal of a file that changed during its read.
bool changed_while_read(const KovraError& e);

// The path's text with bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Lowercase hex SHA-256 of "<agent>:<path>". An archived Codex file counts
// as if it lay at the same place under "sessions" of the same Codex home, so
// archiving keeps its identifier; only the "archived_sessions" folder that
// is the file's scan root is rewritten.
std::string id(const Source& source);

// "codex resume <id>", "claude --resume <id>", "gemini --resume <id>" for a
// UUID-form session id; nullopt otherwise.
std::optional<std::string> resume(std::string_view agent, std::string_view session_id);

// The string member `key` of `value`, or "".
std::string text(const Json& value, std::string_view key);
// A string unchanged; anything else as two-space indented JSON, bounded:
// a container nested deeper than kValueDepth is written as kDeepNotice, and
// a text longer than kValueBytes is cut there and ends with kLongNotice.
// What it prints grows with the value's length, never faster, and printing
// takes no recursion.
std::string value_text(const Json* value);
inline constexpr std::size_t kValueDepth = 32;
inline constexpr std::size_t kValueBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kDeepNotice = "…（嵌套过深，以下已省略）";
inline constexpr std::string_view kLongNotice = "\n…（内容超过 4 MiB，以下已省略）";
inline std::string value_text(const Json& value) { return value_text(&value); }
// Cuts `out` to at most kValueBytes bytes at the start of a UTF-8 sequence
// and adds kLongNotice (the end of a value_text past kValueBytes).
void cut_long_value(std::string& out);
// The printing of value_text for a value of any form, with a stack of its
// own rather than by recursion. `Tree` gives, for a value `v` and a place
// `p` among a container's members: container(v), object(v), first(v) and
// last(v) (the places of its members), scalar(out, v), name(out, p) (an
// object member's name as JSON), value(p) and next(p).
// Appends the text to `out`, with `margin` after each line feed of it (the
// margin is not counted as the text's); false as soon as the text passes
// kValueBytes, or `out` passes `stop`, its first part then left in `out`.
template <class Tree>
bool put_indented(const Tree& tree, const typename Tree::Value& root, std::string& out, std::string_view margin = {},
                  std::size_t stop = std::numeric_limits<std::size_t>::max()) {
  struct Frame {
    typename Tree::Place at;
    typename Tree::Place end;
    bool object;
    bool first;
  };
  // No deeper than kValueDepth (a container past it is written as
  // kDeepNotice): the stack lies in place, with no allocation per value.
  std::array<Frame, kValueDepth> frames;
  std::size_t depth = 0;
  const std::size_t start = out.size();
  std::size_t margins = 0;  // bytes of margin written
  // A comma, a line feed, the margin and the indent of the deepest level,
  // of which each new line takes what it needs in one piece (a margin too
  // long for it is written on its own).
  constexpr std::size_t kFeedMargin = 16;
  std::array<char, 2 + kFeedMargin + 2 * kValueDepth> feed;
  const bool fed = margin.size() <= kFeedMargin;
  if (fed) {
    feed[0] = ',';
    feed[1] = '\n';
    std::copy(margin.begin(), margin.end(), feed.begin() + 2);
    std::fill(feed.begin() + 2 + static_cast<std::ptrdiff_t>(margin.size()), feed.end(), ' ');
  }
  // A line feed and the indent of `depth` levels, after a comma with `comma`.
  const auto line_feed = [&](bool comma) {
    margins += margin.size();
    if (fed) {
      out.append(feed.data() + (comma ? 0 : 1), (comma ? 2 : 1) + margin.size() + 2 * depth);
      return;
    }
    if (comma) out += ',';
    out += '\n';
    out += margin;
    out.append(2 * depth, ' ');
  };
  const auto put = [&](const typename Tree::Value& v) {
    if (!tree.container(v)) {
      tree.scalar(out, v);
    } else if (!(tree.first(v) != tree.last(v))) {
      out += tree.object(v) ? "{}" : "[]";
    } else if (depth >= kValueDepth) {
      out += kDeepNotice;
    } else {
      out += tree.object(v) ? '{' : '[';
      frames[depth++] = Frame{tree.first(v), tree.last(v), tree.object(v), true};
    }
  };
  put(root);
  while (depth > 0) {
    if (out.size() - start - margins > kValueBytes || out.size() > stop) return false;
    Frame& f = frames[depth - 1];
    if (!(f.at != f.end)) {
      const bool object = f.object;
      --depth;
      line_feed(false);
      out += object ? '}' : ']';
      continue;
    }
    line_feed(!f.first);
    f.first = false;
    if (f.object) {
      tree.name(out, f.at);
      out += ": ";
    }
    const typename Tree::Place here = f.at;
    f.at = tree.next(here);
    put(tree.value(here));
  }
  return out.size() - start - margins <= kValueBytes;
}
// The text of put_indented on its own, cut as value_text cuts it.
// `size_hint`: about how long the text will be (room is made for it at once).
template <class Tree>
std::string indented_text(const Tree& tree, const typename Tree::Value& root, std::size_t size_hint = 0) {
  std::string out;
  out.reserve(std::min(size_hint, kValueBytes));
  if (!put_indented(tree, root, out)) cut_long_value(out);
  return out;
}
// JSON text as one value, discarded when it is not JSON or when it nests
// containers deeper than kJsonDepth: a copy or a comparison of a value
// recurses once per level, so a reader that copies what it parsed takes no
// deeper value than this.
Json parse_json(std::string_view text);
inline constexpr std::size_t kJsonDepth = 1000;
// The member `key` of an object, or nullptr.
const Json* member(const Json& value, std::string_view key);
// A string's text; "" for anything else or nothing.
inline std::string text_of(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }
// The members named `keys`, as member gives each.
template <std::size_t N>
std::array<const Json*, N> members(const Json& value, const std::string_view (&keys)[N]) {
  std::array<const Json*, N> found{};
  for (std::size_t j = 0; j < N; ++j) found[j] = member(value, keys[j]);
  return found;
}

Block block(std::string kind, std::string name, std::string text);

// The bytes of block text a block counts for in a page: its name, text and
// data URL.
std::uint64_t block_size(const Block& b);
// Where a page's first message is cut at the page budget: a block of this
// kind after the blocks kept, with this text.
inline constexpr std::string_view kPageCutKind = "notice";
inline constexpr std::string_view kPageCutNotice =
    "…（这条消息超过单页显示上限，其余内容未在此页显示；完整内容请导出会话查看。）";
// The block text a message being built may still take. Blocks are offered
// in order: each is taken while it fits; the one that passes what is left
// keeps the part of its text that fits (cut at the start of a UTF-8
// sequence), and it and every later block are then spent, as `kept` says.
// A spent block loses its text but keeps its kind and name, so that a
// message is counted alike however much of it is kept.
struct TextRoom {
  std::uint64_t left = std::numeric_limits<std::uint64_t>::max();
  bool cut = false;
  std::size_t kept = 0;  // blocks taken, the cut one among them
  // Whether more text may be taken (a block offered now may keep some).
  bool open() const { return !cut; }
  // Takes `b` as it fits; false when it is spent (its text dropped).
  bool fit(Block& b);
};
// Takes a message's block texts into `room`, in order, and cuts away the
// blocks spent when it passed.
void fit_message(Message& m, TextRoom& room);
// The room a page of `budget` bytes holding `page_bytes` in `page_size`
// messages has for the next message: all of the budget but the cut note for
// a first message, and one byte past what is left otherwise (so that a
// message that does not fit is cut, and the page closes before it).
std::uint64_t page_room(std::size_t page_size, std::uint64_t page_bytes, std::uint64_t budget);
// The image block of a content item (a verified PNG, JPEG or WebP of at most
// 512 KiB as a data URL), or the placeholder.
Block image_block(const Json& item);

Statistics statistics(const std::vector<Message>& messages,
                      std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens);
void add_statistics(Statistics& running, const Message& message);

// At most `limit` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t limit);
// Line feeds and carriage returns as single spaces, cut to 160 characters.
std::string title_line(std::string_view s);
inline constexpr std::size_t kTitleChars = 160;

// RFC 3339 in UTC ("+00:00", a fraction only when not zero); "" when the
// instant lies outside the years 0000-9999.
std::string utc_text(std::int64_t seconds, std::uint32_t nanos);
// Milliseconds since the epoch (floor division) as utc_text.
std::string millis_text(std::int64_t millis);

// Saturating addition.
inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A JSON integer that fits in 64 unsigned bits (no fraction, no sign).
std::optional<std::uint64_t> as_unsigned(const Json* v);

// Whether `s` is 64 hex digits of either case.
bool is_hex64(std::string_view s);

}  // namespace kovra_app::sessions
