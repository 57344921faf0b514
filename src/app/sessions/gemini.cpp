#include "app/sessions/gemini.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <type_traits>

#include "app/sessions/files.h"
#include "app/sessions/library.h"
#include "app/sessions/line_scan.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/text.h"

namespace kovra_app::sessions::gemini {

namespace {

constexpr std::string_view kNeedsRegular = "Gemini 会话需要 32 MiB 以内的普通文件。";
constexpr std::string_view kTooMuch = "Gemini 会话超出读取限制。";
constexpr std::string_view kUnparsable = "Gemini 会话 JSON/JSONL 解析失败。";
constexpr std::string_view kNoSessionId = "Gemini 会话缺少 sessionId，已保留原文件。";
constexpr std::string_view kNoMessages = "Gemini 会话缺少消息数组。";

void merge_into(Json& header, const Json& obj, MessageLog* log) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == "messages" && log) continue;
    header[it.key()] = it.value();
  }
}

// What the chat's readers need of a value, for a parsed document (Json)
// and for a scanned one (ScanValue) alike.
std::string string_of(const Json& v) { return v.get<std::string>(); }
std::string string_of(const ScanValue& v) { return v.string(); }
bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }
bool is_true(const std::optional<ScanValue>& v) { return v && v->kind() == ScanValue::Kind::Bool && v->raw() == "true"; }
Json document(const Json& v) { return v; }
Json document(const ScanValue& v) { return v.parse(); }
// The value a block's text is printed from, as `member` gives it.
const Json* ref(const Json& v) { return &v; }
std::optional<ScanValue> ref(const ScanValue& v) { return v; }

// The content text used for the title.
template <class P>
std::string content_text(const P& c) {
  if (!c) return "";
  if (c->is_string()) return string_of(*c);
  if (!c->is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& part : *c) {
    const auto t = member(part, "text");
    if (!t || !t->is_string()) continue;
    if (!first) out += '\n';
    out += string_of(*t);
    first = false;
  }
  return out;
}

// Context that Gemini CLI adds as a user entry of its own.
bool injected_context(std::string_view content) {
  // Only the start counts: trimming the end would walk the whole text.
  const std::string_view trimmed = kovra_core::text::trim_start(content);
  return trimmed.starts_with("<session_context>") || trimmed.starts_with("<hook_context>");
}
constexpr std::size_t kContextMark = std::string_view("<session_context>").size();

// A string's body as it lies in the document from its first character that
// is not white space, when no escape comes before it; nullopt when one does.
std::optional<std::string_view> plain_start(const ScanValue& s) {
  std::string_view body = s.raw();
  body = kovra_core::text::trim_start(body.substr(1, body.size() - 2));
  if (body.starts_with('\\')) return std::nullopt;
  return body;
}

// Whether an entry's content is such context, read without copying the
// text of a scanned string whose start has no escapes.
bool injected(const Json* c) { return injected_context(content_text(c)); }
bool injected(const std::optional<ScanValue>& c) {
  if (c && c->is_string()) {
    const std::optional<std::string_view> start = plain_start(*c);
    if (start && start->substr(0, kContextMark).find('\\') == std::string_view::npos)
      return injected_context(*start);
  }
  return injected_context(content_text(c));
}

// Whether a string is empty or white space only.
bool blank(const Json& s) { return kovra_core::text::is_blank(s.get_ref<const std::string&>()); }
bool blank(const ScanValue& s) {
  const std::optional<std::string_view> start = plain_start(s);
  return start ? start->empty() : kovra_core::text::is_blank(s.string());
}

// Builds the blocks of one message. With `pending` (a scanned chat read for
// a sink) a text that is a string of the document stays there, as `Pending`
// says; with `texts` false the blocks carry their kinds and names only.
struct BlockOut {
  std::vector<Block>& blocks;
  bool texts;
  Pending* pending = nullptr;

