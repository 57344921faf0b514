/*
 * Scans the session folders of a Codex home and builds the plan of what can be repaired, without
 * writing to them. The walk collects the session files, each is read line by line into a session
 * with candidate edits, and the sessions are then assessed together, because a record's meaning
 * can depend on other files. Candidates that survive become edits, unless a blocking issue
 * withdraws every edit. The session index is compared last, against the identities already read.
 * Files that have not changed are served from a process-wide, mutex-guarded memory, and token()
 * condenses the finished plan into a digest.
 */
#include "migrate/chat_repair/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/file_key.h"
#include "migrate/chat_repair/effective.h"
#include "migrate/chat_repair/storage.h"
#include "migrate/chat_repair/unique_keys.h"
#include "migrate/json_util.h"

namespace kovra_migrate::chat_repair::scanner {
namespace {

using kovra_core::ErrorCode;
using kovra_core::Fd;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;

KovraError refuse(const char* message) { return KovraError(ErrorCode::ConfigAmbiguous, message); }

constexpr const char* kLinkRefused = "路径包含不支持的文件链接，未修改。";

bool is_history_root(const std::string& name) { return name == "sessions" || name == "archived_sessions"; }

// The components of a relative path, normalised; nullopt for a component
// that is not a plain name.
std::optional<std::vector<std::string>> plain_components(const fs::path& relative) {
  // An absolute path is refused because joining it to the home would replace the home altogether.
  if (relative.has_root_path()) return std::nullopt;
  std::vector<std::string> out;
  bool first = true;
  for (const fs::path& c : relative) {
    const std::string& s = c.native();
    if (s.empty()) continue;
    // A leading dot is refused while a later one is dropped: "./a" gives nullopt, "a/./b" gives a
    // and b. An empty path gives an empty list, which safe() resolves to the home itself.
    if (s == ".") {
      if (first) return std::nullopt;
      continue;
    }
    if (s == "..") return std::nullopt;
    out.push_back(s);
    first = false;
  }
  return out;
}

// Compares the text of the two paths and never touches the disk, so links have to be resolved
// beforehand.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// The root has level 0. Both flags describe the target of a link, since they come from stat and
// not lstat.
struct WalkEntry {
  fs::path path;
  std::size_t level = 0;
  bool directory = false;
  bool regular = false;
};

// Depth-first walk that follows links and reports loops, broken links and
// unreadable folders as errors. Listings are read whole before descending,
// so at most one folder handle is open at a time.
class Walker {
 public:
  // An error returned from this callback ends the walk and reaches the caller of walk(). on_error,
  // in contrast, takes a note and lets the walk go on with the next name.
  std::function<Result<void>(const WalkEntry&)> on_entry;
  std::function<void(const fs::path&)> on_error;

  Result<void> walk(const fs::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      on_error(root);
      return kovra_core::ok();
    }
    return visit(root, 0, st);
  }

 private:
  Result<void> visit(const fs::path& path, std::size_t level, const struct stat& st) {
    WalkEntry e{path, level, S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
    KOVRA_TRY(on_entry(e));
    // A folder at the depth limit is still reported through on_entry but not opened, so the
    // callback has to find out whether something below it was left out.
    if (!e.directory || level >= kMaxDepth) return kovra_core::ok();
    // Device and inode identify a folder whichever link led to it, which a comparison of paths
    // could not do.
    const std::pair<dev_t, ino_t> me{st.st_dev, st.st_ino};
    ancestors_.push_back(me);
    // Takes the folder off the list on each way out, early returns included. The list therefore
    // holds just the chain from the root to here, and a folder linked from two siblings is walked
    // twice instead of being taken for a loop.
    struct Pop {
      std::vector<std::pair<dev_t, ino_t>>& a;
      ~Pop() { a.pop_back(); }
    } pop{ancestors_};
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      on_error(path);
      return kovra_core::ok();
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and errno is the only difference. It is
    // cleared again after each name because storing the name may set it.
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      const std::string name = d->d_name;
      if (name != "." && name != "..") names.push_back(name);
      errno = 0;
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    // A listing that broke off is reported, yet the names already read are still visited.
    if (failed) on_error(path);
    for (const std::string& name : names) {
      const fs::path child = path / name;
      struct stat cs {};
      if (::stat(child.c_str(), &cs) != 0) {
        on_error(child);
        continue;
      }
      // With a link sessions/a/b pointing back to sessions/a, stat on b yields the device and
      // inode of a, which is on the list, so the descent stops there.
      if (S_ISDIR(cs.st_mode) &&
          std::find(ancestors_.begin(), ancestors_.end(), std::make_pair(cs.st_dev, cs.st_ino)) != ancestors_.end()) {
        on_error(child);
        continue;
      }
      KOVRA_TRY(visit(child, level + 1, cs));
    }
    return kovra_core::ok();
  }

  std::vector<std::pair<dev_t, ino_t>> ancestors_;
};

// Lines of a stream, each at most the line limit plus one byte.
class Lines {
 public:
  explicit Lines(storage::Stream& s) : s_(s) {}
  // Appends the next line to `out` (cleared first); false at the end.
  Result<bool> next(std::string& out) {
    // The newline stays in the returned text, so the sizes of the lines add up to exact byte
    // offsets in the logical content.
    out.clear();
    for (;;) {
      if (pos_ == len_) {
        const std::size_t n = KOVRA_TRY(s_.read(buf_, sizeof buf_));
        // A last line without a newline is still delivered; the call after it finds nothing more
        // to read and returns false.
        if (n == 0) return !out.empty();
        pos_ = 0;
        len_ = n;
      }
      // Leaves space for one byte above the limit. An overlong line thus comes back with a size
      // greater than kLineLimit, which is how the caller recognises it. The caller must stop then,
      // as the next call would continue in the middle of that line.
      const std::size_t room = static_cast<std::size_t>(kLineLimit + 1 - out.size());
      const std::size_t avail = std::min(len_ - pos_, room);
      const char* begin = buf_ + pos_;
      const void* nl = std::memchr(begin, '\n', avail);
      const std::size_t take = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin) + 1 : avail;
      out.append(begin, take);
      pos_ += take;
      if (nl != nullptr || out.size() > kLineLimit) return true;
    }
  }

