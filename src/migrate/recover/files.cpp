/*
 * Rewrites the provider recorded in session files, in steps that can be undone. `session` reads
 * and checks the first line, `migrate_routes` collects the later records to change, keyed by their
 * byte offset in the old file, and `durable` hashes the body. `stage` writes a changed copy beside
 * the original, `apply` renames it into place, `verify_applied` rereads it, and `rollback`
 * rebuilds the old bytes from the same records. From `migrate_routes` on, these steps compare the
 * file with what was seen before and refuse when it differs. `boundary_after` maps old offsets to
 * new ones.
 */
#include "migrate/recover/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "core/atomic.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "migrate/json_util.h"
#include "migrate/match.h"

namespace kovra_migrate::recover::files {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::Fd;
using kovra_core::KovraError;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// `durable` counts a record as complete only when its type is listed here. Another type does not
// stop the scan but clears `contiguous`.
constexpr const char* kKnownTypes[] = {"event_msg",    "compacted",     "world_state",   "session_meta",
                                       "turn_context", "response_item", "realtime_item", "token_usage_record"};

// Refusals about a file's content share this code, while failed system calls return the system's
// own error, so a caller can tell the two apart.
KovraError ambiguous(const char* message) { return KovraError(ErrorCode::ConfigAmbiguous, message); }

// A streaming reader of lines, each with its line end (the last may have
// none), through a buffer of the given size.
class LineReader {
 public:
  // The descriptor is borrowed, so its owner must outlive the reader. Blocks are read ahead, so
  // the file position does not tell where the last line ended; callers add up line lengths
  // instead.
  LineReader(int fd, std::size_t buffer) : fd_(fd), buf_(buffer) {}

  // false at the end of the file. A line longer than kRecordCap (line end
  // included) is refused as soon as that much of it is read.
  Result<bool> next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_.data() + pos_;
        const void* lf = std::memchr(start, '\n', len_ - pos_);
        const std::size_t n = lf != nullptr ? static_cast<const char*>(lf) - start + 1 : len_ - pos_;
        // Checked before the append, so `line` does not grow past the cap however long the record
        // in the file is.
        if (line.size() + n > kRecordCap) return ambiguous("会话中有超过 32 MiB 的记录，未修改旧对话。");
        line.append(start, n);
        pos_ += n;
        if (lf != nullptr) return true;
      }
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return KovraError::last_os_error();
      }
      // A last line without a line end is handed out once: the next call clears `line`, reads
      // nothing again and returns false.
      if (n == 0) return !line.empty();
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Good for one digest: `hex` finalises the context, so no `update` and no second `hex` may follow
// it.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    return kovra_core::encoding::hex_lower(std::string_view(reinterpret_cast<const char*>(out), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

Result<Fd> open_read(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return KovraError::last_os_error();
  return fd;
}

Result<std::uint64_t> fd_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return KovraError::last_os_error();
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::uint64_t> path_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return KovraError::last_os_error();
  return static_cast<std::uint64_t>(st.st_size);
}

// `write` may take just a part of the bytes, so the loop drops what was taken and goes on with the
// rest. An interrupted call is repeated.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return kovra_core::ok();
}

// CRLF is tested first because such a line also ends with a bare line feed.
std::string_view line_end(std::string_view line) {
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with("\n")) return "\n";
  return "";
}

// The string literal of the target as JSON writes it.
std::string literal(const std::string& target) { return Json(target).dump(-1, ' ', false, Json::error_handler_t::replace); }

// The whole line written anew from `expected`: the byte-order mark it began
// with, compact JSON, its line end. Refused when a number of the line would
// not keep its text.
Result<std::string> reencode(std::string_view line, const Json& expected, const char* refusal) {
  std::string out;
  if (line.size() > 2 && line.starts_with(kBom)) out += kBom;
  std::string body = KOVRA_TRY(json_util::compact(expected));
  std::string_view original = line;
  while (original.starts_with(kBom)) original.remove_prefix(kBom.size());
  // Parsing and printing may spell a number differently, say `1.10` as `1.1`. The parsed values
  // would still compare equal, so the spellings themselves are compared.
  if (json_util::number_lexemes(original) != json_util::number_lexemes(body)) return ambiguous(refusal);
  out += body;
  out += line_end(line);
  return out;
}

