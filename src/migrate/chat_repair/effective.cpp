/*
 * Turns JSON records into flags and tool entries, then judges which entries lack a call_id in the
 * context a chat would continue from. Record::from_value does the JSON reading, so context() and
 * inspect() work on plain fields. context() starts at the last compaction inside its limit or,
 * without one, splices in the parent's prefix by calling itself. inspect() runs it for sessions
 * that are not completed sub-agents and charges findings to the session that owns the record. A
 * second pass over the raw records then explains what the contexts left out, so it must follow the
 * first. Located entries point into the caller's sessions, which must outlive them.
 */
#include "migrate/chat_repair/effective.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace kovra_migrate::chat_repair::effective {
namespace {

// The result is borrowed from v. A key whose value is JSON null still yields a pointer, so callers
// that treat null as absent must test is_null() themselves.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Accepts nullptr so that it can wrap member() directly; a missing key and a value of another type
// both come back as nullptr.
const std::string* text(const Json* v) { return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

// Integers may be held as signed or unsigned, so both forms are tried. Negative numbers, strings
// and floats such as 3.0 give no value.
std::optional<std::uint64_t> non_negative(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Empty or only Unicode white space (the White_Space property).
bool blank(const std::string& s) {
  // No entry is the start of another, so the order of the table does not affect which one matches.
  static const char* const kWide[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
      continue;
    }
    // U+2000..U+200A
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
      i += 3;
      continue;
    }
    bool matched = false;
    for (const char* w : kWide) {
      const std::size_t n = std::char_traits<char>::length(w);
      // compare() cuts the range at the end of s, so a sequence broken off there is simply unequal
      // and is not read past the end.
      if (s.compare(i, n, w) == 0) {
        i += n;
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

// Keeps the part after the last "__" and then after the last '.', so "a__b.read" becomes "b.read"
// and then "read". Tool::from_value applies this to calls and outputs alike, which lets their
// names be compared. A name that ends in a separator becomes an empty string, not an absent name.
std::string short_name(const std::string& name) {
  std::string out = name;
  const std::size_t u = out.rfind("__");
  if (u != std::string::npos) out = out.substr(u + 2);
  const std::size_t d = out.rfind('.');
  if (d != std::string::npos) out = out.substr(d + 1);
  return out;
}

// Folds ASCII letters only; other bytes must be identical. This keeps the result independent of
// the locale.
bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Items that are not tool records are dropped. A list that is not an array gives an empty vector
// too, so a caller that must tell the two apart checks is_array() first, as the "compacted" branch
// does.
std::vector<Tool> tools_of(const Json* list) {
  std::vector<Tool> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& item : *list) {
    if (auto t = Tool::from_value(item)) out.push_back(std::move(*t));
  }
  return out;
}

bool any_missing(const Json* list) {
  if (list == nullptr || !list->is_array()) return false;
  for (const Json& item : *list) {
    auto t = Tool::from_value(item);
    if (t && !t->call_id) return true;
  }
  return false;
}

// The tests run from specific to general and the first hit wins. A "compaction_failed" event whose
// message mentions a certificate is therefore Tls, not Compaction.
FailureClass classify(const Json& payload, const std::string& type) {
  std::string joined;
  for (const char* key : {"message", "error", "details"}) {
    if (const std::string* s = text(member(payload, key))) {
      // The space stops a search word from forming across two fields, such as "call" followed by
      // "_id".
      if (!joined.empty()) joined += ' ';
      joined += *s;
    }
  }
  for (char& c : joined) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (joined.find("unknownissuer") != std::string::npos || joined.find("certificate") != std::string::npos) {
    return FailureClass::Tls;
  }
  if (joined.find("call_id") != std::string::npos || joined.find("function_call_output") != std::string::npos) {
    return FailureClass::RequestFormat;
  }
  if (type == "compaction_failed" || joined.find("compact") != std::string::npos) return FailureClass::Compaction;
  return FailureClass::Other;
}

using Context = std::variant<std::vector<Located>, ContextFailure>;

ContextFailure fail(ContextFailure::Kind kind, std::size_t index) { return ContextFailure{kind, index}; }

// How many records of the parent a base takes, or why it cannot say.
std::variant<std::size_t, ContextFailure> taken(const std::vector<Record>& q, const HistoryBase& base,
                                                std::size_t index) {
  // An offset of zero takes no records. Otherwise the offset must equal the end of a record
  // exactly: with ends 100, 250 and 400, offset 250 gives n = 2 and offset 300 is an invalid
  // boundary.
  std::size_t n = 0;
  if (base.end_byte_offset != 0) {
    auto it = std::find_if(q.begin(), q.end(), [&](const Record& r) { return r.end == base.end_byte_offset; });
    if (it == q.end()) return fail(ContextFailure::InvalidBoundary, index);
    n = static_cast<std::size_t>(it - q.begin()) + 1;
  }
  if (base.end_ordinal_exclusive) {
    const std::uint64_t e = *base.end_ordinal_exclusive;
    if (n < q.size()) {
      // The exclusive ordinal must belong to the first record not taken. A record without an
      // ordinal compares unequal and fails as well.
      if (q[n].ordinal != e) return fail(ContextFailure::InvalidBoundary, index);
    } else {
      // The whole parent is taken, so there is no next record to compare with and the last ordinal
      // plus one must equal e, as 41 does for e = 42. The UINT64_MAX test keeps the addition from
      // wrapping to 0.
      if (n == 0 || !q[n - 1].ordinal || *q[n - 1].ordinal == UINT64_MAX || *q[n - 1].ordinal + 1 != e) {
        return fail(ContextFailure::InvalidBoundary, index);
      }
    }
    // The taken prefix must be numbered without gaps or not numbered at all. Ordinals 5, 6, 7
    // pass; 5, 6, 8 fails, and so does a mix of numbered and unnumbered records.
    for (std::size_t k = 1; k < n; ++k) {
      const auto& prev = q[k - 1].ordinal;
      const auto& next = q[k].ordinal;
      if (prev && *prev != UINT64_MAX) {
        if (next != *prev + 1) return fail(ContextFailure::InvalidBoundary, index);
      } else if (next) {
        return fail(ContextFailure::InvalidBoundary, index);
      }
    }
  }
  return n;
}

}  // namespace

bool blank_text(const std::string& s) { return blank(s); }

std::optional<Tool> Tool::from_value(const Json& value) {
  const std::string* type = text(member(value, "type"));
  if (type == nullptr) return std::nullopt;
  Tool t;
  if (*type == "function_call" || *type == "custom_tool_call") {
    t.is_call = true;
  } else if (*type != "function_call_output" && *type != "custom_tool_call_output") {
    return std::nullopt;
  }
  // A blank call_id is stored as absent, so later checks treat it just like a missing key.
  if (const std::string* id = text(member(value, "call_id")); id != nullptr && !blank(*id)) t.call_id = *id;
  if (const std::string* name = text(member(value, "name"))) t.name = short_name(*name);
  return t;
}

Record Record::from_value(const Json& value, std::uint64_t line, std::uint64_t end) {
  Record r;
  r.line = line;
  r.end = end;
  r.ordinal = non_negative(member(value, "ordinal"));
  const std::string* type = text(member(value, "type"));
  const Json* payload = member(value, "payload");
  // Stands in for a missing payload. member() returns nullptr for anything that is not an object,
  // so the lookups below need no separate test.
  static const Json kNull;
  const Json& p = payload != nullptr ? *payload : kNull;
  if (type != nullptr && *type == "session_meta") {
    const Json* source = member(p, "source");
    // The sub-agent mark is accepted in two shapes: an object with a "subagent" key, or the plain
    // string "subagent".
    if ((source != nullptr && source->is_object() && source->contains("subagent")) ||
        (source != nullptr && source->is_string() && *source == "subagent")) {
      r.subagent = true;
    }
    const Json* start = member(p, "subagent_history_start_ordinal");
    if (start != nullptr && !start->is_null()) r.subagent = true;
    const Json* base = member(p, "history_base");
    if (base != nullptr && !base->is_null()) {
      const std::string* thread = text(member(*base, "thread_id"));
      const auto offset = non_negative(member(*base, "end_byte_offset"));
      // Without a thread and an offset there is nothing to look up, so the base itself is not
      // stored and only the flag records that one was present.
      if (thread == nullptr || !offset) {
        r.history_uncertain = true;
      } else {
        HistoryBase hb{*thread, *offset, std::nullopt};
        const Json* ordinal = member(*base, "end_ordinal_exclusive");
        // A missing key is fine, but a key that is present must hold a non-negative integer. An
        // explicit null therefore makes the history uncertain.
        if (ordinal != nullptr) {
          hb.end_ordinal_exclusive = non_negative(ordinal);
          if (!hb.end_ordinal_exclusive) r.history_uncertain = true;
        }
        if (thread->empty()) r.history_uncertain = true;
        // The base is stored even when the flag was just set; the walk in context() tests
        // history_uncertain before it follows a base.
        r.history_base = std::move(hb);
      }
    }
  }
  if (type != nullptr && *type == "compacted") {
    const Json* list = member(p, "replacement_history");
    // An empty array counts as a real replacement and leaves an empty context. A missing or
    // wrongly typed list is a different case, because nothing says what the compaction kept.
    if (list != nullptr && list->is_array()) {
      r.replacement = tools_of(list);
    } else {
      r.compacted_without_replacement = true;
    }
  }
  r.guardian = tools_of(member(p, "guardian_history"));
  // Both lists are checked whatever the record's type, since the flag describes the line and not
  // its role in the context.
  r.embedded_missing_call_id = any_missing(member(p, "replacement_history")) || any_missing(member(p, "guardian_history"));
  if (type != nullptr && *type == "event_msg") {
    if (const std::string* event = text(member(p, "type"))) {
      if (*event == "task_started" || *event == "turn_started") r.starts_turn = true;
      if (*event == "task_complete" || *event == "turn_complete" || *event == "turn_completed") r.completes_turn = true;
      if (*event == "error" || *event == "turn_failed" || *event == "stream_error" || *event == "compaction_failed") {
        r.failure = classify(p, *event);
      }
    }
  }
  if (type != nullptr && *type == "response_item") r.tool = Tool::from_value(p);
  return r;
}

// The chain holds the sessions on the current recursion path. The caller passes an empty one, and
// it is empty again on return.
Context context(const std::vector<Session>& sessions, std::size_t index, std::size_t limit,
                std::vector<std::size_t>& chain) {
  // A session already on the path means the bases form a loop. The length test bounds the
  // recursion depth and reports the same kind of failure.
  if (chain.size() >= kMaxChain || std::find(chain.begin(), chain.end(), index) != chain.end()) {
    return fail(ContextFailure::Cycle, index);
  }
  chain.push_back(index);
  struct Pop {
    // Removes the entry on the early returns too. Without it, a session visited on a finished path
    // would look like a loop to a caller that reuses the chain.
    std::vector<std::size_t>& c;
    ~Pop() { c.pop_back(); }
  } pop{chain};

  const std::vector<Record>& all = sessions[index].records;
  const std::size_t n = std::min(limit, all.size());
  std::optional<std::size_t> k;
  // Searches backwards, because the latest compaction within the limit replaces what came before
  // it. Counting with i-- > 0 keeps the unsigned index from wrapping.
  for (std::size_t i = n; i-- > 0;) {
    if (all[i].replacement) {
      k = i;
      break;
    }
  }
  // A is a context without a compaction, B one whose compaction comes after a history base, and C
  // one whose compaction has no base before it. The mode decides what a base met during the walk
  // means.
  enum { A, B, C } mode = A;
  std::size_t start = 0;
  const HistoryBase* b_base = nullptr;
  if (k) {
    start = *k;
    // In B and C the parent is not loaded, since the compaction already stands for it. The nearest
    // earlier base is kept only to compare with later ones.
    for (std::size_t i = *k; i-- > 0;) {
      if (all[i].history_base) {
        b_base = &*all[i].history_base;
        break;
      }
    }
    mode = b_base != nullptr ? B : C;
  }
  std::vector<Located> list;
  const HistoryBase* current = nullptr;
  for (std::size_t i = start; i < n; ++i) {
    const Record& r = all[i];
    // The walk begins at the chosen compaction, so a compaction without a list matters only when
    // it comes later, or when no usable compaction exists.
    if (r.compacted_without_replacement) return fail(ContextFailure::Uncertain, index);
    if (r.history_uncertain) return fail(ContextFailure::InvalidBoundary, index);
    if (r.history_base) {
      if (mode == A) {
        // The first base pulls in the parent's entries at this point. A later identical base adds
        // nothing, and a different one is ambiguous.
        if (current == nullptr) {
          const std::string& t = r.history_base->thread_id;
          std::vector<std::size_t> candidates;
          for (std::size_t s = 0; s < sessions.size(); ++s) {
            if (s != index && sessions[s].rollout_id && iequal(*sessions[s].rollout_id, t)) candidates.push_back(s);
          }
          // Session ids are a fallback, tried only when no rollout_id matches. Two matches at the
          // same stage fail as ambiguous instead of one being picked.
          if (candidates.empty()) {
            for (std::size_t s = 0; s < sessions.size(); ++s) {
              if (s != index && iequal(sessions[s].id, t)) candidates.push_back(s);
            }
          }
          if (candidates.empty()) return fail(ContextFailure::MissingBase, index);
          if (candidates.size() > 1) return fail(ContextFailure::AmbiguousBase, index);
          auto count = taken(sessions[candidates[0]].records, *r.history_base, index);
          if (auto* f = std::get_if<ContextFailure>(&count)) return *f;
          // The parent is rebuilt from just the records the base covers, so a compaction made in
          // the parent after the fork point has no effect here. The call may recurse further
          // through the parent's own base.
          Context parent = context(sessions, candidates[0], std::get<std::size_t>(count), chain);
          if (auto* f = std::get_if<ContextFailure>(&parent)) return *f;
          auto& entries = std::get<std::vector<Located>>(parent);
          list.insert(list.end(), entries.begin(), entries.end());
          if (list.size() > kMaxContext) return fail(ContextFailure::Cycle, index);
          current = &*r.history_base;
        } else if (!(*r.history_base == *current)) {
          return fail(ContextFailure::AmbiguousBase, index);
        }
      } else if (mode == B) {
        if (*r.history_base == *b_base) continue;
        return fail(ContextFailure::AmbiguousBase, index);
      } else {
        // A base that first appears after the compaction contradicts a context that had no parent,
        // so it is not followed.
        return fail(ContextFailure::AmbiguousBase, index);
      }
    }
    if (r.replacement) {
      list.clear();
      // Embedded entries carry the line of the record that holds them, since they have no line of
      // their own.
      for (const Tool& t : *r.replacement) list.push_back(Located{&t, index, r.line, true});
    } else if (r.tool) {
      list.push_back(Located{&*r.tool, index, r.line, false});
    }
    for (const Tool& t : r.guardian) list.push_back(Located{&t, index, r.line, true});
    if (list.size() > kMaxContext) return fail(ContextFailure::Cycle, index);
  }
  return list;
}

namespace {

struct Text {
  const char* code;
  const char* message;
};

// Uncertain leaves the switch and uses the final return, which also gives the function a result
// for values outside the enum.
Text failure_text(ContextFailure::Kind kind) {
  switch (kind) {
    case ContextFailure::MissingBase:
      return {"MISSING_HISTORY_BASE", "当前有效上下文引用的历史文件缺失；未修改该聊天。"};
    case ContextFailure::AmbiguousBase:
      return {"AMBIGUOUS_HISTORY_BASE", "历史引用对应多个文件，无法唯一确认来源；未修改该聊天。"};
    case ContextFailure::InvalidBoundary:
      return {"INVALID_HISTORY_BOUNDARY", "历史引用的未压缩字节位置与记录序号不一致；未修改该聊天。"};
    case ContextFailure::Cycle:
      return {"HISTORY_REFERENCE_CYCLE", "历史引用存在循环或超出安全深度；未修改该聊天。"};
    case ContextFailure::Uncertain:
      break;
  }
  return {"HISTORY_CONTEXT_UNCERTAIN", "此压缩记录未提供可明确重建的 replacement_history；保留原记录，仅报告。"};
}

Text class_text(FailureClass c) {
  switch (c) {
    case FailureClass::Tls:
      return {"CURRENT_TLS_ERROR", "末次未恢复的失败涉及 TLS 证书；需单独检查当前服务商证书链。"};
    case FailureClass::RequestFormat:
      return {"CURRENT_REQUEST_FORMAT_ERROR", "末次未恢复的失败涉及工具记录格式；以当前有效上下文的结构检查为准。"};
    case FailureClass::Compaction:
      return {"COMPACTION_INTERRUPTED", "检测到尚无后续成功记录的压缩中断；保留原聊天，需检查连接后重新加载。"};
    case FailureClass::Other:
      break;
  }
  return {"CURRENT_HISTORY_ERROR", "末次失败尚无后续成功记录；没有足够证据自动改写该聊天。"};
}

// The latest record that starts, completes or fails a turn decides. A sub-agent that completed and
// then started another turn is not completed, and neither is one with no such record.
bool completed_subagent(const Session& s) {
  if (s.records.empty()) return false;
  if (std::none_of(s.records.begin(), s.records.end(), [](const Record& r) { return r.subagent; })) return false;
  for (std::size_t i = s.records.size(); i-- > 0;) {
    const Record& r = s.records[i];
    if (r.completes_turn || r.starts_turn || r.failure) return r.completes_turn;
  }
  return false;
}

std::uint64_t first_line(const Session& s) { return s.records.empty() ? 1 : s.records.front().line; }

// The open calls by call_id, with counts of their names so that "some open
// call has this name or none" is answered without a scan.
class OpenCalls {
 public:
  void put(const std::string& id, const std::optional<std::string>& name) {
    auto it = calls_.find(id);
    // A repeated call_id replaces the earlier call. Its name must be uncounted first, or the old
    // name would look open for good.
    if (it != calls_.end()) forget(it->second);
    calls_[id] = name;
    remember(name, 1);
  }
  void remove(const std::string& id) {
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    forget(it->second);
    calls_.erase(it);
  }
  bool empty() const { return calls_.empty(); }
  bool unnamed_or(const std::string& name) const {
    if (unnamed_ > 0) return true;
    auto it = named_.find(name);
    // Names stay in the map after their count falls to zero, so finding the key does not prove
    // that a call is open.
    return it != named_.end() && it->second > 0;
  }

 private:
  void forget(const std::optional<std::string>& name) { remember(name, -1); }
  void remember(const std::optional<std::string>& name, int delta) {
    if (name) {
      named_[*name] += delta;
    } else {
      unnamed_ += delta;
    }
  }
  std::map<std::string, std::optional<std::string>> calls_;
  std::unordered_map<std::string, long> named_;
  long unnamed_ = 0;
};

}  // namespace

std::vector<Assessment> inspect(const std::vector<Session>& sessions) {
  std::vector<Assessment> out(sessions.size());
  std::vector<bool> completed(sessions.size());
  // Computed for all sessions up front, because one chat's context can contain records of another
  // session.
  for (std::size_t i = 0; i < sessions.size(); ++i) completed[i] = completed_subagent(sessions[i]);

  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (completed[i]) continue;
    std::vector<std::size_t> chain;
    Context ctx = context(sessions, i, sessions[i].records.size(), chain);
    if (auto* f = std::get_if<ContextFailure>(&ctx)) {
      out[i].failed = true;
      // The failure may arise in an ancestor, so both the chat and that ancestor are marked. The
      // last pass uses the mark when it explains records that were not judged.
      out[f->session].failed = true;
      const Text t = failure_text(f->kind);
      out[i].notices.push_back(Notice{t.code, t.message, first_line(sessions[i])});
      continue;
    }
    const auto& list = std::get<std::vector<Located>>(ctx);
    // Calls still to come after each position, by name.
    std::size_t later_calls = 0;
    std::size_t later_unnamed = 0;
    std::unordered_map<std::string, std::size_t> later_named;
    for (const Located& e : list) {
      if (!e.tool->is_call) continue;
      ++later_calls;
      if (e.tool->name) {
        ++later_named[*e.tool->name];
      } else {
        ++later_unnamed;
      }
    }
    OpenCalls open;
    std::set<std::size_t> reported;
    bool call_without_id = false;
    for (const Located& e : list) {
      const Tool& t = *e.tool;
      if (t.is_call) {
        // The call is taken out of the counts before it is judged, so the counters cover just what
        // follows it.
        --later_calls;
        if (t.name) {
          --later_named[*t.name];
        } else {
          --later_unnamed;
        }
      }
      if (t.call_id) {
        if (t.is_call) {
          open.put(*t.call_id, t.name);
        } else {
          open.remove(*t.call_id);
        }
        continue;
      }
      if (completed[e.session]) {
        // One notice per referenced sub-agent and chat is enough, however many of its records
        // appear in the context.
        if (reported.insert(e.session).second) {
          out[i].notices.push_back(Notice{"COMPLETED_SUBAGENT_HISTORY_DEPENDENCY",
                                          "有效上下文引用已完成子代理的旧格式记录；默认保留子代理原文件，仅报告。",
                                          first_line(sessions[i])});
        }
      } else {
        // The line goes to the session that holds it, which may be a parent. A set absorbs the
        // repeats when several forks inherit the same line.
        out[e.session].missing.insert(e.line);
      }
      // An output is certain only if no call in the context could be its partner. A call without
      // an id, an embedded entry, or an output that follows a call without an id is uncertain from
      // the start.
      bool uncertain = call_without_id || t.is_call || e.embedded;
      if (!uncertain && !t.name && !open.empty()) uncertain = true;
      // Suppose call "shell" with id c1 is still open: an output named "shell" without an id is
      // uncertain, while one named "read" passes this test. An open call without a name could
      // match either.
      if (!uncertain && t.name && open.unnamed_or(*t.name)) uncertain = true;
      if (!uncertain && later_calls > 0) {
        // Later calls count as well. An unnamed output could belong to any of them, and an unnamed
        // later call could belong to this output; otherwise only a later call of the same name
        // matters.
        if (!t.name || later_unnamed > 0) {
          uncertain = true;
        } else {
          auto it = later_named.find(*t.name);
          uncertain = it != later_named.end() && it->second > 0;
        }
      }
      if (uncertain) out[e.session].uncertain.insert(e.line);
      // Set after the judgement, so it affects the entries that follow. From here on, outputs
      // without an id can no longer be ruled out as this call's partner.
      if (t.is_call) call_without_id = true;
    }
  }

  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto& records = sessions[i].records;
    // Whether a completion or a compaction follows each record.
    std::vector<bool> recovered(records.size());
    bool seen = false;
    for (std::size_t k = records.size(); k-- > 0;) {
      // Stored before this record is looked at, so a record does not count as its own recovery. A
      // failure at index 3 is recovered by a completion at index 5, but not by one at index 2.
      recovered[k] = seen;
      if (records[k].completes_turn || records[k].replacement) seen = true;
    }
    for (std::size_t k = 0; k < records.size(); ++k) {
      const Record& r = records[k];
      // These lines lack an id but were not placed in a context by the first pass. The branches
      // give the reason in order: the session is a completed sub-agent, its history could not be
      // rebuilt, or a compaction replaced the line.
      if (((r.tool && !r.tool->call_id) || r.embedded_missing_call_id) && !out[i].missing.contains(r.line)) {
        if (completed[i]) {
          out[i].notices.push_back(Notice{"IGNORED_COMPLETED_SUBAGENT",
                                          "已完成子代理中的旧格式记录已保留，未作为当前聊天故障修复。", r.line});
        } else if (out[i].failed) {
          out[i].notices.push_back(
              Notice{"HISTORY_CONTEXT_UNCERTAIN", "当前历史上下文无法完整确认，保留此记录并仅报告。", r.line});
        } else {
          out[i].notices.push_back(
              Notice{"IGNORED_COMPACTED", "该旧格式记录已被压缩后的有效上下文替换，原历史保持不变。", r.line});
        }
      }
      if (r.failure) {
        // For a completed sub-agent an old failure is history even when no recovery follows it in
        // the file.
        if (recovered[k] || completed[i]) {
          out[i].notices.push_back(Notice{"HISTORICAL_ERROR_RECOVERED",
                                          "历史失败之后已存在成功完成或有效压缩记录；该错误不代表当前连接故障。",
                                          r.line});
        } else {
          const Text t = class_text(*r.failure);
          out[i].notices.push_back(Notice{t.code, t.message, r.line});
        }
      }
    }
  }
  return out;
}

}  // namespace kovra_migrate::chat_repair::effective
