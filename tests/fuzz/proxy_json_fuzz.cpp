// The proxy's JSON parser must never crash and must give the library's own
// parser's value for any bytes: both parse the client's bodies and the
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ops = kovra_app::local_proxy::json_ops;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = ops::parse(text);
  const auto theirs = ops::Json::parse(text, nullptr, false);
  if (ours.is_discarded() != theirs.is_discarded()) std::abort();
  if (!ours.is_discarded() &&
      ours.dump(-1, ' ', false, ops::Json::error_handler_t::replace) !=
          theirs.dump(-1, ' ', false, ops::Json::error_handler_t::replace)) {
    std::abort();
  }
  // Two names the corpus's objects use, and one repeated in some.
  const auto some = ops::parse_members(text, {"usage", "model", "a"});
  if (some.is_discarded() != theirs.is_discarded()) std::abort();
  if (!theirs.is_discarded()) {
    auto expected = theirs;
    if (expected.is_object()) {
      ops::Json picked(ops::Json::value_t::object);
      for (const auto& [key, value] : expected.items()) {
        if (key == "usage" || key == "model" || key == "a") picked[key] = value;
      }
      expected = std::move(picked);
    }
    if (some.dump(-1, ' ', false, ops::Json::error_handler_t::replace) !=
        expected.dump(-1, ' ', false, ops::Json::error_handler_t::replace)) {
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
    expected["stream_options"] = ops::Json{{"include_usage", true}};
    object->set("model", "\"m\\u00e9\"");
    object->set("stream_options", R"({"include_usage":true})");
    const auto copied = object->text();
    const auto edited = ops::Json::parse(copied, nullptr, false);
    if (edited.dump(-1, ' ', false, ops::Json::error_handler_t::replace) !=
        expected.dump(-1, ' ', false, ops::Json::error_handler_t::replace)) {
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