// Checks the 8-4-4-4-12 layout with hex digits of either case; the version and variant bits are
// not looked at.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// "%Y-%m-%dT%H-%M-%S" with a real date and time.
bool is_time_stamp(std::string_view s) {
  if (s.size() != 19) return false;
  static constexpr char kShape[] = "dddd-dd-ddTdd-dd-dd";
  for (std::size_t i = 0; i < 19; ++i) {
    if (kShape[i] == 'd') {
      if (s[i] < '0' || s[i] > '9') return false;
    } else if (s[i] != kShape[i]) {
      return false;
    }
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  // The shape check has already proved that these positions hold digits, so `num` needs no error
  // path.
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when 400 divides them: 2024-02-29 and 2000-02-29 pass,
  // 2023-02-29 and 1900-02-29 do not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int days = mo == 2 && leap ? 29 : kDays[mo - 1];
  return d <= days;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The candidate UUID of a rollout name, or nullopt.
std::optional<std::string> name_uuid(const fs::path& path) {
  const std::string name = path.filename().native();
  if (!kovra_core::encoding::is_valid_utf8(name)) return std::nullopt;
  if (!name.starts_with("rollout-") || !name.ends_with(".jsonl")) return std::nullopt;
  // `rollout-` (8), the time stamp (19), a dash (1), a UUID (36) and `.jsonl` (6) make 70 bytes;
  // an underscore and a second UUID add 37 and give 107. The fixed positions below rely on these
  // lengths.
  if (name.size() != 70 && name.size() != 107) return std::nullopt;
  for (std::size_t i = 8; i < name.size() - 6; ++i) {
    if (static_cast<unsigned char>(name[i]) >= 0x80) return std::nullopt;
  }
  if (name[27] != '-' || !is_time_stamp(std::string_view(name).substr(8, 19))) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(28, name.size() - 28 - 6);
  const std::size_t underscore = rest.find('_');
  // Of two UUIDs the one after the underscore is returned, while `stable_filename_id` takes the
  // one before it. Both must be well formed.
  if (underscore != std::string_view::npos) {
    if (!is_uuid(rest.substr(0, underscore))) return std::nullopt;
    rest = rest.substr(underscore + 1);
  }
  if (!is_uuid(rest)) return std::nullopt;
  return lower(rest);
}

// Keeps the temporary names of one process apart, across threads too; the process id in the name
// does the same between processes.
std::atomic<std::uint64_t> g_temp_counter{0};

}  // namespace

// ---- Reading -------------------------------------------------------------

Result<std::string> first(const fs::path& path) {
  Fd fd = KOVRA_TRY(open_read(path));
  std::string line;
  char buf[8192];
  while (line.size() <= kFirstLineCap) {
    // Asks for at most one byte beyond the cap. That is enough to tell a line that is too long
    // from one that just fits, without reading on through a large file.
    const std::size_t want = std::min(sizeof buf, kFirstLineCap + 1 - line.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return KovraError::last_os_error();
    }
    if (n == 0) break;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const std::size_t lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      break;
    }
    line.append(chunk);
  }
  if (line.size() > kFirstLineCap) return ambiguous("会话元数据过大。");
  return line;
}

Result<Json> json(std::string_view line) {
  if (!kovra_core::encoding::is_valid_utf8(line)) return ambiguous("会话元数据编码无效。");
  while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  auto doc = kovra_core::json::parse(line);
  // A repeated member is refused because the parsed tree keeps one value per name, and a later
  // comparison of trees would not notice the other.
  if (!doc.ok() || json_util::has_duplicates(*doc)) return ambiguous("会话元数据无法解析。");
  return std::move(*doc).take();
}

