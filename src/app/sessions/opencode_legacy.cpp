// OpenCode's older store: "session", "message" and "part" folders of small
// JSON files. Every path stays inside the storage folder and passes no link;
// every read is verified by reading each file again; a delete moves the
// session's files into a staging folder with a manifest and puts them back
// when it cannot finish, never over a file written meanwhile.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "app/sessions/files.h"
#include "app/sessions/opencode.h"
#include "core/atomic.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/text.h"

namespace kovra_app::sessions::opencode_legacy {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFile = 2 * 1024 * 1024;
constexpr std::uint64_t kMaxSet = 32ull * 1024 * 1024;
constexpr std::size_t kMaxSetEntries = 40000;
constexpr std::size_t kMaxWalk = 20000;
constexpr std::string_view kLinked = "OpenCode 历史会话路径经过链接或非常规文件，已停止操作。";

// Compares component by component, so "/a/storage-old" is not within "/a/storage" though the text
// starts alike; root itself counts as within. Purely lexical: nothing is resolved on disk, which
// is why safe() adds its lstat checks.
bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// Checks path and then each parent up to and including root with lstat, so a link at any of these
// levels is seen as itself and refused. Only the last component may be a file. A missing component
// gives the OS error, so a caller for whom absence is fine tests for it first.
Result<void> safe(const fs::path& path, bool folder, const fs::path& root) {
  if (!within(path, root)) return refusal("OpenCode 历史会话路径不在受控存储目录内，已停止操作。");
  fs::path cur = path;
  bool first = true;
  for (;;) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) return KovraError::last_os_error();
    if (S_ISLNK(st.st_mode)) return refusal(kLinked);
    if (first) {
      // With folder false this rules out just folders; that the entry is a regular file is tested
      // by files(), and by read_json() through open_file.
      if (folder != S_ISDIR(st.st_mode)) return refusal(kLinked);
    } else if (!S_ISDIR(st.st_mode)) {
      return refusal(kLinked);
    }
    first = false;
    if (cur == root || !within(cur.parent_path(), root)) break;
    cur = cur.parent_path();
  }
  return kovra_core::ok();
}

// Appends the .json files under folder to out, descending at most four levels below it. A folder
// that does not exist adds nothing and is no error, as with a message that has no parts. out is
// shared by the whole recursion, so the count limit covers the tree and not one folder.
Result<void> files(const fs::path& folder, int depth, std::vector<fs::path>& out, const fs::path& root) {
  if (depth > 4) return refusal("OpenCode 历史会话目录层级超过限制。");
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return kovra_core::ok();
    return KovraError::last_os_error();
  }
  KOVRA_TRY(safe(folder, true, root));
  DIR* d = ::opendir(folder.c_str());
  if (!d) return KovraError::last_os_error();
  std::vector<fs::path> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; errno tells them apart, so it is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return KovraError::io(err);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entries.push_back(folder / e->d_name);
  }
  // The names were gathered and the handle closed first, so the descent holds no folder open.
  // Files of other extensions are passed over, but a .json entry that is a link or not a regular
  // file refuses the whole walk.
  for (const fs::path& entry : entries) {
    if (::lstat(entry.c_str(), &st) != 0) return KovraError::last_os_error();
    if (S_ISDIR(st.st_mode)) {
      KOVRA_TRY(files(entry, depth + 1, out, root));
    } else if (entry.extension() == ".json") {
      KOVRA_TRY(safe(entry, false, root));
      if (!S_ISREG(st.st_mode) || out.size() >= kMaxWalk)
        return refusal("OpenCode 历史会话文件数量或类型超过限制。");
      out.push_back(entry);
    }
  }
  std::stable_sort(out.begin(), out.end());
  return kovra_core::ok();
}

struct Read {
  Json value;
  std::string bytes;
};

