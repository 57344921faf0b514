// An Anthropic Messages request's text straight into a Chat Completions
// request's text. The long texts of a conversation (message content, the
// system prompt) are checked once and copied as they stand wherever their
// bytes are already what the writer writes; the small members (tools, tool
// choice, numbers, metadata) go through values and the same routines as
// request(). Anything this reader does not take gives up, and the caller
// converts through values, so that what it gives is always request()'s text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/convert_detail.h"
#include "app/local_proxy/convert_text.h"

namespace kovra_app::local_proxy::convert {

using namespace detail;

namespace {

using namespace scan;

// The buffers of one message's blocks, kept between messages.
struct Blocks {
  // Each string collects finished JSON elements joined by commas, without surrounding brackets.
  // message() adds the brackets for parts and calls, while tools holds whole "tool" messages that
  // go straight into the messages array.
  std::string parts, calls, tools;
  bool any_part = false, any_call = false;
  // Scratch strings that clear() leaves alone, since each is emptied or overwritten where it is
  // used. key is shared by message() and block(): reading a block's members overwrites the
  // message's key, so message() must not look at b.key again after a block until it has read its
  // next member.
  std::string key, type, arguments;
  void clear() {
    parts.clear();
    calls.clear();
    tools.clear();
    any_part = any_call = false;
  }
};

// One content block, the scanner on its '{' (blocks stand at nesting 4).
bool block(Scanner& in, Blocks& b, bool& any_message) {
  if (in.peek() != '{') return false;
  in.open();
  // Members may come in any order, with "type" possibly last, so the values are only kept here and
  // nothing is written until the whole object has been read.
  Kept type, text, id, name, tool_use_id, input, content, source;
  bool first = true;
  for (;;) {
    const Step step = in.member(first, b.key);
    if (step == Step::End) break;
    if (step == Step::Fault) return false;
    const std::pair<std::string_view, Kept*> members[] = {
        {"type", &type},   {"text", &text},         {"id", &id},           {"name", &name},
        {"tool_use_id", &tool_use_id}, {"input", &input}, {"content", &content}, {"source", &source}};
    Kept* kept = nullptr;
    for (const auto& [key, slot] : members) {
      if (b.key == key) kept = slot;
    }
    std::string_view span;
    // A known member is kept and an unknown one is skipped, so extra members of a block vanish
    // from the output without stopping the conversion.
    if (kept != nullptr ? !keep(in, 5, *kept) : !in.skip(5, span)) return false;
  }
  if (!type.is_string) return false;
  b.type.clear();
  // The kept literal is still in its JSON spelling, so a second scanner decodes it. A type written
  // with escapes then compares equal to the plain word.
  if (!Scanner(type.literal.text).string(b.type)) return false;
  if (b.type == "text") {
    if (!text.is_string) return false;
    separate(b.parts, b.any_part);
    b.parts += R"({"type":"text","text":)";
    if (!put(b.parts, text.literal)) return false;
    b.parts += '}';
    return true;
  }
  if (b.type == "image") {
    Json value;
    if (!source.seen || !json_ops::read_exact(source.span, value)) return false;
    const std::string* source_type = json_ops::string_member(value, "type");
    const std::string* media_type = json_ops::string_member(value, "media_type");
    const std::string* data = json_ops::string_member(value, "data");
    // Only base64 images are built here. Another source type, or a missing media type or data,
    // gives up on the whole request, not just on this block.
    if (source_type == nullptr || *source_type != "base64" || media_type == nullptr || data == nullptr) {
      return false;
    }
    separate(b.parts, b.any_part);
    b.parts += R"({"type":"image_url","image_url":{"url":)";
    if (!json_ops::write_string(b.parts, data_url(*media_type, *data))) return false;
    b.parts += "}}";
    return true;
  }
  if (b.type == "tool_use") {
    if (!id.is_string || !name.is_string) return false;
    b.arguments.clear();
    // Chat Completions carries arguments as a string holding JSON, so the input is written twice:
    // first as JSON into b.arguments, then as a string literal. An input of {"a":1} ends up as
    // "{\"a\":1}", and a missing input as the string "null".
    if (input.seen) {
      Json value;
      if (!json_ops::read_exact(input.span, value) || !put_value(b.arguments, value)) return false;
    } else {
      b.arguments = "null";
    }
    separate(b.calls, b.any_call);
    b.calls += R"({"id":)";
    if (!put(b.calls, id.literal)) return false;
    b.calls += R"(,"type":"function","function":{"name":)";
    if (!put(b.calls, name.literal)) return false;
    b.calls += R"(,"arguments":)";
    if (!json_ops::write_string(b.calls, b.arguments)) return false;
    b.calls += "}}";
    return true;
  }
  if (b.type == "tool_result") {
    if (!tool_use_id.is_string) return false;
    // The flag here is the message count handed in by message(), not one of the Blocks flags,
    // because this text becomes a message of its own and needs a comma if any message stands
    // before it.
    separate(b.tools, any_message);
    b.tools += R"({"role":"tool","tool_call_id":)";
    if (!put(b.tools, tool_use_id.literal)) return false;
    b.tools += R"(,"content":)";
    if (!put_text(b.tools, content)) return false;
    b.tools += '}';
    return true;
  }
  // A block type not handled above ends the text conversion of the whole request.
  return false;
}

// One message, the scanner on its '{' (messages stand at nesting 2).
bool message(Scanner& in, std::string& out, Blocks& b, bool& any_message) {
  if (in.peek() != '{') return false;
  in.open();
  b.clear();
  // "content" may come before "role", so nothing goes to out until the closing brace. String
  // content is held as a literal and blocks gather in b.
  Kept role;
  bool content_seen = false;
  Literal content_text;
  bool content_is_text = false;
  bool first = true;
  // The tool messages come before the message itself and take their
  // separators from the same count: the message's own is settled below.
  bool any = any_message;
  for (;;) {
    const Step step = in.member(first, b.key);
    if (step == Step::End) break;
    if (step == Step::Fault) return false;
    if (b.key == "role") {
      if (!keep(in, 3, role)) return false;
    } else if (b.key == "content") {
      // A second "content" gives up; otherwise the blocks of both would run together.
      if (content_seen) return false;
      content_seen = true;
      const char c = in.peek();
      if (c == '"') {
        content_is_text = true;
        if (!in.string_literal(content_text.text, content_text.canonical)) return false;
      } else if (c == '[') {
        in.open();
        bool first_block = true;
        for (;;) {
          const Step s = in.element(first_block);
          if (s == Step::End) break;
          if (s == Step::Fault || !block(in, b, any)) return false;
        }
      } else {
        // Content that is neither a string nor an array, such as null, is not taken.
        return false;
      }
    } else {
      std::string_view span;
      if (!in.skip(3, span)) return false;
    }
  }
  if (!role.is_string || !content_seen) return false;
  if (content_is_text) {
    separate(out, any_message);
    out += R"({"role":)";
    if (!put(out, role.literal)) return false;
    out += R"(,"content":)";
    if (!put(out, content_text)) return false;
    out += '}';
    return true;
  }
  // Tool results go ahead of the rest of the message wherever they stood among its blocks: [text,
  // tool_result] gives the tool message first, then the message with the text.
  out += b.tools;
  // This must come before the separate() below. If the first message holds one tool result and one
  // text, any_message is still false here while any is true, and without the copy no comma would
  // stand between the two messages written.
  any_message = any;
  // A message made only of tool results adds nothing further, and one with an empty content array
  // leaves no trace in the output.
  if (!b.any_part && !b.any_call) return true;
  separate(out, any_message);
  out += R"({"role":)";
  if (!put(out, role.literal)) return false;
  out += R"(,"content":)";
  if (b.any_part) {
    out += '[';
    out += b.parts;
    out += ']';
  } else {
    // Tool calls without text or images still get a content member, set to null.
    out += "null";
  }
  if (b.any_call) {
    out += R"(,"tool_calls":[)";
    out += b.calls;
    out += ']';
  }
  out += '}';
  return true;
}

// The system message for the kept "system".
bool system_message(std::string& out, const Kept& system) {
  // No comma is written here, since the callers place this message differently: one appends it to
  // out, the other inserts it in front of messages already written.
  out += R"({"role":"system","content":)";
  if (!put_text(out, system)) return false;
  out += '}';
  return true;
}

// Messages are written as they are scanned, while the other members are kept and written after the
// end of the input, so their output order is fixed whatever the input order. On false, out may
// hold a partial request and must be dropped.
bool anthropic_to_chat(std::string_view text, std::string_view model, bool checked, std::string& out) {
  Scanner in(text, checked);
  if (in.peek() != '{') return false;
  in.open();
  out.reserve(text.size() + 256);
  // Its length is also the position where a late system message is inserted, so nothing may be
  // written before it.
  constexpr std::string_view kHead = R"({"messages":[)";
  out += kHead;
  bool any_message = false;
  bool messages_seen = false;
  bool system_placed = false;
  Kept thinking, system, temperature, top_p, metadata, stop, parallel, max_output_tokens, max_tokens, tools,
      tool_choice;
  const std::pair<std::string_view, Kept*> kept_members[] = {
      {"thinking", &thinking},       {"system", &system},
      {"temperature", &temperature}, {"top_p", &top_p},
      {"metadata", &metadata},       {"stop", &stop},
      {"parallel_tool_calls", &parallel}, {"max_output_tokens", &max_output_tokens},
      {"max_tokens", &max_tokens},   {"tools", &tools},
      {"tool_choice", &tool_choice},
  };
  Blocks blocks;
  std::string key;
  bool first = true;
  for (;;) {
    const Step step = in.member(first, key);
    if (step == Step::End) break;
    if (step == Step::Fault) return false;
    if (key == "text" || key == "response_format") return false;  // refused
    if (key == "messages") {
      if (messages_seen || in.peek() != '[') return false;
      messages_seen = true;
      // A system prompt read before the messages goes first at once.
      if (system.seen) {
        if (!system_message(out, system)) return false;
        // Marks the array as started, so the first conversation message gets its comma.
        any_message = system_placed = true;
      }
      in.open();
      bool first_message = true;
      for (;;) {
        const Step s = in.element(first_message);
        if (s == Step::End) break;
        if (s == Step::Fault || !message(in, out, blocks, any_message)) return false;
      }
      continue;
    }
    Kept* kept = nullptr;
    for (const auto& [name, slot] : kept_members) {
      if (key == name) kept = slot;
    }
    std::string_view span;
    // Members not in the list are dropped. "model" and "stream" are among them: the output takes
    // its model from the argument and always says "stream":false.
    if (kept != nullptr ? !keep(in, 1, *kept) : !in.skip(1, span)) return false;
  }
  if (!in.finish() || !messages_seen) return false;
  // Only a thinking member whose type is "disabled" can go on, and it leaves nothing in the
  // output. Any other setting gives up.
  if (thinking.seen) {
    Json value;
    if (!json_ops::read_exact(thinking.span, value)) return false;
    const std::string* type = json_ops::string_member(value, "type");
    if (type == nullptr || *type != "disabled") return false;
  }
  if (system.seen && !system_placed) {
    // Read after the messages: it still goes first.
    std::string written;
    if (!system_message(written, system)) return false;
    if (any_message) written += ',';
    // The insert shifts all messages written so far, a cost paid only when "system" follows
    // "messages". The comma is added only if a message exists, so an empty array gives [system]
    // with no trailing comma.
    out.insert(kHead.size(), written);
  }
  out += ']';
  // The name is passed apart from the value because it may differ from the one in the input, as
  // with max_output_tokens below.
  auto put_member = [&](std::string_view name, const Kept& kept) {
    Json value;
    if (!json_ops::read_exact(kept.span, value)) return false;
    out += ",\"";
    out += name;
    out += "\":";
    return put_value(out, value);
  };
  const std::pair<std::string_view, const Kept*> shared[] = {{"temperature", &temperature},
                                                            {"top_p", &top_p},
                                                            {"metadata", &metadata},
                                                            {"stop", &stop},
                                                            {"parallel_tool_calls", &parallel}};
  for (const auto& [name, kept] : shared) {
    if (kept->seen && !put_member(name, *kept)) return false;
  }
  // Both limits are written as "max_tokens", so only one may be used: with max_output_tokens at
  // 100 and max_tokens at 200, the output says 100.
  if (max_output_tokens.seen) {
    if (!put_member("max_tokens", max_output_tokens)) return false;
  } else if (max_tokens.seen && !put_member("max_tokens", max_tokens)) {
    return false;
  }
  if (tools.seen) {
    Json value;
    if (!json_ops::read_exact(tools.span, value)) return false;
    Result<Json> converted = tools_to_chat(kAnthropic, std::move(value));
    if (!converted.ok()) return false;
    out += R"(,"tools":)";
    if (!put_value(out, *converted)) return false;
  }
  if (tool_choice.seen) {
    Json value;
    if (!json_ops::read_exact(tool_choice.span, value)) return false;
    Result<Json> converted = tool_choice_to_chat(kAnthropic, value);
    if (!converted.ok()) return false;
    out += R"(,"tool_choice":)";
    if (!put_value(out, *converted)) return false;
  }
  out += R"(,"model":)";
  if (!json_ops::write_string(out, model)) return false;
  out += R"(,"stream":false})";
  return true;
}

}  // namespace

std::optional<std::string> request_text(std::string_view client_format, std::string_view upstream_format,
                                        std::string_view text, std::string_view model, bool checked,
                                        std::string storage) {
  if (client_format != kAnthropic || upstream_format != kOpenaiChat) return std::nullopt;
  // The caller's string is taken over so that its buffer can serve again; its old contents are
  // cleared. When the conversion gives up, the buffer is lost along with the partial text.
  std::string out = std::move(storage);
  out.clear();
  if (!anthropic_to_chat(text, model, checked, out)) return std::nullopt;
  return out;
}

}  // namespace kovra_app::local_proxy::convert