  // A new block of `kind` and `name` with no text yet, made in its place.
  Block& open(std::string_view kind, std::string_view name) {
    Block& b = blocks.emplace_back();
    b.kind = kind;
    if (!name.empty()) b.name = name;
    return b;
  }
  void add(Block b) {
    blocks.push_back(std::move(b));
    if (pending) pending->push_back(std::nullopt);
  }
  // A block whose text is `text`, given only when texts are kept.
  void add(std::string_view kind, std::string_view name, std::string text) {
    open(kind, name).text = std::move(text);
    if (pending) pending->push_back(std::nullopt);
  }
  // A block whose text is the string `from`.
  void string(std::string_view kind, std::string_view name, const Json& from) {
    add(kind, name, texts ? from.get<std::string>() : std::string());
  }
  void string(std::string_view kind, std::string_view name, const ScanValue& from) {
    if (!pending || !texts) {
      add(kind, name, texts ? from.string() : std::string());
      return;
    }
    open(kind, name);
    pending->push_back(from);
  }
  // A block whose text is value_text of `from`.
  void printed(std::string_view kind, std::string_view name, const Json* from) {
    add(kind, name, texts ? value_text(from) : std::string());
  }
  void printed(std::string_view kind, std::string_view name, const std::optional<ScanValue>& from) {
    if (from && from->is_string()) return string(kind, name, *from);
    if (from && pending && texts) {
      open(kind, name);
      pending->push_back(from);
      return;
    }
    add(kind, name, texts ? value_text(from) : std::string());
  }
};

// A string value's text appended to `out`; nothing for another value.
void append_text(std::string& out, const Json* v) {
  if (v && v->is_string()) out += v->get_ref<const std::string&>();
}
void append_text(std::string& out, const std::optional<ScanValue>& v) {
  if (v) v->append_to(out);
}
// Whether a value is the string `s`.
bool is_text(const Json* v, std::string_view s) { return v && v->is_string() && v->get_ref<const std::string&>() == s; }
bool is_text(const std::optional<ScanValue>& v, std::string_view s) { return v && v->string_equals(s); }

// Has the entry after `at` brought into the cache while this one is read
// (a scanned document only; a parsed one lies wherever it was built).
template <class It>
void prefetch_next(It at, const It& last) {
  if constexpr (std::is_same_v<It, ScanValue::Iterator>) {
    if (++at != last) (*at).prefetch();
  }
}

template <class V>
auto either(const V& v, std::string_view a, std::string_view b) {
  auto m = member(v, a);
  return m ? m : member(v, b);
}

template <class V>
void blocks_into(const V& parts, BlockOut out) {
  const bool texts = out.texts;
  for (const auto& part : parts) {
    const auto t = member(part, "text");
    if (part.is_string() || (t && t->is_string())) {
      const bool is_thought = is_true(member(part, "thought"));
      out.string(is_thought ? "thinking" : "text", "", part.is_string() ? part : *t);
      continue;
    }
    if (const auto inline_data = either(part, "inlineData", "inline_data")) {
      const auto mt = either(*inline_data, "mimeType", "mime_type");
      const std::string media = mt && mt->is_string() ? string_of(*mt) : "";
      if (!texts && mt && mt->is_string() && media.rfind("image/", 0) == 0) {
        out.add("image", "", "");
      } else if (mt && mt->is_string() && media.rfind("image/", 0) == 0) {
        Json item = Json::object();
        Json source = Json::object();
        source["type"] = "base64";
        source["media_type"] = media;
        const auto d = member(*inline_data, "data");
        source["data"] = d ? document(*d) : Json(nullptr);
        item["source"] = std::move(source);
        out.add(image_block(item));
      } else {
        out.add("attachment", media, "内嵌附件记录（未执行或打开）");
      }
      continue;
    }
    if (const auto file = either(part, "fileData", "file_data")) {
      const auto mt = either(*file, "mimeType", "mime_type");
      out.add("attachment", mt && mt->is_string() ? string_of(*mt) : "附件", "外部附件记录（未读取文件或远程地址）");
      continue;
    }
    if (const auto call = either(part, "functionCall", "function_call")) {
      out.printed("tool_call", text(*call, "name"), member(*call, "args"));
      continue;
    }
    if (const auto resp = either(part, "functionResponse", "function_response")) {
      out.printed("tool_result", text(*resp, "name"), member(*resp, "response"));
      continue;
    }
    out.printed("event", "未识别的 Gemini 内容", ref(part));
  }
}