Result<Read> read_json(const fs::path& path, const fs::path& root) {
  KOVRA_TRY(safe(path, false, root));
  OpenRefusal refused = OpenRefusal::None;
  std::optional<OpenFile> f = KOVRA_TRY(open_file(path, kMaxFile, refused));
  if (refused == OpenRefusal::NotRegular) return refusal(kLinked);
  if (refused == OpenRefusal::TooLarge) return refusal("OpenCode 历史会话单个文件超过 2 MiB。");
  std::string bytes = KOVRA_TRY(read_all(*f, kMaxFile));
  if (bytes.size() > kMaxFile) return refusal("OpenCode 历史会话文件超出读取限制。");
  Json v = parse_json(bytes);
  if (v.is_discarded()) return refusal("OpenCode 历史会话 JSON 损坏，已保留原文件。");
  return Read{std::move(v), std::move(bytes)};
}

// The files one session is made of, with their bytes. load() reads each of them through read(), so
// entries is at once what the revision covers, what is verified by a second read and what remove()
// moves away.
struct FileSet {
  std::vector<std::pair<fs::path, std::string>> entries;
  fs::path root;
  std::uint64_t total_bytes = 0;

  Result<Json> read(const fs::path& path) {
    Read r = KOVRA_TRY(read_json(path, root));
    total_bytes = add_sat(total_bytes, r.bytes.size());
    if (total_bytes > kMaxSet || entries.size() >= kMaxSetEntries)
      return refusal("OpenCode 历史会话超过 32 MiB 或部件数量限制。");
    entries.emplace_back(path, std::move(r.bytes));
    return std::move(r.value);
  }
};

Result<std::vector<fs::path>> indices(const fs::path& root) {
  std::vector<fs::path> out;
  KOVRA_TRY(files(root / "session", 0, out, root));
  if (out.size() > 5000) return refusal("OpenCode 历史会话超过 5000 条，请先整理客户端存储。");
  return out;
}

// Integers are taken as milliseconds, strings are passed on as they are, and anything else gives
// an empty text. An unsigned value above INT64_MAX is turned away before the conversion would make
// it negative.
std::string stamp(const Json* v) {
  if (!v) return "";
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return "";
    return millis_text(v->get<std::int64_t>());
  }
  if (v->is_string()) return v->get<std::string>();
  return "";
}

