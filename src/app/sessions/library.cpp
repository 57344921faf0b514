#include "app/sessions/library.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/sessions/file_index.h"
#include "app/sessions/files.h"
#include "app/sessions/gemini.h"
#include "app/sessions/opencode.h"
#include "app/tool_roots.h"
#include "core/encoding.h"
#include "core/paths.h"

namespace kovra_app::sessions {

namespace {

constexpr std::string_view kBadId = "会话标识无效，请刷新列表。";
constexpr std::string_view kNotFound = "会话已移除或不在支持的客户端目录中，请刷新。";
constexpr std::string_view kScanCap = "会话超过 5000 个文件，本次仅显示最近修改的 5000 个。";

std::string os_text(int err) { return KovraError::io(err).message(); }

// A session file the walk found, with what picks the newest ones.
struct Found {
  Source source;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::size_t order = 0;  // position in walk order
};

// Newer first; of two equally new files the one met first.
bool newer(const Found& a, const Found& b) {
  if (a.mtime_sec != b.mtime_sec) return a.mtime_sec > b.mtime_sec;
  if (a.mtime_nsec != b.mtime_nsec) return a.mtime_nsec > b.mtime_nsec;
  return a.order < b.order;
}

// The files of every root, of which at most kMaxScanFiles are kept: the most
// recently modified ones, whichever tool they belong to.
struct Kept {
  std::vector<Found> heap;  // the oldest kept file on top
  std::size_t seen = 0;
  bool dropped = false;

  void offer(Source source, const struct stat& st) {
    Found f{std::move(source), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, seen++};
    if (heap.size() < kMaxScanFiles) {
      heap.push_back(std::move(f));
      std::push_heap(heap.begin(), heap.end(), newer);
      return;
    }
    dropped = true;
    if (!newer(f, heap.front())) return;
    std::pop_heap(heap.begin(), heap.end(), newer);
    heap.back() = std::move(f);
    std::push_heap(heap.begin(), heap.end(), newer);
  }

  // The kept files in walk order.
  std::vector<Source> files() {
    std::sort(heap.begin(), heap.end(), [](const Found& a, const Found& b) { return a.order < b.order; });
    std::vector<Source> out;
    out.reserve(heap.size());
    for (Found& f : heap) out.push_back(std::move(f.source));
    return out;
  }
};

struct Walk {
  const Source& root;
  Kept& kept;
  std::vector<std::string>& warnings;

