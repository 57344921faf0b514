// Gemini CLI chats: one JSON document, or a JSON Lines log of a header,
// messages, "$set" updates and "$rewindTo" rewinds, read whole (at most
// 32 MiB) into one transcript.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/sessions/library.h"
#include "app/sessions/records.h"

namespace kovra_app::sessions::gemini {

inline constexpr std::size_t kMaxFile = 32ull * 1024 * 1024;
inline constexpr std::size_t kMaxMessages = 20000;

// A chat file name: ".jsonl", or ".json" with no ".jsonl" sibling.
bool is_session_file(const std::filesystem::path& path);

class MessageLog {
 public:
  void upsert(const Json& message);
  void rewind_to(const std::string& id);
  void clear();
  const std::vector<Json>& messages() const { return messages_; }

 private:
  std::vector<Json> messages_;
  std::map<std::string, std::size_t> positions_;
};

// The chat document of a file's text, with the log form folded into one.
// `corrupt_lines` counts non-blank lines that are not JSON (log form only).
Result<Json> parse_session_text(std::string_view text, std::size_t& corrupt_lines);

std::vector<Block> content_blocks(const Json& parts);

// What a read of a chat fills: everything; the header, counts, revision and
// warnings with messages whose blocks carry no text (all a list row needs);
// or everything but the revision (a digest of the whole file), for a reader
// that does not compare it. With a sink, every message goes to it in order
// instead of into the transcript, its texts left in a scanned chat where
// they are values of it; `header`, when given, has the session's title and
// project before the first message.
enum class Parts { Whole, Header, Messages };
Result<Transcript> parse(const Source& source, Parts parts = Parts::Whole, const MessageSink* sink = nullptr,
                         const HeaderSink* header = nullptr);

}  // namespace kovra_app::sessions::gemini