// An empty file or a first line of another type gives an empty optional, so such files can be
// passed over. A first line that cannot be parsed, or whose payload is unusable, is an error.
Result<std::optional<Session>> session(const fs::path& path, const std::string& target) {
  std::string line = KOVRA_TRY(first(path));
  if (line.empty()) return std::optional<Session>{};
  Json meta = KOVRA_TRY(json(line));
  const auto type = meta.is_object() ? meta.find("type") : meta.end();
  if (!meta.is_object() || type == meta.end() || !type->is_string() || *type != "session_meta") {
    return std::optional<Session>{};
  }
  const auto payload = meta.find("payload");
  if (payload == meta.end() || !payload->is_object()) return ambiguous("会话元数据缺少有效载荷。");
  Session s;
  s.path = path;
  const auto id = payload->find("id");
  if (id != payload->end() && id->is_string()) s.thread_id = id->get<std::string>();
  // `expected` is the tree the new line must parse to. The text is edited separately, and
  // comparing the two at the end shows that the edit changed the provider and no other value.
  Json expected = meta;
  expected["payload"]["model_provider"] = target;
  const auto provider = payload->find("model_provider");
  if (provider != payload->end() && provider->is_string() && provider->get_ref<const std::string&>() == target) {
    s.migrated_first_line = line;
  } else if (provider != payload->end() && (provider->is_string() || provider->is_null())) {
    // A string or null is replaced inside the text, so spacing, member order and number spelling
    // elsewhere stay as they were. With a second match it would be open which one is the field.
    const std::vector<match::Range> found = match::field_matches(line, "model_provider");
    if (found.size() != 1) return ambiguous("会话服务商字段存在歧义。");
    s.migrated_first_line = line.substr(0, found[0].begin) + literal(target) + line.substr(found[0].end);
  } else if (provider != payload->end()) {
    return ambiguous("会话服务商标识类型无效。");
  } else {
    // With no field to overwrite there is no place in the text to edit, so the line is printed
    // anew from the tree.
    s.migrated_first_line = KOVRA_TRY(reencode(line, expected, "会话元数据变更范围无法确认。"));
  }
  Json check = KOVRA_TRY(json(s.migrated_first_line));
  if (!json_util::equal(check, expected)) return ambiguous("会话元数据变更范围无法确认。");
  s.first_line = std::move(line);
  s.meta = std::move(meta);
  // The later steps measure the file against this size and refuse when its length has become
  // another.
  s.size = KOVRA_TRY(path_size(path));
  s.rollout_id = rollout_id(path);
  return std::optional<Session>(std::move(s));
}

// Returns the line unchanged when the field already holds the target, so callers compare the two
// to learn whether there is anything to record. A missing field is added for
// `/payload/model_provider` alone; for another pointer it is refused.
Result<std::string> route_record(std::string_view line, const Json& value, std::string_view pointer,
                                 const std::string& target) {
  const Json::json_pointer ptr{std::string(pointer)};
  const bool present = value.contains(ptr);
  if (present) {
    const Json& current = value.at(ptr);
    if (current.is_string() && current.get_ref<const std::string&>() == target) return std::string(line);
    if (!current.is_string() && !current.is_null()) return ambiguous("历史路由服务商标识类型无效。");
  }
  Json expected = value;
  if (pointer == "/payload/model_provider") {
    if (!expected.is_object() || !expected.contains("payload") || !expected["payload"].is_object()) {
      return ambiguous("会话元数据缺少有效载荷。");
    }
    expected["payload"]["model_provider"] = target;
  } else {
    if (!present) return ambiguous("历史路由字段无法确认。");
    expected[ptr] = target;
  }
  if (!present) return reencode(line, expected, "历史路由变更范围无法确认。");

  const std::string_view name = pointer.substr(pointer.rfind('/') + 1);
  const std::string lit = literal(target);
  std::optional<std::string> accepted;
  // The name can occur in several places of a line, so each match is tried in turn and kept only
  // if the result parses to `expected`. Two such candidates are refused, and so is none.
  for (const match::Range& r : match::field_matches(line, name)) {
    const std::size_t old_len = r.end - r.begin;
    std::string candidate(line.substr(0, r.begin));
    candidate += lit;
    // Spaces after a shorter value keep the line's length, so later offsets stay put:
    // `"provider-a"` (12 bytes) replaced by `"abc"` (5 bytes) gets 7 spaces. A longer value does
    // lengthen the line.
    if (old_len > lit.size()) candidate.append(old_len - lit.size(), ' ');
    candidate += line.substr(r.end);
    auto decoded = json(candidate);
    if (!decoded.ok() || !json_util::equal(*decoded, expected)) continue;
    if (accepted) return ambiguous("历史路由字段存在歧义。");
    accepted = std::move(candidate);
  }
  if (!accepted) return ambiguous("历史路由变更范围无法确认。");
  return std::move(*accepted);
}