std::int64_t sort_time(const Json* v) {
  if (!v || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return v->get<std::int64_t>();
}

const Json* time_of(const Json& v, std::string_view key) {
  const Json* t = member(v, "time");
  return t ? member(*t, key) : nullptr;
}

// The file name without ".json", when it is UTF-8.
std::optional<std::string> stem_text(const fs::path& p) {
  const std::string stem = p.stem().native();
  if (!kovra_core::encoding::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

// The id inside the file has to equal the file's name, since load() goes on from that id to the
// message folder. The form is_session_id asks for also keeps path separators out of that folder's
// name.
Result<Session> info(const fs::path& root, const fs::path& path, const Json& value) {
  const std::string sid = text(value, "id");
  const std::optional<std::string> stem = stem_text(path);
  if (!opencode::is_session_id(sid) || !stem || *stem != sid)
    return refusal("OpenCode 历史会话标识与索引文件不匹配。");
  Session s;
  s.id = token(root, path);
  s.session_id = sid;
  const Json* title = member(value, "title");
  if (title && title->is_string() && !kovra_core::text::trim(title->get<std::string>()).empty())
    s.title = first_chars(title->get<std::string>(), kTitleChars);
  else
    s.title = "未命名 OpenCode 会话";
  s.project = text(value, "directory");
  s.agent = "opencode";
  s.updated_at = stamp(time_of(value, "updated"));
  s.archived = false;
  s.message_count = 0;
  s.storage = "legacy";
  return s;
}

// 78 is the 14 bytes of "opencode-json:" and 64 hex digits. The hash cannot be turned back into a
// path, so the token of one index file after another is computed until one matches; the path used
// thus comes from the walk and not from the caller.
Result<fs::path> resolve(const fs::path& root, const std::string& identifier) {
  if (identifier.size() != 78 || identifier.rfind("opencode-json:", 0) != 0 || !is_hex64(identifier.substr(14)))
    return refusal("OpenCode 历史会话标识无效。");
  const std::vector<fs::path> all = KOVRA_TRY(indices(root));
  for (const fs::path& p : all)
    if (token(root, p) == identifier) return p;
  return refusal("OpenCode 历史会话已移除，请刷新列表。");
}

// Reads the index file, then the messages, then each message's parts, and at the end hashes them
// and reads them all again. A mismatch or failure gives up the whole load, so a returned
// transcript and its file set belong together.
Result<std::pair<Transcript, FileSet>> load(const fs::path& root, const fs::path& session_file,
                                            const opencode::Window& window = {}) {
  FileSet set;
  set.root = root;
  const Json sv = KOVRA_TRY(set.read(session_file));
  const Session row = KOVRA_TRY(info(root, session_file, sv));
  if (window.header) window.header(row);

  std::vector<fs::path> message_files;
  KOVRA_TRY(files(root / "message" / row.session_id, 0, message_files, root));
  // Of a message file only what the transcript takes is kept: its role,
  // time and token figures.
  struct Msg {
    std::string id;
    Json value;
    std::int64_t created;
  };
  const auto slim = [](const Json& v) {
    Json out = Json::object();
    if (const Json* r = member(v, "role"); r && r->is_string()) out["role"] = *r;
    if (const Json* c = time_of(v, "created"); c && (c->is_number() || c->is_string())) out["time"]["created"] = *c;
    if (const Json* t = member(v, "tokens")) {
      Json figures = Json::object();
      for (const char* key : {"input", "output"})
        if (const Json* f = member(*t, key); f && f->is_number()) figures[key] = *f;
      out["tokens"] = std::move(figures);
    }
    return out;
  };
  std::vector<Msg> msgs;
  std::set<std::string> seen;
  constexpr std::string_view kMismatch = "OpenCode 消息标识、归属或文件名不一致，已保留原文件。";
  for (const fs::path& mf : message_files) {
    Json v = KOVRA_TRY(set.read(mf));
    const std::string mid = text(v, "id");
    const std::optional<std::string> stem = stem_text(mf);
    const Json* owner = member(v, "sessionID");
    // The walk goes into subfolders, so two files may bear the same name; seen refuses the second.
    // A sessionID that is absent or no string is let through, one that names another session is
    // not.
    if (!opencode::is_message_id(mid) || !stem || *stem != mid || seen.count(mid) ||
        (owner && owner->is_string() && owner->get<std::string>() != row.session_id))
      return refusal(kMismatch);
    seen.insert(mid);
    const std::int64_t created = sort_time(time_of(v, "created"));
    msgs.push_back(Msg{mid, slim(v), created});
  }
  std::stable_sort(msgs.begin(), msgs.end(), [](const Msg& a, const Msg& b) {
    if (a.created != b.created) return a.created < b.created;
    return a.id < b.id;
  });

  opencode::Tokens tokens;
  opencode::Taker taker(window);
  for (const Msg& m : msgs) {
    std::vector<fs::path> part_files;
    KOVRA_TRY(files(root / "part" / m.id, 0, part_files, root));
    // A part is kept as its bytes (in the file set) and read again when its
    // blocks are made, one at a time: a message's parts may be many.
    struct Part {
      std::optional<std::string> id;
      // An index rather than a pointer, since entries reallocates as files are added. It holds
      // good until entries is sorted by path below, after its last use.
      std::size_t entry;
    };
    std::vector<Part> parts;
    for (const fs::path& pf : part_files) {
      const Json p = KOVRA_TRY(set.read(pf));
      const Json* pm = member(p, "messageID");
      const Json* ps = member(p, "sessionID");
      if ((pm && pm->is_string() && pm->get<std::string>() != m.id) ||
          (ps && ps->is_string() && ps->get<std::string>() != row.session_id))
        return refusal("OpenCode 消息部件归属不一致，已保留原文件。");
      const Json* idv = member(p, "id");
      parts.push_back(Part{idv && idv->is_string() ? std::optional(idv->get<std::string>()) : std::nullopt,
                           set.entries.size() - 1});
    }
    // Parts without an id come first and keep their path order; the others follow by id. Ids b,
    // none, a come out as none, a, b.
    std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
      if (a.id.has_value() != b.id.has_value()) return !a.id;
      if (!a.id) return false;
      return *a.id < *b.id;
    });
    TextRoom room = taker.room(set.total_bytes);
    std::vector<Block> blocks;
    for (const Part& p : parts) opencode::read_part(parse_json(set.entries[p.entry].second), blocks, &room);
    // Offered before the test for blocks, so a message that shows nothing still counts its tokens.
    tokens.offer(m.value);
    if (blocks.empty()) continue;
    const Json* role = member(m.value, "role");
    taker.take(Message{role && role->is_string() ? role->get<std::string>() : "",
                       stamp(time_of(m.value, "created")), std::move(blocks)},
               room, set.total_bytes);
  }

  // Sorted by path, the hash rests on the files alone and not on the order in which messages were
  // taken.
  std::stable_sort(set.entries.begin(), set.entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The path relative to root goes in, so moving the storage folder leaves the revision as it was.
  // The NUL marks where the path ends: without it, path "a" with bytes "bc" would hash like path
  // "ab" with bytes "c".
  Hasher hasher;
  for (const auto& [path, bytes] : set.entries) {
    if (!within(path, root)) return refusal("历史会话不在受控存储中。");
    hasher.update(path_text(path.lexically_relative(root)));
    hasher.update(std::string_view("\0", 1));
    hasher.update(bytes);
    hasher.update(std::string_view("\0", 1));
    // This read comes after the transcript was built, so a file rewritten with other bytes
    // meanwhile shows. changed_while_read() knows this refusal by its text.
    Read again = KOVRA_TRY(read_json(path, root));
    if (again.bytes != bytes) return refusal(kLegacyChanging);
  }

  Transcript t;
  taker.finish(t, tokens);
  t.revision = hasher.hex();
  t.session = row;
  t.resume_command = opencode::resume(row.session_id);
  return std::make_pair(std::move(t), std::move(set));
}

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  Result<std::string> bytes = kovra_core::encoding::secure_random_bytes(6);
  std::string out;
  for (int i = 0; i < 6; ++i) {
    const unsigned char b = bytes.ok() ? static_cast<unsigned char>((*bytes)[static_cast<std::size_t>(i)])
                                       : static_cast<unsigned char>(std::rand());
    out += kAlphabet[b % 36];
  }
  return out;
}

// Removes the staging folder and what it holds (the manifest and moved files).
bool remove_staging(const fs::path& staging) {
  DIR* d = ::opendir(staging.c_str());
  if (!d) return false;
  std::vector<fs::path> names;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(staging / e->d_name);
  ::closedir(d);
  bool ok = true;
  // A failed unlink does not stop the others; rmdir is tried only when all went, since it takes
  // empty folders only.
  for (const fs::path& n : names) ok &= file_ops().unlink(n.c_str()) == 0;
  return ok && file_ops().rmdir(staging.c_str()) == 0;
}

}  // namespace

