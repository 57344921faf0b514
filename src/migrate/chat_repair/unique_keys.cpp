/*
 * Checks that a text is one complete JSON document with no repeated member name inside an object
 * and no excessive nesting. The parser drives the checker's callbacks; one that returns false ends
 * the parse, and its stored reason becomes the error.
 */
#include "migrate/chat_repair/unique_keys.h"

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kovra_migrate::chat_repair::scanner::unique_keys {
namespace {

using kovra_core::KovraError;
using Json = nlohmann::json;

// A SAX reader that keeps one set of names per open object and stops at the
// first repeated name or at the nesting limit; it builds no values.
class Checker final : public nlohmann::json_sax<Json> {
 public:
  std::string failure;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (!open()) return false;
    names_.emplace_back();
    kinds_.push_back(true);
    return true;
  }
  bool key(string_t& name) override {
    if (!names_.back().insert(name).second) {
      failure = "duplicate JSON member";
      return false;
    }
    return true;
  }
  bool end_object() override {
    names_.pop_back();
    kinds_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!open()) return false;
    kinds_.push_back(false);
    return true;
  }
  bool end_array() override {
    kinds_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure = e.what();
    return false;
  }

 private:
  bool open() {
    // Tested before the push, so exactly kMaxNesting containers may be open and the next one
    // fails. Objects and arrays count together.
    if (kinds_.size() >= kMaxNesting) {
      failure = "JSON nested too deeply";
      return false;
    }
    return true;
  }
  std::vector<std::set<std::string>> names_;
  // One entry per open container, true for an object; its size is the depth. names_ grows only for
  // objects, so each end callback must pop exactly what its start pushed.
  std::vector<bool> kinds_;
};

}  // namespace

kovra_core::Result<Unique> Unique::parse(std::string_view text) {
  Checker checker;
  bool ok = false;
  try {
    // Strict mode also rejects anything but whitespace after the document, such as "{} x".
    ok = Json::sax_parse(text.begin(), text.end(), &checker, nlohmann::detail::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception& e) {
    return KovraError::from_json(e);
  }
  if (!ok) return KovraError::from_json(checker.failure.empty() ? std::string("invalid JSON") : checker.failure);
  return Unique{};
}

}  // namespace kovra_migrate::chat_repair::scanner::unique_keys
