// Token counts of one upstream reply, read from the usage block of each of
// the four protocols. The proxy records them; the reply conversion carries
// them into the Chat Completions form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kovra_app::local_proxy::usage_parser {

struct TokenUsage {
  std::optional<std::string> model;
  std::optional<std::string> response_id;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_write_tokens = 0;
  std::uint32_t cache_write_1h_tokens = 0;

  // Each reader takes the whole reply body. Counts are non-negative JSON
  // integers reduced to their low 32 bits; a count that is absent or of
  // another kind is 0, except the ones a reader requires (then: none).

  // Chat Completions: "usage"."prompt_tokens" and "completion_tokens".
  static std::optional<TokenUsage> from_openai_response(const nlohmann::ordered_json& body);
  // Responses: "usage"."input_tokens" and "output_tokens".
  static std::optional<TokenUsage> from_codex_response(const nlohmann::ordered_json& body);
  // Anthropic Messages: "usage"."input_tokens" and "output_tokens".
  static std::optional<TokenUsage> from_claude_response(const nlohmann::ordered_json& body);
  // Gemini: "usageMetadata"."promptTokenCount" and "totalTokenCount".
  static std::optional<TokenUsage> from_gemini_response(const nlohmann::ordered_json& body);

  // Streams, from their events' payloads in arrival order. None when the
  // stream carried no counts (all of them 0).
  // Anthropic: message_start's counts; a later message_delta replaces the
  // input (with its cache counts) only when it is smaller or the first, and
  // otherwise fills only the cache counts still 0.
  static std::optional<TokenUsage> from_claude_stream_events(const std::vector<nlohmann::ordered_json>& events);
  // Gemini: the last chunk with usage metadata; the first model and id.
  static std::optional<TokenUsage> from_gemini_stream_chunks(const std::vector<nlohmann::ordered_json>& chunks);
  // Responses events or Chat Completions chunks: the first
  // "response.completed" event decides, else the last event with
  // Responses counts, else the last Chat chunk with usage (its id, when it
  // has none, the stream's first).
  static std::optional<TokenUsage> from_codex_stream_events_auto(const std::vector<nlohmann::ordered_json>& events);

  // The usage row's key: "session:" and the reply id, scoped by (client,
  // provider id) when given; without an id a key unique to this process,
  // "proxy-<pid>-<UTC µs>-<sequence>".
  std::string dedup_request_id(const std::optional<std::pair<std::string, std::string>>& scope) const;

  bool operator==(const TokenUsage&) const = default;
};

}  // namespace kovra_app::local_proxy::usage_parser