 private:
  storage::Stream& s_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Gives nullptr for a missing key and also for a value that is no object, so lookups can be
// chained on untrusted shapes. The pointer refers into the value and is good only while that value
// lives unchanged.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool is_string(const Json* v, const char* s) { return v != nullptr && v->is_string() && *v == s; }

// Issue codes that leave doubt about the history as a whole. One of them anywhere makes block()
// withdraw the edits of every file, not just of the one it was found in. SESSION_ID_MISMATCH is
// absent, so it excludes its own file alone.
constexpr const char* kBlocking[] = {"UNSAFE_PATH",          "INVALID_ZSTD",           "INVALID_JSONL",
                                     "FILE_TOO_LARGE",       "SCAN_INCOMPLETE",        "CHANGED_DURING_SCAN",
                                     "DUPLICATE_JSON_KEYS",  "INVALID_SESSION_META",   "MISSING_HISTORY_BASE",
                                     "AMBIGUOUS_HISTORY_BASE", "HISTORY_REFERENCE_CYCLE", "INVALID_HISTORY_BOUNDARY",
                                     "HISTORY_CONTEXT_UNCERTAIN"};

// Recognises a missing file by the error text. The closing parenthesis belongs to the pattern:
// without it "(os error 20)" would match as well.
bool gone(const KovraError& e) { return e.code() == ErrorCode::Io && e.message().find("(os error 2)") != std::string::npos; }

}  // namespace

std::string lossy(std::string_view bytes) { return kovra_core::encoding::utf8_lossy(bytes); }

Result<void> validate_site(std::string_view site) {
  // Accepts 1 to 40 ASCII letters, digits, hyphens and underscores. The explicit ranges do not
  // depend on the locale, and separators and dots are ruled out.
  const bool ok = !site.empty() && site.size() <= 40 && std::all_of(site.begin(), site.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!ok) return refuse("助手站点标识无效。");
  return kovra_core::ok();
}

Result<fs::path> canonical_home(const fs::path& home) {
  struct stat st {};
  if (home.empty() || ::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return refuse("找不到当前 Codex 聊天目录，未修改。");
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(home, ec);
  if (ec) return refuse("无法读取 Codex 聊天目录。");
  return canonical;
}

// Resolves the home again and compares it with an earlier result of canonical_home(). A caller's
// raw path would not do as the expected value, because it may still contain links.
Result<void> unchanged_home(const fs::path& home, const fs::path& expected) {
  const fs::path now = KOVRA_TRY(canonical_home(home));
  if (!same_path(now, expected)) return refuse("Codex 聊天目录指向发生变化，请重新扫描。");
  return kovra_core::ok();
}

Result<fs::path> safe(const fs::path& home, const fs::path& relative) {
  const auto parts = plain_components(relative);
  if (!parts) return refuse("聊天文件路径无效。");
  // Links are tolerated only below the two history roots, and there only when they lead to a
  // folder. A link at a rollout file, or anywhere on the way to a file outside these roots, is
  // refused.
  const bool session_mode = !parts->empty() && is_history_root(parts->front());
  fs::path current = home;
  for (const std::string& part : *parts) {
    current /= part;
    struct stat st {};
    // lstat looks at the component itself, so a link is seen as a link. A component that does not
    // exist is passed over: the path may name something not yet created.
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return refuse("无法检查聊天文件路径。");
    }
    if (S_ISLNK(st.st_mode)) {
      if (!session_mode) return refuse(kLinkRefused);
      struct stat target {};
      if (::stat(current.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return refuse(kLinkRefused);
    }
  }
  // An existing history path is returned fully resolved. If sessions links to /data/s, then
  // sessions/x.jsonl yields /data/s/x.jsonl, so two routes to one file give the same result. Other
  // paths come back as home plus components.
  if (session_mode) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      std::error_code ec;
      fs::path canonical = fs::canonical(current, ec);
      if (ec) return refuse("无法解析聊天目录链接。");
      return canonical;
    }
  }
  return current;
}

std::optional<std::string> rollout_id(const fs::path& name) {
  const std::string& n = name.native();
  if (!kovra_core::encoding::is_valid_utf8(n)) return std::nullopt;
  std::string_view stem = n;
  if (stem.ends_with(".zst")) stem.remove_suffix(4);
  // The shortest accepted stem has 50 characters: 8 for "rollout-", 36 for the id and 6 for
  // ".jsonl". This bound also keeps the subtraction below from wrapping and the id from
  // overlapping the prefix.
  if (!stem.ends_with(".jsonl") || !stem.starts_with("rollout-") || stem.size() < 50) return std::nullopt;
  std::string id(stem.substr(stem.size() - 6 - 36, 36));
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Hyphens are required at 8, 13, 18 and 23, hexadecimal digits elsewhere. Letters are lowered,
    // so names that differ only in case give one id.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    if (c >= 'A' && c <= 'Z') id[i] = static_cast<char>(c + 32);
  }
  return id;
}

