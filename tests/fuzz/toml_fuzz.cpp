// Whatever the bytes: parsing never crashes, a parsed document prints back
// byte for byte, a document after edits still parses, and the editor's own
// read-back check never vouches for a text with a member the document lacks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/formats/toml.h"

namespace toml = kovra_core::toml;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) return 0;
  check(doc->to_string() == text);
  (void)toml::to_json(doc->root());

  // Every table's body reads back under a header of its own.
  toml::Table& root = doc->root();
  for (toml::Table::Entry& e : root.entries()) {
    if (const toml::Table* t = e.item().as_table_like()) {
      auto back = toml::Document::parse("[x]\n" + t->body_text());
      check(back.ok());
      check(toml::same_value(*back->root().get_table("x"), *t));
    }
  }

  // Edits keep the document readable: a new root key, a changed first
  // member, a removed last member, a new nested table.
  root.set("fuzz_new_key", toml::Value::string("v"));
  if (!root.empty()) {
    const std::string first = root.entries().front().key().name();
    root.set_keep_decor(first, toml::Value::integer(1));
    const std::string last = root.entries().back().key().name();
    root.remove(last);
  }
  if (auto t = root.ensure_table({"fuzz", "table"}); t.ok()) {
    (*t)->set("k", toml::Value::boolean(true));
  }
  const std::string edited = doc->to_string();
  auto again = toml::Document::parse(edited);
  check(again.ok());
  check(toml::same_value(again->root(), doc->root()));
  // The editor's own read-back check never vouches for a printed text that
  // holds a member the document does not.
  (void)doc->reads_back(text, edited);
  if (toml::to_json(doc->root()).dump().find("fuzz_tampered") == std::string::npos) {
    check(!doc->reads_back(text, edited + "\nfuzz_tampered = 1\n"));
  }
  return 0;
}
