#include "app/local_proxy/usage_parser.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string_view>

#include "app/local_proxy/json_ops.h"

namespace kovra_app::local_proxy::usage_parser {

namespace {

using json_ops::Json;
using json_ops::member;

// The count at a path of members, when it is a non-negative integer.
std::optional<std::uint64_t> count_at(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* at = &root;
  for (std::string_view key : path) {
    at = member(*at, key);
    if (at == nullptr) return std::nullopt;
  }
  std::uint64_t n = 0;
  if (!json_ops::non_negative_integer(*at, n)) return std::nullopt;
  return n;
}

bool present(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* at = &root;
  for (std::string_view key : path) {
    at = member(*at, key);
    if (at == nullptr) return false;
  }
  return true;
}

std::uint32_t low32(std::uint64_t n) { return static_cast<std::uint32_t>(n & 0xffffffffu); }

std::uint32_t low32(const std::optional<std::uint64_t>& n) { return n ? low32(*n) : 0; }

// The first of the paths whose count is a non-zero integer.
std::uint32_t first_non_zero(const Json& body,
                             std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (const auto& path : paths) {
    auto n = count_at(body, path);
    if (n && *n != 0) return low32(*n);
  }
  return 0;
}

// The first of the paths that is present, when it is an integer.
std::uint32_t first_present(const Json& body,
                            std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (const auto& path : paths) {
    if (present(body, path)) return low32(count_at(body, path));
  }
  return 0;
}

void cache_counts(const Json& body, TokenUsage& u) {
  u.cache_read_tokens = first_non_zero(body, {{"usage", "cache_read_input_tokens"},
                                              {"usage", "input_tokens_details", "cached_tokens"},
                                              {"usage", "prompt_tokens_details", "cached_tokens"},
                                              {"usage", "prompt_cache_hit_tokens"}});
  u.cache_write_tokens = first_present(body, {{"usage", "cache_creation_input_tokens"},
                                              {"usage", "input_tokens_details", "cache_write_tokens"},
                                              {"usage", "prompt_tokens_details", "cache_write_tokens"}});
}

std::optional<std::string> string_at(const Json& body, std::string_view key) {
  const std::string* s = json_ops::string_member(body, key);
  if (s == nullptr) return std::nullopt;
  return *s;
}

// The member `key` when it is a non-empty string.
std::optional<std::string> reply_id(const Json& body, std::string_view key) {
  auto id = string_at(body, key);
  if (id && id->empty()) return std::nullopt;
  return id;
}

std::uint32_t claude_cache_creation_1h_tokens(const Json& usage) {
  return low32(count_at(usage, {"cache_creation", "ephemeral_1h_input_tokens"}));
}

std::optional<TokenUsage> openai_style(const Json& body, std::string_view in, std::string_view out) {
  if (member(body, "usage") == nullptr) return std::nullopt;
  auto input = count_at(body, {"usage", in});
  auto output = count_at(body, {"usage", out});
  if (!input || !output) return std::nullopt;
  TokenUsage u;
  u.input_tokens = low32(*input);
  u.output_tokens = low32(*output);
  cache_counts(body, u);
  u.model = string_at(body, "model");
  u.response_id = reply_id(body, "id");
  return u;
}

}  // namespace

std::optional<TokenUsage> TokenUsage::from_openai_response(const Json& body) {
  return openai_style(body, "prompt_tokens", "completion_tokens");
}

std::optional<TokenUsage> TokenUsage::from_codex_response(const Json& body) {
  return openai_style(body, "input_tokens", "output_tokens");
}

std::optional<TokenUsage> TokenUsage::from_claude_response(const Json& body) {
  if (member(body, "usage") == nullptr) return std::nullopt;
  auto input = count_at(body, {"usage", "input_tokens"});
  auto output = count_at(body, {"usage", "output_tokens"});
  if (!input || !output) return std::nullopt;
  TokenUsage u;
  u.input_tokens = low32(*input);
  u.output_tokens = low32(*output);
  u.cache_read_tokens = low32(count_at(body, {"usage", "cache_read_input_tokens"}));
  u.cache_write_tokens = low32(count_at(body, {"usage", "cache_creation_input_tokens"}));
  u.cache_write_1h_tokens =
      low32(count_at(body, {"usage", "cache_creation", "ephemeral_1h_input_tokens"}));
  u.model = string_at(body, "model");
  u.response_id = reply_id(body, "id");
  return u;
}

std::optional<TokenUsage> TokenUsage::from_gemini_response(const Json& body) {
  if (member(body, "usageMetadata") == nullptr) return std::nullopt;
  auto prompt = count_at(body, {"usageMetadata", "promptTokenCount"});
  auto total = count_at(body, {"usageMetadata", "totalTokenCount"});
  if (!prompt || !total) return std::nullopt;
  TokenUsage u;
  u.input_tokens = low32(*prompt);
  u.output_tokens = low32(*total >= *prompt ? *total - *prompt : 0);
  u.cache_read_tokens = low32(count_at(body, {"usageMetadata", "cachedContentTokenCount"}));
  u.model = string_at(body, "modelVersion");
  u.response_id = reply_id(body, "responseId");
  return u;
}

std::optional<TokenUsage> TokenUsage::from_claude_stream_events(const std::vector<Json>& events) {
  TokenUsage u;
  // Whether the input count came from a message_delta.
  bool input_from_delta = false;
  for (const Json& event : events) {
    const std::string* type = json_ops::string_member(event, "type");
    if (type == nullptr) continue;
    if (*type == "message_start") {
      const Json* m = member(event, "message");
      if (m == nullptr) continue;
      if (!u.model) u.model = string_at(*m, "model");
      if (!u.response_id) u.response_id = reply_id(*m, "id");
      const Json* usage = member(*m, "usage");
      if (usage == nullptr) continue;
      if (auto n = count_at(*usage, {"input_tokens"})) u.input_tokens = low32(*n);
      u.cache_read_tokens = low32(count_at(*usage, {"cache_read_input_tokens"}));
      u.cache_write_tokens = low32(count_at(*usage, {"cache_creation_input_tokens"}));
      u.cache_write_1h_tokens = claude_cache_creation_1h_tokens(*usage);
    } else if (*type == "message_delta") {
      const Json* usage = member(event, "usage");
      if (usage == nullptr) continue;
      if (auto n = count_at(*usage, {"output_tokens"})) u.output_tokens = low32(*n);
      const auto in = count_at(*usage, {"input_tokens"});
      const auto read = count_at(*usage, {"cache_read_input_tokens"});
      const auto write = count_at(*usage, {"cache_creation_input_tokens"});
      const std::uint32_t d_in = low32(in);
      if (in && d_in > 0 &&
          (u.input_tokens == 0 || d_in < u.input_tokens || (input_from_delta && d_in == u.input_tokens))) {
        u.input_tokens = d_in;
        input_from_delta = true;
        if (read) u.cache_read_tokens = low32(*read);
        if (write) {
          u.cache_write_tokens = low32(*write);
          u.cache_write_1h_tokens = claude_cache_creation_1h_tokens(*usage);
        }
      } else {
        // Counts held from earlier events stay; a delta only fills gaps.
        if (read && u.cache_read_tokens == 0) u.cache_read_tokens = low32(*read);
        if (write && u.cache_write_tokens == 0) {
          u.cache_write_tokens = low32(*write);
          u.cache_write_1h_tokens = claude_cache_creation_1h_tokens(*usage);
        }
      }
    }
  }
  if (u.input_tokens == 0 && u.output_tokens == 0 && u.cache_read_tokens == 0 && u.cache_write_tokens == 0) {
    return std::nullopt;
  }
  return u;
}

std::optional<TokenUsage> TokenUsage::from_gemini_stream_chunks(const std::vector<Json>& chunks) {
  std::uint64_t prompt = 0, total = 0, cached = 0;
  TokenUsage u;
  for (const Json& chunk : chunks) {
    if (const Json* meta = member(chunk, "usageMetadata")) {
      prompt = count_at(*meta, {"promptTokenCount"}).value_or(0);
      total = count_at(*meta, {"totalTokenCount"}).value_or(0);
      cached = count_at(*meta, {"cachedContentTokenCount"}).value_or(0);
    }
    if (!u.model) u.model = string_at(chunk, "modelVersion");
    if (!u.response_id) u.response_id = reply_id(chunk, "responseId");
  }
  if (prompt == 0 && total == 0) return std::nullopt;
  u.input_tokens = low32(prompt);
  u.output_tokens = low32(total >= prompt ? total - prompt : 0);
  u.cache_read_tokens = low32(cached);
  return u;
}

std::optional<TokenUsage> TokenUsage::from_codex_stream_events_auto(const std::vector<Json>& events) {
  // 1. The first completed Responses event with its response decides.
  for (const Json& event : events) {
    const std::string* type = json_ops::string_member(event, "type");
    const Json* r = member(event, "response");
    if (type == nullptr || *type != "response.completed" || r == nullptr) continue;
    const Json* usage = member(*r, "usage");
    if (usage == nullptr) return std::nullopt;
    if (member(*usage, "prompt_tokens") != nullptr) return from_openai_response(*r);
    if (member(*usage, "input_tokens") != nullptr) return from_codex_response(*r);
    return std::nullopt;
  }
  // 2. The last event with Responses-style counts of its own.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!present(*it, {"usage", "input_tokens"})) continue;
    if (auto u = from_codex_response(*it)) return u;
  }
  // 3. The last Chat chunk with usage; its id, when it has none, is the
  // first one the stream gave.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const Json* usage = member(*it, "usage");
    if (usage == nullptr || usage->is_null()) continue;
    auto u = from_openai_response(*it);
    if (u && !u->response_id) {
      for (const Json& event : events) {
        if ((u->response_id = reply_id(event, "id"))) break;
      }
    }
    return u;
  }
  return std::nullopt;
}

std::string TokenUsage::dedup_request_id(const std::optional<std::pair<std::string, std::string>>& scope) const {
  static std::atomic<std::uint64_t> sequence{0};
  if (!response_id) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return "proxy-" + std::to_string(::getpid()) + "-" + std::to_string(static_cast<std::int64_t>(micros)) +
           "-" + std::to_string(sequence.fetch_add(1));
  }
  if (!scope) return "session:" + *response_id;
  return "session:" + scope->first + ":" + scope->second + ":" + *response_id;
}

}  // namespace kovra_app::local_proxy::usage_parser
