// Token counts of one upstream reply, read from the usage block of each of
// the four protocols. The proxy records them; the reply conversion carries
// them into the Chat Completions form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

  bool operator==(const TokenUsage&) const = default;
};

}  // namespace kovra_app::local_proxy::usage_parser
