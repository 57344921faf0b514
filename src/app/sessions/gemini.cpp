#include "app/sessions/gemini.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "app/sessions/files.h"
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
constexpr std::string_view kChanging = "Gemini 会话正在更新，请稍后重新读取。";

void merge_into(Json& header, const Json& obj, MessageLog* log) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == "messages" && log) continue;
    header[it.key()] = it.value();
  }
}

// The content text used for the title.
std::string content_text(const Json* c) {
  if (!c) return "";
  if (c->is_string()) return c->get<std::string>();
  if (!c->is_array()) return "";
  std::string out;
  bool first = true;
  for (const Json& part : *c) {
    const Json* t = member(part, "text");
    if (!t || !t->is_string()) continue;
    if (!first) out += '\n';
    out += t->get<std::string>();
    first = false;
  }
  return out;
}

// Context that Gemini CLI adds as a user entry of its own.
bool injected_context(std::string_view content) {
  const std::string_view trimmed = kovra_core::text::trim(content);
  return trimmed.starts_with("<session_context>") || trimmed.starts_with("<hook_context>");
}

const Json* either(const Json& v, std::string_view a, std::string_view b) {
  const Json* m = member(v, a);
  return m ? m : member(v, b);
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
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (kovra_core::text::trim(line).empty()) {
      if (end == text.size()) break;
      continue;
    }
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
    if (end == text.size()) break;
  }
  if (!recognised) return refusal(kUnparsable);
  header["messages"] = Json(log.messages());
  return header;
}

std::vector<Block> content_blocks(const Json& parts) {
  std::vector<Block> out;
  for (const Json& part : parts) {
    const Json* t = member(part, "text");
    if (part.is_string() || (t && t->is_string())) {
      const Json* thought = member(part, "thought");
      const bool is_thought = thought && thought->is_boolean() && thought->get<bool>();
      out.push_back(block(is_thought ? "thinking" : "text", "",
                          part.is_string() ? part.get<std::string>() : t->get<std::string>()));
      continue;
    }
    if (const Json* inline_data = either(part, "inlineData", "inline_data")) {
      const Json* mt = either(*inline_data, "mimeType", "mime_type");
      const std::string media = mt && mt->is_string() ? mt->get<std::string>() : "";
      if (mt && mt->is_string() && media.rfind("image/", 0) == 0) {
        Json item = Json::object();
        Json source = Json::object();
        source["type"] = "base64";
        source["media_type"] = media;
        const Json* d = member(*inline_data, "data");
        source["data"] = d ? *d : Json(nullptr);
        item["source"] = std::move(source);
        out.push_back(image_block(item));
      } else {
        out.push_back(block("attachment", media, "内嵌附件记录（未执行或打开）"));
      }
      continue;
    }
    if (const Json* file = either(part, "fileData", "file_data")) {
      const Json* mt = either(*file, "mimeType", "mime_type");
      out.push_back(block("attachment", mt && mt->is_string() ? mt->get<std::string>() : "附件",
                          "外部附件记录（未读取文件或远程地址）"));
      continue;
    }
    if (const Json* call = either(part, "functionCall", "function_call")) {
      out.push_back(block("tool_call", text(*call, "name"), value_text(member(*call, "args"))));
      continue;
    }
    if (const Json* resp = either(part, "functionResponse", "function_response")) {
      out.push_back(block("tool_result", text(*resp, "name"), value_text(member(*resp, "response"))));
      continue;
    }
    out.push_back(block("event", "未识别的 Gemini 内容", value_text(part)));
  }
  return out;
}