  void collect(const std::filesystem::path& dir, int depth) {
    if (depth > kMaxScanDepth) {
      warnings.emplace_back("会话目录超过 12 层，已停止扫描该子目录。");
      return;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      warnings.push_back("无法读取会话子目录：" + os_text(errno));
      return;
    }
    std::vector<std::filesystem::path> entries;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) warnings.push_back("会话目录读取不完整：" + os_text(errno));
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      entries.push_back(dir / e->d_name);
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end());
    for (const std::filesystem::path& entry : entries) {
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) {
        warnings.push_back("会话文件状态读取失败：" + os_text(errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        collect(entry, depth + 1);
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        warnings.emplace_back("已跳过会话目录中的符号链接。");
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      bool keep = false;
      if (root.agent == "gemini") {
        keep = path_text(entry.filename()).rfind("session-", 0) == 0 &&
               entry.parent_path().filename() == "chats" && gemini::is_session_file(entry);
      } else {
        keep = entry.extension() == ".jsonl";
      }
      if (keep) kept.offer(Source{entry, root.agent, root.archived, root.path}, st);
    }
  }
};

std::string display_name(const std::filesystem::path& p) { return path_text(p.filename()); }

}  // namespace

SessionLibrary SessionLibrary::standard() {
  SessionLibrary lib;
  Result<std::filesystem::path> codex = tool_roots::codex_home();
  if (codex.ok()) lib.codex_home = *codex;
  else lib.refused_roots.emplace_back("codex", codex.error());
  Result<std::filesystem::path> claude = tool_roots::claude_dir();
  if (claude.ok()) lib.claude_dir = *claude;
  else lib.refused_roots.emplace_back("claude", claude.error());
  Result<std::filesystem::path> gemini_root = tool_roots::gemini_dir();
  if (gemini_root.ok()) lib.gemini_dir = *gemini_root;
  else lib.refused_roots.emplace_back("gemini", gemini_root.error());
  lib.opencode_db = kovra_core::paths::opencode_db_path();
  lib.opencode_storage = kovra_core::paths::opencode_data_dir() / "storage";
  return lib;
}

Result<std::pair<std::vector<Source>, std::vector<std::string>>> SessionLibrary::sources() const {
  std::vector<Source> roots;
  auto refused = [&](std::string_view agent) -> const KovraError* {
    for (const auto& [a, e] : refused_roots)
      if (a == agent) return &e;
    return nullptr;
  };
  std::vector<std::string> warnings;
  auto add_root = [&](std::filesystem::path path, std::string agent, bool archived) {
    if (const KovraError* e = refused(agent)) {
      // One warning per refused variable, not one per root it would give.
      const std::string w = "无法读取 " + agent + " 会话目录：" + e->message();
      if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(w);
      return;
    }
    roots.push_back(Source{std::move(path), std::move(agent), archived, {}});
  };
  add_root(codex_home / "sessions", "codex", false);
  add_root(codex_home / "archived_sessions", "codex", true);
  add_root(claude_dir / "projects", "claude", false);
  if (gemini_dir || refused("gemini")) add_root(gemini_dir.value_or("") / "tmp", "gemini", false);

  Kept kept;
  for (const Source& root : roots) {
    struct stat st {};
    if (::lstat(root.path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      warnings.push_back("无法读取 " + root.agent + " 会话目录：" + os_text(errno));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      warnings.push_back("已跳过 " + root.agent + " 非普通会话目录。");
      continue;
    }
    Walk walk{root, kept, warnings};
    walk.collect(root.path, 0);
  }
  if (kept.dropped) warnings.emplace_back(kScanCap);
  return std::make_pair(kept.files(), std::move(warnings));
}

Result<Source> SessionLibrary::resolve_source(const std::string& wanted) const {
  if (!is_hex64(wanted)) return refusal(kBadId);
  auto found = KOVRA_TRY(sources());
  for (Source& s : found.first)
    if (id(s) == wanted) return std::move(s);
  return refusal(kNotFound);
}

Result<Transcript> SessionLibrary::read(const std::string& wanted, std::uint64_t offset,
                                        std::uint64_t limit) const {
  if (limit == 0) limit = 1;
  if (limit > kMaxPage) limit = kMaxPage;
  // The OpenCode stores build the page alone, within the page budget.
  opencode::Window page;
  page.offset = offset;
  page.limit = limit;
  page.budget = page_budget;
  if (wanted.rfind("opencode:", 0) == 0) {
    if (!opencode_db) return refusal("OpenCode 会话目录未启用。");
    return opencode::read(*opencode_db, wanted, {}, page);
  }
  if (wanted.rfind("opencode-json:", 0) == 0) {
    if (!opencode_storage) return refusal("OpenCode 历史存储未启用。");
    return opencode_legacy::read(*opencode_storage, wanted, page);
  }
  const Source source = KOVRA_TRY(resolve_source(wanted));
  Transcript t = KOVRA_TRY(parse_range(source, offset, limit, page_budget));
  if (source.agent == "codex") {
    std::map<std::string, std::string> titles = codex_titles(codex_home, t.warnings);
    auto it = titles.find(t.session.session_id);
    if (it != titles.end()) t.session.title = it->second;
  }
  return t;
}

Result<Catalog> SessionLibrary::list() const {
  auto found = KOVRA_TRY(sources());
  {
    std::vector<std::filesystem::path> live;
    live.reserve(found.first.size());
    for (const Source& s : found.first) live.push_back(s.path);
    prune_summaries(live);
  }
  Catalog c;
  c.warnings = std::move(found.second);
  std::map<std::string, std::string> titles;
  bool codex_refused = false;
  for (const auto& [a, e] : refused_roots) codex_refused |= a == "codex";
  if (!codex_refused) titles = codex_titles(codex_home, c.warnings);
  for (const Source& s : found.first) {
    Result<Transcript> t = parse_range(s, 0, 0);
    if (!t.ok()) {
      c.warnings.push_back(display_name(s.path) + "：" + t.error().to_string());
      continue;
    }
    if (s.agent == "codex") {
      auto it = titles.find(t->session.session_id);
      if (it != titles.end()) t->session.title = it->second;
    }
    for (std::string& w : t->warnings) c.warnings.push_back(std::move(w));
    c.sessions.push_back(std::move(t->session));
  }
  if (opencode_db) {
    Result<Catalog> db = opencode::list(*opencode_db);
    if (db.ok()) {
      for (Session& s : db->sessions) c.sessions.push_back(std::move(s));
      for (std::string& w : db->warnings) c.warnings.push_back(std::move(w));
    } else {
      c.warnings.push_back("OpenCode：" + db.error().to_string());
    }
  }
  if (opencode_storage) {
    Result<Catalog> legacy = opencode_legacy::list(*opencode_storage);
    if (legacy.ok()) {
      std::vector<std::string> known;
      for (const Session& s : c.sessions)
        if (s.agent == "opencode") known.push_back(s.session_id);
      for (Session& s : legacy->sessions)
        if (std::find(known.begin(), known.end(), s.session_id) == known.end())
          c.sessions.push_back(std::move(s));
      for (std::string& w : legacy->warnings) c.warnings.push_back(std::move(w));
    } else {
      c.warnings.push_back("OpenCode 历史会话：" + legacy.error().to_string());
    }
  }
  std::stable_sort(c.sessions.begin(), c.sessions.end(), [](const Session& a, const Session& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.id < b.id;
  });
  return c;
}

std::string markdown_header(const Session& s) {
  return "# " + s.title + "\n\n客户端：" + s.agent + "\n\n项目：" + s.project + "\n";
}

namespace {

// Writes a text, given in pieces, as Markdown's indented lines: each line
// as four spaces, the line without a carriage return that ends it, and a
// line feed; no line after a final line feed, none for an empty text.
struct IndentedLines {
  std::string& out;
  // Past this the text stops (unfinished) at the end of a piece.
  std::size_t stop = std::numeric_limits<std::size_t>::max();
  // The limit `out`'s room is made toward (export_room).
  std::size_t room_limit = std::numeric_limits<std::size_t>::max();
  bool open = false;  // a line is started

  void put(std::string_view text) {
    // A piece at a time, each of which writes at most five bytes a byte
    // (a text of line feeds).
    constexpr std::size_t kPiece = 64 * 1024;
    while (!text.empty() && out.size() <= stop) {
      const std::string_view piece = text.substr(0, kPiece);
      text.remove_prefix(piece.size());
      export_room(out, 5 * piece.size() + 8, room_limit);
      put_piece(piece);
    }
  }
  void put_piece(std::string_view piece) {
    while (!piece.empty()) {
      const void* nl = std::memchr(piece.data(), '\n', piece.size());
      const std::size_t n = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - piece.data()) : piece.size();
      if (!open) {
        out.append("    ", 4);
        open = true;
      }
      out.append(piece.data(), n);
      if (!nl) return;
      end_line();
      piece.remove_prefix(n + 1);
    }
  }
  void end_line() {
    if (out.back() == '\r') out.pop_back();  // (the line's own: the indent is spaces)
    out += '\n';
    open = false;
  }
  void finish() {
    if (open) end_line();
  }
};

}  // namespace

void export_room(std::string& out, std::size_t more, std::size_t limit) {
  // A text that is not bounded grows as any other.
  if (limit == std::numeric_limits<std::size_t>::max()) return;
  const std::size_t margin = static_cast<std::size_t>(std::min<std::uint64_t>(kExportMargin, limit));
  const std::size_t ceiling = limit > std::numeric_limits<std::size_t>::max() - margin
                                  ? std::numeric_limits<std::size_t>::max()
                                  : limit + margin;
  if (out.capacity() >= ceiling) return;
  const std::size_t want = out.size() > ceiling - std::min(more, ceiling) ? ceiling : out.size() + more;
  // Doubling by itself would copy a text of up to the whole room when it
  // grows last; from a quarter of the room, or half the margin if that is
  // less, the room is taken whole at once (its pages are only used as the
  // text fills them). Between two of these calls the text grows by one
  // step, so std::string doubles its room only while that is under half of
  // the threshold, and a copy of the text holds at most about half the
  // margin beside it: what the cap leaves the export (the text and what its
  // reader holds) stays within the cap and the margin.
  const std::size_t whole_from = std::min(ceiling / 4, margin / 2);
  if (out.capacity() > whole_from || want > whole_from) {
    out.reserve(ceiling);
    advise_large_pages(out.data(), out.capacity());
    return;
  }
  if (want > out.capacity()) out.reserve(std::max(want, 2 * out.capacity()));
}

bool markdown_message(std::string& out, const MessageView& view, std::size_t limit) {
  const Message& m = view.message;
  // The text stops at the limit less what the reader holds beside it, so
  // that the two stay within the limit together; its room is still made
  // toward the limit (a room that grew as the reader gave up what it holds
  // would copy the text).
  std::uint64_t held = view.held;
  const auto stop_at = [&] { return held >= limit ? std::size_t{0} : static_cast<std::size_t>(limit - held); };
  std::size_t stop = stop_at();
  constexpr std::string_view kMargin = "    ";
  const auto put_block = [&](std::size_t i) {
    const Block& b = m.blocks[i];
    const ScanValue* in_line = view.in_line(i);
    export_room(out, 64 + b.kind.size() + b.name.size() + (b.data_url ? b.data_url->size() : 0) +
                         (in_line ? in_line->raw().size() + in_line->raw().size() / 4 : b.text.size()),
                limit);
    out.append("\n### ", 5).append(b.kind).append(" ", 1).append(b.name).append("\n\n", 2);
    if (b.data_url) out += "![会话内嵌图片](" + *b.data_url + ")\n\n";
    if (in_line && in_line->is_string()) {
      in_line->put_lines(out, kMargin, stop);
      return;
    }
    if (in_line) {
      // Printed JSON holds no carriage return and never ends in a line
      // feed: its lines are the margin and the line, each ended here.
      out += kMargin;
      if (in_line->indented_into(out, kMargin, stop)) {
        out += '\n';
        return;
      }
      if (out.size() > stop) return;
      out.resize(out.size() - kMargin.size());
    }
    // (the block's own text written where it lies, not copied first)
    IndentedLines lines{out, stop, limit};
    if (in_line) lines.put(value_text(std::optional<ScanValue>(*in_line)));
    else lines.put(b.text);
    lines.finish();
  };
  export_room(out, 16 + m.role.size() + m.timestamp.size(), limit);
  out.append("\n## ", 4).append(m.role).append(" ", 1).append(m.timestamp).append("\n", 1);
  for (std::size_t i = 0; i < m.blocks.size(); ++i) {
    if (out.size() > stop) return false;
    put_block(i);
    if (out.size() > stop) return false;
    if (view.spent) {
      Block& b = view.spent->blocks[i];
      held -= std::min(held, block_size(b));
      std::string().swap(b.text);
      b.data_url.reset();
      stop = stop_at();
    }
  }
  return out.size() <= stop;
}

void markdown_message(std::string& out, const Message& m) {
  static const Pending none;
  markdown_message(out, MessageView{m, none});
}

Result<std::string> SessionLibrary::markdown(const std::string& wanted) const {
  constexpr std::string_view kIncomplete = "会话存在未完整读取的内容，请先查看提示，避免导出不完整记录。";
  // Past the cap nothing more is written, and the export is refused.
  const auto limit =
      static_cast<std::size_t>(std::min<std::uint64_t>(export_cap, std::numeric_limits<std::size_t>::max()));
  // The OpenCode stores hand each message over as they build it, keeping
  // none: the export holds its text and the message at hand.
  if (wanted.rfind("opencode:", 0) == 0 || wanted.rfind("opencode-json:", 0) == 0) {
    const bool in_database = wanted.rfind("opencode:", 0) == 0;
    if (in_database && !opencode_db) return refusal("OpenCode 会话目录未启用。");
    if (!in_database && !opencode_storage) return refusal("OpenCode 历史存储未启用。");
    std::string out;
    bool over = false;
    static const Pending none;
    opencode::Window window;
    window.limit = 0;
    window.header = [&](const Session& s) { out = markdown_header(s); };
    // What the store holds beside the message (its rows or files) and the
    // message's own texts count against the cap with the text: a message
    // is built only as far as that leaves room, and one that passes it is
    // refused as an export past the cap.
    window.room = [&](std::uint64_t holding) -> std::uint64_t {
      const std::uint64_t used = add_sat(out.size(), holding);
      return over || used >= limit ? 0 : limit - used;
    };
    window.each = [&](Message& m, std::uint64_t holding, bool cut) {
      if (over) return;
      std::uint64_t texts = 0;
      for (const Block& b : m.blocks) texts = add_sat(texts, block_size(b));
      over = cut || !markdown_message(out, MessageView{m, none, add_sat(holding, texts), &m}, limit);
    };
    Result<Transcript> read = in_database ? opencode::read(*opencode_db, wanted, {}, window)
                                          : opencode_legacy::read(*opencode_storage, wanted, window);
    if (!read.ok()) return changed_while_read(read.error()) ? refusal(kChangedDuringExport) : read.error();
    if (over) return refusal(kExportTooLarge);
    if (!read->warnings.empty()) return refusal(kIncomplete);
    return out;
  }
  // A file is read once, start to end; the Codex event messages are kept
  // only until the first other message shows they will not be shown.
  const Source source = KOVRA_TRY(resolve_source(wanted));
  std::string body;
  std::string fallback_body;
  bool main_seen = false;
  // The Markdown is about as long as the file, a little longer where the
  // indents of its lines outweigh the escapes they stand for: room for it
  // at once spares the copies of a growing text (the space is only touched
  // as it fills, in large pages where the system has them).
  if (const std::optional<struct stat> st = look(source.path); st && st->st_size > 0) {
    const auto file_bytes = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(st->st_size), kMaxSessionFile));
    export_room(body, file_bytes + file_bytes / 16 + 4096, limit);
    advise_large_pages(body.data(), body.capacity());
  }
  bool too_large = false;
  bool fallback_too_large = false;
  const auto write = [limit](std::string& out, const MessageView& m, bool& over) {
    if (over) return;
    over = !markdown_message(out, m, limit);
  };
  // A store that knows the header before the messages has it written
  // first, so that the messages need not make room for it afterwards.
  std::size_t early_header = 0;
  const auto header_first = [&](const Session& s) {
    body += markdown_header(s);
    early_header = body.size();
  };
  Result<WholeSession> read = read_all_messages(
      source,
      [&](const MessageView& m, bool fallback) {
        if (fallback) {
          if (!main_seen) write(fallback_body, m, fallback_too_large);
          return;
        }
        if (!main_seen) {
          main_seen = true;
          std::string().swap(fallback_body);
        }
        write(body, m, too_large);
      },
      header_first);
  if (!read.ok()) return changed_while_read(read.error()) ? refusal(kChangedDuringExport) : read.error();
  WholeSession& whole = *read;
  if (whole.fallback ? fallback_too_large : too_large) return refusal(kExportTooLarge);
  Transcript& t = whole.transcript;
  if (source.agent == "codex") {
    std::map<std::string, std::string> titles = codex_titles(codex_home, t.warnings);
    auto it = titles.find(t.session.session_id);
    if (it != titles.end()) t.session.title = it->second;
  }
  if (!t.warnings.empty()) return refusal(kIncomplete);
  const std::string header = markdown_header(t.session);
  if (whole.fallback) {
    fallback_body.insert(0, header);
    return fallback_body;
  }
  if (early_header == header.size() && body.compare(0, early_header, header) == 0) return body;
  // Otherwise the header goes in front of the messages within their own
  // buffer (in place of one written first that the whole read corrected).
  body.replace(0, early_header, header);
  return body;
}

std::mutex& mutation_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace kovra_app::sessions