std::string token(const fs::path& storage, const fs::path& session_file) {
  return "opencode-json:" + kovra_core::digest::sha256_hex(path_text(storage) + ":" + path_text(session_file));
}

Result<Catalog> list(const fs::path& root) {
  Catalog c;
  struct stat st {};
  // stat follows links, so a linked root gets as far as safe(), which refuses it. A root that does
  // not exist skips this block, and indices() then gives an empty list.
  if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    KOVRA_TRY(safe(root, true, root));
    if (DIR* d = ::opendir(root.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        if (kovra_core::encoding::utf8_lossy(e->d_name).rfind(kStagingPrefix, 0) == 0) {
          c.warnings.emplace_back(
              "OpenCode 存储中有未完成的会话移除暂存，请根据其中的 manifest.json 恢复文件后再继续管理。");
          break;
        }
      }
      ::closedir(d);
    } else {
      return KovraError::last_os_error();
    }
  }
  const std::vector<fs::path> all = KOVRA_TRY(indices(root));
  for (const fs::path& p : all) {
    Result<Read> r = read_json(p, root);
    if (!r.ok()) {
      c.warnings.push_back(r.error().message());
      continue;
    }
    Result<Session> s = info(root, p, r->value);
    if (!s.ok()) {
      c.warnings.push_back(s.error().message());
      continue;
    }
    c.sessions.push_back(std::move(*s));
  }
  return c;
}