// With `texts` false the blocks carry their kinds and names but no text.
template <class V>
std::vector<Block> blocks_of(const V& parts, bool texts = true) {
  std::vector<Block> out;
  blocks_into(parts, BlockOut{out, texts});
  return out;
}

// Calls `take` with each line of a JSON Lines text that holds more than
// white space, without its line break ("\n" or "\r\n").
template <class Take>
void each_record_line(std::string_view text, Take take) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (!kovra_core::text::trim(line).empty()) take(line);
    if (end == text.size()) break;
  }
}

}  // namespace

bool is_session_file(const std::filesystem::path& path) {
  const std::string ext = path.extension().native();
  if (!kovra_core::encoding::is_valid_utf8(ext)) return false;
  if (ext == ".jsonl") return true;
  if (ext != ".json") return false;
  std::filesystem::path sibling = path;
  sibling.replace_extension(".jsonl");
  return !look(sibling).has_value();
}

void MessageLog::upsert(const Json& message) {
  const Json* idv = member(message, "id");
  if (!idv || !idv->is_string()) return;
  const std::string key = idv->get<std::string>();
  auto it = positions_.find(key);
  if (it != positions_.end()) {
    messages_[it->second] = message;
    return;
  }
  positions_[key] = messages_.size();
  messages_.push_back(message);
}

void MessageLog::rewind_to(const std::string& id) {
  auto it = positions_.find(id);
  const std::size_t n = it == positions_.end() ? 0 : it->second;
  messages_.resize(std::min(n, messages_.size()));
  for (auto p = positions_.begin(); p != positions_.end();) {
    if (p->second >= n) p = positions_.erase(p);
    else ++p;
  }
}

void MessageLog::clear() {
  messages_.clear();
  positions_.clear();
}

Result<Json> parse_session_text(std::string_view text, std::size_t& corrupt_lines) {
  corrupt_lines = 0;
  Json whole = parse_json(text);
  if (!whole.is_discarded() && whole.is_object()) {
    if (!whole.contains("messages")) whole["messages"] = Json::array();
    return whole;
  }
  Json header = Json::object();
  MessageLog log;
  bool recognised = false;
  each_record_line(text, [&](std::string_view line) {
    Json v = parse_json(line);
    if (v.is_discarded()) {
      ++corrupt_lines;
    } else if (v.is_object()) {
      recognised = true;
      const Json* rewind = member(v, "$rewindTo");
      const Json* idv = member(v, "id");
      const Json* set = member(v, "$set");
      const Json* sid = member(v, "sessionId");
      if (rewind && rewind->is_string()) {
        log.rewind_to(rewind->get<std::string>());
      } else if (idv && idv->is_string()) {
        log.upsert(v);
      } else if (set && set->is_object()) {
        if (const Json* msgs = member(*set, "messages"); msgs && msgs->is_array()) {
          log.clear();
          for (const Json& m : *msgs) log.upsert(m);
        }
        merge_into(header, *set, &log);
      } else if (sid && sid->is_string()) {
        if (const Json* msgs = member(v, "messages"); msgs && msgs->is_array())
          for (const Json& m : *msgs) log.upsert(m);
        merge_into(header, v, &log);
      }
    }
  });
  if (!recognised) return refusal(kUnparsable);
  header["messages"] = Json(log.messages());
  return header;
}

std::vector<Block> content_blocks(const Json& parts) { return blocks_of(parts); }