// Runs after `session` and replaces the first line built there with the padded form of
// `route_record`. It must also come before `stage`, which copies the first line and the changes as
// they stand.
Result<void> migrate_routes(Session& s, const std::string& target) {
  s.migrated_first_line = KOVRA_TRY(route_record(s.first_line, s.meta, "/payload/model_provider", target));
  Fd fd = KOVRA_TRY(open_read(s.path));
  LineReader reader(fd.get(), 8192);
  std::string line;
  if (!KOVRA_TRY(reader.next(line)) || line != s.first_line) return ambiguous("会话元数据在扫描后发生变化。");
  // Offsets count bytes of the old file, so they grow by the length of the line read and not by
  // that of its replacement.
  std::uint64_t offset = s.first_line.size();
  while (KOVRA_TRY(reader.next(line))) {
    Json record = KOVRA_TRY(json(line));
    const Json* type = nullptr;
    if (record.is_object()) {
      const auto t = record.find("type");
      if (t != record.end() && t->is_string()) type = &*t;
    }
    std::optional<std::string_view> field;
    if (type != nullptr && *type == "session_meta") {
      const Json::json_pointer base("/payload/history_base");
      const Json::json_pointer sub("/payload/subagent_history_start_ordinal");
      // The record is added as read, before its provider is replaced. A null member counts as
      // absent.
      if ((record.contains(base) && !record.at(base).is_null()) ||
          (record.contains(sub) && !record.at(sub).is_null())) {
        s.lineage_records.push_back(record);
      }
      field = "/payload/model_provider";
    } else if (type != nullptr && *type == "event_msg" &&
               record.contains(Json::json_pointer("/payload/thread_settings/model_provider_id"))) {
      field = "/payload/thread_settings/model_provider_id";
    }
    if (field) {
      std::string after = KOVRA_TRY(route_record(line, record, *field, target));
      if (after != line) s.changes.emplace(offset, RecordChange{line, std::move(after)});
    }
    offset += line.size();
  }
  // The bytes counted and the descriptor's size must both match. If the file grew or shrank during
  // the scan, the collected offsets could not be relied on.
  if (offset != s.size || KOVRA_TRY(fd_size(fd.get())) != s.size) return ambiguous("会话在扫描期间发生变化。");
  return kovra_core::ok();
}

std::optional<std::string> rollout_id(const fs::path& path) { return name_uuid(path); }

// `name_uuid` has checked the whole name first, so the 36 bytes from position 28 are known to be
// the first UUID. For a name with a single UUID the result equals that of `rollout_id`.
std::optional<std::string> stable_filename_id(const fs::path& path) {
  if (!name_uuid(path)) return std::nullopt;
  return lower(std::string_view(path.filename().native()).substr(28, 36));
}

