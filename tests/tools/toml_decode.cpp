// Test tool: reads TOML on standard input and writes its value in the tagged
// JSON form of the toml-test suite ({"type": "integer", "value": "1"}).
// Exit status 1 and a message on standard error when the input is not TOML.
#include <cmath>
#include <iostream>
#include <iterator>
#include <string>

#include "core/formats/toml.h"

namespace toml = kovra_core::toml;
using Json = nlohmann::ordered_json;

namespace {

// The value is text for each scalar type, so a 64-bit integer reaches the reader with all its
// digits instead of passing through a double.
Json tagged(const char* type, std::string value) {
  return Json::object({{"type", type}, {"value", std::move(value)}});
}

// Declared early because tables and values nest in each other: value_json needs table_json for
// inline tables, and table_json gets back to it through item_json.
Json table_json(const toml::Table& t);

Json value_json(const toml::Value& v) {
  switch (v.type()) {
    case toml::ValueType::String:
      return tagged("string", *v.as_string());
    case toml::ValueType::Integer:
      return tagged("integer", std::to_string(*v.as_integer()));
    case toml::ValueType::Float: {
      const double d = *v.as_float();
      // NaN and the infinities get fixed spellings here; repr is asked only for finite numbers.
      if (std::isnan(d)) return tagged("float", "nan");
      if (std::isinf(d)) return tagged("float", d > 0 ? "inf" : "-inf");
      return tagged("float", toml::Value::floating(d).repr());
    }
    case toml::ValueType::Boolean:
      return tagged("bool", *v.as_bool() ? "true" : "false");
    case toml::ValueType::Datetime: {
      const toml::Datetime& dt = *v.as_datetime();
      // The kind is used as an index, so this list must keep the order of the enumerators: a kind
      // with value 2 gives date-local.
      static constexpr const char* kTypes[] = {"datetime", "datetime-local", "date-local",
                                               "time-local"};
      return tagged(kTypes[static_cast<int>(dt.kind)], dt.normalized());
    }
    case toml::ValueType::Array: {
      // Arrays and tables carry no tag of their own; only the scalars inside them do.
      Json out = Json::array();
      for (const toml::Value& element : *v.as_array()) out.push_back(value_json(element));
      return out;
    }
    case toml::ValueType::InlineTable:
      return table_json(*v.as_inline_table());
  }
  return nullptr;
}

Json item_json(const toml::Item& item) {
  if (const toml::Value* v = item.as_value()) return value_json(*v);
  if (const toml::Table* t = item.as_table()) return table_json(*t);
  Json out = Json::array();
  // What is neither a value nor a table is taken to be an array of tables, and it comes out as the
  // same plain JSON array as an array value.
  const toml::ArrayOfTables& tables = *item.as_array_of_tables();
  for (std::size_t i = 0; i < tables.size(); ++i) out.push_back(table_json(tables[i]));
  return out;
}

Json table_json(const toml::Table& t) {
  Json out = Json::object();
  for (const toml::Table::Entry& e : t.entries()) out[e.key().name()] = item_json(e.item());
  return out;
}

}  // namespace

int main() {
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) {
    std::cerr << doc.error().message() << "\n";
    return 1;
  }
  std::cout << table_json(doc->root()).dump(2) << "\n";
  return 0;
}
