// Hand-made tool homes for the session browser tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/sessions/library.h"
#include "support/temp_dir.h"

namespace kovra_test::sessions {

using kovra_app::sessions::SessionLibrary;
using OJson = nlohmann::ordered_json;

// A library whose roots all lie in one temporary folder (link-free: the
// folder's real path).
struct Homes {
  // Declared first because base is built from it: members initialise in declaration order, and
  // canonical() throws unless the folder already exists.
  TempDir dir;
  std::filesystem::path base = std::filesystem::canonical(dir.path());
  std::filesystem::path codex = base / "codex";
  std::filesystem::path claude = base / "claude";
  std::filesystem::path gemini = base / "gemini";
  std::filesystem::path opencode_db = base / "opencode" / "opencode.db";
  std::filesystem::path storage = base / "opencode" / "storage";

  // Only hands over paths and creates nothing on disk; a test writes the files it needs before or
  // after this call. page_budget keeps the library's default.
  SessionLibrary library() const {
    SessionLibrary lib;
    lib.codex_home = codex;
    lib.claude_dir = claude;
    lib.gemini_dir = gemini;
    lib.opencode_db = opencode_db;
    lib.opencode_storage = storage;
    return lib;
  }
};

// Writes a file, making its folders first.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  // The qualified name is needed: unqualified, the call would find this function again and recurse
  // without end.
  kovra_test::write_file(p, bytes);
}

// dump() escapes line feeds inside strings, so a record never spans two lines, and the closing
// newline lets a caller append raw text as a line of its own.
inline std::string lines(const std::vector<OJson>& records) {
  std::string out;
  for (const OJson& r : records) out += r.dump() + "\n";
  return out;
}

inline OJson codex_meta(const std::string& id, const std::string& cwd = "/home/user/p") {
  return OJson{{"timestamp", "2025-01-05T10:00:00Z"}, {"type", "session_meta"},
               {"payload", {{"id", id}, {"cwd", cwd}}}};
}

// Any role other than "user" gets an output_text block.
inline OJson codex_msg(const std::string& role, const std::string& text) {
  return OJson{{"timestamp", "2025-01-05T10:00:01Z"},
               {"type", "response_item"},
               {"payload",
                {{"type", "message"},
                 {"role", role},
                 {"content", OJson::array({{{"type", role == "user" ? "input_text" : "output_text"}, {"text", text}}})}}}};
}

inline OJson claude_msg(const std::string& sid, const std::string& role, const OJson& content,
                        const std::string& mid = "") {
  OJson m{{"role", role}, {"content", content}};
  // Without mid the message carries neither id nor usage. Records sharing a mid repeat the same 10
  // and 5 tokens, so one count can be told from a sum.
  if (!mid.empty()) {
    m["id"] = mid;
    m["usage"] = {{"input_tokens", 10}, {"output_tokens", 5}};
  }
  return OJson{{"type", role}, {"sessionId", sid}, {"cwd", "/home/user/c"}, {"timestamp", "2025-02-01T00:00:00Z"},
               {"message", m}};
}

// The two ids differ in their first digit only.
inline constexpr const char* kUuid = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
inline constexpr const char* kUuid2 = "1199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

}  // namespace kovra_test::sessions