// Decides by the code alone whether an issue merely informs. A new code starting with IGNORED_ or
// CURRENT_ becomes informational without a change here.
bool informational(std::string_view code) {
  if (code.size() >= 8 && (code.starts_with("IGNORED_") || code.starts_with("CURRENT_"))) return true;
  return code == "COMPACTION_INTERRUPTED" || code == "ARCHIVED_HISTORY_ERROR" || code == "HISTORICAL_ERROR_RECOVERED";
}

void issue(Plan& plan, const fs::path& path, std::uint64_t line, std::string_view code, std::string_view message,
           bool repairable) {
  ChatRepairIssue i;
  i.file_id = kovra_core::digest::sha256_hex(lossy(path.native())).substr(0, 16);
  i.line = line;
  i.code = std::string(code);
  i.message = std::string(message);
  i.repairable = repairable;
  i.informational = informational(code);
  plan.issues.push_back(std::move(i));
}

// Applies to the four call and output types below; other payloads are never missing an id. A
// call_id that is not a string, or is blank, counts as missing just like an absent one.
bool missing_id(const Json& payload) {
  const Json* type = member(payload, "type");
  if (!(is_string(type, "function_call") || is_string(type, "custom_tool_call") ||
        is_string(type, "function_call_output") || is_string(type, "custom_tool_call_output"))) {
    return false;
  }
  const Json* id = member(payload, "call_id");
  return id == nullptr || !id->is_string() || effective::blank_text(id->get_ref<const std::string&>());
}

// Builds the edit that turns a tool output without a call into a user message, or returns nullopt
// as soon as one condition fails. It judges the single record only; whether a matching call exists
// elsewhere is settled later in assess().
std::optional<Edit> notification(const Json& value, std::string_view raw, std::uint64_t start) {
  const Json* p = member(value, "payload");
  if (p == nullptr || !p->is_object()) return std::nullopt;
  if (!is_string(member(*p, "type"), "function_call_output") || !is_string(member(*p, "name"), "send_message_to_thread") ||
      !is_string(member(*p, "namespace"), "codex_app")) {
    return std::nullopt;
  }
  const Json* id = member(*p, "call_id");
  // A non-blank call_id, or one of an unexpected type, may tie the record to a real call, so such
  // a record is left alone.
  if (id != nullptr && !id->is_null() && !(id->is_string() && effective::blank_text(id->get_ref<const std::string&>()))) {
    return std::nullopt;
  }
  static const std::set<std::string> kAllowed = {"type",   "id",     "call_id", "name",
                                                 "namespace", "output", "status", "internal_chat_message_metadata_passthrough"};
  // The message is rebuilt from known fields, and an unknown one would be lost without a trace.
  // One unexpected key therefore rules the edit out.
  for (auto it = p->begin(); it != p->end(); ++it) {
    if (!kAllowed.contains(it.key())) return std::nullopt;
  }
  const Json* output = member(*p, "output");
  if (output == nullptr || !output->is_string()) return std::nullopt;
  const std::string& o = output->get_ref<const std::string&>();
  if (o.find("<codex_delegation>") == std::string::npos || o.find("</codex_delegation>") == std::string::npos) {
    return std::nullopt;
  }
  Json q = Json::object();
  q["type"] = "message";
  q["role"] = "user";
  Json part = Json::object();
  part["type"] = "input_text";
  // The origin is put into the text because the new payload no longer has the name and namespace
  // fields.
  part["text"] = "[来源：codex_app.send_message_to_thread]\n" + o;
  q["content"] = Json::array({std::move(part)});
  if (const Json* m = member(*p, "internal_chat_message_metadata_passthrough")) {
    q["internal_chat_message_metadata_passthrough"] = *m;
  }
  if (const Json* s = member(*p, "status")) q["status"] = *s;
  // Starts from a copy, so the top-level fields beside the payload are kept.
  Json record = value;
  record["payload"] = std::move(q);
  // Re-encoding must not change how any number is written (1.0 would become
  // 1.0, but 1e2 would become 100.0).
  const Result<std::string> original = json_util::compact(value);
  if (!original.ok()) return std::nullopt;
  // A byte order mark at the very start of the file is not part of the JSON and is left out of the
  // comparison.
  const std::string_view body = raw.starts_with("\xEF\xBB\xBF") && start == 0 ? raw.substr(3) : raw;
  if (json_util::number_lexemes(*original) != json_util::number_lexemes(body)) return std::nullopt;
  const Result<std::string> j = json_util::compact(record);
  if (!j.ok()) return std::nullopt;
  std::string ending;
  if (raw.ends_with("\r\n")) {
    ending = "\r\n";
  } else if (raw.ends_with("\n")) {
    ending = "\n";
  }
  // The new line must fit into the old one, since a longer line would shift the byte offsets of
  // everything after it. Take a raw line of 300 bytes ending in a newline and new JSON of 250
  // bytes: 251 fits, 49 spaces are added, and the result is 300 bytes again. Spaces after a JSON
  // value do not alter it.
  if (j->size() + ending.size() > raw.size()) return std::nullopt;
  std::string after = *j;
  after.append(raw.size() - ending.size() - j->size(), ' ');
  after += ending;
  return Edit{start, start + raw.size(), std::string(raw), std::move(after)};
}