namespace {

// A JSON Lines log folded as parse_session_text folds it, written out as one
// chat document: the header members the reader takes (the last of each)
// and the messages' own bytes, in the log's order. The log is then read
// from the scan of that text, as a chat document is, with no parsed copy of
// its messages (a message may be most of the file). nullopt when no line
// is a record.
std::optional<std::string> folded_log(std::string_view text, std::size_t& corrupt_lines) {
  corrupt_lines = 0;
  std::vector<std::string_view> messages;
  std::map<std::string, std::size_t> positions;
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> last_updated;
  bool recognised = false;
  LineScan scan;
  const auto upsert = [&](const ScanValue& message) {
    const std::optional<ScanValue> idv = message.member("id");
    if (!idv || !idv->is_string()) return;
    const auto [it, added] = positions.emplace(idv->string(), messages.size());
    if (added) messages.push_back(message.raw());
    else messages[it->second] = message.raw();
  };
  const auto rewind_to = [&](const std::string& id) {
    auto it = positions.find(id);
    const std::size_t n = it == positions.end() ? 0 : it->second;
    messages.resize(std::min(n, messages.size()));
    for (auto p = positions.begin(); p != positions.end();) {
      if (p->second >= n) p = positions.erase(p);
      else ++p;
    }
  };
  const auto merge = [&](const ScanValue& obj) {
    const auto [sid, updated] = obj.members({"sessionId", "lastUpdated"});
    if (sid) session_id = sid->raw();
    if (updated) last_updated = updated->raw();
  };
  each_record_line(text, [&](std::string_view line) {
    // (the JSON parser takes a NUL byte for the end of its input)
    line = line.substr(0, line.find('\0'));
    if (!scan.scan(line) || scan.depth() > kJsonDepth) {
      ++corrupt_lines;
    } else if (const ScanValue v = scan.root(); v.is_object()) {
      recognised = true;
      const auto [rewind, idv, set, sid] = v.members({"$rewindTo", "id", "$set", "sessionId"});
      if (rewind && rewind->is_string()) {
        rewind_to(rewind->string());
      } else if (idv && idv->is_string()) {
        upsert(v);
      } else if (set && set->is_object()) {
        if (const auto msgs = set->member("messages"); msgs && msgs->is_array()) {
          messages.clear();
          positions.clear();
          for (const ScanValue m : *msgs) upsert(m);
        }
        merge(*set);
      } else if (sid && sid->is_string()) {
        if (const auto msgs = v.member("messages"); msgs && msgs->is_array())
          for (const ScanValue m : *msgs) upsert(m);
        merge(v);
      }
    }
  });
  if (!recognised) return std::nullopt;
  std::size_t size = 64;
  for (std::string_view m : messages) size += m.size() + 1;
  std::string doc;
  doc.reserve(size + (session_id ? session_id->size() : 0) + (last_updated ? last_updated->size() : 0));
  doc += '{';
  if (session_id) doc.append("\"sessionId\":").append(*session_id).append(",");
  if (last_updated) doc.append("\"lastUpdated\":").append(*last_updated).append(",");
  doc += "\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) doc += ',';
    doc.append(messages[i]);
  }
  doc += "]}";
  return doc;
}

}  // namespace

