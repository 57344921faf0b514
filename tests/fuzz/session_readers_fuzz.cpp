// The session browser's readers of other programs' files: Codex and Claude
// Code JSON Lines, Gemini CLI chats (document or log) and OpenCode parts.
// None of them crashes or fails on content; a transcript they accept writes
// as JSON that reads back unchanged, every page agrees with the whole read,
// and a Gemini chat they accept reads back the same from its own JSON form.
// The light scanner gives what parsing every line (or chat) whole gives,
// in the transcripts and in the exported Markdown.
// What a read prints grows with the input, never faster: however deeply
// its values nest, a page's text stays within a fixed multiple of the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "app/sessions/file_index.h"
#include "app/sessions/gemini.h"
#include "app/sessions/library.h"
#include "app/sessions/opencode.h"

namespace {

namespace s = kovra_app::sessions;

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = std::filesystem::temp_directory_path() / ("session-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d / "chats");
    return d;
  }();
  return dir;
}

// Indentation costs two bytes a level on every printed line, up to the
// printer's depth bound; the notices add a constant.
void bounded(const s::Transcript& t, std::size_t input) {
  std::size_t printed = 0;
  for (const s::Message& m : t.messages)
    for (const s::Block& b : m.blocks) printed += b.text.size() + b.name.size();
  if (printed > (2 * s::kValueDepth + 8) * input + 4096) std::abort();
}

void round_trip(const s::Transcript& t) {
  const std::string text = s::to_json(t).dump(-1, ' ', false, s::Json::error_handler_t::replace);
  const s::Json back = s::Json::parse(text, nullptr, false);
  if (back.is_discarded() || back.dump(-1, ' ', false, s::Json::error_handler_t::replace) != text) std::abort();
  if (t.messages.size() > t.total) std::abort();
}

void check_file(const std::filesystem::path& path, const std::string& agent) {
  const s::Source source{path, agent, false, path.parent_path()};
  s::forget_summaries();
  auto whole = s::parse_range(source, 0, 200);
  auto header = s::parse_range(source, 0, 0);
  if (whole.ok() != header.ok()) std::abort();
  {
    // The light scanner reads every line as parsing it whole does.
    s::ScopedFullParse full;
    s::forget_summaries();
    auto parsed = s::parse_range(source, 0, 200);
    if (parsed.ok() != whole.ok()) std::abort();
    if (parsed.ok() && s::to_json(*parsed) != s::to_json(*whole)) std::abort();
  }
  if (!whole.ok()) {
    // (A Gemini chat that is not UTF-8 is the system error of such text.)
    if (whole.error().code() != kovra_core::ErrorCode::ConfigAmbiguous && agent != "gemini") std::abort();
    return;
  }
  round_trip(*whole);
  bounded(*whole, static_cast<std::size_t>(std::filesystem::file_size(path)));
  if (!header->messages.empty() || header->total != whole->total || header->revision != whole->revision ||
      header->session != whole->session)
    std::abort();
  if (whole->total > 1) {
    auto second = s::parse_range(source, 1, 1);
    if (!second.ok() || second->messages.size() != 1 || !(second->messages[0] == whole->messages[1])) std::abort();
  }
}

// The Markdown of every message, as the export writes it from a whole read
// (texts the scanner leaves in the line included).
std::string exported(const s::Source& source, bool full) {
  std::optional<s::ScopedFullParse> parsed;
  if (full) parsed.emplace();
  s::forget_summaries();
  std::string out;
  auto whole = s::read_all_messages(source, [&](const s::MessageView& m, bool fallback) {
    out += fallback ? "F" : "M";
    s::markdown_message(out, m);
  });
  if (!whole.ok()) return "!" + whole.error().to_string();
  return out + (whole->fallback ? "F" : "M") + s::to_json(whole->transcript).dump();
}

void check_export(const std::filesystem::path& path, const std::string& agent) {
  const s::Source source{path, agent, false, path.parent_path()};
  if (exported(source, false) != exported(source, true)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path file = scratch() / "chats" / "session-f.jsonl";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  check_file(file, "codex");
  check_file(file, "claude");
  check_file(file, "gemini");
  check_export(file, "codex");
  check_export(file, "claude");
  check_export(file, "gemini");

  std::size_t corrupt = 0;
  auto doc = s::gemini::parse_session_text(bytes, corrupt);
  if (doc.ok()) {
    const std::string text = doc->dump(-1, ' ', false, s::Json::error_handler_t::replace);
    std::size_t again_corrupt = 0;
    auto again = s::gemini::parse_session_text(text, again_corrupt);
    if (!again.ok() || again->dump(-1, ' ', false, s::Json::error_handler_t::replace) != text) std::abort();
  }
  {
    // A chat document read from the scanned text reads as the parsed one.
    const s::Source chat{file, "gemini", false, scratch()};
    auto t = s::gemini::parse(chat);
    s::ScopedFullParse full;
    auto parsed = s::gemini::parse(chat);
    if (t.ok() != parsed.ok()) std::abort();
    if (!t.ok() && t.error().to_string() != parsed.error().to_string()) std::abort();
    if (t.ok()) {
      if (s::to_json(*t) != s::to_json(*parsed)) std::abort();
      round_trip(*t);
      bounded(*t, bytes.size());
    }
  }

  // OpenCode's parts come from its own database; copying them into a list
  // recurses once per level, as the store's reader never does.
  const s::Json value = s::parse_json(bytes);
  if (!value.is_discarded()) {
    std::vector<s::Json> parts = value.is_array() ? std::vector<s::Json>(value.begin(), value.end())
                                                  : std::vector<s::Json>{value};
    const std::vector<s::Block> blocks = s::opencode::read_parts(parts);
    if (blocks.size() < parts.size() || blocks.size() > 2 * parts.size()) std::abort();
    for (const s::Block& b : blocks)
      if (b.data_url && b.kind != "image") std::abort();
  }
  return 0;
}