Result<std::string> token(const Plan& plan) {
  const std::string text = KOVRA_TRY(plan_json(plan));
  return kovra_core::digest::sha256_hex(text);
}

namespace {

// Candidates are keyed by line number, counted from 1. An excluded file still takes part in the
// assessment of the others but receives no edits.
struct FileState {
  std::map<std::uint64_t, Edit> candidates;
  bool excluded = false;
};

// What reading one file gave, kept while the file stays exactly as read
// (core/file_key.h): a later scan takes it instead of reading, hashing and
// re-hashing the file. Only a file that was not seen changing is kept.
struct FileMemo {
  kovra_core::FileKey key;
  fs::path rel;
  // Holds the issues raised while reading this file. Those of assess() depend on the other files
  // too and are worked out afresh in each scan.
  std::vector<ChatRepairIssue> issues;
  effective::Session session;
  FileState state;
  FilePlan plan;
};

// Records kept in all memos together; a file beyond this is read every time.
constexpr std::size_t kMemoRecords = 500'000;
constexpr std::size_t kMemoFiles = 20'000;

// One lock guards both fields. The count is the sum of the session records over all entries, so
// whatever adds or removes an entry has to adjust it under the same lock.
struct Memos {
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<const FileMemo>> entries;
  std::size_t records = 0;
};

Memos& memos() {
  // Allocated once and never freed, so it is still usable by code that runs while the process
  // shuts down.
  static Memos* m = new Memos();
  return *m;
}

std::shared_ptr<const FileMemo> find_memo(const fs::path& resolved, const kovra_core::FileKey& key, const fs::path& rel) {
  Memos& m = memos();
  std::lock_guard<std::mutex> hold(m.lock);
  auto it = m.entries.find(resolved.native());
  // The path relative to the home must match too, because the remembered issues and plan contain
  // it. The same file reached by another route is read again.
  if (it == m.entries.end() || !(it->second->key == key) || it->second->rel != rel) return nullptr;
  // The shared pointer keeps the memo alive after the lock is released, even if another scan
  // replaces the entry meanwhile.
  return it->second;
}

void keep_memo(const fs::path& resolved, std::shared_ptr<const FileMemo> memo,
               std::chrono::system_clock::time_point started) {
  if (!kovra_core::settled(memo->key, started)) return;
  Memos& m = memos();
  std::lock_guard<std::mutex> hold(m.lock);
  auto it = m.entries.find(resolved.native());
  // The old entry goes first, whether or not the new one finds room, and its records are taken off
  // the count.
  if (it != m.entries.end()) {
    m.records -= it->second->session.records.size();
    m.entries.erase(it);
  }
  // Nothing is evicted to make room. With 499,900 records held, a file of 200 would reach 500,100
  // and is not kept, while one of 100 still fits.
  if (m.entries.size() >= kMemoFiles || m.records + memo->session.records.size() > kMemoRecords) return;
  m.records += memo->session.records.size();
  m.entries.emplace(resolved.native(), std::move(memo));
}

// The state of one scan, filled by collect(), read(), assess() and block() in that order. Entry i
// of sessions, states and plan.files describes the same file, so read() must append to all three
// or to none.
struct Scan {
  fs::path home;
  Plan plan;
  std::vector<fs::path> collected;
  // Resolved paths already taken. A file reachable through several links enters the plan once,
  // under the first route found, and so cannot be edited twice.
  std::set<fs::path> seen;
  std::vector<effective::Session> sessions;
  std::vector<FileState> states;
  std::uint64_t total = 0;
  bool reuse = true;
  std::size_t max_files = kMaxFiles;

