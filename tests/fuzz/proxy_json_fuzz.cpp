// The proxy's JSON parser must never crash and must give the library's own
// parser's value for any bytes, but nothing for a text nested deeper than
// the strict reader's limit: both parse the client's bodies and the
// providers' replies. Its reading of a few members must give those members
// of the whole value. A body it passes on with members set must read as the
// whole value with those members set, whether written anew or as pieces
// around the text it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/local_proxy/json_ops.h"
#include "core/formats/json.h"

namespace {

namespace ops = kovra_app::local_proxy::json_ops;
using Json = ops::Json;

// The library's parser taking nothing, stopped at the first container past
// the limit: whether the text is JSON within it.
struct WithinDepth {
  std::size_t depth = 0;
  bool open() { return ++depth <= kovra_core::json::kMaxDepth; }
  bool close() {
    --depth;
    return true;
  }
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = ops::parse(text);
  WithinDepth within;
  const auto theirs = Json::sax_parse(text.begin(), text.end(), &within)
                          ? Json::parse(text, nullptr, false)
                          : Json(Json::value_t::discarded);
  if (ours.is_discarded() != theirs.is_discarded()) std::abort();
  if (!ours.is_discarded() && ours.dump(-1, ' ', false, Json::error_handler_t::replace) !=
                                  theirs.dump(-1, ' ', false, Json::error_handler_t::replace)) {
    std::abort();
  }
  // Two names the corpus's objects use, and one repeated in some.
  const auto some = ops::parse_members(text, {"usage", "model", "a"});
  if (some.is_discarded() != theirs.is_discarded()) std::abort();
  if (!theirs.is_discarded()) {
    auto expected = theirs;
    if (expected.is_object()) {
      Json picked(Json::value_t::object);
      for (const auto& [key, value] : expected.items()) {
        if (key == "usage" || key == "model" || key == "a") picked[key] = value;
      }
      expected = std::move(picked);
    }
    if (some.dump(-1, ' ', false, Json::error_handler_t::replace) !=
        expected.dump(-1, ' ', false, Json::error_handler_t::replace)) {
      std::abort();
    }
  }
  // What the pass-on reader takes is the library's object with unique keys;
  // set members read back as set, in place or last.
  if (auto object = ops::ObjectText::read(text)) {
    if (!theirs.is_object()) std::abort();
    for (const auto& [key, value] : theirs.items()) {
      const auto member = object->member(key);
      if (!member || ops::parse(*member) != value) std::abort();
    }
    auto expected = theirs;
    expected["model"] = "m\u00e9";
    expected["stream_options"] = Json{{"include_usage", true}};
    object->set("model", "\"m\\u00e9\"");
    object->set("stream_options", R"({"include_usage":true})");
    const auto copied = object->text();
    const auto edited = Json::parse(copied, nullptr, false);
    if (edited.dump(-1, ' ', false, Json::error_handler_t::replace) !=
        expected.dump(-1, ' ', false, Json::error_handler_t::replace)) {
      std::abort();
    }
    // As pieces around the text it was read from, the same bytes.
    std::string joined;
    for (const auto piece : object->pieces()) {
      if (piece.empty()) std::abort();
      joined.append(piece);
    }
    if (joined != copied) std::abort();
  }
  return 0;
}
