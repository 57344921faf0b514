// A Chat Completions reply's text straight into an Anthropic Messages
// reply's text. The reply's text (the assistant's words, tool call names)
// is checked once and copied as it stands wherever its bytes are already
// what the writer writes; a tool call's arguments go through the same
// reading and writing as response(). Anything this reader does not take
// gives up, and the caller converts through values, so that what it gives is
// always response()'s text.
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/convert_text.h"
#include "core/formats/json.h"

namespace kovra_app::local_proxy::convert {

namespace reply_text {
namespace {

using namespace scan;

// A usage count as the hub reads it: a JSON integer of digits alone that
// fits in 64 bits. Anything else (a sign, a fraction, an exponent, a larger
// number, another kind) gives up, and the values decide.
bool count(Scanner& in, int depth, std::uint64_t& out) {
  std::string_view span;
  if (!in.skip(depth, span) || span.empty()) return false;
  const auto [end, error] = std::from_chars(span.data(), span.data() + span.size(), out);
  return error == std::errc() && end == span.data() + span.size();
}

// A small string member decoded (a finish reason), or nothing for another
// kind; false on a repeat.
bool small_string(Scanner& in, int depth, bool& seen, std::optional<std::string>& out) {
  if (seen) return false;
  seen = true;
  if (in.peek() == '"') return in.string(out.emplace());
  return pass(in, depth);
}

struct Counts {
  bool seen = false;
  std::uint64_t prompt = 0, completion = 0, cached = 0, written = 0;
};

// A count member, at most once.
bool count_once(Scanner& in, int depth, bool& seen, std::uint64_t& out) {
  if (seen) return false;
  seen = true;
  return count(in, depth, out);
}

// "usage" of the reply (nesting 1), and its "prompt_tokens_details".
bool usage(Scanner& in, Counts& c, std::string& key) {
  if (c.seen) return false;
  c.seen = true;
  bool prompt = false, completion = false, details = false, cached = false, written = false;
  return members(in, key, [&] {
    if (key == "prompt_tokens") return count_once(in, 2, prompt, c.prompt);
    if (key == "completion_tokens") return count_once(in, 2, completion, c.completion);
    if (key != "prompt_tokens_details") return pass(in, 2);
    if (details) return false;
    details = true;
    return members(in, key, [&] {
      if (key == "cached_tokens") return count_once(in, 3, cached, c.cached);
      if (key == "cache_write_tokens") return count_once(in, 3, written, c.written);
      return pass(in, 3);
    });
  });
}

// What the reply's one choice gives the Anthropic reply.
struct Choice {
  Kept content;
  Kept calls;
  bool has_finish = false;
  std::optional<std::string> finish;
};

// "choices" (nesting 1): exactly one choice, an object with a message.
bool choices(Scanner& in, Choice& choice, bool& seen, std::string& key) {
  if (seen || in.peek() != '[') return false;
  seen = true;
  in.open();
  bool first = true;
  if (in.element(first) != Step::Item) return false;
  bool has_message = false;
  const bool read = members(in, key, [&] {
    if (key == "finish_reason") return small_string(in, 3, choice.has_finish, choice.finish);
    if (key != "message") return pass(in, 3);
    if (has_message) return false;
    has_message = true;
    return keep_members(in, 4, key, {{"content", &choice.content}, {"tool_calls", &choice.calls}});
  });
  return read && has_message && in.element(first) == Step::End;
}

// One tool call of the message (an element at nesting 5) as a tool_use
// block.
bool tool_use(Scanner& in, std::string& out, std::string& key) {
  Kept id, function;
  if (!keep_members(in, 6, key, {{"id", &id}, {"function", &function}})) return false;
  if (!function.seen || function.is_string) return false;
  Scanner fn(function.span);
  Kept name, arguments;
  if (!keep_members(fn, 7, key, {{"name", &name}, {"arguments", &arguments}})) return false;
  if (!fn.finish() || !name.is_string || !arguments.is_string) return false;
  std::string decoded;
  if (!Scanner(arguments.literal.text).string(decoded)) return false;
  Result<kovra_core::json::Doc> input = kovra_core::json::parse(decoded);
  if (!input.ok()) return false;
  out += R"({"type":"tool_use","id":)";
  if (!id.seen) {
    out += "null";
  } else if (id.is_string) {
    if (!put(out, id.literal)) return false;
  } else {
    Json value;
    if (!json_ops::read_exact(id.span, value) || !put_value(out, value)) return false;
  }
  out += R"(,"name":)";
  if (!put(out, name.literal)) return false;
  out += R"(,"input":)";
  if (!put_value(out, std::move(input.value()).take())) return false;
  out += '}';
  return true;
}

// The content blocks: the text when there is any, then the tool calls.
bool blocks(const Choice& choice, std::string& out, std::string& key) {
  out += '[';
  bool any = false;
  if (choice.content.seen && !(!choice.content.is_string && choice.content.span == "null")) {
    const std::size_t at = out.size();
    out += R"({"type":"text","text":)";
    const std::size_t text_at = out.size();
    if (!put_text(out, choice.content)) return false;
    if (std::string_view(out).substr(text_at) == R"("")") {
      out.resize(at);
    } else {
      out += '}';
      any = true;
    }
  }
  if (choice.calls.seen) {
    if (choice.calls.is_string) return false;
    Scanner in(choice.calls.span);
    if (in.peek() != '[') return false;
    in.open();
    bool first = true;
    for (;;) {
      const Step step = in.element(first);
      if (step == Step::End) break;
      if (step == Step::Fault) return false;
      separate(out, any);
      if (!tool_use(in, out, key)) return false;
    }
    if (!in.finish()) return false;
  }
  out += ']';
  return true;
}

void put_count(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, n);
  (void)error;
  out.append(digits, end);
}

std::uint64_t minus(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

std::optional<std::string> chat_to_anthropic(
    std::string_view text, std::string_view model,
    const std::function<std::optional<std::uint32_t>()>& one_hour) {
  Scanner in(text);
  Choice choice;
  Counts counts;
  bool has_choices = false;
  std::string key;
  const bool read = members(in, key, [&] {
    if (key == "choices") return choices(in, choice, has_choices, key);
    if (key == "usage") return usage(in, counts, key);
    return pass(in, 1);
  });
  if (!read) return std::nullopt;
  if (!in.finish() || !has_choices) return std::nullopt;

  std::string out;
  out.reserve(text.size() + 256);
  out += R"({"id":)";
  if (!json_ops::write_string(out, id("msg"))) return std::nullopt;
  out += R"(,"type":"message","role":"assistant","model":)";
  if (!json_ops::write_string(out, model)) return std::nullopt;
  out += R"(,"content":)";
  if (!blocks(choice, out, key)) return std::nullopt;
  const std::string_view finish =
      choice.finish ? std::string_view(*choice.finish) : std::string_view();
  out += R"(,"stop_reason":)";
  out += finish == "length"       ? R"("max_tokens")"
         : finish == "tool_calls" ? R"("tool_use")"
                                  : R"("end_turn")";
  out += R"(,"stop_sequence":null)";
  if (counts.seen) {
    out += R"(,"usage":{"input_tokens":)";
    put_count(out, minus(minus(counts.prompt, counts.cached), counts.written));
    out += R"(,"output_tokens":)";
    put_count(out, counts.completion);
    out += R"(,"cache_read_input_tokens":)";
    put_count(out, counts.cached);
    out += R"(,"cache_creation_input_tokens":)";
    put_count(out, counts.written);
    if (const auto hour = one_hour ? one_hour() : std::nullopt) {
      out += R"(,"cache_creation":{"ephemeral_1h_input_tokens":)";
      put_count(out, *hour);
      out += '}';
    }
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace
}  // namespace reply_text

std::optional<std::string> response_text(
    std::string_view client_format, std::string_view upstream_format, std::string_view text,
    std::string_view model, const std::function<std::optional<std::uint32_t>()>& one_hour) {
  if (client_format != kAnthropic || upstream_format != kOpenaiChat) return std::nullopt;
  return reply_text::chat_to_anthropic(text, model, one_hour);
}

}  // namespace kovra_app::local_proxy::convert