  Result<void> collect(const std::string& root) {
    const fs::path top = home / root;
    struct stat st {};
    // A home without this folder is normal and raises no issue.
    if (::stat(top.c_str(), &st) != 0) return kovra_core::ok();
    if (!safe(home, root).ok()) {
      issue(plan, root, 0, "UNSAFE_PATH", "聊天目录链接无法读取。", false);
      return kovra_core::ok();
    }
    Walker w;
    w.on_error = [&](const fs::path&) { issue(plan, root, 0, "SCAN_INCOMPLETE", "目录循环或读取失败，部分历史未扫描。", false); };
    w.on_entry = [&](const WalkEntry& e) -> Result<void> {
      // Refusals returned from this callback end the entire scan, whereas a recorded issue lets
      // the walk continue.
      if (collected.size() >= max_files) return refuse("聊天文件数量超过诊断限制，未修改。");
      const fs::path rel = e.path.lexically_relative(home);
      if (rel.empty() || rel.native().starts_with("..")) return refuse("聊天路径越界。");
      Result<fs::path> resolved = safe(home, rel);
      if (!resolved.ok()) {
        issue(plan, rel, 0, "UNSAFE_PATH", "不支持的文件链接，未修改。", false);
        return kovra_core::ok();
      }
      // The walker does not open folders this deep, so this looks for a first name. An empty
      // folder hides nothing and passes silently; one with content makes the scan incomplete.
      if (e.directory && e.level == kMaxDepth) {
        DIR* dir = ::opendir(e.path.c_str());
        if (dir == nullptr) return KovraError::last_os_error();
        bool any = false;
        errno = 0;
        while (dirent* d = ::readdir(dir)) {
          const std::string_view n = d->d_name;
          if (n != "." && n != "..") {
            any = true;
            break;
          }
        }
        // Saved at once, because closedir may overwrite errno.
        const int err = errno;
        ::closedir(dir);
        if (!any && err != 0) return KovraError::io(err);
        if (any) issue(plan, rel, 0, "SCAN_INCOMPLETE", "目录层级超过扫描范围。", false);
        return kovra_core::ok();
      }
      if (e.regular && storage::session_file(rel)) {
        if (seen.insert(*resolved).second) collected.push_back(rel);
      }
      return kovra_core::ok();
    };
    return w.walk(top);
  }

