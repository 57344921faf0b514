// Synthesised event streams: the whole stream of the client's protocol,
// written from a complete reply into one buffer.
//
// Event bodies are written straight into the buffer from borrowed parts of
// the reply, so a large text is serialised once per place it appears and is
// never copied into an intermediate document.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "app/local_proxy/convert.h"
#include "app/local_proxy/convert_detail.h"

namespace kovra_app::local_proxy::convert {

using namespace detail;

namespace {

// Turns one finished reply into the full text of a server-sent event stream in the layout the
// client format calls for. sse() picks the writer by format and owns the buffer; the writers walk
// the reply in order and append frame after frame. Nested objects share that one buffer, so a
// value has to be written right after its key, and an inner ObjectWriter closed before its parent
// goes on. frame() does not trim what it wrote when a body fails: sse() then returns the error and
// drops the buffer.
const Json kNull = nullptr;
const Json kEmptyString = "";
const Json kEmptyObject = Json::object();
const Json kEmptyArray = Json::array();
const Json kInProgress = "in_progress";

// The fallback is the namespace-level kNull, so callers may hold the reference or take its address
// after the call; a local null would dangle.
const Json& or_null(const Json* v) { return v != nullptr ? *v : kNull; }

// Writes one JSON object member by member, the values borrowed.
class ObjectWriter {
 public:
  // The brace goes out on construction, so a writer has to be created exactly where its object
  // begins, after the parent's key_only(). No destructor closes it: close() must be called before
  // the parent writes again.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  // `key` is one of our own plain ASCII names.
  Result<void> field(std::string_view key, const Json& value) {
    key_only(key);
    return json_ops::write_compact(out_, value);
  }
  // A key taken from a document, escaped as JSON requires.
  Result<void> field_from_document(const std::string& key, const Json& value) {
    if (!first_) out_ += ',';
    first_ = false;
    // A document's key may hold quotes or control characters, which key_only() would copy raw, so
    // it is written as a JSON string value.
    KOVRA_TRY(json_ops::write_compact(out_, Json(key)));
    out_ += ':';
    return json_ops::write_compact(out_, value);
  }
  // The key alone; the caller writes the value next.
  void key_only(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  // Kept per object: a nested writer starts without a comma, while its parent, whose key_only()
  // already cleared its own flag, puts one before its next member.
  bool first_ = true;
};

using Changes = std::initializer_list<std::pair<std::string_view, const Json*>>;

// `object` with the listed members set: replaced where they stand, or added
// at the end in the listed order when absent. A value that is not an object
// counts as an empty one.
Result<void> write_with(std::string& out, const Json& object, Changes changes) {
  ObjectWriter w(out);
  // One flag per change, by position. For {"id":1,"content":[5]} with changes to content and
  // stop_reason, the first loop replaces content where it stands and sets used[0]; used[1] stays
  // false, so the last loop appends stop_reason.
  std::vector<bool> used(changes.size(), false);
  if (object.is_object()) {
    for (const auto& entry : object.get_ref<const Json::object_t&>()) {
      const Json* value = &entry.second;
      std::size_t i = 0;
      for (const auto& change : changes) {
        if (change.first == entry.first) {
          value = change.second;
          used[i] = true;
          break;
        }
        ++i;
      }
      KOVRA_TRY(w.field_from_document(entry.first, *value));
    }
  }
  std::size_t i = 0;
  for (const auto& change : changes) {
    if (!used[i]) KOVRA_TRY(w.field(change.first, *change.second));
    ++i;
  }
  w.close();
  return kovra_core::ok();
}

using Body = std::function<Result<void>(ObjectWriter&)>;

// One frame whose body an ObjectWriter writes.
Result<void> frame(std::string& out, std::optional<std::string_view> name, const Body& body) {
  if (name) {
    out += "event: ";
    // Copied raw, so a name must hold no line break, which would end the field early. The data
    // needs no splitting: compact JSON escapes line breaks inside strings and stays on one line.
    out += *name;
    out += '\n';
  }
  out += "data: ";
  ObjectWriter w(out);
  KOVRA_TRY(body(w));
  w.close();
  // The blank line ends the event; without it a client would go on collecting fields and not
  // dispatch it.
  out += "\n\n";
  return kovra_core::ok();
}

Result<void> anthropic_stream(std::string& out, const Json& reply) {
  const Json* content = member(reply, "content");
  // Checked before the first frame. An empty array passes and yields only message_start,
  // message_delta and message_stop.
  if (content == nullptr || !content->is_array()) return refusal();
  KOVRA_TRY(frame(out, "message_start", [&](ObjectWriter& w) -> Result<void> {
    KOVRA_TRY(w.field("type", Json("message_start")));
    w.key_only("message");
    // The opening message has its content emptied and stop_reason nulled because both follow in
    // later events; the other members go out as they stand in the reply.
    return write_with(out, reply, {{"content", &kEmptyArray}, {"stop_reason", &kNull}});
  }));
  std::uint64_t index = 0;
  for (const Json& block : *content) {
    // Fixed once per block, so that its start, delta and stop carry the same number although the
    // counter has already moved on.
    const Json at = index++;
    const std::string* type = json_ops::string_member(block, "type");
    const bool is_text = type != nullptr && *type == "text";
    KOVRA_TRY(frame(out, "content_block_start", [&](ObjectWriter& w) -> Result<void> {
      KOVRA_TRY(w.field("type", Json("content_block_start")));
      KOVRA_TRY(w.field("index", at));
      w.key_only("content_block");
      if (is_text) return write_with(out, block, {{"text", &kEmptyString}});
      // Every block whose type is not "text" comes here; write_with adds an empty input if the
      // block has none.
      return write_with(out, block, {{"input", &kEmptyObject}});
    }));
    KOVRA_TRY(frame(out, "content_block_delta", [&](ObjectWriter& w) -> Result<void> {
      KOVRA_TRY(w.field("type", Json("content_block_delta")));
      KOVRA_TRY(w.field("index", at));
      w.key_only("delta");
      ObjectWriter delta(out);
      if (is_text) {
        KOVRA_TRY(delta.field("type", Json("text_delta")));
        KOVRA_TRY(delta.field("text", or_null(member(block, "text"))));
      } else {
        KOVRA_TRY(delta.field("type", Json("input_json_delta")));
        std::string partial = KOVRA_TRY(compact_member(block, "input"));
        // The delta carries JSON text inside a JSON string, so the quotes are escaped once more:
        // the text {"a":1} goes out as "{\"a\":1}".
        KOVRA_TRY(delta.field("partial_json", Json(std::move(partial))));
      }
      delta.close();
      return kovra_core::ok();
    }));
    KOVRA_TRY(frame(out, "content_block_stop", [&](ObjectWriter& w) -> Result<void> {
      KOVRA_TRY(w.field("type", Json("content_block_stop")));
      return w.field("index", at);
    }));
  }
  KOVRA_TRY(frame(out, "message_delta", [&](ObjectWriter& w) -> Result<void> {
    KOVRA_TRY(w.field("type", Json("message_delta")));
    w.key_only("delta");
    ObjectWriter delta(out);
    KOVRA_TRY(delta.field("stop_reason", or_null(member(reply, "stop_reason"))));
    KOVRA_TRY(delta.field("stop_sequence", kNull));
    delta.close();
    return w.field("usage", or_null(member(reply, "usage")));
  }));
  return frame(out, "message_stop", [&](ObjectWriter& w) -> Result<void> {
    return w.field("type", Json("message_stop"));
  });
}

Result<void> chat_stream(std::string& out, const Json& reply) {
  const Json* choices = member(reply, "choices");
  // A missing or empty choices array is not refused: the pointers below stay null, the first chunk
  // gets a null delta and the second a null finish_reason.
  const Json* first = choices != nullptr && choices->is_array() && !choices->empty() ? &(*choices)[0]
                                                                                    : nullptr;
  const Json* message = first != nullptr ? member(*first, "message") : nullptr;
  const Json* calls = message != nullptr ? member(*message, "tool_calls") : nullptr;
  const Json* finish = first != nullptr ? member(*first, "finish_reason") : nullptr;
  // The tool calls of the delta carry their position as "index".
  Json indexed;
  if (calls != nullptr && calls->is_array()) {
    // The reply is const, so the calls are copied to receive their index. `indexed` stays null
    // when there is no array, which is how the first chunk tells whether to patch the message.
    indexed = *calls;
    std::uint64_t i = 0;
    for (Json& call : indexed) {
      // operator[] with a string key throws on strings, numbers, booleans and arrays, so such
      // entries stay as they are but still use up a position. A null entry becomes an object
      // holding only its index.
      if (call.is_object() || call.is_null()) call["index"] = i;
      ++i;
    }
  }
  // One chunk: its delta written by `delta`, then the finish reason, and the
  // usage when `usage` is given.
  auto chunk = [&](const std::function<Result<void>()>& delta, const Json& finish_reason,
                   const Json* usage) {
    return frame(out, std::nullopt, [&](ObjectWriter& w) -> Result<void> {
      KOVRA_TRY(w.field("id", or_null(member(reply, "id"))));
      KOVRA_TRY(w.field("object", Json("chat.completion.chunk")));
      KOVRA_TRY(w.field("model", or_null(member(reply, "model"))));
      w.key_only("choices");
      out += '[';
      ObjectWriter choice(out);
      KOVRA_TRY(choice.field("index", Json(0)));
      choice.key_only("delta");
      // The callback appends straight to `out` and must write exactly one value, since the key and
      // colon are already there.
      KOVRA_TRY(delta());
      KOVRA_TRY(choice.field("finish_reason", finish_reason));
      choice.close();
      out += ']';
      if (usage != nullptr) return w.field("usage", *usage);
      return kovra_core::ok();
    });
  };
  KOVRA_TRY(chunk(
      [&]() -> Result<void> {
        if (message == nullptr) {
          out += "null";
          return kovra_core::ok();
        }
        if (!indexed.is_null()) return write_with(out, *message, {{"tool_calls", &indexed}});
        return json_ops::write_compact(out, *message);
      },
      kNull, nullptr));
  // The address of or_null()'s result is never null, so this chunk always has a usage member, null
  // when the reply lacks one; the first chunk passes nullptr and omits it.
  KOVRA_TRY(chunk([&]() { return json_ops::write_compact(out, kEmptyObject); }, or_null(finish),
                  &or_null(member(reply, "usage"))));
  // Not a JSON object, so it is appended directly: frame() would wrap it in braces.
  out += "data: [DONE]\n\n";
  return kovra_core::ok();
}

Result<void> responses_stream(std::string& out, const Json& reply) {
  const Json* output = member(reply, "output");
  if (output == nullptr || !output->is_array()) return refusal();
  std::uint64_t sequence = 0;
  // Every Responses event ends with its "type" and "sequence_number".
  auto emit = [&](std::string_view name, const Body& body) -> Result<void> {
    return frame(out, name, [&](ObjectWriter& w) -> Result<void> {
      KOVRA_TRY(body(w));
      KOVRA_TRY(w.field("type", Json(std::string(name))));
      // The shared counter moves once per event. A message with one text part gives created 0,
      // in_progress 1, item added 2, part added 3, text delta 4, text done 5, part done 6, item
      // done 7 and the closing event 8.
      return w.field("sequence_number", Json(sequence++));
    });
  };
  auto in_progress = [&](ObjectWriter& w) -> Result<void> {
    w.key_only("response");
    return write_with(out, reply, {{"status", &kInProgress}, {"output", &kEmptyArray}});
  };
  KOVRA_TRY(emit("response.created", in_progress));
  KOVRA_TRY(emit("response.in_progress", in_progress));
  std::uint64_t index = 0;
  for (const Json& item : *output) {
    const Json output_index = index++;
    const std::string* type = json_ops::string_member(item, "type");
    const bool is_message = type != nullptr && *type == "message";
    // Refers into the reply or to kNull, both of which outlive the lambdas that capture it.
    const Json& item_id = or_null(member(item, "id"));
    KOVRA_TRY(emit("response.output_item.added", [&](ObjectWriter& w) -> Result<void> {
      KOVRA_TRY(w.field("output_index", output_index));
      w.key_only("item");
      if (is_message) return write_with(out, item, {{"status", &kInProgress}, {"content", &kEmptyArray}});
      return write_with(out, item, {{"status", &kInProgress}, {"arguments", &kEmptyString}});
    }));
    if (is_message) {
      const Json* content = member(item, "content");
      // This can refuse after earlier events are already in the buffer, so the caller must not use
      // `out` on an error.
      if (content == nullptr || !content->is_array()) return refusal();
      std::uint64_t j = 0;
      for (const Json& part : *content) {
        const Json content_index = j++;
        const Json& part_text = or_null(member(part, "text"));
        auto position = [&](ObjectWriter& w) -> Result<void> {
          KOVRA_TRY(w.field("item_id", item_id));
          KOVRA_TRY(w.field("output_index", output_index));
          return w.field("content_index", content_index);
        };
        KOVRA_TRY(emit("response.content_part.added", [&](ObjectWriter& w) -> Result<void> {
          KOVRA_TRY(position(w));
          w.key_only("part");
          out += R"({"type":"output_text","text":"","annotations":[]})";
          return kovra_core::ok();
        }));
        KOVRA_TRY(emit("response.output_text.delta", [&](ObjectWriter& w) -> Result<void> {
          KOVRA_TRY(position(w));
          return w.field("delta", part_text);
        }));
        KOVRA_TRY(emit("response.output_text.done", [&](ObjectWriter& w) -> Result<void> {
          KOVRA_TRY(position(w));
          return w.field("text", part_text);
        }));
        KOVRA_TRY(emit("response.content_part.done", [&](ObjectWriter& w) -> Result<void> {
          KOVRA_TRY(position(w));
          return w.field("part", part);
        }));
      }
    } else {
      // Items of any other type than "message" also take this branch; without arguments, both
      // events carry null.
      const Json& arguments = or_null(member(item, "arguments"));
      KOVRA_TRY(emit("response.function_call_arguments.delta", [&](ObjectWriter& w) -> Result<void> {
        KOVRA_TRY(w.field("item_id", item_id));
        KOVRA_TRY(w.field("output_index", output_index));
        return w.field("delta", arguments);
      }));
      KOVRA_TRY(emit("response.function_call_arguments.done", [&](ObjectWriter& w) -> Result<void> {
        KOVRA_TRY(w.field("item_id", item_id));
        KOVRA_TRY(w.field("output_index", output_index));
        return w.field("arguments", arguments);
      }));
    }
    KOVRA_TRY(emit("response.output_item.done", [&](ObjectWriter& w) -> Result<void> {
      KOVRA_TRY(w.field("output_index", output_index));
      return w.field("item", item);
    }));
  }
  const std::string* status = json_ops::string_member(reply, "status");
  const bool incomplete = status != nullptr && *status == "incomplete";
  // Only the exact status "incomplete" changes the name; a missing status counts as completed. The
  // whole reply goes out again here, so a part's text appears five times in the stream, which sets
  // the buffer's size for large replies.
  return emit(incomplete ? "response.incomplete" : "response.completed",
              [&](ObjectWriter& w) -> Result<void> { return w.field("response", reply); });
}

}  // namespace

Result<void> event(std::string& out, std::optional<std::string_view> name, const Json& value) {
  // write_compact trims only its own output on failure, so the mark is taken before the event line
  // and data prefix to remove those too, leaving earlier events in `out` intact.
  const std::size_t mark = out.size();
  if (name) {
    out += "event: ";
    out += *name;
    out += '\n';
  }
  out += "data: ";
  Result<void> written = json_ops::write_compact(out, value);
  if (!written.ok()) {
    out.resize(mark);
    return written;
  }
  out += "\n\n";
  return kovra_core::ok();
}

Result<std::string> sse(std::string_view client_format, const Json& reply) {
  std::string out;
  out.reserve(4096);
  if (client_format == kAnthropic) {
    KOVRA_TRY(anthropic_stream(out, reply));
  } else if (client_format == kOpenaiChat) {
    KOVRA_TRY(chat_stream(out, reply));
  } else if (client_format == kGeminiNative) {
    // This format has no closing event here: the complete reply is a single unnamed one.
    KOVRA_TRY(event(out, std::nullopt, reply));
  } else if (client_format == kOpenaiResponses) {
    KOVRA_TRY(responses_stream(out, reply));
  } else {
    return refusal();
  }
  return out;
}

}  // namespace kovra_app::local_proxy::convert