Result<Transcript> read(const fs::path& root, const std::string& identifier, const opencode::Window& window) {
  const fs::path file = KOVRA_TRY(resolve(root, identifier));
  auto loaded = KOVRA_TRY(load(root, file, window));
  return std::move(loaded.first);
}

Result<void> remove(const fs::path& root, const std::string& identifier, const std::optional<std::string>& revision) {
  const fs::path file = KOVRA_TRY(resolve(root, identifier));
  // (the revision and the files are all it needs: no message is kept)
  opencode::Window none;
  // The revision comes from the files and not from the window, so keeping no message leaves it
  // equal to the one read() gave.
  none.limit = 0;
  auto [t, set] = KOVRA_TRY(load(root, file, none));
  if (!revision || *revision != t.revision) return refusal("历史会话已变化，请重新读取后确认删除。");

  fs::path staging;
  for (int attempt = 0;; ++attempt) {
    // Directly under root, where list() looks for the prefix and where files() is not started, so
    // staged files are not taken for sessions. After a name clash up to 20 further names are
    // tried.
    staging = root / (std::string(kStagingPrefix) + random_suffix());
    if (file_ops().mkdir(staging.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt >= 20) return KovraError::last_os_error();
  }
  Json names = Json::array();
  for (const auto& [path, bytes] : set.entries) {
    const fs::path rel = path.lexically_relative(root);
    if (!within(path, root) || rel.empty()) {
      remove_staging(staging);
      return refusal("会话删除路径超出受控目录。");
    }
    // dump() throws on text that is not UTF-8, so such a name is refused here, while nothing has
    // been moved.
    if (!kovra_core::encoding::is_valid_utf8(rel.native())) {
      remove_staging(staging);
      return refusal("OpenCode 历史会话文件名不是有效的 UTF-8，未执行删除。");
    }
    names.push_back(rel.native());
  }
  Json manifest = Json::object();
  manifest["session_id"] = t.session.session_id;
  manifest["revision"] = t.revision;
  manifest["files"] = std::move(names);
  // Written before the first move, so a run broken off midway leaves the map: the path at position
  // 3 of "files", counted from 0, is the staged file "3".
  if (Result<void> w = kovra_core::atomic::write_atomic(staging / "manifest.json", manifest.dump(2), true); !w.ok()) {
    remove_staging(staging);
    return std::move(w).error();
  }

  std::vector<std::size_t> moved;
  std::optional<KovraError> failure;
  // Entries are in path order, message, part, session, so the index file goes last. When a move
  // fails, the index file is therefore still in its place.
  for (std::size_t i = 0; i < set.entries.size(); ++i) {
    const auto& [path, bytes] = set.entries[i];
    Result<Read> again = read_json(path, root);
    if (!again.ok()) {
      failure = std::move(again).error();
      break;
    }
    if (again->bytes != bytes) {
      failure = refusal("历史会话正在更新，未完成删除。");
      break;
    }
    if (file_ops().rename_noreplace(path.c_str(), (staging / std::to_string(i)).c_str()) != 0) {
      failure = KovraError::last_os_error();
      break;
    }
    moved.push_back(i);
  }
  if (!failure) {
    // This unlinking makes the removal final; if it fails, the session's files have already left
    // their places and are not put back.
    if (!remove_staging(staging))
      return refusal("会话已从客户端移除，但暂存文件清理未完成，请检查 OpenCode 的 .kovra-session-delete-* 目录。");
    return kovra_core::ok();
  }
  bool complete = true;
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    const fs::path& place = set.entries[*it].first;
    // Never over a file written meanwhile: the rename itself refuses.
    if (file_ops().rename_noreplace((staging / std::to_string(*it)).c_str(), place.c_str()) != 0) complete = false;
  }
  // With all files back, staging holds just the manifest and can go, and the first cause is
  // reported. Otherwise the folder stays, with the manifest to restore by.
  if (complete) {
    remove_staging(staging);
    return std::move(*failure);
  }
  return refusal(
      "历史会话删除中断，部分文件保留在 OpenCode 存储中的 .kovra-session-delete-* 目录。请按 manifest.json "
      "恢复，未覆盖外部新文件。");
}

}  // namespace kovra_app::sessions::opencode_legacy