// Compares component by component, so `/data/ab` does not pass as lying below `/data/a`, which a
// plain string prefix would allow. The root itself is not tested for being a link; the components
// below it are.
Result<void> safe(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *r != *p) return ambiguous("记录目标不在当前 Codex 数据目录中。");
  }
  fs::path walked = root;
  for (; p != path.end(); ++p) {
    const fs::path& part = *p;
    if (part.empty()) continue;  // a trailing separator
    if (part == "." || part == ".." || part.has_root_path()) return ambiguous("记录目标路径无效。");
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) {
      // A component that does not exist yet is accepted, so a path still to be created can be
      // checked. The loop goes on, since `.` and `..` must be refused in the rest as well.
      if (errno == ENOENT) continue;
      return KovraError::last_os_error();
    }
    if (S_ISLNK(st.st_mode)) return ambiguous("记录目标包含目录连接或符号链接。");
  }
  return kovra_core::ok();
}

// Maps an offset of the old file to the new one by adding the length differences of the changes
// before it. With an unchanged first line and a record at 200 that grows from 50 to 60 bytes, 200
// stays 200, 250 becomes 260, and 220 is refused because it lies inside the changed record.
// Offsets inside unchanged records are not detected.
Result<std::uint64_t> Session::boundary_after(std::uint64_t b) const {
  if (b == 0) return std::uint64_t{0};
  if (b < first_line.size() || b > size) return ambiguous("会话读取位置不是有效记录边界。");
  const auto signed_size = [](std::size_t n) { return static_cast<std::int64_t>(n); };
  std::int64_t delta = signed_size(migrated_first_line.size()) - signed_size(first_line.size());
  for (const auto& [k, change] : changes) {
    // The map is ordered by offset, so no later change can matter. A change that starts exactly at
    // `b` does not move `b`.
    if (k >= b) break;
    if (b < k + change.before.size()) return ambiguous("会话读取位置落在已修改记录内。");
    delta += signed_size(change.after.size()) - signed_size(change.before.size());
  }
  std::int64_t result = 0;
  // The upper bound is tested before the cast, since a larger value would turn negative as a
  // signed number.
  if (b > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_add_overflow(static_cast<std::int64_t>(b), delta, &result) || result < 0) {
    return ambiguous("会话读取位置超出范围。");
  }
  return static_cast<std::uint64_t>(result);
}

// Compares each length and not the sum: a record that grows by 3 and a later one that shrinks by 3
// cancel out at the end of the file, yet offsets between them move.
bool Session::offsets_changed() const {
  if (first_line.size() != migrated_first_line.size()) return true;
  for (const auto& [k, change] : changes) {
    if (change.before.size() != change.after.size()) return true;
  }
  return false;
}

// ---- Writing -------------------------------------------------------------

Staged::Staged(Staged&& other) noexcept
    : session(std::move(other.session)),
      temp_path(std::exchange(other.temp_path, {})),
      prior_body_hash(std::move(other.prior_body_hash)),
      staged_body_hash(std::move(other.staged_body_hash)),
      applied(other.applied) {}

// The temporary file held so far is deleted before the other one is taken over. `std::exchange`
// leaves the source's path empty, so its destructor does not delete the file that now belongs
// here.
Staged& Staged::operator=(Staged&& other) noexcept {
  if (this != &other) {
    if (!temp_path.empty()) ::unlink(temp_path.c_str());
    session = std::move(other.session);
    temp_path = std::exchange(other.temp_path, {});
    prior_body_hash = std::move(other.prior_body_hash);
    staged_body_hash = std::move(other.staged_body_hash);
    applied = other.applied;
  }
  return *this;
}

// A staged copy that was not applied is removed here; `apply` empties the path once the rename has
// used it up.
Staged::~Staged() {
  if (!temp_path.empty()) ::unlink(temp_path.c_str());
}

// The copy lies in the same directory as the session file, so the later rename stays within one
// file system and replaces the file in a single step.
fs::path temp_path(const fs::path& path) {
  const std::string name = kovra_core::encoding::utf8_lossy(path.filename().native());
  return path.parent_path() / ("." + name + ".kovra-recover-" + std::to_string(::getpid()) + "-" +
                               std::to_string(g_temp_counter.fetch_add(1)) + ".tmp");
}