  // Reads one file. An error ends the scan; a problem confined to the file becomes an issue and
  // returns success, so the remaining files are still examined.
  Result<void> read(const fs::path& rel) {
    // Taken before the file is touched, so that keep_memo() can judge the file's key against the
    // moment the read began.
    const auto started = std::chrono::system_clock::now();
    const fs::path resolved = KOVRA_TRY(safe(home, rel));
    Fd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      // The file was listed by the walk but has disappeared since, which is a change during the
      // scan and not a failure of it.
      if (errno == ENOENT) return changed(rel);
      return KovraError::last_os_error();
    }
    // Taken from the open descriptor, so it belongs to the file actually read even if the path is
    // pointed elsewhere afterwards.
    const std::string file_identity = KOVRA_TRY(storage::identity(fd.get()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return KovraError::last_os_error();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kFileLimit) {
      issue(plan, rel, 0, "FILE_TOO_LARGE", "单份历史过大，未自动修复。", false);
      return kovra_core::ok();
    }
    const kovra_core::FileKey key = kovra_core::key_of(st);
    if (reuse) {
      if (std::shared_ptr<const FileMemo> memo = find_memo(resolved, key, rel)) {
        // A hit has to leave the same traces as a real read: issues, one entry in each of the
        // three lists, and the size added to the total, so the overall limit holds on both ways.
        plan.issues.insert(plan.issues.end(), memo->issues.begin(), memo->issues.end());
        sessions.push_back(memo->session);
        states.push_back(memo->state);
        plan.files.push_back(memo->plan);
        total += memo->plan.logical_size;
        if (total > kTotalLimit) return refuse("未压缩历史总量超过诊断限制，未修改。");
        return kovra_core::ok();
      }
    }
    // Marks where this file's issues begin, so that the memo can copy exactly these.
    const std::size_t first_issue = plan.issues.size();
    // The digest is taken before parsing and again afterwards. Equal digests show that the content
    // was the same on both sides of the parse.
    Result<std::pair<std::string, std::uint64_t>> hashed = persistence::hash_file(resolved);
    if (!hashed.ok()) {
      if (gone(hashed.error())) return changed(rel);
      return std::move(hashed).error();
    }
    const std::string sha256 = hashed->first;
    const bool compressed = storage::session_file(rel) && rel.filename().native().ends_with(".jsonl.zst") &&
                            rel.filename().native().size() >= 10 &&
                            kovra_core::encoding::is_valid_utf8(rel.filename().native());
    Result<std::unique_ptr<storage::Stream>> stream = storage::reader(std::move(fd), compressed);
    if (!stream.ok()) {
      issue(plan, rel, 0, "INVALID_ZSTD", "压缩历史无法解码，未修改。", false);
      return kovra_core::ok();
    }
    FileState state;
    effective::Session session;
    session.rollout_id = rollout_id(rel.filename());
    std::optional<std::string> id;
    std::optional<std::string> referenced;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
    std::string line;
    Lines lines(**stream);
    for (;;) {
      Result<bool> got = lines.next(line);
      if (!got.ok()) {
        issue(plan, rel, count, "INVALID_ZSTD", "历史读取或解压失败，未修改。", false);
        state.excluded = true;
        break;
      }
      if (!*got) break;
      const std::uint64_t number = count + 1;
      const std::uint64_t m = line.size();
      // The second test counts decompressed bytes. The size check above saw only the size on disk,
      // which says little about how far a compressed file expands.
      if (m > kLineLimit || offset + m > kFileLimit) {
        issue(plan, rel, number, "FILE_TOO_LARGE", "未压缩历史超过诊断限制，未修改。", false);
        state.excluded = true;
        break;
      }
      std::string_view text = line;
      // The mark is hidden from the parser only; the line keeps its three bytes, so the offsets
      // stay true.
      if (number == 1 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
      Result<kovra_core::json::Doc> doc = kovra_core::json::parse(text);
      // A broken line excludes the file, but reading goes on, so later bad lines are reported as
      // well and the logical size comes out complete.
      if (!doc.ok()) {
        issue(plan, rel, number, "INVALID_JSONL", "历史记录无法解析，保留原文件。", false);
        state.excluded = true;
      } else {
        const Json& v = doc->value();
        const Json* type = member(v, "type");
        // Only a session_meta record on the first line can give the file its identity and the
        // thread it builds on.
        if (number == 1 && is_string(type, "session_meta")) {
          const Json* payload = member(v, "payload");
          if (payload != nullptr) {
            const Json* sid = member(*payload, "id");
            if (sid != nullptr && sid->is_string() && !sid->get_ref<const std::string&>().empty()) {
              id = sid->get<std::string>();
            }
            if (const Json* base = member(*payload, "history_base")) {
              const Json* thread = member(*base, "thread_id");
              if (thread != nullptr && thread->is_string()) referenced = thread->get<std::string>();
            }
          }
        }
        // The third argument is the offset just past this line. Lines of 100 and 50 bytes give 100
        // for the first record and 150 for the second.
        session.records.push_back(effective::Record::from_value(v, number, offset + m));
        const bool tool_without_id =
            is_string(type, "response_item") && member(v, "payload") != nullptr && missing_id(*member(v, "payload"));
        if (tool_without_id || is_string(type, "session_meta") || is_string(type, "compacted")) {
          // With a repeated field the parsed value is just one of several readings. The check
          // covers the records whose fields decide identity, compaction or a repair, and is
          // skipped for the rest.
          if (!unique_keys::Unique::parse(text).ok()) {
            issue(plan, rel, number, "DUPLICATE_JSON_KEYS", "记录存在重复字段，关联不明确，保留原文件。", false);
            state.excluded = true;
          } else if (tool_without_id) {
            // Just a proposal under its line number; assess() decides whether it becomes an edit.
            if (auto edit = notification(v, line, offset)) state.candidates.emplace(number, std::move(*edit));
          }
        }
      }
      offset += m;
      count = number;
    }
    stream->reset();
    total += offset;
    if (total > kTotalLimit) return refuse("未压缩历史总量超过诊断限制，未修改。");
    if (!id) {
      issue(plan, rel, 1, "INVALID_SESSION_META", "缺少有效会话头，保留原文件。", false);
      state.excluded = true;
    }
    // The id in the file name must equal the one in the header, compared as text. Names containing
    // an underscore are exempt, and so are names without a recognisable id.
    if (rel.filename().native().find('_') == std::string::npos && session.rollout_id && id && *session.rollout_id != *id) {
      issue(plan, rel, 1, "SESSION_ID_MISMATCH", "文件名与会话身份不一致，未修改。", false);
      state.excluded = true;
    }
    // Three checks follow: the path still resolves to the same place, the bytes are still the
    // same, and the path still leads to the same file. The last one notices a file replaced by an
    // identical copy, which the digest cannot.
    bool moved = false;
    Result<fs::path> again = safe(home, rel);
    if (!again.ok() || !same_path(*again, resolved)) moved = true;
    if (!moved) {
      Result<std::pair<std::string, std::uint64_t>> rehash = persistence::hash_file(resolved);
      if (!rehash.ok() || rehash->first != sha256 || rehash->second != size) moved = true;
    }
    if (!moved) {
      Fd reopened(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC));
      if (!reopened.valid()) {
        if (errno != ENOENT) return KovraError::last_os_error();
        moved = true;
      } else {
        Result<std::string> now = storage::identity(reopened.get());
        if (!now.ok() || *now != file_identity) moved = true;
      }
    }
    if (moved) {
      issue(plan, rel, 0, "CHANGED_DURING_SCAN", "聊天或目录链接正在变化，请退出 Codex 后重新检测。", false);
      state.excluded = true;
    }
    // Exclusion may be found after candidates were stored, so they are dropped here in one place.
    if (state.excluded) state.candidates.clear();
    session.id = id.value_or("");
    sessions.push_back(std::move(session));
    states.push_back(std::move(state));
    FilePlan fp;
    fp.path = rel;
    fp.resolved = resolved;
    fp.file_identity = file_identity;
    fp.compressed = compressed;
    fp.logical_size = offset;
    fp.sha256 = sha256;
    fp.size = size;
    fp.identity = id;
    fp.referenced = referenced;
    // Stored before assess() moves candidates out of the states, so the memo holds the untouched
    // result of the read. A file seen changing is never remembered.
    if (!moved) {
      auto memo = std::make_shared<FileMemo>();
      memo->key = key;
      memo->rel = rel;
      memo->issues.assign(plan.issues.begin() + static_cast<std::ptrdiff_t>(first_issue), plan.issues.end());
      memo->session = sessions.back();
      memo->state = states.back();
      memo->plan = fp;
      keep_memo(resolved, std::move(memo), started);
    }
    plan.files.push_back(std::move(fp));
    return kovra_core::ok();
  }

