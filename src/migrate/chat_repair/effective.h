// The effective context of each conversation: what Codex would send to the
// model if the chat continued now, rebuilt across forks (history bases),
// compactions and sub-agents, and judged for tool records without call_id.
// Pure computation on records already in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/formats/json.h"

namespace kovra_migrate::chat_repair::effective {

using kovra_core::json::Json;

struct Tool {
  std::optional<std::string> call_id;
  std::optional<std::string> name;
  bool is_call = false;

  // Absent unless the value's "type" is one of the four tool types.
  static std::optional<Tool> from_value(const Json& value);
};

struct HistoryBase {
  std::string thread_id;
  std::uint64_t end_byte_offset = 0;
  std::optional<std::uint64_t> end_ordinal_exclusive;

  bool operator==(const HistoryBase&) const = default;
};

enum class FailureClass { Tls, RequestFormat, Compaction, Other };

struct Record {
  std::optional<std::uint64_t> ordinal;
  std::optional<HistoryBase> history_base;
  bool history_uncertain = false;
  bool subagent = false;
  std::optional<std::vector<Tool>> replacement;
  bool compacted_without_replacement = false;
  std::vector<Tool> guardian;
  bool embedded_missing_call_id = false;
  std::optional<Tool> tool;
  bool starts_turn = false;
  bool completes_turn = false;
  std::optional<FailureClass> failure;
  std::uint64_t line = 0;
  std::uint64_t end = 0;

  static Record from_value(const Json& value, std::uint64_t line, std::uint64_t end);
};

struct Session {
  std::string id;
  std::vector<Record> records;
  std::optional<std::string> rollout_id;
};

struct Located {
  const Tool* tool = nullptr;
  std::size_t session = 0;
  std::uint64_t line = 0;
  bool embedded = false;
};

struct ContextFailure {
  enum Kind { MissingBase, AmbiguousBase, InvalidBoundary, Cycle, Uncertain };
  Kind kind = MissingBase;
  std::size_t session = 0;
};

struct Notice {
  std::string code;
  std::string message;
  std::uint64_t line = 0;
};

struct Assessment {
  std::vector<Notice> notices;
  std::set<std::uint64_t> missing;
  std::set<std::uint64_t> uncertain;
  bool failed = false;
};

// Empty, or only Unicode white space.
bool blank_text(const std::string& s);

inline constexpr std::size_t kMaxChain = 64;
inline constexpr std::size_t kMaxContext = 500000;

// The context of session `index` made of its first `limit` records, or why
// it cannot be rebuilt.
std::variant<std::vector<Located>, ContextFailure> context(const std::vector<Session>& sessions, std::size_t index,
                                                           std::size_t limit, std::vector<std::size_t>& chain);

std::vector<Assessment> inspect(const std::vector<Session>& sessions);

}  // namespace kovra_migrate::chat_repair::effective