// Scans the whole file without changing it. Unlike `migrate_routes`, it tolerates a line that
// cannot be parsed: the line still counts for hash and size, and just `contiguous` is lost. The
// first line takes part in the numbering but not in the body hash.
Result<Durable> durable(const Session& s) {
  Fd fd = KOVRA_TRY(open_read(s.path));
  LineReader reader(fd.get(), 8192);
  Sha256 digest;
  Durable d;
  std::uint64_t expected = 0;
  {
    const Json::json_pointer end("/payload/history_base/end_ordinal_exclusive");
    // A session that continues another one starts numbering where the earlier history ended: an
    // exclusive end of 40 makes 40 the first ordinal expected. Without that member, counting
    // starts at 0.
    if (s.meta.contains(end) && s.meta.at(end).is_number_unsigned()) expected = s.meta.at(end).get<std::uint64_t>();
  }
  std::uint64_t offset = 0;
  std::string line;
  bool first_seen = false;
  while (KOVRA_TRY(reader.next(line))) {
    if (!first_seen) {
      first_seen = true;
      if (line != s.first_line) return ambiguous("会话元数据在扫描后发生变化。");
    } else {
      digest.update(line);
    }
    auto decoded = json(line);
    bool complete = false;
    bool in_order = false;
    if (decoded.ok()) {
      const Json& v = *decoded;
      if (v.is_object()) {
        const auto type = v.find("type");
        if (line.ends_with("\n") && type != v.end() && type->is_string()) {
          for (const char* known : kKnownTypes) complete = complete || *type == known;
        }
        const auto ordinal = v.find("ordinal");
        if (ordinal != v.end() && ordinal->is_number_unsigned()) {
          const std::uint64_t o = ordinal->get<std::uint64_t>();
          // The next expected ordinal would wrap around to 0.
          if (o == std::numeric_limits<std::uint64_t>::max()) return ambiguous("会话序号超出范围。");
          if (o == expected) {
            d.ordinals[o] = {offset, offset + line.size()};
            in_order = true;
          }
          // Counting resumes from the ordinal found, even after a gap. For 0, 1, 3, 4 the record
          // with 3 is left out of `ordinals`, 4 is entered again, `contiguous` is false and the
          // next ordinal is 5.
          expected = o + 1;
        }
      }
    }
    if (!complete || !in_order) d.contiguous = false;
    offset += line.size();
  }
  if (!first_seen && !s.first_line.empty()) return ambiguous("会话元数据在扫描后发生变化。");
  if (offset != s.size || KOVRA_TRY(path_size(s.path)) != offset) return ambiguous("会话在扫描期间发生变化。");
  d.next_ordinal = expected;
  d.body_hash = digest.hex();
  d.size = offset;
  return d;
}

Result<Staged> stage(Session s, const Durable& d) {
  if (s.migrated_first_line.size() > kFirstLineCap) {
    return ambiguous("迁移后的会话元数据超过大小限制，已保留原记录。");
  }
  // The copy is made while `s` still holds its data; `s` is moved into the result afterwards. From
  // then on `staged` owns the temporary file and deletes it if it is dropped.
  auto [temp, hash] = KOVRA_TRY(
      copy_with_records(s.path, s.first_line, s.migrated_first_line, s.size, d.body_hash, s.changes));
  Staged staged;
  staged.session = std::move(s);
  staged.temp_path = std::move(temp);
  staged.prior_body_hash = d.body_hash;
  staged.staged_body_hash = std::move(hash);
  return staged;
}

