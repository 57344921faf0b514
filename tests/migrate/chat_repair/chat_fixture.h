// Codex homes for the chat-repair tests: session lines of the kinds the
// diagnosis judges (the repairable cross-chat notification among them),
// zstd-compressed files made with libzstd, and a process table without Codex.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../codex_home.h"

namespace chat_fixture {

namespace fs = std::filesystem;

inline constexpr const char* kSite = "kovrani";

// {"type":"session_meta",...} with a history base when given.
std::string meta(const std::string& id, const std::string& extra_payload = "");
// A user message record.
std::string user(const std::string& text);
// The notification recorded as a tool output without a call; `id_pad`
// characters of "id" leave room for the longer user message.
std::string notification(const std::string& text = "hello from another chat", std::size_t id_pad = 120,
                         const std::string& extra = "");
std::string call(const std::string& call_id, const std::string& name);
std::string output(const std::optional<std::string>& call_id, const std::string& name);
std::string event(const std::string& type, const std::string& message = "");

// One zstd frame of `bytes` (level 3).
std::string zstd(const std::string& bytes);

// A Codex home whose process table shows no Codex.
class Home {
 public:
  Home();
  const fs::path& path() const { return home_.path(); }
  const kovra_migrate_test::CodexHome& codex() const { return home_; }
  fs::path write(const std::string& rel, const std::string& bytes) const { return home_.file(rel, bytes); }
  // sessions/2025/03/01/rollout-...-<id>.jsonl (".zst" appended and the
  // bytes compressed when `compressed`).
  std::string session(const std::string& id, const std::vector<std::string>& lines, bool compressed = false,
                      const std::string& folder = "sessions/2025/03/01") const;

 private:
  kovra_migrate_test::CodexHome home_;
  kovra_migrate_test::FakeProcessSource none_;
  kovra_platform::ScopedProcessSource scoped_;
};

std::string join(const std::vector<std::string>& lines);

}  // namespace chat_fixture