namespace {

// The transcript of a chat document: a parsed one (the log form folded into
// one), or the scanned file itself. With a sink, each message goes to it as
// it is read (texts that are values of a scanned document left there) and
// the transcript keeps none; the title and the project come first.
template <class V>
Result<Transcript> chat_of(const Source& source, const OpenFile& opened, std::string_view bytes, const V& doc,
                           std::size_t corrupt, Parts parts, const MessageSink* sink, const HeaderSink* header,
                           std::uint64_t held) {
  const bool texts = parts != Parts::Header;
  const std::string session_id = text(doc, "sessionId");
  if (session_id.empty()) return refusal(kNoSessionId);
  // A document without messages has none.
  const auto msgs = member(doc, "messages");
  if (msgs && !msgs->is_array()) return refusal(kNoMessages);

  Transcript t;
  if (source.path.extension() == ".jsonl" && corrupt > 0)
    t.warnings.emplace_back("Gemini 会话中存在损坏行，部分记录未能读取。");

  std::uint64_t in = 0;
  std::uint64_t out = 0;
  bool seen = false;
  std::size_t examined = 0;
  std::string title;
  Statistics stats;
  std::size_t taken = 0;
  Message m;
  Pending pending;  // of the message being read, for a sink of a scanned chat
  Pending* lazy = nullptr;
  if constexpr (std::is_same_v<V, ScanValue>) lazy = sink ? &pending : nullptr;
  if (msgs) {
    for (const auto& entry : *msgs) {
      if (text(entry, "type") != "user") continue;
      const std::string ct = content_text(member(entry, "content"));
      const std::string_view trimmed = kovra_core::text::trim_start(ct);
      if (trimmed.empty() || trimmed.front() == '/' || trimmed.front() == '?' || injected_context(ct)) continue;
      title = first_chars(ct, kTitleChars);
      break;
    }
  }
  if (title.empty()) title = "未命名 Gemini 会话";

  std::string project;
  const std::filesystem::path root_file = source.path.parent_path().parent_path() / ".project_root";
  OpenRefusal pr = OpenRefusal::None;
  Result<std::optional<OpenFile>> pf = open_file(root_file, 4096, pr);
  if (pf.ok() && *pf) {
    Result<std::string> ptext = read_all(**pf, 4096);
    if (ptext.ok() && ptext->size() <= 4096 && kovra_core::encoding::is_valid_utf8(*ptext))
      project = std::string(kovra_core::text::trim(*ptext));
  }
  if (header) {
    Session known;
    known.id = id(source);
    known.session_id = session_id;
    known.title = title;
    known.project = project;
    known.agent = "gemini";
    (*header)(known);
  }

  if (msgs) {
    const auto last = msgs->end();
    for (auto at = msgs->begin(); at != last; ++at) {
      const auto& entry = *at;
      if (examined++ >= kMaxMessages) break;
      prefetch_next(at, last);
      const auto [type_v, c, thoughts, calls, tokens, timestamp] =
          members(entry, {"type", "content", "thoughts", "toolCalls", "tokens", "timestamp"});
      std::string_view role;
      // What Gemini CLI itself puts before the user's first words (the
      // folder's context, hook output) is not the user's message.
      if (is_text(type_v, "user")) role = injected(c) ? "system" : "user";
      else if (is_text(type_v, "gemini")) role = "assistant";
      else if (is_text(type_v, "info") || is_text(type_v, "error")) role = "system";
      else continue;
      // A sink sees each message only while it is read: one message's
      // room serves them all.
      if (!sink) m = Message();
      m.role = role;
      m.blocks.clear();
      pending.clear();
      BlockOut blocks{m.blocks, texts, lazy};
      if (thoughts && thoughts->is_array()) {
        for (const auto& th : *thoughts) {
          if (th.is_string()) {
            if (!blank(th)) blocks.string("thinking", "", th);
            continue;
          }
          // The subject and the description, joined in the block's own text.
          const auto [subject, description] = members(th, {"subject", "description"});
          std::string tt;
          append_text(tt, subject);
          tt += '\n';
          append_text(tt, description);
          if (!kovra_core::text::is_blank(tt)) blocks.add("thinking", "", texts ? std::move(tt) : std::string());
        }
      }
      if (c && !c->is_null()) {
        if (c->is_string()) {
          if (!blank(*c)) blocks.string("text", "", *c);
        } else if (c->is_array()) {
          blocks_into(*c, blocks);
        } else {
          blocks.printed("event", "Gemini 内容", ref(*c));
        }
      }
      if (calls && calls->is_array()) {
        for (const auto& call : *calls) {
          const auto [name_v, args, display, result] = members(call, {"name", "args", "resultDisplay", "result"});
          const std::string name = text_of(name_v);
          blocks.printed("tool_call", name, args);
          if (display || result) blocks.printed("tool_result", name, display ? display : result);
        }
      }
      if (tokens && tokens->is_object()) {
        auto ti = as_unsigned(member(*tokens, "input"));
        auto to = as_unsigned(member(*tokens, "output"));
        if (ti && to) {
          in = add_sat(in, *ti);
          out = add_sat(out, *to);
          seen = true;
        }
      }
      if (m.blocks.empty()) continue;
      // (written over the last message's text, in its room)
      m.timestamp.clear();
      append_text(m.timestamp, timestamp);
      add_statistics(stats, m);
      ++taken;
      if (sink) (*sink)(MessageView{m, pending, held}, false);
      else t.messages.push_back(std::move(m));
    }
    // The walk stopped at a message past the limit.
    if (examined > kMaxMessages)
      t.warnings.emplace_back("Gemini 会话超过 20000 条消息，本次读取已截断。");
  }

  std::string updated;
  if (const auto lu = member(doc, "lastUpdated"); lu && lu->is_string()) updated = string_of(*lu);
  else updated = utc_text(opened.st.st_mtim.tv_sec, static_cast<std::uint32_t>(opened.st.st_mtim.tv_nsec));

  if (!unchanged(opened, source.path)) return refusal(kGeminiChanging);

  t.session = Session{id(source), session_id, title, project, "gemini", updated, false, taken, "file"};
  if (seen) {
    stats.input_tokens = in;
    stats.output_tokens = out;
  }
  t.statistics = stats;
  if (parts != Parts::Messages) t.revision = kovra_core::digest::sha256_hex(bytes);
  t.resume_command = resume("gemini", session_id);
  t.total = taken;
  return t;
}

}  // namespace