  // Appends to none of the three lists, which keeps them aligned. Its issue code is a blocking
  // one, so the plan ends up without edits.
  Result<void> changed(const fs::path& rel) {
    issue(plan, rel, 0, "CHANGED_DURING_SCAN", "聊天或目录链接正在变化，请退出 Codex 后重新检测。", false);
    return kovra_core::ok();
  }

  // Inspects the sessions together and turns the findings into issues and edits. Results come back
  // in the order of the sessions, which is what lets index i address the plan and the state as
  // well.
  void assess() {
    const std::vector<effective::Assessment> all = effective::inspect(sessions);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const effective::Assessment& a = all[i];
      FilePlan& f = plan.files[i];
      const bool archived = !f.path.empty() && f.path.begin()->native() == "archived_sessions";
      for (const effective::Notice& n : a.notices) {
        // In an archived chat a notice about a current failure says nothing about the present
        // connection, so it is recorded under a code of its own.
        const bool current = (n.code.size() >= 8 && n.code.starts_with("CURRENT_")) || n.code == "COMPACTION_INTERRUPTED";
        if (archived && current) {
          issue(plan, f.path, n.line, "ARCHIVED_HISTORY_ERROR", "归档聊天的旧失败已保留；不据此判断当前连接故障。", false);
        } else {
          issue(plan, f.path, n.line, n.code, n.message, false);
        }
      }
      for (std::uint64_t line : a.missing) {
        std::optional<Edit> candidate;
        if (auto it = states[i].candidates.find(line); it != states[i].candidates.end()) {
          candidate = std::move(it->second);
          states[i].candidates.erase(it);
        }
        // The order of these tests matters: an excluded file or failed assessment yields nothing,
        // an uncertain association outweighs a ready candidate, and only then is the candidate
        // used. A missing id without a candidate is reported but not repaired.
        if (states[i].excluded || a.failed) continue;
        if (a.uncertain.contains(line)) {
          issue(plan, f.path, line, "CALL_ASSOCIATION_UNCERTAIN", "存在可能对应的调用或嵌套记录，未推测关联。", false);
        } else if (candidate) {
          f.edits.push_back(std::move(*candidate));
          issue(plan, f.path, line, "NOTIFICATION_AS_TOOL_OUTPUT",
                "已确认跨聊天合成输入无对应调用，可恢复为普通用户消息。", true);
        } else {
          issue(plan, f.path, line, "MISSING_CALL_ID",
                "工具记录缺少 call_id，来源不明或无法保持字节偏移，未自动修改。", false);
        }
      }
      // Puts the edits in ascending byte order, whatever order the findings came in.
      std::stable_sort(f.edits.begin(), f.edits.end(), [](const Edit& x, const Edit& y) { return x.start < y.start; });
    }
  }

  // Must run after assess(), which creates the edits. One unreadable archive is enough to clear
  // the edits of every session, because a call missing here could be in the part that was not
  // read.
  void block() {
    const bool blocked = std::any_of(plan.issues.begin(), plan.issues.end(), [](const ChatRepairIssue& i) {
      return std::find(std::begin(kBlocking), std::end(kBlocking), i.code) != std::end(kBlocking);
    });
    if (!blocked) return;
    for (FilePlan& f : plan.files) f.edits.clear();
    // Repairs already announced are relabelled, so the page does not offer what the plan no longer
    // contains.
    for (ChatRepairIssue& i : plan.issues) {
      if (!i.repairable) continue;
      i.repairable = false;
      i.code = "INCOMPLETE_HISTORY_GRAPH";
      i.message = "历史扫描不完整，未自动修改。";
    }
  }
};

