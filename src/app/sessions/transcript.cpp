// The reader of Codex and Claude Code session files: JSON Lines streamed
// line by line through one buffer, with only the requested page kept.
//
// A whole read also notes where every 64th message starts. While the file
// stays as it was (file_index.h), a later page reads only the lines from the
// mark before it to the end of the page, and takes the header, counts,
// revision and warnings from the whole read.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <unordered_map>

#include "app/sessions/file_index.h"
#include "app/sessions/files.h"
#include "app/sessions/gemini.h"
#include "app/sessions/library.h"
#include "app/sessions/line_scan.h"
#include "core/digest.h"
#include "core/text.h"

namespace kovra_app::sessions {

namespace {

constexpr std::string_view kNotRegular = "会话不是普通文件。";
constexpr std::string_view kTooLarge = "会话大于 512 MiB 安全上限，暂不读取；原文件保持不变。";
constexpr std::string_view kNoMeta = "未识别到有效会话元数据。";
constexpr std::string_view kOversized = "已跳过超过 32 MiB 的会话记录；后续记录继续读取，内容不完整。";

std::uint64_t message_size(const Message& m) {
  std::uint64_t n = 0;
  for (const Block& b : m.blocks) n = add_sat(n, block_size(b));
  return n;
}

}  // namespace

void settle_within(Message& m, const Pending* pending, TextRoom& room) {
  for (std::size_t i = 0; i < m.blocks.size(); ++i) {
    Block& b = m.blocks[i];
    // (a text still in the line is printed only while there is room for it)
    if (room.open() && pending && i < pending->size() && (*pending)[i]) b.text = value_text((*pending)[i]);
    room.fit(b);
  }
  if (room.cut) m.blocks.resize(room.kept);
}

namespace {

// One message list with its counters and its page.
struct Stream {
  std::uint64_t count = 0;
  Statistics stats;
  std::vector<Message> page;
  std::uint64_t page_bytes = 0;
  std::uint64_t budget = kPageBudget;
  bool closed = false;
  // The first block of the first user message, whatever page is read, so
  // that the list and every page agree on the title.
  std::optional<std::string> first_user_block;
  std::vector<PageMark> marks;

