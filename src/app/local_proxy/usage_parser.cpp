#include "app/local_proxy/usage_parser.h"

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
  u.response_id = string_at(body, "id");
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
  auto id = string_at(body, "id");
  if (id && !id->empty()) u.response_id = std::move(id);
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
  u.response_id = string_at(body, "responseId");
  return u;
}

}  // namespace kovra_app::local_proxy::usage_parser
