// Token counts of one upstream reply, read from the usage block of each of
// the four protocols. The proxy records them; the reply conversion carries
// them into the Chat Completions form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/local_proxy/json_ops.h"

namespace kovra_app::local_proxy::usage_parser {

// Of a reply, or of one event of a stream, the members the readers below
// look at: its counts, names and ids, and of the members that hold them
// whether each is there and of what kind. Read straight from the text, or
// taken from a value where that reading gives up; either way the readers
// give what they give of the whole value.
class ReplyFields {
 public:
  // Reads the object `text` as json_ops::parse() reads it, every member
  // checked. False where its fast reader gives up on the text or the text
  // is not an object: the caller then decides with the text's value.
  bool read(std::string_view text);
  // The same members of the object `value`.
  void take(const nlohmann::ordered_json& value);
  // Gives up the storage of the texts read when it holds more than `bytes`.
  void release(std::size_t bytes);

  // A top-level member that is there and not null.
  bool has(std::string_view key) const;
  // A top-level member's text, when it is a string.
  std::optional<std::string_view> text(std::string_view key) const;

  static constexpr std::size_t kPaths = 63;

 private:
  friend struct FieldsAccess;
  std::array<json_ops::Picked, kPaths> slots_;
  std::string texts_;
};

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

  // The readers above as a reply of `protocol` calls for: Anthropic, Gemini,
  // else by the usage block's kind of counts (Chat Completions or
  // Responses). None for a body that is not an object.
  static std::optional<TokenUsage> from_reply(const nlohmann::ordered_json& body, std::string_view protocol);
  static std::optional<TokenUsage> from_reply(const ReplyFields& body, std::string_view protocol);

  // Streams, from their events' payloads in arrival order. None when the
  // stream carried no counts (all of them 0).
  // Anthropic: message_start's counts; a later message_delta replaces the
  // input (with its cache counts) only when it is smaller or the first, and
  // otherwise fills only the cache counts still 0.
  static std::optional<TokenUsage> from_claude_stream_events(const std::vector<nlohmann::ordered_json>& events);
  static std::optional<TokenUsage> from_claude_stream_events(const std::vector<ReplyFields>& events);
  // Gemini: the last chunk with usage metadata; the first model and id.
  static std::optional<TokenUsage> from_gemini_stream_chunks(const std::vector<nlohmann::ordered_json>& chunks);
  static std::optional<TokenUsage> from_gemini_stream_chunks(const std::vector<ReplyFields>& chunks);
  // Responses events or Chat Completions chunks: the first
  // "response.completed" event decides, else the last event with
  // Responses counts, else the last Chat chunk with usage (its id, when it
  // has none, the stream's first).
  static std::optional<TokenUsage> from_codex_stream_events_auto(const std::vector<nlohmann::ordered_json>& events);
  static std::optional<TokenUsage> from_codex_stream_events_auto(const std::vector<ReplyFields>& events);

  // The usage row's key: "session:" and the reply id, scoped by (client,
  // provider id) when given; without an id a key unique to this process,
  // "proxy-<pid>-<UTC µs>-<sequence>".
  std::string dedup_request_id(const std::optional<std::pair<std::string_view, std::string_view>>& scope) const;

  bool operator==(const TokenUsage&) const = default;
};

}  // namespace kovra_app::local_proxy::usage_parser
