// The read-only diagnosis of a Codex home's chat histories: the site rule,
// the canonical home, the safe-path rule every chat-repair file access goes
// through, and the bounded scan that builds a repair plan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/formats/json.h"
#include "migrate/chat_repair/records.h"

namespace kovra_migrate::chat_repair::scanner {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxDepth = 24;
inline constexpr std::size_t kMaxFiles = 20000;
inline constexpr std::uint64_t kLineLimit = 8388608;
inline constexpr std::uint64_t kTotalLimit = 17179869184ULL;
inline constexpr std::size_t kMaxIssues = 20000;
inline constexpr int kStateRows = 20001;

// The bytes as UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy(std::string_view bytes);

kovra_core::Result<void> validate_site(std::string_view site);
kovra_core::Result<fs::path> canonical_home(const fs::path& home);
kovra_core::Result<void> unchanged_home(const fs::path& home, const fs::path& expected);
// `relative` joined onto the canonical `home` one plain component at a time;
// links refused except links to folders below "sessions" and
// "archived_sessions", which are resolved.
kovra_core::Result<fs::path> safe(const fs::path& home, const fs::path& relative);

std::optional<std::string> rollout_id(const fs::path& name);

// Appends one issue; `informational` follows from the code.
void issue(Plan& plan, const fs::path& path, std::uint64_t line, std::string_view code, std::string_view message,
           bool repairable);
bool informational(std::string_view code);
bool missing_id(const kovra_core::json::Json& payload);
// The same-length edit that turns a cross-chat notification recorded as a
// call-less tool output into a user message, or nothing.
std::optional<Edit> notification(const kovra_core::json::Json& value, std::string_view raw, std::uint64_t start);
kovra_core::Result<std::string> token(const Plan& plan);

// How the scan treats a file it read before: Remembered takes what reading
// it gave while its identity, length and times are unchanged (only files
// left alone for a while before they were read are remembered); Fresh reads
// every file, as the repair run does before it writes.
enum class Reading { Remembered, Fresh };
// More than `max_files` entries under the two folders refuse the scan.
kovra_core::Result<Plan> build_observed(const fs::path& home, std::string_view site,
                                        Reading reading = Reading::Remembered, std::size_t max_files = kMaxFiles);
// Forgets every remembered file (tests).
void forget_files();

// The state-database step of the scan: conversations listed there whose
// file was not read and is gone.
kovra_core::Result<void> missing_indexes(Plan& plan);

}  // namespace kovra_migrate::chat_repair::scanner