  // `at`: the offset of the line the message came from; `pending`: the
  // texts of its blocks still in the line.
  void offer(Message m, std::uint64_t offset, std::uint64_t limit, std::uint64_t at,
             const Pending* pending = nullptr) {
    add_statistics(stats, m);
    if (!first_user_block && m.role == "user" && !m.blocks.empty())
      first_user_block = m.blocks.front().text;
    const std::uint64_t number = count++;
    if (number % kMarkEvery == 0) marks.push_back(PageMark{number, at});
    if (closed || number < offset || number - offset >= limit) return;
    TextRoom room{page_room(page.size(), page_bytes, budget)};
    settle_within(m, pending, room);
    push_page(page, std::move(m), page_bytes, closed, budget, room.cut);
  }
};

// A user message Codex writes itself ahead of the user's first question:
// its environment, or the user's standing instructions (AGENTS.md).
bool codex_context(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  for (std::string_view mark : {"<environment_context>", "<user_instructions>", "# AGENTS.md instructions for "})
    if (text.substr(0, mark.size()) == mark) return true;
  return false;
}

// The file's key (device, inode, length, modification and status-change
// times): equal while the content is, also when a tool sets the
// modification time back after a write.
std::string file_revision(const struct stat& st) {
  const FileKey k = key_of(st);
  std::string text;
  for (std::int64_t part : {static_cast<std::int64_t>(k.dev), static_cast<std::int64_t>(k.ino), k.size, k.mtime_sec,
                            k.mtime_nsec, k.ctime_sec, k.ctime_nsec})
    text += std::to_string(part) + ":";
  return kovra_core::digest::sha256_hex(text);
}

std::optional<Json> parse_line(std::string_view line) {
  // The parser takes a NUL byte for the end of its input, so that a value
  // with a NUL and more after it would read as whole: such a line is
  // damaged, as the scanner finds it.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  Json v = Json::parse(line.begin(), line.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::atomic<bool> g_full_parse{false};

std::string string_of(const Json& v) { return v.get<std::string>(); }
std::string string_of(const ScanValue& v) { return v.string(); }

// The record rules below are written once for both readers of a line: a
// parsed document (Json) and a scanned line (ScanValue).
template <class V>
auto usage_in(const V& payload) -> decltype(member(payload, "")) {
  auto info = member(payload, "info");
  if (!info) return {};
  return member(*info, "total_token_usage");
}

// What the blocks of a message carry: no text (all that counting a message
// needs), their texts, or (scanned lines only) their texts where they are
// not values of the line, which stay there as `Pending` says.
enum class Texts { None, Copy, Lazy };

// The value a block's text comes from, as `member` gives it.
const Json* ref(const Json& v) { return &v; }
std::optional<ScanValue> ref(const ScanValue& v) { return v; }

// Builds the blocks of one message.
struct BlockOut {
  std::vector<Block>& blocks;
  Texts texts;
  Pending* pending;  // with Texts::Lazy: one entry per block

  // A block whose text is that of `from`: its value text when `printed`,
  // else its text as a string ("" for anything else).
  template <class Src>
  void add(std::string kind, std::string name, const Src& from, bool printed) {
    std::optional<ScanValue> lazy;
    if constexpr (std::is_same_v<Src, std::optional<ScanValue>>) {
      if (texts == Texts::Lazy && from && (printed || from->is_string())) lazy = *from;
    }
    std::string t;
    if (texts != Texts::None && !lazy) t = printed ? value_text(from) : text_of(from);
    blocks.push_back(block(std::move(kind), std::move(name), std::move(t)));
    if (texts == Texts::Lazy) pending->push_back(lazy);
  }
  void add(Block b) {
    blocks.push_back(std::move(b));
    if (texts == Texts::Lazy) pending->push_back(std::nullopt);
  }
};

template <class V>
void content_into(const V& value, BlockOut out) {
  if (value.is_string()) {
    out.add("text", "", ref(value), false);
    return;
  }
  if (!value.is_array()) return;
  for (const auto& item : value) {
    const auto [type_v, text_v, thinking_v, name_v, input_v, id_v, content_v] =
        members(item, {"type", "text", "thinking", "name", "input", "tool_use_id", "content"});
    const std::string type = text_of(type_v);
    if (type == "text" || type == "input_text" || type == "output_text" || type == "summary_text") {
      out.add("text", "", text_v, false);
    } else if (type == "thinking") {
      out.add("thinking", "", thinking_v, false);
    } else if (type == "tool_use") {
      out.add("tool_call", text_of(name_v), input_v, true);
    } else if (type == "tool_result") {
      out.add("tool_result", text_of(id_v), content_v, true);
    } else if (type == "image" || type == "image_url" || type == "input_image") {
      out.add(out.texts != Texts::None ? image_block(item) : block("image", "", ""));
    }
  }
}

template <class V>
std::vector<Block> content_of(const V& value) {
  std::vector<Block> out;
  content_into(value, BlockOut{out, Texts::Copy, nullptr});
  return out;
}

template <class V>
std::optional<Message> codex_message_of(const V& record, Texts texts = Texts::Copy, Pending* pending = nullptr) {
  const auto [payload, timestamp] = members(record, {"payload", "timestamp"});
  if (!payload) return std::nullopt;
  const auto [type_v, role, content, summary, name, arguments, input, call_id, output] = members(
      *payload, {"type", "role", "content", "summary", "name", "arguments", "input", "call_id", "output"});
  const std::string type = text_of(type_v);
  Message m;
  BlockOut out{m.blocks, texts, pending};
  if (type == "message") {
    m.role = text_of(role);
    if (content) content_into(*content, out);
  } else if (type == "reasoning") {
    m.role = "assistant";
    if (summary) content_into(*summary, out);
    for (Block& b : m.blocks) b.kind = "thinking";
  } else if (type == "function_call" || type == "custom_tool_call") {
    m.role = "assistant";
    out.add("tool_call", text_of(name), arguments ? arguments : input, true);
  } else if (type == "function_call_output" || type == "custom_tool_call_output") {
    m.role = "tool";
    out.add("tool_result", text_of(call_id), output, true);
  } else {
    return std::nullopt;
  }
  if (m.blocks.empty()) return std::nullopt;
  m.timestamp = text_of(timestamp);
  return m;
}

}  // namespace

std::vector<Block> content(const Json& value) { return content_of(value); }

std::optional<Message> codex_message(const Json& record) { return codex_message_of(record); }

bool full_parse_in_force() { return g_full_parse.load(); }

ScopedFullParse::ScopedFullParse() : previous_(g_full_parse.exchange(true)) {}
ScopedFullParse::~ScopedFullParse() { g_full_parse.store(previous_); }

void push_page(std::vector<Message>& page, Message message, std::uint64_t& page_bytes, bool& closed,
               std::uint64_t budget, bool cut) {
  if (closed) return;
  if (cut && !page.empty()) {
    closed = true;
    return;
  }
  if (cut) message.blocks.push_back(block(std::string(kPageCutKind), "", std::string(kPageCutNotice)));
  const std::uint64_t size = message_size(message);
  if (page.empty() || add_sat(page_bytes, size) <= budget) {
    page_bytes = add_sat(page_bytes, size);
    page.push_back(std::move(message));
    return;
  }
  closed = true;
}

void cut_page(Transcript& t, std::uint64_t offset, std::uint64_t limit) {
  const std::uint64_t n = t.messages.size();
  const std::uint64_t start = std::min(offset, n);
  const std::uint64_t end = std::min(start + std::min(limit, n), n);
  std::vector<Message> page(std::make_move_iterator(t.messages.begin() + static_cast<std::ptrdiff_t>(start)),
                            std::make_move_iterator(t.messages.begin() + static_cast<std::ptrdiff_t>(end)));
  t.messages = std::move(page);
}

namespace {

// The fallback message of a Codex event record (a user or agent message).
template <class T, class P>
std::optional<Message> codex_event_message(const T& timestamp, const P& payload, std::string_view type,
                                           std::string_view ptype) {
  if (type != "event_msg" || (ptype != "user_message" && ptype != "agent_message")) return std::nullopt;
  Message m;
  m.role = ptype == "user_message" ? "user" : "assistant";
  m.timestamp = text_of(timestamp);
  m.blocks.push_back(block("text", "", text(*payload, "message")));
  return m;
}

// The message of a Claude Code "user" or "assistant" record.
template <class T, class P>
std::optional<Message> claude_message(const T& timestamp, const P& message, std::string_view type,
                                      Texts texts = Texts::Copy, Pending* pending = nullptr) {
  if ((type != "user" && type != "assistant") || !message) return std::nullopt;
  const auto [content, role] = members(*message, {"content", "role"});
  Message m;
  if (content) content_into(*content, BlockOut{m.blocks, texts, pending});
  if (m.blocks.empty()) return std::nullopt;
  m.role = text_of(role);
  m.timestamp = text_of(timestamp);
  return m;
}

// Puts the texts a user message may name the session by into its blocks:
// its first block's and its first text block's (the others stay in the
// line).
void settle_naming(Message& m, Pending& pending) {
  const auto settle = [&](std::size_t i) {
    if (i < pending.size() && pending[i]) {
      m.blocks[i].text = value_text(pending[i]);
      pending[i].reset();
    }
  };
  if (!m.blocks.empty()) settle(0);
  for (std::size_t i = 0; i < m.blocks.size(); ++i)
    if (m.blocks[i].kind == "text") {
      settle(i);
      break;
    }
}

// What a whole read gathers besides the header.
struct Whole {
  bool codex = false;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  const MessageSink* sink = nullptr;
  Stream primary;
  Stream fallback;
  std::string fallback_title;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> codex_tokens;
  // The last usage of each Claude Code message id (summed at the end, in no
  // particular order: the sums saturate alike in any).
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> claude_usage;
  Pending pending;  // of the message being taken
  static inline const Pending kNone;
  // What the read holds beside the message at hand: its line and the scan
  // of it.
  std::uint64_t held = 0;