Result<Transcript> parse(const Source& source, Parts parts, const MessageSink* sink, const HeaderSink* header) {
  OpenRefusal refused = OpenRefusal::None;
  std::optional<OpenFile> opened = KOVRA_TRY(open_file(source.path, kMaxFile, refused));
  if (refused != OpenRefusal::None) return refusal(kNeedsRegular);
  const FileBytes read = KOVRA_TRY(read_bytes(*opened, kMaxFile));
  const std::string_view bytes = read.view();
  if (bytes.size() > kMaxFile) return refusal(kTooMuch);

  // A chat document the JSON parser takes whole (an object no deeper than
  // it allows) is read from the scanned text, as the parsed one would be;
  // text the scanner takes is UTF-8 throughout.
  // What a read holds beside a message: the file, and the scan of it (or
  // of its log folded into one document).
  if (!full_parse_in_force()) {
    LineScan scan;
    if (scan.scan(bytes) && scan.root().is_object() && scan.depth() <= kJsonDepth)
      return chat_of(source, *opened, bytes, scan.root(), 0, parts, sink, header, bytes.size() + scan.held());
  }
  if (!kovra_core::encoding::is_valid_utf8(bytes)) return KovraError::io(EILSEQ);
  std::size_t corrupt = 0;
  if (!full_parse_in_force()) {
    // The JSON parser reads a text only up to its first NUL byte, so a
    // document whole before one is the chat, as parse_session_text takes it.
    if (const std::size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
      LineScan scan;
      if (scan.scan(bytes.substr(0, nul)) && scan.root().is_object() && scan.depth() <= kJsonDepth)
        return chat_of(source, *opened, bytes, scan.root(), 0, parts, sink, header, bytes.size() + scan.held());
    }
    std::optional<std::string> folded = folded_log(bytes, corrupt);
    if (!folded) return refusal(kUnparsable);
    LineScan scan;
    if (scan.scan(*folded) && scan.root().is_object() && scan.depth() <= kJsonDepth)
      return chat_of(source, *opened, bytes, scan.root(), corrupt, parts, sink, header,
                     bytes.size() + folded->size() + scan.held());
  }
  Json doc = KOVRA_TRY(parse_session_text(bytes, corrupt));
  return chat_of(source, *opened, bytes, doc, corrupt, parts, sink, header, bytes.size());
}

}  // namespace kovra_app::sessions::gemini