// Takes the number out of a database name, or nullopt when the name has another form.
// "state_12.sqlite" has 15 characters; less 6 in front and 7 behind, two remain, giving 12.
// "state_.sqlite" leaves nothing and is rejected.
std::optional<std::uint32_t> state_number(const std::string& name) {
  if (!name.starts_with("state_") || !name.ends_with(".sqlite")) return std::nullopt;
  std::string_view n(name);
  n = n.substr(6, n.size() - 6 - 7);
  if (n.starts_with("+")) n.remove_prefix(1);
  if (n.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the name is.
    if (v > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Clears entries and count together. Memos already handed to a running scan stay valid through
// their shared pointers.
void forget_files() {
  Memos& m = memos();
  std::lock_guard<std::mutex> hold(m.lock);
  m.entries.clear();
  m.records = 0;
}

Result<void> missing_indexes(Plan& plan) {
  DIR* dir = ::opendir(plan.home.c_str());
  if (dir == nullptr) return KovraError::last_os_error();
  std::optional<std::pair<std::uint32_t, std::string>> best;
  while (dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (!kovra_core::encoding::is_valid_utf8(name)) continue;
    const auto n = state_number(name);
    // The highest number wins, compared as a number: state_10 goes before state_9, which a
    // comparison of names would reverse.
    if (n && (!best || *n >= best->first)) best = std::make_pair(*n, name);
  }
  ::closedir(dir);
  if (!best) return kovra_core::ok();
  const std::string& name = best->second;
  // A database that cannot be read costs only this check: the issue is noted and the plan remains
  // usable.
  const auto unavailable = [&] {
    issue(plan, name, 0, "INDEX_SCAN_UNAVAILABLE", "会话索引无法读取，缺失历史检查未完成。", false);
    return kovra_core::ok();
  };
  Result<fs::path> path = safe(plan.home, name);
  if (!path.ok()) return unavailable();
  sqlite3* db = nullptr;
  // Holds a reference to the pointer, since the handle is set only by the open call below. SQLite
  // may hand out a handle even when opening fails, and closing a null one does nothing.
  struct Close {
    sqlite3*& d;
    ~Close() { sqlite3_close_v2(d); }
  } close{db};
  if (sqlite3_open_v2(path->c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return unavailable();
  // Waits up to 250 milliseconds for a lock held by another process before giving up.
  sqlite3_busy_timeout(db, 250);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id,rollout_path FROM threads LIMIT 20001", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return unavailable();
  }
  std::vector<std::pair<std::string, std::string>> rows;
  int rc = 0;
  bool bad = false;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT || sqlite3_column_type(stmt, 1) != SQLITE_TEXT) {
      bad = true;
      break;
    }
    const auto text = [&](int c) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
    };
    rows.emplace_back(text(0), text(1));
  }
  sqlite3_finalize(stmt);
  // An ending other than SQLITE_DONE means the list is partial. The rows gathered so far are then
  // discarded.
  if (bad || rc != SQLITE_DONE) return unavailable();
  std::unordered_set<std::string> read;
  for (const FilePlan& f : plan.files) {
    if (f.identity) read.insert(*f.identity);
  }
  for (const auto& [id, rollout] : rows) {
    // A chat whose identity was read has its history, wherever the index says the file is.
    if (read.contains(id)) continue;
    // A relative path is taken from the home, not from wherever this
    // process happens to run.
    const fs::path stored(rollout);
    const fs::path where = stored.is_absolute() ? stored : plan.home / stored;
    struct stat st {};
    // An empty path is tested first, as it would otherwise lead to the home folder. Folders and
    // other non-regular files count as missing too.
    if (rollout.empty() || ::stat(where.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      issue(plan, stored, 0, "MISSING_HISTORY", "索引存在但原历史文件缺失，未删除聊天。", false);
    }
  }
  return kovra_core::ok();
}

// Runs the steps in their required order and returns the finished plan. The limit on files is a
// parameter, and Reading::Remembered allows unchanged files to come from memory.
Result<Plan> build_observed(const fs::path& home, std::string_view site, Reading reading, std::size_t max_files) {
  KOVRA_TRY(validate_site(site));
  Scan scan;
  scan.reuse = reading == Reading::Remembered;
  scan.max_files = max_files;
  scan.home = KOVRA_TRY(canonical_home(home));
  scan.plan.home = scan.home;
  scan.plan.site = std::string(site);
  for (const char* root : {"sessions", "archived_sessions"}) KOVRA_TRY(scan.collect(root));
  // Folder listings come in no fixed order. Sorting makes an unchanged home give the same sequence
  // of files and issues, which the digest in token() depends on.
  std::sort(scan.collected.begin(), scan.collected.end(),
            [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  for (const fs::path& rel : scan.collected) KOVRA_TRY(scan.read(rel));
  scan.assess();
  scan.block();
  KOVRA_TRY(missing_indexes(scan.plan));
  // Checked last, so that the issues from the session index count towards the limit as well.
  if (scan.plan.issues.size() > kMaxIssues) return refuse("异常数量超过诊断限制，未修改。");
  return std::move(scan.plan);
}

}  // namespace kovra_migrate::chat_repair::scanner