Result<Transcript> parse(const Source& source) {
  OpenRefusal refused = OpenRefusal::None;
  std::optional<OpenFile> opened = KOVRA_TRY(open_file(source.path, kMaxFile, refused));
  if (refused != OpenRefusal::None) return refusal(kNeedsRegular);
  const std::string bytes = KOVRA_TRY(read_all(*opened, kMaxFile));
  if (bytes.size() > kMaxFile) return refusal(kTooMuch);
  if (!kovra_core::encoding::is_valid_utf8(bytes)) return KovraError::io(EILSEQ);

  std::size_t corrupt = 0;
  Json doc = KOVRA_TRY(parse_session_text(bytes, corrupt));
  const std::string session_id = text(doc, "sessionId");
  if (session_id.empty()) return refusal(kNoSessionId);
  const Json* msgs = member(doc, "messages");
  if (!msgs || !msgs->is_array()) return refusal(kNoMessages);

  Transcript t;
  if (source.path.extension() == ".jsonl" && corrupt > 0)
    t.warnings.emplace_back("Gemini 会话中存在损坏行，部分记录未能读取。");
  if (msgs->size() > kMaxMessages) t.warnings.emplace_back("Gemini 会话超过 20000 条消息，本次读取已截断。");

  std::uint64_t in = 0;
  std::uint64_t out = 0;
  bool seen = false;
  std::size_t examined = 0;
  for (const Json& entry : *msgs) {
    if (examined++ >= kMaxMessages) break;
    const std::string type = text(entry, "type");
    std::string role;
    // What Gemini CLI itself puts before the user's first words (the
    // folder's context, hook output) is not the user's message.
    if (type == "user") role = injected_context(content_text(member(entry, "content"))) ? "system" : "user";
    else if (type == "gemini") role = "assistant";
    else if (type == "info" || type == "error") role = "system";
    else continue;
    Message m;
    m.role = role;
    if (const Json* thoughts = member(entry, "thoughts"); thoughts && thoughts->is_array()) {
      for (const Json& th : *thoughts) {
        const std::string tt = th.is_string() ? th.get<std::string>()
                                              : text(th, "subject") + "\n" + text(th, "description");
        if (!kovra_core::text::trim(tt).empty()) m.blocks.push_back(block("thinking", "", tt));
      }
    }
    if (const Json* c = member(entry, "content"); c && !c->is_null()) {
      if (c->is_string()) {
        if (!kovra_core::text::trim(c->get<std::string>()).empty())
          m.blocks.push_back(block("text", "", c->get<std::string>()));
      } else if (c->is_array()) {
        for (Block& b : content_blocks(*c)) m.blocks.push_back(std::move(b));
      } else {
        m.blocks.push_back(block("event", "Gemini 内容", value_text(*c)));
      }
    }
    if (const Json* calls = member(entry, "toolCalls"); calls && calls->is_array()) {
      for (const Json& call : *calls) {
        const std::string name = text(call, "name");
        m.blocks.push_back(block("tool_call", name, value_text(member(call, "args"))));
        const Json* display = member(call, "resultDisplay");
        const Json* result = member(call, "result");
        if (display || result) m.blocks.push_back(block("tool_result", name, value_text(display ? display : result)));
      }
    }
    if (const Json* tokens = member(entry, "tokens"); tokens && tokens->is_object()) {
      auto ti = as_unsigned(member(*tokens, "input"));
      auto to = as_unsigned(member(*tokens, "output"));
      if (ti && to) {
        in = add_sat(in, *ti);
        out = add_sat(out, *to);
        seen = true;
      }
    }
    if (m.blocks.empty()) continue;
    m.timestamp = text(entry, "timestamp");
    t.messages.push_back(std::move(m));
  }

  std::string title;
  for (const Json& entry : *msgs) {
    if (text(entry, "type") != "user") continue;
    const std::string ct = content_text(member(entry, "content"));
    const std::string_view trimmed = kovra_core::text::trim(ct);
    if (trimmed.empty() || trimmed.front() == '/' || trimmed.front() == '?' || injected_context(ct)) continue;
    title = first_chars(ct, kTitleChars);
    break;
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

  std::string updated;
  if (const Json* lu = member(doc, "lastUpdated"); lu && lu->is_string()) updated = lu->get<std::string>();
  else updated = utc_text(opened->st.st_mtim.tv_sec, static_cast<std::uint32_t>(opened->st.st_mtim.tv_nsec));

  if (!unchanged(*opened, source.path)) return refusal(kChanging);

  t.session = Session{id(source), session_id, title, project, "gemini", updated, false,
                      t.messages.size(), "file"};
  t.statistics = statistics(t.messages, seen ? std::optional(std::make_pair(in, out)) : std::nullopt);
  t.revision = kovra_core::digest::sha256_hex(bytes);
  t.resume_command = resume("gemini", session_id);
  t.total = t.messages.size();
  return t;
}

}  // namespace kovra_app::sessions::gemini