// Copies line by line, swaps the records found at the given offsets, and returns the new file with
// the hash of its body. On success the caller must rename or delete that file. `rollback` uses the
// same method with the two sides exchanged.
Result<std::pair<fs::path, std::string>> copy_with_records(const fs::path& path,
                                                           std::string_view expected_first_line,
                                                           std::string_view first_line,
                                                           std::uint64_t expected_length,
                                                           std::string_view expected_body_hash,
                                                           const std::map<std::uint64_t, RecordChange>& replacements) {
  const fs::path temp = temp_path(path);
  bool created = false;
  auto fail = [&](KovraError e) -> KovraError {
    // The file is deleted only if this call created it. When `O_EXCL` fails because the name is
    // taken, the file found there belongs to someone else and stays.
    if (created) ::unlink(temp.c_str());
    return e;
  };
  auto source = open_read(path);
  if (!source.ok()) return fail(std::move(source).error());
  LineReader reader(source->get(), 8192);
  std::string line;
  auto got = reader.next(line);
  if (!got.ok()) return fail(std::move(got).error());
  auto length = fd_size(source->get());
  if (!length.ok()) return fail(std::move(length).error());
  if (line != expected_first_line || *length != expected_length) return fail(ambiguous("会话在写入前发生变化。"));
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return fail(KovraError::last_os_error());
  // Created private, then given the session file's permission bits.
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return fail(KovraError::last_os_error());
  created = true;
  // The mode passed to `open` is narrowed by the umask, which `fchmod` is not, so the bits match
  // those of the source.
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return fail(KovraError::last_os_error());
  if (auto w = write_all(out.get(), first_line); !w.ok()) return fail(std::move(w).error());
  Sha256 read_digest;
  Sha256 written_digest;
  std::uint64_t offset = expected_first_line.size();
  std::size_t used = 0;
  for (;;) {
    auto more = reader.next(line);
    if (!more.ok()) return fail(std::move(more).error());
    if (!*more) break;
    read_digest.update(line);
    std::string_view written = line;
    const auto it = replacements.find(offset);
    if (it != replacements.end()) {
      if (line != it->second.before) return fail(ambiguous("历史路由记录在写入前发生变化。"));
      written = it->second.after;
      ++used;
    }
    written_digest.update(written);
    if (auto w = write_all(out.get(), written); !w.ok()) return fail(std::move(w).error());
    offset += line.size();
  }
  // The checks come after the copying, when the whole body has been hashed in a single pass. A
  // replacement whose offset is not the start of a line would go unused, and the count in `used`
  // reveals that.
  if (read_digest.hex() != expected_body_hash || offset != expected_length || used != replacements.size()) {
    return fail(ambiguous("会话正文在写入前变化。"));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the session's
  // name pointing at an incomplete file.
  if (::fdatasync(out.get()) != 0) return fail(KovraError::last_os_error());
  return std::make_pair(temp, written_digest.hex());
}

// A rename is a change to the directory, so the directory itself has to be synced for the new
// entry to survive a crash.
Result<void> sync_parent(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return KovraError::last_os_error();
  return kovra_core::ok();
}

// The cheap checks of first line and size come first, then the whole body is hashed again. An
// error can also come from `sync_parent`, when the new file is already in place.
Result<void> apply(Staged& staged) {
  const Session& s = staged.session;
  const std::string current = KOVRA_TRY(first(s.path));
  if (current != s.first_line || KOVRA_TRY(path_size(s.path)) != s.size) return ambiguous("会话在提交前发生变化。");
  const Durable now = KOVRA_TRY(durable(s));
  if (now.body_hash != staged.prior_body_hash) return ambiguous("会话在提交前发生变化。");
  if (kovra_core::atomic::fs_ops().rename(staged.temp_path.c_str(), s.path.c_str()) != 0) {
    return KovraError::last_os_error();
  }
  // The temporary name no longer exists, so the destructor must not try to delete it.
  staged.temp_path.clear();
  // Set before the directory sync, so that `rollback` still acts if the sync fails.
  staged.applied = true;
  return sync_parent(s.path);
}

// Expects the session's lines and changes to be the same as at staging, since the new size is
// worked out from them. First line, size and body hash must all match what `stage` wrote.
Result<void> verify_applied(const Staged& staged) {
  const Session& s = staged.session;
  const std::uint64_t expected = KOVRA_TRY(s.boundary_after(s.size));
  Fd fd = KOVRA_TRY(open_read(s.path));
  LineReader reader(fd.get(), 65536);
  std::string line;
  const bool any = KOVRA_TRY(reader.next(line));
  if ((any ? line : std::string()) != s.migrated_first_line || KOVRA_TRY(fd_size(fd.get())) != expected) {
    return ambiguous("会话在提交前发生变化。");
  }
  Sha256 digest;
  while (KOVRA_TRY(reader.next(line))) digest.update(line);
  if (digest.hex() != staged.staged_body_hash) return ambiguous("会话正文在提交前发生变化。");
  return kovra_core::ok();
}

// Does nothing for a copy that was not applied. Otherwise it writes a second copy with the old
// records and renames that one, so the current file stays whole until the old content is complete.
Result<void> rollback(Staged& staged) {
  if (!staged.applied) return kovra_core::ok();
  const Session& s = staged.session;
  const std::uint64_t current = KOVRA_TRY(s.boundary_after(s.size));
  std::map<std::uint64_t, RecordChange> reverse;
  for (const auto& [k, change] : s.changes) {
    // Keys must be offsets in the file as it is now. If the first line grew by 5 bytes, the first
    // changed record moves from 300 to 305, and its old and new texts trade places.
    reverse.emplace(KOVRA_TRY(s.boundary_after(k)), RecordChange{change.after, change.before});
  }
  auto [temp, hash] = KOVRA_TRY(
      copy_with_records(s.path, s.migrated_first_line, s.first_line, current, staged.staged_body_hash, reverse));
  // The copy has checked its source against the staged hash; this compares the restored body with
  // the original one. On a mismatch the migrated file stays in place.
  if (hash != staged.prior_body_hash) {
    ::unlink(temp.c_str());
    return ambiguous("回滚正文校验失败，已保留当前记录。");
  }
  if (kovra_core::atomic::fs_ops().rename(temp.c_str(), s.path.c_str()) != 0) {
    KovraError e = KovraError::last_os_error();
    ::unlink(temp.c_str());
    return e;
  }
  staged.applied = false;
  return sync_parent(s.path);
}

// Edits the migrated first line in memory, so it has to run before `stage` copies that line. More
// digits lengthen the line: going from 999 to 1000 adds one byte and moves the offsets that
// `boundary_after` returns for this session.
Result<void> set_history_base(Session& s, std::uint64_t offset) {
  Json decoded = KOVRA_TRY(json(s.migrated_first_line));
  const Json::json_pointer ptr("/payload/history_base/end_byte_offset");
  if (decoded.contains(ptr) && decoded.at(ptr).is_number_unsigned() && decoded.at(ptr).get<std::uint64_t>() == offset) {
    return kovra_core::ok();
  }
  // Just the digits are replaced, which leaves the rest of the line byte for byte the same. The
  // name must match once in the whole line, or the edit could hit another member.
  const std::vector<match::Range> found = match::digits_matches(s.migrated_first_line, "end_byte_offset");
  if (found.size() != 1) return ambiguous("分页引用位置不明确。");
  std::string line = s.migrated_first_line.substr(0, found[0].begin) + std::to_string(offset) +
                     s.migrated_first_line.substr(found[0].end);
  Json expected = decoded;
  if (!expected.contains(Json::json_pointer("/payload/history_base")) ||
      !expected.at(Json::json_pointer("/payload/history_base")).is_object()) {
    return ambiguous("分页引用变更范围无法确认。");
  }
  expected[ptr] = offset;
  auto check = json(line);
  // `s` is assigned only after this comparison, so a refusal leaves the session as it was.
  if (!check.ok() || !json_util::equal(*check, expected)) return ambiguous("分页引用变更范围无法确认。");
  s.migrated_first_line = std::move(line);
  return kovra_core::ok();
}

}  // namespace kovra_migrate::recover::files