  // Whether the next main message is shown, handed on, or may name the
  // session; one that is none of these is only counted.
  // (The full parse, the reader as it was, builds every message whole.)
  bool full = false;
  bool naming(const Session& s) const { return s.title.empty() || !primary.first_user_block; }
  Texts texts(const Session& s) {
    pending.clear();
    const std::uint64_t number = primary.count;
    // Texts stay in the line until they are asked for: by a sink, by the
    // page (within its room) or by the title.
    if (full) return Texts::Copy;
    return sink || (number >= offset && number - offset < limit) || naming(s) ? Texts::Lazy : Texts::None;
  }
  // Hands a main message on and counts it; `s` may take its title from it.
  void main_message(Session& s, Message m, std::uint64_t at, bool codex_file) {
    if (m.role == "user" && naming(s)) settle_naming(m, pending);
    if (s.title.empty() && m.role == "user") {
      for (const Block& b : m.blocks)
        if (b.kind == "text") {
          // The context Codex sends ahead of the first question names no
          // session: the question after it does.
          if (!codex_file || !codex_context(b.text)) s.title = title_line(b.text);
          break;
        }
    }
    if (sink) (*sink)(MessageView{m, pending, held}, false);
    primary.offer(std::move(m), offset, limit, at, &pending);
  }
};

// One record of a whole read, by the rules of its tool.
template <class V>
void take(Whole& w, Session& s, const V& rec, std::uint64_t at) {
  if (w.codex) {
    const auto [payload, type_v, timestamp] = members(rec, {"payload", "type", "timestamp"});
    const std::string type = text_of(type_v);
    const std::string ptype = payload ? text(*payload, "type") : std::string();
    if (ptype == "token_count") {
      if (auto usage = usage_in(*payload)) {
        auto in = as_unsigned(member(*usage, "input_tokens"));
        auto out = as_unsigned(member(*usage, "output_tokens"));
        if (in && out) w.codex_tokens = std::make_pair(*in, *out);
      }
    }
    if (type == "session_meta" && payload) {
      s.session_id = text(*payload, "id");
      s.project = text(*payload, "cwd");
    } else if (std::optional<Message> m = payload && w.primary.count == 0
                                              ? codex_event_message(timestamp, payload, type, ptype)
                                              : std::nullopt) {
      // (Once a main message is seen, the event list is never shown.)
      if (w.fallback_title.empty() && m->role == "user") w.fallback_title = title_line(m->blocks[0].text);
      if (w.sink) (*w.sink)(MessageView{*m, Whole::kNone, w.held}, true);
      w.fallback.offer(std::move(*m), w.offset, w.limit, at);
    } else if (type == "response_item") {
      const Texts texts = w.texts(s);
      if (std::optional<Message> m = codex_message_of(rec, texts, &w.pending))
        w.main_message(s, std::move(*m), at, true);
    }
    return;
  }
  const auto [message, sid_v, cwd_v, type_v, timestamp, custom] =
      members(rec, {"message", "sessionId", "cwd", "type", "timestamp", "customTitle"});
  if (message) {
    const auto [usage, mid] = members(*message, {"usage", "id"});
    if (usage && usage->is_object() && mid && mid->is_string()) {
      const auto [input, output] = members(*usage, {"input_tokens", "output_tokens"});
      auto in = as_unsigned(input);
      auto out = as_unsigned(output);
      if (in && out) w.claude_usage[string_of(*mid)] = {*in, *out};
    }
  }
  if (s.session_id.empty()) s.session_id = text_of(sid_v);
  if (std::string cwd = text_of(cwd_v); !cwd.empty()) s.project = std::move(cwd);
  const std::string type = text_of(type_v);
  if (type == "custom-title") {
    s.title = first_chars(text_of(custom), kTitleChars);
  } else {
    const Texts texts = w.texts(s);
    if (std::optional<Message> m = claude_message(timestamp, message, type, texts, &w.pending))
      w.main_message(s, std::move(*m), at, false);
  }
}

// The message a page read takes from one record, if any; the texts of a
// scanned line stay there as `pending` says.
template <class V>
std::optional<Message> page_message(const V& rec, bool codex, bool fallback, Pending& pending) {
  const Texts texts = std::is_same_v<V, ScanValue> ? Texts::Lazy : Texts::Copy;
  pending.clear();
  if (!codex) {
    const auto [message, type, timestamp] = members(rec, {"message", "type", "timestamp"});
    return claude_message(timestamp, message, text_of(type), texts, &pending);
  }
  const auto [payload, type_v, timestamp] = members(rec, {"payload", "type", "timestamp"});
  const std::string type = text_of(type_v);
  if (fallback) return payload ? codex_event_message(timestamp, payload, type, text(*payload, "type")) : std::nullopt;
  if (type == "response_item") return codex_message_of(rec, texts, &pending);
  return std::nullopt;
}

struct WholeRead {
  Transcript transcript;
  std::shared_ptr<FileSummary> summary;
};

// Reads the whole file: header, counts, warnings, the page asked for, and
// the marks of both message lists. `sink`, when given, sees every message of
// either list in file order.
Result<WholeRead> read_whole(const Source& source, OpenFile& file, std::uint64_t offset, std::uint64_t limit,
                             const MessageSink* sink, std::uint64_t budget) {
  const bool codex = source.agent == "codex";
  Transcript t;
  Session& s = t.session;
  s.id = id(source);
  s.agent = source.agent;
  s.archived = source.archived;
  s.storage = "file";
  s.updated_at = utc_text(file.st.st_mtim.tv_sec, static_cast<std::uint32_t>(file.st.st_mtim.tv_nsec));

  Whole w;
  w.codex = codex;
  w.offset = offset;
  w.limit = limit;
  w.sink = sink;
  w.primary.budget = w.fallback.budget = budget;
  Stream& primary = w.primary;
  Stream& fallback = w.fallback;
  std::uint64_t skipped = 0;
  const bool full = g_full_parse.load();
  w.full = full;
  LineScan scan;

  LineReader reader(file.fd.get(), kMaxSessionFile, kMaxRecord);
  std::string buffer;
  std::string_view line;
  for (;;) {
    const LineReader::Status status = KOVRA_TRY(reader.next(buffer, line));
    if (status == LineReader::Status::End) break;
    if (status == LineReader::Status::Oversized) {
      t.warnings.emplace_back(kOversized);
      continue;
    }
    const std::uint64_t at = reader.line_start();
    if (full) {
      w.held = buffer.capacity();
      if (std::optional<Json> parsed = parse_line(line)) take(w, s, *parsed, at);
      else ++skipped;
    } else if (scan.scan(line)) {
      w.held = buffer.capacity() + scan.held();
      take(w, s, scan.root(), at);
    } else {
      ++skipped;
    }
  }

  std::string& fallback_title = w.fallback_title;
  auto& codex_tokens = w.codex_tokens;
  auto& claude_usage = w.claude_usage;
  const bool use_fallback = primary.count == 0;
  Stream& chosen = use_fallback ? fallback : primary;
  if (use_fallback && s.title.empty()) s.title = fallback_title;
  if (s.title.empty() && chosen.first_user_block) s.title = title_line(*chosen.first_user_block);
  if (s.session_id.empty()) return refusal(kNoMeta);
  if (skipped > 0) t.warnings.push_back("已跳过 " + std::to_string(skipped) + " 行未完成或损坏的记录。");
  if (s.title.empty()) s.title = "会话 " + first_chars(s.session_id, 12);
  if (!unchanged(file, source.path)) return refusal(kTranscriptChanging);

  t.revision = file_revision(file.st);
  s.message_count = chosen.count;
  t.total = chosen.count;
  t.resume_command = resume(s.agent, s.session_id);
  t.statistics = chosen.stats;
  if (!codex && !claude_usage.empty()) {
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    for (const auto& [k, v] : claude_usage) {
      in = add_sat(in, v.first);
      out = add_sat(out, v.second);
    }
    t.statistics.input_tokens = in;
    t.statistics.output_tokens = out;
  } else if (codex && codex_tokens) {
    t.statistics.input_tokens = codex_tokens->first;
    t.statistics.output_tokens = codex_tokens->second;
  }

  auto summary = std::make_shared<FileSummary>();
  summary->key = key_of(file.st);
  summary->agent = source.agent;
  summary->archived = source.archived;
  summary->header = t;
  summary->fallback = use_fallback;
  summary->marks = std::move(chosen.marks);
  t.messages = std::move(chosen.page);
  return WholeRead{std::move(t), std::move(summary)};
}

// One page of a file that is as `summary` saw it: only the lines from the
// mark at or before `offset` up to the end of the page are read.
Result<Transcript> read_page(const Source& source, OpenFile& file, const FileSummary& summary,
                             std::uint64_t offset, std::uint64_t limit, std::uint64_t budget) {
  Transcript t = summary.header;
  const std::uint64_t end = add_sat(offset, limit);
  if (limit > 0 && offset < summary.header.total && !summary.marks.empty()) {
    auto mark = std::upper_bound(summary.marks.begin(), summary.marks.end(), offset,
                                 [](std::uint64_t o, const PageMark& m) { return o < m.number; });
    --mark;
    if (::lseek(file.fd.get(), static_cast<off_t>(mark->offset), SEEK_SET) < 0) return KovraError::last_os_error();
    const bool codex = source.agent == "codex";
    const bool full = g_full_parse.load();
    LineScan scan;
    std::uint64_t number = mark->number;
    std::uint64_t page_bytes = 0;
    bool closed = false;
    LineReader reader(file.fd.get(), kMaxSessionFile, kMaxRecord, mark->offset);
    std::string buffer;
    std::string_view line;
    Pending pending;
    while (number < end && !closed) {
      const LineReader::Status status = KOVRA_TRY(reader.next(buffer, line));
      if (status == LineReader::Status::End) break;
      if (status == LineReader::Status::Oversized) continue;
      std::optional<Message> m;
      if (full) {
        if (std::optional<Json> parsed = parse_line(line)) m = page_message(*parsed, codex, summary.fallback, pending);
      } else if (scan.scan(line)) {
        m = page_message(scan.root(), codex, summary.fallback, pending);
      }
      if (!m) continue;
      const std::uint64_t n = number++;
      if (n < offset) continue;
      TextRoom room{page_room(t.messages.size(), page_bytes, budget)};
      settle_within(*m, &pending, room);
      push_page(t.messages, std::move(*m), page_bytes, closed, budget, room.cut);
    }
  }
  if (!unchanged(file, source.path)) return refusal(kTranscriptChanging);
  return t;
}

}  // namespace

namespace {

std::optional<FileKey> key_at(const std::filesystem::path& path) {
  std::optional<struct stat> st = look(path);
  if (!st) return std::nullopt;
  return key_of(*st);
}

// A Gemini chat is read whole for every page; the list (limit 0) takes the
// header of an unchanged chat and ".project_root" from an earlier read. Both
// keys are taken before the read, so a change during it leaves a key that
// no longer matches.
Result<Transcript> gemini_range(const Source& source, std::uint64_t offset, std::uint64_t limit,
                                std::uint64_t budget) {
  const auto started = std::chrono::system_clock::now();
  const std::optional<struct stat> st = limit == 0 ? look(source.path) : std::nullopt;
  const std::optional<FileKey> root_key =
      st ? key_at(source.path.parent_path().parent_path() / ".project_root") : std::nullopt;
  if (st && S_ISREG(st->st_mode)) {
    if (std::shared_ptr<const FileSummary> known = find_summary(source.path, key_of(*st), source.agent, source.archived);
        known && known->project_root == root_key)
      return known->header;
  }
  // A page keeps only its own messages, within the page budget: the others
  // are dropped as they are read.
  std::vector<Message> page;
  std::uint64_t number = 0;
  std::uint64_t page_bytes = 0;
  bool closed = false;
  const MessageSink keep = [&](const MessageView& v, bool) {
    const std::uint64_t n = number++;
    if (closed || n < offset || n - offset >= limit) return;
    Message m = v.message;
    TextRoom room{page_room(page.size(), page_bytes, budget)};
    settle_within(m, &v.pending, room);
    push_page(page, std::move(m), page_bytes, closed, budget, room.cut);
  };
  Transcript whole = KOVRA_TRY(limit == 0 ? gemini::parse(source, gemini::Parts::Header)
                                          : gemini::parse(source, gemini::Parts::Whole, &keep));
  whole.messages = std::move(page);
  if (st && S_ISREG(st->st_mode) &&
      (!root_key || kovra_core::settled(*root_key, started))) {
    auto summary = std::make_shared<FileSummary>();
    summary->key = key_of(*st);
    summary->agent = source.agent;
    summary->archived = source.archived;
    summary->header = whole;
    summary->header.messages.clear();
    summary->project_root = root_key;
    keep_summary(source.path, std::move(summary), started);
  }
  return whole;
}

}  // namespace

Result<Transcript> parse_range(const Source& source, std::uint64_t offset, std::uint64_t limit,
                               std::uint64_t page_budget) {
  if (source.agent == "gemini") return gemini_range(source, offset, limit, page_budget);
  const auto started = std::chrono::system_clock::now();
  OpenRefusal refused = OpenRefusal::None;
  std::optional<OpenFile> opened = KOVRA_TRY(open_file(source.path, kMaxSessionFile, refused));
  if (refused == OpenRefusal::NotRegular) return refusal(kNotRegular);
  if (refused == OpenRefusal::TooLarge) return refusal(kTooLarge);
  OpenFile& file = *opened;
  if (std::shared_ptr<const FileSummary> known =
          find_summary(source.path, key_of(file.st), source.agent, source.archived))
    return read_page(source, file, *known, offset, limit, page_budget);
  WholeRead whole = KOVRA_TRY(read_whole(source, file, offset, limit, nullptr, page_budget));
  keep_summary(source.path, std::move(whole.summary), started);
  return std::move(whole.transcript);
}

Result<WholeSession> read_all_messages(const Source& source, const MessageSink& sink, const HeaderSink& header) {
  if (source.agent == "gemini") {
    Transcript whole = KOVRA_TRY(gemini::parse(source, gemini::Parts::Messages, &sink, header ? &header : nullptr));
    return WholeSession{std::move(whole), false};
  }
  const auto started = std::chrono::system_clock::now();
  OpenRefusal refused = OpenRefusal::None;
  std::optional<OpenFile> opened = KOVRA_TRY(open_file(source.path, kMaxSessionFile, refused));
  if (refused == OpenRefusal::NotRegular) return refusal(kNotRegular);
  if (refused == OpenRefusal::TooLarge) return refusal(kTooLarge);
  WholeRead whole = KOVRA_TRY(read_whole(source, *opened, 0, 0, &sink, kPageBudget));
  const bool fallback = whole.summary->fallback;
  keep_summary(source.path, std::move(whole.summary), started);
  return WholeSession{std::move(whole.transcript), fallback};
}

std::map<std::string, std::string> SessionLibrary::codex_titles(const std::filesystem::path& codex_home,
                                                                std::vector<std::string>& warnings) {
  std::map<std::string, std::string> titles;
  const std::filesystem::path path = codex_home / "session_index.jsonl";
  if (!look(path)) return titles;
  OpenRefusal refused = OpenRefusal::None;
  Result<std::optional<OpenFile>> opened = open_file(path, kMaxRecord, refused);
  if (opened.ok() && refused != OpenRefusal::None) {
    warnings.emplace_back("Codex 标题索引不可读取，已使用会话正文标题。");
    return titles;
  }
  if (!opened.ok()) {
    warnings.emplace_back("Codex 标题索引读取失败。");
    return titles;
  }
  LineReader reader((*opened)->fd.get(), kMaxRecord, 2 * 1024 * 1024);
  std::string line;
  for (;;) {
    Result<LineReader::Status> status = reader.next(line);
    if (!status.ok() || *status == LineReader::Status::Oversized) {
      warnings.emplace_back("Codex 标题索引未完整读取。");
      break;
    }
    if (*status == LineReader::Status::End) break;
    std::optional<Json> v = parse_line(line);
    if (!v) continue;
    const Json* idv = member(*v, "id");
    const Json* name = member(*v, "thread_name");
    if (!idv || !idv->is_string() || !name || !name->is_string()) continue;
    const std::string n = name->get<std::string>();
    if (kovra_core::text::trim(n).empty()) continue;
    titles[idv->get<std::string>()] = first_chars(n, kTitleChars);
  }
  return titles;
}

}  // namespace kovra_app::sessions
