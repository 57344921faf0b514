/*
 * Turns the session records into JSON and gives the stores the pieces they build those records
 * from: lookups in parsed JSON, value and title texts, timestamps, identifiers, images and counts.
 * The lookups answer null or an empty text when a key or type does not fit, so a store can probe a
 * document of unknown shape. Size is bounded along the way: parse_json() refuses deep nesting
 * before parsing, image_block() limits what is decoded, page_room() sets a message's room and
 * TextRoom::fit() spends it block by block.
 */
#include "app/sessions/records.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/rfc3339.h"

namespace kovra_app::sessions {

namespace {

constexpr std::string_view kImagePlaceholder = "图片记录（外部地址、未知格式或超过 512 KiB，未加载）";
// A cheap test before decoding: 512 KiB is 524288 bytes, which takes 699052 base64 characters, so
// an image within kImageBytes passes it.
constexpr std::size_t kImageDataChars = 700'000;
constexpr std::size_t kImageBytes = 512 * 1024;

Json opt(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json to_json(const Block& b) {
  Json j = Json::object();
  if (b.data_url) j["data_url"] = *b.data_url;
  j["kind"] = b.kind;
  j["name"] = b.name;
  j["text"] = b.text;
  return j;
}

Json to_json(const Message& m) {
  Json blocks = Json::array();
  for (const Block& b : m.blocks) blocks.push_back(to_json(b));
  Json j = Json::object();
  j["role"] = m.role;
  j["timestamp"] = m.timestamp;
  j["blocks"] = std::move(blocks);
  return j;
}

Json to_json(const Statistics& s) {
  Json j = Json::object();
  j["user_messages"] = s.user_messages;
  j["assistant_messages"] = s.assistant_messages;
  j["tool_calls"] = s.tool_calls;
  j["input_tokens"] = opt(s.input_tokens);
  j["output_tokens"] = opt(s.output_tokens);
  return j;
}

Json to_json(const Session& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["session_id"] = s.session_id;
  j["title"] = s.title;
  j["project"] = s.project;
  j["agent"] = s.agent;
  j["updated_at"] = s.updated_at;
  j["archived"] = s.archived;
  j["message_count"] = s.message_count;
  j["storage"] = s.storage;
  return j;
}

Json to_json(const Transcript& t) {
  Json messages = Json::array();
  for (const Message& m : t.messages) messages.push_back(to_json(m));
  Json j = Json::object();
  j["statistics"] = to_json(t.statistics);
  j["revision"] = t.revision;
  j["session"] = to_json(t.session);
  j["messages"] = std::move(messages);
  j["total"] = t.total;
  j["resume_command"] = t.resume_command ? Json(*t.resume_command) : Json(nullptr);
  j["warnings"] = t.warnings;
  return j;
}

Json to_json(const Catalog& c) {
  Json sessions = Json::array();
  for (const Session& s : c.sessions) sessions.push_back(to_json(s));
  Json j = Json::object();
  j["sessions"] = std::move(sessions);
  j["warnings"] = c.warnings;
  return j;
}

KovraError refusal(std::string_view message) {
  return KovraError(kovra_core::ErrorCode::ConfigAmbiguous, std::string(message));
}

// Each refusal() has the same error code, so the whole text is compared; a refusal with other
// wording, such as the one remove() gives for a changed revision, does not count.
bool changed_while_read(const KovraError& e) {
  if (e.code() != kovra_core::ErrorCode::ConfigAmbiguous) return false;
  const std::string& m = e.message();
  return m == kTranscriptChanging || m == kGeminiChanging || m == kLegacyChanging;
}

std::string path_text(const std::filesystem::path& p) {
  return kovra_core::encoding::utf8_lossy(p.native());
}

// An archived codex file is hashed under the path it would have in "sessions", so archiving keeps
// its id: /c/archived_sessions/x/a becomes /c/sessions/x/a. A path outside the root, whose
// relative form starts with "..", is hashed as it stands.
std::string id(const Source& source) {
  std::filesystem::path p = source.path;
  if (source.agent == "codex" && source.archived && !source.root.empty() &&
      source.root.filename() == "archived_sessions") {
    const std::filesystem::path rel = p.lexically_relative(source.root);
    if (!rel.empty() && *rel.begin() != "..") p = source.root.parent_path() / "sessions" / rel;
  }
  return kovra_core::digest::sha256_hex(source.agent + ":" + path_text(p));
}

// Takes the 8-4-4-4-12 form of a UUID, dashes at 8, 13, 18 and 23 and hex digits elsewhere. As
// nothing else gets through, the id in the command holds no space or shell character that would
// need quoting.
std::optional<std::string> resume(std::string_view agent, std::string_view session_id) {
  if (session_id.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = session_id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  std::string word;
  if (agent == "codex") word = "resume";
  else if (agent == "claude" || agent == "gemini") word = "--resume";
  else return std::nullopt;
  return std::string(agent) + " " + word + " " + std::string(session_id);
}

// The pointer leads into value, so value must outlive it unchanged. A value that is no object
// gives null like a missing key, which lets lookups be chained.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string text(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

namespace {

std::string scalar_text(const Json& v) {
  try {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "";
  }
}

}  // namespace

// Moves the cut back while the byte after it is a UTF-8 continuation byte: for a character at
// offsets 9 to 11 and a limit of 10, the cut falls to 9. The notice is appended whatever the
// length, so whether a value is too long is for the caller to decide.
void cut_long_value(std::string& out) {
  std::size_t n = std::min(kValueBytes, out.size());
  while (n > 0 && n < out.size() && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
  out.resize(n);
  out += kLongNotice;
}

namespace {

// A parsed document for indented_text.
struct JsonTree {
  using Value = Json;
  using Place = Json::const_iterator;
  bool container(const Json& v) const { return v.is_structured(); }
  bool object(const Json& v) const { return v.is_object(); }
  Place first(const Json& v) const { return v.cbegin(); }
  Place last(const Json& v) const { return v.cend(); }
  void scalar(std::string& out, const Json& v) const { out += scalar_text(v); }
  void name(std::string& out, const Place& p) const { out += scalar_text(Json(p.key())); }
  const Json& value(const Place& p) const { return *p; }
  Place next(Place p) const { return ++p; }
};

}  // namespace

std::string value_text(const Json* value) {
  if (!value) return "null";
  if (value->is_string()) return value->get<std::string>();
  return indented_text(JsonTree{}, *value);
}

// Counts nesting first, so a document deeper than kJsonDepth is discarded without building a tree;
// brackets inside strings do not count. Broken JSON comes back discarded too instead of throwing,
// so is_discarded() is the test for both.
Json parse_json(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonDepth) return Json(Json::value_t::discarded);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return Json::parse(text, nullptr, false);
}

Block block(std::string kind, std::string name, std::string text) {
  return Block{std::nullopt, std::move(kind), std::move(name), std::move(text)};
}

std::uint64_t block_size(const Block& b) {
  std::uint64_t n = add_sat(b.name.size(), b.text.size());
  return b.data_url ? add_sat(n, b.data_url->size()) : n;
}

// A block that fits is kept whole and its size taken from left. The first that does not fit uses
// up the room, its text cut if some of it can stay; each later block is emptied and gives false,
// so the kept blocks are the leading ones.
bool TextRoom::fit(Block& b) {
  if (!cut) {
    const std::uint64_t size = block_size(b);
    if (size <= left) {
      left -= size;
      ++kept;
      return true;
    }
    cut = true;
    // What is left after the name (and an image's address, which is never
    // cut) goes to the start of the text.
    const std::uint64_t fixed = add_sat(b.name.size(), b.data_url ? b.data_url->size() : 0);
    if (fixed < left && !b.text.empty()) {
      // The block was larger than left, so n is below the text's size and b.text[n] can be read.
      // With 10 bytes left, a 3-byte name and 20 bytes of text, n starts at 7 and steps back to
      // the start of a character.
      std::size_t n = static_cast<std::size_t>(left - fixed);
      while (n > 0 && (static_cast<unsigned char>(b.text[n]) & 0xC0) == 0x80) --n;
      if (n > 0) {
        b.text.resize(n);
        b.text.shrink_to_fit();
        b.data_url.reset();
        left = 0;
        ++kept;
        return true;
      }
    }
    left = 0;
  }
  std::string().swap(b.text);
  b.data_url.reset();
  return false;
}

// Needs a room used for no other message, as kept is taken as the number of this message's leading
// blocks.
void fit_message(Message& m, TextRoom& room) {
  for (Block& b : m.blocks) room.fit(b);
  if (room.cut) m.blocks.resize(room.kept);
}

// The first message leaves place for kPageCutNotice. A later one gets one byte more than is left:
// with a budget of 1000 and 400 used the room is 601, so a message of 601 bytes comes out uncut
// yet past the budget. A full page still gives 1.
std::uint64_t page_room(std::size_t page_size, std::uint64_t page_bytes, std::uint64_t budget) {
  if (page_size == 0) {
    const std::uint64_t note = kPageCutNotice.size();
    return budget > note ? budget - note : 0;
  }
  return budget > page_bytes ? budget - page_bytes + 1 : 1;
}

// Whatever does not fit ends in the placeholder: an address that is no base64 data URL, another
// media type, too much data, or bytes that do not match the type. A base64 source goes before
// image_url.
Block image_block(const Json& item) {
  Block placeholder = block("image", "", std::string(kImagePlaceholder));
  std::optional<std::string> address;
  if (const Json* u = member(item, "image_url")) {
    if (u->is_string()) address = u->get<std::string>();
    else if (const Json* url = member(*u, "url"); url && url->is_string()) address = url->get<std::string>();
  }
  std::string media;
  std::string data;
  const Json* source = member(item, "source");
  if (source && text(*source, "type") == "base64") {
    const Json* mt = member(*source, "media_type");
    const Json* d = member(*source, "data");
    if (!mt || !mt->is_string() || !d || !d->is_string()) return placeholder;
    media = mt->get<std::string>();
    data = d->get<std::string>();
  } else {
    if (!address || address->size() < 5 || address->rfind("data:", 0) != 0) return placeholder;
    const std::size_t marker = address->find(";base64,");
    if (marker == std::string::npos) return placeholder;
    // In "data:image/png;base64,AAAA" the marker is at 14: the type is the 9 characters from 5,
    // and the data starts at 22.
    media = address->substr(5, marker - 5);
    data = address->substr(marker + 8);
  }
  if (data.size() > kImageDataChars) return placeholder;
  if (media != "image/png" && media != "image/jpeg" && media != "image/webp") return placeholder;
  std::optional<std::string> bytes = kovra_core::encoding::base64_decode(data);
  if (!bytes || bytes->size() > kImageBytes) return placeholder;
  const std::string& b = *bytes;
  bool ok = false;
  // The leading bytes must bear out the declared type; in WebP bytes 4 to 7 hold a length and are
  // passed over.
  if (media == "image/png") ok = b.size() >= 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
  else if (media == "image/jpeg") ok = b.size() >= 3 && b.compare(0, 3, "\xff\xd8\xff") == 0;
  else ok = b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0;
  if (!ok) return placeholder;
  Block image = block("image", "", "会话内嵌图片");
  image.data_url = "data:" + media + ";base64," + kovra_core::encoding::base64_encode(b);
  return image;
}

void add_statistics(Statistics& running, const Message& message) {
  if (message.role == "user") ++running.user_messages;
  if (message.role == "assistant") ++running.assistant_messages;
  for (const Block& b : message.blocks)
    if (b.kind == "tool_call") ++running.tool_calls;
}

Statistics statistics(const std::vector<Message>& messages,
                      std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens) {
  Statistics s;
  for (const Message& m : messages) add_statistics(s, m);
  if (tokens) {
    s.input_tokens = tokens->first;
    s.output_tokens = tokens->second;
  }
  return s;
}

std::string first_chars(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < s.size() && count < limit) {
    char32_t cp = 0;
    const std::size_t n = kovra_core::encoding::decode_utf8_at(s, i, cp);
    // A byte that does not decode counts as one character; without the step of 1 the loop would
    // stand on it until limit was reached and lose the rest.
    i += n == 0 ? 1 : n;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string title_line(std::string_view s) {
  std::string cut = first_chars(s, kTitleChars);
  for (char& c : cut)
    if (c == '\n' || c == '\r') c = ' ';
  return cut;
}

std::string utc_text(std::int64_t seconds, std::uint32_t nanos) {
  if (!kovra_core::rfc3339::format_utc_z(seconds, nanos)) return "";
  return kovra_core::rfc3339::format(seconds, nanos, 0);
}

std::string millis_text(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  std::int64_t rest = millis % 1000;
  // Division rounds toward zero, but the nanoseconds must not be negative: -1 gives seconds 0 and
  // rest -1, corrected to second -1 and 999 ms.
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  return utc_text(seconds, static_cast<std::uint32_t>(rest) * 1'000'000u);
}

std::optional<std::uint64_t> as_unsigned(const Json* v) {
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace kovra_app::sessions
