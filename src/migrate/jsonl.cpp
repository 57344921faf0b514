/*
 * Takes the provider and conversation id from the first line of a session file. The reader gathers
 * chunks up to the first line feed or the cap, and the parser then cleans the line, parses it and
 * checks its shape. Failing to open or read the file is an error, while a line that is no usable
 * record gives an empty optional.
 */
#include "migrate/jsonl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/encoding.h"
#include "core/fd.h"
#include "core/formats/json.h"
#include "migrate/json_util.h"

namespace kovra_migrate::jsonl {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Sets `cut` to the byte length of the last character if it is white space and leaves it alone
// otherwise: text ending in NBSP, the bytes C2 A0, gives 2. In valid UTF-8 a matching suffix is a
// whole code point.
bool ends_with_space(std::string_view s, std::size_t& cut) {
  // Unicode white space at the end (ASCII, NEL, NBSP and the U+2000 block
  // among others), one code point at a time.
  static constexpr std::string_view kMulti[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
                                                "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
                                                "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
                                                "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                                "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return false;
  const char c = s.back();
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
    cut = 1;
    return true;
  }
  for (std::string_view m : kMulti) {
    if (s.ends_with(m)) {
      cut = m.size();
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<SessionMeta> parse_session_meta(std::string_view first_line) {
  const std::string text = kovra_core::encoding::utf8_lossy(first_line);
  // A cheap test that spares most parsing work for other lines. It looks at the raw text, so a
  // line that spells either word with escapes is passed over too.
  if (text.find("session_meta") == std::string::npos || text.find("model_provider") == std::string::npos) {
    return std::nullopt;
  }
  // `body` is only a view into `text`, which has to stay alive and unchanged until the parse is
  // done.
  std::string_view body = text;
  while (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  std::size_t cut = 0;
  while (ends_with_space(body, cut)) body.remove_suffix(cut);
  kovra_core::Result<kovra_core::json::Doc> doc = kovra_core::json::parse(body);
  if (!doc.ok() || json_util::has_duplicates(*doc)) return std::nullopt;
  const kovra_core::json::Json& v = doc->value();
  if (!v.is_object()) return std::nullopt;
  const auto type = v.find("type");
  if (type == v.end() || !type->is_string() || type->get_ref<const std::string&>() != "session_meta") {
    return std::nullopt;
  }
  const auto payload = v.find("payload");
  if (payload == v.end() || !payload->is_object()) return std::nullopt;
  const auto provider = payload->find("model_provider");
  if (provider == payload->end() || !provider->is_string()) return std::nullopt;
  SessionMeta meta;
  meta.model_provider = provider->get<std::string>();
  // The id is optional: when it is missing or not text, the provider is still returned.
  const auto id = payload->find("id");
  if (id != payload->end() && id->is_string()) meta.id = id->get<std::string>();
  return meta;
}

kovra_core::Result<std::optional<SessionMeta>> read_session_meta(const std::filesystem::path& path) {
  kovra_core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return kovra_core::KovraError::last_os_error();
  std::string line;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing and is simply repeated.
      if (errno == EINTR) continue;
      return kovra_core::KovraError::last_os_error();
    }
    if (n == 0) break;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const std::size_t lf = chunk.find('\n');
    // The line feed is kept and counts towards the cap. A file without one ends at end of file
    // with what was gathered, and an empty file gives an empty line, which parses to no metadata.
    line.append(chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1));
    if (lf != std::string_view::npos) break;
    // Tested after each chunk, so a file without line ends costs at most the cap plus one buffer
    // of memory.
    if (line.size() > kScanLineCap) return std::optional<SessionMeta>{};
  }
  // A line feed leaves the loop before the test above, so the length is tested again. A line of
  // exactly 4194304 bytes still passes.
  if (line.size() > kScanLineCap) return std::optional<SessionMeta>{};
  return parse_session_meta(line);
}

}  // namespace kovra_migrate::jsonl
